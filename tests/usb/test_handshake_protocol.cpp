/*
 * Tests USBHandshakeProtocol through a driver opened on a virtual instrument whose link engine
 * either replays fixed replies or acts as an echoing handshake peer. The exchange rows fix one
 * request's byte order: command byte out, status byte in, data out, then status byte and reply in.
 * They check what was written, what the request stored and what stays unread. Other tests cover
 * the read timeout, link timeouts, posted requests running in order, requests posted while
 * detached, synchronous calls mixed with queued ones, and detaching while a worker is still
 * waiting.
 */
#include "support/EventRecorder.h"
#include "support/TestLink.h"
#include "support/TestRequest.h"

#include "sim/VirtualInstrument.h"
#include "sim/VirtualLinkEngine.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBHandshakeProtocol.h"

#include <QElapsedTimer>
#include <QtTest>

#include <deque>

namespace {

// Answers the host's n-th write with the n-th scripted bytes; once the script has run out it
// stays silent. It knows nothing of the handshake, so the test sees exactly what the protocol
// reads and writes.
class ScriptedEngine : public sim::VirtualLinkEngine
{
public:
    // Copied into a deque so each reply can be taken from the front.
    explicit ScriptedEngine(const QList<QByteArray>& script)
        : m_script(script.cbegin(), script.cend())
    {
    }

    // One script entry answers each write call, whatever its bytes. A request whose command and
    // data go out as two writes therefore uses two entries, and the exchange rows rely on this.
    void receive(const QByteArray& bytes, sim::VirtualWire& wire) override
    {
        Q_UNUSED(bytes)
        if (m_script.empty())
            return;
        // The whole entry goes out at once, so any bytes beyond what the protocol reads stay
        // buffered, where Link::unread counts them.
        wire.send(m_script.front());
        m_script.pop_front();
    }

private:
    std::deque<QByteArray> m_script;
};

// A handshake peer for requests with four data bytes and a four-byte reply: status 0 for the
// command byte, status 0 for the data, then the data reversed. Bytes arriving out of that order
// (two exchanges interleaved) get status 0xEE. Every answer takes half a millisecond, as a real
// instrument's would, which leaves room for a second exchange to butt in.
class EchoEngine : public sim::VirtualLinkEngine
{
public:
    // Both the request data length and the reply length of echoRequest.
    static constexpr int DataSize = 4;

    void receive(const QByteArray& bytes, sim::VirtualWire& wire) override
    {
        // State persists between calls, so it does not matter how the host splits its bytes across
        // writes.
        for (const char byte : bytes) {
            if (m_state == AwaitCommand) {
                // Only 0x42 starts an exchange. Any other byte while awaiting a command, such as a
                // data byte from a second exchange, gets 0xEE and leaves the state unchanged.
                if (quint8(byte) == 0x42) {
                    m_state = AwaitData;
                    m_data.clear();
                    answer(wire, QByteArray(1, '\0'));
                } else {
                    answer(wire, QByteArray(1, char(0xEE)));
                }
                continue;
            }
            // While awaiting data every byte counts as data, even 0x42.
            m_data.append(byte);
            if (m_data.size() == DataSize) {
                // Status 0 then the data reversed: 01 02 03 04 gives 00 04 03 02 01.
                QByteArray reply(1, '\0');
                for (int i = DataSize - 1; i >= 0; --i)
                    reply.append(m_data.at(i));
                answer(wire, reply);
                m_state = AwaitCommand;
            }
        }
    }

private:
    static void answer(sim::VirtualWire& wire, const QByteArray& bytes)
    {
        // Every answer is scheduled 500 microseconds after the wire's current time instead of
        // being sent at once.
        wire.sendAt(wire.nowUs() + 500, bytes);
    }

    enum State { AwaitCommand, AwaitData };
    State m_state = AwaitCommand;
    QByteArray m_data;
};

// One virtual instrument with a scripted link, opened through a driver whose current protocol is
// a handshake protocol.
struct Link : TestLink<USBHandshakeProtocol> {
    EventRecorder recorder;

