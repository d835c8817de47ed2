/*
 * Tests the simulated instrument firmware through its host link, byte for byte. Each case builds
 * request frames by hand with frameBytes, sends them with SimHostLink, and checks the id, reply
 * code and payload that splitFrames finds in what comes back. init gives every case a fresh manual
 * clock, bus and instrument with an open session. exchange draws a new id and keeps it in
 * m_lastId, so that replyCode and readBlock can tell a reply to that request from any other frame.
 * Fault cases reach into the firmware through withFirmware to force codes, delays, lengths,
 * corruption or extra packets, and then watch what reaches the wire.
 */
#include "RecordingFirmware.h"
#include "SimHostLink.h"

#include "sim/VirtualAcquisition.h"
#include "sim/VirtualStrovakFirmware.h"
#include "sim/VirtualUsbBus.h"

#include <QtTest>

#include <cmath>
#include <memory>

using sim::VirtualStrovakFirmware;
using Block = VirtualStrovakFirmware::Block;

namespace {

// One decoded frame. splitFrames consumes the sync byte and the length field, so only id, code and
// payload are kept.
struct WireFrame {
    quint32 id = 0;
    quint8 code = 0;
    QByteArray payload;
};

// The frame layout spelled out byte by byte, apart from the firmware's own codec, so that a
// misread of the layout there shows up here.
QByteArray frameBytes(quint32 id, quint8 code, const QByteArray& payload = {})
{
    // Layout: sync byte 0x05, the id in four bytes low first, the code, the payload length in two
    // bytes low first, then the payload. For example, id 0x65 with code 0x41 and no payload gives
    // 05 65 00 00 00 41 00 00, the request that replyBytesOnTheWire writes out in hex. The
    // two-byte length makes 0xFFFF the largest payload a frame can announce.
    QByteArray bytes;
    bytes.append(char(0x05));
    bytes.append(char(id & 0xFF));
    bytes.append(char((id >> 8) & 0xFF));
    bytes.append(char((id >> 16) & 0xFF));
    bytes.append(char((id >> 24) & 0xFF));
    bytes.append(char(code));
    bytes.append(char(payload.size() & 0xFF));
    bytes.append(char((payload.size() >> 8) & 0xFF));
    bytes.append(payload);
    return bytes;
}

// Whole frames only: anything else (a wrong sync byte, a cut frame) yields no frames at all.
QVector<WireFrame> splitFrames(const QByteArray& bytes)
{
    // Parses from the front only and never searches for the next sync byte, so a valid frame after
    // garbage is not recovered here.
    QVector<WireFrame> frames;
    int at = 0;
    while (at < bytes.size()) {
        // Needs the sync byte and a full 8-byte header before it reads any field.
        if (bytes.at(at) != 0x05 || bytes.size() - at < 8)
            return {};
        // Casting to quint8 before widening keeps a byte such as 0xFF at 255 rather than letting
        // it sign-extend into the higher bits of the id or length.
        const auto byte = [&](int i) { return quint32(quint8(bytes.at(at + i))); };
        // Payload length from header bytes 6 and 7, low byte first. Bytes 00 01 give 256.
        const int length = int(byte(6) | (byte(7) << 8));
        // A frame whose payload is not fully present voids the whole result, so a cut reply can
        // never pass as a shorter one.
        if (bytes.size() - at - 8 < length)
            return {};
        WireFrame frame;
        frame.id = byte(1) | (byte(2) << 8) | (byte(3) << 16) | (byte(4) << 24);
        frame.code = quint8(byte(5));
        frame.payload = bytes.mid(at + 8, length);
        frames.append(frame);
        // Skips the 8-byte header and the payload to reach the next frame. Two replies of 10 and
        // 12 bytes are taken at offsets 0 and 10.
        at += 8 + length;
    }
    return frames;
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the tables only
// group fields and add no bytes.
QByteArray hex(const char* digits)
{
    return QByteArray::fromHex(digits);
}

// Byte i is (i * 37 + seed) mod 256. With seed 1 the bytes start 01 26 4b. The pattern is
// deterministic, and the seed sets it apart from the power-on blocks it is written over.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 37 + seed) & 0xFF);
    return bytes;
}

} // namespace

// Qt Test runs init before each slot and cleanup after it, so every case starts from a freshly
// plugged instrument in its power-on state.
class TestSimFirmware : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replyCarriesIdCodeAndSize_data();
    void replyCarriesIdCodeAndSize();
    void replyBytesOnTheWire();
    void powerOnState_data();
    void powerOnState();
    void powerOnUserData();
    void writeThenRead_data();
    void writeThenRead();
    void replugRestoresPowerOn();
    void wrongRequestLengthIsRefused_data();
    void wrongRequestLengthIsRefused();
    void unknownCommand_data();
    void unknownCommand();
    void analogMuxNeedsModule_data();
    void analogMuxNeedsModule();
    void startAndStopAcquisition();
    void startRefusesInvalidSampling_data();
    void startRefusesInvalidSampling();
    void clearCounters_data();
    void clearCounters();
    void resyncAfterGarbage_data();
    void resyncAfterGarbage();
    void frameSplitAcrossWrites_data();
    void frameSplitAcrossWrites();
    void purgeDropsPartialFrame();
    void purgeCanCatchAFrameInFlight();
    void noiseNeverUpsetsTheInstrument();

    void forcedReplyCode_data();
    void forcedReplyCode();
    void forcedReplyCodeWearsOff_data();
    void forcedReplyCodeWearsOff();
    void withheldReply();
    void delayedReply_data();
    void delayedReply();
    void wrongReplyLength_data();
    void wrongReplyLength();
    void corruptNextBytes_data();
    void corruptNextBytes();
    void injectStreamPacket_data();
    void injectStreamPacket();
    void clearFaults();
    void withFirmwareNeedsFirmware();

