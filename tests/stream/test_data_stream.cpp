/*
 * Drives PlotUSBDataStream through whole runs, using the real interpreter, a dispatcher that only
 * records instructions, and clients and observers that log what reaches them. Packets and
 * instruction results go in as events through QCoreApplication::sendEvent, which runs the handler
 * before it returns, so each check right after a send sees the full effect. Observers log states
 * as ints: 1 after start, 2 once blocks arrive, 0 when the run ends. The slots cover state
 * changes, stop and restart ordering, delivery by channel, counter and averaging handling, failure
 * reporting, unregistering during callbacks, destruction and connection changes.
 */
#include "AcquisitionBlock.h"

#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBPacketStreamEvent.h"
#include "usb/USBRequestEvent.h"

#include <QtTest>

#include <functional>
#include <memory>

namespace {

using testblock::Section;

// Records the instructions; each gets a request id whose result the test hands the stream.
class RecordingDispatcher : public PlotUSBDataStream::IUSBDispatcher
{
public:
    // Instruction names in call order; "stopped" marks the stream reporting a finished run, not an
    // instruction.
    QStringList calls;
    int lastStart = -1;
    int lastStop = -1;
    // A default USBResult counts as success, so by default every instruction goes out. Setting a
    // failure makes start and stop return id -1 with that result.
    USBResult refusal; // a failure here: nothing goes out

    PlotUSBDataStream::Instruction startAcquisition(QObject*) override
    {
        calls << "start";
        if (!refusal.isSuccess())
            return {-1, refusal};
        // Starts and stops share one counter from 701 upwards, so each instruction has its own id
        // for finish() to match.
        lastStart = ++m_nextId;
        return {lastStart, USBResult()};
    }
    PlotUSBDataStream::Instruction stopAcquisition(QObject*) override
    {
        calls << "stop";
        if (!refusal.isSuccess())
            return {-1, refusal};
        lastStop = ++m_nextId;
        return {lastStop, USBResult()};
    }
    void acquisitionStopped() override { calls << "stopped"; }

private:
    int m_nextId = 700;
};

// Only its id matters to the stream.
class InstructionRequest : public USBICommRequest
{
public:
    explicit InstructionRequest(int id)
        : m_id(id)
    {
    }
    bool isRaw() const override { return false; }
    quint8 command() const override { return 0; }
    QByteArray data() const override { return {}; }
    void setReceivedData(const QByteArray&) override {}
    QByteArray receivedData() const override { return {}; }
    USBResult checkReply(quint8) const override { return {}; }
    int getExpectedReturnDataCount() const override { return 0; }
    int id() const override { return m_id; }

private:
    int m_id;
};

// Takes its points when they are delivered, as the plot series do.
class Client : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> points;
    int deliveries = 0;
    int updates = 0;
    int gone = 0;
    std::function<void()> onDelivered;
    std::function<void()> onUpdated;
    std::function<void()> onGone;

    // Taking the points here empties the buffer on every delivery, as a plot series would. The
    // hooks let a test unregister from inside the callback.
    void dataDelivered(PlotChannelBuffer& buffer) override
    {
        ++deliveries;
        points += buffer.takePoints();
        if (onDelivered)
            onDelivered();
    }
    void updated() override
    {
        ++updates;
        if (onUpdated)
            onUpdated();
    }
    void streamGone() override
    {
        ++gone;
        if (onGone)
            onGone();
    }
    QVector<QPointF> processedPoints() const override { return points; }
};

class Observer : public PlotUSBDataStream::IStateObserver
{
public:
    QVector<int> states;
    PlotUSBDataStream* destroyed = nullptr;
    std::function<void(int)> onChanged;

    void stateChanged(int state) override
    {
        states << state;
        if (onChanged)
            onChanged(state);
    }
    // Only the address is kept; the tests compare it and never use it after destruction.
    void streamDestroyed(PlotUSBDataStream* stream) override { destroyed = stream; }
};

