#pragma once

#include "firmware/BootloaderCommRequest.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/ProductSignature.h"
#include "usb/USBResult.h"

#include <QByteArray>

#include <functional>
#include <memory>

class BootloaderIData;
class USBDriver;

// The fixed request sequences of the bootloader command set, run through the driver's current
// protocol one request at a time: the packet protocol while the instrument runs its application,
// the handshake protocol while it runs its bootloader. Every sequence stops at the first failed
// request and returns its result.
class Bootloader
{
public:
    static const char UnlockKey[];

    explicit Bootloader(BootloaderTarget target = BootloaderTarget::ApplicationMode);

    BootloaderTarget target() const { return m_target; }

    // On success *signature holds the parsed page (whose valid flag may still be false); on
    // failure a default record.
    USBResult readSignature(USBDriver& driver, ProductSignature* signature) const;
    USBResult enterBootloader(USBDriver& driver, bool withKey) const;
    USBResult exitBootloader(USBDriver& driver) const;
    // Called with (pages written, pages of the image): (0, N) once the memory was cleared for the
    // image, then after each page of the image is programmed.
    using Progress = std::function<void(int written, int total)>;

    // Refuses an invalid or empty image, and one of more pages than the page index can address,
    // before anything is written.
    USBResult writeImage(USBDriver& driver, const BootloaderIData& image,
                         const Progress& progress = Progress()) const;
    // The device's flash page size (GetPageSize).
    USBResult readPageSize(USBDriver& driver, int* pageSize) const;
    USBResult writeSignature(USBDriver& driver, const ProductSignature& signature) const;

    // Decodes the bytes of a firmware package with the built-in key; on success fills *package.
    static USBResult readFirmwarePackage(const QByteArray& packageBytes, FirmwarePackage* package);

private:
    std::shared_ptr<BootloaderCommRequest> request(BootloaderAction action, int argument = 0) const;

    BootloaderTarget m_target;
};
