/*
 * Checks how VelmoraStreamInterpreter turns one acquisition block, built with the testblock
 * helpers, into a PlotDecodedBlock. It covers per-channel times, values, counter offsets, end time
 * and the finished flag; how counters and ADC sums are scaled by function, mode, range and
 * averaging; the zero offset chosen by the block's period; which raw ADC values reach a
 * calibrator; and the exact message for each malformed block. Configured holds the five driver
 * blocks the interpreter is set up from, and an edit to any of them reaches the interpreter only
 * through apply().
 */
#include "AcquisitionBlock.h"

#include "stream/VelmoraStreamInterpreter.h"

#include <QtTest>

#include <cmath>

namespace {

using testblock::Section;
using testblock::Wide;

// The interpreter with a configuration; the default is voltage, absolute, 10 V range (0.01 V
// per count) on both ADCs and a 1 ms period.
struct Configured {
    // These are the settings the interpreter is built from. Changing one of these members does
    // nothing to decoding until apply() passes all five again, as
    // decodesWithTheConfigurationItWasGiven shows.
    VelmoraDriverInputInterface inputInterface;
    VelmoraDriverAnalogMUX mux;
    VelmoraDriverSampling sampling;
    VelmoraDriverAnalogVoltageRange ranges;
    VelmoraDriverUserData userData;
    VelmoraStreamInterpreter interpreter;

    Configured()
    {
        // Period index 8 is the 1 ms time base, so the times below step by 0.001 s per sample.
        sampling.setValue(VelmoraDriverSampling::SamplePeriod, 8);
        apply();
    }

    void apply() { interpreter.setConfiguration(inputInterface, mux, sampling, ranges, userData); }

    // Channel 0 is ADC 1 and channel 1 is ADC 2. The range is an index: range 0 gives 0.01 V per
    // count, and range 2 gives 1.25 mV per count in the conversion rows.
    void setAdc(int channel, int function, int mode, int range)
    {
        mux.setValue(VelmoraDriverAnalogMUX::muxKey(channel), function);
        mux.setValue(VelmoraDriverAnalogMUX::modeKey(channel), mode);
        ranges.setValue(channel, range);
        apply();
    }
};

// Records each rawAdcValues call, with its channel index and values, in call order, so tests can
// see which ADCs were reported and what they carried.
class RecordingCalibrator : public VelmoraStreamInterpreter::ICalibrator
{
public:
    struct Call {
        int channel;
        QVector<double> values;
    };
    QVector<Call> calls;

    void rawAdcValues(int channelIndex, const QVector<double>& values) override
    {
        calls.append({channelIndex, values});
    }
};

} // namespace

class TestStreamInterpreter : public QObject
{
    Q_OBJECT

private slots:
    void twoSectionBlock();
    void conversions_data();
    void conversions();
    void zeroOffsetByBlockPeriod_data();
    void zeroOffsetByBlockPeriod();
    void decodesWithTheConfigurationItWasGiven();
    void noSamplesFinished();
    void unknownChannelIsSkipped();
    void calibrator();
    void malformed_data();
    void malformed();
    void everyTruncationIsRejected();
};

void TestStreamInterpreter::twoSectionBlock()
{
    Configured c;
    // Two 16-bit sections of three samples each, for ADC 1 (mask 0x01) and the event counter
    // (0x10). Byte 0 is the size field in 16-bit words: six samples make 6, and 11 header bytes
    // plus 2 × 6 give the 23.
    const QByteArray payload = testblock::block({{0x01, {100, 0xFF9C, 0}}, {0x10, {7, 8, 9}}});
    QCOMPARE(payload.size(), 23);
    QCOMPARE(int(quint8(payload.at(0))), 6);

    const double t0 = 0.25;
    const double dt = 0.001;
    const PlotDecodedBlock block = c.interpreter.interpret(payload, t0);
    QVERIFY2(!block.isMalformed(), qPrintable(block.error));
    // Each section gets its own time series starting at t0, and its counter offset is zero.
    QCOMPARE(block.times.keys(), (QList<int>{0x01, 0x10}));
    for (int mask : {0x01, 0x10}) {
        const QVector<double> times = block.times.value(mask);
        QCOMPARE(times.size(), 3);
        for (int k = 0; k < 3; ++k)
            QVERIFY(qFuzzyCompare(times.at(k), t0 + k * dt));
        QCOMPARE(block.counterOffsets.value(mask, -1.0), 0.0);
    }
    // At 0.01 V per count, 100 counts give 1.0 V, and 0xFF9C read as a signed -100 gives -1.0 V.
    // Counter samples pass through unscaled.
    QCOMPARE(block.values.value(0x01), (QVector<double>{1.0, -1.0, 0.0}));
    QCOMPARE(block.values.value(0x10), (QVector<double>{7, 8, 9}));
    // endTime lies one period past the last sample: 0.25 + 3 × 0.001.
    QVERIFY(qFuzzyCompare(block.endTime, t0 + 3 * dt));
    QVERIFY(!block.finished);
}