private:
    void installEngine(std::unique_ptr<sim::VirtualLinkEngine> engine);
    bool open();
    bool send(const QByteArray& bytes);
    QByteArray receiveAll();
    QVector<WireFrame> exchange(quint8 command, const QByteArray& payload = {});
    int replyCode(quint8 command, const QByteArray& payload = {});
    QByteArray readBlock(quint8 command);
    void firmware(const std::function<void(VirtualStrovakFirmware&)>& f);
    // Adding 0x01010101 changes every byte of the id on each call, so a codec that swaps or drops
    // an id byte shows up in the comparison. The first call gives 0x11213101.
    quint32 nextId() { return m_nextId += 0x01010101; }

    std::shared_ptr<sim::ManualClock> m_clock;
    std::unique_ptr<sim::VirtualUsbBus> m_bus;
    std::shared_ptr<sim::VirtualInstrument> m_instrument;
    quint64 m_session = 0;
    // Not reset by init, so ids keep rising from case to case. Cases compare only against ids they
    // drew themselves.
    quint32 m_nextId = 0x10203000;
    // The id of the latest exchange. replyCode, readBlock and the cases use it to match a reply to
    // its request.
    quint32 m_lastId = 0;
};

void TestSimFirmware::init()
{
    // Every case gets a new clock, bus and instrument, so blocks written or faults set in one case
    // never reach the next.
    m_clock = std::make_shared<sim::ManualClock>();
    m_bus = std::make_unique<sim::VirtualUsbBus>();
    m_instrument = sim::makeStrovak("QXah00301", 0x11, m_clock);
    m_instrument->setPaced(false);
    m_bus->plug(m_instrument);
    // The session id lands in m_session, which every later send, receive and purge uses.
    QVERIFY(open());
}

void TestSimFirmware::cleanup()
{
    // Drops the case's references in the reverse of the order in which init created them.
    m_instrument.reset();
    m_bus.reset();
    m_clock.reset();
}

// Swaps the engine behind the instrument. Cases use it to put a RecordingFirmware in place, which
// the firmware helper can then reach and dynamic_cast.
void TestSimFirmware::installEngine(std::unique_ptr<sim::VirtualLinkEngine> engine)
{
    m_instrument->setEngine(std::move(engine));
}

// Also called after a replug: the earlier session does not carry over, and the firmware cases open
// a new one.
bool TestSimFirmware::open()
{
    return m_instrument->hostOpen(&m_session);
}

bool TestSimFirmware::send(const QByteArray& bytes)
{
    return SimHostLink::send(*m_instrument, m_session, bytes);
}

QByteArray TestSimFirmware::receiveAll()
{
    return SimHostLink::receiveAll(*m_instrument, m_session);
}

QVector<WireFrame> TestSimFirmware::exchange(quint8 command, const QByteArray& payload)
{
    // The id is drawn before sending, so m_lastId moves on even when the send fails and an empty
    // result comes back.
    m_lastId = nextId();
    if (!send(frameBytes(m_lastId, command, payload)))
        return {};
    // Gives no frames both when nothing came back and when the bytes did not split into whole
    // frames.
    return splitFrames(receiveAll());
}

// The code of the one reply to the request, -1 when anything else came back.
int TestSimFirmware::replyCode(quint8 command, const QByteArray& payload)
{
    const auto frames = exchange(command, payload);
    // Also gives -1 when the single frame carries another id, for instance a reply that belongs to
    // an earlier request.
    if (frames.size() != 1 || frames.first().id != m_lastId)
        return -1;
    return frames.first().code;
}

QByteArray TestSimFirmware::readBlock(quint8 command)
{
    const auto frames = exchange(command);
    // Gives a marker text instead of an empty array, so that a failed read cannot match an
    // expected block, including the empty blocks some cases compare against.
    if (frames.size() != 1 || frames.first().code != 0 || frames.first().id != m_lastId)
        return QByteArray("no valid reply");
    return frames.first().payload;
}

void TestSimFirmware::firmware(const std::function<void(VirtualStrovakFirmware&)>& f)
{
    // A QVERIFY failure here leaves only this helper. The case is marked failed, but its remaining
    // lines still run.
    QVERIFY(VirtualStrovakFirmware::withFirmware(*m_instrument, f));
}

// --- the command set ---

