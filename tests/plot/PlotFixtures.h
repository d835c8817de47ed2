#pragma once

#include "stream/AcquisitionBlock.h"

#include "plot/Plot.h"
#include "plot/PlotSeries.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBPacketStreamEvent.h"

#include <QCoreApplication>
#include <QPointF>
#include <QVector>

#include <memory>

namespace plottest {

// Starts and stops nothing: the blocks are handed to the stream directly.
class QuietDispatcher : public PlotUSBDataStream::IUSBDispatcher
{
public:
    void startAcquisition() override {}
    void stopAcquisition() override {}
    void acquisitionStopped() override {}
};

// A data stream with the real interpreter (1 ms samples, power-on configuration) that receives
// acquisition blocks as the packet protocol delivers them.
struct StreamFeed {
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    PlotUSBDataStream stream;

    StreamFeed()
    {
        VelmoraDriverSampling sampling;
        sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
        interpreter->setConfiguration(VelmoraDriverInputInterface(), VelmoraDriverAnalogMUX(),
                                      sampling, VelmoraDriverAnalogVoltageRange(),
                                      VelmoraDriverUserData());
        stream.setDispatcher(std::make_shared<QuietDispatcher>());
        stream.setInterpreter(interpreter);
    }

    // One block of raw 16-bit samples for one channel.
    void send(int channelMask, const QVector<quint32>& raw, bool finished = false)
    {
        USBPacketStreamEvent event(0, testblock::block({{quint8(channelMask), raw}}, finished),
                                   USBResult());
        QCoreApplication::sendEvent(&stream, &event);
    }
};

// Points at 0, step, 2 step, ... with the given values.
inline QVector<QPointF> pointsOf(const QVector<double>& ys, double step = 0.1)
{
    QVector<QPointF> points;
    for (int i = 0; i < ys.size(); ++i)
        points.append(QPointF(step * i, ys.at(i)));
    return points;
}

inline QVector<double> valuesOf(const QCPGraph* graph)
{
    QVector<double> values;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        values.append(it->value);
    return values;
}

inline QVector<double> keysOf(const QCPGraph* graph)
{
    QVector<double> keys;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        keys.append(it->key);
    return keys;
}

} // namespace plottest