void TestStreamInterpreter::conversions_data()
{
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("averaging");
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<quint32>("raw");
    QTest::addColumn<double>("expected");

    const int V = VelmoraDriverAnalogMUX::Voltage;
    const int I = VelmoraDriverAnalogMUX::PositiveCurrentLog;
    const int In = VelmoraDriverAnalogMUX::NegativeCurrentLog;
    const int abs = VelmoraDriverAnalogMUX::Absolute;
    const int pp = VelmoraDriverAnalogMUX::PeakPeak;
    const double vpc2 = 0.00125; // range index 2

    QTest::newRow("event counter 16-bit 0xFFFF")
        << V << abs << 0 << 1 << 0x10 << quint32(0xFFFF) << 65535.0;
    QTest::newRow("event counter 32-bit 0xFFFFFFFF")
        << V << abs << 0 << 1 << (0x20 | Wide) << quint32(0xFFFFFFFF) << 4294967295.0;
    // Counters are neither divided by the averaging nor sign-extended: 0x8000 at averaging 16
    // still reads 32768.
    QTest::newRow("quadrature above 32767 stays unsigned")
        << V << abs << 0 << 16 << 0x08 << quint32(0x8000) << 32768.0;
    // Voltage scales the sum divided by the averaging: 8000 / 4 = 2000 counts, × 0.00125 V = 2.5
    // V.
    QTest::newRow("2.5 V: sum 8000 of 4 at 1.25 mV")
        << V << abs << 2 << 4 << 0x01 << quint32(8000) << 2.5;
    // 0xFFF0 read as a signed 16-bit value is -16, and -16 / 4 = -4 counts.
    QTest::newRow("negative sum is signed")
        << V << abs << 2 << 4 << 0x01 << quint32(0xFFF0) << -4 * vpc2;
    // A 32-bit absolute sample is read signed: 0xFFFFFFFF is -1 count, × 0.01 V at range 0 = -0.01
    // V.
    QTest::newRow("absolute 32-bit is signed 32")
        << V << abs << 0 << 1 << (0x01 | Wide) << quint32(0xFFFFFFFF) << -0.01;
    QTest::newRow("1 uA: log current, sum 8000 of 4")
        << I << abs << 2 << 4 << 0x01 << quint32(8000) << 1e-6;
    QTest::newRow("negative log current has the same scale")
        << In << abs << 2 << 4 << 0x02 << quint32(8000) << 1e-6;
    QTest::newRow("unknown function reads as voltage")
        << 9 << abs << 2 << 4 << 0x02 << quint32(8000) << 2.5;
    // Peak-peak splits the 32-bit word into halves: the low half 0x0100 is 256, and the high half
    // 0xFF00 read signed is -256. Their difference, 512 counts, is scaled without dividing by the
    // averaging of 16.
    QTest::newRow("peak-peak voltage: low half 0x0100, high half 0xFF00")
        << V << pp << 2 << 16 << (0x01 | Wide) << quint32(0xFF000100) << 512 * vpc2;
    // Same split as the row above. The row's name gives the two halves as 1 mA and 100 uA, and the
    // expected value is their difference.
    QTest::newRow("peak-peak log current: 1 mA - 100 uA")
        << I << pp << 0 << 2 << (0x02 | Wide) << quint32((1000u << 16) | 2000u) << 9e-4;
}