void TestSimFirmware::replyCarriesIdCodeAndSize_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("replySize");

    // Write commands 0x20 to 0x2A are acknowledged with an empty payload. Read commands 0x40 to
    // 0x48 return a block of the size given in the last column.
    QTest::newRow("write input interface") << 0x20 << QByteArray(22, '\0') << 0;
    QTest::newRow("write voltage ranges") << 0x21 << hex("0000") << 0;
    QTest::newRow("write analog mux") << 0x22 << hex("01010101") << 0;
    QTest::newRow("write pwm") << 0x23 << QByteArray(9, '\0') << 0;
    QTest::newRow("write dac") << 0x24 << QByteArray(11, '\0') << 0;
    QTest::newRow("start acquisition") << 0x25 << hex("0a881300") << 0;
    QTest::newRow("0x26") << 0x26 << QByteArray() << 0;
    QTest::newRow("clear counters") << 0x27 << hex("04") << 0;
    QTest::newRow("write user data") << 0x28 << QByteArray(300, '\0') << 0;
    QTest::newRow("stop acquisition") << 0x29 << QByteArray() << 0;
    QTest::newRow("0x2a") << 0x2A << QByteArray() << 0;
    QTest::newRow("read input interface") << 0x40 << QByteArray() << 22;
    QTest::newRow("read voltage ranges") << 0x41 << QByteArray() << 2;
    QTest::newRow("read analog mux") << 0x42 << QByteArray() << 4;
    QTest::newRow("read pwm") << 0x43 << QByteArray() << 9;
    QTest::newRow("read dac") << 0x44 << QByteArray() << 11;
    QTest::newRow("read sampling") << 0x45 << QByteArray() << 4;
    QTest::newRow("read bus test") << 0x46 << QByteArray() << 24;
    QTest::newRow("read user data") << 0x47 << QByteArray() << 300;
    QTest::newRow("read extension modules") << 0x48 << QByteArray() << 2;
}

void TestSimFirmware::replyCarriesIdCodeAndSize()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, replySize);

    const auto frames = exchange(quint8(command), payload);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, m_lastId);
    QCOMPARE(int(frames.first().code), 0);
    QCOMPARE(frames.first().payload.size(), replySize);
}

void TestSimFirmware::replyBytesOnTheWire()
{
    // Request id 0x65, command 0x41, no payload. The reply has the same id, code 0 and length 2,
    // and carries 01 03, the power-on voltage ranges.
    QVERIFY(send(hex("0565000000 41 0000")));
    QCOMPARE(receiveAll(), hex("0565000000 00 0200 0103"));

    // Id bytes ff ee dd cc read low first give id 0xccddeeff. The 2-byte write is acknowledged
    // with code 0 and no payload.
    QVERIFY(send(hex("05ffeeddcc 21 0200 0204")));
    QCOMPARE(receiveAll(), hex("05ffeeddcc 00 0000"));
}

void TestSimFirmware::powerOnState_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("expected");
    // A second block for each read. The power-on block must differ from it, so firmware that
    // answers with that block instead of its power-on values fails.
    QTest::addColumn<QByteArray>("programDefault");

    QTest::newRow("input interface")
        << 0x40 << hex("00 10112000 30000000 01000100 f401 0004 02000100 03")
        << hex("00 00000000 00000000 00000000 c800 c800 00000000 00");
    QTest::newRow("voltage ranges") << 0x41 << hex("0103") << hex("0000");
    QTest::newRow("analog mux") << 0x42 << hex("01020101") << hex("01010101");
    QTest::newRow("pwm") << 0x43 << hex("d007 19324b0a 00 0a5a") << hex("1027 32323232 00 0064");
    QTest::newRow("dac") << 0x44 << hex("02 3200 d007 0000 18fc 8813")
                         << hex("02 e803 e803 0000 0000 1027");
    QTest::newRow("sampling") << 0x45 << hex("08 e803 00") << hex("0a 8813 00");
    QTest::newRow("extension modules") << 0x48 << hex("0001") << hex("0000");
    // Four bytes and a 20-character text, 24 bytes in all, the size replyCarriesIdCodeAndSize
    // expects for 0x46.
    QTest::newRow("bus test") << 0x46 << QByteArray(hex("00000100") + "EBI SRAM test passed")
                              << QByteArray(24, '\0');
}

void TestSimFirmware::powerOnState()
{
    QFETCH(int, command);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, programDefault);

    const QByteArray block = readBlock(quint8(command));
    // Compared as hex, so a failure prints readable byte strings.
    QCOMPARE(block.toHex(), expected.toHex());
    QVERIFY(block != programDefault);
}

void TestSimFirmware::powerOnUserData()
{
    // Layout checked here: byte 0 is 'X', then 35 groups of 8 bytes from offset 1 up to 280, then
    // 19 zero bytes up to 299.
    const QByteArray data = readBlock(0x47);
    QCOMPARE(data.size(), 300);
    QCOMPARE(data.at(0), 'X');
    QCOMPARE(data.mid(281), QByteArray(19, '\0'));

    const auto word = [&data](int at) {
        // Two bytes low first, read as a signed 16-bit value. Bytes 38 ff give 0xff38, which is
        // -200.
        return qint16(quint16(quint8(data.at(at)) | (quint8(data.at(at + 1)) << 8)));
    };
    // The factory calibrated the instrument's front end: its offsets in tenths of a count.
    const int periods[] = {0, 1, 2, 4, 5};
    int nonZero = 0;
    for (int group = 0; group < 35; ++group) {
        // Group g starts at 1 + 8g, so group 9 starts at 73. Its first argument to
        // zeroOffsetCounts is 9 % 7 = 2, and periods[9 / 7] = periods[1] = 1.
        const int at = 1 + group * 8;
        for (int channel = 0; channel < 2; ++channel) {
            const qint16 offset = word(at + channel * 2);
            const double applied =
                sim::VirtualAcquisition::zeroOffsetCounts(channel, group % 7, periods[group / 7]);
            // The stored offset is in tenths and must match the value the acquisition model
            // applies to within 0.1, and stay within ±200 tenths.
            QVERIFY2(std::abs(offset / 10.0 - applied) < 0.1 && qAbs(offset) <= 200,
                     qPrintable(QString("group %1").arg(group)));
            nonZero += offset != 0;
        }
        // The last two words of every group are the same constants.
        QCOMPARE(word(at + 4), qint16(4882));
        QCOMPARE(word(at + 6), qint16(610));
    }
    // Out of 70 offsets (35 groups, 2 channels), more than 60 must be non-zero.
    QVERIFY(nonZero > 60);
}

