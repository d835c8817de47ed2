#pragma once

#include <QByteArray>
#include <QDate>
#include <QtGlobal>

// A decoded firmware package: the firmware's version and date and its image text
// (hex records, see BootloaderHexData).
struct FirmwarePackage {
    int firmwareMajor = 0;
    int firmwareMinor = 0;
    QDate firmwareDate;
    QByteArray imageText;
    // The qChecksum of the decrypted plain text, as stored in the package.
    quint16 checksum = 0;
};
