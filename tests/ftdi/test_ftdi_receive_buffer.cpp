/*
 * Tests FtdiReceiveBuffer against a scripted FakeLibftdiPort. Each test scripts what the fake's
 * polls hand out or which calls fail, wraps the port in a buffer, and checks reads, queue lengths,
 * exclusive calls and shutdown. The buffer's reader drains the port by itself, so tests use
 * QTRY_COMPARE to wait until it has caught up before they check anything. The helpers below fill
 * the buffer's out-parameters with sentinel values first, so a call that leaves an output
 * untouched shows up as a mismatch.
 */
#include "FakeLibftdiPort.h"

#include "ftdi/FtdiReceiveBuffer.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using ftdi::FtdiReceiveBuffer;

// Lets ftdi::Status be a QTest data column, as portFailures_data needs.
Q_DECLARE_METATYPE(ftdi::Status)

namespace {

// Byte values depend on position, so a lost, repeated or reordered byte changes the comparison.
// The i / 256 term keeps blocks of 256 from repeating: i = 0 gives 0, and i = 256 gives 1792 + 1,
// which wraps to 1.
QByteArray pattern(int size)
{
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 256);
    return bytes;
}

struct ReadResult {
    ftdi::Status status = ftdi::OtherError;
    QByteArray bytes;
};

ReadResult readFrom(FtdiReceiveBuffer& buffer, int count, quint32 timeoutMs)
{
    ReadResult result;
    // 0xEE fill and got = 0xFFFF: if read never sets got, left(0xFFFF) returns the whole filled
    // target, and the comparison fails.
    QByteArray target(count, '\xEE');
    quint32 got = 0xFFFF;
    result.status = buffer.read(target.data(), quint32(count), timeoutMs, &got);
    result.bytes = target.left(int(got));
    return result;
}

quint32 queued(FtdiReceiveBuffer& buffer)
{
    quint32 length = 0xFFFF;
    const ftdi::Status status = buffer.queueLength(&length);
    // A failing status turns into a length no test expects, so QTRY_COMPARE keeps waiting or fails
    // instead of passing on a stale value.
    return status == ftdi::Ok ? length : 0xDEAD;
}

// The status of the queue-length call, whatever the length.
ftdi::Status queueStatus(FtdiReceiveBuffer& buffer)
{
    // The length is ignored here; portFailures reads it separately.
    quint32 length = 0;
    return buffer.queueLength(&length);
}

} // namespace

class TestFtdiReceiveBuffer : public QObject
{
    Q_OBJECT

private slots:
    void readerDrainsTheChipWithoutBeingAsked_data();
    void readerDrainsTheChipWithoutBeingAsked();
    void readWaitsForDataArrivingOverPolls();
    void readTimeoutExpiry_data();
    void readTimeoutExpiry();
    void readThroughSmallBufferKeepsOrder();
    void zeroCountReadTakesNothing();
    void portFailures_data();
    void portFailures();
    void exclusiveDiscardsOnlyOnSuccess();
    void exclusiveNeverOverlapsAChipRead();
    void shutdownEndsEverything();
};

void TestFtdiReceiveBuffer::readerDrainsTheChipWithoutBeingAsked_data()
{
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("capacity");

    QTest::newRow("some") << 5 << FtdiReceiveBuffer::DefaultCapacity;
    QTest::newRow("several chip reads")
        << 3 * FtdiReceiveBuffer::ReadChunk + 17 << FtdiReceiveBuffer::DefaultCapacity;
    // Ten bytes offered to a buffer of four, so the reader must stop at capacity with the rest
    // left in the chip.
    QTest::newRow("capped by capacity") << 10 << 4;
}

