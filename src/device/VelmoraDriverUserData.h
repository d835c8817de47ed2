#pragma once

#include "Properties.h"
#include "device/VelmoraDriverAnalogVoltageRangeTraits.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverUserDataTraits.h"

#include <QByteArray>
#include <QMap>

#include <optional>

// The instrument's 300-byte user area: the ADC zero-offset calibration per channel, range and
// sample period, and a second table of the same shape that is only carried along.
class VelmoraDriverUserData : public VelmoraDriverUserDataTraits,
                              public Properties<VelmoraDriverUserDataTraits>
{
public:
    using IBlockObserver = VelmoraDriverIBlockObserver<VelmoraDriverUserData>;
    // channel (0 ADC 1, 1 ADC 2) -> range index (0 to 6) -> period index -> value
    using Table = QMap<int, QMap<int, QMap<int, qint16>>>;

    static constexpr int ByteCount = 300;
    // The letter X: the area holds calibration data.
    static constexpr quint8 Marker = 0x58;
    static constexpr int ChannelCount = 2;
    static constexpr int RangeCount = VelmoraDriverAnalogVoltageRangeTraits::RangeCount;
    // The periods that are calibrated; 20 us (index 3) lies between 10 us and 50 us.
    static constexpr int CalibratedPeriodCount = 5;
    static constexpr int CalibratedPeriods[CalibratedPeriodCount] = {0, 1, 2, 4, 5};

    VelmoraDriverUserData();
    VelmoraDriverUserData(const VelmoraDriverUserData& other) = default;
    ~VelmoraDriverUserData() override;

    // Decodes an instrument reply; nothing when it does not have the block's length. An area
    // without the marker has never been calibrated and gives the defaults.
    static std::optional<VelmoraDriverUserData> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    // The zero offset in raw counts. Period index 3 takes the mean of 2 and 4; the periods above
    // index 5 share the offset of 5; a missing entry counts as 0.
    double zeroOffset(int channel, int range, int periodIndex) const;
    // Stores counts in tenths, truncated toward zero and limited to what 16 bits hold.
    void setZeroOffset(int channel, int range, int periodIndex, double counts);
    // Every offset of the table's shape back to 0.
    void resetZeroOffsets();

    const Table& zeroOffsetTable() const { return m_zeroOffsets; }
    const Table& secondTable() const { return m_secondTable; }

    using Properties::assign;
    // Block assignment: the values and both tables, then blockChanged once.
    void assign(const VelmoraDriverUserData& other);

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

private:
    static Table filledTable(qint16 channel0Value, qint16 channel1Value);
    static qint16 entry(const Table& table, int channel, int range, int periodIndex);

    Table m_zeroOffsets;
    Table m_secondTable;
    VelmoraDriverBlockObserverSet<VelmoraDriverUserData> m_blockObservers;
};
