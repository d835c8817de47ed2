#include "support/EventRecorder.h"
#include "support/TestLink.h"
#include "support/TestRequest.h"

#include "sim/VirtualStrovakFirmware.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// One virtual instrument, opened through a driver whose current protocol is a packet protocol.
struct Link : TestLink<> {
    EventRecorder recorder;

    Link() { open(); }

    void firmware(const std::function<void(Firmware&)>& f)
    {
        QVERIFY(Firmware::withFirmware(*instrument, f));
    }

    std::shared_ptr<TestRequest> request(quint8 command, const QByteArray& data, int reply)
    {
        return std::make_shared<TestRequest>(command, data, reply);
    }
};

// The instrument's link, with another reader polling the stream right after each write, before
// the writer gets to do anything else (the worker may do just that while a synchronous request
// writes its frame).
class ReadAfterWrite : public USBDevice
{
public:
    ReadAfterWrite(std::shared_ptr<USBDevice> inner, USBPacketProtocol* protocol)
        : USBDevice(inner->index(), inner->type(), inner->id(), inner->locationId(),
                    inner->serialNumber(), inner->description())
        , m_inner(std::move(inner))
        , m_protocol(protocol)
    {
    }

    bool isOpen() const override { return m_inner->isOpen(); }
    std::shared_ptr<USBDevice> clone() const override
    {
        return std::make_shared<ReadAfterWrite>(m_inner->clone(), m_protocol);
    }
    std::shared_ptr<USBDevice> closedCopy() const override { return m_inner->closedCopy(); }
    USBDeviceStatus status() const override { return m_inner->status(); }
    quint32 purge() override { return m_inner->purge(); }
    USBResult open() override { return m_inner->open(); }
    USBResult close() override { return m_inner->close(); }
    void writeByte(char byte) override { m_inner->writeByte(byte); }
    int write(const QByteArray& data) override
    {
        const int written = m_inner->write(data);
        m_protocol->pollStream();
        return written;
    }
    QByteArray read(int count) override { return m_inner->read(count); }
    int bytesAvailable() override { return m_inner->bytesAvailable(); }
    void setRequestTimeouts() override { m_inner->setRequestTimeouts(); }
    void setStreamTimeouts() override { m_inner->setStreamTimeouts(); }
    USBResult programEEPROM(const USBIdentityInfo& info) override
    {
        return m_inner->programEEPROM(info);
    }

private:
    std::shared_ptr<USBDevice> m_inner;
    USBPacketProtocol* m_protocol;
};

} // namespace

class TestPacketProtocol : public QObject
{
    Q_OBJECT

private slots:
    void frameLayout();
    void synchronousRoundTrip();
    void postedRequestsGoOutInOrder();
    void replyChecks_data();
    void replyChecks();
    void rawRequestIsWrittenUnframed();
    void headerSplitAcrossPolls();
    void streamWithoutReceiverIsDropped();
    void lostSyncGivesOneErrorPerBadByte();
    void streamKeepsFlowingWhileSynchronousRequestWaits();
    void lateReplyIsDropped();
    void detachDiscardsQueueAndEndsPromptly();
    void staleBytesFromAnEarlierConnectionAreDropped();
    void withoutDevice();
    void connectWhileTheInstrumentStillStreams();
    void replyRoutedByAnotherReaderRightAfterTheWrite();
    void synchronousRequestsWhileTheWorkerReads();
    void receiverDestroyedWhilePacketsAreOnTheirWay();
    void packetsOfAnEarlierAttachmentAreDropped();
};

void TestPacketProtocol::frameLayout()
{
    QCOMPARE(USBPacketProtocol::frame(0x01020304, 0x21, QByteArray("\x03\x05", 2)).toHex(),
             QByteArray("05040302012102000305"));
    QCOMPARE(USBPacketProtocol::frame(101, 0x41, {}).toHex(), QByteArray("0565000000410000"));
}

void TestPacketProtocol::synchronousRoundTrip()
{
    Link link;
    auto write = link.request(0x21, QByteArray("\x03\x05", 2), 0);
    QVERIFY(link.driver.sendRequest(write).isSuccess());
    auto read = link.request(0x41, {}, 2);
    const USBResult result = link.driver.sendRequest(read);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QCOMPARE(read->receivedData(), QByteArray("\x03\x05", 2));
}