    // The engine is set before open, and clearing afterwards keeps any bytes written during open
    // out of receivedFromHost.
    explicit Link(std::unique_ptr<sim::VirtualLinkEngine> engine)
    {
        instrument->setEngine(std::move(engine));
        open();
        instrument->clearReceivedFromHost();
    }

    // Bytes the instrument sent that the protocol left unread.
    int unread() { return driver.device()->bytesAvailable(); }
};

// Command 0x42 is the only one EchoEngine accepts, and the expected reply size matches its reply
// body.
std::shared_ptr<TestRequest> echoRequest(const QByteArray& data)
{
    return std::make_shared<TestRequest>(0x42, data, EchoEngine::DataSize);
}

QByteArray reversed(const QByteArray& bytes)
{
    // Reverse copy, matching the body of an EchoEngine reply.
    QByteArray result;
    for (auto it = bytes.crbegin(); it != bytes.crend(); ++it)
        result.append(*it);
    return result;
}

} // namespace

class TestHandshakeProtocol : public QObject
{
    Q_OBJECT

private slots:
    void exchange_data();
    void exchange();
    void missingStatusByteTimesOut();
    void requestTimeoutsOnTheClone();
    void postedRequestsRunInOrder();
    void requestsPostedWhileDetachedWaitForAttach();
    void synchronousAndQueuedExchangesDoNotInterleave();
    void detachCutsAWaitingExchangeShort();
    void withoutDevice();
};

void TestHandshakeProtocol::exchange_data()
{
    // Columns: raw flag, request data, reply size, script, expected result text, bytes the
    // instrument received, bytes stored in the request, and bytes left unread.
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("replySize");
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("unread");

    const QByteArray data = QByteArray::fromHex("a1b2c3");
    // The instrument sends one byte more than it should each time: it must stay unread.
    QTest::newRow("empty data, no reply: one status byte")
        << false << QByteArray() << 0 << QList<QByteArray>{QByteArray::fromHex("00 77")}
        << "Success" << QByteArray::fromHex("10") << QByteArray() << 1;
    QTest::newRow("data and reply")
        << false << data << 2
        << QList<QByteArray>{QByteArray::fromHex("00"), QByteArray::fromHex("00 0102 77")}
        << "Success" << QByteArray::fromHex("10 a1b2c3") << QByteArray::fromHex("0102") << 1;
    QTest::newRow("reply without data")
        << false << QByteArray() << 3 << QList<QByteArray>{QByteArray::fromHex("00 010203")}
        << "Success" << QByteArray::fromHex("10") << QByteArray::fromHex("010203") << 0;
    // A nonzero first status ends the exchange: only the command byte was written and the result
    // text carries the code.
    QTest::newRow("failing first status: data never written")
        << false << data << 2 << QList<QByteArray>{QByteArray::fromHex("01")} << "reply code 1"
        << QByteArray::fromHex("10") << QByteArray() << 0;
    // A nonzero second status means the two reply bytes after it are never read and stay unread.
    QTest::newRow("failing second status: reply not read")
        << false << data << 2
        << QList<QByteArray>{QByteArray::fromHex("00"), QByteArray::fromHex("02 0102")}
        << "reply code 2" << QByteArray::fromHex("10 a1b2c3") << QByteArray() << 2;
    // Raw sends command and data as two writes and reads nothing, so both one-byte answers stay
    // unread.
    QTest::newRow("raw with data: written, nothing read")
        << true << data << 0
        << QList<QByteArray>{QByteArray::fromHex("55"), QByteArray::fromHex("66")} << "Success"
        << QByteArray::fromHex("10 a1b2c3") << QByteArray() << 2;
    // Only two of four reply bytes arrive: the read times out, nothing is stored, and the bytes
    // already read are consumed.
    QTest::newRow("reply cut short")
        << false << QByteArray() << 4 << QList<QByteArray>{QByteArray::fromHex("00 0102")}
        << "Communication timed out" << QByteArray::fromHex("10") << QByteArray() << 0;
}

