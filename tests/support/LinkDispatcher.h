#pragma once

#include "support/EventRecorder.h"

#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverSampling.h"
#include "stream/PlotUSBDataStream.h"
#include "usb/USBDriver.h"
#include "usb/USBRequestEvent.h"

#include <QCoreApplication>
#include <QStringList>

#include <memory>

// Keeps the results of the posted instructions and hands each on to the stream that sent it, as
// the program's dispatcher does.
class Replies : public EventRecorder
{
public:
    QObject* originator = nullptr;

protected:
    void customEvent(QEvent* event) override
    {
        EventRecorder::customEvent(event);
        if (event->type() == USBRequestEvent::EventType && originator) {
            auto* e = static_cast<USBRequestEvent*>(event);
            USBRequestEvent forwarded(e->request(), e->result());
            QCoreApplication::sendEvent(originator, &forwarded);
        }
    }
};

// Sends the start and stop instructions the way the program's dispatcher does: posted, with
// the sampling block as the start's data, their results going back to the stream.
class LinkDispatcher : public PlotUSBDataStream::IUSBDispatcher
{
public:
    LinkDispatcher(USBDriver& driver, Replies& replies)
        : m_driver(driver)
        , m_replies(replies)
    {
    }

    VelmoraDriverSampling sampling;
    QStringList calls;

    PlotUSBDataStream::Instruction startAcquisition(QObject* originator) override
    {
        calls << "start";
        return post(VelmoraDriverCommRequest::StartAcquisition, sampling.toBytes(), originator);
    }
    PlotUSBDataStream::Instruction stopAcquisition(QObject* originator) override
    {
        calls << "stop";
        return post(VelmoraDriverCommRequest::StopAcquisition, {}, originator);
    }
    void acquisitionStopped() override { calls << "stopped"; }

private:
    PlotUSBDataStream::Instruction post(int instruction, const QByteArray& data,
                                        QObject* originator)
    {
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
        request->setData(data);
        m_replies.originator = originator;
        const USBResult result = m_driver.postRequest(request, &m_replies);
        return {result.isSuccess() ? request->id() : -1, result};
    }

    USBDriver& m_driver;
    Replies& m_replies;
};
