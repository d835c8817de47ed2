/*
 * Simulates one instrument acquisition. From raw configuration bytes it derives the sample period,
 * the averaging count, the sample count and up to MaxSections channel sections, then turns
 * simulated time into data blocks. produce computes the samples due by nowUs from the signal model
 * and cuts them into blocks limited by the per-block sample count and by BlockSpanUs. stop sends
 * the remainder with the finished flag set. Each block holds a header followed by each section's
 * samples as little-endian 16- or 32-bit values. After a finished block, produce and stop return
 * nothing more.
 */
#include "sim/VirtualAcquisition.h"

#include "sim/VirtualSignals.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

constexpr std::array<qint64, 19> PeriodTableUs{{2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000,
                                                10000, 20000, 50000, 100000, 200000, 500000,
                                                1000000, 2000000}};
constexpr std::array<double, 7> FullScaleTable{{10, 5, 2, 1, 0.5, 0.2, 0.1}};
constexpr std::array<double, 7> VoltsPerCountTable{
    {0.01, 0.0025, 0.00125, 0.0005, 0.00025, 0.000125, 0.0000625}};

// Channel bits of the acquisition mask, in the order the sections go into a block.
constexpr std::array<quint8, 6> ChannelBits{{1, 2, 4, 8, 16, 32}};
// This bit is set in a section descriptor when the section's samples take two 16-bit words.
constexpr quint8 WideSection = 0x80;

// The log-current modules put out 500 counts per decade below 10 mA (10^4 uA).
constexpr double CountsPerDecade = 500;
constexpr double TopDecade = 4;

quint8 byteAt(const QByteArray& bytes, int at)
{
    // Bytes beyond the end of a short configuration read as 0, so a truncated block still sets up.
    return at < bytes.size() ? quint8(bytes.at(at)) : 0;
}

int rangeIndex(int index)
{
    return qBound(0, index, int(FullScaleTable.size()) - 1);
}

void putLittleEndian(QByteArray& bytes, int at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}

} // namespace

VirtualAcquisition::VirtualAcquisition(const Configuration& configuration,
                                       const VirtualSignals& signalModel, qint64 startUs)
    : m_signals(signalModel)
{
    const QByteArray& sampling = configuration.sampling;
    // Sampling byte 0 is the period index, clamped to the table. Bytes 1 and 2 hold the sample
    // count little-endian, so the count is at most 65535.
    m_periodIndex = qMin<int>(byteAt(sampling, 0), int(PeriodTableUs.size()) - 1);
    m_periodUs = periodUs(m_periodIndex);
    m_averaging = averaging(m_periodIndex);
    m_count = byteAt(sampling, 1) | (byteAt(sampling, 2) << 8);

    addSections(configuration);
    int words = 0;
    for (const Section& section : qAsConst(m_sections))
        words += section.wide() ? 2 : 1;
    // With one wide section and one narrow one, words is 3, so a block holds MaxSampleWords / 3
    // samples. The result is capped at 255 because header byte 1 stores it in a single byte.
    m_samplesPerBlock = words > 0 ? qMin(255, MaxSampleWords / words) : 0;

    m_triggerUs = startUs;
    // With the OnEvent trigger, sampling waits for the next event edge; with any other trigger it
    // starts at startUs.
    if (byteAt(sampling, 3) == OnEvent) {
        // The trigger listens on event input 1, or on event input 2 when only that is routed.
        if (m_signals.isRouted(VirtualSignals::Event1))
            m_triggerUs = m_signals.nextEventEdge(0, startUs);
        else if (m_signals.isRouted(VirtualSignals::Event2))
            m_triggerUs = m_signals.nextEventEdge(1, startUs);
        else
            m_triggerUs = NeverUs;
    }
}

VirtualAcquisition::~VirtualAcquisition() = default;

// --- tables ---

qint64 VirtualAcquisition::periodUs(int periodIndex)
{
    return PeriodTableUs[size_t(qBound(0, periodIndex, int(PeriodTableUs.size()) - 1))];
}

