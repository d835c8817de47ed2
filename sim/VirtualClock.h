#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

#include <atomic>

namespace sim {

// Where the virtual instrument takes its time from. The program runs it on the system clock;
// tests may use a manual clock and move time themselves.
class VirtualClock
{
public:
    virtual ~VirtualClock() = default;
    virtual qint64 nowUs() const = 0;
};

class SystemClock : public VirtualClock
{
public:
    SystemClock() { m_timer.start(); }
    qint64 nowUs() const override { return m_timer.nsecsElapsed() / 1000; }

private:
    QElapsedTimer m_timer;
};

class ManualClock : public VirtualClock
{
public:
    qint64 nowUs() const override { return m_nowUs.load(); }
    void advanceUs(qint64 us) { m_nowUs.fetch_add(us); }
    void advanceMs(qint64 ms) { advanceUs(ms * 1000); }

private:
    std::atomic<qint64> m_nowUs{0};
};

} // namespace sim
