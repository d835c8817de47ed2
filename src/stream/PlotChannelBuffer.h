#pragma once

#include <QPointF>
#include <QVector>

// The points the data stream has decoded for one client and that the client has not taken yet,
// with what taking them needs: undoing the wrap-arounds of a 16-bit hardware counter and
// averaging a number of samples into one point. Shared by the plot and the command-line tool.
class PlotChannelBuffer
{
public:
    // Two counter readings further apart than this are taken as a wrap-around of the register.
    static constexpr double WrapThreshold = 40000.0;
    static constexpr double CounterModulus = 65536.0;

    PlotChannelBuffer() = default;
    PlotChannelBuffer(int channelMask, bool counterFlag);

    int channelMask() const { return m_channelMask; }
    bool isCounter() const { return m_counterFlag; }

    // Pending points: x is the time in seconds, y the decoded value.
    const QVector<QPointF>& points() const { return m_points; }
    void appendPoints(const QVector<double>& times, const QVector<double>& values);

    int averagingCount() const { return m_averagingCount; }
    // A count below 1 averages nothing (1). Points waiting for a different count are dropped,
    // so that one averaged point never mixes two settings.
    void setAveragingCount(int count);
    const QVector<QPointF>& averagingBuffer() const { return m_averagingBuffer; }

    // True until points have been taken since the start or the last reset.
    bool isFirstBlock() const { return m_firstBlock; }
    double counterOffset() const { return m_counterOffset; }
    void setCounterOffset(double offset) { m_counterOffset = offset; }
    // The hardware counter was cleared: it reads 0 now, so the next reading is unwrapped against
    // 0 with no offset, not against the count it had before.
    void restartCounter();

    // The last point that takePoints handed out.
    double lastValue() const { return m_lastY; }
    double lastTime() const { return m_lastX; }

    // Empties pending and averaging points and starts over as for a new measurement.
    void reset();

    // The points of the blocks delivered since the last call, counter wrap-arounds undone and
    // averaged; empties the pending points. Averaging leftovers wait for the next call.
    QVector<QPointF> takePoints();

private:
    QVector<QPointF> m_points;
    QVector<QPointF> m_averagingBuffer;
    int m_averagingCount = 1;
    bool m_firstBlock = true;
    double m_lastY = 0.0;
    double m_lastX = 0.0;
    double m_counterOffset = 0.0;
    bool m_counterFlag = false;
    int m_channelMask = 0;
    // The last counter reading with its wrap-arounds undone, before averaging: the next reading
    // is unwrapped against it. An averaged point lags behind the counter and, while its group
    // is incomplete, does not exist at all.
    double m_lastUnwrapped = 0.0;
};
