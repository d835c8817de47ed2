/*
 * Models every bench signal the virtual instrument sees as a pure function of clock time in
 * microseconds, so any sample can be recomputed for any moment. apply() decodes the
 * input-interface and DAC blocks into routing flags, edge senses and DAC settings, and configure()
 * re-anchors the counters around that decoding so their counts carry over. The analog readers give
 * either one value at a time or the low and high over a stretch, found from the signal's shape
 * rather than by sampling. The counters are anchors plus an edge count that is derived in closed
 * form from the time.
 */
#include "sim/VirtualSignals.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr qint64 UsPerSecond = 1000000;

// Input functions of the digital input channels (input interface bytes 1 to 4).
constexpr quint8 Quadrature1A = 16;
constexpr quint8 Quadrature1B = 17;
constexpr quint8 Quadrature2A = 18;
constexpr quint8 Quadrature2B = 19;
constexpr quint8 EventInput1 = 32;
constexpr quint8 EventInput2 = 33;

// Rounds toward minus infinity for a positive b, unlike C++ division: floorDiv(-1, 10000) is -((1
// + 9999) / 10000) = -1, where -1 / 10000 would give 0. Times before an anchor or before an event
// offset are negative, so this keeps edge counts stepping at the right moments.
qint64 floorDiv(qint64 a, qint64 b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Where a wave of the given period stands at tUs, in cycles from 0 (inclusive) to 1.
double cyclePhase(qint64 tUs, qint64 periodUs)
{
    // Example: tUs = -250000 with a 1000000 us period gives floorDiv = -1, into = 750000, phase
    // 0.75.
    const qint64 into = tUs - floorDiv(tUs, periodUs) * periodUs;
    return double(into) / double(periodUs);
}

// Phase in cycles (from 0 to 1) of a wave of an integral frequency: exact for any time.
double cyclePhaseHz(qint64 tUs, qint64 hz)
{
    if (hz <= 0)
        return 0;
    // Scaling time by the frequency keeps the sum in integers: a 50 Hz wave at 30000 us becomes
    // 1500000 over 1000000, phase 0.5, with no rounded period.
    return cyclePhase(tUs * hz, UsPerSecond);
}

// The extremes of sin(2 pi phase) while the phase runs on by span cycles.
VirtualSignals::Extremes sineBetween(double phase, double span)
{
    // phase is below 1 and span is below 1 past this point, so phase + span stays under 2 and only
    // the crests at 0.25 and 1.25 and the troughs at 0.75 and 1.75 can fall inside. Example: phase
    // 0.2, span 0.1 gives endpoints of about 0.951 each, but crest 0.25 lies between them, so high
    // becomes 1.
    if (span >= 1)
        return {-1, 1};
    const double a = std::sin(2 * M_PI * phase);
    const double b = std::sin(2 * M_PI * (phase + span));
    VirtualSignals::Extremes extremes{qMin(a, b), qMax(a, b)};
    for (const double crest : {0.25, 1.25}) {
        if (phase <= crest && crest <= phase + span)
            extremes.high = 1;
    }
    for (const double trough : {0.75, 1.75}) {
        if (phase <= trough && trough <= phase + span)
            extremes.low = -1;
    }
    return extremes;
}

double clampDac(double volts)
{
    return qBound(-VirtualSignals::DacLimitVolts, volts, VirtualSignals::DacLimitVolts);
}

double clampCurrent(double microamps)
{
    return qBound(VirtualSignals::MinMicroamps, microamps, VirtualSignals::MaxMicroamps);
}

// Little-endian unsigned 16-bit value from 0 to 65535; callers cast to qint16 where the field is
// signed.
int word(const QByteArray& bytes, int at)
{
    return quint8(bytes.at(at)) | (quint8(bytes.at(at + 1)) << 8);
}

} // namespace

VirtualSignals::VirtualSignals(const QByteArray& inputInterface, const QByteArray& dac)
{
    apply(inputInterface, dac);
}

void VirtualSignals::configure(const QByteArray& inputInterface, const QByteArray& dac,
                               qint64 nowUs)
{
    // Values are read under the old routing and edge sense before apply() changes them; each
    // counter is then re-anchored at nowUs with that value. Example: a counter at 1200 stays at
    // 1200 at nowUs and counts on from there with the new settings.
    std::array<qint64, CounterCount> values{};
    for (int counter = 0; counter < CounterCount; ++counter)
        values[size_t(counter)] = counterValue(counter, nowUs);
    apply(inputInterface, dac);
    for (int counter = 0; counter < CounterCount; ++counter)
        m_anchors[size_t(counter)] = CounterAnchor{nowUs, values[size_t(counter)]};
}

