// A measurement of the virtual instrument drawn live: the instrument samples on its clock, the
// packet protocol's worker reads the stream, the data stream feeds the plot's series, and the
// plot's 100 ms update draws what has arrived.
#include "support/EventRecorder.h"
#include "support/LinkDispatcher.h"
#include "support/TestLink.h"

#include "device/VelmoraDriverCommRequest.h"
#include "plot/Plot.h"
#include "plot/PlotSeries.h"
#include "plot/PlotTracer.h"
#include "plot/PlotTracerReading.h"
#include "sim/VirtualSignals.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// Channel flag for ADC 1. It is ORed with Quadrature2 into the acquisition mask and also picks the
// stream channel for a PlotSeries, so the two constants must stay distinct bits.
constexpr int Adc1 = 1;
constexpr int Quadrature2 = 8;
// The clock is moved to this instant before the run starts, so sample k is expected at StartUs + k
// * PeriodUs (sample 3 at 5003000 µs) while its graph key counts from the start (0.003 s).
constexpr qint64 StartUs = 5000000;
constexpr qint64 PeriodUs = 1000;

// Joins the test link's instrument and driver to a data stream, so that samples go from the
// instrument through the protocol into the plot series.
struct Measurement : TestLink<> {
    std::shared_ptr<sim::ManualClock> clock;
    Replies replies;
    // Default member initializers run in declaration order, so replies must stay declared above
    // dispatcher, which takes it at construction.
    std::shared_ptr<LinkDispatcher> dispatcher = std::make_shared<LinkDispatcher>(driver, replies);
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    PlotUSBDataStream stream;
    std::unique_ptr<sim::VirtualSignals> bench;
    double voltsPerCount = 0.0;

    // Delegates so that one clock object is both the TestLink's time source and the one the test
    // advances.
    Measurement()
        : Measurement(std::make_shared<sim::ManualClock>())
    {
    }

    // The base gets its copy of manualClock before clock moves from it, because bases are
    // initialized before members.
    explicit Measurement(std::shared_ptr<sim::ManualClock> manualClock)
        : TestLink(manualClock)
        , clock(std::move(manualClock))
    {
        open();
        // Stream 0 is the only receiver registered; the destructor takes it away again.
        protocol->registerStreamReceiver(0, &stream);
        stream.setDispatcher(dispatcher);
        stream.setInterpreter(interpreter);
    }

    // The body runs while stream is still alive, because members are destroyed after it, so the
    // protocol never keeps stream registered past its lifetime.
    ~Measurement() { protocol->unregisterStreamReceiver(0); }

    // Sends one driver request and returns whatever data the request holds once sendRequest
    // returns; every caller here parses that result at once.
    QByteArray exchange(int instruction, const QByteArray& data = {})
    {
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
        request->setData(data);
        driver.sendRequest(request);
        return request->receivedData();
    }

    // ADC 1 (the DAC's sine looped back) and the backwards-turning encoder 2 at 1 ms.
    void configure(int sampleCount)
    {
        QByteArray powerOnInputs;
        QByteArray dac;
        // Takes the firmware's input-interface and DAC blocks before the write below, so bench
        // starts from the same state as the instrument. A failed QVERIFY returns from configure
        // early and leaves bench null.
        QVERIFY(Firmware::withFirmware(*instrument, [&](Firmware& f) {
            powerOnInputs = f.block(Firmware::Block::InputInterface);
            dac = f.block(Firmware::Block::Dac);
        }));
        VelmoraDriverInputInterface inputs;
        inputs.setValue(VelmoraDriverInputInterface::DigitalInputFunctions,
                        QVariantList{16, 17, 18, 19});
        inputs.setValue(VelmoraDriverInputInterface::AcquisitionChannels, Adc1 | Quadrature2);
        exchange(VelmoraDriverCommRequest::WriteInputInterface, inputs.toBytes());
        const auto ranges = VelmoraDriverAnalogVoltageRange::fromBytes(
            exchange(VelmoraDriverCommRequest::ReadAnalogVoltageRange));
        const auto mux =
            VelmoraDriverAnalogMUX::fromBytes(exchange(VelmoraDriverCommRequest::ReadAnalogMux));
        const auto userData =
            VelmoraDriverUserData::fromBytes(exchange(VelmoraDriverCommRequest::ReadUserData));
        QVERIFY(ranges && mux && userData);
        // The sampling settings go into the dispatcher and the interpreter alike, so the stream is
        // decoded with the same period and count the instrument was given.
        dispatcher->sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
        dispatcher->sampling.setValue(VelmoraDriverSampling::SampleCount, sampleCount);
        interpreter->setConfiguration(inputs, *mux, dispatcher->sampling, *ranges, *userData);
        bench = std::make_unique<sim::VirtualSignals>(powerOnInputs, dac);
        // Given the same input bytes and start time, bench yields the values the instrument should
        // report at each sample time.
        bench->configure(inputs.toBytes(), dac, StartUs);
        // Size of one ADC 1 count; the tests use it as the tolerance for ADC values.
        voltsPerCount = ranges->voltsPerCount(VelmoraDriverAnalogVoltageRange::Adc1Range);
    }

