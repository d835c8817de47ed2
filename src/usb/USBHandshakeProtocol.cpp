#include "usb/USBHandshakeProtocol.h"

#include "usb/USBDevice.h"
#include "usb/USBICommRequest.h"

#include <QDeadlineTimer>

namespace {

USBResult failure(const char* message)
{
    return USBResult(QString::fromLatin1(message), USBResult::Failure);
}

} // namespace

USBHandshakeProtocol::USBHandshakeProtocol()
    : USBProtocolWorker(WorkerPollMs)
{
}

USBHandshakeProtocol::~USBHandshakeProtocol()
{
    stopWorker();
}

void USBHandshakeProtocol::configureDevice(USBDevice& device)
{
    device.setRequestTimeouts();
}

USBResult USBHandshakeProtocol::sendRequest(std::shared_ptr<USBICommRequest> request)
{
    const std::shared_ptr<USBDevice> device = attachedDevice();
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
        // A status byte is due within a few byte times of the link (22 us each); sleeping a
        // whole millisecond per wait would add about as much to an image write as the link takes.
        usleep(ReadPollUs);
    }
}
