/*
 * Tests the virtual instrument's acquisition stream by acting as the host over a manual clock.
 * init builds a clock, bus and instrument and opens a session. request frames a command and pumps
 * until its reply arrives. pump drains the host queue, splits whole frames, decodes the stream
 * blocks (id 0, code 0) into m_blocks and queues everything else as replies. runUntil and runToEnd
 * move the clock in steps and pump after each step. The tests then compare the decoded samples
 * with values predicted from the DAC settings, the bench signal functions and the instrument's
 * zero offsets.
 */
#include "SimHostLink.h"

#include "sim/VirtualAcquisition.h"
#include "sim/VirtualStrovakFirmware.h"
#include "sim/VirtualUsbBus.h"

#include <QtTest>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

using sim::VirtualStrovakFirmware;
using Block = VirtualStrovakFirmware::Block;

namespace {

// 500000 baud with 8 data bits, parity, start and stop bit.
constexpr double LinkBytesPerSecond = 500000.0 / 11;

// Everything below reads the instrument's bytes as the program does, written from the layouts
// rather than from the instrument's own code.

constexpr std::array<qint64, 19> PeriodUs{{2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000,
                                           20000, 50000, 100000, 200000, 500000, 1000000, 2000000}};
// Indexed by range, as FullScale is: range 1 gives 0.0025 V per count, which is the divisor the 5
// V tests use.
constexpr std::array<double, 7> VoltsPerCount{
    {0.01, 0.0025, 0.00125, 0.0005, 0.00025, 0.000125, 0.0000625}};
// Full scale in volts for each range; predictions are clipped to plus or minus this value before
// they are compared.
constexpr std::array<double, 7> FullScale{{10, 5, 2, 1, 0.5, 0.2, 0.1}};

// QByteArray::fromHex skips characters that are not hex digits, so the spaced groups in the
// literals below parse as one run of bytes.
QByteArray hex(const char* digits)
{
    return QByteArray::fromHex(digits);
}

// Assembles size bytes starting at at, lowest byte first: bytes 34 12 with size 2 give 0x1234. The
// caller must keep at + size within bytes.
quint32 littleEndian(const QByteArray& bytes, int at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value |= quint32(quint8(bytes.at(at + i))) << (8 * i);
    return value;
}

// Low byte first; a negative value keeps its low 16 bits in two's complement, so -5 becomes FB FF.
QByteArray word16(int value)
{
    return QByteArray(1, char(value & 0xFF)) + char((value >> 8) & 0xFF);
}

// Rounds toward negative infinity, so floorDiv(-5000, 10000) is -1 rather than 0;
// event1FallingEdges relies on this for times before 5 ms.
qint64 floorDiv(qint64 a, qint64 b)
{
    return qint64(std::floor(double(a) / double(b)));
}

// One frame as the link carries it: the request id (0 for stream blocks), a code byte and the
// payload.
struct Frame {
    quint32 id = 0;
    quint8 code = 0;
    QByteArray payload;
};

// Takes the whole frames off the front of bytes; a partial frame stays for later.
QVector<Frame> takeFrames(QByteArray& bytes, bool* inStep)
{
    QVector<Frame> frames;
    int at = 0;
    // A frame is the 0x05 marker, a 4-byte id, a code byte and a 2-byte length, all little-endian,
    // followed by the payload. A full 8-byte header is needed before the length can be read.
    while (bytes.size() - at >= 8) {
        // A missing marker means the stream has lost step. The flag stays false until init resets
        // it, and the bytes from here on are left in place.
        if (bytes.at(at) != 0x05) {
            *inStep = false;
            break;
        }
        const int length = int(littleEndian(bytes, at + 6, 2));
        // The payload is not all here yet, so the frame waits for the next call.
        if (bytes.size() - at - 8 < length)
            break;
        frames.append(Frame{littleEndian(bytes, at + 1, 4), quint8(bytes.at(at + 5)),
                            bytes.mid(at + 8, length)});
        at += 8 + length;
    }
    // Only whole frames are removed, so a partial frame becomes the front of the next call's
    // buffer.
    bytes.remove(0, at);
    return frames;
}

// One channel's run of samples in a block, taken from a descriptor byte: the low 7 bits are the
// channel mask, and bit 7 makes each sample 4 bytes instead of 2.
struct Section {
    quint8 mask = 0;
    bool wide = false;
    QVector<quint32> raw;
};

// The decoded form of one stream block; samples is the header's per-channel count, and size counts
// the 16-bit words of the sample area.
struct AcquisitionBlock {
    QString error; // empty when the block is sound
    int size = 0;
    int samples = 0;
    bool finished = false;
    int periodIndex = 0;
    int averaging = 0;
    QByteArray descriptors; // all four bytes
    QVector<Section> sections;
};

// The header is 11 bytes: size, samples, finished flag, period index, 2-byte averaging, section
// count and four descriptors. The payload must be exactly 11 + 2 * size bytes; 50 samples of two
// narrow channels give size 100 and a payload of 211.
AcquisitionBlock decodeBlock(const QByteArray& payload)
{
    AcquisitionBlock block;
    if (payload.size() < 11) {
        block.error = "shorter than the header";
        return block;
    }
    // The header fields are filled before any check can fail, so a rejected block still shows what
    // it claimed.
    block.size = quint8(payload.at(0));
    block.samples = quint8(payload.at(1));
    block.finished = payload.at(2) != 0;
    block.periodIndex = quint8(payload.at(3));
    block.averaging = int(littleEndian(payload, 4, 2));
    const int count = quint8(payload.at(6));
    block.descriptors = payload.mid(7, 4);
    if (payload.size() != 11 + 2 * block.size) {
        block.error =
            QString("payload of %1 bytes for size %2").arg(payload.size()).arg(block.size);
        return block;
    }
    // A block with no channels must still carry one section; noChannelStillFinishes expects a
    // single section with zero samples.
    if (count < 1 || count > 4) {
        block.error = QString("%1 sections").arg(count);
        return block;
    }
    int at = 11;
    // Sections are laid out one after another, not interleaved: all of section 0's samples come
    // first, then all of section 1's.
    for (int i = 0; i < count; ++i) {
        Section section;
        section.mask = quint8(payload.at(7 + i)) & 0x7F;
        section.wide = (quint8(payload.at(7 + i)) & 0x80) != 0;
        const int width = section.wide ? 4 : 2;
        for (int k = 0; k < block.samples; ++k) {
            if (at + width > payload.size()) {
                block.error = "sections run past the sample area";
                return block;
            }
            section.raw.append(littleEndian(payload, at, width));
            at += width;
        }
        block.sections.append(section);
    }
    // Bytes left over after every section means size and the descriptors disagree.
    if (at != payload.size())
        block.error = "sample area not used up";
    return block;
}

// The front end's zero error in counts of one conversion, from the instrument's model of itself:
// it does not depend on what the user data holds.
double zeroOffsetOf(int channel, int range, int periodIndex)
{
    // Comes from the model's own static function, so a prediction tracks whatever offset the model
    // uses for this channel, range and period.
    return sim::VirtualAcquisition::zeroOffsetCounts(channel, range, periodIndex);
}

// How far a sum of n conversions may stray from the exact value: rounding and noise.
double toleranceOf(int n)
{
    // One count for rounding plus NoiseCounts for each conversion summed; a 16-conversion sum gets
    // 1 + 16 * NoiseCounts.
    return 1 + n * sim::VirtualAcquisition::NoiseCounts;
}

// Calibration data whose every entry differs, so a wrong look-up shows.
QByteArray userDataWithOffsets()
{
    // 300 bytes: the marker byte, then 5 slots of 7 ranges, each 8 bytes of four 16-bit words; the
    // rest stays zero. For slot 1, range 2, the entry sits at 1 + 8 * 9 = 73 and holds 17 and -9.
    QByteArray bytes(300, '\0');
    bytes[0] = 'X';
    for (int slot = 0; slot < 5; ++slot) {
        for (int range = 0; range < 7; ++range) {
            const int at = 1 + 8 * (slot * 7 + range);
            bytes.replace(at, 2, word16(10 + 3 * range + slot));
            bytes.replace(at + 2, 2, word16(-(5 + range + 2 * slot)));
            bytes.replace(at + 4, 2, word16(4882));
            bytes.replace(at + 6, 2, word16(610));
        }
    }
    return bytes;
}

// The input interface: digital input functions, event edges (0 rising, 1 falling) and the mask.
QByteArray inputInterface(int mask, const QByteArray& digitalInputs = hex("10112000"),
                          int edge1 = 1, int edge2 = 0)
{
    // Builds 22 bytes: a leading zero, 4 routing bytes, 14 fixed bytes, both edges and the mask
    // last. The garbage row in hostileConfigurations uses the same length.
    return hex("00") + digitalInputs + hex("30000000 01000100 f401 0004 0200") + char(edge1) +
           char(edge2) + char(mask);
}

QByteArray sampling(int periodIndex, int count, int trigger = 0)
{
    // Four bytes: the period index, a 16-bit count and the trigger mode. hostileConfigurations
    // reads the count and period back from these positions.
    return QByteArray(1, char(periodIndex)) + word16(count) + char(trigger);
}

// The defaults are the DAC's power-on state, which the tests use as Dac{}. Waveform 2 is a sine, 1
// a ramp and 100 a sweep across the samples of a run.
struct Dac {
    int waveform = 2;
    int hz = 50;
    int amplitudeMv = 2000;
    int offsetMv = 0;
    int sweepStartMv = -1000;
    int sweepEndMv = 5000;