int VirtualAcquisition::averaging(int periodIndex)
{
    // This is one conversion per ConversionUs of the period, clamped to between 1 and
    // MaxAveraging.
    return int(qBound<qint64>(1, periodUs(periodIndex) / ConversionUs, MaxAveraging));
}

double VirtualAcquisition::voltsPerCount(int rangeIndex)
{
    return VoltsPerCountTable[size_t(sim::rangeIndex(rangeIndex))];
}

double VirtualAcquisition::fullScaleVolts(int rangeIndex)
{
    return FullScaleTable[size_t(sim::rangeIndex(rangeIndex))];
}

double VirtualAcquisition::zeroOffsetCounts(int channel, int range, int periodIndex)
{
    // ADC 1's front end sits a few counts high, ADC 2's a few counts low.
    constexpr std::array<double, 2> AdcCounts{{4.6, -3.4}};
    constexpr std::array<double, 2> AmplifierVolts{{0.00045, -0.0003}};
    constexpr std::array<double, 6> SettlingCounts{{0.6, 0.3, 0.1, 0, 0, 0}};
    const size_t ch = size_t(qBound(0, channel, 1));
    const double settling = SettlingCounts[size_t(qBound(0, periodIndex, 5))];
    // The offset is the ADC's own offset, plus the amplifier's offset voltage converted to counts
    // for the range, plus a settling term at short periods. For example, channel 0 at range 0
    // (0.01 V per count) and period index 3 gives 4.6 + 0.045 + 0 = 4.645.
    return AdcCounts[ch] + AmplifierVolts[ch] / voltsPerCount(range) + settling;
}

double VirtualAcquisition::conversionNoise(int channel, qint64 tUs)
{
    // splitmix64 of channel and time: three uniform numbers whose sum is nearly normal.
    quint64 state = quint64(tUs) * 2 + quint64(channel & 1);
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        state += 0x9E3779B97F4A7C15ULL;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        sum += double(z >> 11) / double(1ULL << 53);
    }
    // The sum of three uniform values lies in [0, 3) with a mean of 1.5, so the result falls
    // within ±NoiseCounts.
    return (sum - 1.5) / 1.5 * NoiseCounts;
}

double VirtualAcquisition::sampleNoise(int channel, qint64 tUs, int sums)
{
    double noise = 0;
    for (int i = 0; i < sums; ++i)
        noise += conversionNoise(channel, tUs - i * ConversionUs);
    return noise;
}

// --- set-up ---

void VirtualAcquisition::addSections(const Configuration& configuration)
{
    // Byte 21 of the input-interface block is the acquisition mask.
    const quint8 mask = byteAt(configuration.inputInterface, 21);
    for (const quint8 bit : ChannelBits) {
        // A block has room for four sections: the first four channels in mask order go.
        if (!(mask & bit) || m_sections.size() == MaxSections)
            continue;
        Section section;
        section.mask = bit;
        if (bit <= 2) {
            const int channel = bit == 1 ? 0 : 1;
            const quint8 function = byteAt(configuration.analogMux, channel);
            // Mode byte 2 selects peak detection, and mux functions 2 and 3 select current
            // measurement.
            const bool peaks = byteAt(configuration.analogMux, 2 + channel) == 2;
            const bool current = function == 2 || function == 3;
            section.kind = current ? (peaks ? Kind::CurrentPeaks : Kind::Current)
                                   : (peaks ? Kind::VoltagePeaks : Kind::Voltage);
            section.channel = channel;
            const int range = byteAt(configuration.voltageRanges, channel);
            section.voltsPerCount = voltsPerCount(range);
            section.fullScale = fullScaleVolts(range);
            section.zeroOffset = zeroOffsetCounts(channel, range, m_periodIndex);
        } else {
            section.kind = Kind::Counter;
            section.channel = bit == 4    ? VirtualSignals::Quadrature1
                              : bit == 8  ? VirtualSignals::Quadrature2
                              : bit == 16 ? VirtualSignals::Event1
                                          : VirtualSignals::Event2;
        }
        m_sections.append(section);
    }
}

