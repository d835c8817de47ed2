#pragma once

#include "Properties.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverDACTraits.h"

#include <QByteArray>

#include <optional>

// The DAC signal generator: waveform, frequency, amplitude, offset or a voltage sweep; travels as
// an 11-byte block.
class VelmoraDriverDAC : public VelmoraDriverDACTraits, public Properties<VelmoraDriverDACTraits>
{
public:
    using IBlockObserver = VelmoraDriverIBlockObserver<VelmoraDriverDAC>;

    static constexpr int ByteCount = 11;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverDAC();
    VelmoraDriverDAC(const VelmoraDriverDAC& other) = default;
    ~VelmoraDriverDAC() override;

    // Decodes an instrument reply; nothing when it does not have the block's length.
    static std::optional<VelmoraDriverDAC> fromBytes(const QByteArray& data);
    // Voltages go out in millivolts, truncated toward zero; a voltage beyond what its field holds
    // goes out as the field's nearest end, never with the wrong sign.
    QByteArray toBytes() const;

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverDAC& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverDAC> m_blockObservers;
};
