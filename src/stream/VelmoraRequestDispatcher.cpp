/*
 * Routes instrument requests from the GUI thread to the open driver, and turns finished requests
 * into document updates and notices to each sender. post() records, per request id, who sent it
 * and an optional description, and, per sender, the commands still in flight. The driver answers
 * with a USBRequestEvent to this object. customEvent() matches that event by id, clears the
 * in-flight mark, decodes a successful reply through applyReply() and forwards the result to the
 * sender if it still exists. setContext() must come before anything can be posted or decoded, and
 * clearPending() drops all three maps together.
 */
#include "stream/VelmoraRequestDispatcher.h"

#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverEBITest.h"
#include "document/VelmoraDocument.h"
#include "usb/USBConnectionState.h"
#include "usb/USBRequestEvent.h"

#include <QCoreApplication>
#include <QDebug>

VelmoraRequestDispatcher::VelmoraRequestDispatcher(QObject* parent)
    : QObject(parent)
{
}

VelmoraRequestDispatcher::~VelmoraRequestDispatcher() = default;

void VelmoraRequestDispatcher::setContext(VelmoraDocument* document,
                                          USBConnectionState* connectionState)
{
    // Neither pointer is owned and either may be null: without a connection state post() reports
    // failure, and without a document applyReply() and startAcquisition() do nothing.
    m_pDocument = document;
    m_pConnectionState = connectionState;
}

USBResult VelmoraRequestDispatcher::send(std::shared_ptr<USBICommRequest> request,
                                         QObject* originator, const QString& description)
{
    // The public path always holds back duplicates; only the acquisition calls reach post() with
    // false.
    return post(std::move(request), originator, description, true);
}

USBResult VelmoraRequestDispatcher::post(std::shared_ptr<USBICommRequest> request,
                                         QObject* originator, const QString& description,
                                         bool holdBackDuplicates)
{
    if (!request)
        return USBResult(QStringLiteral("No request to send"), USBResult::Failure);
    // A null originator skips all bookkeeping, so its request still goes out but nothing tracks it
    // or reports back.
    if (originator) {
        if (holdBackDuplicates) {
            const auto pending = m_pendingByOriginator.constFind(originator);
            // A sender that sends a command it already has in flight gets an empty USBResult back
            // and no second request is posted.
            if (pending != m_pendingByOriginator.cend() && pending->contains(request->command()))
                return USBResult(); // the identical command is still in flight
            m_pendingByOriginator[originator].insert(request->command());
        }
        // The raw pointer doubles as the pending-map key so customEvent() can clear the mark even
        // after the sender is destroyed, while the QPointer tells whether the sender can still be
        // notified.
        m_originatorById.insert(request->id(), Originator{originator, originator});
        if (!description.isEmpty())
            m_descriptionById.insert(request->id(), description);
    }
    if (!m_pConnectionState)
        return USBResult(QStringLiteral("No device is open"), USBResult::Failure);
    // The id is read before the request is moved into the driver.
    const int id = request->id();
    // The dispatcher, not the originator, is the receiver, so every result comes back through
    // customEvent() first.
    const USBResult result = m_pConnectionState->driver().postRequest(std::move(request), this);
    // Nothing will answer a request that never went out: no result event for it. Its in-flight
    // mark stays until the next connect clears it.
    if (!result.isSuccess())
        m_originatorById.remove(id);
    return result;
}

bool VelmoraRequestDispatcher::canSend(QObject* originator, quint8 command) const
{
    // An originator with no entry at all, including one that clearPending() removed, may send any
    // command.
    const auto pending = m_pendingByOriginator.constFind(originator);
    return pending == m_pendingByOriginator.cend() || !pending->contains(command);
}

void VelmoraRequestDispatcher::clearPending()
{
    // All three maps go together, so no id is left pointing to a sender whose marks were dropped.
    m_pendingByOriginator.clear();
    m_originatorById.clear();
    m_descriptionById.clear();
}

QString VelmoraRequestDispatcher::description(int requestId) const
{
    // Unknown ids give an empty string; an entry only lives until customEvent() has delivered its
    // result.
    return m_descriptionById.value(requestId);
}

PlotUSBDataStream::Instruction VelmoraRequestDispatcher::startAcquisition(QObject* originator)
{
    // Without a document there is no sampling block to send, so nothing is posted and the id is
    // -1.
    if (!m_pDocument)
        return {-1,
                USBResult(QStringLiteral("No configuration to start with"), USBResult::Failure)};
    auto request =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::StartAcquisition);
    // The start command carries the document's current sampling block as its payload.
    request->setData(m_pDocument->sampling().toBytes());
    const int id = request->id();
    // No duplicate hold-back here: the data stream may start again while an earlier start is still
    // unanswered.
    const USBResult result = post(request, originator, QString(), false);
    // An id of -1 tells the caller that posting failed, so no result event will follow.
    return {result.isSuccess() ? id : -1, result};
}

PlotUSBDataStream::Instruction VelmoraRequestDispatcher::stopAcquisition(QObject* originator)
{
    auto request =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::StopAcquisition);
    const int id = request->id();
    const USBResult result = post(request, originator, QString(), false);
    return {result.isSuccess() ? id : -1, result};
}

