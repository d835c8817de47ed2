#pragma once

#include "plot/PlotEnvelope.h"
#include "stream/PlotUSBDataStream.h"

#include <QPointF>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <limits>
#include <memory>

class PlotIPostProcessor;
class QCPGraph;
class QCPGraphData;
template <class DataType> class QCPDataContainer;
using QCPGraphDataContainer = QCPDataContainer<QCPGraphData>;

// One plotted quantity: a client of the data stream for one channel that keeps the raw points of
// the measurement and draws them, after its chain of post-processors, into a graph. The raw points
// are never changed; processing works on copies. A long recording is kept within a point budget
// as a min/max envelope (PlotEnvelope), and the graph never holds more than that either.
// Post-processors map each kept point. Over an envelope that is exact for the linear ones (invert,
// scale and offset keep each bucket's extremes its extremes); the phasor's sines of a bucket's
// lowest and highest count need not be the extremes of the sine over the bucket, so beyond the
// budget its curve is an approximation.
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
    // Takes the points received since the last call into the kept points, drops those older
    // than keepFrom, and brings graph up to date: the new and changed points are processed with
    // the incremental steps and replace the graph's tail; when the envelope had to merge points
    // the graph is built anew from what is kept. False (graph untouched) when nothing changed.
    bool appendNewPoints(QCPGraph* graph,
                         double keepFrom = -std::numeric_limits<double>::infinity());
    // All kept points processed by the whole chain, keyed by time (a repeated time keeps the
    // later point). Updates the magnitudes and, without a fixed span, the time span.
    QSharedPointer<QCPGraphDataContainer> graphData();

    // At most this many points are kept (and drawn); beyond it a min/max envelope. A smaller
    // budget than the points held merges them at once; the graph follows on the next update.
    void setPointBudget(int points);
    int pointBudget() const { return m_envelope.budget(); }
    int pointCount() const { return m_envelope.size(); }
    const PlotEnvelope& keptPoints() const { return m_envelope; }
    // Every point received (and not dropped) is kept as it came.
    bool keepsEveryPoint() const { return m_envelope.isWhole(); }
    // Forgets the kept points older than time (the rolling window).
    void dropBefore(double time) { m_envelope.dropBefore(time); }
    // The times of the first and the latest point received since the last clear, kept or
    // pending; false without any.
    bool timeExtent(double& first, double& latest) const;

    // Forgets the measurement and has the stream start this channel over.
    void clear();

    // PlotUSBDataStream::IStreamClient
    void dataDelivered(PlotChannelBuffer& buffer) override;
    void updated() override;
    void streamGone() override;
    QVector<QPointF> processedPoints() const override;
    // The raw points kept of the measurement: as received up to the budget, the envelope beyond.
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
    PlotEnvelope m_envelope;
    // Of the points taken into the envelope: the envelope itself may have merged them away.
    double m_firstTime = 0.0;
    double m_latestTime = 0.0;
    PlotUSBDataStream* m_pStream;
    int m_channelMask;
    bool m_counterFlag;
};