void TestFtdiReceiveBuffer::readerDrainsTheChipWithoutBeingAsked()
{
    QFETCH(int, received);
    QFETCH(int, capacity);
    auto port = std::make_shared<FakeLibftdiPort>();
    // A little per chip read, as a chip at line rate hands it out.
    QVector<QByteArray> batches;
    const QByteArray data = pattern(received);
    // Splits the data into batches of 7, one per poll; 5 bytes give a single batch.
    for (int i = 0; i < received; i += 7)
        batches.append(data.mid(i, 7));
    port->arriveOnPolls(batches);
    FtdiReceiveBuffer buffer(port, capacity);

    // Nobody reads or asks: the reader alone takes everything the buffer has room for.
    const quint32 expected = quint32(qMin(received, capacity));
    // min(received, capacity): for "capped by capacity", min(10, 4) gives 4.
    QTRY_COMPARE(queued(buffer), expected);
    QVERIFY(queued(buffer) <= quint32(capacity));

    // What did not fit stayed in the chip and follows as room is made.
    const ReadResult all = readFrom(buffer, received, 60000);
    QCOMPARE(all.status, ftdi::Ok);
    QCOMPARE(all.bytes, data);
}

void TestFtdiReceiveBuffer::readWaitsForDataArrivingOverPolls()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    // The empty batches are polls that bring nothing. The read of 6 must wait across them,
    // collecting "AB", "C" and "DEF".
    port->arriveOnPolls({"AB", "", "C", "", "", "DEF", "GH"});
    FtdiReceiveBuffer buffer(port);

    const ReadResult result = readFrom(buffer, 6, 60000);
    QCOMPARE(result.status, ftdi::Ok);
    QCOMPARE(result.bytes, QByteArray("ABCDEF"));
    // What came beyond the request waits for the next read.
    QCOMPARE(readFrom(buffer, 2, 60000).bytes, QByteArray("GH"));
}

void TestFtdiReceiveBuffer::readTimeoutExpiry_data()
{
    QTest::addColumn<quint32>("timeoutMs");

    // 0 checks a read that returns at once, and 20 checks one that waits and then gives up.
    QTest::newRow("no wait") << 0u;
    QTest::newRow("short wait") << 20u;
}

void TestFtdiReceiveBuffer::readTimeoutExpiry()
{
    QFETCH(quint32, timeoutMs);
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("XY");
    FtdiReceiveBuffer buffer(port);
    // Both bytes must already be buffered, so the short read returns exactly "XY".
    QTRY_COMPARE(queued(buffer), 2u);

    // Running out of time is no error: the caller sees the short count.
    const ReadResult result = readFrom(buffer, 5, timeoutMs);
    QCOMPARE(result.status, ftdi::Ok);
    QCOMPARE(result.bytes, QByteArray("XY"));

    port->receive("Z");
    QCOMPARE(readFrom(buffer, 1, 60000).bytes, QByteArray("Z"));
}

void TestFtdiReceiveBuffer::readThroughSmallBufferKeepsOrder()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    const QByteArray data = pattern(1000);
    port->receive(data);
    // Caps the first eight polls at those sizes, and with capacity 4 the reader must refill many
    // times. The pieces 7 + 1 + 300 + 692 add up to the 1000 bytes sent.
    port->limitPolls({3, 1, 4, 1, 5, 9, 2, 6});
    FtdiReceiveBuffer buffer(port, 4);

    QByteArray got;
    for (int piece : {7, 1, 300, 692}) {
        const ReadResult result = readFrom(buffer, piece, 60000);
        QCOMPARE(result.status, ftdi::Ok);
        QCOMPARE(result.bytes.size(), piece);
        got += result.bytes;
        // The buffer never holds more than its capacity, even while reads are draining it.
        QVERIFY(queued(buffer) <= 4u);
    }
    QCOMPARE(got, data);
}

void TestFtdiReceiveBuffer::zeroCountReadTakesNothing()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("A");
    FtdiReceiveBuffer buffer(port);
    QTRY_COMPARE(queued(buffer), 1u);

    const ReadResult result = readFrom(buffer, 0, 60000);
    QCOMPARE(result.status, ftdi::Ok);
    QVERIFY(result.bytes.isEmpty());
    // The zero-count read left the queued byte in place, so a read with no wait still finds it.
    QCOMPARE(readFrom(buffer, 1, 0).bytes, QByteArray("A"));
}

