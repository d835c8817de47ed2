#pragma once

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

} // namespace ftdi
