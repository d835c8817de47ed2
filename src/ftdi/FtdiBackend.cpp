#include "ftdi/FtdiBackend.h"

#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/LibftdiUsbBus.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "sim/VirtualUsbBus.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace ftdi {

bool SimulatedFirmware::parse(const QString& text, SimulatedFirmware* firmware)
{
    // The signature page keeps each part in 16 bits.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})\\.(\\d{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).toInt();
    if (major > 0xFFFF || minor > 0xFFFF)
        return false;
    firmware->major = major;
    firmware->minor = minor;
    return true;
}

namespace {

// A virtual Strovak-u as it is after power-on, running the given firmware version when valid.
std::shared_ptr<sim::VirtualInstrument> makeInstrument(const SimulatedFirmware& firmware)
{
    auto instrument = sim::makeStrovak();
    // The program's bytes take the link's time too, as they would with the real instrument.
    instrument->setHostWritesPaced(true);
    if (firmware.isValid()) {
        // Only the signature page changes: the instrument reports the version it was given until
        // an update writes another one.
        sim::VirtualBootloaderFirmware::withBootloader(
            *instrument, [&](sim::VirtualBootloaderFirmware& engine) {
                sim::VirtualSignature signature;
                if (!engine.signature(&signature))
                    return;
                signature.firmwareMajor = quint16(firmware.major);
                signature.firmwareMinor = quint16(firmware.minor);
                engine.setSignature(signature);
            });
    }
    return instrument;
}

} // namespace

std::shared_ptr<sim::VirtualUsbBus> selectBackend(bool simulated, const SimulatedFirmware& firmware)
{
    if (!simulated) {
        // Real hardware through libftdi.
        setLibrary(std::make_shared<LibftdiLibrary>(std::make_shared<LibftdiUsbBus>()));
        return nullptr;
    }
    auto bus = std::make_shared<sim::VirtualUsbBus>();
    bus->plug(makeInstrument(firmware));
    setLibrary(std::make_shared<SimulatedFtdiLibrary>(bus));
    return bus;
}

void scheduleReplug(const std::shared_ptr<sim::VirtualUsbBus>& bus, double seconds,
                    const SimulatedFirmware& firmware, QObject* owner)
{
    if (!bus || bus->instruments().isEmpty() || !(seconds >= 0.0))
        return;
    const std::weak_ptr<sim::VirtualUsbBus> weakBus = bus;
    const std::shared_ptr<sim::VirtualInstrument> instrument = bus->instruments().first();
    // Looks every 50 ms for the first open; the clock starts there.
    auto* watch = new QTimer(owner);
    watch->setInterval(50);
    QObject::connect(watch, &QTimer::timeout, owner, [=] {
        if (instrument->openState() != sim::VirtualInstrument::OpenState::OpenHere)
            return;
        watch->stop();
        watch->deleteLater();
        QTimer::singleShot(int(std::min(seconds * 1000.0, 2.0e9)), owner, [=] {
            const auto live = weakBus.lock();
            if (!live)
                return;
            live->unplug(instrument);
            QTimer::singleShot(ReplugAbsenceMs, owner, [=] {
                if (const auto again = weakBus.lock())
                    again->plug(makeInstrument(firmware));
            });
        });
    });
    watch->start();
}

} // namespace ftdi