void TestPacketProtocol::postedRequestsGoOutInOrder()
{
    Link link;
    auto write = link.request(0x21, QByteArray("\x01\x04", 2), 0);
    auto read = link.request(0x41, {}, 2);
    QVERIFY(link.driver.postRequest(write, &link.recorder).isSuccess());
    QVERIFY(link.driver.postRequest(read, &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 2);

    QCOMPARE(link.recorder.requests.at(0).request, std::shared_ptr<USBICommRequest>(write));
    QCOMPARE(link.recorder.requests.at(1).request, std::shared_ptr<USBICommRequest>(read));
    QVERIFY(link.recorder.requests.at(1).result.isSuccess());
    // The read came after the write: it sees the written ranges.
    QCOMPARE(read->receivedData(), QByteArray("\x01\x04", 2));
    link.firmware([&](Firmware& firmware) {
        const auto log = firmware.receivedRequests();
        QCOMPARE(log.size(), 2);
        QCOMPARE(int(log.at(0).id()), write->id());
        QCOMPARE(int(log.at(1).id()), read->id());
    });
}

void TestPacketProtocol::replyChecks_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("forcedCode");
    QTest::addColumn<int>("forcedLength");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty reply expected and given") << 0x29 << 0 << -1 << -1 << "Success";
    QTest::newRow("short reply with code 0") << 0x41 << 2 << -1 << 1 << "Unexpected packet length.";
    QTest::newRow("long reply with code 0") << 0x41 << 2 << -1 << 5 << "Unexpected packet length.";
    QTest::newRow("data where none expected")
        << 0x29 << 0 << -1 << 3 << "Unexpected packet length.";
    QTest::newRow("code 2") << 0x41 << 2 << 2 << -1 << "reply code 2";
    QTest::newRow("code 100") << 0x22 << 0 << 100 << -1 << "reply code 100";
}

void TestPacketProtocol::replyChecks()
{
    QFETCH(int, command);
    QFETCH(int, expected);
    QFETCH(int, forcedCode);
    QFETCH(int, forcedLength);
    Link link;
    link.firmware([&](Firmware& firmware) {
        if (forcedCode >= 0)
            firmware.forceReplyCode(quint8(command), quint8(forcedCode), 1);
        if (forcedLength >= 0)
            firmware.forceReplyLength(quint8(command), forcedLength, 1);
    });
    const QByteArray data = command == 0x22 ? QByteArray(4, '\0') : QByteArray();
    auto request = link.request(quint8(command), data, expected);
    const USBResult result = link.driver.sendRequest(request);
    QTEST(result.text(), "message");
    QCOMPARE(result.code(), result.isSuccess() ? 0 : 2);
    if (!result.isSuccess())
        QVERIFY(request->receivedData().isEmpty());

    // The link is in step afterwards: the next request gets its own reply.
    auto next = link.request(0x41, {}, 2);
    const USBResult nextResult = link.driver.sendRequest(next);
    QVERIFY2(nextResult.isSuccess(), qPrintable(nextResult.text()));
}

void TestPacketProtocol::rawRequestIsWrittenUnframed()
{
    Link link;
    link.instrument->clearReceivedFromHost();
    auto raw = std::make_shared<TestRequest>(0x7E, QByteArray("\xAA\x55", 2), 0, true);
    QVERIFY(link.driver.sendRequest(raw).isSuccess());
    QCOMPARE(link.instrument->receivedFromHost(), QByteArray("\x7E\xAA\x55", 3));
}

void TestPacketProtocol::headerSplitAcrossPolls()
{
    Link link;
    link.protocol->registerStreamReceiver(7, &link.recorder);
    link.protocol->setErrorReceiver(&link.recorder);
    // Start the worker with an ordinary request, then feed a stream packet in two pieces.
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);

    const QByteArray packet = USBPacketProtocol::frame(7, 0, QByteArray("payload"));
    link.instrument->sendToHost(packet.left(3));
    // The worker takes the sync byte and waits for the other seven header bytes.
    QTest::qWait(30);
    QVERIFY(link.recorder.streams.isEmpty());
    link.instrument->sendToHost(packet.mid(3));
    QTRY_COMPARE(link.recorder.streams.size(), 1);
    QCOMPARE(link.recorder.streams.first().id, 7);
    QCOMPARE(link.recorder.streams.first().data, QByteArray("payload"));
    QVERIFY(link.recorder.errors.isEmpty());
}

