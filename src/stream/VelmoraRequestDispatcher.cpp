#include "stream/VelmoraRequestDispatcher.h"

#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverEBITest.h"
#include "document/VelmoraDocument.h"
#include "usb/USBConnectionState.h"
#include "usb/USBRequestEvent.h"

#include <QDebug>

VelmoraRequestDispatcher::VelmoraRequestDispatcher(QObject* parent)
    : QObject(parent)
{
}

VelmoraRequestDispatcher::~VelmoraRequestDispatcher() = default;

void VelmoraRequestDispatcher::setContext(VelmoraDocument* document,
                                          USBConnectionState* connectionState)
{
    m_pDocument = document;
    m_pConnectionState = connectionState;
}

USBResult VelmoraRequestDispatcher::send(std::shared_ptr<USBICommRequest> request,
                                         QObject* originator, const QString& description)
{
    if (!request)
        return USBResult(QStringLiteral("No request to send"), USBResult::Failure);
    if (originator) {
        const auto pending = m_pendingByOriginator.constFind(originator);
        if (pending != m_pendingByOriginator.cend() && pending->contains(request->command()))
            return USBResult(); // the identical command is still in flight
        m_pendingByOriginator[originator].insert(request->command());
        m_originatorById.insert(request->id(), originator);
        if (!description.isEmpty())
            m_descriptionById.insert(request->id(), description);
    }
    if (!m_pConnectionState)
        return USBResult(QStringLiteral("No device is open"), USBResult::Failure);
    return m_pConnectionState->driver().postRequest(std::move(request), this);
}

bool VelmoraRequestDispatcher::canSend(QObject* originator, quint8 command) const
{
    const auto pending = m_pendingByOriginator.constFind(originator);
    return pending == m_pendingByOriginator.cend() || !pending->contains(command);
}

void VelmoraRequestDispatcher::clearPending()
{
    m_pendingByOriginator.clear();
}

void VelmoraRequestDispatcher::startAcquisition()
{
    if (!m_pDocument)
        return;
    auto request =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::StartAcquisition);
    request->setData(m_pDocument->sampling().toBytes());
    send(request, this, QString());
}

void VelmoraRequestDispatcher::stopAcquisition()
{
    send(std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::StopAcquisition),
         nullptr, QString());
}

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
    const auto originator = m_originatorById.find(id);
    if (originator != m_originatorById.end()) {
        QObject* sender = originator.value();
        m_originatorById.erase(originator);
        auto pending = m_pendingByOriginator.find(sender);
        if (pending != m_pendingByOriginator.end()) {
            pending->remove(request->command());
            if (pending->isEmpty())
                m_pendingByOriginator.erase(pending);
        }
    }
    m_descriptionById.remove(id);

    const USBResult& result = requestEvent->result();
    if (!result.isSuccess() && !result.isWarning())
        return;
    applyReply(*request);
}

void VelmoraRequestDispatcher::applyReply(const USBICommRequest& request)
{
    if (!m_pDocument)
        return;

    // Each decoded block replaces the document's by block assignment, so its observers follow.
    // A reply of the wrong length decodes to nothing and changes nothing.
    const QByteArray reply = request.receivedData();
    VelmoraDocument& document = *m_pDocument;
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
            updatePeakPeakActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadSampling:
        if (const auto block = VelmoraDriverSampling::fromBytes(reply)) {
            document.sampling().assign(*block);
            updatePeakPeakActive();
            updateSweepActive();
        }
        break;
    case VelmoraDriverCommRequest::ReadBusTest:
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
    const bool sweep = document.pwm().value(VelmoraDriverPWM::PwmSweep).toBool() ||
                       document.dac().value(VelmoraDriverDAC::DacWaveform).toInt() == 100;
    document.sampling().setValue(VelmoraDriverSampling::SweepActive, sweep);
    document.sampling().validate();
}
