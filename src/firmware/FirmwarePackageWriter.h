#pragma once

#include <QByteArray>
#include <QDate>

// The inverse of readFirmwarePackage, for the package maker and the tests; not used by the
// program. Returns the package bytes (what readFirmwarePackage reads) for the version, date and
// image text, encrypted with the built-in key.
QByteArray makeFirmwarePackage(int major, int minor, const QDate& date, const QByteArray& hexText);

// The bytes of a package file: the package bytes as one serialised QByteArray.
QByteArray makeFirmwarePackageFile(int major, int minor, const QDate& date,
                                   const QByteArray& hexText);