// A data stream with the real interpreter at 1 ms, a recording dispatcher and error receiver.
struct Fixture {
    std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    QList<USBResult> failures;
    // Members are destroyed in reverse order, so the stream goes before failures. Anything its
    // failure reporter appends during destruction still lands in a live list.
    PlotUSBDataStream stream;

    Fixture()
    {
        VelmoraDriverSampling sampling;
        // The value 8 matches the period index that testblock::block writes by default.
        sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
        interpreter->setConfiguration(VelmoraDriverInputInterface(), VelmoraDriverAnalogMUX(),
                                      sampling, VelmoraDriverAnalogVoltageRange(),
                                      VelmoraDriverUserData());
        stream.setDispatcher(dispatcher);
        stream.setInterpreter(interpreter);
        stream.setFailureReporter([this](const USBResult& r) { failures.append(r); });
    }

    void send(const QByteArray& payload, const USBResult& result = USBResult())
    {
        USBPacketStreamEvent event(0, payload, result);
        // The packet event carries the payload together with the transfer result, so a failed
        // transfer can be tested with valid data.
        QCoreApplication::sendEvent(&stream, &event);
    }

    // The instruction with this id has been performed (or failed), as the dispatcher reports.
    void finish(int requestId, const USBResult& result = USBResult())
    {
        // The request only supplies the id; the stream matches it against the instruction ids the
        // dispatcher handed out.
        USBRequestEvent event(std::make_shared<InstructionRequest>(requestId), result);
        QCoreApplication::sendEvent(&stream, &event);
    }
};

QByteArray adc1Block(const QVector<quint32>& raw, bool finished = false)
{
    // The descriptor 0x01 reaches clients registered for channel 1, as the channel tests show for
    // 0x04, 0x08, 0x10 and 0x20 too.
    return testblock::block({{0x01, raw}}, finished);
}

QVector<double> yOf(const QVector<QPointF>& points)
{
    QVector<double> ys;
    for (const QPointF& point : points)
        ys << point.y();
    return ys;
}

} // namespace

class TestDataStream : public QObject
{
    Q_OBJECT

private slots:
    void runGoesThroughItsStates();
    void startWhileArmedOrRunningIsIgnored();
    void stopWhileArmedEndsAtOnce();
    void stopWhileRunningWaitsForTheFinishedBlock();
    void eventWhileStoppedIsIgnored();
    void timesContinueAcrossBlocksAndRestart();
    void emptyFinishedBlockEndsTheRun();
    void clientsByChannel();
    void counterClient();
    void averagingCountReachesEveryBuffer();
    void resetClientAndCounter();
    void clearedCounterCountsFromZero();
    void failedPacket_data();
    void failedPacket();
    void malformedBlockEndsTheRunAndIsReported_data();
    void malformedBlockEndsTheRunAndIsReported();
    void unregisteringDuringNotification();
    void observerRestartingSeesStatesInOrder();
    void destructionTellsEveryone();
    void startAfterStopWhileArmedWaitsForTheOldRun();
    void failedStartEndsTheRunAndSaysWhy_data();
    void failedStartEndsTheRunAndSaysWhy();
    void stoppedRunEndsInBoundedTime_data();
    void stoppedRunEndsInBoundedTime();
    void disconnectEndsTheRun();
    void connectStopsTheInstrumentFirst();
};

void TestDataStream::runGoesThroughItsStates()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);

    // Raw 100, 200, 300 arrive as 1.0, 2.0, 3.0. A block ending the run on its own gets "stopped"
    // but no stop instruction. Clients get one delivery per block and a single update when the run
    // ends.
    f.stream.start(1);
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Armed));
    QCOMPARE(f.dispatcher->calls, QStringList{"start"});
    f.send(adc1Block({100, 200}));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Running));
    f.send(adc1Block({300}, true));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stopped"}));
    QCOMPARE(yOf(client.points), (QVector<double>{1.0, 2.0, 3.0}));
    QCOMPARE(client.deliveries, 2);
    QCOMPARE(client.updates, 1);
    QVERIFY(f.failures.isEmpty());
}

