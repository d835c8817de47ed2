#pragma once

#include "usb/USBIProtocol.h"

#include <QPointer>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>
#include <mutex>

class USBDevice;
class USBICommRequest;

// The worker thread both protocol layers share: it performs queued requests in order (first in,
// first out) and posts a USBRequestEvent for each to its receiver, and between batches it polls
// the link. Attaching starts it when requests wait; detaching returns only once it has ended and
// let go of the device, and it notices a detach within one poll.
//
// Results reach their receivers without the worker ever touching a receiver: the worker posts
// each event wrapped to this object, which belongs to the thread that created it (the GUI
// thread, where the receivers live and die); there the receiver is looked up and, if it still
// exists, handed the event. A receiver destroyed in the meantime simply gets nothing. Receivers
// must live in the thread that created the protocol.
class USBProtocolWorker : public QThread, public USBIProtocol
{
    Q_OBJECT

public:
    ~USBProtocolWorker() override;

    void postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver) override;
    void setDevice(std::shared_ptr<USBDevice> device) override;
    void clearRequests() override;

protected:
    explicit USBProtocolWorker(int pollMs);

    // The link settings the protocol needs on its clone of the open device.
    virtual void configureDevice(USBDevice& device) = 0;
    // Between request batches, on the worker thread: read what the link brought.
    virtual void poll(USBDevice& device) { Q_UNUSED(device) }
    // After a detach, with the worker ended: forget what belonged to the link.
    virtual void detached() {}

    // Derived destructors call this first, so that the worker never runs into a half-destroyed
    // object.
    void stopWorker();
    // The device attached now (a clone of the open one), or null.
    std::shared_ptr<USBDevice> attachedDevice();
    bool detaching() const { return m_detaching.load(); }

    // Callable from any thread: on this object's thread, resolve() names the receiver (null: the
    // event is dropped) and event is sent to it. Takes the event.
    void deliver(std::function<QObject*()> resolve, QEvent* event);
    void customEvent(QEvent* event) override;

    void run() override;

    // Guards the worker's state below and whatever the derived protocol shares between threads.
    // Never held across device I/O.
    std::mutex m_mutex;

private:
    struct QueuedRequest {
        std::shared_ptr<USBICommRequest> request;
        QPointer<QObject> receiver;
    };

    void ensureWorker();
    // Under m_mutex: the worker's device refreshed; false when the worker has to end.
    bool refreshDeviceLocked();

    const int m_pollMs;
    std::shared_ptr<USBDevice> m_device; // the worker's
    std::shared_ptr<USBDevice> m_newDevice;
    QVector<QueuedRequest> m_queue; // new ones at the front, the worker takes from the back
    bool m_workerEnding = false;
    std::atomic<bool> m_detaching{false};
};
