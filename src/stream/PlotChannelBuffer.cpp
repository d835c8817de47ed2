/*
 * Collects one channel's decoded points until takePoints hands them out. It unwraps 16-bit counter
 * readings against an offset that persists across calls, and averages groups of points whose
 * incomplete leftovers also persist. reset clears everything; restartCounter clears only the
 * unwrap state.
 */
#include "stream/PlotChannelBuffer.h"

#include <QtGlobal>

PlotChannelBuffer::PlotChannelBuffer(int channelMask, bool counterFlag)
    : m_counterFlag(counterFlag)
    , m_channelMask(channelMask)
{
}

void PlotChannelBuffer::appendPoints(const QVector<double>& times, const QVector<double>& values)
{
    // Sizes that differ are cut to the shorter one, and the extra samples are dropped.
    const int count = qMin(times.size(), values.size());
    m_points.reserve(m_points.size() + count);
    for (int k = 0; k < count; ++k)
        m_points.append(QPointF(times.at(k), values.at(k)));
}

void PlotChannelBuffer::setAveragingCount(int count)
{
    // A count of 0 or -3 becomes 1.
    const int bounded = qMax(1, count);
    if (bounded != m_averagingCount)
        m_averagingBuffer.clear();
    m_averagingCount = bounded;
}

void PlotChannelBuffer::reset()
{
    m_points.clear();
    m_averagingBuffer.clear();
    m_firstBlock = true;
    m_counterOffset = 0.0;
    m_lastUnwrapped = 0.0;
}

void PlotChannelBuffer::restartCounter()
{
    m_counterOffset = 0.0;
    m_lastUnwrapped = 0.0;
}

QVector<QPointF> PlotChannelBuffer::takePoints()
{
    QVector<QPointF> result;
    if (m_points.isEmpty())
        return result;

    if (m_counterFlag) {
        // A first reading above the threshold is a counter that has run backwards past zero.
        double previous = m_firstBlock ? m_counterOffset : m_lastUnwrapped;
        for (QPointF& point : m_points) {
            // Example: a previous value of 65000 and a raw reading of 100 give d = 64900, so the
            // offset rises by 65536 and the point reads 65636; a first reading of 65500 against an
            // offset of 0 gives d = -65500 and reads -36.
            const double d = previous - (point.y() + m_counterOffset);
            if (d > WrapThreshold)
                m_counterOffset += CounterModulus;
            else if (d < -WrapThreshold)
                m_counterOffset -= CounterModulus;
            point.setY(point.y() + m_counterOffset);
            previous = point.y();
        }
        m_lastUnwrapped = previous;
    }
    m_firstBlock = false;

    if (m_averagingCount == 1) {
        result.swap(m_points);
    } else {
        // With a count of 4, ten points give two averaged points, each at its group's first time;
        // the last two wait in the averaging buffer.
        result.reserve(m_points.size() / m_averagingCount + 1);
        for (const QPointF& point : qAsConst(m_points)) {
            m_averagingBuffer.append(point);
            if (m_averagingBuffer.size() >= m_averagingCount) {
                double sum = 0.0;
                for (const QPointF& p : qAsConst(m_averagingBuffer))
                    sum += p.y();
                result.append(
                    QPointF(m_averagingBuffer.first().x(), sum / m_averagingBuffer.size()));
                m_averagingBuffer.clear();
            }
        }
        m_points.clear();
    }

    // When no group is complete yet, the last value and time stay as they were.
    if (!result.isEmpty()) {
        m_lastY = result.last().y();
        m_lastX = result.last().x();
    }
    return result;
}
