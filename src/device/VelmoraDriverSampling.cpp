/*
 * Models an acquisition's sample count, period index and trigger, and encodes them as the 4-byte
 * start-command data. A fixed table maps the period index to a label and seconds, and every lookup
 * and encoding goes through clampedPeriod(). validate() raises the period to the minimum that the
 * peak-peak or sweep flags need, then reports the change. Observers get blockChanged after a block
 * assignment or a stream read.
 */
#include "device/VelmoraDriverSampling.h"

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverByteOrder.h"

#include <QtGlobal>

namespace {

struct Period {
    const char* label;
    double seconds;
};

// Indexed by the SamplePeriod value; the same index is the byte sent to the instrument.
constexpr Period Periods[VelmoraDriverSamplingTraits::PeriodCount] = {
    {"2 us", 0.000002}, {"5 us", 0.000005}, {"10 us", 0.00001}, {"20 us", 0.00002},
    {"50 us", 0.00005}, {"100 us", 0.0001}, {"200 us", 0.0002}, {"500 us", 0.0005},
    {"1 ms", 0.001},    {"2 ms", 0.002},    {"5 ms", 0.005},    {"10 ms", 0.01},
    {"20 ms", 0.02},    {"50 ms", 0.05},    {"100 ms", 0.1},    {"200 ms", 0.2},
    {"500 ms", 0.5},    {"1 s", 1.0},       {"2 s", 2.0}};

constexpr int DefaultPeriod = 10; // 5 ms

// The count field has 16 bits; a larger count is sent, and timed, as the largest it can carry.
int wireCount(const QVariant& count)
{
    // For example, 70000 is bounded to 65535, and a negative count to 0.
    return qBound(0, propertyToInt(count), 0xFFFF);
}

} // namespace

VelmoraDriverSampling::VelmoraDriverSampling()
{
    setValue(SamplePeriod, DefaultPeriod);
    setValue(Trigger, static_cast<int>(TriggerManually));
    // With the default 5 ms period, 5000 samples last 25 s.
    setValue(SampleCount, 5000);
    setValue(SweepActive, false);
    setValue(PeakPeakActive, false);
}

VelmoraDriverSampling::~VelmoraDriverSampling()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverSampling> VelmoraDriverSampling::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    VelmoraDriverSampling block;
    // Byte 0 is the period index, bytes 1–2 the count and byte 3 the trigger.
    block.setValue(SamplePeriod, static_cast<int>(VelmoraDriverByteOrder::uint8At(data, 0)));
    block.setValue(SampleCount, static_cast<int>(VelmoraDriverByteOrder::uint16At(data, 1)));
    block.setValue(Trigger, static_cast<int>(VelmoraDriverByteOrder::uint8At(data, 3)));
    // The limit flags are not part of the wire block.
    block.setValue(SweepActive, false);
    block.setValue(PeakPeakActive, false);
    return block;
}

QByteArray VelmoraDriverSampling::toBytes() const
{
    QByteArray bytes;
    bytes.reserve(ByteCount);
    // The period the label and the duration use, also for a value that bypassed propertySet.
    VelmoraDriverByteOrder::appendUInt8(bytes, clampedPeriod(propertyToInt(value(SamplePeriod))));
    VelmoraDriverByteOrder::appendUInt16(bytes, wireCount(value(SampleCount)));
    VelmoraDriverByteOrder::appendUInt8(bytes, propertyToInt(value(Trigger)));
    return bytes;
}

QString VelmoraDriverSampling::periodLabel() const
{
    return periodLabelOf(propertyToInt(value(SamplePeriod)));
}

double VelmoraDriverSampling::periodSeconds() const
{
    return periodSecondsOf(propertyToInt(value(SamplePeriod)));
}

double VelmoraDriverSampling::duration() const
{
    // The bounded count is used, so 70000 samples at 1 ms give 65.535 s, as the instrument would
    // run.
    return wireCount(value(SampleCount)) * periodSeconds();
}

QString VelmoraDriverSampling::signalFrequencyHint(const VelmoraDriverAnalogMUX& mux,
                                                   int channel) const
{
    // The sampling rate in Hz, the inverse of the stored period.
    const double fs = 1.0 / periodSeconds();
    if (propertyToInt(mux.value(VelmoraDriverAnalogMUX::modeKey(channel))) ==
        VelmoraDriverAnalogMUX::Absolute) {
        // A sampled signal is followed well up to a fifth of the sampling rate.
        const double f = fs * 0.2;
        // At 5 ms, fs is 200 Hz, so f is 40 Hz and shows as "40 Hz". At 2 us, f is 100000 Hz and
        // shows as "100 kHz".
        if (f < 1000.0)
            return QStringLiteral("Maximum signal frequency: %1 Hz").arg(f, 0, 'f', 0);
        return QStringLiteral("Maximum signal frequency: %1 kHz").arg(f * 0.001, 0, 'f', 0);
    }
    // In any mode other than Absolute, the lower bound is the sampling rate itself; at 5 ms this
    // reads "200 Hz to 1 kHz".
    return QStringLiteral("Peak-peak frequency: %1 Hz to 1 kHz").arg(fs, 0, 'f', 0);
}

QString VelmoraDriverSampling::periodLabelOf(int periodIndex)
{
    return QString::fromLatin1(Periods[clampedPeriod(periodIndex)].label);
}

double VelmoraDriverSampling::periodSecondsOf(int periodIndex)
{
    return Periods[clampedPeriod(periodIndex)].seconds;
}

int VelmoraDriverSampling::clampedPeriod(int periodIndex)
{
    // For example, -3 becomes 0 and 25 becomes PeriodCount - 1.
    return qBound(0, periodIndex, PeriodCount - 1);
}

VelmoraDriverSampling::Adjustments VelmoraDriverSampling::validate()
{
    // Peak-peak needs the longer minimum, so it wins when both flags are set.
    int minimum = 0;
    if (value(PeakPeakActive).toBool())
        minimum = PeakPeakMinimumPeriod;
    else if (value(SweepActive).toBool())
        minimum = SweepMinimumPeriod;

    Adjustments adjustments;
    // Periods are compared by table index, so a lower index means a shorter period.
    if (propertyToInt(value(SamplePeriod)) < minimum) {
        // The label in the message is read after this write, so it names the new period.
        setValue(SamplePeriod, minimum);
        const QString message =
            QStringLiteral("The minimum sample period is limited to %1.").arg(periodLabel());
        notifyAdjusted(SamplePeriod, message);
        // Each entry pairs the message with the key it concerns.
        adjustments.append(qMakePair(message, static_cast<int>(SamplePeriod)));
    }
    return adjustments;
}

void VelmoraDriverSampling::propertySet(int key, bool)
{
    // A period index outside the table (from the instrument or a file) is stored as the nearest
    // one, so the widgets, the label, the duration and the bytes sent all show the same period.
    if (key != SamplePeriod)
        return;
    // Setting the clamped value leaves nothing out of range, so a second pass through here changes
    // nothing.
    const int stored = propertyToInt(value(SamplePeriod));
    if (stored != clampedPeriod(stored))
        setValue(SamplePeriod, clampedPeriod(stored));
}

void VelmoraDriverSampling::assign(const VelmoraDriverSampling& other)
{
    Properties::assign(other);
    // One notification after all values are copied.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverSampling::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverSampling::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverSampling"), 230);
    Properties::read(in);
    // A read replaces the whole block, so observers refresh once here.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverSampling::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverSampling::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