void TestPacketProtocol::streamWithoutReceiverIsDropped()
{
    Link link;
    link.protocol->setErrorReceiver(&link.recorder);
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    link.firmware([](Firmware& firmware) { firmware.injectStreamPacket(0, "early"); });
    // A request behind the packet proves the worker has read past it.
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 2);

    link.protocol->registerStreamReceiver(0, &link.recorder);
    link.firmware([](Firmware& firmware) { firmware.injectStreamPacket(0, "late"); });
    QTRY_COMPARE(link.recorder.streams.size(), 1);
    QCOMPARE(link.recorder.streams.first().data, QByteArray("late"));

    // A receiver that is gone loses its packets without harm.
    {
        EventRecorder gone;
        link.protocol->registerStreamReceiver(3, &gone);
    }
    link.firmware([](Firmware& firmware) {
        firmware.injectStreamPacket(3, "nobody");
        firmware.injectStreamPacket(0, "after");
    });
    QTRY_COMPARE(link.recorder.streams.size(), 2);
    QVERIFY(link.recorder.errors.isEmpty());
}

void TestPacketProtocol::lostSyncGivesOneErrorPerBadByte()
{
    Link link;
    link.protocol->setErrorReceiver(&link.recorder);
    link.protocol->registerStreamReceiver(0, &link.recorder);
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);

    link.instrument->sendToHost(QByteArray("\x00\xFA\x42", 3) +
                                USBPacketProtocol::frame(0, 0, "intact"));
    QTRY_COMPARE(link.recorder.streams.size(), 1);
    QCOMPARE(link.recorder.errors.size(), 3);
    for (const USBResult& error : qAsConst(link.recorder.errors)) {
        QCOMPARE(error.text(), QString("Communication stream is corrupted."));
        QCOMPARE(error.code(), 2);
    }
    QCOMPARE(link.recorder.streams.first().data, QByteArray("intact"));
}

void TestPacketProtocol::streamKeepsFlowingWhileSynchronousRequestWaits()
{
    Link link;
    link.protocol->registerStreamReceiver(0, &link.recorder);
    // No request was posted, so no worker runs: only the waiting request reads the stream.
    QVERIFY(!link.protocol->isRunning());
    link.firmware([](Firmware& firmware) {
        firmware.delayReply(0x41, 200 * 1000, 1);
        firmware.injectStreamPacket(0, "one");
        firmware.injectStreamPacket(0, "two");
    });
    auto request = link.request(0x41, {}, 2);
    QVERIFY(link.driver.sendRequest(request).isSuccess());
    QVERIFY(!link.protocol->isRunning());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(link.recorder.streams.size(), 2);
    QCOMPARE(link.recorder.streams.at(0).data, QByteArray("one"));
    QCOMPARE(link.recorder.streams.at(1).data, QByteArray("two"));
}

void TestPacketProtocol::lateReplyIsDropped()
{
    Link link;
    link.firmware([](Firmware& firmware) { firmware.delayReply(0x41, 4500 * 1000, 1); });
    auto late = link.request(0x41, {}, 2);
    const USBResult result = link.driver.sendRequest(late);
    QCOMPARE(result.text(), QString("Communication timed out"));
    QCOMPARE(result.code(), 2);

    // Wait for the late reply to be on the wire, then ask again: the answer is our own.
    QTest::qWait(700);
    link.firmware([](Firmware& firmware) {
        firmware.setBlock(Firmware::Block::VoltageRanges, QByteArray("\x06\x02", 2));
    });
    auto next = link.request(0x41, {}, 2);
    const USBResult nextResult = link.driver.sendRequest(next);
    QVERIFY2(nextResult.isSuccess(), qPrintable(nextResult.text()));
    QCOMPARE(next->receivedData(), QByteArray("\x06\x02", 2));
    QVERIFY(late->receivedData().isEmpty());
}

