#include "stream/PlotUSBDataStream.h"

#include "usb/USBPacketErrorEvent.h"
#include "usb/USBPacketStreamEvent.h"
#include "usb/USBResult.h"

#include <QCoreApplication>
#include <QEvent>

PlotUSBDataStream::PlotUSBDataStream(QObject* parent)
    : QObject(parent)
{
}

PlotUSBDataStream::~PlotUSBDataStream()
{
    const QList<IStreamClient*> clients = m_clients;
    for (IStreamClient* client : clients) {
        if (m_clients.contains(client))
            client->streamGone();
    }
    const QSet<IStateObserver*> observers = m_stateObservers;
    for (IStateObserver* observer : observers) {
        if (m_stateObservers.contains(observer))
            observer->streamDestroyed(this);
    }
}

void PlotUSBDataStream::setDispatcher(std::shared_ptr<IUSBDispatcher> dispatcher)
{
    m_pDispatcher = std::move(dispatcher);
}

void PlotUSBDataStream::setInterpreter(std::shared_ptr<IStreamInterpreter> interpreter)
{
    m_pInterpreter = std::move(interpreter);
}

void PlotUSBDataStream::setErrorReceiver(QObject* receiver)
{
    m_errorReceiver = receiver;
}

void PlotUSBDataStream::addClient(IStreamClient* client, int channelMask, bool counterFlag)
{
    Q_ASSERT_X(client != nullptr && !m_clients.contains(client), "src\\PlotUSBDataStream",
               "client registered once");
    if (client == nullptr || m_clients.contains(client))
        return;
    m_clients.append(client);
    m_channelBuffers.append(std::make_shared<PlotChannelBuffer>(channelMask, counterFlag));
}

void PlotUSBDataStream::removeClient(IStreamClient* client)
{
    const int index = indexOfClient(client);
    if (index < 0)
        return;
    m_clients.removeAt(index);
    m_channelBuffers.removeAt(index);
}

void PlotUSBDataStream::resetClient(IStreamClient* client)
{
    const int index = indexOfClient(client);
    if (index >= 0)
        m_channelBuffers.at(index)->reset();
}

void PlotUSBDataStream::resetCounter(int channelMask)
{
    for (const auto& buffer : qAsConst(m_channelBuffers)) {
        if (buffer->channelMask() == channelMask)
            buffer->restartCounter();
    }
}

const PlotChannelBuffer* PlotUSBDataStream::channelBuffer(IStreamClient* client) const
{
    const int index = indexOfClient(client);
    return index < 0 ? nullptr : m_channelBuffers.at(index).get();
}

void PlotUSBDataStream::addStateObserver(IStateObserver* observer)
{
    if (observer != nullptr)
        m_stateObservers.insert(observer);
}

void PlotUSBDataStream::removeStateObserver(IStateObserver* observer)
{
    m_stateObservers.remove(observer);
}

void PlotUSBDataStream::start(int averagingCount)
{
    Q_ASSERT_X(m_pDispatcher != nullptr, "src\\PlotUSBDataStream, line 40",
               "m_pDispatcher != NULL");
    if (m_pDispatcher == nullptr || m_state != Stopped)
        return;
    m_lastTime = 0.0;
    setState(Armed);
    for (const auto& buffer : qAsConst(m_channelBuffers))
        buffer->setAveragingCount(averagingCount);
    m_pDispatcher->startAcquisition();
}

void PlotUSBDataStream::stop()
{
    Q_ASSERT_X(m_pDispatcher != nullptr, "src\\PlotUSBDataStream, line 61",
               "m_pDispatcher != NULL");
    if (m_pDispatcher == nullptr || m_state == Stopped)
        return;
    m_pDispatcher->stopAcquisition();
    // Without data there is no final block to wait for.
    if (m_state == Armed)
        endRun();
}

void PlotUSBDataStream::customEvent(QEvent* event)
{
    if (m_state == Stopped)
        return;
    if (event->type() != USBPacketStreamEvent::EventType) {
        QObject::customEvent(event);
        return;
    }
    if (m_state != Running)
        setState(Running);

    auto* pPacketEvent = static_cast<USBPacketStreamEvent*>(event);
    pPacketEvent->accept();
    const USBResult& result = pPacketEvent->result();
    if (!result.isSuccess() && !result.isWarning()) {
        abortRun();
        return;
    }
    handleBlock(pPacketEvent->data());
}

void PlotUSBDataStream::handleBlock(const QByteArray& payload)
{
    Q_ASSERT_X(m_pInterpreter != nullptr, "src\\PlotUSBDataStream", "interpreter set");
    if (m_pInterpreter == nullptr) {
        abortRun();
        return;
    }
    const PlotDecodedBlock block = m_pInterpreter->interpret(payload, m_lastTime);
    if (block.isMalformed()) {
        // The user must learn that the measurement is incomplete; the error receiver shows
        // stream failures.
        if (m_errorReceiver) {
            QCoreApplication::postEvent(
                m_errorReceiver,
                new USBPacketErrorEvent(0, USBResult(block.error, USBResult::Failure)));
        }
        abortRun();
        return;
    }
    if (!block.hasChannelData()) {
        if (block.finished)
            endRun();
        return;
    }

    const QList<IStreamClient*> clients = m_clients;
    for (IStreamClient* client : clients) {
        const int index = indexOfClient(client);
        if (index < 0)
            continue; // removed by an earlier client
        const std::shared_ptr<PlotChannelBuffer> buffer = m_channelBuffers.at(index);
        const int mask = buffer->channelMask();
        const auto times = block.times.constFind(mask);
        if (times == block.times.constEnd() || times->isEmpty())
            continue;
        if (buffer->isFirstBlock() && block.counterOffsets.contains(mask))
            buffer->setCounterOffset(block.counterOffsets.value(mask));
        buffer->appendPoints(*times, block.values.value(mask));
        client->dataDelivered(*buffer);
    }

    m_lastTime = block.endTime;
    // A client's call may have ended the run already (for instance through a nested event loop).
    if (block.finished && m_state != Stopped)
        endRun();
}

void PlotUSBDataStream::abortRun()
{
    // The instrument would otherwise go on acquiring into a run that no longer exists.
    if (m_pDispatcher != nullptr)
        m_pDispatcher->stopAcquisition();
    endRun();
}

void PlotUSBDataStream::endRun()
{
    const QList<IStreamClient*> clients = m_clients;
    for (IStreamClient* client : clients) {
        if (m_clients.contains(client))
            client->updated();
    }
    m_state = Stopped;
    if (m_pDispatcher != nullptr)
        m_pDispatcher->acquisitionStopped();
    setState(Stopped);
}

void PlotUSBDataStream::setState(int state)
{
    m_state = state;
    m_pendingStates.append(state);
    if (m_notifyingStates)
        return;
    m_notifyingStates = true;
    while (!m_pendingStates.isEmpty()) {
        const int notified = m_pendingStates.takeFirst();
        const QSet<IStateObserver*> observers = m_stateObservers;
        for (IStateObserver* observer : observers) {
            // One removed (and perhaps destroyed) by an earlier observer is not called.
            if (m_stateObservers.contains(observer))
                observer->stateChanged(notified);
        }
    }
    m_notifyingStates = false;
}

int PlotUSBDataStream::indexOfClient(IStreamClient* client) const
{
    return m_clients.indexOf(client);
}
