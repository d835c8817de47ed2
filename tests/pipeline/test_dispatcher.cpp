/*
 * Tests VelmoraRequestDispatcher against a virtual instrument on a TestBus. The Connected fixture
 * plugs the instrument, opens it through USBConnectionState and binds the dispatcher to a
 * VelmoraDocument. Requests go out through send with a sender object and a description. The
 * dispatcher blocks the same command from the same sender while one is in flight, then posts a
 * USBRequestEvent to that sender when it finishes; Recorder collects these events. Firmware hooks
 * delay replies or force reply codes, and the fixture reads back which commands the firmware
 * received and which blocks it holds. QTRY_ macros spin the event loop until replies have been
 * handled.
 */
#include "support/TestBus.h"

#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraDocument.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBRequestEvent.h"

#include <QtTest>

namespace {

using Firmware = sim::VirtualStrovakFirmware;
using Request = VelmoraDriverCommRequest;

// The program's side wired as the main window wires it, connected to one virtual instrument.
struct Connected {
    // Members are built in declaration order, so bus must come before instrument, which is plugged
    // into it. Destruction runs in reverse, so the dispatcher goes first.
    TestBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument = bus.plug();
    USBConnectionState state;
    VelmoraDocument document;
    VelmoraRequestDispatcher dispatcher;

    Connected()
    {
        dispatcher.setContext(&document, &state);
        // first() needs the filtered device list to be non-empty. qFatal stops the whole test run,
        // since no test here makes sense without a connection.
        if (!state.open(USBDriver::listDevices(true).first()).isSuccess())
            qFatal("cannot connect to the virtual instrument");
    }

    // Command codes in arrival order, accumulated since connecting. Later checks compare whole
    // histories, for example three codes after three reads.
    QVector<quint8> commandsReceived()
    {
        QVector<quint8> commands;
        Firmware::withFirmware(*instrument, [&](Firmware& firmware) {
            for (const auto& frame : firmware.receivedRequests())
                commands.append(frame.code());
        });
        return commands;
    }

    // The firmware's current bytes for one block, in the same form as a document block's toBytes.
    QByteArray instrumentBlock(Firmware::Block block)
    {
        QByteArray bytes;
        Firmware::withFirmware(*instrument,
                               [&](Firmware& firmware) { bytes = firmware.block(block); });
        return bytes;
    }

    // Each call makes a new request object, so every request has its own id.
    std::shared_ptr<Request> request(int instruction, const QByteArray& data = {})
    {
        auto r = std::make_shared<Request>(instruction);
        r->setData(data);
        return r;
    }
};

// A sender that keeps what the dispatcher tells it about its finished requests.
class Recorder : public QObject
{
public:
    VelmoraRequestDispatcher* dispatcher = nullptr;
    QList<USBResult> results;
    QList<int> ids;
    QStringList descriptions;

protected:
    // Only USBRequestEvent is recorded. The description is looked up while the event is being
    // delivered, so it shows whether the dispatcher still holds it at that moment.
    void customEvent(QEvent* event) override
    {
        if (event->type() != USBRequestEvent::EventType)
            return;
        // The type check above is what the static_cast relies on.
        auto* finished = static_cast<USBRequestEvent*>(event);
        results << finished->result();
        ids << finished->request()->id();
        if (dispatcher)
            descriptions << dispatcher->description(finished->request()->id());
    }
};

// A block observer that counts.
template <class Block> struct BlockCounter : Block::IBlockObserver {
    // Counts blockChanged calls only; destruction notices are ignored.
    int changed = 0;
    void blockChanged(Block*) override { ++changed; }
    void blockDestroyed(Block*) override {}
};

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void readBackBringsTheInstrumentsConfiguration();
    void duplicateCommandsAreHeldBack();
    void failedReplyReleasesAndChangesNothing();
    void peakPeakReadBackRaisesThePeriod();
    void uploadSendsTheDocument();
    void startAndStopReportToTheirOriginator();
    void withoutConnection();
    void finishedRequestsReachTheirOriginator_data();
    void finishedRequestsReachTheirOriginator();
    void goneOrForgottenOriginatorsGetNothing();
};

