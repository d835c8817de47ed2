/*
 * Holds two tables of 16-bit values, keyed by channel, range and period index, and moves them to
 * and from the instrument's fixed-length byte block. The block is a marker byte, then for each
 * calibrated period and each range the zero-offset table's two channels followed by the second
 * table's two, zero-padded to the end. Zero offsets are kept in tenths of a count; zeroOffset()
 * divides them back and fills period 3 and the longer periods from calibrated neighbours. Block
 * assignment and destruction are reported to the registered block observers.
 */
#include "device/VelmoraDriverUserData.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QtGlobal>

#include <limits>

namespace {

// Every calibrated slot of the second table starts with these per-channel values, and a block read
// without the marker keeps them.
constexpr qint16 SecondTableChannel0Default = 4882;
constexpr qint16 SecondTableChannel1Default = 610;

} // namespace

VelmoraDriverUserData::VelmoraDriverUserData()
    : m_zeroOffsets(filledTable(0, 0))
    , m_secondTable(filledTable(SecondTableChannel0Default, SecondTableChannel1Default))
{
}

VelmoraDriverUserData::~VelmoraDriverUserData()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverUserData> VelmoraDriverUserData::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    VelmoraDriverUserData block;
    if (VelmoraDriverByteOrder::uint8At(data, 0) != Marker)
        return block;
    int offset = 1;
    // The nesting must match toBytes() exactly: each period and range takes 8 bytes, channel 0
    // then 1 of the zero offsets, then channel 0 then 1 of the second table.
    for (int period : CalibratedPeriods) {
        for (int range = 0; range < RangeCount; ++range) {
            for (Table* table : {&block.m_zeroOffsets, &block.m_secondTable}) {
                for (int channel = 0; channel < ChannelCount; ++channel) {
                    (*table)[channel][range][period] =
                        VelmoraDriverByteOrder::int16At(data, offset);
                    offset += 2;
                }
            }
        }
    }
    return block;
}

QByteArray VelmoraDriverUserData::toBytes() const
{
    QByteArray bytes;
    bytes.reserve(ByteCount);
    VelmoraDriverByteOrder::appendUInt8(bytes, Marker);
    for (int period : CalibratedPeriods) {
        for (int range = 0; range < RangeCount; ++range) {
            for (const Table* table : {&m_zeroOffsets, &m_secondTable}) {
                for (int channel = 0; channel < ChannelCount; ++channel)
                    VelmoraDriverByteOrder::appendUInt16(bytes,
                                                         entry(*table, channel, range, period));
            }
        }
    }
    // The rest of the area is reserved and kept zero.
    bytes.append(ByteCount - bytes.size(), '\0');
    return bytes;
}

double VelmoraDriverUserData::zeroOffset(int channel, int range, int periodIndex) const
{
    // Example: stored 30 at period 2 and 50 at period 4 give (30 + 50) / 20 = 4.0 counts.
    if (periodIndex == 3) {
        return (entry(m_zeroOffsets, channel, range, 2) + entry(m_zeroOffsets, channel, range, 4)) /
               20.0;
    }
    // Period 8 reads the slot of 5, so a stored 25 gives 2.5; an index with no entry reads 0
    // through entry().
    return entry(m_zeroOffsets, channel, range, qMin(periodIndex, 5)) / 10.0;
}

void VelmoraDriverUserData::setZeroOffset(int channel, int range, int periodIndex, double counts)
{
    // Saturate rather than wrap: a wrapped offset would come back with the wrong sign.
    using Limits = std::numeric_limits<qint16>;
    // Example: 40000 counts are 400000 tenths and are stored as 32767.
    const int tenths = qBound<int>(Limits::min(), truncateToInt(counts * 10.0), Limits::max());
    m_zeroOffsets[channel][range][periodIndex] = static_cast<qint16>(tenths);
}

void VelmoraDriverUserData::resetZeroOffsets()
{
    m_zeroOffsets = filledTable(0, 0);
}

void VelmoraDriverUserData::assign(const VelmoraDriverUserData& other)
{
    // The tables are copied before notifying, so observers see the whole new block in a single
    // change.
    Properties::assign(other);
    m_zeroOffsets = other.m_zeroOffsets;
    m_secondTable = other.m_secondTable;
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverUserData::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverUserData::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}

VelmoraDriverUserData::Table VelmoraDriverUserData::filledTable(qint16 channel0Value,
                                                                qint16 channel1Value)
{
    Table table;
    for (int channel = 0; channel < ChannelCount; ++channel) {
        for (int range = 0; range < RangeCount; ++range) {
            for (int period : CalibratedPeriods)
                table[channel][range][period] = channel == 0 ? channel0Value : channel1Value;
        }
    }
    return table;
}

qint16 VelmoraDriverUserData::entry(const Table& table, int channel, int range, int periodIndex)
{
    // value() on the const maps inserts nothing and yields 0 for an absent channel, range or
    // period.
    return table.value(channel).value(range).value(periodIndex, 0);
}