void TestSimFirmware::writeThenRead_data()
{
    QTest::addColumn<int>("writeCommand");
    QTest::addColumn<int>("readCommand");
    QTest::addColumn<QByteArray>("block");

    QTest::newRow("input interface") << 0x20 << 0x40 << pattern(22, 1);
    QTest::newRow("voltage ranges") << 0x21 << 0x41 << hex("0206");
    QTest::newRow("analog mux") << 0x22 << 0x42 << hex("01030201");
    QTest::newRow("pwm") << 0x23 << 0x43 << pattern(9, 2);
    QTest::newRow("dac") << 0x24 << 0x44 << pattern(11, 3);
    // The start command 0x25 is the one that writes the sampling block read back by 0x45.
    QTest::newRow("sampling") << 0x25 << 0x45 << hex("12 3456 01");
    QTest::newRow("user data") << 0x28 << 0x47 << pattern(300, 4);
}

void TestSimFirmware::writeThenRead()
{
    QFETCH(int, writeCommand);
    QFETCH(int, readCommand);
    QFETCH(QByteArray, block);

    // Checks first that the block differs from what is already stored, so a write that did nothing
    // cannot pass.
    QVERIFY(readBlock(quint8(readCommand)) != block);

    const auto frames = exchange(quint8(writeCommand), block);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, m_lastId);
    QCOMPARE(int(frames.first().code), 0);
    QCOMPARE(frames.first().payload, QByteArray());

    QCOMPARE(readBlock(quint8(readCommand)).toHex(), block.toHex());
}

void TestSimFirmware::replugRestoresPowerOn()
{
    const QByteArray ranges = readBlock(0x41);
    QCOMPARE(replyCode(0x21, hex("0506")), 0);
    // Mask 0x3c names all four counters that the clear command keeps. See clearCounters.
    QCOMPARE(replyCode(0x27, hex("3c")), 0);
    QCOMPARE(replyCode(0x25, hex("0a881300")), 0);
    firmware([](VirtualStrovakFirmware& f) {
        QVERIFY(f.isAcquiring());
        QCOMPARE(f.clearedCounters(), quint8(0x3c));
    });

    // After unplugging and plugging back in, a new session is opened. The check after it shows
    // that the written ranges, the running acquisition and the cleared counters are all back to
    // power-on.
    m_bus->unplug(m_instrument);
    m_bus->plug(m_instrument);
    QVERIFY(open());

    QCOMPARE(readBlock(0x41), ranges);
    firmware([](VirtualStrovakFirmware& f) {
        QVERIFY(!f.isAcquiring());
        QCOMPARE(f.clearedCounters(), quint8(0));
    });
}

void TestSimFirmware::wrongRequestLengthIsRefused_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("readCommand");

    QTest::newRow("input interface short") << 0x20 << 21 << 0x40;
    QTest::newRow("input interface long") << 0x20 << 23 << 0x40;
    QTest::newRow("voltage ranges empty") << 0x21 << 0 << 0x41;
    QTest::newRow("voltage ranges long") << 0x21 << 3 << 0x41;
    QTest::newRow("analog mux short") << 0x22 << 3 << 0x42;
    QTest::newRow("pwm long") << 0x23 << 10 << 0x43;
    QTest::newRow("dac short") << 0x24 << 10 << 0x44;
    QTest::newRow("start short") << 0x25 << 3 << 0x45;
    QTest::newRow("start long") << 0x25 << 5 << 0x45;
    QTest::newRow("user data short") << 0x28 << 299 << 0x47;
    // The largest length a frame can announce. It is still refused, because user data must be
    // exactly 300 bytes.
    QTest::newRow("user data at most a frame holds") << 0x28 << 0xFFFF << 0x47;
    // -1 marks a command with no readable block. The firmware check at the end covers those.
    QTest::newRow("clear counters empty") << 0x27 << 0 << -1;
    QTest::newRow("clear counters long") << 0x27 << 2 << -1;
    QTest::newRow("stop with data") << 0x29 << 1 << -1;
    QTest::newRow("read with data") << 0x41 << 2 << 0x41;
}

void TestSimFirmware::wrongRequestLengthIsRefused()
{
    QFETCH(int, command);
    QFETCH(int, size);
    QFETCH(int, readCommand);

    // Reads the block before the bad request, so a refused write that still changed it is caught.
    const QByteArray before = readCommand >= 0 ? readBlock(quint8(readCommand)) : QByteArray();

    const auto frames = exchange(quint8(command), pattern(size, 9));
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, m_lastId);
    QCOMPARE(int(frames.first().code), 1);
    QCOMPARE(frames.first().payload, QByteArray());

    if (readCommand >= 0)
        QCOMPARE(readBlock(quint8(readCommand)), before);
    firmware([](VirtualStrovakFirmware& f) {
        QVERIFY(!f.isAcquiring());
        QCOMPARE(f.clearedCounters(), quint8(0));
    });
}

void TestSimFirmware::unknownCommand_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("0x00") << 0x00 << QByteArray();
    // A command byte equal to the sync value, with a payload made only of sync bytes, must still
    // be taken as one whole frame.
    QTest::newRow("sync value as command") << 0x05 << hex("05050505");
    QTest::newRow("0x2b") << 0x2B << QByteArray();
    QTest::newRow("0x3f") << 0x3F << hex("01");
    QTest::newRow("0x49") << 0x49 << QByteArray();
    QTest::newRow("0x60 with data") << 0x60 << pattern(40, 5);
    QTest::newRow("0xff") << 0xFF << QByteArray();
}

