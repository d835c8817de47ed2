#include "plot/PlotEnvelope.h"

#include <algorithm>
#include <cmath>

namespace {

// Room left for the width to double; reached only after 2^62 samples.
constexpr int LargestShift = 62;

} // namespace

PlotEnvelope::PlotEnvelope(int budget)
    : m_budget(qMax(budget, MinimumBudget))
{
}

void PlotEnvelope::setBudget(int points)
{
    m_budget = qMax(points, MinimumBudget);
    if (size() > m_budget)
        compact();
}

void PlotEnvelope::append(const QPointF& point)
{
    const Entry entry{point, m_samples++};
    const int oldSize = size();
    // The bucket that is still filling holds the last one or two points; merge the new sample
    // with them. While every point is kept there is nothing to merge.
    int open = oldSize;
    if (m_shift > 0) {
        const qint64 bucket = bucketOf(entry);
        while (open > 0 && bucketOf(m_entries[std::size_t(open - 1)]) == bucket)
            --open;
    }
    m_entries.push_back(entry);
    if (open < oldSize) {
        const auto begin = m_entries.begin() + open;
        const int merged = mergeGroup(begin, m_entries.end(), begin);
        m_entries.erase(begin + merged, m_entries.end());
    }
    noteChangedFrom(open);
    if (size() > m_budget)
        compact();
}

void PlotEnvelope::append(const QVector<QPointF>& points)
{
    for (const QPointF& point : points)
        append(point);
}

int PlotEnvelope::dropBefore(double time)
{
    int dropped = 0;
    // A time that is not a number compares false: nothing goes.
    while (!m_entries.empty() && m_entries.front().point.x() < time) {
        m_entries.pop_front();
        ++dropped;
    }
    if (dropped == 0)
        return 0;
    m_dropped += dropped;
    m_changes.dropped = true;
    m_changes.firstChanged = qMax(0, m_changes.firstChanged - dropped);
    refineWidth();
    return dropped;
}

void PlotEnvelope::clear()
{
    // Swapped out rather than cleared: a deque keeps its blocks otherwise.
    Entries().swap(m_entries);
    m_shift = 0;
    m_samples = 0;
    m_dropped = 0;
    m_changes = Changes();
}

QVector<QPointF> PlotEnvelope::points(int from) const
{
    QVector<QPointF> result;
    from = qBound(0, from, size());
    result.reserve(size() - from);
    for (auto it = m_entries.cbegin() + from; it != m_entries.cend(); ++it)
        result.append(it->point);
    return result;
}

PlotEnvelope::Changes PlotEnvelope::takeChanges()
{
    Changes changes = m_changes;
    changes.firstChanged = qMin(changes.firstChanged, size());
    m_changes = Changes();
    m_changes.firstChanged = size();
    return changes;
}

void PlotEnvelope::compact()
{
    while (size() > m_budget && m_shift < LargestShift) {
        ++m_shift;
        mergeBuckets();
    }
    m_changes.reshaped = true;
    m_changes.firstChanged = 0;
}

void PlotEnvelope::mergeBuckets()
{
    auto out = m_entries.begin();
    auto it = m_entries.begin();
    while (it != m_entries.end()) {
        const qint64 bucket = bucketOf(*it);
        auto groupEnd = it + 1;
        while (groupEnd != m_entries.end() && bucketOf(*groupEnd) == bucket)
            ++groupEnd;
        out += mergeGroup(it, groupEnd, out);
        it = groupEnd;
    }
    m_entries.erase(out, m_entries.end());
}

int PlotEnvelope::mergeGroup(Entries::iterator first, Entries::iterator last, Entries::iterator out)
{
    // The earliest lowest and the latest highest: of a flat stretch both ends stay, so a bucket
    // of several samples always keeps two distinct points. A value that is not a number is
    // replaced by any that is.
    auto low = first;
    auto high = first;
    for (auto it = first + 1; it != last; ++it) {
        const double y = it->point.y();
        if (std::isnan(low->point.y()) || y < low->point.y())
            low = it;
        if (std::isnan(high->point.y()) || y >= high->point.y())
            high = it;
    }
    if (low == high) {
        *out = *low;
        return 1;
    }
    // Copies first: out may overlap the group.
    const Entry earlier = low->sample < high->sample ? *low : *high;
    const Entry later = low->sample < high->sample ? *high : *low;
    out[0] = earlier;
    out[1] = later;
    return 2;
}

void PlotEnvelope::refineWidth()
{
    if (m_shift == 0 || m_entries.empty())
        return;
    const qint64 span = m_entries.back().sample - m_entries.front().sample + 1;
    // Half the budget: the width chosen here is not reached again by the window's own samples,
    // so a steady window never alternates between merging and refining.
    const qint64 target = m_budget / 2;
    int shift = 0;
    while (shift < m_shift) {
        const qint64 width = qint64(1) << shift;
        const qint64 estimate = shift == 0 ? span : 2 * ((span + width - 1) >> shift);
        if (estimate <= target)
            break;
        ++shift;
    }
    m_shift = shift;
}

void PlotEnvelope::noteChangedFrom(int index)
{
    m_changes.firstChanged = qMin(m_changes.firstChanged, index);
}
