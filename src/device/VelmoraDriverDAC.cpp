#include "device/VelmoraDriverDAC.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QtGlobal>

#include <cmath>
#include <limits>

namespace {

// Whole millivolts toward zero, taken from the value rounded to microvolts first: 1.005 V is
// 1.00499999... as a double and must still go out as 1005 mV, so that a value read back from the
// instrument is sent back unchanged.
int millivolts(const QVariant& volts)
{
    const double microvolts = std::round(propertyToDouble(volts) * 1.0e6);
    return truncateToInt(microvolts / 1000.0);
}

} // namespace

VelmoraDriverDAC::VelmoraDriverDAC()
{
    setValue(DacWaveform, static_cast<int>(Sinusoidal));
    setValue(DacFrequency, 1000.0);
    setValue(DacAmplitude, 1.0);
    setValue(DacOffset, 0.0);
    setValue(DacSweepStart, 0.0);
    setValue(DacSweepEnd, 10.0);
}

VelmoraDriverDAC::~VelmoraDriverDAC()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverDAC> VelmoraDriverDAC::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    using B = VelmoraDriverByteOrder;
    VelmoraDriverDAC block;
    block.setValue(DacWaveform, static_cast<int>(B::uint8At(data, 0)));
    block.setValue(DacFrequency, static_cast<int>(B::uint16At(data, 1)));
    block.setValue(DacAmplitude, B::uint16At(data, 3) / 1000.0);
    block.setValue(DacOffset, B::int16At(data, 5) / 1000.0);
    block.setValue(DacSweepStart, B::int16At(data, 7) / 1000.0);
    block.setValue(DacSweepEnd, B::int16At(data, 9) / 1000.0);
    return block;
}

QByteArray VelmoraDriverDAC::toBytes() const
{
    using B = VelmoraDriverByteOrder;
    using Signed = std::numeric_limits<qint16>;
    QByteArray bytes;
    bytes.reserve(ByteCount);
    B::appendUInt8(bytes, propertyToInt(value(DacWaveform)));
    // Saturated, not wrapped: the low 16 bits of 70000 Hz would be 4464 Hz.
    B::appendUInt16(bytes, qBound(0, propertyToInt(value(DacFrequency)), 0xFFFF));
    // The amplitude field is unsigned: a negative amplitude means none.
    B::appendUInt16(bytes, qBound(0, millivolts(value(DacAmplitude)), 0xFFFF));
    // Wrapping the low 16 bits would turn 40 V into -25.5 V at the output.
    for (int key : {DacOffset, DacSweepStart, DacSweepEnd}) {
        B::appendUInt16(bytes, qBound<int>(Signed::min(), millivolts(value(key)), Signed::max()));
    }
    return bytes;
}

void VelmoraDriverDAC::assign(const VelmoraDriverDAC& other)
{
    Properties::assign(other);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverDAC::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverDAC::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverDAC"), 24);
    Properties::read(in);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverDAC::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverDAC::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
