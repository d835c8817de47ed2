#include "ftdi/LibftdiEeprom.h"

#include "ftdi/LibftdiChip.h"

#include <QByteArray>

#include <cstring>

namespace ftdi {
namespace LibftdiEeprom {

namespace {

// Byte addresses of the fixed part of the image.
enum : int {
    ConfigByte = 0x00,
    VendorIdLow = 0x02,
    ProductIdLow = 0x04,
    PowerAttributes = 0x08,
    MaxPowerUnits = 0x09, // in units of 2 mA
    ChipConfiguration = 0x0A,
    ManufacturerString = 0x0E, // offset byte; the length byte follows
    ProductString = 0x10,
    SerialString = 0x12,
    CbusFunctions01 = 0x14, // R series: CBUS0 in the low nibble
};

enum : quint8 {
    SelfPoweredBit = 0x40,
    RemoteWakeupBit = 0x20,
    UseSerialBit = 0x08,
    DriverD2xxBitR = 0x08, // R series: set selects the D2XX driver, clear the virtual COM port
};

quint16 word(const quint8* image, int address)
{
    return quint16(image[address] | image[address + 1] << 8);
}

// A USB string descriptor stored in the image: its offset and byte length sit at pointer and
// pointer + 1. Positions wrap at the EEPROM size, as the chip addresses them, so nothing outside
// the image is read whatever the offset and length say. Characters above Latin-1 become '?'.
QByteArray string(const quint8* image, int size, int pointer)
{
    const int mask = size - 1;
    const int offset = image[pointer] & mask;
    const int length = image[pointer + 1];
    QByteArray text;
    for (int unit = 0; unit < length / 2 - 1; ++unit) {
        const int at = offset + 2 + 2 * unit;
        const quint16 c = quint16(image[at & mask] | image[(at + 1) & mask] << 8);
        if (c == 0)
            break;
        text.append(c <= 0xFF ? char(c) : '?');
    }
    return text;
}

void copyString(char* target, size_t targetSize, const QByteArray& source)
{
    const size_t n = qMin(targetSize - 1, size_t(source.size()));
    std::memcpy(target, source.constData(), n);
    std::memset(target + n, 0, targetSize - n);
}

bool isBlank(const quint8* image, int size)
{
    for (int i = 0; i < size; ++i) {
        if (image[i] != 0xFF)
            return false;
    }
    return true;
}

} // namespace

quint16 checksum(const quint8* image, int size)
{
    quint16 sum = 0xAAAA;
    for (int i = 0; i + 1 < size / 2; ++i) {
        sum ^= word(image, 2 * i);
        sum = quint16(sum << 1 | sum >> 15);
    }
    return sum;
}

Status decode(const quint8* image, int imageSize, int eepromSize, quint32 chipType,
              ProgramData* data)
{
    if (!image || !data)
        return InvalidParameter;
    if ((eepromSize != 64 && eepromSize != 128 && eepromSize != 256) || eepromSize > imageSize)
        return EepromNotProgrammed;
    if (isBlank(image, eepromSize))
        return EepromNotProgrammed;
    // The X series keeps a factory area inside its checksum that libftdi does not read with the
    // image, so its checksum cannot be checked here.
    if (chipType != LibftdiChip::TypeX &&
        checksum(image, eepromSize) != word(image, eepromSize - 2))
        return EepromReadFailed;

    data->vendorId = word(image, VendorIdLow);
    data->productId = word(image, ProductIdLow);
    data->selfPowered = image[PowerAttributes] & SelfPoweredBit;
    data->remoteWakeup = image[PowerAttributes] & RemoteWakeupBit;
    data->maxPower = quint16(image[MaxPowerUnits] * 2);
    data->serNumEnableR = image[ChipConfiguration] & UseSerialBit;
    copyString(data->manufacturer, sizeof data->manufacturer,
               string(image, eepromSize, ManufacturerString));
    copyString(data->description, sizeof data->description,
               string(image, eepromSize, ProductString));
    copyString(data->serialNumber, sizeof data->serialNumber,
               string(image, eepromSize, SerialString));
    std::memset(data->manufacturerId, 0, sizeof data->manufacturerId);
    if (chipType == LibftdiChip::TypeR) {
        data->cbus0 = image[CbusFunctions01] & 0x0F;
        data->riIsD2XX = image[ConfigByte] & DriverD2xxBitR;
    } else {
        data->cbus0 = 0;
        data->riIsD2XX = false;
    }
    return Ok;
}

} // namespace LibftdiEeprom
} // namespace ftdi
