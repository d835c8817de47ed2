/*
 * Stores one range index per ADC, converts it to and from the instrument's 2-byte block, and maps
 * it to full-scale volts and volts per count through two parallel tables. Every index used on a
 * table goes through clampedRange, and propertySet rewrites an out-of-table index when it is
 * stored, so stored values, scaling and bytes sent agree. assign() and read() notify block
 * observers once; the destructor reports blockDestroyed.
 */
#include "device/VelmoraDriverAnalogVoltageRange.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QtGlobal>

namespace {

// Two separate columns: volts per count is not the full scale over one fixed count.
constexpr double FullScale[VelmoraDriverAnalogVoltageRangeTraits::RangeCount] = {
    10.0, 5.0, 2.0, 1.0, 0.5, 0.2, 0.1};
// Full scale over volts per count gives each range's count span: 10 / 0.01 = 1000 counts for index
// 0, but 5 / 0.0025 = 2000 for index 1.
constexpr double VoltsPerCount[VelmoraDriverAnalogVoltageRangeTraits::RangeCount] = {
    0.01, 0.0025, 0.00125, 0.0005, 0.00025, 0.000125, 0.0000625};

} // namespace

VelmoraDriverAnalogVoltageRange::VelmoraDriverAnalogVoltageRange()
{
    // Index 0, the 10 V range.
    setValue(Adc1Range, 0);
    setValue(Adc2Range, 0);
}

VelmoraDriverAnalogVoltageRange::~VelmoraDriverAnalogVoltageRange()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverAnalogVoltageRange>
VelmoraDriverAnalogVoltageRange::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    VelmoraDriverAnalogVoltageRange block;
    // Byte 0 holds ADC 1 and byte 1 holds ADC 2.
    block.setValue(Adc1Range, static_cast<int>(VelmoraDriverByteOrder::uint8At(data, 0)));
    block.setValue(Adc2Range, static_cast<int>(VelmoraDriverByteOrder::uint8At(data, 1)));
    return block;
}

QByteArray VelmoraDriverAnalogVoltageRange::toBytes() const
{
    QByteArray bytes;
    // The range the scaling uses, also for a value that bypassed propertySet.
    VelmoraDriverByteOrder::appendUInt8(bytes, clampedRange(propertyToInt(value(Adc1Range))));
    VelmoraDriverByteOrder::appendUInt8(bytes, clampedRange(propertyToInt(value(Adc2Range))));
    return bytes;
}

double VelmoraDriverAnalogVoltageRange::fullScale(int channelKey) const
{
    return fullScaleOfRange(propertyToInt(value(channelKey)));
}

double VelmoraDriverAnalogVoltageRange::voltsPerCount(int channelKey) const
{
    return voltsPerCountOfRange(propertyToInt(value(channelKey)));
}

double VelmoraDriverAnalogVoltageRange::fullScaleOfRange(int rangeIndex)
{
    return FullScale[clampedRange(rangeIndex)];
}

double VelmoraDriverAnalogVoltageRange::voltsPerCountOfRange(int rangeIndex)
{
    return VoltsPerCount[clampedRange(rangeIndex)];
}

int VelmoraDriverAnalogVoltageRange::clampedRange(int rangeIndex)
{
    // Example: 9 becomes 6 (0.1 V full scale, 0.0000625 V per count) and -2 becomes 0 (10 V).
    return qBound(0, rangeIndex, RangeCount - 1);
}

void VelmoraDriverAnalogVoltageRange::propertySet(int key, bool)
{
    // A range index outside the table is stored as the nearest one, the range the samples are
    // scaled with, so the widgets and the bytes sent agree with it.
    if (key != Adc1Range && key != Adc2Range)
        return;
    const int stored = propertyToInt(value(key));
    // The index stored here is already in range, so if propertySet runs again for it, stored
    // equals its clamp and nothing more is set.
    if (stored != clampedRange(stored))
        setValue(key, clampedRange(stored));
}

void VelmoraDriverAnalogVoltageRange::assign(const VelmoraDriverAnalogVoltageRange& other)
{
    Properties::assign(other);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverAnalogVoltageRange::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverAnalogVoltageRange::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverAnalogVoltageRange"), 39);
    Properties::read(in);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverAnalogVoltageRange::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverAnalogVoltageRange::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