void TestStreamInterpreter::conversions()
{
    QFETCH(int, function);
    QFETCH(int, mode);
    QFETCH(int, range);
    QFETCH(int, averaging);
    QFETCH(int, descriptor);
    QFETCH(quint32, raw);
    QFETCH(double, expected);

    Configured c;
    // Both ADCs get the same settings, so a row may use descriptor 0x01 or 0x02 alike.
    c.setAdc(0, function, mode, range);
    c.setAdc(1, function, mode, range);
    // The block is built with the finished flag clear, period index 8 and the row's averaging.
    const QByteArray payload = testblock::block({{quint8(descriptor), {raw}}}, false, 8, averaging);
    const PlotDecodedBlock block = c.interpreter.interpret(payload, 0.0);
    QVERIFY2(!block.isMalformed(), qPrintable(block.error));
    // Values are keyed by channel mask, which is the descriptor with bit 7 cleared, so a Wide
    // section is found under the same key as a 16-bit one.
    const int mask = descriptor & 0x7F;
    QCOMPARE(block.values.value(mask).size(), 1);
    const double value = block.values.value(mask).first();
    // The tolerance is 1e-9 relative to the value, or 1e-9 absolute below magnitude 1. This covers
    // expected values from 1e-6 up to 4294967295.
    QVERIFY2(std::abs(value - expected) <= 1e-9 * std::max(1.0, std::abs(expected)),
             qPrintable(QString("%1, expected %2").arg(value, 0, 'g', 15).arg(expected)));
}

void TestStreamInterpreter::zeroOffsetByBlockPeriod_data()
{
    QTest::addColumn<int>("blockPeriod");
    QTest::addColumn<int>("range");
    QTest::addColumn<double>("offset");

    // Offsets stored for ADC 2 on range 6: 2.0 at period 2, 3.0 at 4, 5.0 at 5.
    QTest::newRow("calibrated period") << 4 << 6 << 3.0;
    // Period 3 lies between the stored periods 2 and 4, and gets 2.5, halfway between their
    // offsets.
    QTest::newRow("20 us: between 10 and 50 us") << 3 << 6 << 2.5;
    QTest::newRow("slow periods share the last") << 12 << 6 << 5.0;
    // Beyond the last stored period, the offset stored for period 5 is used.
    QTest::newRow("period index beyond the table") << 200 << 6 << 5.0;
    // Offset and scale both come from the nearest range.
    QTest::newRow("range index beyond the table") << 4 << 9 << 3.0;
}

void TestStreamInterpreter::zeroOffsetByBlockPeriod()
{
    QFETCH(int, blockPeriod);
    QFETCH(int, range);
    QFETCH(double, offset);

    Configured c;
    // ADC 2 is channel index 1. Offsets are stored for periods 2, 4 and 5, all on range 6.
    c.userData.setZeroOffset(1, 6, 2, 2.0);
    c.userData.setZeroOffset(1, 6, 4, 3.0);
    c.userData.setZeroOffset(1, 6, 5, 5.0);
    c.setAdc(1, VelmoraDriverAnalogMUX::Voltage, VelmoraDriverAnalogMUX::Absolute, range);
    // A raw sum of 400 over averaging 8 is 50 counts. The offset is subtracted in counts before
    // scaling by range 6's 0.0000625 V per count, for example (50 − 3.0) × 0.0000625 at period 4.
    const QByteArray payload = testblock::block({{0x02, {400}}}, false, blockPeriod, 8);
    const PlotDecodedBlock block = c.interpreter.interpret(payload, 0.0);
    QVERIFY2(!block.isMalformed(), qPrintable(block.error));
    QVERIFY(qFuzzyCompare(block.values.value(0x02).value(0), (50.0 - offset) * 0.0000625));
    // The time base is the configured period, whatever the block says.
    QVERIFY(qFuzzyCompare(block.endTime, 0.001));
}

