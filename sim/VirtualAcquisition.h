#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

#include <limits>

namespace sim {

class VirtualSignals;

// One acquisition of the virtual Strovak-u, from the start instruction to its last block. It
// samples the channels that the input interface's acquisition mask enables, at the period and
// count of the sampling block, once its trigger has come, and packs the samples into the
// acquisition blocks the instrument streams:
//
//   size (16-bit words in the sample area), samples per section, finished, period index,
//   uint16 N (each raw ADC sample is the sum of N conversions), section count, four section
//   descriptors (channel mask, bit 7 for 32-bit samples), then the sections one after another.
//
// Samples exist only once the clock has reached them: sample k is taken at trigger + k x period.
// A block holds as many samples as fit in 255 words, but never more than BlockSpanUs of them,
// so slow periods still stream; it goes out when its last sample has been taken. The block that
// reaches the sample count carries finished = 1.
//
// The configuration is a snapshot taken at the start: the program decodes the run with the
// settings it started it with, and so does the instrument. The counters keep running in the
// signals object, which must outlive the acquisition and may be cleared while it runs.
class VirtualAcquisition
{
public:
    static constexpr int HeaderSize = 11;
    static constexpr int MaxSections = 4;
    static constexpr int MaxSampleWords = 255;
    // A partial block goes out once it holds this much time.
    static constexpr qint64 BlockSpanUs = 50000;
    // The acquisition loop sees a stop within this time; the final block leaves after it (and
    // so after the reply to the stop instruction).
    static constexpr qint64 StopLatencyUs = 1000;
    // The ADC converts every 2 us and sums the conversions of one period, at most 16 of them so
    // that a full-scale sum still fits a signed 16-bit sample.
    static constexpr qint64 ConversionUs = 2;
    static constexpr int MaxAveraging = 16;
    // triggerUs() while waiting for an edge that cannot come (no event input routed).
    static constexpr qint64 NeverUs = std::numeric_limits<qint64>::max();

    enum TriggerMode : quint8 { Manual = 0, OnEvent = 1 };

    // The blocks the acquisition runs with, as the instrument keeps them.
    struct Configuration {
        QByteArray sampling;       // 4 bytes: period index, uint16 count, trigger
        QByteArray inputInterface; // 22 bytes: acquisition mask (byte 21)
        QByteArray voltageRanges;  // 2 bytes: range index of ADC 1 and ADC 2
        QByteArray analogMux;      // 4 bytes: function and mode of ADC 1 and ADC 2
    };

    VirtualAcquisition(const Configuration& configuration, const VirtualSignals& signalModel,
                       qint64 startUs);
    ~VirtualAcquisition();

    VirtualAcquisition(const VirtualAcquisition&) = delete;
    VirtualAcquisition& operator=(const VirtualAcquisition&) = delete;

    // --- the tables of the instrument ---
    static qint64 periodUs(int periodIndex);
    static int averaging(int periodIndex);
    static double voltsPerCount(int rangeIndex);
    static double fullScaleVolts(int rangeIndex);
    // The front end's zero error in raw counts of one conversion: the ADC's own offset plus that
    // of the input amplifier, which the narrower ranges magnify, plus a little settling error at
    // the shortest periods (index 3 has none of its own: it lies between 2 and 4). This is what a
    // grounded input reads and what a zero calibration has to find; the instrument keeps the
    // calibration in its user data for the program and does not apply it itself.
    static double zeroOffsetCounts(int channel, int range, int periodIndex);
    // The noise of one conversion, in raw counts, at most NoiseCounts either way (about a third of
    // that as standard deviation). A fixed function of channel and time, so runs can be repeated.
    static constexpr double NoiseCounts = 1.2;
    static double conversionNoise(int channel, qint64 tUs);
    // The noise of a sample that sums the conversions of the sums x ConversionUs up to tUs.
    static double sampleNoise(int channel, qint64 tUs, int sums);

    // --- this run ---
    int periodIndex() const { return m_periodIndex; }
    int sampleCount() const { return m_count; }
    // The descriptors of the sections, in block order.
    QVector<quint8> sectionDescriptors() const;
    int samplesPerBlock() const { return m_samplesPerBlock; }
    // When the trigger comes (came); NeverUs when it cannot.
    qint64 triggerUs() const { return m_triggerUs; }
    bool isFinished() const { return m_finished; }

    // Takes the samples due by nowUs; blocks form from them later. The firmware calls it before
    // a counter is cleared, so samples taken before the clear keep their counts.
    void takeSamples(qint64 nowUs);
    // The payloads of the blocks complete by nowUs, oldest first.
    QVector<QByteArray> produce(qint64 nowUs);
    // Ends the run at nowUs: the blocks still due, the last with finished = 1 (with no samples
    // when none are left). Nothing once the run has finished.
    QVector<QByteArray> stop(qint64 nowUs);

private:
    enum class Kind { Voltage, Current, VoltagePeaks, CurrentPeaks, Counter };

    struct Section {
        quint8 mask = 0;
        Kind kind = Kind::Counter;
        int channel = 0; // ADC 0 or 1, or the counter
        double voltsPerCount = 1;
        double fullScale = 1;
        double zeroOffset = 0;
        QVector<quint32> samples; // taken, not yet sent
        bool wide() const { return kind == Kind::VoltagePeaks || kind == Kind::CurrentPeaks; }
    };

    void addSections(const Configuration& configuration);
    int blockLength(int first) const;
    QByteArray takeBlock(int samples, bool finished);
    quint32 sample(const Section& section, int k) const;
    double sweepPosition(int k) const;
    quint16 voltageCount(const Section& section, double volts, int sums, qint64 tUs) const;
    quint16 currentCode(double microamps) const;

    const VirtualSignals& m_signals;
    int m_periodIndex = 0;
    qint64 m_periodUs = 1;
    int m_count = 0;
    int m_averaging = 1;
    qint64 m_triggerUs = 0;
    QVector<Section> m_sections;
    int m_samplesPerBlock = 0;
    int m_taken = 0; // samples taken since the trigger
    int m_sent = 0;  // of them, samples sent in blocks
    bool m_finished = false;
};

} // namespace sim
