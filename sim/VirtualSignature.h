#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace sim {

// What the instrument keeps in its signature page, in the instrument's own terms.
//
// Page: magic 35 72 D1, format byte (1 or 2), description (40 bytes, NUL-padded), serial number
// (16 bytes), then big-endian words: device id, device version, firmware major, minor, year,
// month, day and, in format 2, one extra word; 0xFF to the end of the page.
struct VirtualSignature {
    static constexpr int ContentsSize = 76;

    int format = 2;
    QByteArray description;
    QByteArray serialNumber;
    quint16 deviceId = 0;
    quint16 deviceVersion = 0;
    quint16 firmwareMajor = 0;
    quint16 firmwareMinor = 0;
    quint16 firmwareYear = 0;
    quint16 firmwareMonth = 0;
    quint16 firmwareDay = 0;
    quint16 extraWord = 0;

    // The Strovak-u as it leaves the factory: device 3 version 1, firmware 1.0 of 14 Feb 2017.
    static VirtualSignature factory(const QByteArray& serialNumber);

    // The page of pageSize bytes (at least ContentsSize). Texts longer than their field less one
    // byte are cut, so that a NUL always ends them.
    QByteArray encode(int pageSize) const;
    // False, and *signature untouched, when the page is too short, has no magic or an unknown
    // format.
    static bool decode(const QByteArray& page, VirtualSignature* signature);
};

} // namespace sim
