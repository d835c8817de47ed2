#pragma once

#include "stream/PlotUSBDataStream.h"

#include <QPointF>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <memory>

class PlotIPostProcessor;
class QCPGraph;
class QCPGraphData;
template <class DataType> class QCPDataContainer;
using QCPGraphDataContainer = QCPDataContainer<QCPGraphData>;

// One plotted quantity: a client of the data stream for one channel that keeps every raw point
// of the measurement and draws them, after its chain of post-processors, into a graph. The raw
// points are never changed; processing works on copies.
class PlotSeries : public PlotUSBDataStream::IStreamClient
{
public:
    // Registers with stream (which may be null: a series that is fed by hand).
    PlotSeries(PlotUSBDataStream* stream, int channelMask, bool counterFlag);
    ~PlotSeries() override;

    PlotSeries(const PlotSeries&) = delete;
    PlotSeries& operator=(const PlotSeries&) = delete;

    void setName(const QString& name) { m_name = name; }
    QString name() const { return m_name; }
    void setAxisLabel(const QString& label) { m_axisLabel = label; }
    QString axisLabel() const { return m_axisLabel; }
    // Fixes the upper end of the time axis; without it the span follows the data.
    void setTimeSpan(double seconds);
    double timeSpan() const { return m_timeSpan; }
    bool hasFixedTimeSpan() const { return m_fixedTimeSpan; }

    int channelMask() const { return m_channelMask; }
    bool isCounter() const { return m_counterFlag; }
    PlotUSBDataStream* stream() const { return m_pStream; }

    // Appended to the chain, applied in the order added.
    void addPostProcessor(std::shared_ptr<PlotIPostProcessor> postProcessor);

    // The value-axis bounds: 1.1 × the magnitude, symmetric about zero; 1 for an all-zero series
    // and at least 0.0001 so that a tiny signal still gets a usable axis.
    double upperRange() const;
    double lowerRange() const;
    double magnitude() const { return m_magnitude; }
    double rawMagnitude() const { return m_rawMagnitude; }

    // Hands points to the series as the stream would (tests, the benchmark, a series without a
    // stream).
    void appendPoints(const QVector<QPointF>& points);
    // Processes the points received since the last call with the incremental steps and adds
    // them to graph; false (graph untouched) when there were none.
    bool appendNewPoints(QCPGraph* graph);
    // All points processed by the whole chain, keyed by time (a repeated time keeps the later
    // point). Updates the magnitude and, without a fixed span, the time span.
    QSharedPointer<QCPGraphDataContainer> graphData();

    // Forgets the measurement and has the stream start this channel over.
    void clear();

    // PlotUSBDataStream::IStreamClient
    void dataDelivered(PlotChannelBuffer& buffer) override;
    void updated() override;
    void streamGone() override;
    QVector<QPointF> processedPoints() const override;
    // The raw points of the measurement, as received.
    virtual QVector<QPointF> rawPoints() const;

    int pendingPointCount() const { return m_newPoints.size(); }

private:
    std::vector<std::shared_ptr<PlotIPostProcessor>> m_postProcessors;
    QString m_name;
    QString m_axisLabel;
    bool m_fixedTimeSpan = false;
    double m_timeSpan = 1.0;
    double m_rawMagnitude = 0.0;
    double m_magnitude = 0.0;
    QVector<QPointF> m_newPoints;
    QVector<QPointF> m_allPoints;
    PlotUSBDataStream* m_pStream;
    int m_channelMask;
    bool m_counterFlag;
};