void VirtualSignals::apply(const QByteArray& inputInterface, const QByteArray& dac)
{
    // The routing and DAC settings start from zero, so a block of the wrong size leaves everything
    // unrouted and the DAC at its offset of 0 V.
    m_routed.fill(false);
    m_falling.fill(false);
    if (inputInterface.size() == 22) {
        // One flag for each possible function byte, so any value in channels 1 to 4 indexes within
        // bounds.
        bool present[256] = {};
        for (int channel = 0; channel < 4; ++channel)
            present[quint8(inputInterface.at(1 + channel))] = true;
        // A quadrature decoder needs both of its phases to count.
        m_routed[Quadrature1] = present[Quadrature1A] && present[Quadrature1B];
        m_routed[Quadrature2] = present[Quadrature2A] && present[Quadrature2B];
        m_routed[Event1] = present[EventInput1];
        m_routed[Event2] = present[EventInput2];
        // Bytes 19 and 20 pick falling edges for event inputs 0 and 1.
        m_falling[0] = inputInterface.at(19) != 0;
        m_falling[1] = inputInterface.at(20) != 0;
    }

    m_waveform = 0;
    m_dacHz = 0;
    m_amplitude = m_offset = m_sweepStart = m_sweepEnd = 0;
    if (dac.size() == 11) {
        m_waveform = quint8(dac.at(0));
        m_dacHz = word(dac, 1);
        // Amplitude is unsigned millivolts, and offset and sweep limits are signed millivolts. For
        // example, 2000 gives 2.0 V. Because the amplitude is never negative, low shape values map
        // to low volts in dacVoltsBetween.
        m_amplitude = word(dac, 3) / 1000.0;
        m_offset = qint16(word(dac, 5)) / 1000.0;
        m_sweepStart = qint16(word(dac, 7)) / 1000.0;
        m_sweepEnd = qint16(word(dac, 9)) / 1000.0;
    }
}

// --- analog ---

double VirtualSignals::dacShape(qint64 tUs) const
{
    // The ramp climbs from -1 to just under 1 each cycle. Sweep and unknown waveforms have shape
    // 0, leaving the DAC at its offset.
    const double phase = cyclePhaseHz(tUs, m_dacHz);
    switch (m_waveform) {
    case Sine:
        return std::sin(2 * M_PI * phase);
    case Ramp:
        return 2 * phase - 1;
    default:
        return 0;
    }
}

double VirtualSignals::dacVolts(qint64 tUs, double sweepPosition) const
{
    // A sweep ignores time: position 0 gives the start voltage and 1 gives the end, with values
    // outside that range clamped first.
    if (m_waveform == Sweep)
        return clampDac(m_sweepStart +
                        (m_sweepEnd - m_sweepStart) * qBound(0.0, sweepPosition, 1.0));
    return clampDac(m_offset + m_amplitude * dacShape(tUs));
}

VirtualSignals::Extremes VirtualSignals::dacVoltsBetween(qint64 fromUs, qint64 toUs,
                                                         double fromSweep, double toSweep) const
{
    // The stretch may come in either order; the sweep positions are swapped with the times so each
    // stays paired with its own end.
    if (toUs < fromUs) {
        std::swap(fromUs, toUs);
        std::swap(fromSweep, toSweep);
    }
    Extremes shape;
    switch (m_waveform) {
    case Sweep: {
        // A sweep is linear in position, so its two ends are its extremes.
        const double a = dacVolts(fromUs, fromSweep);
        const double b = dacVolts(toUs, toSweep);
        return {qMin(a, b), qMax(a, b)};
    }
    case Sine:
        shape = sineBetween(cyclePhaseHz(fromUs, m_dacHz),
                            double(m_dacHz) * double(toUs - fromUs) / UsPerSecond);
        break;
    case Ramp: {
        const double phase = cyclePhaseHz(fromUs, m_dacHz);
        const double span = double(m_dacHz) * double(toUs - fromUs) / UsPerSecond;
        // The ramp falls back within the stretch: it has been through its whole swing.
        if (phase + span >= 1)
            shape = {-1, 1};
        else
            shape = {2 * phase - 1, 2 * (phase + span) - 1};
        break;
    }
    default:
        break;
    }
    // Unknown waveforms keep shape {0, 0}, so both extremes are the clamped offset.
    return {clampDac(m_offset + m_amplitude * shape.low),
            clampDac(m_offset + m_amplitude * shape.high)};
}

double VirtualSignals::adc2Volts(qint64 tUs) const
{
    // The period is 1000000 / 0.5 = 2000000 us.
    return Adc2Volts * std::sin(2 * M_PI * cyclePhase(tUs, qint64(UsPerSecond / Adc2Hz)));
}

