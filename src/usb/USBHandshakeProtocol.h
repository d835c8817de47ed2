#pragma once

#include "usb/USBProtocolWorker.h"

#include <QByteArray>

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
class USBHandshakeProtocol : public USBProtocolWorker
{
    Q_OBJECT

public:
    // Each read waits at most this long for its bytes (the device's request read timeout).
    static constexpr int ReadTimeoutMs = 1000;
    static constexpr int WorkerPollMs = 2;
    static constexpr int ReadPollUs = 100;

    USBHandshakeProtocol();
    ~USBHandshakeProtocol() override;

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override;

protected:
    void configureDevice(USBDevice& device) override;

private:
    USBResult exchange(USBDevice& device, USBICommRequest& request);
    // Reads one status byte and throws the request's verdict on it unless it is a success.
    void acknowledge(USBDevice& device, const USBICommRequest& request);
    // Exactly count bytes within ReadTimeoutMs, or throws "Communication timed out".
    QByteArray readBytes(USBDevice& device, int count);

    // Held for a whole exchange, so that a synchronous request and the worker never interleave
    // their bytes on the one link. Never held while waiting for m_mutex.
    std::mutex m_exchangeMutex;
};
