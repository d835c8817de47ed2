/*
 * Turns one acquisition payload into per-channel time and value series for the plot stream.
 * interpret() first checks the header and the section layout against the payload length. It then
 * picks a conversion object for each section from the configuration copies stored by
 * setConfiguration(), and reads samples only once every check has passed. The conversion objects
 * are small IOperator implementations built on the stack for each block and share 1/N, the volts
 * per count and the zero offsets. Sections with unknown channel masks are measured for length but
 * skipped, and an optional calibrator receives raw/N values of ADC sections next to the converted
 * ones.
 */
#include "stream/VelmoraStreamInterpreter.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QString>
#include <QtGlobal>

#include <cmath>
#include <limits>

namespace {

// Masks are single bits, 1 and 2 for the ADCs and 4 to 32 for the counters, so a mask with several
// bits set matches none of them and is treated as unknown.
constexpr int AdcMasks[2] = {1, 2};
constexpr int CounterMasks[4] = {4, 8, 16, 32};
constexpr quint8 WideBit = 0x80;
constexpr quint8 MaskBits = 0x7F;

// The log-current modules give 500 counts per decade, 10 mA (10^4 uA) at zero.
double logCurrentAmperes(double counts)
{
    // Worked values: 0 counts give 10^4 x 1e-6 = 0.01 A, and 3500 counts give 10^-3 x 1e-6 = 1 nA.
    return std::pow(10.0, 4.0 - counts / 500.0) * 1e-6;
}

// Used when the block breaks its own layout, while undecodable() is for a well-formed block that
// the current configuration cannot convert.
QString malformed(const QString& why)
{
    return QStringLiteral("Malformed acquisition block: %1").arg(why);
}

QString undecodable(const QString& why)
{
    return QStringLiteral("Cannot decode the acquisition block: %1").arg(why);
}

bool isCounterMask(int mask)
{
    for (int counter : CounterMasks) {
        if (mask == counter)
            return true;
    }
    return false;
}

// Only called on a sample area that has been checked to hold the whole section.
quint16 le16(const uchar* p)
{
    // Bytes 0x34, 0x12 give 0x1234; le32 joins two such halves with the low word first.
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

quint32 le32(const uchar* p)
{
    return static_cast<quint32>(le16(p)) | (static_cast<quint32>(le16(p + 2)) << 16);
}

} // namespace

// --- operators ---

double VelmoraStreamInterpreter::UnsignedOperator::convert16(quint16 raw) const
{
    return raw;
}

double VelmoraStreamInterpreter::UnsignedOperator::convert32(quint32 raw) const
{
    return raw;
}

VelmoraStreamInterpreter::ScaleSignedOperator::ScaleSignedOperator(double a, double b, double c)
    : m_a(a)
    , m_b(b)
    , m_c(c)
{
}

double VelmoraStreamInterpreter::ScaleSignedOperator::convert16(quint16 raw) const
{
    // The cast reads the 16 bits as two's complement: raw 0xFFF6 is -10, and with a = 1/2, b = 1,
    // c = 0.01 this gives (-5 - 1) x 0.01 = -0.06.
    return (static_cast<qint16>(raw) * m_a - m_b) * m_c;
}

double VelmoraStreamInterpreter::ScaleSignedOperator::convert32(quint32 raw) const
{
    // Same formula over a signed 32-bit sum.
    return (static_cast<qint32>(raw) * m_a - m_b) * m_c;
}

VelmoraStreamInterpreter::ScaleSignedDiffOperator::ScaleSignedDiffOperator(double a)
    : m_a(a)
{
}

double VelmoraStreamInterpreter::ScaleSignedDiffOperator::convert16(quint16) const
{
    // interpret() never pairs a peak-peak channel with 16-bit samples.
    Q_ASSERT_X(false, "src\\VelmoraStreamInterpreter, line 62", "0");
    return std::numeric_limits<double>::quiet_NaN();
}

double VelmoraStreamInterpreter::ScaleSignedDiffOperator::convert32(quint32 raw) const
{
    // The highest reading sits in the low half, the lowest in the high half.
    const qint16 lowHalf = static_cast<qint16>(raw & 0xFFFF);
    const qint16 highHalf = static_cast<qint16>(raw >> 16);
    // Example: raw 0xFFF00010 has low half 16 and high half -16, a difference of 32 counts, times
    // a, which interpret() sets to volts per count with no division by N.
    return (lowHalf - highHalf) * m_a;
}

VelmoraStreamInterpreter::LogCurrentOperator::LogCurrentOperator(double a)
    : m_a(a)
{
}

double VelmoraStreamInterpreter::LogCurrentOperator::convert16(quint16 raw) const
{
    // The raw value is unsigned here; it is averaged (a is 1/N) before being mapped to amperes.
    return logCurrentAmperes(raw * m_a);
}

double VelmoraStreamInterpreter::LogCurrentOperator::convert32(quint32 raw) const
{
    return logCurrentAmperes(raw * m_a);
}

VelmoraStreamInterpreter::LogCurrentDiffOperator::LogCurrentDiffOperator(double a)
    : m_a(a)
{
}

double VelmoraStreamInterpreter::LogCurrentDiffOperator::convert16(quint16) const
{
    // interpret() never pairs a peak-peak channel with 16-bit samples.
    Q_ASSERT_X(false, "src\\VelmoraStreamInterpreter, line 110", "0");
    return std::numeric_limits<double>::quiet_NaN();
}

double VelmoraStreamInterpreter::LogCurrentDiffOperator::convert32(quint32 raw) const
{
    const quint32 high = raw >> 16;
    const quint32 low = raw & 0xFFFF;
    // Both halves are unsigned and averaged by a before conversion, and the result is the high
    // half's current minus the low half's.
    return logCurrentAmperes(high * m_a) - logCurrentAmperes(low * m_a);
}

// --- interpreter ---

VelmoraStreamInterpreter::VelmoraStreamInterpreter() = default;

VelmoraStreamInterpreter::~VelmoraStreamInterpreter() = default;

void VelmoraStreamInterpreter::setConfiguration(const VelmoraDriverInputInterface& inputInterface,
                                                const VelmoraDriverAnalogMUX& analogMux,
                                                const VelmoraDriverSampling& sampling,
                                                const VelmoraDriverAnalogVoltageRange& voltageRange,
                                                const VelmoraDriverUserData& userData)
{
    // Stored in the interpreter's own blocks, so later edits of the document's blocks do not
    // change how a running acquisition is decoded.
    m_inputInterface.assign(inputInterface);
    m_analogMux.assign(analogMux);
    m_sampling.assign(sampling);
    m_voltageRange.assign(voltageRange);
    m_userData.assign(userData);
}

void VelmoraStreamInterpreter::setCalibrator(ICalibrator* calibrator)
{
    m_pCalibrator = calibrator;
}

PlotDecodedBlock VelmoraStreamInterpreter::interpret(const QByteArray& payload, double startTime)
{
    using B = VelmoraDriverByteOrder;
    PlotDecodedBlock block;
    // endTime starts at startTime, so a rejected block moves the stream's time forward by nothing.
    block.endTime = startTime;

    // --- header ---
    if (payload.size() < HeaderSize) {
        block.error = malformed(QStringLiteral("%1 bytes, shorter than its %2-byte header.")
                                    .arg(payload.size())
                                    .arg(HeaderSize));
        return block;
    }
    const int size = B::uint8At(payload, 0);
    const int samples = B::uint8At(payload, 1);
    const bool finished = B::uint8At(payload, 2) != 0;
    // The instrument's period table is ours; an index beyond it gets the nearest period.
    const int periodIndex = VelmoraDriverSampling::clampedPeriod(B::uint8At(payload, 3));
    const int averaging = B::uint16At(payload, 4);
    const int sectionCount = B::uint8At(payload, 6);
    // Checked before any descriptor is read so the loop below never indexes past
    // sections[MaxSections].
    if (sectionCount < 1 || sectionCount > MaxSections) {
        block.error = malformed(QStringLiteral("%1 sections, where 1 to %2 are possible.")
                                    .arg(sectionCount)
                                    .arg(MaxSections));
        return block;
    }
    // Example: a size of 9 requires 11 + 18 = 29 bytes, and the section loop must then account for
    // exactly those 18 bytes.
    if (payload.size() != HeaderSize + 2 * size) {
        block.error = malformed(QStringLiteral("%1 bytes, where its size field announces %2.")
                                    .arg(payload.size())
                                    .arg(HeaderSize + 2 * size));
        return block;
    }

    // --- conversion rules, shared by the sections that use them ---
    const double invN = averaging > 0 ? 1.0 / averaging : 0.0;
    const double vpc[2] = {
        m_voltageRange.voltsPerCount(VelmoraDriverAnalogVoltageRange::Adc1Range),
        m_voltageRange.voltsPerCount(VelmoraDriverAnalogVoltageRange::Adc2Range)};
    // The same nearest range as the volts per count, so that offset and scale belong together.
    const int range[2] = {VelmoraDriverAnalogVoltageRange::clampedRange(propertyToInt(
                              m_voltageRange.value(VelmoraDriverAnalogVoltageRange::Adc1Range))),
                          VelmoraDriverAnalogVoltageRange::clampedRange(propertyToInt(
                              m_voltageRange.value(VelmoraDriverAnalogVoltageRange::Adc2Range)))};
    // The zero offset depends on ADC, range and the block's period index, so it is looked up for
    // every block.
    const ScaleSignedOperator voltage[2] = {
        ScaleSignedOperator(invN, m_userData.zeroOffset(0, range[0], periodIndex), vpc[0]),
        ScaleSignedOperator(invN, m_userData.zeroOffset(1, range[1], periodIndex), vpc[1])};
    const ScaleSignedDiffOperator voltagePeaks[2] = {ScaleSignedDiffOperator(vpc[0]),
                                                     ScaleSignedDiffOperator(vpc[1])};
    const LogCurrentOperator logCurrent(invN);
    const LogCurrentDiffOperator logCurrentPeaks(invN);
    const UnsignedOperator count;
    // Calibration values are raw x 1/N with no offset and no scaling.
    const ScaleSignedOperator calibration(invN, 0.0, 1.0);

    struct Section {
        int mask = 0;
        bool wide = false;
        int offset = 0;
        const IOperator* op = nullptr; // null: a channel this program does not know, skipped
        int adcChannel = -1;
    };
    Section sections[MaxSections];
    // index walks the sample area, and each section's offset is index before its own bytes are
    // added.
    int index = HeaderSize;
    int knownMasks = 0;
    for (int i = 0; i < sectionCount; ++i) {
        Section& section = sections[i];
        const quint8 descriptor = B::uint8At(payload, 7 + i);
        section.mask = descriptor & MaskBits;
        section.wide = (descriptor & WideBit) != 0;
        section.offset = index;
        // With 3 samples, a 32-bit section takes 12 bytes and a 16-bit one 6.
        const int bytes = samples * (section.wide ? 4 : 2);
        // Checked per section, so the sample loop can later read without bounds checks.
        if (index + bytes > payload.size()) {
            block.error = malformed(QStringLiteral("sections run past the sample area."));
            return block;
        }
        index += bytes;

        for (int channel = 0; channel < 2; ++channel) {
            if (section.mask == AdcMasks[channel])
                section.adcChannel = channel;
        }
        // Only known channels enter the duplicate check; unknown masks may repeat.
        if (section.adcChannel >= 0 || isCounterMask(section.mask)) {
            // Two sections for one channel would have one hide the other.
            if (knownMasks & section.mask) {
                block.error = malformed(
                    QStringLiteral("two sections for channel mask %1.").arg(section.mask));
                return block;
            }
            knownMasks |= section.mask;
        }
        if (isCounterMask(section.mask)) {
            section.op = &count;
        } else if (section.adcChannel >= 0) {
            const int channel = section.adcChannel;
            const int function =
                propertyToInt(m_analogMux.value(VelmoraDriverAnalogMUX::muxKey(channel)));
            const int mode =
                propertyToInt(m_analogMux.value(VelmoraDriverAnalogMUX::modeKey(channel)));
            // A function code this program does not know is read as voltage.
            const bool current = function == VelmoraDriverAnalogMUX::PositiveCurrentLog ||
                                 function == VelmoraDriverAnalogMUX::NegativeCurrentLog;
            // Absolute uses the plain conversions. Peak-peak needs 32-bit samples because both
            // extremes are packed into one sample.
            if (mode == VelmoraDriverAnalogMUX::Absolute) {
                section.op =
                    current ? static_cast<const IOperator*>(&logCurrent) : &voltage[channel];
            } else if (mode == VelmoraDriverAnalogMUX::PeakPeak) {
                if (!section.wide) {
                    block.error = undecodable(
                        QStringLiteral("16-bit samples for ADC %1, which measures peak-peak.")
                            .arg(channel + 1));
                    return block;
                }
                section.op = current ? static_cast<const IOperator*>(&logCurrentPeaks)
                                     : &voltagePeaks[channel];
            } else {
                block.error = undecodable(QStringLiteral("unknown measurement mode %1 for ADC %2.")
                                              .arg(mode)
                                              .arg(channel + 1));
                return block;
            }
            // Checked only for ADC sections and after the mode checks, since counters use no
            // averaging.
            if (averaging == 0) {
                block.error = malformed(QStringLiteral("ADC samples that sum 0 conversions."));
                return block;
            }
        }
    }
    // Together with the size check, this rejects a size field that disagrees with samples and
    // descriptors: size 9 with one 16-bit section of 3 samples leaves 12 bytes unused.
    if (index != payload.size()) {
        block.error = malformed(QStringLiteral("sections do not fill the sample area."));
        return block;
    }

    // --- samples ---
    const double dt = m_sampling.periodSeconds();
    QVector<double> times(samples);
    for (int k = 0; k < samples; ++k)
        times[k] = startTime + k * dt;
    const auto* data = reinterpret_cast<const uchar*>(payload.constData());
    for (int i = 0; i < sectionCount; ++i) {
        const Section& section = sections[i];
        if (section.op == nullptr)
            continue;
        const uchar* p = data + section.offset;
        QVector<double> values(samples);
        QVector<double> calibrationValues;
        // Only ADC sections reach the calibrator; for a 32-bit one, calibrationValues stays empty
        // but is still passed on.
        const bool calibrating = m_pCalibrator != nullptr && section.adcChannel >= 0;
        if (section.wide) {
            for (int k = 0; k < samples; ++k, p += 4)
                values[k] = section.op->convert32(le32(p));
        } else {
            if (calibrating)
                calibrationValues.resize(samples);
            for (int k = 0; k < samples; ++k, p += 2) {
                const quint16 raw = le16(p);
                values[k] = section.op->convert16(raw);
                if (calibrating)
                    calibrationValues[k] = calibration.convert16(raw);
            }
        }
        if (calibrating)
            m_pCalibrator->rawAdcValues(section.adcChannel, calibrationValues);
        // A section with no samples adds no time or value series but still gets a counter offset
        // of zero.
        if (samples > 0) {
            block.times.insert(section.mask, times);
            block.values.insert(section.mask, values);
        }
        block.counterOffsets.insert(section.mask, 0.0);
    }

    // The end is samples x dt past the start, one step after the last sample's time.
    block.endTime = startTime + samples * dt;
    block.finished = finished;
    return block;
}