    // Eleven bytes: the waveform, then the five fields as 16-bit words in declaration order.
    QByteArray bytes() const
    {
        return QByteArray(1, char(waveform)) + word16(hz) + word16(amplitudeMv) + word16(offsetMv) +
               word16(sweepStartMv) + word16(sweepEndMv);
    }

    // The output at t for sample k of count.
    double volts(qint64 tUs, int k, int count) const
    {
        const double t = tUs / 1e6;
        double v = offsetMv / 1000.0;
        if (waveform == 2) {
            v += amplitudeMv / 1000.0 * std::sin(2 * M_PI * hz * t);
        } else if (waveform == 1) {
            // A ramp runs from -amplitude to +amplitude in each cycle, around the offset: a
            // quarter of the way through a cycle it gives offset - amplitude / 2.
            const double cycles = hz * t;
            v += amplitudeMv / 1000.0 * (2 * (cycles - std::floor(cycles)) - 1);
        } else if (waveform == 100) {
            // A sweep ignores time and the offset and moves linearly with the sample index. With
            // 101 samples from -1000 to 4000 mV, sample 50 gives 1.5 V; a single sample stays at
            // the start.
            const double along = count > 1 ? double(k) / (count - 1) : 0;
            v = (sweepStartMv + (sweepEndMv - sweepStartMv) * along) / 1000.0;
        }
        // Any other waveform gives the offset alone; every result is held to the DAC's plus or
        // minus 10 V.
        return qBound(-10.0, v, 10.0);
    }
};

// Signals of the bench as the instrument describes them, for predictions.
double adc2Volts(qint64 tUs)
{
    // A 0.75 V sine with a 2 s period.
    return 0.75 * std::sin(2 * M_PI * 0.5 * tUs / 1e6);
}

double adc2Microamps(qint64 tUs)
{
    // Swings from 0.01 to 100 microamps over the same 2 s cycle: four decades centred on 1
    // microamp.
    return std::pow(10.0, 2 * std::sin(2 * M_PI * 0.5 * tUs / 1e6));
}

qint64 quadrature1Edges(qint64 tUs)
{
    // 500 edges a second, counted up from the clock's zero: 1 s gives 500.
    return floorDiv(tUs * 500, 1000000);
}

qint64 quadrature2Edges(qint64 tUs)
{
    // 512 edges a second, counted down, so the value goes negative.
    return -floorDiv(tUs * 512, 1000000);
}

qint64 event1FallingEdges(qint64 tUs)
{
    // One falling edge at 5 ms and every 10 ms after that: t = 15000 gives 1, and t = 0 gives -1.
    return floorDiv(tUs - 5000, 10000);
}

} // namespace

// Needed so Dac can be a QTest data column.
Q_DECLARE_METATYPE(Dac)

class TestSimAcquisition : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void blockLayout_data();
    void blockLayout();
    void samplesComeWithTheClock();
    void finishedAfterCount_data();
    void finishedAfterCount();
    void noChannelStillFinishes();
    void stopMidway_data();
    void stopMidway();
    void trigger_data();
    void trigger();
    void counterWraps_data();
    void counterWraps();
    void clearCountersMidRun();
    void dacSineOnAdc1_data();
    void dacSineOnAdc1();
    void logCurrentOnAdc2();
    void groundedInputsReadTheirZeroOffset_data();
    void groundedInputsReadTheirZeroOffset();
    void peakPeakHalves_data();
    void peakPeakHalves();
    void pacedLinkKeepsToByteRate();
    void hostileConfigurations_data();
    void hostileConfigurations();

private:
    bool send(const QByteArray& bytes);
    // Sends a request and waits (on the clock) for its reply; stream blocks are kept.
    int request(quint8 command, const QByteArray& payload = {});
    void pump();
    // Moves the clock to absolute time us in steps, reading the link after each.
    void runUntil(qint64 us, qint64 stepUs = 1000);
    void runToEnd(qint64 limitUs, qint64 stepUs = 1000);
    QVector<quint32> samplesOf(int mask) const;
    int totalSamples() const;
    bool acquiring();
    void firmware(const std::function<void(VirtualStrovakFirmware&)>& f);
    void setBlock(Block block, const QByteArray& bytes);

    std::shared_ptr<sim::ManualClock> m_clock;
    std::unique_ptr<sim::VirtualUsbBus> m_bus;
    std::shared_ptr<sim::VirtualInstrument> m_instrument;
    // The host's session, opened in init; every link call passes it.
    quint64 m_session = 0;
    // Request ids start at 101, so a reply never carries the id 0 that pump takes as a stream
    // block.
    quint32 m_nextId = 101;
    // Received bytes that do not yet form a whole frame.
    QByteArray m_pending;
    // Cleared by takeFrames when a frame lacks its marker; tests assert that it is still set.
    bool m_inStep = true;
    // Total bytes received since init; pacedLinkKeepsToByteRate measures the link rate from it.
    qint64 m_bytesReceived = 0;
    QVector<AcquisitionBlock> m_blocks;
    // Runs parallel to m_blocks: the clock time of the pump that decoded each block, at most one
    // step late.
    QVector<qint64> m_blockArrivals;
    // Replies not yet claimed by request; replies to other ids wait here.
    QVector<Frame> m_replies;
};

