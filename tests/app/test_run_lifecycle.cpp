// Measurements through the main window's wiring and the whole stack below it, across the things
// that end runs early: a stop while armed, a refused start, a block that does not fit, a lost
// or dropped connection. The instrument runs on a manual clock, so that what it streams, and
// when, is the test's to decide.
#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "device/VelmoraDriverCommRequest.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBDevice.h"

#include <QMessageBox>
#include <QStatusBar>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

class Series : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> points;
    void dataDelivered(PlotChannelBuffer& buffer) override { points += buffer.takePoints(); }
    void updated() override {}
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return points; }
};

class Observer : public PlotUSBDataStream::IStateObserver
{
public:
    QVector<int> states;
    void stateChanged(int state) override { states << state; }
    void streamDestroyed(PlotUSBDataStream*) override {}
};

constexpr int Adc1 = 1;
constexpr int Samples = 150;

struct Program {
    TestBus bus;
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    std::shared_ptr<sim::VirtualInstrument> instrument =
        bus.plug("QXah00301", 0x11, "Strovak-u", clock);
    VelmoraMainWindow window;
    Series adc1;
    Observer observer;

    Program()
    {
        stream().addClient(&adc1, Adc1, false);
        stream().addStateObserver(&observer);
    }

    ~Program()
    {
        stream().removeClient(&adc1);
        stream().removeStateObserver(&observer);
    }

    PlotUSBDataStream& stream() { return window.dataStream(); }
    USBConnectionState& state() { return window.connectionState(); }

    void firmware(const std::function<void(Firmware&)>& f)
    {
        QVERIFY(Firmware::withFirmware(*instrument, f));
    }

    bool acquiring()
    {
        bool running = false;
        firmware([&](Firmware& f) { running = f.isAcquiring(); });
        return running;
    }

    // Connects as the user does and waits for the read-back; the interpreter then decodes with
    // the configuration the instrument has (as the measurement tab sets it up).
    void connect()
    {
        state().onTimeout();
        QCOMPARE(state().availableDevices().size(), 1);
        const USBResult result = state().open(state().availableDevices().first());
        QVERIFY2(result.isSuccess(), qPrintable(result.text()));
        QTRY_VERIFY(window.dispatcher()->canSend(&window.document(),
                                                 VelmoraDriverCommRequest::ReadExtModules));
        VelmoraDocument& d = window.document();
        d.sampling().setValue(VelmoraDriverSampling::SampleCount, Samples);
        d.sampling().setValue(VelmoraDriverSampling::Trigger, 0);
        window.interpreter()->setConfiguration(d.inputInterface(), d.analogMux(), d.sampling(),
                                               d.voltageRange(), d.userData());
    }

    // Moves the instrument's clock on while the worker and the event loop catch up.
    bool runUntil(const std::function<bool()>& done, int steps = 5000)
    {
        for (int step = 0; step < steps && !done(); ++step) {
            clock->advanceUs(2000);
            QTest::qWait(1);
        }
        return done();
    }

    // One complete run: exactly its own samples, 1 ms apart from zero.
    void measure()
    {
        adc1.points.clear();
        stream().start(1);
        QVERIFY(runUntil([&] { return stream().state() == PlotUSBDataStream::Running; }));
        QVERIFY(runUntil([&] { return stream().state() == PlotUSBDataStream::Stopped; }));
        verifyOwnSamples();
    }

    void verifyOwnSamples()
    {
        QCOMPARE(adc1.points.size(), Samples);
        for (int k = 0; k < Samples; ++k) {
            QVERIFY2(std::abs(adc1.points.at(k).x() - k * 0.001) < 1e-9,
                     qPrintable(QString("sample %1 at %2 s").arg(k).arg(adc1.points.at(k).x())));
        }
    }

    bool errorBoxOpen()
    {
        const auto boxes = window.homeTab()->findChildren<QMessageBox*>();
        return std::any_of(boxes.cbegin(), boxes.cend(),
                           [](QMessageBox* box) { return box->isVisible(); });
    }
};

} // namespace

class TestRunLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void measureAgainAfterLosingTheInstrumentMidRun_data();
    void measureAgainAfterLosingTheInstrumentMidRun();
    void startAfterStopWhileArmedGetsOnlyItsOwnSamples();
    void refusedStartIsReported();
    void blockThatDoesNotFitEndsTheRunNotTheConnection();
};