void TestSimFirmware::unknownCommand()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);

    const auto frames = exchange(quint8(command), payload);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, m_lastId);
    QCOMPARE(int(frames.first().code), 1);
    QCOMPARE(frames.first().payload, QByteArray());

    // Still in step with the host.
    QCOMPARE(readBlock(0x41), hex("0103"));
}

void TestSimFirmware::analogMuxNeedsModule_data()
{
    QTest::addColumn<QByteArray>("modules");
    QTest::addColumn<QByteArray>("mux");
    QTest::addColumn<int>("code");

    // Rows with code 0 are stored. Rows with code 100 are refused, and the previous mux block
    // stays in place.
    QTest::newRow("voltage, no modules") << hex("0000") << hex("01010202") << 0;
    QTest::newRow("log current on ADC 2 with its module") << hex("0001") << hex("01030102") << 0;
    QTest::newRow("both modules, both log current") << hex("0101") << hex("03020201") << 0;
    QTest::newRow("log current on ADC 1 without module") << hex("0001") << hex("02010101") << 100;
    QTest::newRow("log current on ADC 2 without module") << hex("0100") << hex("01030101") << 100;
    QTest::newRow("function 0") << hex("0101") << hex("00010101") << 100;
    QTest::newRow("function 4") << hex("0101") << hex("01040101") << 100;
    QTest::newRow("mode 0") << hex("0101") << hex("01010001") << 100;
    QTest::newRow("mode 3") << hex("0101") << hex("01010103") << 100;
}

void TestSimFirmware::analogMuxNeedsModule()
{
    QFETCH(QByteArray, modules);
    QFETCH(QByteArray, mux);
    QFETCH(int, code);

    // setBlock puts the modules block straight into the firmware, skipping the command set. The
    // read that follows confirms that 0x48 reports it.
    firmware(
        [&](VirtualStrovakFirmware& f) { QVERIFY(f.setBlock(Block::ExtensionModules, modules)); });
    QCOMPARE(readBlock(0x48), modules);
    const QByteArray before = readBlock(0x42);

    const auto frames = exchange(0x22, mux);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(int(frames.first().code), code);
    QCOMPARE(frames.first().payload, QByteArray());
    QCOMPARE(readBlock(0x42), code == 0 ? mux : before);
}

void TestSimFirmware::startAndStopAcquisition()
{
    installEngine(std::make_unique<RecordingFirmware>());
    const auto recorder = [this](const std::function<void(RecordingFirmware&)>& f) {
        firmware([&](VirtualStrovakFirmware& fw) {
            auto* recording = dynamic_cast<RecordingFirmware*>(&fw);
            QVERIFY(recording);
            f(*recording);
        });
    };

    // Stopping while idle is acknowledged, but the stop hook is not called; stops() is still 0
    // below.
    QCOMPARE(replyCode(0x29), 0); // stop while idle: acknowledged, no hook
    QCOMPARE(replyCode(0x25, hex("0d d007 01")), 0);
    recorder([](RecordingFirmware& f) {
        QVERIFY(f.isAcquiring());
        // The hook receives the start payload exactly as sent, and 0x45 then reports the same 4
        // bytes.
        QCOMPARE(f.starts(), QVector<QByteArray>{hex("0dd00701")});
        QCOMPARE(f.stops(), 0);
    });
    QCOMPARE(readBlock(0x45), hex("0dd00701"));

    // A new start replaces the running acquisition.
    QCOMPARE(replyCode(0x25, hex("09 6400 00")), 0);
    QCOMPARE(replyCode(0x29), 0);
    QCOMPARE(replyCode(0x29), 0);
    recorder([](RecordingFirmware& f) {
        QVERIFY(!f.isAcquiring());
        QCOMPARE(f.starts().size(), 2);
        QCOMPARE(f.starts().last(), hex("09640000"));
        // Two starts and two stops leave a single stop call: the start that replaced a running
        // acquisition did not call the stop hook, and the second stop found the firmware idle.
        QCOMPARE(f.stops(), 1);
    });
    QCOMPARE(readBlock(0x45), hex("09640000"));
}

void TestSimFirmware::startRefusesInvalidSampling_data()
{
    QTest::addColumn<QByteArray>("sampling");
    QTest::addColumn<int>("code");

    // The rows mark the edges: a first byte up to 0x12 is accepted and 0x13 is refused, and a last
    // byte of 0 or 1 is accepted while 2 is refused.
    QTest::newRow("shortest period") << hex("00 6400 00") << 0;
    QTest::newRow("longest period, event trigger") << hex("12 6400 01") << 0;
    QTest::newRow("period past the table") << hex("13 6400 00") << 1;
    QTest::newRow("period 255") << hex("ff 6400 00") << 1;
    QTest::newRow("unknown trigger") << hex("08 6400 02") << 1;
}

void TestSimFirmware::startRefusesInvalidSampling()
{
    QFETCH(QByteArray, sampling);
    QFETCH(int, code);

    const QByteArray before = readBlock(0x45);
    const auto frames = exchange(0x25, sampling);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(int(frames.first().code), code);
    // A refused start changes neither the sampling block nor the acquisition state.
    QCOMPARE(readBlock(0x45), code == 0 ? sampling : before);
    firmware([&](VirtualStrovakFirmware& f) { QCOMPARE(f.isAcquiring(), code == 0); });
}