void TestSimAcquisition::init()
{
    // Each test function and each data row gets a fresh clock, bus and instrument, starting at
    // clock zero.
    m_clock = std::make_shared<sim::ManualClock>();
    m_bus = std::make_unique<sim::VirtualUsbBus>();
    m_instrument = sim::makeStrovak("QXah00301", 0x11, m_clock);
    // Unpaced, the link hands over bytes as soon as they are queued; pacedLinkKeepsToByteRate
    // switches pacing on.
    m_instrument->setPaced(false);
    m_bus->plug(m_instrument);
    QVERIFY(m_instrument->hostOpen(&m_session));
    m_pending.clear();
    m_inStep = true;
    m_bytesReceived = 0;
    m_blocks.clear();
    m_blockArrivals.clear();
    m_replies.clear();
}

void TestSimAcquisition::cleanup()
{
    // The instrument is released before the bus and the clock it uses.
    m_instrument.reset();
    m_bus.reset();
    m_clock.reset();
}

bool TestSimAcquisition::send(const QByteArray& bytes)
{
    return SimHostLink::send(*m_instrument, m_session, bytes);
}

void TestSimAcquisition::pump()
{
    const QByteArray bytes = SimHostLink::receiveAll(*m_instrument, m_session);
    if (bytes.isEmpty())
        return;
    // Counted before framing, so the count includes the headers and any partial frame.
    m_bytesReceived += bytes.size();
    m_pending.append(bytes);
    for (const Frame& frame : takeFrames(m_pending, &m_inStep)) {
        // Id 0 with code 0 marks a stream block; every other frame is a reply.
        if (frame.id == 0 && frame.code == 0) {
            m_blocks.append(decodeBlock(frame.payload));
            m_blockArrivals.append(m_clock->nowUs());
        } else {
            m_replies.append(frame);
        }
    }
}

int TestSimAcquisition::request(quint8 command, const QByteArray& payload)
{
    // The frame uses the layout takeFrames parses. The return value is the reply code, 0 when
    // accepted, or -1 when the write fails or no reply comes within 100 waits.
    const quint32 id = m_nextId++;
    QByteArray frame;
    frame.append(char(0x05));
    for (int shift = 0; shift < 32; shift += 8)
        frame.append(char((id >> shift) & 0xFF));
    frame.append(char(command));
    frame.append(word16(payload.size()));
    frame.append(payload);
    if (!send(frame))
        return -1;
    // A paced link needs time to carry the reply.
    for (int wait = 0; wait < 100; ++wait) {
        pump();
        for (int i = 0; i < m_replies.size(); ++i) {
            if (m_replies.at(i).id == id)
                return m_replies.takeAt(i).code;
        }
        m_clock->advanceUs(100);
    }
    return -1;
}

void TestSimAcquisition::runUntil(qint64 us, qint64 stepUs)
{
    // The last step is shortened so the clock lands exactly on us: from 0 to 2500 in 1000 steps it
    // stops at 1000, 2000 and 2500. A time already passed does nothing.
    while (m_clock->nowUs() < us) {
        m_clock->advanceUs(qMin(stepUs, us - m_clock->nowUs()));
        pump();
    }
}

void TestSimAcquisition::runToEnd(qint64 limitUs, qint64 stepUs)
{
    // Stops once the latest block is marked finished or the limit passes, and may overshoot by
    // less than one step. A finished block left from an earlier run ends it at once, which is why
    // second runs clear m_blocks.
    const qint64 end = m_clock->nowUs() + limitUs;
    while (m_clock->nowUs() < end && (m_blocks.isEmpty() || !m_blocks.last().finished)) {
        m_clock->advanceUs(stepUs);
        pump();
    }
}

// Concatenates, in arrival order, the raw samples of the sections whose mask equals mask exactly,
// so 1 selects ADC 1 alone.
QVector<quint32> TestSimAcquisition::samplesOf(int mask) const
{
    QVector<quint32> samples;
    for (const AcquisitionBlock& block : m_blocks) {
        for (const Section& section : block.sections) {
            if (section.mask == mask)
                samples += section.raw;
        }
    }
    return samples;
}

int TestSimAcquisition::totalSamples() const
{
    int total = 0;
    // Sums the header counts, so a run with no channels still shows its samples, here 0.
    for (const AcquisitionBlock& block : m_blocks)
        total += block.samples;
    return total;
}

bool TestSimAcquisition::acquiring()
{
    bool running = false;
    // Reads the state through withFirmware; if that call fails, the failure is recorded and false
    // is returned.
    firmware([&](VirtualStrovakFirmware& f) { running = f.isAcquiring(); });
    return running;
}

void TestSimAcquisition::firmware(const std::function<void(VirtualStrovakFirmware&)>& f)
{
    // QVERIFY returns only from this helper, so the calling test goes on after the failure is
    // recorded.
    QVERIFY(VirtualStrovakFirmware::withFirmware(*m_instrument, f));
}

void TestSimAcquisition::setBlock(Block block, const QByteArray& bytes)
{
    // Writes a configuration block straight into the firmware, with no request frame on the link.
    firmware([&](VirtualStrovakFirmware& f) { QVERIFY(f.setBlock(block, bytes)); });
}

// --- blocks ---

void TestSimAcquisition::blockLayout_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<QByteArray>("mux");
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<QByteArray>("descriptors");
    QTest::addColumn<int>("perBlock");
    QTest::addColumn<int>("averaging");

    // perBlock is 255 words divided by the words in one sample: one ADC takes 1 word, giving 255;
    // five words give 51. averaging follows the period index: 1, 2, 5, 10, then 16.
    QTest::newRow("adc 1") << 0x01 << hex("01020101") << 0 << hex("01000000") << 255 << 1;
    QTest::newRow("both adcs") << 0x03 << hex("01020101") << 1 << hex("01020000") << 127 << 2;
    QTest::newRow("four counters") << 0x3C << hex("01020101") << 2 << hex("04081020") << 63 << 5;
    QTest::newRow("adc 2 peak-peak")
        << 0x02 << hex("01020102") << 3 << hex("82000000") << 127 << 10;
    QTest::newRow("peak-peak adcs and event 1")
        << 0x13 << hex("01020202") << 4 << hex("81821000") << 51 << 16;
    QTest::newRow("six channels take the first four")
        << 0x3F << hex("01020101") << 5 << hex("01020408") << 63 << 16;
    QTest::newRow("event 2 alone") << 0x20 << hex("01020101") << 0 << hex("20000000") << 255 << 1;
}

void TestSimAcquisition::blockLayout()
{
    QFETCH(int, mask);
    QFETCH(QByteArray, mux);
    QFETCH(int, periodIndex);
    QFETCH(QByteArray, descriptors);
    QFETCH(int, perBlock);
    QFETCH(int, averaging);

    setBlock(Block::AnalogMux, mux);
    QCOMPARE(request(0x20, inputInterface(mask)), 0);
    // Two full blocks and a short finishing block: 255 per block gives 515 samples.
    const int count = 2 * perBlock + 5;
    QCOMPARE(request(0x25, sampling(periodIndex, count)), 0);
    // The run's length plus 1 ms, in 100 ms steps.
    runUntil(m_clock->nowUs() + count * PeriodUs[size_t(periodIndex)] + 1000, 100000);

    QCOMPARE(m_blocks.size(), 3);
    const QVector<int> lengths{perBlock, perBlock, 5};
    int words = 0;
    for (const char d : descriptors)
        words += d == 0 ? 0 : (quint8(d) & 0x80 ? 2 : 1);
    for (int i = 0; i < m_blocks.size(); ++i) {
        const AcquisitionBlock& block = m_blocks.at(i);
        QVERIFY2(block.error.isEmpty(), qPrintable(block.error));
        QCOMPARE(block.samples, lengths.at(i));
        QCOMPARE(block.size, lengths.at(i) * words);
        QVERIFY(block.size <= 255);
        QCOMPARE(block.finished, i == 2);
        QCOMPARE(block.periodIndex, periodIndex);
        QCOMPARE(block.averaging, averaging);
        QCOMPARE(block.descriptors.toHex(), descriptors.toHex());
    }
    QCOMPARE(totalSamples(), count);
}

