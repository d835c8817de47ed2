/*
 * Keeps the reconnector's waiting state in step with the connection. connectionChanged records the
 * serial number and description on each open, and starts waiting when a lost connection closes.
 * tryReconnect is driven both by the retry timer and by changes to the device list, and opens the
 * first accessible device with that serial. m_connecting marks the reconnector's own open, so a
 * close inside it does not start waiting again. setWaiting alone starts and stops the timer, and
 * it signals only when the flag flips.
 */
#include "usb/USBReconnector.h"

#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"

USBReconnector::USBReconnector(USBConnectionState* state, QObject* parent)
    : QObject(parent)
    , m_pState(state)
{
    // One second until setRetryIntervalMs changes it.
    m_retry.setInterval(1000);
    connect(&m_retry, &QTimer::timeout, this, &USBReconnector::tryReconnect);
    connect(m_pState, &USBConnectionState::availableDevicesChanged, this,
            &USBReconnector::tryReconnect);
}

void USBReconnector::cancel()
{
    m_cancelled = true;
    setWaiting(false);
}

bool USBReconnector::connectionChanged(bool open)
{
    if (open) {
        if (const auto device = m_pState->driver().device()) {
            m_serial = device->serialNumber();
            m_description = device->description();
        }
        m_cancelled = false;
        setWaiting(false);
        return false;
    }
    // Only a lost instrument is waited for: not a close the user asked for, nor one in the
    // middle of our own attempt (the open's firmware check may close and reopen).
    if (!m_pState->wasLost() || m_cancelled || m_connecting || m_serial.isEmpty()) {
        // Clearing the flag means one cancel covers one close; m_waiting is returned unchanged, so
        // a close inside our own attempt keeps the waiting as it was.
        m_cancelled = false;
        return m_waiting;
    }
    setWaiting(true);
    return true;
}

void USBReconnector::tryReconnect()
{
    if (!m_waiting || m_connecting || m_pState->isOpen())
        return;
    for (const auto& device : m_pState->availableDevices()) {
        if (device->serialNumber() != m_serial || !device->isAccessible())
            continue;
        m_connecting = true;
        const USBResult result = m_pState->open(device);
        m_connecting = false;
        // Success is judged by isOpen: a failed result with the device closed is reported and the
        // timer keeps running, while a successful result that left it closed emits nothing.
        if (m_pState->isOpen()) {
            setWaiting(false);
            emit reconnected();
        } else if (!result.isSuccess()) {
            emit attemptFailed(result);
        }
        // Only the first matching device is tried per call, whether or not it opened.
        return;
    }
}

void USBReconnector::setWaiting(bool waiting)
{
    if (waiting)
        m_retry.start();
    else
        m_retry.stop();
    if (waiting == m_waiting)
        return;
    m_waiting = waiting;
    emit waitingChanged(waiting);
}
