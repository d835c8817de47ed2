#pragma once

#include "Properties.h"
#include "device/VelmoraDriverBlockObserverSet.h"
#include "device/VelmoraDriverInputInterfaceTraits.h"

#include <QByteArray>

#include <optional>

// How the connector channels are used; travels as a 22-byte block.
class VelmoraDriverInputInterface : public VelmoraDriverInputInterfaceTraits,
                                    public Properties<VelmoraDriverInputInterfaceTraits>
{
public:
    using IInputInterfaceChangeObserver = VelmoraDriverIBlockObserver<VelmoraDriverInputInterface>;
    using IBlockObserver = IInputInterfaceChangeObserver;

    static constexpr int ByteCount = 22;
    static constexpr qint32 BlockVersion = 1;

    VelmoraDriverInputInterface();
    VelmoraDriverInputInterface(const VelmoraDriverInputInterface& other) = default;
    ~VelmoraDriverInputInterface() override;

    // Decodes an instrument reply; nothing when it does not have the block's length.
    static std::optional<VelmoraDriverInputInterface> fromBytes(const QByteArray& data);
    QByteArray toBytes() const;

    using Properties::assign;
    // Block assignment: every value as assign() does, then blockChanged once.
    void assign(const VelmoraDriverInputInterface& other);

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;

    void addBlockObserver(IBlockObserver* observer);
    void removeBlockObserver(IBlockObserver* observer);

protected:
    void propertySet(int key, bool bulk) override;

private:
    VelmoraDriverBlockObserverSet<VelmoraDriverInputInterface> m_blockObservers;
};
