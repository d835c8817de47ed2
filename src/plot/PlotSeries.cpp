/*
 * Queues one channel's points, whether they come from the stream or from appendPoints.
 * appendNewPoints then moves them into a PlotEnvelope and mirrors the envelope into a QCustomPlot
 * graph. The graph is updated by replacing its tail, or rebuilt through graphData once the
 * envelope has merged points. The kept raw points are only ever copied: each output path runs the
 * post-processor chain over a copy. Magnitudes and the time extent are tracked alongside, so the
 * axes can be sized without scanning again.
 */
#include "plot/PlotSeries.h"

#include "plot/PlotIPostProcessor.h"
#include "stream/PlotChannelBuffer.h"

#include "plot/PlotQCustomPlot.h"

#include <algorithm>
#include <cmath>

namespace {

// Zero for an empty vector; a NaN y never wins, because qMax compares with < and keeps the current
// largest.
double largestAbsolute(const QVector<QPointF>& points)
{
    double largest = 0.0;
    for (const QPointF& point : points)
        largest = qMax(largest, std::abs(point.y()));
    return largest;
}

// Graph data keyed by time. The points normally arrive in time order; anything else is sorted,
// and of points with the same time only the later one is kept, as in a map.
QVector<QCPGraphData> keyedData(const QVector<QPointF>& points)
{
    QVector<QCPGraphData> data;
    data.reserve(points.size());
    bool ascending = true;
    for (const QPointF& point : points) {
        // Ascending means strictly increasing, so a repeated time also sends the data through the
        // sort.
        if (!data.isEmpty() && !(data.constLast().key < point.x()))
            ascending = false;
        data.append(QCPGraphData(point.x(), point.y()));
    }
    if (ascending)
        return data;
    // The stable sort keeps arrival order among equal times, which lets the loop below keep the
    // last arrival for each time.
    std::stable_sort(data.begin(), data.end(),
                     [](const QCPGraphData& a, const QCPGraphData& b) { return a.key < b.key; });
    QVector<QCPGraphData> unique;
    unique.reserve(data.size());
    for (const QCPGraphData& item : qAsConst(data)) {
        if (!unique.isEmpty() && unique.constLast().key == item.key)
            unique.last() = item;
        else
            unique.append(item);
    }
    return unique;
}

} // namespace

PlotSeries::PlotSeries(PlotUSBDataStream* stream, int channelMask, bool counterFlag)
    : m_pStream(stream)
    , m_channelMask(channelMask)
    , m_counterFlag(counterFlag)
{
    if (m_pStream)
        m_pStream->addClient(this, channelMask, counterFlag);
}

PlotSeries::~PlotSeries()
{
    if (m_pStream)
        m_pStream->removeClient(this);
}

// Once set, graphData no longer overwrites the span with the data's extent.
void PlotSeries::setTimeSpan(double seconds)
{
    m_timeSpan = seconds;
    m_fixedTimeSpan = true;
}

void PlotSeries::addPostProcessor(std::shared_ptr<PlotIPostProcessor> postProcessor)
{
    if (postProcessor)
        m_postProcessors.push_back(std::move(postProcessor));
}

// Example: magnitude 5 gives 5.5; 0.00002 gives 0.0001; exactly 0.0001 gives 0.00011.
double PlotSeries::upperRange() const
{
    if (m_magnitude == 0.0)
        return 1.0;
    if (m_magnitude < 0.0001)
        return 0.0001;
    return 1.1 * m_magnitude;
}

double PlotSeries::lowerRange() const
{
    return -upperRange();
}

void PlotSeries::appendPoints(const QVector<QPointF>& points)
{
    m_newPoints += points;
}

