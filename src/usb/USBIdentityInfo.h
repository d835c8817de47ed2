#pragma once

#include <QString>

// What programEEPROM writes into the chip's EEPROM.
struct USBIdentityInfo {
    QString serialNumber; // at most 16 characters are written
    QString description;  // at most 63 characters are written
    bool selfPowered = false;
    quint16 maxPower = 0;
};
