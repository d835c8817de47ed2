/*
 * Checks the driver request type against fixed protocol facts: the request ids, the mapping of
 * reply status bytes to result codes and messages, the reply size each known instruction expects,
 * the payload buffers in both directions, and the name-to-bit lookup for clearing counters. QtTest
 * runs initTestCase before the other slots, and it must, because it captures the first id the
 * counter hands out in this process. The id test then counts on the counter rising by exactly one
 * per draw, whichever layer draws. Each data-driven slot fetches the columns that its _data table
 * declares.
 */
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraRequestIdCounter.h"

#include <QtTest>

#include <memory>

class tst_CommRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void idsComeFromOneProcessWideCounter();
    void checkReply_data();
    void checkReply();
    void expectedReplySize_data();
    void expectedReplySize();
    void carriesDataBothWays();
    void clearCountersMask_data();
    void clearCountersMask();

private:
    // Holds the id captured in initTestCase; by the time other slots run, further requests have
    // already advanced the shared counter.
    int m_firstId = 0;
};

void tst_CommRequest::initTestCase()
{
    // Runs before any other request of this process exists.
    m_firstId = VelmoraDriverCommRequest(VelmoraDriverCommRequest::ReadSampling).id();
}

void tst_CommRequest::idsComeFromOneProcessWideCounter()
{
    // The first request of the process gets 101; any request built earlier in the process would
    // push this value higher.
    QCOMPARE(m_firstId, 101);
    const auto first =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::WritePwm);
    const auto second =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::ReadPwm);
    // A request built through make_shared draws its id the same way as one on the stack: each
    // construction takes the next value.
    QCOMPARE(second->id(), first->id() + 1);
    // The bootloader's requests draw from the same counter, so ids never collide across layers.
    const int bootloaderId = VelmoraRequestIdCounter::next();
    QCOMPARE(bootloaderId, second->id() + 1);
    // If nothing else ran in between, the ids here are 102 and 103 for the two requests, 104 for
    // the bootloader's draw and 105 for ReadDac.
    QCOMPARE(VelmoraDriverCommRequest(VelmoraDriverCommRequest::ReadDac).id(), bootloaderId + 1);
}

void tst_CommRequest::checkReply_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QString>("message");

    // Only 0, 1, 2 and 100 have messages of their own; 0 maps to result code 0 and every other
    // byte to 2.
    QTest::newRow("0") << 0 << 0 << "Success";
    QTest::newRow("1") << 1 << 2 << "Instruction was not recognised by target device";
    QTest::newRow("2") << 2 << 2 << "Target device is busy";
    QTest::newRow("100") << 100 << 2 << "Usnupported analog channel function";
    // Any other byte, including 3, the neighbours 99 and 101 of code 100, and the top value 255,
    // falls back to the corrupted-stream message, which quotes the byte in decimal.
    QTest::newRow("3") << 3 << 2
                       << "Instruction stream was corrupted (unexpected return value [3])";
    QTest::newRow("7") << 7 << 2
                       << "Instruction stream was corrupted (unexpected return value [7])";
    QTest::newRow("99") << 99 << 2
                        << "Instruction stream was corrupted (unexpected return value [99])";
    QTest::newRow("101") << 101 << 2
                         << "Instruction stream was corrupted (unexpected return value [101])";
    QTest::newRow("255") << 255 << 2
                         << "Instruction stream was corrupted (unexpected return value [255])";
}

void tst_CommRequest::checkReply()
{
    QFETCH(int, code);
    QFETCH(int, resultCode);
    QFETCH(QString, message);
    const VelmoraDriverCommRequest request(VelmoraDriverCommRequest::WriteDac);
    // checkReply takes the status byte as quint8, so the int column is narrowed here; every value
    // in the table fits in 0..255.
    const USBResult result = request.checkReply(static_cast<quint8>(code));
    QCOMPARE(result.code(), resultCode);
    QCOMPARE(result.message(), message);
}

void tst_CommRequest::expectedReplySize_data()
{
    QTest::addColumn<int>("instruction");
    QTest::addColumn<int>("replySize");

    // Write instructions 0x20 to 0x2A expect no reply data; each row is named after its hex code.
    for (int code = 0x20; code <= 0x2A; ++code)
        QTest::addRow("0x%02x", code) << code << 0;
    // Read instructions 0x40 to 0x48 each expect a fixed number of reply bytes, ranging from 2 to
    // 300.
    const QList<QPair<int, int>> reads = {{0x40, 22}, {0x41, 2},   {0x42, 4},
                                          {0x43, 9},  {0x44, 11},  {0x45, 4},
                                          {0x46, 24}, {0x47, 300}, {0x48, 2}};
    for (const auto& read : reads)
        QTest::addRow("0x%02x", read.first) << read.first << read.second;
}

void tst_CommRequest::expectedReplySize()
{
    QFETCH(int, instruction);
    QFETCH(int, replySize);
    // The int constructor takes the raw instruction code; command() must return it unchanged, and
    // isRaw() must stay false for every code in the tables.
    const VelmoraDriverCommRequest request(instruction);
    QCOMPARE(int(request.command()), instruction);
    QVERIFY(!request.isRaw());
    QVERIFY(VelmoraDriverCommRequest::isKnownInstruction(instruction));
    QCOMPARE(request.getExpectedReturnDataCount(), replySize);
}

void tst_CommRequest::carriesDataBothWays()
{
    VelmoraDriverCommRequest request(VelmoraDriverCommRequest::ClearCounters);
    QVERIFY(request.data().isEmpty());
    QVERIFY(request.receivedData().isEmpty());
    // ClearCounters carries a one-byte payload; the ClearEvent2 flag is that byte, and the
    // comparison below shows it equals 0x20.
    request.setData(QByteArray(1, char(VelmoraDriverCommRequest::ClearEvent2)));
    request.setReceivedData(QByteArray::fromHex("0102"));
    QCOMPARE(request.data(), QByteArray::fromHex("20"));
    QCOMPARE(request.receivedData(), QByteArray::fromHex("0102"));

    // Codes just outside the known ranges: 0x30 lies between the writes and the reads, and 0x49 is
    // one past the last read. The static expectedReturnDataCount answers 0 for an unknown code.
    QVERIFY(!VelmoraDriverCommRequest::isKnownInstruction(0x30));
    QVERIFY(!VelmoraDriverCommRequest::isKnownInstruction(0x49));
    QCOMPARE(VelmoraDriverCommRequest::expectedReturnDataCount(0x49), 0);
}

void tst_CommRequest::clearCountersMask_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mask");
    // The masks are single bits, 4, 8, 16 and 32. Any other name gives 0, and so does a name that
    // differs only in letter case, so the lookup is case-sensitive.
    QTest::newRow("ClearQuad1") << "ClearQuad1" << 4;
    QTest::newRow("ClearQuad2") << "ClearQuad2" << 8;
    QTest::newRow("ClearEvent1") << "ClearEvent1" << 16;
    QTest::newRow("ClearEvent2") << "ClearEvent2" << 32;
    QTest::newRow("other") << "ClearAdc1" << 0;
    QTest::newRow("case differs") << "clearquad1" << 0;
}

void tst_CommRequest::clearCountersMask()
{
    QFETCH(QString, name);
    QFETCH(int, mask);
    QCOMPARE(int(VelmoraDriverCommRequest::clearCountersMask(name)), mask);
}

QTEST_GUILESS_MAIN(tst_CommRequest)
#include "tst_commrequest.moc"
