#include "usb/USBProtocolWorker.h"

#include "usb/USBDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBRequestEvent.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

// An event on its way from the worker to a receiver on the protocol object's thread.
class Envelope : public QEvent
{
public:
    static QEvent::Type type()
    {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }

    Envelope(std::function<QObject*()> resolve, QEvent* event)
        : QEvent(type())
        , resolve(std::move(resolve))
        , event(event)
    {
    }

    std::function<QObject*()> resolve;
    std::unique_ptr<QEvent> event;
};

} // namespace

USBProtocolWorker::USBProtocolWorker(int pollMs)
    : m_pollMs(pollMs)
{
}

USBProtocolWorker::~USBProtocolWorker()
{
    stopWorker();
}

void USBProtocolWorker::stopWorker()
{
    setDevice(nullptr);
    wait();
}

std::shared_ptr<USBDevice> USBProtocolWorker::attachedDevice()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_newDevice;
}

void USBProtocolWorker::ensureWorker()
{
    bool ending = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ending = m_workerEnding;
    }
    // A worker that has decided to end will not look at the queue again: let it finish first.
    if (ending)
        wait();
    if (!isRunning()) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workerEnding = false;
        }
        start(QThread::InheritPriority);
    }
}

void USBProtocolWorker::postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver)
{
    if (!request)
        return;
    ensureWorker();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.prepend(QueuedRequest{std::move(request), QPointer<QObject>(receiver)});
}

void USBProtocolWorker::setDevice(std::shared_ptr<USBDevice> device)
{
    std::shared_ptr<USBDevice> clone = device ? device->clone() : nullptr;
    bool queued = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_newDevice = clone;
        queued = !m_queue.isEmpty();
    }
    if (clone) {
        configureDevice(*clone);
        if (queued)
            ensureWorker();
        return;
    }

    // Detach: the worker notices the flag in every loop and every wait, so it ends within one
    // poll. Waiting until it has ended means no thread touches the closed handle afterwards.
    m_detaching = true;
    wait();
    m_detaching = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.clear();
        m_device.reset();
        m_workerEnding = false;
    }
    detached();
}

void USBProtocolWorker::clearRequests()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.clear();
}

bool USBProtocolWorker::refreshDeviceLocked()
{
    m_device = m_newDevice;
    if (m_device && !detaching())
        return true;
    m_workerEnding = true;
    m_device.reset();
    return false;
}

void USBProtocolWorker::run()
{
    for (;;) {
        bool queued = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!refreshDeviceLocked())
                return;
            queued = !m_queue.isEmpty();
        }

        while (queued) {
            QueuedRequest element;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!refreshDeviceLocked())
                    return;
                if (m_queue.isEmpty())
                    break;
                element = m_queue.takeLast();
            }
            const USBResult result = sendRequest(element.request);
            // A request cut short by a detach is discarded with the rest of the queue.
            if (detaching())
                break;
            // The receiver is looked at only on its own thread (see deliver).
            deliver([receiver = element.receiver] { return receiver.data(); },
                    new USBRequestEvent(element.request, result));
            std::unique_lock<std::mutex> lock(m_mutex);
            queued = !m_queue.isEmpty();
        }

        std::shared_ptr<USBDevice> device;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!refreshDeviceLocked())
                return;
            device = m_device;
        }
        poll(*device);
        msleep(m_pollMs);
    }
}

void USBProtocolWorker::deliver(std::function<QObject*()> resolve, QEvent* event)
{
    QCoreApplication::postEvent(this, new Envelope(std::move(resolve), event));
}

void USBProtocolWorker::customEvent(QEvent* event)
{
    if (event->type() != Envelope::type()) {
        QThread::customEvent(event);
        return;
    }
    auto* envelope = static_cast<Envelope*>(event);
    QObject* receiver = envelope->resolve ? envelope->resolve() : nullptr;
    if (!receiver)
        return;
    if (receiver->thread() == thread())
        QCoreApplication::sendEvent(receiver, envelope->event.get());
    else
        QCoreApplication::postEvent(receiver, envelope->event.release());
}
