#pragma once

#include <QPointF>
#include <QVector>
#include <QtGlobal>

#include <deque>

// A series' points in time order within a point budget, so that a recording of hours stays as
// small and as quick to draw as one run. Up to the budget every point is kept. Beyond it the
// samples are grouped into buckets of consecutive samples, all of one width, and each bucket keeps
// only its lowest and its highest point, in time order: a one-sample spike stays in view however
// long the recording grows. When the budget is reached again the width doubles and neighbouring
// buckets merge (lowest of the lows, highest of the highs), so each point costs O(1) amortised.
// The oldest points can be dropped for a rolling window.
//
// Points are expected in time order, as the stream delivers them.
class PlotEnvelope
{
public:
    // Budget, points per series: a whole run (at most 25000 samples) four times over, and on the
    // widest screens still a dozen buckets per pixel column for the whole of a long recording.
    static constexpr int DefaultBudget = 100000;
    // Below this a budget would leave too few buckets to show a shape at all.
    static constexpr int MinimumBudget = 16;

    // What changed since the last takeChanges(), for a copy of the points kept elsewhere (the
    // graph): the copy mirrors them again by dropping its points before first() when dropped is
    // set, then replacing everything from index firstChanged on; or, when reshaped is set (points
    // were merged anywhere), by being built anew.
    struct Changes {
        bool reshaped = false;
        bool dropped = false;
        // Index of the first point that is new or changed; size() when none is.
        int firstChanged = 0;
        bool any(int size) const { return reshaped || dropped || firstChanged < size; }
    };

    explicit PlotEnvelope(int budget = DefaultBudget);

    // A smaller budget than the points held merges them at once.
    void setBudget(int points);
    int budget() const { return m_budget; }

    void append(const QPointF& point);
    void append(const QVector<QPointF>& points);
    // Forgets the points older than time (all before the first one at or after it) and returns
    // how many went. New samples then get the finest bucket width that the remaining span allows,
    // so that a rolling window is not left at the coarse width of a long recording before it.
    int dropBefore(double time);
    void clear();

    int size() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.empty(); }
    QPointF at(int index) const { return m_entries.at(std::size_t(index)).point; }
    QPointF first() const { return m_entries.front().point; }
    QPointF last() const { return m_entries.back().point; }
    // The kept points from index from on, in time order.
    QVector<QPointF> points(int from = 0) const;

    // Samples appended since the last clear, kept or not.
    qint64 sampleCount() const { return m_samples; }
    // Samples per bucket for the samples that arrive next; 1 while every point is kept.
    qint64 bucketWidth() const { return qint64(1) << m_shift; }
    // Every sample appended and not dropped is still there.
    bool isWhole() const { return m_samples - m_dropped == qint64(m_entries.size()); }

    Changes takeChanges();

private:
    struct Entry {
        QPointF point;
        // Its number among the samples since the last clear: which bucket it is in.
        qint64 sample;
    };
    using Entries = std::deque<Entry>;

    qint64 bucketOf(const Entry& entry) const { return entry.sample >> m_shift; }
    // Doubles the width until the points fit the budget.
    void compact();
    // The coarsest width whose buckets the kept points now fall into, applied to all of them.
    void mergeBuckets();
    // Writes the lowest and highest of [first, last) to out, in sample order (out may be first);
    // returns how many it wrote.
    static int mergeGroup(Entries::iterator first, Entries::iterator last, Entries::iterator out);
    // After a drop: the finest width at which the span still kept fits half the budget.
    void refineWidth();
    void noteChangedFrom(int index);

    Entries m_entries;
    int m_budget;
    int m_shift = 0;
    qint64 m_samples = 0;
    qint64 m_dropped = 0;
    Changes m_changes;
};
