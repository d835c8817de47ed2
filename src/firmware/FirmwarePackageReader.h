#pragma once

#include "firmware/FirmwarePackage.h"
#include "usb/USBResult.h"

#include <QByteArray>

// Verifies, unpacks and decrypts the package bytes (the contents of the QByteArray a package file
// holds) with the built-in key. On success fills *out (when not null); on any fault
// returns code 2 "The firmware package file is corrupt." and leaves *out unchanged.
// Bootloader::readFirmwarePackage forwards here.
USBResult readFirmwarePackage(const QByteArray& packageBytes, FirmwarePackage* out);

// The package bytes held in a package file's bytes (one serialised QByteArray); empty when the
// file's bytes are truncated or not such an array.
QByteArray firmwarePackageFromFileBytes(const QByteArray& fileBytes);