void TestDataStream::startWhileArmedOrRunningIsIgnored()
{
    Observer observer;
    Fixture f;
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    // Neither a second start while Armed nor one while Running sends an instruction or notifies
    // observers again.
    f.stream.start(1);
    QCOMPARE(f.dispatcher->calls, QStringList{"start"});
    f.send(adc1Block({1}));
    f.stream.start(1);
    QCOMPARE(f.dispatcher->calls, QStringList{"start"});
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Running));
    QCOMPARE(observer.states, (QVector<int>{1, 2}));
}

void TestDataStream::stopWhileArmedEndsAtOnce()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    // With no block seen yet, stop sends the instruction and ends the run at once, without waiting
    // for the instrument.
    f.stream.stop();
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(client.updates, 1);
    QCOMPARE(observer.states, (QVector<int>{1, 0}));

    // The instrument's late final block belongs to no run.
    f.send(adc1Block({5}, true));
    QCOMPARE(client.deliveries, 0);
    QCOMPARE(observer.states, (QVector<int>{1, 0}));
    // Stop while already Stopped sends nothing, so the call count stays at 3.
    f.stream.stop();
    QCOMPARE(f.dispatcher->calls.size(), 3);
}

void TestDataStream::stopWhileRunningWaitsForTheFinishedBlock()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    f.send(adc1Block({100}));
    // Once blocks are flowing, stop only sends the instruction. The run stays Running, and clients
    // get their update only when the finished block arrives.
    f.stream.stop();
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Running));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop"}));
    QCOMPARE(client.updates, 0);

    // Samples taken before the instrument saw the stop still count.
    f.send(adc1Block({200}));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Running));
    f.send(adc1Block({300}, true));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    QCOMPARE(yOf(client.points), (QVector<double>{1.0, 2.0, 3.0}));
    QCOMPARE(client.updates, 1);
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
}

void TestDataStream::eventWhileStoppedIsIgnored()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.send(adc1Block({1, 2}));
    f.send(adc1Block({3}, true));
    f.send(QByteArray("garbage"));
    // An event type the stream does not handle is sent too, to show it changes nothing either.
    QEvent other(QEvent::Type(QEvent::User + 77));
    QCoreApplication::sendEvent(&f.stream, &other);

    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(client.deliveries, 0);
    QCOMPARE(client.updates, 0);
    QVERIFY(observer.states.isEmpty());
    QVERIFY(f.dispatcher->calls.isEmpty());
    QVERIFY(f.stream.channelBuffer(&client)->points().isEmpty());
    QVERIFY(f.failures.isEmpty());
}

void TestDataStream::timesContinueAcrossBlocksAndRestart()
{
    Client client;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.start(1);
    f.send(adc1Block({1, 2, 3}));
    f.send(adc1Block({4, 5}, true));
    QCOMPARE(client.points.size(), 5);
    // qFuzzyCompare cannot compare against 0.0, so both sides are offset by 1.0. Times run 0 to
    // 0.004 across the two blocks.
    for (int k = 0; k < 5; ++k)
        QVERIFY(qFuzzyCompare(1.0 + client.points.at(k).x(), 1.0 + k * 0.001));

    // A new run starts its clock at zero.
    client.points.clear();
    f.stream.start(1);
    f.send(adc1Block({6}, true));
    QCOMPARE(client.points.size(), 1);
    QCOMPARE(client.points.first().x(), 0.0);
}

void TestDataStream::emptyFinishedBlockEndsTheRun()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    f.send(adc1Block({1, 2}));
    // The finished block has two empty sections, so it ends the run without another delivery.
    f.send(testblock::block({{0x01, {}}, {0x02, {}}}, true));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(client.deliveries, 1);
    QCOMPARE(client.updates, 1);
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stopped"}));
}