void TestStreamInterpreter::decodesWithTheConfigurationItWasGiven()
{
    Configured c;
    // Range 2 with voltage is applied; the edits after it are not.
    c.setAdc(0, VelmoraDriverAnalogMUX::Voltage, VelmoraDriverAnalogMUX::Absolute, 2);
    // The document's blocks change after the start; the run keeps its settings.
    c.ranges.setValue(0, 0);
    c.mux.setValue(VelmoraDriverAnalogMUX::Adc1Mux,
                   int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
    c.sampling.setValue(VelmoraDriverSampling::SamplePeriod, 17);
    const PlotDecodedBlock block =
        c.interpreter.interpret(testblock::block({{0x01, {8000, 8000}}}, false, 8, 4), 0.0);
    // 8000 / 4 = 2000 counts at range 2 still give 2.5 V. Two samples at the 1 ms base still end
    // at 0.002 s, not where period index 17 would put them.
    QCOMPARE(block.values.value(0x01), (QVector<double>{2.5, 2.5}));
    QVERIFY(qFuzzyCompare(block.endTime, 0.002));
}

void TestStreamInterpreter::noSamplesFinished()
{
    Configured c;
    // Empty sections with the finished flag set form a valid block with nothing to plot. endTime
    // stays at t0 because no sample moved it on.
    const PlotDecodedBlock block =
        c.interpreter.interpret(testblock::block({{0x01, {}}, {0x02, {}}}, true), 1.5);
    QVERIFY2(!block.isMalformed(), qPrintable(block.error));
    QVERIFY(!block.hasChannelData());
    QVERIFY(block.finished);
    QCOMPARE(block.endTime, 1.5);

    // A run without channels ends with one empty section of no channel.
    const PlotDecodedBlock none = c.interpreter.interpret(testblock::block({{0x00, {}}}, true), 0);
    QVERIFY2(!none.isMalformed(), qPrintable(none.error));
    QVERIFY(!none.hasChannelData());
    QVERIFY(none.finished);
}

void TestStreamInterpreter::unknownChannelIsSkipped()
{
    Configured c;
    // Mask 0x40 is not a channel the interpreter decodes. Its section is dropped, the block is not
    // malformed, and the 0x04 section after it still decodes.
    const PlotDecodedBlock block =
        c.interpreter.interpret(testblock::block({{0x40, {1, 2}}, {0x04, {3, 4}}}), 0.0);
    QVERIFY2(!block.isMalformed(), qPrintable(block.error));
    QCOMPARE(block.values.keys(), QList<int>{0x04});
    QCOMPARE(block.values.value(0x04), (QVector<double>{3, 4}));
}

void TestStreamInterpreter::calibrator()
{
    Configured c;
    // ADC 2 is set to peak-peak for its Wide section, while ADC 1 stays at absolute voltage on
    // range 0.
    c.setAdc(1, VelmoraDriverAnalogMUX::Voltage, VelmoraDriverAnalogMUX::PeakPeak, 0);
    RecordingCalibrator calibrator;
    c.interpreter.setCalibrator(&calibrator);
    const QByteArray payload = testblock::block(
        {{0x01, {40, 0xFFFC}}, {0x02 | Wide, {1, 2}}, {0x04, {5, 6}}}, false, 8, 4);
    c.interpreter.interpret(payload, 0.0);
    QCOMPARE(calibrator.calls.size(), 2);
    QCOMPARE(calibrator.calls.at(0).channel, 0);
    // The calibrator gets averaged counts before scaling: 40 / 4 = 10, and 0xFFFC, a signed -4, /
    // 4 = -1.
    QCOMPARE(calibrator.calls.at(0).values, (QVector<double>{10.0, -1.0}));
    QCOMPARE(calibrator.calls.at(1).channel, 1);
    // A peak-peak ADC is still reported, but with no values. The section at 0x04 is not reported
    // at all.
    QVERIFY(calibrator.calls.at(1).values.isEmpty());

    // With no calibrator set, decoding calls nothing, and the count stays at 2.
    c.interpreter.setCalibrator(nullptr);
    c.interpreter.interpret(payload, 0.0);
    QCOMPARE(calibrator.calls.size(), 2);
}

void TestStreamInterpreter::malformed_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("adc1Mode");
    QTest::addColumn<QString>("message");

    const int abs = VelmoraDriverAnalogMUX::Absolute;
    const QByteArray sound = testblock::block({{0x01, {1, 2, 3}}, {0x10, {4, 5, 6}}});
    const QByteArray four(4, '\x11');

    QTest::newRow("empty")
        << QByteArray() << abs
        << "Malformed acquisition block: 0 bytes, shorter than its 11-byte header.";
    QTest::newRow("ten bytes") << sound.left(10) << abs
                               << "Malformed acquisition block: 10 bytes, shorter than its 11-byte "
                                  "header.";
    // In each raw block below, the size field matches the sample bytes given, so only the section
    // layout is at fault.
    QTest::newRow("no section") << testblock::raw(0, 0, 0, {}, {}) << abs
                                << "Malformed acquisition block: 0 sections, where 1 to 4 are "
                                   "possible.";
    QTest::newRow("five sections")
        << testblock::raw(5, 1, 5, QByteArray("\x04\x08\x10\x20", 4), QByteArray(10, '\0')) << abs
        << "Malformed acquisition block: 5 sections, where 1 to 4 are possible.";
    // The size field says 6 words, so 11 + 12 = 23 bytes; a byte more and a byte less are both
    // rejected.
    QTest::newRow("one byte too many")
        << sound + '\0' << abs
        << "Malformed acquisition block: 24 bytes, where its size field announces 23.";
    QTest::newRow("one byte short")
        << sound.left(22) << abs
        << "Malformed acquisition block: 22 bytes, where its size field announces 23.";
    // Two declared 32-bit samples need 8 bytes, but the sample area holds only 4.
    QTest::newRow("32-bit section runs past the end")
        << testblock::raw(2, 2, 1, QByteArray(1, char(0x10 | Wide)), four) << abs
        << "Malformed acquisition block: sections run past the sample area.";
    // Two 16-bit sections of two samples each need 8 bytes, but the area holds only 6.
    QTest::newRow("second section runs past the end")
        << testblock::raw(3, 2, 2, QByteArray("\x04\x08", 2), QByteArray(6, '\0')) << abs
        << "Malformed acquisition block: sections run past the sample area.";
    // Two sections of one 16-bit sample each fill only 4 of the 8 bytes.
    QTest::newRow("sample area left over")
        << testblock::raw(4, 1, 2, QByteArray("\x04\x08", 2), QByteArray(8, '\0')) << abs
        << "Malformed acquisition block: sections do not fill the sample area.";
    // Each channel mask may appear in only one section of a block.
    QTest::newRow("two sections for one channel")
        << testblock::block({{0x04, {1}}, {0x04, {2}}}) << abs
        << "Malformed acquisition block: two sections for channel mask 4.";
    // An averaging of 0 would divide every ADC sum by zero.
    QTest::newRow("ADC samples of no conversion")
        << testblock::block({{0x01, {1}}}, false, 8, 0) << abs
        << "Malformed acquisition block: ADC samples that sum 0 conversions.";
    // A peak-peak ADC needs Wide sections, because each sample carries two halves.
    QTest::newRow("16-bit samples for a peak-peak channel")
        << testblock::block({{0x01, {1}}}) << int(VelmoraDriverAnalogMUX::PeakPeak)
        << "Cannot decode the acquisition block: 16-bit samples for ADC 1, which measures "
           "peak-peak.";
    QTest::newRow("unknown measurement mode")
        << testblock::block({{0x01, {1}}}) << 7
        << "Cannot decode the acquisition block: unknown measurement mode 7 for ADC 1.";
}