void TestHandshakeProtocol::exchange()
{
    QFETCH(bool, raw);
    QFETCH(QByteArray, data);
    QFETCH(int, replySize);
    QFETCH(QList<QByteArray>, script);
    QFETCH(QString, result);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, received);
    QFETCH(int, unread);

    Link link(std::make_unique<ScriptedEngine>(script));
    auto request = std::make_shared<TestRequest>(0x10, data, replySize, raw);
    QCOMPARE(link.driver.sendRequest(request).text(), result);
    // Compared as hex so a mismatch prints readable bytes.
    QCOMPARE(link.instrument->receivedFromHost().toHex(), written.toHex());
    QCOMPARE(request->receivedData().toHex(), received.toHex());
    QCOMPARE(link.unread(), unread);
}

void TestHandshakeProtocol::missingStatusByteTimesOut()
{
    // An empty script means no status byte ever arrives.
    Link link(std::make_unique<ScriptedEngine>(QList<QByteArray>{}));
    QElapsedTimer timer;
    timer.start();
    const USBResult result =
        link.driver.sendRequest(std::make_shared<TestRequest>(0x10, QByteArray("ab"), 0));
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(), QStringLiteral("Communication timed out"));
    // The read gave the instrument its whole timeout before giving up.
    QVERIFY(timer.elapsed() >= USBHandshakeProtocol::ReadTimeoutMs - 5);
    // Only the command byte went out; the data waits on a status that never comes.
    QCOMPARE(link.instrument->receivedFromHost().toHex(), QByteArray("10"));
}

void TestHandshakeProtocol::requestTimeoutsOnTheClone()
{
    Link link(std::make_unique<ScriptedEngine>(QList<QByteArray>{}));
    const sim::VirtualLinkSettings settings = link.instrument->linkSettings();
    // Both link timeouts are expected at 1000 ms.
    QCOMPARE(settings.readTimeoutMs, quint32(1000));
    QCOMPARE(settings.writeTimeoutMs, quint32(1000));
}

void TestHandshakeProtocol::postedRequestsRunInOrder()
{
    Link link(std::make_unique<EchoEngine>());
    const QByteArray first = QByteArray::fromHex("01020304");
    const QByteArray second = QByteArray::fromHex("05060708");
    // postRequest succeeds on queuing; results reach the recorder later.
    QVERIFY(link.driver.postRequest(echoRequest(first), &link.recorder).isSuccess());
    QVERIFY(link.driver.postRequest(echoRequest(second), &link.recorder).isSuccess());

    QTRY_COMPARE(link.recorder.requests.size(), 2);
    for (const auto& event : qAsConst(link.recorder.requests))
        QVERIFY2(event.result.isSuccess(), qPrintable(event.result.text()));
    QCOMPARE(link.recorder.requests.at(0).request->receivedData(), reversed(first));
    QCOMPARE(link.recorder.requests.at(1).request->receivedData(), reversed(second));
    // The second command appears only after the first request's data, so the two exchanges ran one
    // after the other.
    QCOMPARE(link.instrument->receivedFromHost().toHex(),
             QByteArray("42" + first.toHex() + "42" + second.toHex()));
}

void TestHandshakeProtocol::requestsPostedWhileDetachedWaitForAttach()
{
    Link link(std::make_unique<EchoEngine>());
    const auto device = link.driver.device();
    // Closing the driver leaves the protocol with no device; the request below is posted on the
    // protocol directly.
    link.driver.close();

    const QByteArray data = QByteArray::fromHex("0a0b0c0d");
    link.protocol->postRequest(echoRequest(data), &link.recorder);
    // After 20 ms nothing has run or been written while detached.
    QTest::qWait(20);
    QVERIFY(link.recorder.requests.isEmpty());
    QVERIFY(link.instrument->receivedFromHost().isEmpty());

    // Reopening the same device attaches it again, and the queued request then runs.
    QVERIFY(link.driver.open(device).isSuccess());
    QTRY_COMPARE(link.recorder.requests.size(), 1);
    QVERIFY(link.recorder.requests.first().result.isSuccess());
    QCOMPARE(link.recorder.requests.first().request->receivedData(), reversed(data));
}

