#pragma once

#include "usb/USBResult.h"

#include <QByteArray>
#include <QEvent>

// A stream packet, posted by the packet protocol's worker to the receiver of its stream id.
class USBPacketStreamEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1001);

    USBPacketStreamEvent(int streamId, const QByteArray& data,
                         const USBResult& result = USBResult())
        : QEvent(EventType)
        , m_streamId(streamId)
        , m_data(data)
        , m_result(result)
    {
    }

    int streamId() const { return m_streamId; }
    QByteArray data() const { return m_data; }
    const USBResult& result() const { return m_result; }

private:
    int m_streamId;
    QByteArray m_data;
    USBResult m_result;
};