    void start(int averagingCount = 1)
    {
        // advanceUs takes a step, not a target time, so the step is the distance from now to
        // StartUs.
        clock->advanceUs(StartUs - clock->nowUs());
        stream.start(averagingCount);
        // Waits until exactly one request has gone through the dispatcher before the caller runs
        // the clock.
        QTRY_COMPARE(replies.requests.size(), 1);
    }

    // Runs the instrument's clock with the plot's update every 100 ms of it, as the measurement
    // tab's timer does, until the run has ended; then the tab's last update.
    int runWithUpdates(Plot& plot)
    {
        int updates = 0;
        // Each step moves the clock 2 ms and lets queued events run. Every 50th step is 100 ms of
        // instrument time. The 20000-step limit is 40 s and ends a run that never stops; 600
        // samples at 1 ms take about 300 steps, or 6 updates.
        for (int step = 0; step < 20000 && stream.state() != PlotUSBDataStream::Stopped; ++step) {
            clock->advanceUs(2000);
            QTest::qWait(1);
            if (step % 50 == 49) {
                plot.appendNewData();
                ++updates;
            }
        }
        // Draws what arrived after the last timed update. It is not counted, so the result shows
        // how many updates came during the run.
        plot.appendNewData();
        return updates;
    }
};

} // namespace

class TestPlotMeasurement : public QObject
{
    Q_OBJECT

private slots:
    void liveMeasurementIsDrawnInFull();
    void averagedMeasurement();
};