void TestDispatcher::readBackBringsTheInstrumentsConfiguration()
{
    Connected c;
    BlockCounter<VelmoraDriverDAC> dacObserver;
    c.document.dac().addBlockObserver(&dacObserver);
    c.document.readBack(c.dispatcher);
    // ExtModules is the last read of the sequence, so once it can be sent again the whole
    // read-back has finished.
    QTRY_VERIFY(c.dispatcher.canSend(&c.document, Request::ReadExtModules));

    // Eight reads in a fixed order, one per block.
    QCOMPARE(c.commandsReceived(),
             (QVector<quint8>{0x44, 0x43, 0x42, 0x40, 0x45, 0x41, 0x47, 0x48}));
    // Every block now holds exactly what the instrument holds.
    QCOMPARE(c.document.dac().toBytes(), c.instrumentBlock(Firmware::Block::Dac));
    QCOMPARE(c.document.pwm().toBytes(), c.instrumentBlock(Firmware::Block::Pwm));
    QCOMPARE(c.document.analogMux().toBytes(), c.instrumentBlock(Firmware::Block::AnalogMux));
    QCOMPARE(c.document.inputInterface().toBytes(),
             c.instrumentBlock(Firmware::Block::InputInterface));
    QCOMPARE(c.document.sampling().toBytes(), c.instrumentBlock(Firmware::Block::Sampling));
    QCOMPARE(c.document.voltageRange().toBytes(),
             c.instrumentBlock(Firmware::Block::VoltageRanges));
    QCOMPARE(c.document.userData().toBytes(), c.instrumentBlock(Firmware::Block::UserData));
    QCOMPARE(c.document.extModule().toBytes(),
             c.instrumentBlock(Firmware::Block::ExtensionModules));
    // ... and it differs from the defaults, so the read-back did something.
    QVERIFY(c.document.dac().toBytes() != VelmoraDriverDAC().toBytes());
    QCOMPARE(c.document.dac().value(VelmoraDriverDAC::DacFrequency).toInt(), 50);
    QCOMPARE(c.document.sampling().value(VelmoraDriverSampling::SampleCount).toInt(), 1000);
    // The DAC observer sees exactly one change notice for the whole read-back.
    QCOMPARE(dacObserver.changed, 1);
    c.document.dac().removeBlockObserver(&dacObserver);
}

void TestDispatcher::duplicateCommandsAreHeldBack()
{
    Connected c;
    QObject first, second;
    // Hold the replies back so that the requests stay in flight.
    Firmware::withFirmware(*c.instrument, [](Firmware& f) { f.delayReply(0x44, 300 * 1000); });
    // canSend is tracked per sender and per command. Only the pair (first, ReadDac) is blocked;
    // another sender or another command still goes through.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &first, "DAC").isSuccess());
    QVERIFY(!c.dispatcher.canSend(&first, Request::ReadDac));
    QVERIFY(c.dispatcher.canSend(&second, Request::ReadDac));
    QVERIFY(c.dispatcher.canSend(&first, Request::ReadPwm));
    // The same command from the same sender: success, and nothing goes out.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &first, QString()).isSuccess());
    // From another sender it does go out.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &second, QString()).isSuccess());
    // 5000 ms allows for the delayed replies.
    QTRY_VERIFY_WITH_TIMEOUT(c.dispatcher.canSend(&first, Request::ReadDac) &&
                                 c.dispatcher.canSend(&second, Request::ReadDac),
                             5000);
    // Only two DAC reads reached the firmware, because the duplicate from first was dropped while
    // it succeeded.
    QCOMPARE(c.commandsReceived(), (QVector<quint8>{0x44, 0x44}));

    // After the reply the sender may ask again.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &first, QString()).isSuccess());
    // The third read has now been answered, so the firmware's history holds three codes.
    QTRY_VERIFY_WITH_TIMEOUT(c.dispatcher.canSend(&first, Request::ReadDac), 5000);
    QCOMPARE(c.commandsReceived().size(), 3);

    // clearPending forgets requests in flight.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &first, QString()).isSuccess());
    // clearPending drops the in-flight record at once, without waiting for the reply.
    c.dispatcher.clearPending();
    QVERIFY(c.dispatcher.canSend(&first, Request::ReadDac));
}

