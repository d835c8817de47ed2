/*
 * Holds the identity an enumeration reported for an instrument and compares, parses and classifies
 * it; link operations belong to subclasses.
 */
#include "usb/USBDevice.h"

USBDevice::USBDevice(int index, quint32 type, quint32 id, quint32 locationId,
                     const QString& serialNumber, const QString& description)
    : m_index(index)
    , m_type(type)
    , m_id(id)
    , m_locationId(locationId)
    , m_serialNumber(serialNumber)
    , m_description(description)
{
}

// Parsed anew on every call; nothing is cached.
USBSerialNumber USBDevice::parsedSerialNumber() const
{
    return USBSerialNumber::parse(m_serialNumber);
}

// Neither the index nor the access flag is compared, so entries from two enumerations match even
// after indices shift.
bool USBDevice::isSameDevice(const USBDevice& other) const
{
    return m_type == other.m_type && m_id == other.m_id && m_locationId == other.m_locationId &&
           m_serialNumber == other.m_serialNumber && m_description == other.m_description;
}

bool USBDevice::hasInstrumentPrefix() const
{
    return m_serialNumber.startsWith(QLatin1String("QX"), Qt::CaseSensitive);
}

QString USBDevice::noAccessText()
{
    return QStringLiteral(
        "No permission to use this instrument's USB device.\n"
        "Install the udev rule 60-velmora-strovak.rules (see docs/hardware.md), add your user to "
        "the group plugdev, log out and in again, and plug the instrument in again.");
}
