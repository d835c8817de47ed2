#pragma once

#include <QByteArray>
#include <QString>

// The record the instrument keeps in its signature page: what it is, its serial number and the
// firmware it runs.
//
// Page layout (16-bit values big-endian): magic 35 72 D1, page format (1 or 2), description
// (40 bytes, Latin-1, NUL-padded), serial number (16 bytes), device id, device version, firmware
// major, minor, year, month, day, and in format 2 an extra word; 0xFF up to the page size.
struct ProductSignature {
    static constexpr int MinimumPageSize = 100; // a shorter page is not recognised
    static constexpr int ContentsSize = 76;     // bytes before the 0xFF padding
    static constexpr int DescriptionSize = 40;
    static constexpr int SerialNumberSize = 16;
    static constexpr int WrittenFormat = 2;

    // The page was recognised and its serial number passed the check.
    bool valid = false;
    // 1 once either known page format was parsed.
    int formatFlag = 0;
    int deviceId = 0;
    int deviceVersion = 0;
    QString description;
    QString serialNumber;
    int firmwareMajor = 0;
    int firmwareMinor = 0;
    int firmwareYear = 0;
    int firmwareMonth = 0;
    int firmwareDay = 0;
    // Only in page format 2; carried unchanged.
    int extraWord = 0;

    // Parses a signature page of any length: a page that is too short or not recognised gives a
    // default record with valid false; a serial number that fails the check leaves the fields
    // filled but valid false.
    static ProductSignature fromPage(const QByteArray& page);
    // The page in format 2, padded with 0xFF to pageSize (never shorter than ContentsSize).
    QByteArray toPage(int pageSize) const;
    // At least 5 characters; "qxa" (format 1) or "qx" (format 2) in front and 'h' or 'p' as the
    // fourth character, case ignored.
    static bool isSerialNumberValid(const QString& serialNumber, int pageFormat);
};
