#include "FakeLibftdiPort.h"

#include "ftdi/FtdiReceiveBuffer.h"

#include <QtTest>

#include <memory>

using ftdi::FtdiReceiveBuffer;

Q_DECLARE_METATYPE(ftdi::Status)

namespace {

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
    return status == ftdi::Ok ? length : 0xDEAD;
}

} // namespace

class TestFtdiReceiveBuffer : public QObject
{
    Q_OBJECT

private slots:
    void queueLength_data();
    void queueLength();
    void readSplitsAcrossBufferedAndNewData();
    void readWaitsForDataArrivingOverPolls();
    void readTimeoutExpiry_data();
    void readTimeoutExpiry();
    void readThroughSmallBufferKeepsOrder();
    void zeroCountReadTouchesNothing();
    void portFailures_data();
    void portFailures();
    void exclusiveDiscardsOnlyOnSuccess();
    void shutdownEndsEverything();
};

void TestFtdiReceiveBuffer::queueLength_data()
{
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<quint32>("length");

    QTest::newRow("nothing") << 0 << FtdiReceiveBuffer::DefaultCapacity << 0u;
    QTest::newRow("some") << 5 << FtdiReceiveBuffer::DefaultCapacity << 5u;
    QTest::newRow("capped by capacity") << 10 << 4 << 4u;
    QTest::newRow("one chunk per poll")
        << FtdiReceiveBuffer::FillChunk + 100 << FtdiReceiveBuffer::DefaultCapacity
        << quint32(FtdiReceiveBuffer::FillChunk);
}

void TestFtdiReceiveBuffer::queueLength()
{
    QFETCH(int, received);
    QFETCH(int, capacity);
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive(pattern(received));
    FtdiReceiveBuffer buffer(port, capacity);

    QTEST(queued(buffer), "length");
    // Asking again drains no more than there is room for and loses nothing.
    const quint32 second = queued(buffer);
    QCOMPARE(second, quint32(qMin(received, qMin(capacity, 2 * FtdiReceiveBuffer::FillChunk))));
    const ReadResult all = readFrom(buffer, received, 60000);
    QCOMPARE(all.status, ftdi::Ok);
    QCOMPARE(all.bytes, pattern(received));
}

void TestFtdiReceiveBuffer::readSplitsAcrossBufferedAndNewData()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    FtdiReceiveBuffer buffer(port);
    port->receive("ABC");
    QCOMPARE(queued(buffer), 3u);
    port->receive("DEFG");

    // Three bytes come from the buffer, two from the chip; the rest stays queued.
    const ReadResult first = readFrom(buffer, 5, 0);
    QCOMPARE(first.status, ftdi::Ok);
    QCOMPARE(first.bytes, QByteArray("ABCDE"));
    QCOMPARE(queued(buffer), 2u);
    const ReadResult second = readFrom(buffer, 2, 0);
    QCOMPARE(second.bytes, QByteArray("FG"));
    QCOMPARE(queued(buffer), 0u);
}

void TestFtdiReceiveBuffer::readWaitsForDataArrivingOverPolls()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->arriveOnPolls({"AB", "", "C", "", "", "DEF", "GH"});
    FtdiReceiveBuffer buffer(port);

    const ReadResult result = readFrom(buffer, 6, 60000);
    QCOMPARE(result.status, ftdi::Ok);
    QCOMPARE(result.bytes, QByteArray("ABCDEF"));
    QCOMPARE(port->polls(), 6);
    // What came with the last poll beyond the request waits for the next read.
    QCOMPARE(readFrom(buffer, 1, 0).bytes, QByteArray("G"));
}

void TestFtdiReceiveBuffer::readTimeoutExpiry_data()
{
    QTest::addColumn<quint32>("timeoutMs");

    QTest::newRow("no wait") << 0u;
    QTest::newRow("short wait") << 20u;
}

void TestFtdiReceiveBuffer::readTimeoutExpiry()
{
    QFETCH(quint32, timeoutMs);
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("XY");
    FtdiReceiveBuffer buffer(port);

    // Running out of time is no error: the caller sees the short count.
    const ReadResult result = readFrom(buffer, 5, timeoutMs);
    QCOMPARE(result.status, ftdi::Ok);
    QCOMPARE(result.bytes, QByteArray("XY"));
    QVERIFY(port->polls() >= 1);
    if (timeoutMs == 0)
        QCOMPARE(port->polls(), 1);

    port->receive("Z");
    QCOMPARE(readFrom(buffer, 1, timeoutMs).bytes, QByteArray("Z"));
}

void TestFtdiReceiveBuffer::readThroughSmallBufferKeepsOrder()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    const QByteArray data = pattern(1000);
    port->receive(data);
    port->limitPolls({3, 1, 4, 1, 5, 9, 2, 6});
    FtdiReceiveBuffer buffer(port, 4);

    QByteArray got;
    for (int piece : {7, 1, 300, 692}) {
        const ReadResult result = readFrom(buffer, piece, 60000);
        QCOMPARE(result.status, ftdi::Ok);
        QCOMPARE(result.bytes.size(), piece);
        got += result.bytes;
        QVERIFY(queued(buffer) <= 4u);
    }
    QCOMPARE(got, data);
}

void TestFtdiReceiveBuffer::zeroCountReadTouchesNothing()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("A");
    FtdiReceiveBuffer buffer(port);

    const ReadResult result = readFrom(buffer, 0, 60000);
    QCOMPARE(result.status, ftdi::Ok);
    QVERIFY(result.bytes.isEmpty());
    QCOMPARE(port->polls(), 0);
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
    QCOMPARE(queued(buffer), 2u);
    port->fail(QStringLiteral("read"), failure);

    // Bytes already buffered are still delivered; the chip's failure is reported once they run out.
    quint32 length = 0;
    QCOMPARE(buffer.queueLength(&length), failure);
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
    QCOMPARE(queued(buffer), 3u);

    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort&) { return ftdi::IoError; }, true),
             ftdi::IoError);
    QCOMPARE(queued(buffer), 3u);
    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort&) { return ftdi::Ok; }, false), ftdi::Ok);
    QCOMPARE(queued(buffer), 3u);
    QCOMPARE(buffer.exclusive([](ftdi::LibftdiPort& p) { return p.purge(true, false); }, true),
             ftdi::Ok);
    QCOMPARE(queued(buffer), 0u);
}

void TestFtdiReceiveBuffer::shutdownEndsEverything()
{
    auto port = std::make_shared<FakeLibftdiPort>();
    port->receive("abc");
    FtdiReceiveBuffer buffer(port);
    QCOMPARE(queued(buffer), 3u);
    buffer.shutdown();

    quint32 length = 7;
    QCOMPARE(buffer.queueLength(&length), ftdi::InvalidHandle);
    QCOMPARE(length, 0u);
    const ReadResult result = readFrom(buffer, 3, 60000);
    QCOMPARE(result.status, ftdi::InvalidHandle);
    QVERIFY(result.bytes.isEmpty());
    bool called = false;
    QCOMPARE(buffer.exclusive([&](ftdi::LibftdiPort&) {
        called = true;
        return ftdi::Ok;
    }),
             ftdi::InvalidHandle);
    QVERIFY(!called);
}

QTEST_GUILESS_MAIN(TestFtdiReceiveBuffer)
#include "test_ftdi_receive_buffer.moc"
