#pragma once

#include "Properties.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverExtModuleTraits.h"

#include <QByteArray>

#include <optional>

// Which analog channels have an extension module fitted; read from the instrument (2 bytes),
// never written to it.
class VelmoraDriverExtModule : public VelmoraDriverExtModuleTraits,
                               public Properties<VelmoraDriverExtModuleTraits>
{
public:
    using IExtModuleChangeObserver = VelmoraDriverIBlockObserver<VelmoraDriverExtModule>;
    using IBlockObserver = IExtModuleChangeObserver;

    static constexpr int ByteCount = 2;

    VelmoraDriverExtModule();
    VelmoraDriverExtModule(const VelmoraDriverExtModule& other) = default;
    ~VelmoraDriverExtModule() override;

    // Decodes an instrument reply (any non-zero byte means fitted); nothing when it does not have
    // the record's length.
    static std::optional<VelmoraDriverExtModule> fromBytes(const QByteArray& data);
    // The reply layout (the instrument has no instruction that writes it).
    QByteArray toBytes() const;

    // Channel 0 is ADC 1, channel 1 ADC 2; any other channel has no module.
    bool isModulePresent(int channel) const;

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverExtModule& other);

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverExtModule> m_blockObservers;
};