void TestDataStream::clientsByChannel()
{
    Client first;
    Client second;
    Client adc2;
    Client quadrature;
    Fixture f;
    f.stream.addClient(&first, 1, false);
    f.stream.addClient(&adc2, 2, false);
    f.stream.addClient(&second, 1, false);
    f.stream.addClient(&quadrature, 4, true);
    f.stream.start(1);
    // Two clients on one channel each get their own delivery with identical points. Clients of
    // channels absent from the block get none, though their buffers already exist.
    f.send(adc1Block({100, 200, 300}));

    QCOMPARE(first.deliveries, 1);
    QCOMPARE(second.deliveries, 1);
    QCOMPARE(yOf(first.points), (QVector<double>{1.0, 2.0, 3.0}));
    QCOMPARE(second.points, first.points);
    QCOMPARE(adc2.deliveries, 0);
    QCOMPARE(quadrature.deliveries, 0);
    QVERIFY(f.stream.channelBuffer(&adc2)->points().isEmpty());
    QVERIFY(f.stream.channelBuffer(&quadrature)->points().isEmpty());

    // A block with sections 0x01 and 0x04 reaches the channel-4 client, but still not the
    // channel-2 one.
    f.send(testblock::block({{0x01, {400}}, {0x04, {9}}}));
    QCOMPARE(quadrature.deliveries, 1);
    QCOMPARE(yOf(quadrature.points), QVector<double>{9});
    QCOMPARE(adc2.deliveries, 0);
}

void TestDataStream::counterClient()
{
    // The stream hands raw counts; the buffer undoes the wrap-arounds across blocks.
    Client client;
    Fixture f;
    f.stream.addClient(&client, 8, true);
    f.stream.start(1);
    // 0 to 65535 wraps down to -1. In the next block 65530 is -6, and 3 jumps by -65527, so it
    // wraps up to 3.
    f.send(testblock::block({{0x08, {0, 65535}}}));
    f.send(testblock::block({{0x08, {65530, 3}}}, true));
    QCOMPARE(yOf(client.points), (QVector<double>{0, -1, -6, 3}));
}

void TestDataStream::averagingCountReachesEveryBuffer()
{
    Client a;
    Client b;
    Fixture f;
    f.stream.addClient(&a, 1, false);
    f.stream.addClient(&b, 16, true);
    // The count given to start reaches every buffer. 100 and 300 give 2.0, and counts 1 and 3 give
    // 2; the third sample of each waits.
    f.stream.start(2);
    QCOMPARE(f.stream.channelBuffer(&a)->averagingCount(), 2);
    QCOMPARE(f.stream.channelBuffer(&b)->averagingCount(), 2);
    f.send(testblock::block({{0x01, {100, 300, 500}}, {0x10, {1, 3, 5}}}));
    QCOMPARE(yOf(a.points), QVector<double>{2.0});
    QCOMPARE(yOf(b.points), QVector<double>{2.0});
}

void TestDataStream::resetClientAndCounter()
{
    Client event1;
    Client event1Again;
    Client event2;
    Fixture f;
    f.stream.addClient(&event1, 16, true);
    f.stream.addClient(&event1Again, 16, true);
    f.stream.addClient(&event2, 32, true);
    f.stream.start(1);
    // 60000 in a first block reads as -5536, which leaves the offset at -65536.
    f.send(testblock::block({{0x10, {60000}}, {0x20, {60000}}}));
    QCOMPARE(f.stream.channelBuffer(&event1)->counterOffset(), -65536.0);

    // resetCounter clears the offset of every buffer on that channel and leaves other channels
    // alone.
    f.stream.resetCounter(16);
    QCOMPARE(f.stream.channelBuffer(&event1)->counterOffset(), 0.0);
    QCOMPARE(f.stream.channelBuffer(&event1Again)->counterOffset(), 0.0);
    QCOMPARE(f.stream.channelBuffer(&event2)->counterOffset(), -65536.0);

    // resetClient returns only this client's buffer to its first-block state; a null client has no
    // buffer.
    f.stream.resetClient(&event2);
    QVERIFY(f.stream.channelBuffer(&event2)->isFirstBlock());
    QCOMPARE(f.stream.channelBuffer(&event2)->counterOffset(), 0.0);
    QVERIFY(!f.stream.channelBuffer(&event1)->isFirstBlock());
    QVERIFY(f.stream.channelBuffer(nullptr) == nullptr);
}

