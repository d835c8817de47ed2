#pragma once

#include "ftdi/FtdiLibrary.h"

namespace ftdi {

// The EEPROM image of an FTDI chip as libftdi reads it, decoded into the program-data record. We
// decode it ourselves rather than through libftdi so that a corrupt image (string offsets and
// lengths pointing anywhere) can never make us read outside the image.
namespace LibftdiEeprom {

// libftdi reads at most this many bytes.
constexpr int MaxImageSize = 256;

// The checksum the chip keeps in the last word of an EEPROM of size bytes.
quint16 checksum(const quint8* image, int size);

// Fills data from the first eepromSize bytes of image (eepromSize: 64, 128 or 256, at most
// imageSize). A blank EEPROM gives EepromNotProgrammed, a checksum mismatch EepromReadFailed;
// data is only changed on success.
Status decode(const quint8* image, int imageSize, int eepromSize, quint32 chipType,
              ProgramData* data);

} // namespace LibftdiEeprom

} // namespace ftdi