bool PlotSeries::appendNewPoints(QCPGraph* graph, double keepFrom)
{
    if (!m_newPoints.isEmpty()) {
        // Set only from the first batch after a clear, while the envelope has counted no samples.
        if (m_envelope.sampleCount() == 0)
            m_firstTime = m_newPoints.constFirst().x();
        m_latestTime = m_newPoints.constLast().x();
        // Grows only here; graphData recomputes it from what is kept.
        m_rawMagnitude = qMax(m_rawMagnitude, largestAbsolute(m_newPoints));
        m_envelope.append(m_newPoints);
        m_newPoints.clear();
    }
    // Runs even without new points, so a moving keepFrom alone trims the graph; the default
    // negative infinity drops nothing.
    m_envelope.dropBefore(keepFrom);
    const PlotEnvelope::Changes changes = m_envelope.takeChanges();
    if (!changes.any(m_envelope.size()))
        return false;
    // The changes have already been taken, so without a graph they are consumed and not replayed
    // later.
    if (!graph)
        return true;
    if (changes.reshaped) {
        // Merged points replace others all along the graph; amortised, as merging is.
        graph->setData(graphData());
        return true;
    }
    QCPGraphDataContainer& data = *graph->data();
    const int from = changes.firstChanged;
    // From index 0 every graph point is replaced, which also covers a drop that took all the
    // earlier kept points.
    if (from == 0) {
        data.clear();
    } else {
        // The graph ends up holding exactly the envelope's points before from. Keys below the
        // envelope's first x go, and so do keys after at(from - 1), so the re-added tail is not
        // doubled. Example: size 10 and from 8 keeps keys up to at(7).
        if (changes.dropped)
            data.removeBefore(m_envelope.first().x());
        data.removeAfter(m_envelope.at(from - 1).x());
    }
    // The tail from the first changed point: the new points, and while the envelope is in use
    // the bucket they were merged into.
    QVector<QPointF> points = m_envelope.points(from);
    // The tail's magnitude is combined with qMax, so it only grows between rebuilds; steps that
    // are not incremental run only in graphData.
    double value = largestAbsolute(points);
    for (const auto& postProcessor : m_postProcessors) {
        if (postProcessor->isIncremental())
            postProcessor->process(points, value);
    }
    m_magnitude = qMax(m_magnitude, value);
    // true declares the data sorted, which keyedData ensures with ascending, unique keys.
    data.add(keyedData(points), true);
    return true;
}

QSharedPointer<QCPGraphDataContainer> PlotSeries::graphData()
{
    // The graph is built from everything kept: nothing is left for the incremental path.
    m_envelope.takeChanges();
    QVector<QPointF> points = m_envelope.points();
    // The envelope keeps each bucket's extremes, so this is the largest value received; in a
    // rolling window, the largest still shown.
    m_rawMagnitude = largestAbsolute(points);
    // Each step may rewrite value; the chain's final value replaces the magnitude rather than
    // being combined with the old one.
    double value = m_rawMagnitude;
    for (const auto& postProcessor : m_postProcessors)
        postProcessor->process(points, value);
    m_magnitude = value;
    if (!m_fixedTimeSpan) {
        // The largest x of the processed points, which the steps leave unchanged.
        double span = 0.0;
        for (const QPointF& point : qAsConst(points))
            span = qMax(span, point.x());
        m_timeSpan = span;
    }
    auto data = QSharedPointer<QCPGraphDataContainer>::create();
    // Sorted as well, so QCustomPlot skips its own sort.
    data->set(keyedData(points), true);
    return data;
}

void PlotSeries::setPointBudget(int points)
{
    m_envelope.setBudget(points);
}

// Example: after a clear with pending points at 0.1 and 0.3, this gives 0.1 and 0.3; once samples
// are kept, first comes from m_firstTime while latest still prefers pending points.
bool PlotSeries::timeExtent(double& first, double& latest) const
{
    const bool received = m_envelope.sampleCount() > 0;
    if (!received && m_newPoints.isEmpty())
        return false;
    first = received ? m_firstTime : m_newPoints.constFirst().x();
    latest = m_newPoints.isEmpty() ? m_latestTime : m_newPoints.constLast().x();
    return true;
}

// The time fields are not reset: the envelope's sample count returning to 0 makes timeExtent
// ignore them, and the next batch sets m_firstTime.
void PlotSeries::clear()
{
    m_rawMagnitude = 0.0;
    m_magnitude = 0.0;
    m_newPoints.clear();
    m_envelope.clear();
    if (m_pStream)
        m_pStream->resetClient(this);
}

// Only queued; the points reach the envelope and the graph on the next appendNewPoints.
void PlotSeries::dataDelivered(PlotChannelBuffer& buffer)
{
    m_newPoints += buffer.takePoints();
}

void PlotSeries::updated() {}

// After this, the destructor and clear no longer call into the stream.
void PlotSeries::streamGone()
{
    m_pStream = nullptr;
}

// The whole chain runs on a copy, starting from the raw magnitude; the stored magnitudes stay
// untouched, as the method is const.
QVector<QPointF> PlotSeries::processedPoints() const
{
    QVector<QPointF> points = m_envelope.points();
    double value = m_rawMagnitude;
    for (const auto& postProcessor : m_postProcessors)
        postProcessor->process(points, value);
    return points;
}

QVector<QPointF> PlotSeries::rawPoints() const
{
    return m_envelope.points();
}
