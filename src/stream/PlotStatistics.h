#pragma once

#include <QPointF>
#include <QVector>

#include <cmath>
#include <limits>

// A bench oscilloscope's automatic measurements over a run of samples in time order: minimum,
// maximum, mean, RMS, peak-to-peak, and the frequency of a periodic signal. Shared by the plot's
// table and velmora-cli, so without widgets.
//
// The frequency comes from the rising crossings of the level halfway between minimum and maximum,
// with hysteresis: a crossing counts only once the signal has been below the level by a tenth of
// its peak-to-peak and then goes above it by as much, so noise around the level is not taken for
// edges. Each crossing's time is interpolated between the two samples around the level; the
// frequency is the number of whole periods between the first and the last crossing divided by
// their distance, none without at least one whole period.
//
// Mean and RMS weight every sample alike, as a uniformly sampled signal is.
class PlotStatistics
{
public:
    // Of the peak-to-peak, each side of the level.
    static constexpr double Hysteresis = 0.1;

    struct Result {
        int count = 0;
        double minimum = std::numeric_limits<double>::quiet_NaN();
        double maximum = std::numeric_limits<double>::quiet_NaN();
        double mean = std::numeric_limits<double>::quiet_NaN();
        double rms = std::numeric_limits<double>::quiet_NaN();
        // Hz; not a number without a whole period.
        double frequency = std::numeric_limits<double>::quiet_NaN();

        bool isEmpty() const { return count == 0; }
        double peakToPeak() const { return maximum - minimum; }
        bool hasFrequency() const { return std::isfinite(frequency) && frequency > 0.0; }
        // Seconds; not a number without a frequency.
        double period() const
        {
            return hasFrequency() ? 1.0 / frequency : std::numeric_limits<double>::quiet_NaN();
        }
    };

    // The samples of points with from <= time <= to; values that are not finite are left out.
    static Result compute(const QVector<QPointF>& points,
                          double from = -std::numeric_limits<double>::infinity(),
                          double to = std::numeric_limits<double>::infinity());

    // Over [first, last), time order; key(*it) and value(*it) give a sample's time and value.
    // A template so that the plot measures its graph data where it lies, without a copy.
    template <class Iterator, class Key, class Value>
    static Result compute(Iterator first, Iterator last, Key key, Value value);

private:
    // Follows the crossings of one level, sample by sample.
    class Crossings
    {
    public:
        Crossings(double level, double hysteresis)
            : m_level(level)
            , m_low(level - hysteresis)
            , m_high(level + hysteresis)
        {
        }
        void add(double time, double value);
        // Hz; not a number without a whole period.
        double frequency() const;

    private:
        enum State { Unknown, Low, High };
        double m_level;
        double m_low;
        double m_high;
        State m_state = Unknown;
        bool m_hasPrevious = false;
        double m_previousTime = 0.0;
        double m_previousValue = 0.0;
        bool m_hasCandidate = false;
        double m_candidate = 0.0;
        int m_rising = 0;
        double m_firstRising = 0.0;
        double m_lastRising = 0.0;
    };
};

template <class Iterator, class Key, class Value>
PlotStatistics::Result PlotStatistics::compute(Iterator first, Iterator last, Key key, Value value)
{
    Result result;
    double sum = 0.0;
    double sumOfSquares = 0.0;
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (Iterator it = first; it != last; ++it) {
        const double y = value(*it);
        if (!std::isfinite(y))
            continue;
        ++result.count;
        sum += y;
        sumOfSquares += y * y;
        minimum = y < minimum ? y : minimum;
        maximum = y > maximum ? y : maximum;
    }
    if (result.count == 0)
        return result;
    result.minimum = minimum;
    result.maximum = maximum;
    result.mean = sum / result.count;
    result.rms = std::sqrt(sumOfSquares / result.count);
    // A constant has no edges at all.
    const double peakToPeak = maximum - minimum;
    if (!(peakToPeak > 0.0))
        return result;
    Crossings crossings(minimum + 0.5 * peakToPeak, Hysteresis * peakToPeak);
    for (Iterator it = first; it != last; ++it) {
        const double y = value(*it);
        if (std::isfinite(y))
            crossings.add(key(*it), y);
    }
    result.frequency = crossings.frequency();
    return result;
}
