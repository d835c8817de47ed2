/*
 * Parses a serial number field by field into a USBSerialNumber whose valid flag is set only when
 * every check passes. Any failed check returns at once with valid false, keeping the fields
 * already filled. The 9- and 13-character forms share their first nine characters, and the longer
 * form adds a four-digit sequence number.
 */
#include "usb/USBSerialNumber.h"

namespace {

// Decimal digits only: toInt() alone would also take a sign or surrounding blanks.
bool toDecimal(const QString& digits, int* value)
{
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *value = digits.toInt(&ok, 10);
    return ok;
}

} // namespace

USBSerialNumber USBSerialNumber::parse(const QString& serialNumber)
{
    USBSerialNumber result;
    if (serialNumber.size() != 9 && serialNumber.size() != 13)
        return result;
    // Lower-casing makes the prefix and letter codes case-insensitive, so "QXah00301" and
    // "qxAH00301" parse the same.
    const QString lower = serialNumber.toLower();
    if (!lower.startsWith(QLatin1String("qx")))
        return result;

    // toLatin1() of a character outside Latin-1 gives 0, which matches nothing below.
    switch (lower.at(2).toLatin1()) {
    case 'a':
        result.hardwareFlowControl = false;
        break;
    case 'b':
        result.hardwareFlowControl = true;
        break;
    default:
        return result;
    }
    switch (lower.at(3).toLatin1()) {
    case 'h':
        result.variant = 0;
        break;
    case 'p':
        result.variant = 1;
        break;
    default:
        return result;
    }

    // For QXah00301 the digit fields are "003" and "01", giving deviceId 3 and deviceVersion 1.
    if (!toDecimal(lower.mid(4, 3), &result.deviceId))
        return result;
    if (!toDecimal(lower.mid(7, 2), &result.deviceVersion))
        return result;
    if (lower.size() == 13 && !toDecimal(lower.mid(9, 4), &result.sequenceNumber))
        return result;

    result.valid = true;
    return result;
}