void TestSimFirmware::clearCounters_data()
{
    QTest::addColumn<QByteArray>("masks");
    QTest::addColumn<int>("cleared");

    QTest::newRow("quadrature 1") << hex("04") << 0x04;
    QTest::newRow("one request per counter") << hex("04081020") << 0x3C;
    // Each byte is a separate clear request, and the cleared set is the OR of every request masked
    // to 0x3C. 20 then 20 gives 0x20, and 01, 03, c0 give 0.
    QTest::newRow("event 2 twice") << hex("2020") << 0x20;
    QTest::newRow("no counter named") << hex("00") << 0x00;
    QTest::newRow("bits that are no counter") << hex("0103c0") << 0x00;
    QTest::newRow("all bits") << hex("ff") << 0x3C;
}

void TestSimFirmware::clearCounters()
{
    QFETCH(QByteArray, masks);
    QFETCH(int, cleared);

    installEngine(std::make_unique<RecordingFirmware>());
    QVector<quint8> expectedCalls;
    for (const char mask : masks) {
        const auto frames = exchange(0x27, QByteArray(1, mask));
        QCOMPARE(frames.size(), 1);
        QCOMPARE(int(frames.first().code), 0);
        QCOMPARE(frames.first().payload, QByteArray());
        // The hook is called once per request with the mask reduced to 0x3C, even when nothing is
        // left. Mask 0xc0 records a call with 0.
        expectedCalls.append(quint8(mask) & 0x3C);
    }
    firmware([&](VirtualStrovakFirmware& f) {
        QCOMPARE(int(f.clearedCounters()), cleared);
        QCOMPARE(dynamic_cast<RecordingFirmware&>(f).clears(), expectedCalls);
    });
}

// --- framing ---

void TestSimFirmware::resyncAfterGarbage_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("between");

    QTest::newRow("one zero byte") << hex("00") << QByteArray();
    QTest::newRow("noise before") << hex("ff4142030406") << QByteArray();
    QTest::newRow("noise between") << QByteArray() << hex("a5a5a5");
    // Long runs of bytes that are not the sync value, before a frame and between two frames.
    QTest::newRow("long noise both") << QByteArray(1000, '\xa5') << QByteArray(70000, '\x5a');
}

void TestSimFirmware::resyncAfterGarbage()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, between);

    const quint32 first = nextId();
    const quint32 second = nextId();
    QVERIFY(send(before + frameBytes(first, 0x41) + between + frameBytes(second, 0x42)));

    const auto frames = splitFrames(receiveAll());
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.at(0).id, first);
    QCOMPARE(frames.at(0).payload, hex("0103"));
    QCOMPARE(frames.at(1).id, second);
    QCOMPARE(frames.at(1).payload, hex("01020101"));
    firmware([&](VirtualStrovakFirmware& f) {
        // Every noise byte counts as discarded and exactly two requests arrive. With the one zero
        // byte, one byte is discarded.
        QCOMPARE(f.discardedBytes(), qint64(before.size() + between.size()));
        QCOMPARE(f.receivedRequests().size(), 2);
    });
}

void TestSimFirmware::frameSplitAcrossWrites_data()
{
    QTest::addColumn<int>("split");

    // Split points at every header field boundary and inside the multi-byte fields.
    QTest::newRow("after the sync byte") << 1;
    QTest::newRow("inside the id") << 3;
    QTest::newRow("after the command") << 6;
    QTest::newRow("inside the length") << 7;
    QTest::newRow("after the header") << 8;
    QTest::newRow("inside the payload") << 9;
}

void TestSimFirmware::frameSplitAcrossWrites()
{
    QFETCH(int, split);

    const quint32 id = nextId();
    const QByteArray frame = frameBytes(id, 0x21, hex("0405"));
    QVERIFY(send(frame.left(split)));
    // Half a second with no reply shows that the firmware keeps the partial frame and waits for
    // the rest.
    m_clock->advanceMs(500);
    QCOMPARE(receiveAll(), QByteArray());

    QVERIFY(send(frame.mid(split)));
    const auto frames = splitFrames(receiveAll());
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, id);
    QCOMPARE(int(frames.first().code), 0);
    QCOMPARE(readBlock(0x41), hex("0405"));
}

void TestSimFirmware::purgeDropsPartialFrame()
{
    const QByteArray userData = readBlock(0x47);
    // A stray sync byte announcing a long payload swallows what follows until it is complete.
    QVERIFY(send(frameBytes(nextId(), 0x28, QByteArray(300, '\x11')).left(20)));
    QVERIFY(send(frameBytes(nextId(), 0x41)));
    QCOMPARE(receiveAll(), QByteArray());

    // Purging both directions drops the partial frame, and the next request parses from a clean
    // start.
    QVERIFY(m_instrument->hostPurge(m_session, true, true));
    QCOMPARE(readBlock(0x41), hex("0103"));
    QCOMPARE(readBlock(0x47), userData); // the cut user data never landed
}

