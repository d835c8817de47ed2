#pragma once

#include "usb/USBDriver.h"
#include "usb/USBResult.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class USBDevice;
class USBIDeviceTraits;
class USBIDeviceUpdater;
class USBPacketProtocol;

// Polls the bus for the maker's instruments, keeps the list of connectable ones, connects and
// disconnects, and notices an instrument that went away.
class USBConnectionState : public QObject
{
    Q_OBJECT

public:
    static constexpr int PollIntervalMs = 2000;

    explicit USBConnectionState(QObject* parent = nullptr);
    ~USBConnectionState() override;

    void setTraits(std::shared_ptr<USBIDeviceTraits> traits);
    void setUpdater(std::shared_ptr<USBIDeviceUpdater> updater);
    void start();

    USBResult open(std::shared_ptr<USBDevice> device);
    void close();
    bool isOpen() const;
    // True when the last connection ended because the instrument was lost (the poll found it
    // gone or not answering), false when it was closed on purpose (close(), another open()).
    bool wasLost() const { return m_lost; }
    // Closes the connection as lost when the open instrument no longer answers its status (an
    // unplug, a USB reset); true when it did. Nothing happens during a firmware check.
    bool closeIfLost();
    bool isOpenDevice(const std::shared_ptr<USBDevice>& device) const;
    QList<std::shared_ptr<USBDevice>> availableDevices() const;
    USBDriver& driver();

    // Forwarded to the packet protocol.
    void setErrorReceiver(QObject* receiver);
    void registerStreamReceiver(int streamId, QObject* receiver);
    void unregisterStreamReceiver(int streamId);

signals:
    void connectionStatusChanged();
    void availableDevicesChanged();

public slots:
    void onTimeout();

private:
    USBDriver m_driver;
    bool m_lost = false;
    QTimer m_timer;
    std::shared_ptr<USBPacketProtocol> m_pPacketProtocol;
    QList<std::shared_ptr<USBDevice>> m_availableDevices;
    std::shared_ptr<USBIDeviceUpdater> m_updater;
    std::shared_ptr<USBIDeviceTraits> m_traits;
    // The firmware check runs (and may be updating): the instrument leaves the bus and comes back
    // meanwhile, which the poll must neither publish nor take for a lost instrument.
    bool m_updating = false;
};