void TestRunLifecycle::measureAgainAfterLosingTheInstrumentMidRun_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("unplugged and plugged in again") << true;
    QTest::newRow("disconnected while it goes on acquiring") << false;
}

void TestRunLifecycle::measureAgainAfterLosingTheInstrumentMidRun()
{
    QFETCH(bool, unplug);
    Program p;
    p.connect();
    p.window.document().sampling().setValue(VelmoraDriverSampling::SampleCount, 60000);
    p.stream().start(1);
    QVERIFY(p.runUntil([&] { return p.adc1.points.size() >= 100; }));

    if (unplug) {
        p.bus.bus->unplug(p.instrument);
        p.state().onTimeout();
    } else {
        p.state().close();
    }
    // The run ends with the connection, not never.
    QVERIFY(!p.state().isOpen());
    QCOMPARE(p.stream().state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(p.observer.states.last(), 0);

    if (unplug) {
        p.bus.bus->plug(p.instrument);
    } else {
        // Still streaming into the chip; the purge at the next open cuts a frame in two.
        QVERIFY(p.acquiring());
        p.clock->advanceMs(100);
        p.instrument->cutFrameAtNextPurge(5);
    }
    p.connect();
    p.measure();
    QVERIFY(!p.acquiring());
    QVERIFY(p.state().isOpen());
    QVERIFY(!p.errorBoxOpen());
}

void TestRunLifecycle::startAfterStopWhileArmedGetsOnlyItsOwnSamples()
{
    Program p;
    p.connect();
    p.measure(); // the instrument is idle, nothing is left over from the connect

    p.adc1.points.clear();
    p.stream().start(1);
    QTRY_VERIFY(p.acquiring());
    // Samples are taken, but no block has gone out yet: the run is still armed.
    p.clock->advanceMs(20);
    QCOMPARE(p.stream().state(), int(PlotUSBDataStream::Armed));
    p.stream().stop();
    QCOMPARE(p.stream().state(), int(PlotUSBDataStream::Stopped));
    p.stream().start(1);
    QVERIFY(p.runUntil([&] { return p.stream().state() == PlotUSBDataStream::Running; }));
    QVERIFY(p.runUntil([&] { return p.stream().state() == PlotUSBDataStream::Stopped; }));
    p.verifyOwnSamples();
}

void TestRunLifecycle::refusedStartIsReported()
{
    Program p;
    p.connect();
    p.firmware(
        [](Firmware& f) { f.forceReplyCode(VelmoraDriverCommRequest::StartAcquisition, 2, 1); });
    p.stream().start(1);
    QVERIFY(p.runUntil([&] { return p.stream().state() == PlotUSBDataStream::Stopped; }));
    QTRY_COMPARE(p.window.statusBar()->currentMessage(),
                 QString("Operation failed: Target device is busy"));
    QVERIFY(p.state().isOpen());
    // The next start measures.
    p.measure();
}

void TestRunLifecycle::blockThatDoesNotFitEndsTheRunNotTheConnection()
{
    Program p;
    p.connect();
    p.window.document().sampling().setValue(VelmoraDriverSampling::SampleCount, 60000);
    p.stream().start(1);
    QVERIFY(p.runUntil([&] { return !p.adc1.points.isEmpty(); }));
    p.firmware([](Firmware& f) { f.injectStreamPacket(0, QByteArray(5, '\x01')); });
    QVERIFY(p.runUntil([&] { return p.stream().state() == PlotUSBDataStream::Stopped; }));
    QCOMPARE(p.window.statusBar()->currentMessage(),
             QString("Operation failed: Malformed acquisition block: 5 bytes, shorter than its "
                     "11-byte header."));
    QVERIFY(p.state().isOpen());
    QVERIFY(!p.errorBoxOpen());
    QVERIFY(p.runUntil([&] { return !p.acquiring(); }));

    p.window.document().sampling().setValue(VelmoraDriverSampling::SampleCount, Samples);
    p.measure();
}

QTEST_MAIN(TestRunLifecycle)
#include "test_run_lifecycle.moc"