void TestSimFirmware::purgeCanCatchAFrameInFlight()
{
    // The bytes the second injection should put on the wire, built by hand with id 0 and code 0.
    const QByteArray second = frameBytes(0, 0, pattern(30, 5));
    firmware([&](VirtualStrovakFirmware& f) {
        f.injectStreamPacket(0, pattern(40, 3));
        f.injectStreamPacket(0, pattern(30, 5));
    });
    // Of the two frames (48 and 38 bytes), the purge leaves the last 12 bytes of the second. These
    // are payload bytes only and do not split into a frame, so the raw hex is compared.
    m_instrument->cutFrameAtNextPurge(12);
    QVERIFY(m_instrument->hostPurge(m_session, true, false));
    // The end of the second frame came after the purge; the next session starts with it.
    QCOMPARE(receiveAll().toHex(), second.right(12).toHex());

    // Only that purge: the next one empties the queue.
    firmware([&](VirtualStrovakFirmware& f) { f.injectStreamPacket(0, pattern(40, 3)); });
    QVERIFY(m_instrument->hostPurge(m_session, true, false));
    QCOMPARE(receiveAll(), QByteArray());
}

void TestSimFirmware::noiseNeverUpsetsTheInstrument()
{
    // A fixed seed makes the 200 chunks of 1 to 1999 random bytes the same on every run.
    QRandomGenerator random(0x5eed);
    QByteArray received;
    for (int chunk = 0; chunk < 200; ++chunk) {
        QByteArray noise(int(random.bounded(1, 2000)), '\0');
        for (char& byte : noise)
            byte = char(random.bounded(256));
        // Random bytes can form valid requests, so replies may come back. They are collected and
        // checked only for whole framing.
        QVERIFY(send(noise));
        received += receiveAll();
    }
    // Whatever the noise provoked went out as whole frames.
    QVERIFY(received.isEmpty() || !splitFrames(received).isEmpty());

    // The purge clears any partial frame the noise left behind. Extension modules are read because
    // no write command in the table targets them, so noise cannot have changed them.
    QVERIFY(m_instrument->hostPurge(m_session, true, true));
    QCOMPARE(readBlock(0x48), hex("0001"));
}

// --- faults ---

void TestSimFirmware::forcedReplyCode_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("code");

    QTest::newRow("read, not recognised") << 0x41 << QByteArray() << 1;
    QTest::newRow("read, busy") << 0x41 << QByteArray() << 2;
    QTest::newRow("read, unsupported function") << 0x41 << QByteArray() << 100;
    QTest::newRow("read, other code") << 0x41 << QByteArray() << 7;
    QTest::newRow("read, 255") << 0x41 << QByteArray() << 255;
    QTest::newRow("write, busy") << 0x21 << hex("0206") << 2;
    // Forcing a code also works for a command the firmware does not know: it answers 0 with no
    // payload.
    QTest::newRow("unknown command, success") << 0x77 << QByteArray() << 0;
}

void TestSimFirmware::forcedReplyCode()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, code);

    firmware([&](VirtualStrovakFirmware& f) { f.forceReplyCode(quint8(command), quint8(code)); });
    // Two rounds show that the forced code lasts beyond one reply when no count is given. The
    // payload is empty even for reads.
    for (int round = 0; round < 2; ++round) {
        const auto frames = exchange(quint8(command), payload);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().id, m_lastId);
        QCOMPARE(int(frames.first().code), code);
        QCOMPARE(frames.first().payload, QByteArray());
    }
    // Other commands are untouched, and a refused write leaves the block as it was.
    QCOMPARE(readBlock(0x42), hex("01020101"));
    firmware([&](VirtualStrovakFirmware& f) { f.clearCommandFault(quint8(command)); });
    // After the fault is cleared, 0x41 is back to 0103. In the write row this also shows that the
    // refused 0206 was never stored.
    QCOMPARE(readBlock(0x41), hex("0103"));
}

void TestSimFirmware::forcedReplyCodeWearsOff_data()
{
    QTest::addColumn<int>("times");

    QTest::newRow("once") << 1;
    QTest::newRow("three times") << 3;
}

void TestSimFirmware::forcedReplyCodeWearsOff()
{
    QFETCH(int, times);

    // The third argument limits the fault to that many replies. After them, the DAC block of 11
    // bytes comes back on every read.
    firmware([&](VirtualStrovakFirmware& f) { f.forceReplyCode(0x44, 2, times); });
    for (int i = 0; i < times; ++i)
        QCOMPARE(replyCode(0x44), 2);
    QCOMPARE(readBlock(0x44).size(), 11);
    QCOMPARE(readBlock(0x44).size(), 11);
}

void TestSimFirmware::withheldReply()
{
    firmware([](VirtualStrovakFirmware& f) { f.withholdReply(0x21); });
    QVERIFY(send(frameBytes(nextId(), 0x21, hex("0602"))));
    // Ten seconds on the clock still bring no reply.
    m_clock->advanceMs(10000);
    QCOMPARE(receiveAll(), QByteArray());

    // The instruction itself was carried out; only its answer is lost.
    QCOMPARE(readBlock(0x41), hex("0602"));
}

void TestSimFirmware::delayedReply_data()
{
    QTest::addColumn<qint64>("delayUs");

    QTest::newRow("1 us") << qint64(1);
    QTest::newRow("250 ms") << qint64(250000);
    QTest::newRow("past the host's patience") << qint64(4500000);
}

void TestSimFirmware::delayedReply()
{
    QFETCH(qint64, delayUs);

    firmware([&](VirtualStrovakFirmware& f) { f.delayReply(0x43, delayUs); });
    const quint32 id = nextId();
    QVERIFY(send(frameBytes(id, 0x43)));
    QCOMPARE(receiveAll(), QByteArray());
    // The reply is due exactly at delayUs. With the 1 us row this advance is 0.
    m_clock->advanceUs(delayUs - 1);
    QCOMPARE(receiveAll(), QByteArray());

    // Requests of other commands are answered meanwhile.
    QCOMPARE(readBlock(0x41), hex("0103"));

    m_clock->advanceUs(1);
    const auto frames = splitFrames(receiveAll());
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, id);
    // The 9-byte PWM block, sent as the reply with the request's id.
    QCOMPARE(frames.first().payload.size(), 9);
}