void TestStreamInterpreter::malformed()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, adc1Mode);
    Configured c;
    // The row's mode goes to ADC 1, at range 0.
    c.setAdc(0, VelmoraDriverAnalogMUX::Voltage, adc1Mode, 0);
    RecordingCalibrator calibrator;
    c.interpreter.setCalibrator(&calibrator);

    const PlotDecodedBlock block = c.interpreter.interpret(payload, 0.0);
    QTEST(block.error, "message");
    // On any error the block carries no values and the calibrator is never called, so nothing from
    // a partly checked block gets out.
    QVERIFY(!block.hasChannelData());
    QVERIFY(block.values.isEmpty());
    QVERIFY(calibrator.calls.isEmpty());
}

void TestStreamInterpreter::everyTruncationIsRejected()
{
    // Every cut of a full-size block, through each length check (run under ASan).
    Configured c;
    c.setAdc(0, VelmoraDriverAnalogMUX::Voltage, VelmoraDriverAnalogMUX::PeakPeak, 0);
    // 0x00010002 has halves of 2 and 1, a valid peak-peak pair for ADC 1's 32-bit section.
    QVector<quint32> wide(51, 0x00010002);
    QVector<quint32> narrow(51, 7);
    const QByteArray full =
        testblock::block({{0x01 | Wide, wide}, {0x04, narrow}, {0x08, narrow}, {0x10, narrow}});
    // 51 samples × 4 bytes plus 3 × 51 × 2 bytes make 510 = 2 × 255 sample bytes behind the
    // 11-byte header.
    QCOMPARE(full.size(), 11 + 2 * 255);
    QVERIFY(!c.interpreter.interpret(full, 0.0).isMalformed());
    // Lengths 0 to 10 fail the header check and the rest fail the size field, so both rejection
    // paths are walked. No cut yields channel data.
    for (int length = 0; length < full.size(); ++length) {
        const PlotDecodedBlock block = c.interpreter.interpret(full.left(length), 0.0);
        QVERIFY2(block.isMalformed(), qPrintable(QString::number(length)));
        QVERIFY(!block.hasChannelData());
    }
}

QTEST_GUILESS_MAIN(TestStreamInterpreter)
#include "test_stream_interpreter.moc"