void TestDispatcher::failedReplyReleasesAndChangesNothing()
{
    Connected c;
    const QByteArray before = c.document.dac().toBytes();
    QObject widget;
    // The reply to 0x44 is forced to a non-success code. The pending record must still be
    // released, and the document must stay unchanged.
    Firmware::withFirmware(*c.instrument, [](Firmware& f) { f.forceReplyCode(0x44, 2, 1); });
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &widget, QString()).isSuccess());
    QTRY_VERIFY(c.dispatcher.canSend(&widget, Request::ReadDac));
    QCOMPARE(c.document.dac().toBytes(), before);
}

void TestDispatcher::peakPeakReadBackRaisesThePeriod()
{
    Connected c;
    // The instrument measures ADC 2 peak-to-peak at the shortest period.
    Firmware::withFirmware(*c.instrument, [](Firmware& f) {
        // These firmware block bytes are expected to read back as Adc2Mode 2, the peak-to-peak
        // mode.
        f.setBlock(Firmware::Block::AnalogMux, QByteArray::fromHex("01010102"));
    });
    // Starts from the shortest period. Reading a peak-to-peak mux back must turn on PeakPeakActive
    // and raise the period to at least 11.
    c.document.sampling().setValue(VelmoraDriverSampling::SamplePeriod, 0);
    // The document itself is the sender, as the read-back and upload sequences use it.
    QVERIFY(c.dispatcher.send(c.request(Request::ReadAnalogMux), &c.document, {}).isSuccess());
    QTRY_VERIFY(c.dispatcher.canSend(&c.document, Request::ReadAnalogMux));
    QCOMPARE(c.document.analogMux().value(VelmoraDriverAnalogMUX::Adc2Mode).toInt(), 2);
    QCOMPARE(c.document.sampling().value(VelmoraDriverSampling::PeakPeakActive), QVariant(true));
    QVERIFY(c.document.sampling().value(VelmoraDriverSampling::SamplePeriod).toInt() >= 11);
}

void TestDispatcher::uploadSendsTheDocument()
{
    Connected c;
    VelmoraDocument& d = c.document;
    d.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 15000);
    d.dac().setValue(VelmoraDriverDAC::DacAmplitude, 1.5);
    d.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc1Range, 4);
    // Snapshots of the document's blocks, taken before upload, to compare on both the firmware and
    // the document side afterwards.
    const QByteArray pwm = d.pwm().toBytes();
    const QByteArray dac = d.dac().toBytes();
    const QByteArray ranges = d.voltageRange().toBytes();

    d.upload(c.dispatcher);
    // The last read-back in the upload sequence is ExtModules, so waiting for it waits for the
    // whole upload.
    QTRY_VERIFY(c.dispatcher.canSend(&d, Request::ReadExtModules));
    QCOMPARE(c.commandsReceived().mid(0, 5), (QVector<quint8>{0x20, 0x21, 0x22, 0x23, 0x24}));
    // Five writes, then every block read back but the sampling: the instrument only learns a
    // sampling with a start, so its own would replace the document's.
    QCOMPARE(c.commandsReceived().size(), 12);
    // Five writes plus seven reads make the twelve; ReadSampling must be the one read left out.
    QVERIFY(!c.commandsReceived().contains(Request::ReadSampling));
    QCOMPARE(c.instrumentBlock(Firmware::Block::Pwm), pwm);
    QCOMPARE(c.instrumentBlock(Firmware::Block::Dac), dac);
    QCOMPARE(c.instrumentBlock(Firmware::Block::VoltageRanges), ranges);
    // Read back afterwards: the document shows what the instrument accepted.
    QCOMPARE(d.pwm().toBytes(), pwm);
    QCOMPARE(d.pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 15000);
}

void TestDispatcher::startAndStopReportToTheirOriginator()
{
    Connected c;
    c.document.sampling().setValue(VelmoraDriverSampling::SampleCount, 5);
    Recorder stream;
    // startAcquisition returns both a result and the id of the request it sent, so the recorded
    // ids can be matched to it.
    const auto start = c.dispatcher.startAcquisition(&stream);
    QVERIFY(start.result.isSuccess());
    QTRY_COMPARE(stream.results.size(), 1);
    const auto stop = c.dispatcher.stopAcquisition(&stream);
    QTRY_COMPARE(stream.results.size(), 2);
    // Start and stop each post one event to the recorder, in the order they were sent.
    QCOMPARE(stream.ids, (QList<int>{start.requestId, stop.requestId}));
    QCOMPARE(c.commandsReceived(), (QVector<quint8>{0x25, 0x29}));
    // The instrument's sampling block now equals the document's, as the document stood when start
    // was sent.
    QCOMPARE(c.instrumentBlock(Firmware::Block::Sampling), c.document.sampling().toBytes());
}

