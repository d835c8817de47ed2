#pragma once

#include "usb/USBICommRequest.h"
#include "usb/USBResult.h"

#include <QEvent>

#include <memory>

// A queued request has been performed; posted by a protocol worker to the request's receiver.
class USBRequestEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1002);

    USBRequestEvent(std::shared_ptr<USBICommRequest> request, const USBResult& result)
        : QEvent(EventType)
        , m_request(std::move(request))
        , m_result(result)
    {
    }

    std::shared_ptr<USBICommRequest> request() const { return m_request; }
    const USBResult& result() const { return m_result; }

private:
    std::shared_ptr<USBICommRequest> m_request;
    USBResult m_result;
};