VirtualSignals::Extremes VirtualSignals::adc2VoltsBetween(qint64 fromUs, qint64 toUs) const
{
    const qint64 periodUs = qint64(UsPerSecond / Adc2Hz);
    const Extremes shape = sineBetween(cyclePhase(qMin(fromUs, toUs), periodUs),
                                       double(qAbs(toUs - fromUs)) / periodUs);
    return {Adc2Volts * shape.low, Adc2Volts * shape.high};
}

double VirtualSignals::adc2Microamps(qint64 tUs) const
{
    // The exponent is 2 x volts / 0.75. The crest of 0.75 V gives 10^2 = 100 uA and the trough
    // gives 10^-2 = 0.01 uA, both inside the clamp range.
    return clampCurrent(std::pow(10.0, Adc2CurrentDecades * adc2Volts(tUs) / Adc2Volts));
}

VirtualSignals::Extremes VirtualSignals::adc2MicroampsBetween(qint64 fromUs, qint64 toUs) const
{
    const Extremes volts = adc2VoltsBetween(fromUs, toUs);
    // pow is increasing, so the volt extremes map straight to current extremes.
    return {clampCurrent(std::pow(10.0, Adc2CurrentDecades * volts.low / Adc2Volts)),
            clampCurrent(std::pow(10.0, Adc2CurrentDecades * volts.high / Adc2Volts))};
}

double VirtualSignals::adc1Microamps(double dacVolts)
{
    // Example: 2 V or -2 V gives 20 uA. 0 V gives 0, which is raised to MinMicroamps.
    return clampCurrent(std::abs(dacVolts) * Adc1MicroampsPerVolt);
}

VirtualSignals::Extremes VirtualSignals::adc1MicroampsBetween(const Extremes& dacVolts)
{
    const double a = std::abs(dacVolts.low);
    const double b = std::abs(dacVolts.high);
    // Through zero the current passes its floor.
    const double least = dacVolts.low <= 0 && dacVolts.high >= 0 ? 0.0 : qMin(a, b);
    return {adc1Microamps(least), adc1Microamps(qMax(a, b))};
}

// --- digital ---

qint64 VirtualSignals::eventEdgeOffsetUs(int input) const
{
    // Input 0 has rising edges 3000 us into each period, and its falling edges come 3000 + 2000 =
    // 5000 us in.
    const size_t i = size_t(input & 1);
    return EventRisingUs[i] + (m_falling[i] ? EventWidthUs[i] : 0);
}

qint64 VirtualSignals::inputEdges(int counter, qint64 tUs) const
{
    switch (counter) {
    case Quadrature1:
    case Quadrature2: {
        const qint64 rate = QuadratureCountsPerSecond[size_t(counter)];
        // The magnitude is floored first and then signed, so encoder 2 at 1 s gives floor(512)
        // negated = -512.
        const qint64 edges = floorDiv(tUs * qAbs(rate), UsPerSecond);
        return rate < 0 ? -edges : edges;
    }
    case Event1:
    case Event2: {
        const int input = counter - Event1;
        // Counts the edges at or before tUs since time 0. For input 0 rising: 13000 us gives 1,
        // while 2999 us gives floorDiv(-1, 10000) = -1. Only differences between two times are
        // used, so the base does not matter.
        return floorDiv(tUs - eventEdgeOffsetUs(input), EventPeriodUs[size_t(input)]);
    }
    default:
        return 0;
    }
}

qint64 VirtualSignals::counterValue(int counter, qint64 tUs) const
{
    if (counter < 0 || counter >= CounterCount)
        return 0;
    const CounterAnchor& anchor = m_anchors[size_t(counter)];
    // An unrouted counter holds the value it had at its anchor.
    if (!m_routed[size_t(counter)])
        return anchor.value;
    return anchor.value + inputEdges(counter, tUs) - inputEdges(counter, anchor.atUs);
}

void VirtualSignals::clearCounters(quint8 mask, qint64 nowUs)
{
    for (int counter = 0; counter < CounterCount; ++counter) {
        // counterBit puts counter n at bit n + 2, so mask bits 2 to 5 select the counters.
        if (mask & counterBit(counter))
            m_anchors[size_t(counter)] = CounterAnchor{nowUs, 0};
    }
}

qint64 VirtualSignals::nextEventEdge(int input, qint64 afterUs) const
{
    const qint64 periodUs = EventPeriodUs[size_t(input & 1)];
    const qint64 offset = eventEdgeOffsetUs(input);
    // Strictly after: for input 0 rising, afterUs 12999 gives 13000, while afterUs 13000 gives
    // floorDiv(10000, 10000) + 1 = 2, so 3000 + 20000 = 23000.
    return offset + (floorDiv(afterUs - offset, periodUs) + 1) * periodUs;
}

} // namespace sim
