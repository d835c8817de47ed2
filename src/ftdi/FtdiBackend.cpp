#include "ftdi/FtdiBackend.h"

#include "ftdi/FtdiLibrary.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "sim/VirtualUsbBus.h"

namespace ftdi {

std::shared_ptr<sim::VirtualUsbBus> selectBackend(bool simulated)
{
    if (!simulated) {
        // Real hardware: until a hardware backend is installed, the library sees no devices.
        setLibrary(nullptr);
        return nullptr;
    }
    auto bus = std::make_shared<sim::VirtualUsbBus>();
    bus->plug(sim::makeStrovak());
    setLibrary(std::make_shared<SimulatedFtdiLibrary>(bus));
    return bus;
}

} // namespace ftdi
