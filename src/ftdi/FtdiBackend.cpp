#include "ftdi/FtdiBackend.h"

#include "ftdi/FtdiLibrary.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/LibftdiUsbBus.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "sim/VirtualUsbBus.h"

namespace ftdi {

std::shared_ptr<sim::VirtualUsbBus> selectBackend(bool simulated)
{
    if (!simulated) {
        // Real hardware through libftdi.
        setLibrary(std::make_shared<LibftdiLibrary>(std::make_shared<LibftdiUsbBus>()));
        return nullptr;
    }
    auto bus = std::make_shared<sim::VirtualUsbBus>();
    bus->plug(sim::makeStrovak());
    setLibrary(std::make_shared<SimulatedFtdiLibrary>(bus));
    return bus;
}

} // namespace ftdi
