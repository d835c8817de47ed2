#pragma once

#include "Properties.h"
#include "device/VelmoraDriverAnalogVoltageRangeTraits.h"
#include "device/VelmoraDriverBlockObserverSet.h"

#include <QByteArray>

#include <optional>

// The input range of each analog channel; travels as a 2-byte block.
class VelmoraDriverAnalogVoltageRange : public VelmoraDriverAnalogVoltageRangeTraits,
                                        public Properties<VelmoraDriverAnalogVoltageRangeTraits>
{
public:
    using IBlockObserver = VelmoraDriverIBlockObserver<VelmoraDriverAnalogVoltageRange>;

    static constexpr int ByteCount = 2;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverAnalogVoltageRange();
    VelmoraDriverAnalogVoltageRange(const VelmoraDriverAnalogVoltageRange& other) = default;
    ~VelmoraDriverAnalogVoltageRange() override;

    // Decodes an instrument reply; nothing when it does not have the block's length.
    static std::optional<VelmoraDriverAnalogVoltageRange> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    // Full-scale voltage and volts per raw count of the range stored under channelKey. An index
    // outside the table (an instrument or a file may hold one) uses the nearest range.
    double fullScale(int channelKey) const;
    double voltsPerCount(int channelKey) const;

    // The table itself, with the same clamping.
    static double fullScaleOfRange(int rangeIndex);
    static double voltsPerCountOfRange(int rangeIndex);
    static int clampedRange(int rangeIndex);

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverAnalogVoltageRange& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

protected:
    void propertySet(int key, bool bulk) override;

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverAnalogVoltageRange> m_blockObservers;
};
