#pragma once

#include "usb/USBIProtocol.h"

#include <QByteArray>
#include <QPair>
#include <QPointer>
#include <QThread>
#include <QVector>

#include <atomic>
#include <mutex>

class USBDevice;
class USBICommRequest;

// The unframed link of the instrument's bootloader: the command byte goes out alone, the
// instrument acknowledges it with one status byte, the data follows and is acknowledged with
// another status byte, then the reply bytes come. Raw requests are written without any
// acknowledgement and expect nothing back.
//
// The firmware updater pushes it onto the driver for an update; queued requests run on the
// object's own thread, synchronous ones in the caller's.
class USBHandshakeProtocol : public QThread, public USBIProtocol
{
    Q_OBJECT

public:
    // Each read waits at most this long for its bytes (the device's request read timeout).
    static constexpr int ReadTimeoutMs = 1000;
    static constexpr int WorkerPollMs = 2;

    USBHandshakeProtocol();
    ~USBHandshakeProtocol() override;

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override;
    void postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver) override;
    // With null, returns only once the worker has ended and has let go of the device; an
    // exchange in progress is cut short rather than waited for.
    void setDevice(std::shared_ptr<USBDevice> device) override;
    void clearRequests() override;

protected:
    void run() override;

private:
    using QueuedRequest = QPair<std::shared_ptr<USBICommRequest>, QPointer<QObject>>;

    USBResult exchange(USBDevice& device, USBICommRequest& request);
    // Reads one status byte and throws the request's verdict on it unless it is a success.
    void acknowledge(USBDevice& device, const USBICommRequest& request);
    // Exactly count bytes within ReadTimeoutMs, or throws "Communication timed out".
    QByteArray readBytes(USBDevice& device, int count);
    bool detaching() const { return m_detaching.load(); }
    void ensureWorker();

    std::mutex m_mutex; // guards m_device, m_newDevice, m_queue and m_workerEnding
    std::shared_ptr<USBDevice> m_device;
    std::shared_ptr<USBDevice> m_newDevice;
    QVector<QueuedRequest> m_queue; // new ones at the front, the worker takes from the back
    bool m_workerEnding = false;

    // Held for a whole exchange, so that a synchronous request and the worker never interleave
    // their bytes on the one link. Never held while waiting for m_mutex.
    std::mutex m_exchangeMutex;

    std::atomic<bool> m_detaching{false};
};
