#pragma once

#include "FakeLibftdiPort.h"

#include "ftdi/LibftdiBus.h"
#include "ftdi/LibftdiChip.h"

#include <QHash>

#include <memory>
#include <mutex>

// A scripted USB bus: the chip ports attached, what opening each one gives, and the ports opened.
class FakeLibftdiBus : public ftdi::LibftdiBus
{
public:
    // An FT232R-like port at the given bus address, unclaimed.
    static ftdi::LibftdiDeviceEntry entry(const QByteArray& serialNumber, quint8 address,
                                          const QByteArray& description = "Strovak-u")
    {
        ftdi::LibftdiDeviceEntry e;
        e.vendorId = ftdi::LibftdiChip::VendorId;
        e.productId = 0x6001;
        e.releaseNumber = 0x0600;
        e.busNumber = 1;
        e.deviceAddress = address;
        e.portNumber = quint8(address + 1);
        e.type = ftdi::LibftdiChip::TypeR;
        e.locationId = ftdi::LibftdiChip::locationId(e.busNumber, e.portNumber);
        e.serialNumber = serialNumber;
        e.description = description;
        return e;
    }

    void attach(const ftdi::LibftdiDeviceEntry& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_attached.append(entry);
    }
    void detachAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_attached.clear();
    }
    // Opening the port with this key fails with status.
    void failOpen(quint64 key, ftdi::Status status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFailures.insert(key, status);
    }
    // The port the next open of key hands out (a fresh fake when none is prepared).
    void prepare(quint64 key, std::shared_ptr<FakeLibftdiPort> port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_prepared.insert(key, std::move(port));
    }
    std::shared_ptr<FakeLibftdiPort> lastOpened() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastOpened;
    }
    QSet<quint64> lastOpenHere() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastOpenHere;
    }

    QVector<ftdi::LibftdiDeviceEntry> enumerate(const QSet<quint64>& openHere) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastOpenHere = openHere;
        QVector<ftdi::LibftdiDeviceEntry> entries;
        for (ftdi::LibftdiDeviceEntry e : qAsConst(m_attached)) {
            // As the real bus does: a port open here is listed without its strings.
            if (openHere.contains(e.key())) {
                e.serialNumber.clear();
                e.description.clear();
                e.heldElsewhere = false;
            }
            entries.append(e);
        }
        return entries;
    }
    ftdi::Status open(const ftdi::LibftdiDeviceEntry& entry,
                      std::shared_ptr<ftdi::LibftdiPort>* port) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_openFailures.contains(entry.key()))
            return m_openFailures.value(entry.key());
        auto fake = m_prepared.take(entry.key());
        if (!fake)
            fake = std::make_shared<FakeLibftdiPort>();
        m_lastOpened = fake;
        *port = fake;
        return ftdi::Ok;
    }

private:
    mutable std::mutex m_mutex;
    QVector<ftdi::LibftdiDeviceEntry> m_attached;
    QHash<quint64, ftdi::Status> m_openFailures;
    QHash<quint64, std::shared_ptr<FakeLibftdiPort>> m_prepared;
    std::shared_ptr<FakeLibftdiPort> m_lastOpened;
    QSet<quint64> m_lastOpenHere;
};
