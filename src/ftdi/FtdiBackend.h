#pragma once

#include <memory>

namespace sim {
class VirtualUsbBus;
}

namespace ftdi {

// Chooses the process-wide chip library. simulated: a bus with one virtual Strovak-u attached
// (returned so the caller may plug more); otherwise the real USB hardware.
std::shared_ptr<sim::VirtualUsbBus> selectBackend(bool simulated);

} // namespace ftdi
