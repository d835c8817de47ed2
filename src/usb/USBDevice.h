#pragma once

#include "usb/USBDeviceStatus.h"
#include "usb/USBIdentityInfo.h"
#include "usb/USBResult.h"
#include "usb/USBSerialNumber.h"

#include <QByteArray>
#include <QString>

#include <memory>

// An instrument as enumeration found it, and the operations on its link. Operations that move
// bytes throw USBResult on failure; the others return it.
class USBDevice
{
public:
    USBDevice(int index, quint32 type, quint32 id, quint32 locationId, const QString& serialNumber,
              const QString& description);
    virtual ~USBDevice() = default;

    virtual bool isOpen() const = 0;
    // A device sharing this one's open link; it is never opened or closed itself.
    virtual std::shared_ptr<USBDevice> clone() const = 0;
    // The same enumeration entry without a handle: what the instrument list offers, so that no
    // listed entry ever holds (or goes on holding) a live handle.
    virtual std::shared_ptr<USBDevice> closedCopy() const = 0;
    virtual USBDeviceStatus status() const = 0;
    virtual quint32 purge() = 0;
    virtual USBResult open() = 0;
    virtual USBResult close() = 0;
    virtual void writeByte(char byte) = 0;
    virtual int write(const QByteArray& data) = 0;
    virtual QByteArray read(int count) = 0;
    virtual int bytesAvailable() = 0;
    virtual void setRequestTimeouts() = 0;
    virtual void setStreamTimeouts() = 0;
    virtual USBResult programEEPROM(const USBIdentityInfo& info) = 0;
    // Waits up to timeoutMs until the chip has sent everything written to it; false when it did
    // not get there (or cannot tell).
    virtual bool waitUntilSent(int timeoutMs)
    {
        Q_UNUSED(timeoutMs)
        return true;
    }

    int index() const { return m_index; }
    quint32 type() const { return m_type; }
    quint32 id() const { return m_id; }
    quint32 locationId() const { return m_locationId; }
    QString serialNumber() const { return m_serialNumber; }
    QString description() const { return m_description; }
    USBSerialNumber parsedSerialNumber() const;
    // Same instrument as other: every identity field but the enumeration index.
    bool isSameDevice(const USBDevice& other) const;
    // The maker's instruments carry serial numbers starting with "QX" (case-sensitive).
    bool hasInstrumentPrefix() const;
    // Enumeration found the device but this user may not open it (missing access rights).
    bool isAccessible() const { return m_accessible; }
    void setAccessible(bool accessible) { m_accessible = accessible; }
    // What the user has to do about a device without access rights.
    static QString noAccessText();

protected:
    int m_index;
    quint32 m_type;
    quint32 m_id;
    quint32 m_locationId;
    QString m_serialNumber;
    QString m_description;
    bool m_accessible = true;
};
