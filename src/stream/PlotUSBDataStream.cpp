#include "stream/PlotUSBDataStream.h"

#include "usb/USBPacketStreamEvent.h"
#include "usb/USBRequestEvent.h"
#include "usb/USBResult.h"

#include <QEvent>

PlotUSBDataStream::PlotUSBDataStream(QObject* parent)
    : QObject(parent)
{
    m_graceTimer.setSingleShot(true);
    QObject::connect(&m_graceTimer, &QTimer::timeout, this, [this] {
        // No finished block came after the acknowledged stop: the old run is over all the same.
        if (!m_draining)
            return;
        if (m_state == Running && !m_startDeferred)
            endRun();
        drained();
    });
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

void PlotUSBDataStream::setFailureReporter(std::function<void(const USBResult&)> reporter)
{
    m_failureReporter = std::move(reporter);
}

void PlotUSBDataStream::setStopGraceMs(int milliseconds)
{
    m_stopGraceMs = qMax(0, milliseconds);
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

void PlotUSBDataStream::start(int averagingCount, double timeOffset)
{
    start(averagingCount, timeOffset, {});
}

void PlotUSBDataStream::start(int averagingCount, double timeOffset,
                              std::function<double()> timeOffsetAtStart)
{
    Q_ASSERT_X(m_pDispatcher != nullptr, "src\\PlotUSBDataStream, line 40",
               "m_pDispatcher != NULL");
    if (m_pDispatcher == nullptr || m_state != Stopped)
        return;
    m_lastTime = timeOffset;
    m_timeOffsetAtStart = std::move(timeOffsetAtStart);
    m_blockSeen = false;
    m_lastRunCompleted = false;
    m_stopAsked = false;
    m_runSampleCount = 0;
    setState(Armed);
    for (const auto& buffer : qAsConst(m_channelBuffers))
        buffer->setAveragingCount(averagingCount);
    // An observer may have ended the run already.
    if (m_state != Armed)
        return;
    if (m_draining) {
        // The instrument's previous run is still ending; its blocks must not open this one.
        m_startDeferred = true;
        return;
    }
    sendStart();
}

void PlotUSBDataStream::stop()
{
    Q_ASSERT_X(m_pDispatcher != nullptr, "src\\PlotUSBDataStream, line 61",
               "m_pDispatcher != NULL");
    if (m_pDispatcher == nullptr || m_state == Stopped)
        return;
    m_stopAsked = true;
    if (m_startDeferred) {
        // Nothing went out for this run.
        m_startDeferred = false;
        endRun();
        return;
    }
    if (m_state == Running && m_draining)
        return; // asked already; the run ends with the finished block or the grace
    sendStop();
    // Without data there is no final block to wait for.
    if (m_state == Armed)
        endRun();
}

void PlotUSBDataStream::connectionChanged(bool connected)
{
    m_graceTimer.stop();
    m_startId = -1;
    m_stopId = -1;
    m_draining = false;
    m_startDeferred = false;
    if (m_state != Stopped)
        endRun();
    // The instrument may still be acquiring for an earlier connection (a crash, an unplug
    // mid-measurement): stop it, and let the first start wait until that run is over.
    if (connected && m_pDispatcher != nullptr)
        sendStop();
}

void PlotUSBDataStream::sendStart()
{
    m_startDeferred = false;
    const Instruction sent = m_pDispatcher->startAcquisition(this);
    m_startId = sent.requestId;
    if (sent.requestId < 0 && !sent.result.isSuccess() && !sent.result.isWarning()) {
        report(sent.result);
        if (m_state != Stopped)
            endRun();
    }
}

void PlotUSBDataStream::sendStop()
{
    m_graceTimer.stop();
    const Instruction sent = m_pDispatcher->stopAcquisition(this);
    m_stopId = sent.requestId;
    if (sent.requestId >= 0) {
        m_draining = true;
        return;
    }
    if (!sent.result.isSuccess() && !sent.result.isWarning()) {
        // Nothing reaches the instrument: nothing of its run will come either.
        m_draining = false;
        return;
    }
    // Gone out, but no result will be reported: wait the grace from now.
    m_draining = true;
    m_graceTimer.start(m_stopGraceMs);
}

void PlotUSBDataStream::drained()
{
    m_graceTimer.stop();
    m_draining = false;
    if (m_startDeferred && m_state == Armed)
        sendStart();
}

void PlotUSBDataStream::report(const USBResult& result)
{
    if (m_failureReporter)
        m_failureReporter(result);
}

void PlotUSBDataStream::handleInstructionResult(int requestId, const USBResult& result)
{
    const bool failed = !result.isSuccess() && !result.isWarning();
    if (requestId >= 0 && requestId == m_startId) {
        m_startId = -1;
        if (!failed && m_state != Stopped && !m_blockSeen && m_timeOffsetAtStart)
            m_lastTime = m_timeOffsetAtStart();
        if (!failed || m_state == Stopped || m_startDeferred)
            return;
        // The instrument did not take the start (or did not say so in time): the run cannot
        // come. Stop it in case it did start after all.
        report(result);
        endRun();
        if (m_state == Stopped)
            sendStop();
        return;
    }
    if (requestId >= 0 && requestId == m_stopId) {
        m_stopId = -1;
        if (!failed) {
            // The finished block follows the acknowledgement; bounded wait for it.
            m_graceTimer.start(m_stopGraceMs);
            return;
        }
        // A failed or timed-out stop: waiting for the finished block could last forever.
        report(result);
        if (m_state == Running && !m_startDeferred)
            endRun();
        drained();
    }
}

void PlotUSBDataStream::customEvent(QEvent* event)
{
    if (event->type() == USBRequestEvent::EventType) {
        auto* requestEvent = static_cast<USBRequestEvent*>(event);
        requestEvent->accept();
        if (requestEvent->request())
            handleInstructionResult(requestEvent->request()->id(), requestEvent->result());
        return;
    }
    if (event->type() != USBPacketStreamEvent::EventType) {
        if (m_state != Stopped)
            QObject::customEvent(event);
        return;
    }
    auto* pPacketEvent = static_cast<USBPacketStreamEvent*>(event);
    pPacketEvent->accept();

    if (m_state == Stopped || m_startDeferred) {
        // No run of ours is on the instrument: the block belongs to one that was stopped. Its
        // finished flag says that run is over.
        if (m_draining && m_pInterpreter != nullptr && pPacketEvent->result().isSuccess() &&
            m_pInterpreter->interpret(pPacketEvent->data(), 0.0).finished)
            drained();
        return;
    }
    if (m_state != Running)
        setState(Running);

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
    m_blockSeen = true;
    const PlotDecodedBlock block = m_pInterpreter->interpret(payload, m_lastTime);
    if (block.isMalformed()) {
        // A block that does not fit the configuration: the link itself is sound, so the run
        // ends with a message and the connection stays.
        report(USBResult(block.error, USBResult::Failure));
        abortRun();
        return;
    }
    if (!block.hasChannelData()) {
        if (block.finished) {
            m_lastRunCompleted = m_state != Stopped && !m_stopAsked;
            endRun();
            drained();
        }
        return;
    }

    int blockSamples = 0;
    for (const QVector<double>& times : block.times)
        blockSamples = qMax(blockSamples, times.size());
    m_runSampleCount += blockSamples;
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
    if (!block.finished)
        return;
    // A client's call may have ended the run already (for instance through a nested event loop).
    if (m_state != Stopped) {
        m_lastRunCompleted = !m_stopAsked;
        endRun();
    }
    drained();
}

void PlotUSBDataStream::abortRun()
{
    // The instrument would otherwise go on acquiring into a run that no longer exists.
    if (m_pDispatcher != nullptr)
        sendStop();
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