void TestFtdiReceiveBuffer::portFailures_data()
{
    QTest::addColumn<ftdi::Status>("failure");

    QTest::newRow("device gone") << ftdi::IoError;
    QTest::newRow("not open") << ftdi::DeviceNotOpened;
}

void TestFtdiReceiveBuffer::portFailures()
{
    QFETCH(ftdi::Status, failure);
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("AB");
    FtdiReceiveBuffer buffer(port);
    QTRY_COMPARE(queued(buffer), 2u);
    // From now on every poll fails before handing out bytes.
    port->fail(QStringLiteral("read"), failure);

    // Bytes already buffered are still delivered; the chip's failure is reported once they run out.
    QTRY_COMPARE(queueStatus(buffer), failure);
    quint32 length = 0;
    buffer.queueLength(&length);
    QCOMPARE(length, 2u);
    const ReadResult result = readFrom(buffer, 4, 60000);
    QCOMPARE(result.status, failure);
    QCOMPARE(result.bytes, QByteArray("AB"));
}

void TestFtdiReceiveBuffer::exclusiveDiscardsOnlyOnSuccess()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("abc");
    FtdiReceiveBuffer buffer(port);
    QTRY_COMPARE(queued(buffer), 3u);

    // With discard true, a failing function leaves the 3 queued bytes alone. Discard false keeps
    // them even on Ok, and only an Ok with discard true empties the queue.
    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort&) { return ftdi::IoError; }, true),
             ftdi::IoError);
    QCOMPARE(queued(buffer), 3u);
    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort&) { return ftdi::Ok; }, false), ftdi::Ok);
    QCOMPARE(queued(buffer), 3u);
    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort& p) { return p.purge(true, false); }, true),
             ftdi::Ok);
    QCOMPARE(queued(buffer), 0u);
    // The reader goes on afterwards.
    port->receive("d");
    QCOMPARE(readFrom(buffer, 1, 60000).bytes, QByteArray("d"));
}

void TestFtdiReceiveBuffer::exclusiveNeverOverlapsAChipRead()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    // A poll in progress when the purge comes: the purge waits for it to end.
    port->holdPolls(true);
    FtdiReceiveBuffer buffer(port);
    port->waitUntilPollHeld();
    std::atomic<int> purged{-1};
    std::thread purger([&] {
        purged =
            int(buffer.exclusive([](ftdi::LibftdiPort& p) { return p.purge(true, true); }, true));
    });
    // Releasing the held poll lets it finish, after which the purger's exclusive call can run and
    // return.
    port->holdPolls(false);
    purger.join();
    QCOMPARE(purged.load(), int(ftdi::Ok));

    // Settings and purges while data keeps coming in: never one inside a chip read.
    port->receive(pattern(20000));
    port->limitPolls(QVector<int>(20000, 13));
    for (int i = 0; i < 200; ++i) {
        QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort& p) { return p.setLatencyTimer(1); }),
                 ftdi::Ok);
    }
    QVERIFY(!port->callDuringPoll());
}

void TestFtdiReceiveBuffer::shutdownEndsEverything()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("abc");
    FtdiReceiveBuffer buffer(port);
    QTRY_COMPARE(queued(buffer), 3u);
    buffer.shutdown();
    // The reader has stopped: the chip is not read any more.
    const int polls = port->polls();
    port->receive("def");

    // Preset to 7 to show that queueLength clears the length when it reports InvalidHandle.
    quint32 length = 7;
    QCOMPARE(buffer.queueLength(&length), ftdi::InvalidHandle);
    QCOMPARE(length, 0u);
    const ReadResult result = readFrom(buffer, 3, 60000);
    QCOMPARE(result.status, ftdi::InvalidHandle);
    QVERIFY(result.bytes.isEmpty());
    bool called = false;
    // After shutdown, exclusive must refuse without running the function.
    QCOMPARE(buffer.exclusive([&](ftdi::LibftdiPort&) {
        called = true;
        return ftdi::Ok;
    }),
             ftdi::InvalidHandle);
    QVERIFY(!called);
    QCOMPARE(port->polls(), polls);
}

// Runs the tests without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestFtdiReceiveBuffer)
#include "test_ftdi_receive_buffer.moc"