void TestDataStream::clearedCounterCountsFromZero()
{
    // Quadrature 1 has wrapped upwards twice (131072 + 5), event 1 once downwards; clearing
    // quadrature 1 makes its next readings 0, 2 plot as such, and event 1 goes on unwrapping.
    Client quad1;
    Client event1;
    Fixture f;
    f.stream.addClient(&quad1, 4, true);
    f.stream.addClient(&event1, 16, true);
    f.stream.start(1);
    f.send(testblock::block(
        {{0x04, {30000, 60000, 15000, 50000, 5}}, {0x10, {10, 65534, 65532, 65531, 65530}}}));
    // quad1: 30000, then 60000, then 15000, which wraps up to 80536. 50000 gives 115536, and 5
    // wraps up again to 131077. event1: 65534 after 10 wraps down to -2, then -4, -5, -6.
    QCOMPARE(yOf(quad1.points).last(), 131077.0);
    QCOMPARE(yOf(event1.points).last(), -6.0);

    f.stream.resetCounter(4);
    quad1.points.clear();
    event1.points.clear();
    // For event1, 65520 is -16, and 3 falls 65517 below it, so it wraps up to 3.
    f.send(testblock::block({{0x04, {0, 2}}, {0x10, {65520, 3}}}, true));
    QCOMPARE(yOf(quad1.points), (QVector<double>{0, 2}));
    QCOMPARE(yOf(event1.points), (QVector<double>{-16, 3}));
}

// A warning result still has its block decoded. A failure, or an unrecognised code such as 7, ends
// the run.
void TestDataStream::failedPacket_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("runEnds");

    QTest::newRow("warning: decoded") << int(USBResult::Warning) << false;
    QTest::newRow("failure: run ends") << int(USBResult::Failure) << true;
    QTest::newRow("unknown code: run ends") << 7 << true;
}

void TestDataStream::failedPacket()
{
    QFETCH(int, code);
    QFETCH(bool, runEnds);
    Client client;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.start(1);
    f.send(adc1Block({100}), USBResult("link trouble", code));
    // The state is compared as a raw int: 0 when the run ended, 2 when still Running.
    QCOMPARE(f.stream.state(), runEnds ? 0 : 2);
    QCOMPARE(client.deliveries, runEnds ? 0 : 1);
    QCOMPARE(client.updates, runEnds ? 1 : 0);
    if (runEnds)
        QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
}

void TestDataStream::malformedBlockEndsTheRunAndIsReported_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("message");

    // The header is 1+1+1+1+2+1+4 = 11 bytes, so two bytes cannot hold it.
    QTest::newRow("short") << QByteArray("\x02\x01", 2)
                           << "Malformed acquisition block: 2 bytes, shorter than its 11-byte "
                              "header.";
    // One Wide section of 2 samples needs 2 × 4 = 8 bytes, but the sample area holds only 4.
    QTest::newRow("32-bit section past the end")
        << testblock::raw(2, 2, 1, QByteArray(1, char(0x10 | testblock::Wide)), QByteArray(4, 1))
        << "Malformed acquisition block: sections run past the sample area.";
}

