/*
 * Converts the virtual instrument's EEPROM record to the chip library's ProgramData and back, one
 * field at a time. Text fields go out through copyText into ProgramData's fixed-size buffers and
 * come back cut at the first NUL or at the end of the buffer.
 */
#include "ftdi/SimulatedEeprom.h"

#include "sim/VirtualInstrument.h"

#include <cstring>

namespace ftdi {

namespace {

QByteArray fromBuffer(const char* source, int size)
{
    // qstrnlen stops at the buffer size, so a buffer filled to the end with no terminating NUL
    // gives all of its bytes and is never read past.
    return QByteArray(source, int(qstrnlen(source, uint(size))));
}

} // namespace

void toProgramData(const sim::VirtualEeprom& eeprom, ProgramData* data)
{
    data->vendorId = eeprom.vendorId;
    data->productId = eeprom.productId;
    copyText(data->description, sizeof data->description, eeprom.description);
    copyText(data->serialNumber, sizeof data->serialNumber, eeprom.serialNumber);
    data->maxPower = eeprom.maxPower;
    data->selfPowered = eeprom.selfPowered;
    data->serNumEnableR = eeprom.serialNumberEnabled;
    data->cbus0 = eeprom.cbus0;
    data->riIsD2XX = eeprom.d2xxDriver;
}

sim::VirtualEeprom fromProgramData(const ProgramData& data)
{
    sim::VirtualEeprom eeprom;
    eeprom.vendorId = data.vendorId;
    eeprom.productId = data.productId;
    eeprom.description = fromBuffer(data.description, sizeof data.description);
    eeprom.serialNumber = fromBuffer(data.serialNumber, sizeof data.serialNumber);
    eeprom.maxPower = data.maxPower;
    eeprom.selfPowered = data.selfPowered;
    eeprom.serialNumberEnabled = data.serNumEnableR;
    eeprom.cbus0 = data.cbus0;
    eeprom.d2xxDriver = data.riIsD2XX;
    return eeprom;
}

} // namespace ftdi