// Period 8 is 1 ms, and a block holds 50 samples, so sample k belongs to t0 + k ms. Sample 49
// completes the first block at t0 + 49 ms, and the 20-sample last block comes with sample 119.
void TestSimAcquisition::samplesComeWithTheClock()
{
    // ADC 1 and quadrature 1 at 1 ms: 50 samples (50 ms worth) per block.
    QCOMPARE(request(0x20, inputInterface(0x05)), 0);
    // Moving off a whole millisecond shows that sample times follow the start, not the clock's
    // grid.
    m_clock->advanceUs(1234);
    const qint64 t0 = m_clock->nowUs();
    QCOMPARE(request(0x25, sampling(8, 120)), 0);

    const QVector<qint64> due{t0 + 49000, t0 + 99000, t0 + 119000};
    for (int i = 0; i < due.size(); ++i) {
        runUntil(due.at(i) - 1);
        QCOMPARE(m_blocks.size(), i);
        runUntil(due.at(i));
        QCOMPARE(m_blocks.size(), i + 1);
        QCOMPARE(m_blocks.last().samples, i < 2 ? 50 : 20);
        QCOMPARE(m_blocks.last().finished, i == 2);
    }
    QVERIFY(!acquiring());

    // Sample k belongs to t0 + k ms.
    const double z = zeroOffsetOf(0, 1, 8);
    const Dac dac; // the power-on DAC: 50 Hz, 2 V, ADC 1 on its 5 V range
    const QVector<quint32> adc = samplesOf(1);
    const QVector<quint32> quadrature = samplesOf(4);
    QCOMPARE(adc.size(), 120);
    QCOMPARE(quadrature.size(), 120);
    for (int k = 0; k < 120; ++k) {
        const qint64 t = t0 + k * 1000;
        // A sum of 16 conversions, each the DAC voltage at 0.0025 V per count plus the zero
        // offset.
        const double expected = 16 * (dac.volts(t, k, 120) / 0.0025 + z);
        QVERIFY2(
            std::abs(qint16(adc.at(k)) - expected) <= toleranceOf(16),
            qPrintable(
                QString("sample %1: %2, expected %3").arg(k).arg(qint16(adc.at(k))).arg(expected)));
        // Quadrature 1 has been routed since power-on, so its count runs from the clock's zero and
        // equals the raw edge count.
        QCOMPARE(qint64(quadrature.at(k)), quadrature1Edges(t));
    }
}

void TestSimAcquisition::finishedAfterCount_data()
{
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("mask");
    QTest::addColumn<QVector<int>>("lengths");

    // The rows agree with blocks holding at most 255 words and about 50 ms of samples, with at
    // least one sample each: 2 at 20 ms and 1 at 100 ms. No samples still gives one empty finished
    // block, and exactly 127 adds no empty trailing block.
    QTest::newRow("one sample") << 8 << 1 << 0x03 << QVector<int>{1};
    QTest::newRow("exactly a full block") << 0 << 127 << 0x03 << QVector<int>{127};
    QTest::newRow("two full blocks") << 0 << 254 << 0x03 << QVector<int>{127, 127};
    QTest::newRow("20 ms: two per block") << 12 << 5 << 0x01 << QVector<int>{2, 2, 1};
    QTest::newRow("100 ms: one per block") << 14 << 3 << 0x03 << QVector<int>{1, 1, 1};
    QTest::newRow("no samples") << 8 << 0 << 0x03 << QVector<int>{0};
}

void TestSimAcquisition::finishedAfterCount()
{
    QFETCH(int, periodIndex);
    QFETCH(int, count);
    QFETCH(int, mask);
    QFETCH(QVector<int>, lengths);

    QCOMPARE(request(0x20, inputInterface(mask)), 0);
    QCOMPARE(request(0x25, sampling(periodIndex, count)), 0);
    runToEnd(10000000);
    QCOMPARE(m_blocks.size(), lengths.size());
    for (int i = 0; i < lengths.size(); ++i) {
        QVERIFY2(m_blocks.at(i).error.isEmpty(), qPrintable(m_blocks.at(i).error));
        QCOMPARE(m_blocks.at(i).samples, lengths.at(i));
        QCOMPARE(m_blocks.at(i).finished, i == lengths.size() - 1);
    }
    QVERIFY(!acquiring());

    // Nothing after the end, and a late stop only gets its reply.
    runUntil(m_clock->nowUs() + 1000000, 100000);
    QCOMPARE(request(0x29), 0);
    runUntil(m_clock->nowUs() + 10000);
    QCOMPARE(m_blocks.size(), lengths.size());
}

void TestSimAcquisition::noChannelStillFinishes()
{
    QCOMPARE(request(0x20, inputInterface(0x00)), 0);
    const qint64 t0 = m_clock->nowUs();
    // The last of 30 samples is taken at t0 + 290 ms, and the finished block comes at that moment,
    // with no samples but one section.
    QCOMPARE(request(0x25, sampling(11, 30)), 0); // 30 samples of 10 ms
    runUntil(t0 + 290000 - 1);
    QVERIFY(m_blocks.isEmpty());
    runUntil(t0 + 290000);
    QCOMPARE(m_blocks.size(), 1);
    const AcquisitionBlock& block = m_blocks.first();
    QVERIFY2(block.error.isEmpty(), qPrintable(block.error));
    QVERIFY(block.finished);
    QCOMPARE(block.samples, 0);
    QCOMPARE(block.size, 0);
    QCOMPARE(block.sections.size(), 1);
    QVERIFY(!acquiring());
}

void TestSimAcquisition::stopMidway_data()
{
    QTest::addColumn<qint64>("stopAfterUs");
    QTest::addColumn<int>("blocksBefore");
    QTest::addColumn<int>("lastSamples");

    // At 1 ms and 50 per block, blocks leave at 49 and 99 ms. A stop at 120.5 ms leaves samples
    // 100 to 120, which is 21; a stop at 99.5 ms precedes sample 100, which is 0; a stop at once
    // still holds sample 0.
    QTest::newRow("in the third block") << qint64(120500) << 2 << 21;
    QTest::newRow("just after a block went") << qint64(99500) << 2 << 0;
    QTest::newRow("at once") << qint64(0) << 0 << 1;
}

