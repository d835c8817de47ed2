#pragma once

#include "ftdi/FtdiLibrary.h"

namespace sim {
struct VirtualEeprom;
}

namespace ftdi {

// The virtual instrument's EEPROM in the chip library's program-data record and back; both
// simulated backends read and program it this way.
void toProgramData(const sim::VirtualEeprom& eeprom, ProgramData* data);
sim::VirtualEeprom fromProgramData(const ProgramData& data);

} // namespace ftdi
