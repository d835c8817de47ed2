/*
 * Drives back-to-back runs on a stream by watching its state. Each run's stop reaches
 * stateChanged, which either ends the sequence through finish or queues startNext. A single-shot
 * timer enforces the duration limit. An elapsed clock, restarted when the instrument acknowledges
 * the first start, sets each later run's time offset. finish is the one exit: it clears the run
 * flags and calls the handler once.
 */
#include "stream/PlotRunSequencer.h"

#include <algorithm>

PlotRunSequencer::PlotRunSequencer(PlotUSBDataStream* stream, QObject* parent)
    : QObject(parent)
    , m_pStream(stream)
{
    m_durationTimer.setSingleShot(true);
    connect(&m_durationTimer, &QTimer::timeout, this, [this] {
        if (!m_active)
            return;
        // While a run is going, the timer only asks it to stop; stateChanged then finishes with
        // "stopped", because m_stopping is set.
        if (m_running && m_pStream && m_pStream->state() != PlotUSBDataStream::Stopped) {
            m_stopping = true;
            m_pStream->stop();
        } else {
            finish(QStringLiteral("duration reached"));
        }
    });
    if (m_pStream)
        m_pStream->addStateObserver(this);
}

PlotRunSequencer::~PlotRunSequencer()
{
    if (m_pStream)
        m_pStream->removeStateObserver(this);
}

bool PlotRunSequencer::start(int averagingCount)
{
    if (!m_pStream || m_active || m_pStream->state() != PlotUSBDataStream::Stopped)
        return false;
    m_averagingCount = averagingCount;
    m_completedRuns = 0;
    m_startedRuns = 1;
    m_lastGap = -1.0;
    m_stopping = false;
    m_held = false;
    m_active = true;
    m_clock.start();
    if (m_durationLimit > 0.0)
        m_durationTimer.start(int(std::min(m_durationLimit * 1000.0, 2.0e9)));
    m_running = true;
    // Time 0 is when the instrument took the first start, not when it was asked: requests sent
    // before it (the ranges) would otherwise count into the first gap.
    m_pStream->start(m_averagingCount, 0.0, [this] {
        m_clock.start();
        return 0.0;
    });
    // A start that left the stream stopped ends the sequence at once, yet start still returns
    // true.
    if (m_pStream && m_pStream->state() == PlotUSBDataStream::Stopped && m_active)
        finish(QStringLiteral("the run did not start"));
    return true;
}

void PlotRunSequencer::stop()
{
    if (!m_active)
        return;
    m_stopping = true;
    if (m_running && m_pStream && m_pStream->state() != PlotUSBDataStream::Stopped)
        m_pStream->stop();
    else
        finish(QStringLiteral("stopped"));
}

void PlotRunSequencer::resume()
{
    if (!m_active || !m_held)
        return;
    m_held = false;
    startNext();
}

double PlotRunSequencer::elapsedSeconds() const
{
    return m_clock.isValid() ? m_clock.nsecsElapsed() * 1e-9 : 0.0;
}

void PlotRunSequencer::stateChanged(int state)
{
    if (!m_active || !m_running || state != PlotUSBDataStream::Stopped)
        return;
    m_running = false;
    if (m_stopping) {
        finish(QStringLiteral("stopped"));
        return;
    }
    if (!m_pStream || !m_pStream->lastRunCompleted()) {
        // A cut run either holds the sequence for resume or ends it; it never counts as complete.
        if (m_holdWhenCut && m_holdWhenCut()) {
            m_held = true;
            return;
        }
        finish(QStringLiteral("the run ended early"));
        return;
    }
    ++m_completedRuns;
    // Example: with a run limit of 3, the third complete run ends the sequence.
    if (m_runLimit > 0 && m_completedRuns >= m_runLimit) {
        finish(QStringLiteral("all runs done"));
        return;
    }
    if (m_durationLimit > 0.0 && elapsedSeconds() >= m_durationLimit) {
        finish(QStringLiteral("duration reached"));
        return;
    }
    // After every observer has seen this run end.
    QMetaObject::invokeMethod(
        this, [this] { startNext(); }, Qt::QueuedConnection);
}

void PlotRunSequencer::startNext()
{
    if (!m_active || !m_pStream)
        return;
    if (m_stopping) {
        finish(QStringLiteral("stopped"));
        return;
    }
    if (m_pStream->state() != PlotUSBDataStream::Stopped) {
        finish(QStringLiteral("another run started"));
        return;
    }
    if (m_beforeRun)
        m_beforeRun();
    // The handler can end the sequence itself, for instance through stop, so the sequence is
    // checked again.
    if (!m_active)
        return;
    // The host clock, but never before the previous run's last sample: the instrument's clock
    // and the host's may differ a little.
    const double end = m_pStream->lastTime();
    const double estimate = std::max(elapsedSeconds(), end);
    // Example: 12.0 s elapsed and a last sample at 12.3 s give a start of 12.3 and a gap of 0;
    // both are measured again when the instrument acknowledges the start.
    m_lastGap = estimate - end;
    m_running = true;
    ++m_startedRuns;
    // The run's time is taken when the instrument acknowledges its start, as for the first.
    m_pStream->start(m_averagingCount, estimate, [this, end] {
        const double offset = std::max(elapsedSeconds(), end);
        m_lastGap = offset - end;
        return offset;
    });
    if (m_active && m_pStream->state() == PlotUSBDataStream::Stopped)
        finish(QStringLiteral("the run did not start"));
}

void PlotRunSequencer::finish(const QString& why)
{
    // Repeated calls do nothing, so the handler runs once per sequence.
    if (!m_active)
        return;
    m_active = false;
    m_running = false;
    m_held = false;
    m_durationTimer.stop();
    if (m_finishedHandler)
        m_finishedHandler(why);
}

void PlotRunSequencer::streamDestroyed(PlotUSBDataStream* stream)
{
    // The pointer is cleared so that no later call reaches the destroyed stream.
    if (stream == m_pStream)
        m_pStream = nullptr;
    finish(QStringLiteral("the stream went away"));
}