void TestSimAcquisition::stopMidway()
{
    QFETCH(qint64, stopAfterUs);
    QFETCH(int, blocksBefore);
    QFETCH(int, lastSamples);

    QCOMPARE(request(0x20, inputInterface(0x03)), 0);
    const qint64 t0 = m_clock->nowUs();
    QCOMPARE(request(0x25, sampling(8, 1000)), 0);
    runUntil(t0 + stopAfterUs);
    QCOMPARE(m_blocks.size(), blocksBefore);

    QCOMPARE(request(0x29), 0);
    // Taken after the reply, so the 1 ms wait for the end block is measured from here.
    const qint64 stoppedAt = m_clock->nowUs();
    QVERIFY(!acquiring());
    // The reply goes first; the acquisition loop sends its end within a millisecond.
    QCOMPARE(m_blocks.size(), blocksBefore);
    runUntil(stoppedAt + 999, 100);
    QCOMPARE(m_blocks.size(), blocksBefore);
    runUntil(stoppedAt + 1000, 100);
    QCOMPARE(m_blocks.size(), blocksBefore + 1);
    QVERIFY(m_blocks.last().error.isEmpty());
    QVERIFY(m_blocks.last().finished);
    QCOMPARE(m_blocks.last().samples, lastSamples);
    // Even an empty end block carries both channels' sections.
    QCOMPARE(m_blocks.last().sections.size(), 2);

    // The samples run on without a gap up to the stop.
    const Dac dac;
    const QVector<quint32> adc = samplesOf(1);
    // The ADC samples match the header totals, and every k lines up with t0 + k ms, so none were
    // lost or repeated.
    QCOMPARE(adc.size(), totalSamples());
    for (int k = 0; k < adc.size(); ++k) {
        const double expected =
            16 * (dac.volts(t0 + k * 1000, k, 1000) / 0.0025 + zeroOffsetOf(0, 1, 8));
        QVERIFY(std::abs(qint16(adc.at(k)) - expected) <= toleranceOf(16));
    }

    // Half a second more brings nothing after the end block.
    runUntil(m_clock->nowUs() + 500000, 50000);
    QCOMPARE(m_blocks.size(), blocksBefore + 1);
}

void TestSimAcquisition::trigger_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QByteArray>("digitalInputs");
    QTest::addColumn<int>("edge1");
    QTest::addColumn<int>("edge2");
    QTest::addColumn<qint64>("startUs");
    QTest::addColumn<qint64>("triggerUs"); // -1: never

    // Event 1 rises at 3 ms and falls at 5 ms of every 10 ms; event 2 rises at 7 ms of every
    // 25 ms and falls 10 ms later.
    QTest::newRow("manual") << 0 << hex("10112000") << 1 << 0 << qint64(12000) << qint64(12000);
    // Trigger 1 waits for an event edge, with edge value 1 meaning falling; from 12 ms, event 1
    // next falls at 15 ms.
    QTest::newRow("event 1, falling edge")
        << 1 << hex("10112000") << 1 << 0 << qint64(12000) << qint64(15000);
    QTest::newRow("event 1, rising edge")
        << 1 << hex("10112000") << 0 << 0 << qint64(12000) << qint64(13000);
    // Started at 13 ms, exactly on a rising edge, so that edge does not count and the trigger
    // comes at 23 ms.
    QTest::newRow("started on an edge: the next one")
        << 1 << hex("10112000") << 0 << 0 << qint64(13000) << qint64(23000);
    // Event 2 rises at 7 and 32 ms, so the first rise after 12 ms is 32 ms.
    QTest::newRow("event 2 when only it is routed")
        << 1 << hex("10112100") << 1 << 0 << qint64(12000) << qint64(32000);
    // Event 2 falls 10 ms after its 7 ms rise, which is 17 ms.
    QTest::newRow("event 2 falling")
        << 1 << hex("00002100") << 0 << 1 << qint64(12000) << qint64(17000);
    QTest::newRow("no event input routed")
        << 1 << hex("10110000") << 1 << 0 << qint64(12000) << qint64(-1);
}

void TestSimAcquisition::trigger()
{
    QFETCH(int, trigger);
    QFETCH(QByteArray, digitalInputs);
    QFETCH(int, edge1);
    QFETCH(int, edge2);
    QFETCH(qint64, startUs);
    QFETCH(qint64, triggerUs);

    QCOMPARE(request(0x20, inputInterface(0x01, digitalInputs, edge1, edge2)), 0);
    runUntil(startUs);
    QCOMPARE(request(0x25, sampling(8, 5, trigger)), 0);

    if (triggerUs < 0) {
        // Two seconds with no trigger: nothing is sent and the run is still armed; a stop then
        // yields one finished, empty block.
        runUntil(startUs + 2000000, 10000);
        QVERIFY(m_blocks.isEmpty());
        QVERIFY(acquiring());
        QCOMPARE(request(0x29), 0);
        runUntil(m_clock->nowUs() + 1000);
        QCOMPARE(m_blocks.size(), 1);
        QVERIFY(m_blocks.first().finished);
        QCOMPARE(m_blocks.first().samples, 0);
        return;
    }

    // Five samples of 1 ms: the block is complete with the fifth, 4 ms after the trigger.
    runUntil(triggerUs + 4000 - 1, 100);
    QVERIFY(m_blocks.isEmpty());
    runUntil(triggerUs + 4000);
    QCOMPARE(m_blocks.size(), 1);
    QCOMPARE(m_blocks.first().samples, 5);
    QVERIFY(m_blocks.first().finished);

    const Dac dac;
    const QVector<quint32> adc = samplesOf(1);
    for (int k = 0; k < 5; ++k) {
        const double expected =
            16 * (dac.volts(triggerUs + k * 1000, k, 5) / 0.0025 + zeroOffsetOf(0, 1, 8));
        QVERIFY(std::abs(qint16(adc.at(k)) - expected) <= toleranceOf(16));
    }
}

// --- counters ---

void TestSimAcquisition::counterWraps_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<QByteArray>("digitalInputs");
    QTest::addColumn<qint64>("startUs");
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<bool>("routedAtPowerOn");

    // Quadrature 1 and event 1 count from the clock's zero (routed since power-on); quadrature
    // 2 is routed by this start and counts from it.
    QTest::newRow("quadrature 1 forwards past 65535")
        << 0x04 << hex("10112000") << qint64(131000000) << 12 << true;
    // Routed by this start, quadrature 2's first sample is 0, and the next step down wraps it to
    // 65526.
    QTest::newRow("quadrature 2 backwards past 0")
        << 0x08 << hex("12130000") << qint64(500000) << 12 << false;
    // At 655.3 s event 1 has counted 65530, and 5 edges per 50 ms carry it past 65535 by the third
    // sample.
    QTest::newRow("event 1 past 65535")
        << 0x10 << hex("10112000") << qint64(655300000) << 13 << true;
}

void TestSimAcquisition::counterWraps()
{
    QFETCH(int, mask);
    QFETCH(QByteArray, digitalInputs);
    QFETCH(qint64, startUs);
    QFETCH(int, periodIndex);
    QFETCH(bool, routedAtPowerOn);

    QCOMPARE(request(0x20, inputInterface(mask, digitalInputs)), 0);
    // One huge step, so the clock jumps straight to startUs.
    runUntil(startUs, 1000000000);
    QCOMPARE(request(0x25, sampling(periodIndex, 10)), 0);
    runToEnd(10000000, 10000);
    const QVector<quint32> samples = samplesOf(mask);
    QCOMPARE(samples.size(), 10);

    const auto edges = [mask](qint64 t) {
        return mask == 0x04   ? quadrature1Edges(t)
               : mask == 0x08 ? quadrature2Edges(t)
                              : event1FallingEdges(t);
    };
    // Quadrature 1 at 131 s has counted 65500 and passes 65536 at 131.072 s, between samples 3 and
    // 4.
    const qint64 from = routedAtPowerOn ? 0 : startUs;
    int wraps = 0;
    for (int k = 0; k < samples.size(); ++k) {
        const qint64 t = startUs + k * PeriodUs[size_t(periodIndex)];
        const qint64 count = edges(t) - edges(from);
        // The counters are 16-bit: only the low 16 bits of the edge difference are sent.
        QCOMPARE(samples.at(k), quint32(quint16(count)));
        QVERIFY(samples.at(k) <= 0xFFFF);
        // A jump of more than 40000 between neighbours is taken as a wrap; each row is set up to
        // wrap exactly once.
        if (k > 0 && qAbs(qint64(samples.at(k)) - qint64(samples.at(k - 1))) > 40000)
            ++wraps;
    }
    QCOMPARE(wraps, 1);
}