void TestDataStream::malformedBlockEndsTheRunAndIsReported()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, message);
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    f.send(adc1Block({100}));
    // The earlier good block has already been delivered; the bad one must end the run with one
    // Failure report carrying the given message.
    f.send(payload);

    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
    // The instrument is told to stop: the program no longer follows the run.
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    QCOMPARE(client.updates, 1);
    QCOMPARE(yOf(client.points), QVector<double>{1.0});
    QCOMPARE(f.failures.size(), 1);
    QCOMPARE(f.failures.first().message(), message);
    QCOMPARE(f.failures.first().code(), int(USBResult::Failure));

    // What follows from the instrument is ignored.
    f.send(adc1Block({200}, true));
    QCOMPARE(client.deliveries, 1);
}

void TestDataStream::unregisteringDuringNotification()
{
    Client selfRemoving;
    Client removedByOther;
    Client remover;
    Client last;
    Observer selfLeaving;
    Observer leaver;
    Observer leftBehind;
    Fixture f;
    f.stream.addClient(&selfRemoving, 1, false);
    f.stream.addClient(&remover, 1, false);
    f.stream.addClient(&removedByOther, 1, false);
    f.stream.addClient(&last, 1, false);
    // Clients are registered in this order. removedByOther only gets no delivery because remover
    // is notified before it.
    selfRemoving.onDelivered = [&] { f.stream.removeClient(&selfRemoving); };
    remover.onDelivered = [&] { f.stream.removeClient(&removedByOther); };
    last.onUpdated = [&] { f.stream.removeClient(&last); };

    f.stream.addStateObserver(&selfLeaving);
    f.stream.addStateObserver(&leaver);
    f.stream.addStateObserver(&leftBehind);
    // selfLeaving leaves on Running, so it never sees the end state 0.
    selfLeaving.onChanged = [&](int state) {
        if (state == 2)
            f.stream.removeStateObserver(&selfLeaving);
    };
    // QSet order is not defined: whichever of the two comes first, the other is not called.
    leaver.onChanged = [&](int state) {
        if (state == 2)
            f.stream.removeStateObserver(&leftBehind);
    };

    f.stream.start(1);
    f.send(adc1Block({100}));
    QCOMPARE(selfRemoving.deliveries, 1);
    QCOMPARE(remover.deliveries, 1);
    QCOMPARE(removedByOther.deliveries, 0);
    QCOMPARE(last.deliveries, 1);
    QVERIFY(f.stream.channelBuffer(&selfRemoving) == nullptr);
    QVERIFY(f.stream.channelBuffer(&removedByOther) == nullptr);

    f.send(adc1Block({200}, true));
    QCOMPARE(selfRemoving.deliveries, 1);
    QCOMPARE(remover.deliveries, 2);
    QCOMPARE(last.deliveries, 2);
    QCOMPARE(last.updates, 1);
    QVERIFY(f.stream.channelBuffer(&last) == nullptr);
    QCOMPARE(selfLeaving.states, (QVector<int>{1, 2}));
    QCOMPARE(leaver.states, (QVector<int>{1, 2, 0}));
    // Whether leftBehind saw state 2 depends on whether it was notified before leaver.
    QVERIFY(leftBehind.states == QVector<int>{1} || leftBehind.states == (QVector<int>{1, 2}));
}

void TestDataStream::observerRestartingSeesStatesInOrder()
{
    // The calibration dialog starts the next run as soon as one ends; every observer still sees
    // the end before the new start.
    Observer restarter;
    Observer watcher;
    Fixture f;
    int restarts = 0;
    // The restart happens only once, from inside the end notification. The counter stops it from
    // restarting every run.
    restarter.onChanged = [&](int state) {
        if (state == 0 && restarts++ == 0)
            f.stream.start(1);
    };
    f.stream.addStateObserver(&restarter);
    f.stream.addStateObserver(&watcher);
    f.stream.start(1);
    f.send(adc1Block({1}, true));
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Armed));
    // Both observers see 0 before the nested start's 1, so the new start does not jump ahead of
    // the end's notification to the others.
    QCOMPARE(restarter.states, (QVector<int>{1, 2, 0, 1}));
    QCOMPARE(watcher.states, (QVector<int>{1, 2, 0, 1}));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stopped", "start"}));
}

