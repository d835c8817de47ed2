#pragma once

#include "Properties.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverPWMTraits.h"

#include <QByteArray>

#include <optional>

// The PWM outputs: one frequency, four duty cycles, or a duty-cycle sweep of PWM 1; travels as a
// 9-byte block.
class VelmoraDriverPWM : public VelmoraDriverPWMTraits, public Properties<VelmoraDriverPWMTraits>
{
public:
    using IBlockObserver = VelmoraDriverIBlockObserver<VelmoraDriverPWM>;

    static constexpr int ByteCount = 9;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverPWM();
    VelmoraDriverPWM(const VelmoraDriverPWM& other) = default;
    ~VelmoraDriverPWM() override;

    // Decodes an instrument reply; nothing when it does not have the block's length.
    static std::optional<VelmoraDriverPWM> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverPWM& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverPWM> m_blockObservers;
};
