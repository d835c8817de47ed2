// Measurements through the whole stack: the virtual instrument acquires on its clock, the packet
// protocol's worker reads its stream, and the data stream decodes the blocks into the channel
// buffers of its clients.
#include "support/EventRecorder.h"
#include "support/LinkDispatcher.h"
#include "support/TestLink.h"

#include "device/VelmoraDriverCommRequest.h"
#include "sim/VirtualAcquisition.h"
#include "sim/VirtualSignals.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// Takes its points as they come, as a plot series does.
class Series : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> points;

    void dataDelivered(PlotChannelBuffer& buffer) override { points += buffer.takePoints(); }
    void updated() override {}
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return points; }
};

constexpr int Adc1 = 1;
constexpr int Quadrature1 = 4;
constexpr int Quadrature2 = 8;
constexpr qint64 StartUs = 5000000;
constexpr qint64 PeriodUs = 1000;

struct Measurement : TestLink<> {
    std::shared_ptr<sim::ManualClock> clock;
    Replies replies;
    QList<USBResult> failures;
    std::shared_ptr<LinkDispatcher> dispatcher = std::make_shared<LinkDispatcher>(driver, replies);
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    Series adc1;
    Series quadrature1;
    Series quadrature2;
    PlotUSBDataStream stream;
    // What the instrument's inputs see, from its own model of the bench.
    std::unique_ptr<sim::VirtualSignals> bench;

    explicit Measurement(
        std::shared_ptr<sim::ManualClock> manualClock = std::make_shared<sim::ManualClock>())
        : TestLink(manualClock)
        , clock(std::move(manualClock))
    {
        open();
        protocol->registerStreamReceiver(0, &stream);
        stream.setDispatcher(dispatcher);
        stream.setInterpreter(interpreter);
        stream.setFailureReporter([this](const USBResult& r) { failures.append(r); });
        stream.addClient(&adc1, Adc1, false);
        stream.addClient(&quadrature1, Quadrature1, true);
        stream.addClient(&quadrature2, Quadrature2, true);
    }

    ~Measurement() { protocol->unregisterStreamReceiver(0); }

    void firmware(const std::function<void(Firmware&)>& f)
    {
        QVERIFY(Firmware::withFirmware(*instrument, f));
    }

    QByteArray exchange(int instruction, const QByteArray& data = {})
    {
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
        request->setData(data);
        const USBResult result = driver.sendRequest(request);
        if (!result.isSuccess())
            qWarning("instruction %x: %s", instruction, qPrintable(result.text()));
        return request->receivedData();
    }

    // ADC 1 (the DAC looped back) and both encoders at 1 ms, configured and read back as the
    // program does before a measurement; the interpreter gets the instrument's blocks.
    void configure(int sampleCount)
    {
        QByteArray powerOnInputs;
        QByteArray dac;
        firmware([&](Firmware& f) {
            powerOnInputs = f.block(Firmware::Block::InputInterface);
            dac = f.block(Firmware::Block::Dac);
        });
        VelmoraDriverInputInterface inputs;
        inputs.setValue(VelmoraDriverInputInterface::DigitalInputFunctions,
                        QVariantList{16, 17, 18, 19});
        inputs.setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                        Adc1 | Quadrature1 | Quadrature2);
        exchange(VelmoraDriverCommRequest::WriteInputInterface, inputs.toBytes());
        // The instrument's front end reads a few counts off zero; the calibration that it keeps
        // for the program says how many. One left out or misapplied shows.
        VelmoraDriverUserData calibration;
        for (int range = 0; range < VelmoraDriverUserData::RangeCount; ++range) {
            for (int period : VelmoraDriverUserData::CalibratedPeriods)
                calibration.setZeroOffset(
                    0, range, period, sim::VirtualAcquisition::zeroOffsetCounts(0, range, period));
        }
        exchange(VelmoraDriverCommRequest::WriteUserData, calibration.toBytes());

        const auto ranges = VelmoraDriverAnalogVoltageRange::fromBytes(
            exchange(VelmoraDriverCommRequest::ReadAnalogVoltageRange));
        const auto mux =
            VelmoraDriverAnalogMUX::fromBytes(exchange(VelmoraDriverCommRequest::ReadAnalogMux));
        const auto userData =
            VelmoraDriverUserData::fromBytes(exchange(VelmoraDriverCommRequest::ReadUserData));
        QVERIFY(ranges && mux && userData);
        dispatcher->sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
        dispatcher->sampling.setValue(VelmoraDriverSampling::SampleCount, sampleCount);
        interpreter->setConfiguration(inputs, *mux, dispatcher->sampling, *ranges, *userData);

