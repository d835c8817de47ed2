#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>

namespace sim {

// What the virtual Strovak-u's inputs see on its bench: the DAC output looped back to ADC 1, a
// slow sine on ADC 2 (a current through its log-current module), a turning encoder on each
// quadrature counter and a pulse train on each event input. Every signal is a fixed function of
// the clock's time, so a test can predict each sample; t is in microseconds of that clock.
//
// The counters are the instrument's 16-bit registers: they count the encoder and pulse edges of
// the inputs routed to them by the input interface, wrap as the hardware does and are zeroed by
// clear-counters. The routing, the event edges and the DAC settings come from the blocks given
// to configure(), which the firmware does when an acquisition starts.
class VirtualSignals
{
public:
    // ADC 2: a 0.75 V sine at 0.5 Hz. As a current: 1 uA x 10^(2 sin(2 pi 0.5 Hz t)), so the
    // logarithm of the current follows the same slow sine over four decades.
    static constexpr double Adc2Hz = 0.5;
    static constexpr double Adc2Volts = 0.75;
    static constexpr double Adc2CurrentDecades = 2.0;
    // ADC 1 through a log-current module reads the DAC output through 100 kOhm.
    static constexpr double Adc1MicroampsPerVolt = 10.0;
    // What the log-current modules can read: 1 nA to 10 mA.
    static constexpr double MinMicroamps = 1e-3;
    static constexpr double MaxMicroamps = 1e4;
    // The DAC cannot drive beyond its supply.
    static constexpr double DacLimitVolts = 10.0;

    enum DacWaveform : quint8 { Ramp = 1, Sine = 2, Sweep = 100 };

    // The four counters, in the order of their bits in the acquisition and clear masks.
    enum Counter { Quadrature1, Quadrature2, Event1, Event2 };
    static constexpr int CounterCount = 4;
    static constexpr quint8 counterBit(int counter) { return quint8(4 << counter); }

    // Encoder 1 turns forwards at 500 counts/s, encoder 2 backwards at 512 counts/s.
    static constexpr std::array<qint64, 2> QuadratureCountsPerSecond{{500, -512}};
    // Event input n is a pulse train: period, rising edge within the period, pulse width.
    static constexpr std::array<qint64, 2> EventPeriodUs{{10000, 25000}};
    static constexpr std::array<qint64, 2> EventRisingUs{{3000, 7000}};
    static constexpr std::array<qint64, 2> EventWidthUs{{2000, 10000}};

    // The lowest and highest value a signal takes over a stretch of time.
    struct Extremes {
        double low = 0;
        double high = 0;
    };

    // The instrument at its clock's zero, with the given input interface (22 bytes) and DAC
    // (11 bytes) blocks; blocks of another size leave inputs unrouted and the DAC at 0 V.
    VirtualSignals(const QByteArray& inputInterface, const QByteArray& dac);

    // Applies new blocks at nowUs. The counters keep their values and count on with the new
    // routing and edges.
    void configure(const QByteArray& inputInterface, const QByteArray& dac, qint64 nowUs);

    // --- analog ---
    // The DAC output. A sweep has no time base of its own: sweepPosition (0 to 1) is how far the
    // acquisition that it is the X axis of has got.
    double dacVolts(qint64 tUs, double sweepPosition) const;
    Extremes dacVoltsBetween(qint64 fromUs, qint64 toUs, double fromSweep, double toSweep) const;
    double adc2Volts(qint64 tUs) const;
    Extremes adc2VoltsBetween(qint64 fromUs, qint64 toUs) const;
    // Currents in microamps, held within the module's range.
    double adc2Microamps(qint64 tUs) const;
    Extremes adc2MicroampsBetween(qint64 fromUs, qint64 toUs) const;
    static double adc1Microamps(double dacVolts);
    static Extremes adc1MicroampsBetween(const Extremes& dacVolts);

    // The bench can wire ADC 1 (channel 0) or ADC 2 (channel 1) to ground instead of its signal,
    // as for a zero calibration: a grounded voltage input sees 0 V, a grounded log-current input
    // no current at all. The wiring stays through configure().
    void setAdcGrounded(int channel, bool grounded) { m_grounded[size_t(channel & 1)] = grounded; }
    bool isAdcGrounded(int channel) const { return m_grounded[size_t(channel & 1)]; }

    // --- digital ---
    bool isRouted(int counter) const { return m_routed[size_t(counter & 3)]; }
    // The counter's value with its wrap-arounds undone; the 16-bit register holds the low bits.
    qint64 counterValue(int counter, qint64 tUs) const;
    quint16 counterRegister(int counter, qint64 tUs) const
    {
        return quint16(counterValue(counter, tUs));
    }
    // Zeroes the counters whose bits (counterBit) are set in mask, as of nowUs.
    void clearCounters(quint8 mask, qint64 nowUs);
    // Whether event input 0 or 1 counts falling edges (otherwise rising).
    bool countsFallingEdges(int input) const { return m_falling[size_t(input & 1)]; }
    // The first edge of the counted sense on event input 0 or 1 strictly after afterUs.
    qint64 nextEventEdge(int input, qint64 afterUs) const;

private:
    struct CounterAnchor {
        qint64 atUs = 0;
        qint64 value = 0;
    };

    void apply(const QByteArray& inputInterface, const QByteArray& dac);
    // Edges the counter's input has produced since the clock's zero (signed for the encoders).
    qint64 inputEdges(int counter, qint64 tUs) const;
    qint64 eventEdgeOffsetUs(int input) const;
    double dacShape(qint64 tUs) const;

    quint8 m_waveform = 0;
    qint64 m_dacHz = 0;
    double m_amplitude = 0;
    double m_offset = 0;
    double m_sweepStart = 0;
    double m_sweepEnd = 0;

    std::array<bool, 2> m_grounded{};
    std::array<bool, CounterCount> m_routed{};
    std::array<bool, 2> m_falling{};
    std::array<CounterAnchor, CounterCount> m_anchors{};
};

} // namespace sim