void TestDataStream::destructionTellsEveryone()
{
    Client client;
    Client other;
    Observer observer;
    PlotUSBDataStream* address = nullptr;
    {
        Fixture f;
        address = &f.stream;
        f.stream.addClient(&client, 1, false);
        f.stream.addClient(&other, 2, false);
        f.stream.addStateObserver(&observer);
        // A client that unregisters on the way out does not disturb the others.
        client.onGone = [&] { f.stream.removeClient(&client); };
        // The Fixture is destroyed while the run is Armed. Each client gets exactly one
        // streamGone, even the one that removes itself during it.
        f.stream.start(1);
    }
    QCOMPARE(client.gone, 1);
    QCOMPARE(other.gone, 1);
    QCOMPARE(observer.destroyed, address);
}

void TestDataStream::startAfterStopWhileArmedWaitsForTheOldRun()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    // The start is acknowledged, so the later stop acts on a run the instrument knows about.
    f.finish(f.dispatcher->lastStart);
    f.stream.stop();
    const int stopId = f.dispatcher->lastStop;
    f.stream.start(1);
    // Armed for the user, but the start waits until the instrument's old run is over.
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Armed));
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped"}));
    // Only after the stop is acknowledged and the old run's finished block comes does the
    // held-back start go out. The new run's first point is again at time zero.
    f.finish(stopId);

    // The old run's blocks open nothing and reach no client.
    f.send(adc1Block({900, 901}));
    f.send(adc1Block({902}, true));
    QCOMPARE(client.deliveries, 0);
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Armed));
    // Its finished block ended it: now the new start goes out.
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop", "stopped", "start"}));
    f.finish(f.dispatcher->lastStart);
    f.send(adc1Block({100, 200}, true));
    QCOMPARE(yOf(client.points), (QVector<double>{1.0, 2.0}));
    QCOMPARE(client.points.first().x(), 0.0);
    QCOMPARE(observer.states, (QVector<int>{1, 0, 1, 2, 0}));
    QVERIFY(f.failures.isEmpty());
}

void TestDataStream::failedStartEndsTheRunAndSaysWhy_data()
{
    QTest::addColumn<bool>("refusedAtOnce");
    QTest::newRow("instrument refuses") << false;
    QTest::newRow("nothing goes out") << true;
}

// The start fails in two ways: the dispatcher refuses at once with id -1, or the instrument
// reports a failure for the start's id. Either way the run ends with a single failure whose text
// gives the reason.
void TestDataStream::failedStartEndsTheRunAndSaysWhy()
{
    QFETCH(bool, refusedAtOnce);
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    const USBResult busy("Target device is busy", USBResult::Failure);
    if (refusedAtOnce)
        f.dispatcher->refusal = USBResult("No device is open", USBResult::Failure);
    f.stream.start(1);
    if (!refusedAtOnce)
        f.finish(f.dispatcher->lastStart, busy);

    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(observer.states, (QVector<int>{1, 0}));
    QCOMPARE(client.updates, 1);
    QCOMPARE(f.failures.size(), 1);
    QCOMPARE(f.failures.first().text(),
             refusedAtOnce ? QString("No device is open") : QString("Target device is busy"));
    // The next start is not held up by the failed one.
    f.dispatcher->refusal = USBResult();
    if (!refusedAtOnce)
        f.finish(f.dispatcher->lastStop); // the precautionary stop
    f.dispatcher->calls.clear();
    f.stream.start(1);
    // QTRY_COMPARE spins the event loop until the calls match or it times out, so a start released
    // later by a timer still passes.
    if (!refusedAtOnce)
        QTRY_COMPARE(f.dispatcher->calls, QStringList{"start"});
    else
        QCOMPARE(f.dispatcher->calls, QStringList{"start"});
}