        // The counters run from power-on; the start routes the encoders anew.
        bench = std::make_unique<sim::VirtualSignals>(powerOnInputs, dac);
        bench->configure(inputs.toBytes(), dac, StartUs);
        m_voltsPerCount = ranges->voltsPerCount(VelmoraDriverAnalogVoltageRange::Adc1Range);
    }

    // Starts at StartUs on the instrument's clock, which stands still until the start is
    // acknowledged, so that sample k is taken at StartUs + k ms.
    void start()
    {
        clock->advanceUs(StartUs - clock->nowUs());
        stream.start(1);
        QTRY_COMPARE(replies.requests.size(), 1);
        QVERIFY(replies.requests.first().result.isSuccess());
    }

    // Moves the instrument's clock on while the worker and the event loop catch up.
    bool runUntil(const std::function<bool()>& done, int steps = 20000)
    {
        for (int step = 0; step < steps && !done(); ++step) {
            clock->advanceUs(2000);
            QTest::qWait(1);
        }
        return done();
    }

    // Every series holds samples 0 .. count - 1 in order, each as the bench had it.
    void verifySamples(int count)
    {
        QCOMPARE(adc1.points.size(), count);
        QCOMPARE(quadrature1.points.size(), count);
        QCOMPARE(quadrature2.points.size(), count);
        for (int k = 0; k < count; ++k) {
            const qint64 t = StartUs + k * PeriodUs;
            const double seconds = k * PeriodUs / 1e6;
            for (const Series* series : {&adc1, &quadrature1, &quadrature2}) {
                QVERIFY2(std::abs(series->points.at(k).x() - seconds) < 1e-9,
                         qPrintable(QString("sample %1 at %2 s")
                                        .arg(k)
                                        .arg(series->points.at(k).x(), 0, 'g', 12)));
            }
            const double volts = bench->dacVolts(t, 0.0);
            // Within the noise of 16 conversions and the calibration's tenth of a count.
            QVERIFY2(std::abs(adc1.points.at(k).y() - volts) <=
                         (sim::VirtualAcquisition::NoiseCounts + 0.2) * m_voltsPerCount,
                     qPrintable(QString("ADC 1 sample %1: %2 V, expected %3 V")
                                    .arg(k)
                                    .arg(adc1.points.at(k).y())
                                    .arg(volts)));
            QCOMPARE(qint64(quadrature1.points.at(k).y()),
                     bench->counterValue(sim::VirtualSignals::Quadrature1, t));
            QCOMPARE(qint64(quadrature2.points.at(k).y()),
                     bench->counterValue(sim::VirtualSignals::Quadrature2, t));
        }
    }

private:
    double m_voltsPerCount = 0.0;
};

} // namespace

class TestStreamAcquisition : public QObject
{
    Q_OBJECT

private slots:
    void measurementArrivesInFull();
    void stopMidwayKeepsEverySampleUpToTheEnd();
    void malformedBlockEndsTheRun();
};

void TestStreamAcquisition::measurementArrivesInFull()
{
    Measurement m;
    const int count = 300;
    m.configure(count);
    m.start();
    QVERIFY(m.runUntil([&] { return m.stream.state() == PlotUSBDataStream::Stopped; }));
    QCOMPARE(m.dispatcher->calls, (QStringList{"start", "stopped"}));
    m.verifySamples(count);
    // Encoder 2 turns backwards from zero: its register wraps at once, the points do not.
    QVERIFY(m.quadrature2.points.last().y() < -100);
    QVERIFY(m.failures.isEmpty());
}

void TestStreamAcquisition::stopMidwayKeepsEverySampleUpToTheEnd()
{
    Measurement m;
    m.configure(1000);
    m.start();
    QVERIFY(m.runUntil([&] { return m.adc1.points.size() >= 120; }));
    m.stream.stop();
    QCOMPARE(m.stream.state(), int(PlotUSBDataStream::Running));
    QVERIFY(m.runUntil([&] { return m.stream.state() == PlotUSBDataStream::Stopped; }));
    QCOMPARE(m.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    const int taken = m.adc1.points.size();
    QVERIFY2(taken >= 120 && taken < 1000, qPrintable(QString::number(taken)));
    m.verifySamples(taken);
}

void TestStreamAcquisition::malformedBlockEndsTheRun()
{
    Measurement m;
    m.configure(1000);
    m.start();
    QVERIFY(m.runUntil([&] { return !m.adc1.points.isEmpty(); }));
    m.firmware([](Firmware& f) { f.injectStreamPacket(0, QByteArray(5, '\x01')); });
    QVERIFY(m.runUntil([&] { return m.stream.state() == PlotUSBDataStream::Stopped; }));

    QCOMPARE(m.failures.size(), 1);
    QCOMPARE(m.failures.first().message(),
             QString("Malformed acquisition block: 5 bytes, shorter than its 11-byte header."));
    QCOMPARE(m.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    // The instrument was told to stop and did.
    QTRY_COMPARE(m.replies.requests.size(), 2);
    QVERIFY(m.replies.requests.last().result.isSuccess());
    bool acquiring = true;
    m.firmware([&](Firmware& f) { acquiring = f.isAcquiring(); });
    QVERIFY(!acquiring);
    // Its final block came to a stream that no longer listens.
    const int kept = m.adc1.points.size();
    m.runUntil([] { return false; }, 50);
    QCOMPARE(m.adc1.points.size(), kept);
}

QTEST_GUILESS_MAIN(TestStreamAcquisition)
#include "test_stream_acquisition.moc"
