#pragma once

#include "usb/USBResult.h"

#include <QObject>
#include <QString>
#include <QTimer>

class USBConnectionState;

// Brings a lost instrument back: when the connection ends without the user asking (an unplug, a
// USB reset, a link error) it waits for an instrument with the same serial number to appear on the
// bus and connects to it through the connection state's own open (so the firmware check on
// connect runs as usual). A disconnect the user asked for, or choosing another instrument, ends
// the waiting; an instrument with another serial number never ends it.
class USBReconnector : public QObject
{
    Q_OBJECT

public:
    explicit USBReconnector(USBConnectionState* state, QObject* parent = nullptr);

    // Tell before a close the user asked for: nothing is waited for afterwards. While waiting,
    // ends the waiting.
    void cancel();
    // The connection came (open) or went; returns whether the reconnector now waits.
    bool connectionChanged(bool open);
    bool isWaiting() const { return m_waiting; }
    // The serial number and description of the instrument waited for (or last connected).
    QString serialNumber() const { return m_serial; }
    QString description() const { return m_description; }
    // How often the bus is looked at while waiting (the connection state polls it as well).
    void setRetryIntervalMs(int ms) { m_retry.setInterval(ms); }

signals:
    // Waiting began or ended (by reconnecting, cancel, or another connect).
    void waitingChanged(bool waiting);
    // The instrument is connected again; the caller restores its configuration.
    void reconnected();
    // An attempt to connect failed; the waiting goes on.
    void attemptFailed(USBResult result);

public slots:
    // Looks for the instrument among the available devices and connects when it is there.
    void tryReconnect();

private:
    void setWaiting(bool waiting);

    USBConnectionState* m_pState;
    QTimer m_retry;
    QString m_serial;
    QString m_description;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_connecting = false;
};