void TestPacketProtocol::detachDiscardsQueueAndEndsPromptly()
{
    Link link;
    link.firmware([](Firmware& firmware) { firmware.withholdReply(0x41); });
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QVERIFY(link.driver.postRequest(link.request(0x43, {}, 9), &link.recorder).isSuccess());
    // The worker is waiting for the withheld reply; the second request is still queued.
    QTRY_VERIFY(link.protocol->isRunning());
    QTest::qWait(50);

    QElapsedTimer timer;
    timer.start();
    link.driver.close();
    QVERIFY2(timer.elapsed() < USBPacketProtocol::ReplyTimeoutMs,
             "a detach must not wait for the reply timeout");
    QVERIFY(!link.protocol->isRunning());
    QTest::qWait(20);
    QCoreApplication::sendPostedEvents();
    QVERIFY(link.recorder.requests.isEmpty());

    // Attached again, the link works from a clean state.
    link.firmware([](Firmware& firmware) { firmware.clearFaults(); });
    QVERIFY(link.driver.open(USBDriver::listDevices(true).first()).isSuccess());
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);
    QVERIFY(link.recorder.requests.first().result.isSuccess());
}

void TestPacketProtocol::staleBytesFromAnEarlierConnectionAreDropped()
{
    Link link;
    link.driver.close();
    // Half a packet that announces a long payload, left in the chip after the close.
    link.instrument->sendToHost(USBPacketProtocol::frame(0, 0, QByteArray(300, 'x')).left(20));
    QVERIFY(link.driver.open(USBDriver::listDevices(true).first()).isSuccess());
    link.protocol->setErrorReceiver(&link.recorder);
    auto request = link.request(0x41, {}, 2);
    QVERIFY(link.driver.sendRequest(request).isSuccess());
    QCOMPARE(request->receivedData().size(), 2);
    QVERIFY(link.recorder.errors.isEmpty());
}

void TestPacketProtocol::withoutDevice()
{
    TestBus bus;
    USBPacketProtocol protocol;
    EventRecorder recorder;
    auto request = std::make_shared<TestRequest>(0x41, QByteArray(), 2);
    QCOMPARE(protocol.sendRequest(request).text(), QString("Invalid communication handle."));

    // Posted while detached: it waits for a device and goes out once one is attached.
    protocol.postRequest(request, &recorder);
    QTest::qWait(20);
    QVERIFY(recorder.requests.isEmpty());
    auto instrument = bus.plug();
    auto device = USBDriver::listDevices(true).first();
    QVERIFY(device->open().isSuccess());
    protocol.setDevice(device);
    QTRY_COMPARE(recorder.requests.size(), 1);
    QVERIFY(recorder.requests.first().result.isSuccess());
    protocol.setDevice(nullptr);
    device->close();
}