void TestPlotMeasurement::liveMeasurementIsDrawnInFull()
{
    const int count = 600;
    Measurement m;
    m.configure(count);
    Plot plot;
    plot.widget()->resize(800, 500);
    auto adc1 = std::make_shared<PlotSeries>(&m.stream, Adc1, false);
    adc1->setName("ADC 1");
    // 600 samples × 1000 µs / 1e6 gives a span of 0.6 s, the upper end the x axis is later
    // expected to reach.
    adc1->setTimeSpan(count * PeriodUs / 1e6);
    auto quadrature2 = std::make_shared<PlotSeries>(&m.stream, Quadrature2, true);
    quadrature2->setName("Quadrature 2");
    quadrature2->setTimeSpan(count * PeriodUs / 1e6);
    const int adcId = plot.addSeries(adc1, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    const int quadId = plot.addSeries(quadrature2, Plot::Right, 0, Plot::Linear, QPen(Qt::blue));
    UIIUserInput* cursor = plot.addTracer(1, adcId);
    cursor->setEnabled(true);
    PlotTracerReading reading(cursor, PlotTracerReading::Value);

    // Starts the plot empty, so every point checked below comes from this run.
    plot.clearData();
    m.start();
    const int updates = m.runWithUpdates(plot);
    QCOMPARE(m.stream.state(), int(PlotUSBDataStream::Stopped));
    // The points came in over several updates, not all at the end.
    QVERIFY2(updates >= 3, qPrintable(QString::number(updates)));

    const QCPGraph* adcGraph = plot.graph(adcId);
    const QCPGraph* quadGraph = plot.graph(quadId);
    QCOMPARE(adcGraph->dataCount(), count);
    QCOMPARE(quadGraph->dataCount(), count);
    double largestVolts = 0.0;
    for (int k = 0; k < count; ++k) {
        const qint64 t = StartUs + k * PeriodUs;
        const auto adc = adcGraph->data()->at(k);
        const auto quad = quadGraph->data()->at(k);
        // Graph keys are seconds from the start: k = 250 gives 0.25.
        QVERIFY(std::abs(adc->key - k * PeriodUs / 1e6) < 1e-9);
        // The ADC reads the looped-back DAC, so it must match bench's DAC voltage at the same
        // instant within one count.
        QVERIFY2(std::abs(adc->value - m.bench->dacVolts(t, 0.0)) <= m.voltsPerCount,
                 qPrintable(QString("ADC 1 sample %1: %2 V").arg(k).arg(adc->value)));
        QCOMPARE(qint64(quad->value), m.bench->counterValue(sim::VirtualSignals::Quadrature2, t));
        largestVolts = qMax(largestVolts, std::abs(adc->value));
    }
    // The encoder turns backwards from zero: its 16-bit register wraps, the graph does not.
    QVERIFY(quadGraph->data()->at(count - 1)->value < -100);
    QCOMPARE(adc1->rawPoints().size(), count);

    // The axes fit the data; the cursor sits on the ADC 1 graph and is drawn.
    QVERIFY(qFuzzyCompare(plot.widget()->yAxis->range().upper, 1.1 * largestVolts));
    QVERIFY(qFuzzyCompare(plot.widget()->xAxis->range().upper, 0.6));
    auto* tracer = static_cast<PlotTracer*>(cursor);
    QVERIFY(tracer->item()->visible());
    // The cursor is set with a pixel x coordinate taken from 0.25 s, so reading back 0.25 shows
    // that the pixel-to-key conversion round-trips.
    cursor->setValue(QPointF(plot.widget()->xAxis->coordToPixel(0.25), 0));
    QCOMPARE(tracer->value().toPointF().x(), 0.25);
    // findBegin with expandedRange false gives the first point whose key is at or after 0.25. The
    // reading shows its value to 5 significant digits.
    QCOMPARE(reading.text(),
             QString::number(adcGraph->data()->findBegin(0.25, false)->value, 'g', 5));

    QTemporaryDir dir;
    QVERIFY(plot.exportCsv(QFileInfo(dir.filePath("run.csv"))));
    QFile csv(dir.filePath("run.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = csv.readAll().split('\n');
    QCOMPARE(lines.first(), QByteArray("Index, ADC 1 X, ADC 1 Y, Quadrature 2 X, Quadrature 2 Y"));
    // The header and 600 rows make 601 pieces; the 602 expected counts one more piece from
    // splitting the file's text at '\n'.
    QCOMPARE(lines.size(), count + 2);
}

void TestPlotMeasurement::averagedMeasurement()
{
    // Every 4 samples make one point at the time of the first; 402 samples leave 2 unused.
    const int count = 402;
    // 402 / 4 is 100 points in integer division, so samples 400 and 401 are left unused.
    const int averaging = 4;
    Measurement m;
    m.configure(count);
    Plot plot;
    auto adc1 = std::make_shared<PlotSeries>(&m.stream, Adc1, false);
    auto quadrature2 = std::make_shared<PlotSeries>(&m.stream, Quadrature2, true);
    const int adcId = plot.addSeries(adc1, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    const int quadId = plot.addSeries(quadrature2, Plot::Right, 0, Plot::Linear, QPen(Qt::blue));
    m.start(averaging);
    m.runWithUpdates(plot);
    QCOMPARE(m.stream.state(), int(PlotUSBDataStream::Stopped));

    const QCPGraph* adcGraph = plot.graph(adcId);
    const QCPGraph* quadGraph = plot.graph(quadId);
    QCOMPARE(adcGraph->dataCount(), count / averaging);
    QCOMPARE(quadGraph->dataCount(), count / averaging);
    for (int p = 0; p < count / averaging; ++p) {
        double volts = 0.0;
        double counts = 0.0;
        // Builds the expected point as the mean of samples 4p to 4p+3, each divided by the
        // averaging count before summing.
        for (int k = p * averaging; k < (p + 1) * averaging; ++k) {
            const qint64 t = StartUs + k * PeriodUs;
            volts += m.bench->dacVolts(t, 0.0) / averaging;
            counts +=
                double(m.bench->counterValue(sim::VirtualSignals::Quadrature2, t)) / averaging;
        }
        // The point's key is the time of its first sample: p = 10 gives 40 × 1 ms = 0.04 s.
        QVERIFY(std::abs(adcGraph->data()->at(p)->key - p * averaging * PeriodUs / 1e6) < 1e-9);
        QVERIFY2(std::abs(adcGraph->data()->at(p)->value - volts) <= m.voltsPerCount,
                 qPrintable(QString("point %1: %2 V, expected %3 V")
                                .arg(p)
                                .arg(adcGraph->data()->at(p)->value)
                                .arg(volts)));
        QCOMPARE(quadGraph->data()->at(p)->value, counts);
    }
}

QTEST_MAIN(TestPlotMeasurement)
#include "test_plot_measurement.moc"
