/*
 * Sorts the Qt events posted to it by type into three lists for tests to inspect: stream packets
 * with their stream id, finished requests with their result, and protocol errors. Each list is
 * kept in arrival order.
 */
#pragma once

#include "usb/USBPacketErrorEvent.h"
#include "usb/USBPacketStreamEvent.h"
#include "usb/USBRequestEvent.h"

#include <QList>
#include <QObject>

// Keeps every protocol event posted to it, in arrival order.
class EventRecorder : public QObject
{
public:
    struct Stream {
        int id;
        QByteArray data;
    };
    struct Request {
        std::shared_ptr<USBICommRequest> request;
        USBResult result;
    };

    QList<Stream> streams;
    QList<Request> requests;
    QList<USBResult> errors;

protected:
    // Events of any other type are dropped. Each static_cast relies on the type check just before
    // it.
    void customEvent(QEvent* event) override
    {
        if (event->type() == USBPacketStreamEvent::EventType) {
            auto* e = static_cast<USBPacketStreamEvent*>(event);
            streams.append({e->streamId(), e->data()});
        } else if (event->type() == USBRequestEvent::EventType) {
            auto* e = static_cast<USBRequestEvent*>(event);
            requests.append({e->request(), e->result()});
        } else if (event->type() == USBPacketErrorEvent::EventType) {
            errors.append(static_cast<USBPacketErrorEvent*>(event)->result());
        }
    }
};
