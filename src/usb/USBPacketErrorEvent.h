#pragma once

#include "usb/USBResult.h"

#include <QEvent>

// The packet stream failed; posted by the packet protocol's worker to its error receiver.
class USBPacketErrorEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1003);

    USBPacketErrorEvent(int streamId, const USBResult& result)
        : QEvent(EventType)
        , m_streamId(streamId)
        , m_result(result)
    {
    }

    int streamId() const { return m_streamId; }
    const USBResult& result() const { return m_result; }

private:
    int m_streamId;
    USBResult m_result;
};