void TestSimAcquisition::clearCountersMidRun()
{
    // Mask 0x14 is quadrature 1 (4) and event 1 (16), both counting from power-on.
    QCOMPARE(request(0x20, inputInterface(0x14)), 0); // quadrature 1 and event 1
    runUntil(3000500, 1000000);
    const qint64 t0 = m_clock->nowUs();
    QCOMPARE(request(0x25, sampling(8, 100)), 0);
    runUntil(t0 + 20000);
    // The host has not read for a while when it clears: samples taken before keep their counts.
    m_clock->advanceUs(20500);
    const qint64 cleared = m_clock->nowUs();
    // The clear mask 04 covers quadrature 1 only; event 1 keeps counting from the clock's zero.
    QCOMPARE(request(0x27, hex("04")), 0);
    runToEnd(1000000);

    const QVector<quint32> quadrature = samplesOf(4);
    const QVector<quint32> events = samplesOf(16);
    QCOMPARE(quadrature.size(), 100);
    QCOMPARE(events.size(), 100);
    for (int k = 0; k < 100; ++k) {
        const qint64 t = t0 + k * 1000;
        const qint64 q =
            t <= cleared ? quadrature1Edges(t) : quadrature1Edges(t) - quadrature1Edges(cleared);
        QCOMPARE(quadrature.at(k), quint32(quint16(q)));
        QCOMPARE(events.at(k), quint32(quint16(event1FallingEdges(t) - event1FallingEdges(0))));
    }
}

// --- analog ---

void TestSimAcquisition::dacSineOnAdc1_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<Dac>("dac");
    QTest::addColumn<bool>("factoryCalibration");

    QTest::newRow("power-on: 2 V sine at 50 Hz on 5 V") << 1 << 8 << Dac{} << true;
    QTest::newRow("offset sine on 10 V, 500 us")
        << 0 << 7 << Dac{2, 20, 3000, -1500, 0, 0} << false;
    QTest::newRow("clipped at 1 V full scale") << 3 << 9 << Dac{2, 7, 2000, 0, 0, 0} << false;
    QTest::newRow("fastest period, one conversion")
        << 2 << 0 << Dac{2, 1000, 1000, 0, 0, 0} << false;
    QTest::newRow("period 3 between calibrations")
        << 4 << 3 << Dac{2, 25000, 400, 0, 0, 0} << false;
    QTest::newRow("ramp") << 1 << 8 << Dac{1, 30, 1500, 500, 0, 0} << false;
    QTest::newRow("sweep along the run") << 1 << 8 << Dac{100, 0, 0, 0, -1000, 4000} << false;
}

void TestSimAcquisition::dacSineOnAdc1()
{
    QFETCH(int, range);
    QFETCH(int, periodIndex);
    QFETCH(Dac, dac);
    QFETCH(bool, factoryCalibration);

    // Only the calibrated rows load user data, and the expectation is the same either way.
    if (!factoryCalibration)
        QCOMPARE(request(0x28, userDataWithOffsets()), 0);
    QCOMPARE(request(0x20, inputInterface(0x01)), 0);
    // One range byte per ADC: ADC 1 gets the row's range, ADC 2 gets range 3.
    QCOMPARE(request(0x21, QByteArray(1, char(range)) + char(3)), 0);
    QCOMPARE(request(0x24, dac.bytes()), 0);
    QCOMPARE(request(0x22, hex("01020101")), 0);
    m_clock->advanceUs(500);
    const qint64 t0 = m_clock->nowUs();
    const int count = 101;
    QCOMPARE(request(0x25, sampling(periodIndex, count)), 0);
    runToEnd(10000000);

    // The user data does not move the readings: the instrument only keeps it for the program.
    const double z = zeroOffsetOf(0, range, periodIndex);
    // The conversions summed per sample are taken from the block header, not from a table.
    const int n = m_blocks.first().averaging;
    const double vpc = VoltsPerCount[size_t(range)];
    const double fullScale = FullScale[size_t(range)];
    const QVector<quint32> adc = samplesOf(1);
    QCOMPARE(adc.size(), count);
    for (int k = 0; k < count; ++k) {
        // The instrument clips at the range's full scale: a 2 V sine on the 1 V range reads flat
        // at 1 V.
        const double volts = qBound(
            -fullScale, dac.volts(t0 + k * PeriodUs[size_t(periodIndex)], k, count), fullScale);
        const qint16 raw = qint16(adc.at(k));
        // The raw word is a signed 16-bit sum of n conversions.
        QVERIFY2(std::abs(raw - n * (volts / vpc + z)) <= toleranceOf(n),
                 qPrintable(QString("sample %1: %2 for %3 V").arg(k).arg(raw).arg(volts)));
        // What the program makes of it: the raw sum over N, less the offset, in volts.
        QVERIFY(std::abs((double(raw) / n - z) * vpc - volts) <= toleranceOf(n) / n * vpc);
    }
}

void TestSimAcquisition::logCurrentOnAdc2()
{
    // Power-on: a log-current module on ADC 2, which reads positive current.
    QCOMPARE(request(0x20, inputInterface(0x02)), 0);
    runUntil(300000);
    const qint64 t0 = m_clock->nowUs();
    // Period 12 is 20 ms, so 100 samples span 2 s, one full cycle of the log current.
    QCOMPARE(request(0x25, sampling(12, 100)), 0); // 2 s of 20 ms: a whole cycle
    runToEnd(10000000, 10000);

    const QVector<quint32> adc = samplesOf(2);
    QCOMPARE(adc.size(), 100);
    const int n = m_blocks.first().averaging;
    double lowest = 1e9;
    double highest = 0;
    for (int k = 0; k < 100; ++k) {
        const double microamps = adc2Microamps(t0 + k * 20000);
        // 500 counts a decade per conversion, measured from 4: 1 microamp gives 2000, 100
        // microamps 1000 and 0.01 microamps 3000, each times n.
        const double expected = n * 500 * (4 - std::log10(microamps));
        QVERIFY(std::abs(double(adc.at(k)) - expected) <= 1);
        // The reverse: the average over n, divided by 500, turned back into microamps and then
        // amps.
        const double amps = std::pow(10.0, 4 - double(adc.at(k)) / n / 500) * 1e-6;
        QVERIFY(std::abs(amps / (microamps * 1e-6) - 1) < 0.001);
        lowest = qMin(lowest, amps);
        highest = qMax(highest, amps);
    }
    // Four decades around 1 uA.
    QVERIFY(lowest < 0.02e-6 && lowest > 0.005e-6);
    QVERIFY(highest > 50e-6 && highest < 200e-6);
}

void TestSimAcquisition::groundedInputsReadTheirZeroOffset_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("periodIndex");
    QTest::addColumn<bool>("calibrated"); // user data with other offsets than the factory's

    QTest::newRow("10 V, 2 us, one conversion") << 0 << 0 << false;
    QTest::newRow("5 V, 5 us") << 1 << 1 << true;
    QTest::newRow("1 V, 20 us") << 3 << 3 << false;
    QTest::newRow("0.1 V, 100 us, 16 conversions") << 6 << 5 << true;
    QTest::newRow("0.2 V, 1 ms") << 5 << 8 << false;
}

