#pragma once

#include "firmware/FirmwarePackage.h"
#include "firmware/ProductSignature.h"
#include "usb/USBIDeviceTraits.h"
#include "usb/USBIDeviceUpdater.h"

#include <QString>

#include <memory>

class BootloaderHexData;

// The program's firmware check on connect: identifies the instrument by its product signature,
// decides with the product traits whether it and its firmware are supported, looks for a firmware
// package for it in the package folder and, once the user agrees, writes the package through the
// instrument's bootloader. An instrument left in its bootloader by an interrupted update is
// offered the stored package again.
//
// Runs on the GUI thread inside the connection state's open. It shows nothing itself: it asks and
// reports through an IUserInterface (message box and dialog in the program, the terminal in
// velmora-cli).
class PackageFirmwareUpdater : public USBIDeviceUpdater
{
public:
    class IUserInterface
    {
    public:
        virtual ~IUserInterface() = default;
        // The Yes/No question before an update; true only for Yes.
        virtual bool askToUpdate(const QString& question, bool mandatory) = 0;
        // The update begins (the progress window appears) with this text.
        virtual void updateStarted(const QString& text) = 0;
        virtual void updateStatus(const QString& text) = 0;
        // Pages of the image written so far, of total.
        virtual void updateProgress(int written, int total) = 0;
        // The update has ended, either way (the progress window goes).
        virtual void updateFinished() = 0;
    };

    // The pauses of the flow, in milliseconds.
    struct Pauses {
        int beforeSignature = 200; // after leaving the bootloader, before reading the signature
        int betweenAttempts = 500; // after a failed identification
        int afterEnter = 1000;     // for the bootloader to start
        int afterExit = 2000;      // for the new application to start
        int afterCompleted = 2000; // "Update completed!" stays this long
    };

    static constexpr int IdentifyAttempts = 3;
    // A package file larger than this is not a firmware package (an image is at most 64 KiB).
    static constexpr qint64 MaximumPackageFileSize = 16 * 1024 * 1024;

    // userInterface: not owned, may be null (then every question is answered No).
    PackageFirmwareUpdater(IUserInterface* userInterface, const QString& packageName,
                           bool unlock = true);
    ~PackageFirmwareUpdater() override;

    USBResult tryUpdateDevice(std::shared_ptr<USBDevice> device, USBDriver& driver,
                              std::shared_ptr<USBIDeviceTraits> traits) override;

    // The outcome of the last tryUpdateDevice, warnings included (the connection state keeps
    // only what decides the connection).
    USBResult lastResult() const { return m_lastResult; }
    // Whether the last tryUpdateDevice wrote new firmware.
    bool lastUpdated() const { return m_lastUpdated; }

    // Reads the package from this file instead of the package folder (velmora-cli's
    // firmware-update); empty: the package folder.
    void setPackageFile(const QString& path) { m_packageFile = path; }
    void setUserInterface(IUserInterface* userInterface) { m_pUserInterface = userInterface; }
    void setPauses(const Pauses& pauses) { m_pauses = pauses; }

    // The package file name for an instrument model: deviceId * 100 + deviceVersion, at least six
    // digits, ".pkg" (device 3 version 1: "000301.pkg").
    static QString packageFileName(int deviceId, int deviceVersion);

private:
    struct Package;

    USBResult run(const std::shared_ptr<USBDevice>& device, USBDriver& driver,
                  USBIDeviceTraits& traits);
    // Steps of identification; *inBootloader is set when the instrument answered in its
    // bootloader (the handshake protocol is then current and the caller must pop it).
    USBResult identify(const std::shared_ptr<USBDevice>& device, USBDriver& driver,
                       bool allowRecovery, ProductSignature* signature, bool* inBootloader);
    bool probeBootloader(const std::shared_ptr<USBDevice>& device, USBDriver& driver);
    USBResult recover(const std::shared_ptr<USBDevice>& device, USBDriver& driver,
                      USBIDeviceTraits& traits);
    // Reads and decodes the package for ids; *missing tells a missing file from a bad one.
    USBResult loadPackage(const USBIDeviceTraits::Identity& ids, Package* package, bool* missing,
                          bool* inUse);
    // Steps 13 to 16 with the handshake protocol pushed and the device open.
    USBResult install(const std::shared_ptr<USBDevice>& device, USBDriver& driver,
                      const ProductSignature& signature, const Package& package);
    // Ends an update that failed with the handshake protocol pushed.
    USBResult abandon(USBDriver& driver, const USBResult& result);

    void pause(int ms);
    bool ask(const QString& question, bool mandatory);
    void started(const QString& text);
    void status(const QString& text);
    void finished();

    IUserInterface* m_pUserInterface;
    bool m_unlock;
    QString m_packageName;
    QString m_packageFile;
    Pauses m_pauses;
    USBResult m_lastResult;
    bool m_lastUpdated = false;
    bool m_dialogShown = false;
};
