/*
 * Derives what enumeration reports about an FTDI chip from its USB descriptors: the chip type from
 * product id and release number, the number of serial ports, a location id from bus and hub port,
 * and per-port serial numbers and descriptions for multi-port chips.
 */
#include "ftdi/LibftdiChip.h"

namespace ftdi {
namespace LibftdiChip {

QVector<quint16> productIds()
{
    return {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
}

quint32 typeFor(quint16 productId, quint16 releaseNumber)
{
    switch (productId) {
    case 0x6001:
        if (releaseNumber == 0x0200)
            return TypeAM;
        if (releaseNumber == 0x0400)
            return TypeBM;
        // Any release number other than the two checked above counts as R series.
        return TypeR;
    case 0x6010:
        return releaseNumber == 0x0500 ? Type2232C : Type2232H;
    case 0x6011:
        return Type4232H;
    case 0x6014:
        return Type232H;
    case 0x6015:
        return TypeX;
    default:
        return TypeUnknown;
    }
}

int portCount(quint16 productId)
{
    switch (productId) {
    case 0x6010:
        return 2;
    case 0x6011:
        return 4;
    default:
        return 1;
    }
}

quint32 locationId(quint8 busNumber, quint8 portNumber)
{
    // Bus number in the upper byte, hub port in the low byte: bus 1, port 3 gives 0x0103.
    return quint32(busNumber) << 8 | portNumber;
}

namespace {

QByteArray withPortLetter(const QByteArray& text, const char* separator, int port, int ports)
{
    // Empty text, single-port chips and port numbers outside the chip's range keep the text
    // unchanged; otherwise port 0 of 2 appends 'A' and port 1 appends 'B'.
    if (text.isEmpty() || ports <= 1 || port < 0 || port >= ports)
        return text;
    return text + separator + char('A' + port);
}

} // namespace

QByteArray portSerialNumber(const QByteArray& serialNumber, int port, int ports)
{
    return withPortLetter(serialNumber, "", port, ports);
}

QByteArray portDescription(const QByteArray& description, int port, int ports)
{
    return withPortLetter(description, " ", port, ports);
}

} // namespace LibftdiChip
} // namespace ftdi
