#include "stream/PlotStatistics.h"

#include <algorithm>

PlotStatistics::Result PlotStatistics::compute(const QVector<QPointF>& points, double from,
                                               double to)
{
    // The points are in time order: the range is found by bisection.
    const auto begin = std::lower_bound(points.cbegin(), points.cend(), from,
                                        [](const QPointF& p, double t) { return p.x() < t; });
    const auto end = std::upper_bound(begin, points.cend(), to,
                                      [](double t, const QPointF& p) { return t < p.x(); });
    return compute(
        begin, end, [](const QPointF& p) { return p.x(); }, [](const QPointF& p) { return p.y(); });
}

void PlotStatistics::Crossings::add(double time, double value)
{
    if (value < m_low) {
        m_state = Low;
        m_hasCandidate = false;
    } else if (m_state == Low) {
        // The latest upward pass through the level before the signal clears the band is the edge.
        if (m_hasPrevious && m_previousValue < m_level && value >= m_level) {
            const double fraction = (m_level - m_previousValue) / (value - m_previousValue);
            m_candidate = m_previousTime + fraction * (time - m_previousTime);
            m_hasCandidate = true;
        }
        if (value > m_high) {
            // The sample that made the state Low was below the level, so a candidate exists.
            const double edge = m_hasCandidate ? m_candidate : time;
            if (m_rising == 0)
                m_firstRising = edge;
            m_lastRising = edge;
            ++m_rising;
            m_state = High;
            m_hasCandidate = false;
        }
    } else if (value > m_high) {
        m_state = High;
    }
    m_hasPrevious = true;
    m_previousTime = time;
    m_previousValue = value;
}

double PlotStatistics::Crossings::frequency() const
{
    if (m_rising < 2 || !(m_lastRising > m_firstRising))
        return std::numeric_limits<double>::quiet_NaN();
    return (m_rising - 1) / (m_lastRising - m_firstRising);
}