void TestDispatcher::withoutConnection()
{
    TestBus bus;
    USBConnectionState state;
    VelmoraDocument document;
    VelmoraRequestDispatcher dispatcher;
    // No device is opened on the state here.
    dispatcher.setContext(&document, &state);
    QObject sender;
    // send fails with "No device is open", yet it still records the request as pending.
    const USBResult result =
        dispatcher.send(std::make_shared<Request>(Request::ReadDac), &sender, QString());
    QCOMPARE(result.text(), QString("No device is open"));
    // Nothing will ever answer it: the record stays until the next connect clears it.
    QVERIFY(!dispatcher.canSend(&sender, Request::ReadDac));
    // Only clearPending releases a record that no reply will ever clear.
    dispatcher.clearPending();
    QVERIFY(dispatcher.canSend(&sender, Request::ReadDac));
}

// -1 means no forced reply code, so the write succeeds. Any forced code must fail with result code
// 2, and the text depends on the firmware's reply.
void TestDispatcher::finishedRequestsReachTheirOriginator_data()
{
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("written") << -1 << "Success";
    QTest::newRow("busy") << 2 << "Target device is busy";
    QTest::newRow("function refused") << 100 << "Usnupported analog channel function";
}

void TestDispatcher::finishedRequestsReachTheirOriginator()
{
    QFETCH(int, replyCode);
    Connected c;
    Recorder widget;
    widget.dispatcher = &c.dispatcher;
    if (replyCode >= 0) {
        Firmware::withFirmware(*c.instrument,
                               [&](Firmware& f) { f.forceReplyCode(0x24, quint8(replyCode), 1); });
    }
    auto write = c.request(Request::WriteDac, c.document.dac().toBytes());
    QVERIFY(c.dispatcher.send(write, &widget, "DAC").isSuccess());
    // The recorder gets exactly one event, carrying the result, the request's id and its
    // description.
    QTRY_COMPARE(widget.results.size(), 1);
    QTEST(widget.results.first().text(), "message");
    QCOMPARE(widget.results.first().code(), replyCode < 0 ? 0 : 2);
    QCOMPARE(widget.ids.first(), write->id());
    QCOMPARE(widget.descriptions.first(), QString("DAC"));
    QVERIFY(c.dispatcher.canSend(&widget, Request::WriteDac));
    // Once the event has been delivered, the dispatcher drops the description and frees the pair
    // for a new send.
    QVERIFY(c.dispatcher.description(write->id()).isEmpty());
}

void TestDispatcher::goneOrForgottenOriginatorsGetNothing()
{
    Connected c;
    Firmware::withFirmware(*c.instrument, [](Firmware& f) { f.delayReply(0x44, 200 * 1000); });
    Recorder forgotten;
    // Deleted while its request is in flight. The dispatcher must then deliver nothing to it.
    auto* gone = new Recorder;
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), gone, QString()).isSuccess());
    QVERIFY(c.dispatcher.send(c.request(Request::ReadDac), &forgotten, QString()).isSuccess());
    delete gone;
    // A reconnect forgets who sent what: a tab of the old connection gets nothing.
    c.dispatcher.clearPending();
    Recorder later;
    // Clearing the faults removes the DAC delay, so the PWM read is answered normally.
    Firmware::withFirmware(*c.instrument, [](Firmware& f) { f.clearFaults(); });
    QVERIFY(c.dispatcher.send(c.request(Request::ReadPwm), &later, QString()).isSuccess());
    QTRY_COMPARE(later.results.size(), 1);
    // Both delayed replies have come by now (they left before the PWM's).
    QTRY_COMPARE(c.commandsReceived(), (QVector<quint8>{0x44, 0x44, 0x43}));
    // A short wait lets any late event arrive before checking that the forgotten sender received
    // none.
    QTest::qWait(50);
    QVERIFY(forgotten.results.isEmpty());
    // The replies still updated the document.
    QCOMPARE(c.document.dac().toBytes(), c.instrumentBlock(Firmware::Block::Dac));
}

QTEST_GUILESS_MAIN(TestDispatcher)
#include "test_dispatcher.moc"
