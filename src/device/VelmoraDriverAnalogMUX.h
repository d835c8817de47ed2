#pragma once

#include "Properties.h"
#include "device/VelmoraDriverAnalogMUXTraits.h"
#include "device/VelmoraDriverBlockObserverSet.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Input function and measurement mode of each analog channel; travels as a 4-byte block.
class VelmoraDriverAnalogMUX : public VelmoraDriverAnalogMUXTraits,
                               public Properties<VelmoraDriverAnalogMUXTraits>
{
public:
    using IBlockObserver = VelmoraDriverIBlockObserver<VelmoraDriverAnalogMUX>;

    static constexpr int ByteCount = 4;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverAnalogMUX();
    VelmoraDriverAnalogMUX(const VelmoraDriverAnalogMUX& other) = default;
    ~VelmoraDriverAnalogMUX() override;

    // Decodes an instrument reply; nothing when it does not have the block's length.
    static std::optional<VelmoraDriverAnalogMUX> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    // "Mux: <mode> <input>" for channel 0 (ADC 1) or 1 (ADC 2); a code without a word is left
    // out of the text.
    QString describe(int channel) const;

    // The keys of channel 0 or 1; -1 (never stored) for any other channel.
    static int muxKey(int channel) { return channel == 0 ? Adc1Mux : channel == 1 ? Adc2Mux : -1; }
    static int modeKey(int channel)
    {
        return channel == 0 ? Adc1Mode : channel == 1 ? Adc2Mode : -1;
    }

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverAnalogMUX& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverAnalogMUX> m_blockObservers;
};