void TestHandshakeProtocol::synchronousAndQueuedExchangesDoNotInterleave()
{
    Link link(std::make_unique<EchoEngine>());
    // Queued requests use bytes i and synchronous ones 0x80+i. Every reply must match its own
    // request, and any interleaving would draw a 0xEE status from EchoEngine and fail.
    constexpr int Count = 40;
    for (int i = 0; i < Count; ++i) {
        const QByteArray data(EchoEngine::DataSize, char(i));
        link.driver.postRequest(echoRequest(data), &link.recorder);
    }
    // Meanwhile the GUI thread runs its own exchanges on the same link.
    for (int i = 0; i < Count; ++i) {
        const QByteArray data(EchoEngine::DataSize, char(0x80 + i));
        auto request = echoRequest(data);
        const USBResult result = link.driver.sendRequest(request);
        QVERIFY2(result.isSuccess(), qPrintable(result.text()));
        QCOMPARE(request->receivedData(), reversed(data));
    }
    QTRY_COMPARE(link.recorder.requests.size(), Count);
    for (const auto& event : qAsConst(link.recorder.requests)) {
        QVERIFY2(event.result.isSuccess(), qPrintable(event.result.text()));
        QCOMPARE(event.request->receivedData(), reversed(event.request->data()));
    }
}

void TestHandshakeProtocol::detachCutsAWaitingExchangeShort()
{
    // Nothing ever answers: the worker sits waiting for the first status byte.
    Link link(std::make_unique<ScriptedEngine>(QList<QByteArray>{}));
    // The first request blocks on a status that never comes; the second waits behind it.
    link.driver.postRequest(std::make_shared<TestRequest>(0x10, QByteArray(), 0), &link.recorder);
    link.driver.postRequest(std::make_shared<TestRequest>(0x11, QByteArray(), 0), &link.recorder);
    QTRY_COMPARE(link.instrument->receivedFromHost().toHex(), QByteArray("10"));

    QElapsedTimer timer;
    timer.start();
    // close must stop the worker without waiting out the read timeout.
    link.driver.close();
    QVERIFY2(timer.elapsed() < USBHandshakeProtocol::ReadTimeoutMs,
             "a detach must not wait for the read timeout");
    QVERIFY(!link.protocol->isRunning());
    QTest::qWait(20);
    // Neither the cut request nor the one behind it reports anything, and the second was never
    // sent.
    QVERIFY(link.recorder.requests.isEmpty());
    QCOMPARE(link.instrument->receivedFromHost().toHex(), QByteArray("10"));
}

void TestHandshakeProtocol::withoutDevice()
{
    // Never given a device, so sendRequest fails at once.
    USBHandshakeProtocol protocol;
    const USBResult result =
        protocol.sendRequest(std::make_shared<TestRequest>(0x10, QByteArray(), 0));
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(), QStringLiteral("Device not open."));

    // A detached protocol discards what was queued.
    EventRecorder recorder;
    protocol.postRequest(std::make_shared<TestRequest>(0x10, QByteArray(), 0), &recorder);
    // Detaching stops the worker and drops the queued request without reporting it.
    protocol.setDevice(nullptr);
    QVERIFY(!protocol.isRunning());
    QTest::qWait(20);
    QVERIFY(recorder.requests.isEmpty());
}

QTEST_GUILESS_MAIN(TestHandshakeProtocol)
#include "test_handshake_protocol.moc"