void TestSimFirmware::wrongReplyLength_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray inputInterface = hex("00 10112000 30000000 01000100 f401 0004 02000100 03");
    QTest::newRow("read, nothing") << 0x40 << QByteArray() << 0 << QByteArray();
    QTest::newRow("read, one short") << 0x40 << QByteArray() << 21 << inputInterface.left(21);
    QTest::newRow("read, one long")
        << 0x40 << QByteArray() << 23 << QByteArray(inputInterface + '\0');
    // Replies are cut short or padded with zeros to the forced length. Even a write reply gets 3
    // zero bytes, and the code stays 0.
    QTest::newRow("write, with data") << 0x21 << hex("0102") << 3 << QByteArray(3, '\0');
}

void TestSimFirmware::wrongReplyLength()
{
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, length);
    QFETCH(QByteArray, expected);

    firmware([&](VirtualStrovakFirmware& f) { f.forceReplyLength(quint8(command), length); });
    const auto frames = exchange(quint8(command), payload);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().id, m_lastId);
    QCOMPARE(int(frames.first().code), 0);
    QCOMPARE(frames.first().payload.toHex(), expected.toHex());
}

void TestSimFirmware::corruptNextBytes_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("mask");

    QTest::newRow("the sync byte") << 1 << 0xFF;
    QTest::newRow("sync and id, one bit") << 3 << 0x01;
    // Replies are 10 and 10 bytes, so 12 corrupted bytes reach the first two bytes of the second
    // reply.
    QTest::newRow("into the second reply") << 12 << 0xFF;
}

void TestSimFirmware::corruptNextBytes()
{
    QFETCH(int, count);
    QFETCH(int, mask);

    const quint32 first = nextId();
    const quint32 second = nextId();
    QByteArray expected = frameBytes(first, 0, hex("0103"));
    expected += frameBytes(second, 0, hex("0001"));
    for (int i = 0; i < count; ++i)
        expected[i] = char(quint8(expected.at(i)) ^ mask);

    firmware([&](VirtualStrovakFirmware& f) { f.corruptNextBytes(count, quint8(mask)); });
    QVERIFY(send(frameBytes(first, 0x41) + frameBytes(second, 0x48)));
    QCOMPARE(receiveAll().toHex(), expected.toHex());

    // Only the bytes asked for.
    QCOMPARE(readBlock(0x41), hex("0103"));
}

void TestSimFirmware::injectStreamPacket_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("stream 0") << quint32(0) << 0 << pattern(6, 7);
    QTest::newRow("largest id, empty") << quint32(0xFFFFFFFF) << 0 << QByteArray();
    QTest::newRow("long payload") << quint32(1) << 0 << pattern(600, 8);
    QTest::newRow("other code") << quint32(0x12345678) << 3 << hex("6162");
}

void TestSimFirmware::injectStreamPacket()
{
    QFETCH(quint32, id);
    QFETCH(int, code);
    QFETCH(QByteArray, payload);

    firmware([&](VirtualStrovakFirmware& f) { f.injectStreamPacket(id, payload, quint8(code)); });
    // The packet goes out exactly as frameBytes would build it, including id 0xFFFFFFFF, an empty
    // payload and a non-zero code.
    QCOMPARE(receiveAll().toHex(), frameBytes(id, quint8(code), payload).toHex());

    // Queued ahead of the reply to a request that comes after it.
    firmware([&](VirtualStrovakFirmware& f) { f.injectStreamPacket(id, payload, quint8(code)); });
    const quint32 request = nextId();
    QVERIFY(send(frameBytes(request, 0x41)));
    // The injected packet comes first, then the reply to the request sent after it.
    QCOMPARE(receiveAll().toHex(),
             QByteArray(frameBytes(id, quint8(code), payload) + frameBytes(request, 0, hex("0103")))
                 .toHex());
}

void TestSimFirmware::clearFaults()
{
    firmware([](VirtualStrovakFirmware& f) {
        VirtualStrovakFirmware::CommandFault fault;
        fault.replyCode = 2;
        fault.delayUs = 1000;
        f.setCommandFault(0x41, fault);
        f.withholdReply(0x42);
        f.forceReplyLength(0x43, 1);
        f.corruptNextBytes(100);
        // clearFaults removes the code, delay, withheld reply, forced length and pending
        // corruption set just before, so each read below gets its normal block.
        f.clearFaults();
    });
    QCOMPARE(readBlock(0x41), hex("0103"));
    QCOMPARE(readBlock(0x42), hex("01020101"));
    QCOMPARE(readBlock(0x43).size(), 9);
}

void TestSimFirmware::withFirmwareNeedsFirmware()
{
    // Built directly rather than through makeStrovak. The case checks that withFirmware then
    // returns false and never runs the callback.
    sim::VirtualInstrument bare("QXah00302", "Strovak-u", 0x12, m_clock);
    bool ran = false;
    QVERIFY(
        !VirtualStrovakFirmware::withFirmware(bare, [&](VirtualStrovakFirmware&) { ran = true; }));
    QVERIFY(!ran);
}

QTEST_GUILESS_MAIN(TestSimFirmware)
#include "test_sim_firmware.moc"
