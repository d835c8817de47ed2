#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

namespace ftdi {

// What the product id and descriptors of an FTDI chip tell about it.
namespace LibftdiChip {

constexpr quint16 VendorId = 0x0403;

// Chip type numbers of the device information list (the simulated bus reports TypeR as well).
enum Type : quint32 {
    TypeBM = 0,
    TypeAM = 1,
    Type100AX = 2,
    TypeUnknown = 3,
    Type2232C = 4,
    TypeR = 5,
    Type2232H = 6,
    Type4232H = 7,
    Type232H = 8,
    TypeX = 9,
};

// The factory product ids of the single- and multi-port chips: the devices enumeration looks for.
QVector<quint16> productIds();

// The chip type from the product id; the device release number tells the families apart that
// share one product id.
quint32 typeFor(quint16 productId, quint16 releaseNumber);

// Number of serial ports (USB interfaces) of the chip.
int portCount(quint16 productId);

quint32 locationId(quint8 busNumber, quint8 portNumber);

// Each port of a multi-port chip gets its own entry, told apart by the port letter appended to
// serial number ("FT1234A") and description ("Dual RS232-HS A"); single-port chips keep theirs.
QByteArray portSerialNumber(const QByteArray& serialNumber, int port, int ports);
QByteArray portDescription(const QByteArray& description, int port, int ports);

} // namespace LibftdiChip

} // namespace ftdi
