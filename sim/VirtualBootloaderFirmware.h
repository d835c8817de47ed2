#pragma once

#include "sim/VirtualBootloader.h"
#include "sim/VirtualFlash.h"
#include "sim/VirtualSignature.h"
#include "sim/VirtualStrovakFirmware.h"

#include <functional>

namespace sim {

class VirtualInstrument;

// The Strovak-u with its program memory and boot program. In application mode it is the
// application firmware plus the bootloader commands that firmware understands: the framed
// signature read (page size, load signature, read buffer) and the raw, unframed unlock, enter
// and exit bytes. A correct unlock followed by enter starts the boot program, which speaks the
// handshake link (VirtualBootloader) until it is told to exit; it then runs whatever
// application the memory now holds, reporting the version of the signature page.
class VirtualBootloaderFirmware : public VirtualStrovakFirmware
{
public:
    enum class Mode { Application, Bootloader };

    // Application-mode command bytes of the bootloader command set.
    enum BootCommand : quint8 {
        AppExitBootloader = 0x03,  // raw
        AppEnterBootloader = 0x04, // raw
        AppUnlock = 0x06,          // raw, followed by the 36 key bytes
        AppReserved = 0x08,        // raw
        AppReadBuffer = 0x12,
        AppGetPageSize = 0x14,
        AppLoadSignature = 0x15,
    };

    // The key that must precede enter: 36 ASCII characters.
    static QByteArray unlockKey();
    // A small application image for the factory state (a few pages, page 0 programmed).
    static QByteArray factoryImage();

    explicit VirtualBootloaderFirmware(const VirtualSignature& signature,
                                       const QByteArray& image = factoryImage());
    ~VirtualBootloaderFirmware() override;

    // Runs f with the instrument locked on this firmware; false (f not run) when the instrument
    // runs another engine.
    static bool withBootloader(VirtualInstrument& instrument,
                               const std::function<void(VirtualBootloaderFirmware&)>& f);

    void purged() override;
    void poweredOn() override;

    Mode mode() const { return m_mode; }
    VirtualFlash& flash() { return m_flash; }
    const VirtualFlash& flash() const { return m_flash; }
    VirtualBootloader& bootloader() { return m_bootloader; }
    // The signature page as the instrument reads it; false when it is not a signature.
    bool signature(VirtualSignature* signature) const;
    // Writes a signature page (e.g. an invalid serial number, or format 1).
    void setSignature(const VirtualSignature& signature);
    // Replaces the signature page with any bytes (cut or 0xFF-padded to the page size).
    void setSignaturePage(const QByteArray& page);

    // --- faults ---
    // A device left in its bootloader: it powers on running the boot program.
    void setPowerOnInBootloader(bool inBootloader);
    // Starts the boot program now, as a correct unlock and enter would (the application stops).
    void startBootloader();

protected:
    void parseInput(QByteArray& input, VirtualWire& wire) override;
    int takeUnframed(const char* data, int size, VirtualWire& wire) override;
    Reply execute(quint8 command, const QByteArray& payload, VirtualWire& wire) override;

private:
    void addBootCommands();
    // The boot program hands over to the application in memory, which starts afresh.
    void startApplication();

    VirtualFlash m_flash;
    VirtualBootloader m_bootloader;
    Mode m_mode = Mode::Application;
    bool m_unlocked = false;
    bool m_powerOnInBootloader = false;
    // The program that takes over once the command being parsed is done.
    Mode m_pendingMode = Mode::Application;
};

} // namespace sim