void TestPacketProtocol::connectWhileTheInstrumentStillStreams()
{
    Link link;
    // An acquisition of ADC 1 and 2 at 1 ms that would run for a minute.
    auto start = link.request(0x25, QByteArray::fromHex("0860ea00"), 0);
    QVERIFY(link.driver.sendRequest(start).isSuccess());
    QTest::qWait(120);
    // The program goes away mid-measurement; the instrument goes on streaming. When it comes
    // back, the purge at open catches a frame in flight.
    link.driver.close();
    QTest::qWait(120);
    link.instrument->cutFrameAtNextPurge(7);
    QVERIFY(link.driver.open(USBDriver::listDevices(true).first()).isSuccess());
    link.protocol->setErrorReceiver(&link.recorder);
    link.protocol->registerStreamReceiver(0, &link.recorder);

    // The link finds the frame boundary and stays up; the old run can be stopped.
    auto stop = link.request(0x29, {}, 0);
    const USBResult stopped = link.driver.sendRequest(stop);
    QVERIFY2(stopped.isSuccess(), qPrintable(stopped.text()));
    bool acquiring = true;
    link.firmware([&](Firmware& f) { acquiring = f.isAcquiring(); });
    QVERIFY(!acquiring);
    auto read = link.request(0x41, {}, 2);
    QVERIFY(link.driver.postRequest(read, &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);
    QVERIFY(link.recorder.requests.first().result.isSuccess());
    QVERIFY(link.recorder.errors.isEmpty());
    // Every stream packet that came through is a whole acquisition block.
    QVERIFY(!link.recorder.streams.isEmpty());
    for (const auto& packet : qAsConst(link.recorder.streams))
        QVERIFY(packet.data.size() >= 11 && packet.data.size() <= 11 + 2 * 255);
}

void TestPacketProtocol::replyRoutedByAnotherReaderRightAfterTheWrite()
{
    TestBus bus;
    bus.plug();
    USBPacketProtocol protocol;
    auto device = USBDriver::listDevices(true).first();
    QVERIFY(device->open().isSuccess());
    protocol.setDevice(std::make_shared<ReadAfterWrite>(device, &protocol));
    // The first exchange finds the frame boundary of the fresh link.
    QVERIFY(protocol.sendRequest(std::make_shared<TestRequest>(0x41, QByteArray(), 2)).isSuccess());
    // The reply is in before write() returns and the other reader takes it at once: it must
    // find the request already waiting for it.
    auto request = std::make_shared<TestRequest>(0x41, QByteArray(), 2);
    const USBResult result = protocol.sendRequest(request);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QCOMPARE(request->receivedData(), QByteArray("\x01\x03", 2));
    protocol.setDevice(nullptr);
    device->close();
}

void TestPacketProtocol::synchronousRequestsWhileTheWorkerReads()
{
    // The worker polls the stream all the time while the GUI thread waits for its replies:
    // whichever reader routes a reply, the waiting request gets it.
    Link link;
    link.protocol->registerStreamReceiver(0, &link.recorder);
    QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &link.recorder).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);
    QVERIFY(link.protocol->isRunning());
    for (int i = 0; i < 40; ++i) {
        link.firmware([](Firmware& f) { f.injectStreamPacket(0, "tick"); });
        auto read = link.request(0x41, {}, 2);
        const USBResult result = link.driver.sendRequest(read);
        QVERIFY2(result.isSuccess(), qPrintable(result.text()));
        QCOMPARE(read->receivedData().size(), 2);
    }
    QTRY_COMPARE(link.recorder.streams.size(), 40);
}

void TestPacketProtocol::receiverDestroyedWhilePacketsAreOnTheirWay()
{
    Link link;
    EventRecorder survivor;
    link.protocol->setErrorReceiver(&survivor);
    for (int round = 0; round < 20; ++round) {
        auto* receiver = new EventRecorder;
        link.protocol->registerStreamReceiver(0, receiver);
        QVERIFY(link.driver.postRequest(link.request(0x41, {}, 2), &survivor).isSuccess());
        link.firmware([](Firmware& f) {
            for (int i = 0; i < 20; ++i)
                f.injectStreamPacket(0, QByteArray(32, char(i)));
        });
        // The worker routes to it while the GUI thread destroys it.
        QTest::qWait(round % 3);
        delete receiver;
        QTest::qWait(2);
    }
    QCoreApplication::sendPostedEvents();
    QTRY_COMPARE(survivor.requests.size(), 20);
    QVERIFY(survivor.errors.isEmpty());
}

void TestPacketProtocol::packetsOfAnEarlierAttachmentAreDropped()
{
    Link link;
    link.protocol->registerStreamReceiver(0, &link.recorder);
    link.firmware([](Firmware& f) { f.injectStreamPacket(0, "old"); });
    // Routed (the reply comes after the packet) but not yet delivered when the link goes.
    QVERIFY(link.driver.sendRequest(link.request(0x41, {}, 2)).isSuccess());
    link.driver.close();
    QVERIFY(link.driver.open(USBDriver::listDevices(true).first()).isSuccess());
    link.firmware([](Firmware& f) { f.injectStreamPacket(0, "new"); });
    QVERIFY(link.driver.sendRequest(link.request(0x41, {}, 2)).isSuccess());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(link.recorder.streams.size(), 1);
    QCOMPARE(link.recorder.streams.first().data, QByteArray("new"));
}

QTEST_MAIN(TestPacketProtocol)
#include "test_packet_protocol.moc"
