#pragma once

#include "stream/PlotUSBDataStream.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

// Repeats runs of a data stream back to back, with the same settings, until it is stopped or a
// limit (a number of complete runs, a duration) is reached. The time continues across runs: each
// run starts at the host time of its start, counted from the first run's start (never before the
// end of the previous run, whatever the instrument's clock says). A run that did not complete (a
// stop, a failed start, a block that did not fit, a lost instrument) ends the sequence. Shared by
// the measurement tab and velmora-cli.
class PlotRunSequencer : public QObject, public PlotUSBDataStream::IStateObserver
{
public:
    explicit PlotRunSequencer(PlotUSBDataStream* stream, QObject* parent = nullptr);
    ~PlotRunSequencer() override;

    // 0: no limit.
    void setRunLimit(int runs) { m_runLimit = runs; }
    void setDurationLimit(double seconds) { m_durationLimit = seconds; }
    // Called before each run after the first goes out (the caller's per-run preparation).
    void setBeforeRun(std::function<void()> beforeRun) { m_beforeRun = std::move(beforeRun); }
    // Asked when a run was cut short (a lost instrument): true holds the sequence, which then
    // waits for resume() instead of ending.
    void setHoldWhenCut(std::function<bool()> hold) { m_holdWhenCut = std::move(hold); }
    // Called once when the sequence has ended, with why.
    void setFinishedHandler(std::function<void(const QString&)> handler)
    {
        m_finishedHandler = std::move(handler);
    }

    // Starts the first run (time 0 is now). False when the stream is busy.
    bool start(int averagingCount = 1);
    // Starts no further run and asks the current one to stop.
    void stop();
    // A held sequence goes on with its next run (the time still counted from the first run).
    void resume();
    bool isActive() const { return m_active; }
    bool isHeld() const { return m_held; }
    // Runs started so far in this sequence, the one going included.
    int startedRuns() const { return m_startedRuns; }

    int completedRuns() const { return m_completedRuns; }
    // Seconds since the first run started.
    double elapsedSeconds() const;
    // Between the end of the last complete run's data and the start of the next run, seconds;
    // negative before there was a second run.
    double lastGapSeconds() const { return m_lastGap; }

    // PlotUSBDataStream::IStateObserver
    void stateChanged(int state) override;
    void streamDestroyed(PlotUSBDataStream* stream) override;

private:
    void startNext();
    void finish(const QString& why);

    PlotUSBDataStream* m_pStream;
    std::function<void()> m_beforeRun;
    std::function<void(const QString&)> m_finishedHandler;
    std::function<bool()> m_holdWhenCut;
    QElapsedTimer m_clock;
    QTimer m_durationTimer;
    int m_runLimit = 0;
    double m_durationLimit = 0.0;
    int m_averagingCount = 1;
    int m_completedRuns = 0;
    int m_startedRuns = 0;
    bool m_held = false;
    double m_lastGap = -1.0;
    bool m_active = false;
    bool m_running = false;
    bool m_stopping = false;
};