void TestDataStream::stoppedRunEndsInBoundedTime_data()
{
    QTest::addColumn<bool>("stopFails");
    QTest::newRow("stop times out") << true;
    QTest::newRow("stop acknowledged, no finished block") << false;
}

void TestDataStream::stoppedRunEndsInBoundedTime()
{
    QFETCH(bool, stopFails);
    Client client;
    Observer observer;
    Fixture f;
    // With a 10 ms grace, QTRY_COMPARE below waits only briefly for the run to end without a
    // finished block.
    f.stream.setStopGraceMs(10);
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    f.finish(f.dispatcher->lastStart);
    f.send(adc1Block({100}));
    f.stream.stop();
    f.stream.stop(); // asked once is enough
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stop"}));
    f.finish(f.dispatcher->lastStop,
             stopFails ? USBResult("Communication timed out", USBResult::Failure) : USBResult());
    // Whether the stop failed or was acknowledged, the run ends once the grace passes. Only the
    // failed stop is reported.
    QTRY_COMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
    QCOMPARE(client.updates, 1);
    QCOMPARE(f.failures.size(), stopFails ? 1 : 0);

    // A new run starts and measures.
    client.points.clear();
    f.stream.start(1);
    QCOMPARE(f.dispatcher->calls.last(), QString("start"));
    f.finish(f.dispatcher->lastStart);
    f.send(adc1Block({300}, true));
    QCOMPARE(yOf(client.points), QVector<double>{3.0});
}

void TestDataStream::disconnectEndsTheRun()
{
    Client client;
    Observer observer;
    Fixture f;
    f.stream.addClient(&client, 1, false);
    f.stream.addStateObserver(&observer);
    f.stream.start(1);
    f.send(adc1Block({100}));
    // Losing the connection ends the run at once without a stop instruction. The start's late
    // failure result is not reported either.
    f.stream.connectionChanged(false);
    QCOMPARE(f.stream.state(), int(PlotUSBDataStream::Stopped));
    QCOMPARE(observer.states, (QVector<int>{1, 2, 0}));
    QCOMPARE(client.updates, 1);
    // Nothing is sent to an instrument that is gone.
    QCOMPARE(f.dispatcher->calls, (QStringList{"start", "stopped"}));
    // A late result of the old connection changes nothing.
    f.finish(f.dispatcher->lastStart, USBResult("Communication timed out", USBResult::Failure));
    QVERIFY(f.failures.isEmpty());
}

void TestDataStream::connectStopsTheInstrumentFirst()
{
    Client client;
    Fixture f;
    f.stream.setStopGraceMs(10);
    f.stream.addClient(&client, 1, false);
    // On connecting, a stop goes out first. A start requested meanwhile is held, and blocks still
    // streaming from before are dropped.
    f.stream.connectionChanged(true);
    QCOMPARE(f.dispatcher->calls, QStringList{"stop"});
    f.stream.start(1);
    QCOMPARE(f.dispatcher->calls, QStringList{"stop"});
    // Still streaming from the earlier connection: dropped.
    f.send(adc1Block({900}));
    // The stop is acknowledged but no finished block follows, so the start goes out once the 10 ms
    // grace passes.
    f.finish(f.dispatcher->lastStop);
    QCOMPARE(client.deliveries, 0);
    // No finished block comes (the instrument was idle after all): the grace lets the start go.
    QTRY_COMPARE(f.dispatcher->calls, (QStringList{"stop", "start"}));
    f.finish(f.dispatcher->lastStart);
    f.send(adc1Block({100}, true));
    QCOMPARE(yOf(client.points), QVector<double>{1.0});
}

QTEST_GUILESS_MAIN(TestDataStream)
#include "test_data_stream.moc"