void TestSimAcquisition::groundedInputsReadTheirZeroOffset()
{
    QFETCH(int, range);
    QFETCH(int, periodIndex);
    QFETCH(bool, calibrated);

    if (calibrated)
        QCOMPARE(request(0x28, userDataWithOffsets()), 0);
    // Grounding both inputs leaves only each channel's zero offset and noise.
    firmware([](VirtualStrovakFirmware& f) {
        f.setAnalogInputGrounded(0, true);
        f.setAnalogInputGrounded(1, true);
    });
    QCOMPARE(request(0x20, inputInterface(0x03)), 0);
    QCOMPARE(request(0x21, QByteArray(2, char(range))), 0);
    QCOMPARE(request(0x22, hex("01010101")), 0);
    const int count = 400;
    QCOMPARE(request(0x25, sampling(periodIndex, count)), 0);
    runToEnd(10000000);

    const int n = m_blocks.first().averaging;
    for (int channel = 0; channel < 2; ++channel) {
        const QVector<quint32> samples = samplesOf(channel == 0 ? 1 : 2);
        QCOMPARE(samples.size(), count);
        const double z = zeroOffsetOf(channel, range, periodIndex);
        double sum = 0;
        QSet<qint16> distinct;
        for (const quint32 word : samples) {
            const qint16 raw = qint16(word);
            // Each sum of n conversions stays within tolerance of n times the offset.
            QVERIFY2(std::abs(raw - n * z) <= toleranceOf(n),
                     qPrintable(QString("ADC %1: %2, offset %3").arg(channel + 1).arg(raw).arg(z)));
            sum += double(raw) / n;
            distinct.insert(raw);
        }
        // A few counts away from zero, with noise around it that averages out.
        QVERIFY(std::abs(z) >= 1.0);
        QVERIFY2(
            std::abs(sum / count - z) < 0.1,
            qPrintable(
                QString("ADC %1: mean %2, offset %3").arg(channel + 1).arg(sum / count).arg(z)));
        // At least three distinct values show that the noise is really there.
        QVERIFY(distinct.size() >= 3);
    }

    // A grounded log-current input carries no current: the module reads its floor of 1 nA.
    QCOMPARE(request(0x22, hex("01020101")), 0);
    QCOMPARE(request(0x25, sampling(8, 10)), 0);
    // Cleared after the start request, so runToEnd does not stop on the previous run's finished
    // block.
    m_blocks.clear();
    runToEnd(1000000);
    const QVector<quint32> current = samplesOf(2);
    QCOMPARE(current.size(), 10);
    for (const quint32 code : current)
        QCOMPARE(double(code), 16 * 500 * (4 - std::log10(1e-3)));

    // Back on the bench's signals, ADC 2 reads its sine again.
    firmware([](VirtualStrovakFirmware& f) { f.setAnalogInputGrounded(1, false); });
    QCOMPARE(request(0x22, hex("01010101")), 0);
    // Both ADCs on range 3, so ADC 2 reads at 0.0005 V per count.
    QCOMPARE(request(0x21, hex("0303")), 0);
    runUntil(500000);
    const qint64 t0 = m_clock->nowUs();
    QCOMPARE(request(0x25, sampling(8, 10)), 0);
    m_blocks.clear();
    runToEnd(1000000);
    const QVector<quint32> volts = samplesOf(2);
    QCOMPARE(volts.size(), 10);
    for (int k = 0; k < 10; ++k) {
        const double expected = 16 * (adc2Volts(t0 + k * 1000) / 0.0005 + zeroOffsetOf(1, 3, 8));
        QVERIFY(std::abs(qint16(volts.at(k)) - expected) <= toleranceOf(16));
    }
}

void TestSimAcquisition::peakPeakHalves_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QByteArray>("mux");
    QTest::addColumn<int>("range");
    QTest::addColumn<Dac>("dac");

    QTest::newRow("adc 1, whole cycles in each period")
        << 0 << hex("01010202") << 1 << Dac{2, 100, 2000, 0, 0, 0};
    QTest::newRow("adc 1, clipped") << 0 << hex("01010201") << 3 << Dac{2, 300, 2000, 500, 0, 0};
    QTest::newRow("adc 1, half a cycle") << 0 << hex("01010201") << 1 << Dac{2, 50, 2000, 0, 0, 0};
    QTest::newRow("adc 2, slow sine") << 1 << hex("01010102") << 3 << Dac{};
    QTest::newRow("adc 2, log current") << 1 << hex("01020102") << 3 << Dac{};
}

void TestSimAcquisition::peakPeakHalves()
{
    QFETCH(int, channel);
    QFETCH(QByteArray, mux);
    QFETCH(int, range);
    QFETCH(Dac, dac);

    QCOMPARE(request(0x28, userDataWithOffsets()), 0);
    QCOMPARE(request(0x20, inputInterface(channel == 0 ? 0x01 : 0x02)), 0);
    QCOMPARE(request(0x21, QByteArray(2, char(range))), 0);
    QCOMPARE(request(0x24, dac.bytes()), 0);
    QCOMPARE(request(0x22, mux), 0);
    runUntil(1001000);
    const qint64 t0 = m_clock->nowUs();
    const int count = 40;
    // Each 32-bit sample holds the extremes of the 10 ms period that ends at its time.
    QCOMPARE(request(0x25, sampling(11, count)), 0); // 10 ms periods
    runToEnd(10000000, 10000);

    // Bit 7 marks the section as wide: the peak pair takes 4 bytes per sample.
    QCOMPARE(m_blocks.first().descriptors.at(0), char((channel == 0 ? 0x01 : 0x02) | 0x80));
    const QVector<quint32> samples = samplesOf(channel == 0 ? 1 : 2);
    QCOMPARE(samples.size(), count);
    const int n = m_blocks.first().averaging;
    const double vpc = VoltsPerCount[size_t(range)];
    const double fullScale = FullScale[size_t(range)];
    const double z = zeroOffsetOf(channel, range, 11);
    // A mux byte other than 1 for this channel selects log current.
    const bool current = mux.at(channel) != 1;

    for (int k = 0; k < count; ++k) {
        // The period that ends with the sample, followed finely.
        const qint64 end = t0 + k * 10000;
        double low = 1e9;
        double high = -1e9;
        // Follows the period in 10 microsecond steps, both ends included. The sine ignores the
        // sample index, so 0 is passed.
        for (qint64 t = end - 10000; t <= end; t += 10) {
            const double v = current        ? std::log10(adc2Microamps(t))
                             : channel == 0 ? dac.volts(t, 0, count)
                                            : adc2Volts(t);
            low = qMin(low, v);
            high = qMax(high, v);
        }
        const quint32 word = samples.at(k);
        const quint16 lowHalf = quint16(word & 0xFFFF);
        const quint16 highHalf = quint16(word >> 16);
        if (current) {
            // The larger current, the smaller code, in the high half; sums of N conversions.
            QVERIFY(std::abs(highHalf - n * 500 * (4 - high)) <= 2);
            QVERIFY(std::abs(lowHalf - n * 500 * (4 - low)) <= 2);
            const double span = std::pow(10.0, 4 - highHalf / double(n) / 500) -
                                std::pow(10.0, 4 - lowHalf / double(n) / 500);
            // The high half's current is at least the low half's.
            QVERIFY(span >= 0);
        } else {
            // Single conversions: the highest in the low half, the lowest in the high half.
            const double top = qBound(-fullScale, high, fullScale) / vpc + z;
            const double bottom = qBound(-fullScale, low, fullScale) / vpc + z;
            QVERIFY2(std::abs(qint16(lowHalf) - top) <= toleranceOf(1),
                     qPrintable(QString("sample %1: low half %2, expected %3")
                                    .arg(k)
                                    .arg(qint16(lowHalf))
                                    .arg(top)));
            QVERIFY(std::abs(qint16(highHalf) - bottom) <= toleranceOf(1));
        }
    }
    // At 100 Hz each 10 ms period holds a whole cycle, so every sample spans -2 V to +2 V on the 5
    // V range.
    if (channel == 0 && dac.hz == 100) {
        // Whole cycles: every sample spans the full 4 V, as the program reads it.
        for (const quint32 word : samples)
            QVERIFY(std::abs((qint16(word & 0xFFFF) - qint16(word >> 16)) * vpc - 4.0) <=
                    2 * toleranceOf(1) * vpc);
    }
}