QVector<quint8> VirtualAcquisition::sectionDescriptors() const
{
    QVector<quint8> descriptors;
    for (const Section& section : m_sections)
        descriptors.append(quint8(section.mask | (section.wide() ? WideSection : 0)));
    return descriptors;
}

// --- sampling ---

double VirtualAcquisition::sweepPosition(int k) const
{
    if (m_count <= 1)
        return 0;
    // The position runs from 0 to 1 across the run, so 5 samples give 0, 0.25, 0.5, 0.75 and 1. A
    // run of at most one sample stays at 0, and k = -1 clamps to 0.
    return qBound(0.0, double(k) / (m_count - 1), 1.0);
}

quint16 VirtualAcquisition::voltageCount(const Section& section, double volts, int sums,
                                         qint64 tUs) const
{
    // The voltage is clipped to the range and converted to counts with the offset. sums
    // conversions and their noise are added together, and the total saturates to signed 16 bits,
    // stored as its unsigned bit pattern.
    const double clipped = qBound(-section.fullScale, volts, section.fullScale);
    const double counts = clipped / section.voltsPerCount + section.zeroOffset;
    const double raw = std::round(sums * counts + sampleNoise(section.channel, tUs, sums));
    return quint16(qint16(qBound(-32768.0, raw, 32767.0)));
}

quint16 VirtualAcquisition::currentCode(double microamps) const
{
    // The code rises by CountsPerDecade for each decade below 10^4 uA, multiplied by the averaging
    // count. For example, 100 uA with averaging 1 is 2 decades below, giving 1000.
    const double decades = TopDecade - std::log10(microamps);
    const double raw = std::round(m_averaging * CountsPerDecade * decades);
    return quint16(qBound(0.0, raw, 65535.0));
}

quint32 VirtualAcquisition::sample(const Section& section, int k) const
{
    const qint64 t = m_triggerUs + k * m_periodUs;
    const bool dac = section.channel == 0; // ADC 1 reads the DAC output
    // Counter sections never read as grounded.
    const bool grounded = section.kind != Kind::Counter && m_signals.isAdcGrounded(section.channel);
    switch (section.kind) {
    case Kind::Voltage: {
        const double volts = grounded ? 0.0
                             : dac    ? m_signals.dacVolts(t, sweepPosition(k))
                                      : m_signals.adc2Volts(t);
        return voltageCount(section, volts, m_averaging, t);
    }
    case Kind::Current:
        return currentCode(
            grounded ? VirtualSignals::MinMicroamps
            : dac    ? VirtualSignals::adc1Microamps(m_signals.dacVolts(t, sweepPosition(k)))
                     : m_signals.adc2Microamps(t));
    case Kind::VoltagePeaks: {
        // The peak detector follows the input over the period that ends with the sample and
        // holds single conversions: the highest in the low half, the lowest in the high half.
        const VirtualSignals::Extremes volts =
            grounded ? VirtualSignals::Extremes{}
            : dac    ? m_signals.dacVoltsBetween(t - m_periodUs, t, sweepPosition(k - 1),
                                                 sweepPosition(k))
                     : m_signals.adc2VoltsBetween(t - m_periodUs, t);
        // Each half is one conversion of its own, with noise of its own.
        return quint32(voltageCount(section, volts.high, 1, t)) |
               (quint32(voltageCount(section, volts.low, 1, t - ConversionUs)) << 16);
    }
    case Kind::CurrentPeaks: {
        const VirtualSignals::Extremes microamps =
            grounded ? VirtualSignals::Extremes{VirtualSignals::MinMicroamps,
                                                VirtualSignals::MinMicroamps}
            : dac    ? VirtualSignals::adc1MicroampsBetween(m_signals.dacVoltsBetween(
                           t - m_periodUs, t, sweepPosition(k - 1), sweepPosition(k)))
                     : m_signals.adc2MicroampsBetween(t - m_periodUs, t);
        // The largest current has the smallest code; it goes into the high half.
        return quint32(currentCode(microamps.low)) | (quint32(currentCode(microamps.high)) << 16);
    }
    case Kind::Counter:
        return m_signals.counterRegister(section.channel, t);
    }
    return 0;
}

