#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace sim {
class VirtualUsbBus;
}

namespace ftdi {

// The firmware version the simulated instrument starts with ("MAJOR.MINOR"); invalid until given.
struct SimulatedFirmware {
    int major = -1;
    int minor = -1;

    bool isValid() const { return major >= 0 && minor >= 0; }
    // "0.9", "1.10": two decimal numbers of at most 5 digits each; false for anything else.
    static bool parse(const QString& text, SimulatedFirmware* firmware);
};

// Chooses the process-wide chip library. simulated: a bus with one virtual Strovak-u attached
// (returned so the caller may plug more), running the given firmware version when one is valid;
// otherwise the real USB hardware.
std::shared_ptr<sim::VirtualUsbBus> selectBackend(bool simulated,
                                                  const SimulatedFirmware& firmware = {});

// How long a re-plugged virtual instrument stays away.
constexpr int ReplugAbsenceMs = 2000;

// The first virtual instrument of bus leaves the bus the given seconds after it was first opened
// and comes back ReplugAbsenceMs later as a fresh instrument (the state after power-on, the same
// serial number and firmware version), so that reconnecting can be seen. The timers belong to
// owner.
void scheduleReplug(const std::shared_ptr<sim::VirtualUsbBus>& bus, double seconds,
                    const SimulatedFirmware& firmware, QObject* owner);

} // namespace ftdi
