#include "sim/VirtualBootloaderFirmware.h"

#include "sim/VirtualInstrument.h"

namespace sim {

QByteArray VirtualBootloaderFirmware::unlockKey()
{
    return QByteArrayLiteral("3f9c2b71-5d8e-4a06-b7c4-1e2f90a6d358");
}

QByteArray VirtualBootloaderFirmware::factoryImage()
{
    // 12 pages of code-like bytes: a vector table of jumps, then a fixed pattern.
    QByteArray image(12 * VirtualFlash::DefaultPageSize, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = i < 64 ? char(i % 4 == 0 ? 0x0C : (i * 5) & 0x7F) : char((i * 37 + 11) & 0xFF);
    return image;
}

VirtualBootloaderFirmware::VirtualBootloaderFirmware(const VirtualSignature& signature,
                                                     const QByteArray& image)
    : m_bootloader(m_flash)
{
    m_flash.setImage(image);
    m_flash.storeSignature(signature.encode(m_flash.pageSize()));
    addBootCommands();
    m_mode = m_pendingMode = m_flash.hasApplication() ? Mode::Application : Mode::Bootloader;
}

VirtualBootloaderFirmware::~VirtualBootloaderFirmware() = default;

bool VirtualBootloaderFirmware::withBootloader(
    VirtualInstrument& instrument, const std::function<void(VirtualBootloaderFirmware&)>& f)
{
    bool found = false;
    instrument.withEngine([&](VirtualLinkEngine* engine) {
        if (auto* firmware = dynamic_cast<VirtualBootloaderFirmware*>(engine)) {
            found = true;
            f(*firmware);
        }
    });
    return found;
}

void VirtualBootloaderFirmware::addBootCommands()
{
    addCommand(AppGetPageSize, 0, [this](const QByteArray&, VirtualWire&) {
        return Reply{Success, m_bootloader.pageSizeReply()};
    });
    addCommand(AppLoadSignature, 0, [this](const QByteArray&, VirtualWire&) {
        m_bootloader.loadSignature();
        return Reply{};
    });
    addCommand(AppReadBuffer, 0, [this](const QByteArray&, VirtualWire&) {
        return Reply{Success, m_bootloader.readBufferReply()};
    });
}

void VirtualBootloaderFirmware::purged()
{
    VirtualStrovakFirmware::purged();
    m_bootloader.purged();
}

void VirtualBootloaderFirmware::poweredOn()
{
    VirtualStrovakFirmware::poweredOn();
    m_bootloader.reset();
    m_unlocked = false;
    // Without an application in memory the boot program is all there is to run.
    m_mode =
        m_powerOnInBootloader || !m_flash.hasApplication() ? Mode::Bootloader : Mode::Application;
    m_pendingMode = m_mode;
}

void VirtualBootloaderFirmware::parseInput(QByteArray& input, VirtualWire& wire)
{
    const VirtualBootloader::Send send = [&](const QByteArray& bytes) { transmit(wire, bytes); };
    int pos = 0;
    while (pos < input.size()) {
        const char* data = input.constData() + pos;
        const int size = input.size() - pos;
        int taken = 0;
        if (m_mode == Mode::Bootloader) {
            taken = m_bootloader.take(data, size, send);
            if (m_bootloader.takeExitRequest() && m_flash.hasApplication())
                m_pendingMode = Mode::Application;
        } else {
            taken = parseOne(data, size, wire);
        }
        if (taken == 0)
            break;
        pos += taken;
        if (m_pendingMode != m_mode) {
            // Either program starts by clearing the input buffer (which is `input`): keep what
            // followed the switch for it.
            const QByteArray rest = input.mid(pos);
            if (m_pendingMode == Mode::Application)
                startApplication();
            else
                startBootloader();
            // The restart takes the USB chip with it: the host finds it again under a new address.
            wire.reenumerate();
            input = rest;
            pos = 0;
        }
    }
    input.remove(0, pos);
}

int VirtualBootloaderFirmware::takeUnframed(const char* data, int size, VirtualWire& wire)
{
    Q_UNUSED(wire)
    // A byte that cannot act goes the way of line noise (skipped and counted), so that a stray
    // mode switch byte never swallows the frames behind it.
    switch (quint8(data[0])) {
    case AppUnlock: {
        // The key is checked as it arrives: the first wrong byte ends the unlock.
        const QByteArray key = unlockKey();
        const int available = qMin(size - 1, key.size());
        if (QByteArray::fromRawData(data + 1, available) != key.left(available))
            break;
        if (available < key.size())
            return 0;
        m_unlocked = true;
        return 1 + key.size();
    }
    case AppEnterBootloader:
        if (!m_unlocked)
            break;
        m_unlocked = false;
        m_pendingMode = Mode::Bootloader;
        return 1;
    default:
        // Exit and reserved: already running the application.
        break;
    }
    m_unlocked = false;
    return -1;
}

VirtualStrovakFirmware::Reply
VirtualBootloaderFirmware::execute(quint8 command, const QByteArray& payload, VirtualWire& wire)
{
    // The unlock holds only for the enter that follows it at once.
    m_unlocked = false;
    return VirtualStrovakFirmware::execute(command, payload, wire);
}

void VirtualBootloaderFirmware::startBootloader()
{
    // The application stops (an acquisition with it) and the boot program takes the link.
    VirtualStrovakFirmware::poweredOn();
    m_bootloader.reset();
    m_unlocked = false;
    m_mode = m_pendingMode = Mode::Bootloader;
}

void VirtualBootloaderFirmware::startApplication()
{
    VirtualStrovakFirmware::poweredOn();
    m_bootloader.reset();
    m_unlocked = false;
    m_mode = m_pendingMode = Mode::Application;
}

bool VirtualBootloaderFirmware::signature(VirtualSignature* signature) const
{
    return VirtualSignature::decode(m_flash.signaturePage(), signature);
}

void VirtualBootloaderFirmware::setSignature(const VirtualSignature& signature)
{
    m_flash.storeSignature(signature.encode(m_flash.pageSize()));
}

void VirtualBootloaderFirmware::setSignaturePage(const QByteArray& page)
{
    m_flash.storeSignature(page);
}

void VirtualBootloaderFirmware::setPowerOnInBootloader(bool inBootloader)
{
    m_powerOnInBootloader = inBootloader;
}

} // namespace sim