void VirtualAcquisition::takeSamples(qint64 nowUs)
{
    if (m_finished || nowUs < m_triggerUs)
        return;
    // A sample is due once its time, k periods after the trigger, has been reached. For example,
    // trigger 0, period 10 us and now 25 us give 3 samples (k = 0, 1, 2), capped at m_count.
    const qint64 due = qMin<qint64>(m_count, (nowUs - m_triggerUs) / m_periodUs + 1);
    for (int k = m_taken; k < due; ++k) {
        for (Section& section : m_sections)
            section.samples.append(sample(section, k));
    }
    m_taken = qMax(m_taken, int(due));
}

// --- blocks ---

int VirtualAcquisition::blockLength(int first) const
{
    const int remaining = m_count - first;
    // With no channel to sample the run only has its end to tell.
    if (m_sections.isEmpty())
        return remaining;
    // A block covers at most BlockSpanUs of samples, but always at least one sample, even when the
    // period is longer than the span.
    const qint64 span = qMax<qint64>(1, BlockSpanUs / m_periodUs);
    return int(qMin<qint64>(qMin(m_samplesPerBlock, remaining), span));
}

QByteArray VirtualAcquisition::takeBlock(int samples, bool finished)
{
    // Without sections the block carries no samples, but samples still advances m_sent so that the
    // run can reach its end.
    const int perSection = m_sections.isEmpty() ? 0 : samples;
    int words = 0;
    for (const Section& section : qAsConst(m_sections))
        words += perSection * (section.wide() ? 2 : 1);

    QByteArray block(HeaderSize + 2 * words, '\0');
    // The header holds words, samples per section, the finished flag and the period index, then
    // averaging in bytes 4 and 5, the section count in byte 6 and the descriptors from byte 7.
    block[0] = char(words);
    block[1] = char(perSection);
    block[2] = char(finished ? 1 : 0);
    block[3] = char(m_periodIndex);
    putLittleEndian(block, 4, quint32(m_averaging), 2);
    if (m_sections.isEmpty()) {
        // The program needs at least one section to read the block: an empty one of ADC 1.
        block[6] = char(1);
        block[7] = char(ChannelBits[0]);
    } else {
        block[6] = char(m_sections.size());
        const QVector<quint8> descriptors = sectionDescriptors();
        for (int i = 0; i < descriptors.size(); ++i)
            block[7 + i] = char(descriptors.at(i));
    }

    int at = HeaderSize;
    for (Section& section : m_sections) {
        const int size = section.wide() ? 4 : 2;
        for (int i = 0; i < perSection; ++i) {
            // Narrow sections write the low 16 bits of each sample; wide sections write all 32.
            putLittleEndian(block, at, section.samples.at(i), size);
            at += size;
        }
        // Sent samples are removed from the front, so index 0 is always the next sample to send.
        section.samples.remove(0, perSection);
    }

    m_sent += samples;
    if (finished)
        m_finished = true;
    return block;
}

QVector<QByteArray> VirtualAcquisition::produce(qint64 nowUs)
{
    QVector<QByteArray> blocks;
    if (m_finished)
        return blocks;
    // A run with a count of 0 sends a single finished block at once, without waiting for the
    // trigger.
    if (m_count == 0) {
        blocks.append(takeBlock(0, true));
        return blocks;
    }
    takeSamples(nowUs);
    while (!m_finished) {
        const int length = blockLength(m_sent);
        // Only complete blocks leave here. Because blockLength shrinks to what remains, the last
        // block goes out, marked finished, once every remaining sample has been taken.
        if (m_taken - m_sent < length)
            break;
        blocks.append(takeBlock(length, m_sent + length == m_count));
    }
    return blocks;
}

QVector<QByteArray> VirtualAcquisition::stop(qint64 nowUs)
{
    QVector<QByteArray> blocks = produce(nowUs);
    // What is left is less than a block: it goes out with the end of the run.
    if (!m_finished)
        blocks.append(takeBlock(m_taken - m_sent, true));
    return blocks;
}

} // namespace sim