// Empty: the stop instruction's result already reaches its originator through customEvent().
void VelmoraRequestDispatcher::acquisitionStopped() {}

void VelmoraRequestDispatcher::customEvent(QEvent* event)
{
    if (event->type() != USBRequestEvent::EventType) {
        QObject::customEvent(event);
        return;
    }
    auto* requestEvent = static_cast<USBRequestEvent*>(event);
    requestEvent->accept();
    const std::shared_ptr<USBICommRequest> request = requestEvent->request();
    if (!request)
        return;

    const int id = request->id();
    QPointer<QObject> originator;
    // A request posted without originator has no record and goes straight to decoding.
    const auto found = m_originatorById.find(id);
    if (found != m_originatorById.end()) {
        originator = found->alive;
        // The set is found by the raw key, which still works once the sender is gone; an emptied
        // set is erased so canSend() sees no entry.
        auto pending = m_pendingByOriginator.find(found->key);
        if (pending != m_pendingByOriginator.end()) {
            pending->remove(request->command());
            if (pending->isEmpty())
                m_pendingByOriginator.erase(pending);
        }
        m_originatorById.erase(found);
    }

    const USBResult& result = requestEvent->result();
    // Warnings still carry usable read-back data and are decoded like successes; failures leave
    // the document alone.
    if (result.isSuccess() || result.isWarning())
        applyReply(*request);
    // The description stays readable while the originator handles the result.
    if (originator && originator != this) {
        // A fresh event carries the same request and result; sendEvent delivers it before
        // returning, so the originator runs inside this handler.
        USBRequestEvent finished(request, result);
        QCoreApplication::sendEvent(originator, &finished);
    }
    m_descriptionById.remove(id);
}

void VelmoraRequestDispatcher::applyReply(const USBICommRequest& request)
{
    if (!m_pDocument)
        return;

    // Each decoded block replaces the document's by block assignment, so its observers follow.
    // A reply of the wrong length decodes to nothing and changes nothing.
    const QByteArray reply = request.receivedData();
    VelmoraDocument& document = *m_pDocument;
    // Only read commands have a case; every other command, writes included, falls to default and
    // changes nothing.
    switch (request.command()) {
    case VelmoraDriverCommRequest::ReadInputInterface:
        if (const auto block = VelmoraDriverInputInterface::fromBytes(reply))
            document.inputInterface().assign(*block);
        break;
    case VelmoraDriverCommRequest::ReadAnalogVoltageRange:
        if (const auto block = VelmoraDriverAnalogVoltageRange::fromBytes(reply))
            document.voltageRange().assign(*block);
        break;
    case VelmoraDriverCommRequest::ReadAnalogMux:
        if (const auto block = VelmoraDriverAnalogMUX::fromBytes(reply)) {
            document.analogMux().assign(*block);
            // The mux modes decide whether peak-peak measuring is active, so that flag in the
            // sampling block is derived again.
            updatePeakPeakActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadSampling:
        if (const auto block = VelmoraDriverSampling::fromBytes(reply)) {
            // Assigning the sampling block replaces both derived flags, so they are set again from
            // the current mux, PWM and DAC blocks.
            document.sampling().assign(*block);
            updatePeakPeakActive();
            updateSweepActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadBusTest:
        // The bus test result is only logged, never stored in the document.
        if (const auto record = VelmoraDriverEBITest::fromBytes(reply))
            qDebug("%i %s", int(record->result()), record->text().toLatin1().constData());
        break;
    case VelmoraDriverCommRequest::ReadPwm:
        if (const auto block = VelmoraDriverPWM::fromBytes(reply)) {
            document.pwm().assign(*block);
            updateSweepActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadDac:
        if (const auto block = VelmoraDriverDAC::fromBytes(reply)) {
            document.dac().assign(*block);
            updateSweepActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadUserData:
        if (const auto block = VelmoraDriverUserData::fromBytes(reply))
            document.userData().assign(*block);
        break;
    case VelmoraDriverCommRequest::ReadExtModules:
        if (const auto block = VelmoraDriverExtModule::fromBytes(reply))
            document.extModule().assign(*block);
        break;
    default:
        break;
    }
}

void VelmoraRequestDispatcher::updatePeakPeakActive()
{
    // Only reached from applyReply() after its null check on the document.
    VelmoraDocument& document = *m_pDocument;
    const bool peakPeak =
        document.analogMux().value(VelmoraDriverAnalogMUX::Adc1Mode).toInt() == 2 ||
        document.analogMux().value(VelmoraDriverAnalogMUX::Adc2Mode).toInt() == 2;
    document.sampling().setValue(VelmoraDriverSampling::PeakPeakActive, peakPeak);
    document.sampling().validate();
}

void VelmoraRequestDispatcher::updateSweepActive()
{
    VelmoraDocument& document = *m_pDocument;
    // Either source alone is enough to set the flag; the sampling block is then validated against
    // the new value.
    const bool sweep = document.pwm().value(VelmoraDriverPWM::PwmSweep).toBool() ||
                       document.dac().value(VelmoraDriverDAC::DacWaveform).toInt() == 100;
    document.sampling().setValue(VelmoraDriverSampling::SweepActive, sweep);
    document.sampling().validate();
}
