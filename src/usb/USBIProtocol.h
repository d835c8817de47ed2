#pragma once

#include "usb/USBResult.h"

#include <memory>

class QObject;
class USBDevice;
class USBICommRequest;

// A protocol layer on the link: how requests travel and how replies come back.
class USBIProtocol
{
public:
    virtual ~USBIProtocol() = default;
    // Performs the request in the calling thread.
    virtual USBResult sendRequest(std::shared_ptr<USBICommRequest> request) = 0;
    // Queues the request for the protocol's own thread; a USBRequestEvent reaches receiver (if it
    // still exists) when it is done.
    virtual void postRequest(std::shared_ptr<USBICommRequest> request, QObject* receiver) = 0;
    // Attaches (a clone of) the open device, or detaches with null.
    virtual void setDevice(std::shared_ptr<USBDevice> device) = 0;
    virtual void clearRequests() = 0;
};
