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

// Hex records (32 data bytes each, with their checksums, and an end record) of bytes stored from
// address 0.
QByteArray makeHexText(const QByteArray& bytes);

// A made-up application image of `pages` pages of pageSize bytes whose contents depend on seed,
// so that images of different versions differ.
QByteArray makeSampleImage(int pages, int pageSize, int seed);
