#include "plot/PlotSeries.h"

#include "plot/PlotIPostProcessor.h"
#include "stream/PlotChannelBuffer.h"

#include "plot/PlotQCustomPlot.h"

#include <algorithm>
#include <cmath>

namespace {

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
        if (!data.isEmpty() && !(data.constLast().key < point.x()))
            ascending = false;
        data.append(QCPGraphData(point.x(), point.y()));
    }
    if (ascending)
        return data;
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

bool PlotSeries::appendNewPoints(QCPGraph* graph)
{
    if (m_newPoints.isEmpty())
        return false;
    m_allPoints += m_newPoints;
    const double newMagnitude = largestAbsolute(m_newPoints);
    m_rawMagnitude = qMax(m_rawMagnitude, newMagnitude);
    double value = newMagnitude;
    for (const auto& postProcessor : m_postProcessors) {
        if (postProcessor->isIncremental())
            postProcessor->process(m_newPoints, value);
    }
    m_magnitude = qMax(m_magnitude, value);
    if (graph)
        graph->data()->add(keyedData(m_newPoints), true);
    m_newPoints.clear();
    return true;
}

QSharedPointer<QCPGraphDataContainer> PlotSeries::graphData()
{
    QVector<QPointF> points = m_allPoints;
    double value = m_rawMagnitude;
    for (const auto& postProcessor : m_postProcessors)
        postProcessor->process(points, value);
    m_magnitude = value;
    if (!m_fixedTimeSpan) {
        double span = 0.0;
        for (const QPointF& point : qAsConst(points))
            span = qMax(span, point.x());
        m_timeSpan = span;
    }
    auto data = QSharedPointer<QCPGraphDataContainer>::create();
    data->set(keyedData(points), true);
    return data;
}

void PlotSeries::clear()
{
    m_rawMagnitude = 0.0;
    m_magnitude = 0.0;
    m_newPoints.clear();
    m_allPoints.clear();
    if (m_pStream)
        m_pStream->resetClient(this);
}

void PlotSeries::dataDelivered(PlotChannelBuffer& buffer)
{
    m_newPoints += buffer.takePoints();
}

void PlotSeries::updated() {}

void PlotSeries::streamGone()
{
    m_pStream = nullptr;
}

QVector<QPointF> PlotSeries::processedPoints() const
{
    QVector<QPointF> points = m_allPoints;
    double value = m_rawMagnitude;
    for (const auto& postProcessor : m_postProcessors)
        postProcessor->process(points, value);
    return points;
}

QVector<QPointF> PlotSeries::rawPoints() const
{
    return m_allPoints;
}