// --- the link ---

void TestSimAcquisition::pacedLinkKeepsToByteRate()
{
    // With pacing on, the link delivers bytes no faster than LinkBytesPerSecond, about 45454 a
    // second.
    m_instrument->setPaced(true);
    QCOMPARE(request(0x20, inputInterface(0x03)), 0);
    m_clock->advanceMs(10);
    const qint64 startedAt = m_clock->nowUs();
    const qint64 before = m_bytesReceived;
    // 4000 samples of two channels at 2 us: taken in 8 ms, some 16 kB for the link.
    QCOMPARE(request(0x25, sampling(0, 4000)), 0);

    int checks = 0;
    while (m_clock->nowUs() < startedAt + 2000000 &&
           (m_blocks.isEmpty() || !m_blocks.last().finished)) {
        // 700 microsecond steps give more than 400 checks across the transfer.
        m_clock->advanceUs(700);
        pump();
        const double elapsed = double(m_clock->nowUs() - startedAt) / 1e6;
        const qint64 bytes = m_bytesReceived - before;
        // Never more than the link could have carried by now, with one byte of slack.
        QVERIFY2(bytes <= elapsed * LinkBytesPerSecond + 1,
                 qPrintable(QString("%1 bytes after %2 s").arg(bytes).arg(elapsed)));
        // The instrument has far more than the link can carry: the link stays busy.
        QVERIFY2(bytes >= (elapsed - 0.001) * LinkBytesPerSecond - 1,
                 qPrintable(QString("only %1 bytes after %2 s").arg(bytes).arg(elapsed)));
        ++checks;
    }
    QVERIFY(m_inStep);
    QVERIFY(!m_blocks.isEmpty());
    QVERIFY(m_blocks.last().finished);
    QCOMPARE(totalSamples(), 4000);
    for (const AcquisitionBlock& block : qAsConst(m_blocks))
        QVERIFY(block.error.isEmpty());
    // 4000 samples of 4 bytes alone take some 350 ms on the link.
    QVERIFY(m_clock->nowUs() - startedAt > 350000);
    QVERIFY(checks > 400);
}

void TestSimAcquisition::hostileConfigurations_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("ranges");
    QTest::addColumn<QByteArray>("mux");
    QTest::addColumn<QByteArray>("modules");
    QTest::addColumn<QByteArray>("dac");
    QTest::addColumn<QByteArray>("userData");
    QTest::addColumn<QByteArray>("start");

    const QByteArray calibrated = userDataWithOffsets();
    const QByteArray dac = Dac{}.bytes();
    QTest::newRow("ranges past the table") << inputInterface(0x03) << hex("ff07") << hex("01010101")
                                           << hex("0001") << dac << calibrated << sampling(8, 300);
    QTest::newRow("every mask bit") << inputInterface(0xff) << hex("0103") << hex("01020101")
                                    << hex("0001") << dac << calibrated << sampling(0, 1000);
    // 65535 samples at period 0 with every channel and both peak pairs: the largest run one start
    // can ask for.
    QTest::newRow("peaks on both adcs, fastest, most samples")
        << inputInterface(0x3f) << hex("0000") << hex("01010202") << hex("0001") << dac
        << calibrated << sampling(0, 65535);
    QTest::newRow("mux values outside the table")
        << inputInterface(0x03) << hex("0000") << hex("00ff0709") << hex("0000") << dac
        << calibrated << sampling(4, 500);
    QTest::newRow("log current without a module")
        << inputInterface(0x03) << hex("0000") << hex("03020202") << hex("0000") << dac
        << calibrated << sampling(11, 20);
    // All bytes 0xff, with no marker byte where userDataWithOffsets puts its 'X'.
    QTest::newRow("user data without its marker")
        << inputInterface(0x03) << hex("0606") << hex("01010101") << hex("0001") << dac
        << QByteArray(300, '\xff') << sampling(5, 400);
    QTest::newRow("dac at its extremes")
        << inputInterface(0x03) << hex("0000") << hex("01010101") << hex("0001")
        << hex("ff ffff ffff 0080 0080 ff7f") << calibrated << sampling(2, 300);
    QTest::newRow("ramp at the top frequency")
        << inputInterface(0x01) << hex("0000") << hex("01010201") << hex("0001")
        << hex("01 ffff ffff ff7f 0080 ff7f") << calibrated << sampling(11, 30);
    QTest::newRow("sweep of a single sample")
        << inputInterface(0x01) << hex("0000") << hex("01010201") << hex("0001")
        << Dac{100, 0, 0, 0, -32768, 32767}.bytes() << calibrated << sampling(18, 1);
    QTest::newRow("garbage input interface")
        << QByteArray(22, '\xa5') << hex("0000") << hex("01010101") << hex("0001") << dac
        << calibrated << sampling(6, 1000);
}

void TestSimAcquisition::hostileConfigurations()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, ranges);
    QFETCH(QByteArray, mux);
    QFETCH(QByteArray, modules);
    QFETCH(QByteArray, dac);
    QFETCH(QByteArray, userData);
    QFETCH(QByteArray, start);

    // Each block goes straight into the firmware, so any bytes reach the acquisition.
    setBlock(Block::InputInterface, input);
    setBlock(Block::VoltageRanges, ranges);
    setBlock(Block::AnalogMux, mux);
    setBlock(Block::ExtensionModules, modules);
    setBlock(Block::Dac, dac);
    setBlock(Block::UserData, userData);
    QCOMPARE(request(0x25, start), 0);
    // The count and period are read back from the start bytes that sampling built.
    const int count = int(littleEndian(start, 1, 2));
    // One jump of the clock past the end: everything comes at once, still in sound blocks.
    m_clock->advanceUs(count * PeriodUs[quint8(start.at(0))] + 1000);
    pump();

    QVERIFY(m_inStep);
    QVERIFY(!m_blocks.isEmpty());
    for (int i = 0; i < m_blocks.size(); ++i) {
        QVERIFY2(m_blocks.at(i).error.isEmpty(), qPrintable(m_blocks.at(i).error));
        QCOMPARE(m_blocks.at(i).finished, i == m_blocks.size() - 1);
        QVERIFY(m_blocks.at(i).sections.size() <= 4);
    }
    const int sections = m_blocks.first().sections.size();
    // Sample counts are expected only when the first block has any sections.
    QCOMPARE(totalSamples(), sections == 0 ? 0 : count);
    QVERIFY(!acquiring());
    // Request 0x41 still gets reply 0, so the instrument keeps serving requests after the run.
    QCOMPARE(request(0x41), 0);
}

QTEST_GUILESS_MAIN(TestSimAcquisition)
#include "test_sim_acquisition.moc"
