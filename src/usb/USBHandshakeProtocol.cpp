#include "usb/USBHandshakeProtocol.h"

#include "usb/USBDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBRequestEvent.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace {

USBResult failure(const char* message)
{
    return USBResult(QString::fromLatin1(message), USBResult::Failure);
}

} // namespace

USBHandshakeProtocol::USBHandshakeProtocol() = default;

USBHandshakeProtocol::~USBHandshakeProtocol()
{
    setDevice(nullptr);
    wait();
}

void USBHandshakeProtocol::ensureWorker()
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

void USBHandshakeProtocol::postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver)
{
    if (!request)
        return;
    ensureWorker();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.prepend(QueuedRequest(std::move(request), QPointer<QObject>(receiver)));
}

void USBHandshakeProtocol::setDevice(std::shared_ptr<USBDevice> device)
{
    std::shared_ptr<USBDevice> clone = device ? device->clone() : nullptr;
    bool queued = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_newDevice = clone;
        queued = !m_queue.isEmpty();
    }
    if (clone) {
        clone->setRequestTimeouts();
        if (queued)
            ensureWorker();
        return;
    }

    // Detach: the worker and any read in progress look at the flag every poll, so the worker
    // ends within a few milliseconds. Waiting for it means nothing touches the closed handle.
    m_detaching = true;
    wait();
    m_detaching = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_device.reset();
    m_workerEnding = false;
}

void USBHandshakeProtocol::clearRequests()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.clear();
}

void USBHandshakeProtocol::run()
{
    for (;;) {
        bool queued = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_device = m_newDevice;
            if (!m_device || detaching()) {
                m_workerEnding = true;
                m_device.reset();
                return;
            }
            queued = !m_queue.isEmpty();
        }

        while (queued) {
            QueuedRequest element;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_newDevice || detaching()) {
                    m_workerEnding = true;
                    m_device.reset();
                    return;
                }
                if (m_queue.isEmpty())
                    break;
                element = m_queue.takeLast();
            }
            const USBResult result = sendRequest(element.first);
            // A request cut short by a detach is discarded with the rest of the queue.
            if (detaching())
                break;
            if (element.second)
                QCoreApplication::postEvent(element.second,
                                            new USBRequestEvent(element.first, result));
            std::unique_lock<std::mutex> lock(m_mutex);
            queued = !m_queue.isEmpty();
        }

        msleep(WorkerPollMs);
    }
}

USBResult USBHandshakeProtocol::sendRequest(std::shared_ptr<USBICommRequest> request)
{
    std::shared_ptr<USBDevice> device;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_device = m_newDevice;
        device = m_device;
    }
    if (!device || !device->isOpen() || !request)
        return failure("Device not open.");

    std::lock_guard<std::mutex> exchangeLock(m_exchangeMutex);
    try {
        return exchange(*device, *request);
    } catch (const USBResult& result) {
        return result;
    }
}

USBResult USBHandshakeProtocol::exchange(USBDevice& device, USBICommRequest& request)
{
    device.writeByte(char(request.command()));

    if (request.isRaw()) {
        device.write(request.data());
        Q_ASSERT_X(request.getExpectedReturnDataCount() == 0, "src\\USBHandshakeProtocol, line 52",
                   "pRequest->getExpectedReturnDataCount() == 0");
        return USBResult();
    }

    // The instrument accepts the command byte; a refusal ends the exchange before the data.
    acknowledge(device, request);
    if (device.write(request.data()) > 0)
        acknowledge(device, request);
    const int expected = request.getExpectedReturnDataCount();
    if (expected > 0)
        request.setReceivedData(readBytes(device, expected));
    return USBResult();
}

void USBHandshakeProtocol::acknowledge(USBDevice& device, const USBICommRequest& request)
{
    const QByteArray status = readBytes(device, 1);
    const USBResult result = request.checkReply(quint8(status.at(0)));
    if (!result.isSuccess())
        throw result;
}

QByteArray USBHandshakeProtocol::readBytes(USBDevice& device, int count)
{
    // Polls the receive queue instead of blocking in one read, so that a detach can end the
    // wait at once instead of after the full timeout.
    QDeadlineTimer deadline(ReadTimeoutMs);
    for (;;) {
        const int available = device.bytesAvailable();
        if (available >= count)
            return device.read(count);
        if (deadline.hasExpired() || detaching()) {
            // What came of an incomplete reply is of no use to the next exchange.
            if (available > 0)
                device.read(available);
            throw failure("Communication timed out");
        }
        msleep(1);
    }
}
