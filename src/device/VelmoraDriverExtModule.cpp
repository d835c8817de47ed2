/*
 * Decodes and encodes the two-byte extension-module record, one presence flag per analog channel.
 * Block observers hear of a whole-record assignment and of the object's destruction.
 */
#include "device/VelmoraDriverExtModule.h"

#include "device/VelmoraDriverByteOrder.h"

VelmoraDriverExtModule::VelmoraDriverExtModule()
{
    // With both flags false, isModulePresent() answers false until a reply has been decoded.
    setValue(Adc1ModulePresent, false);
    setValue(Adc2ModulePresent, false);
}

VelmoraDriverExtModule::~VelmoraDriverExtModule()
{
    // Observers learn here that the pointer they hold is about to go stale.
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverExtModule> VelmoraDriverExtModule::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    VelmoraDriverExtModule block;
    block.setValue(Adc1ModulePresent, VelmoraDriverByteOrder::uint8At(data, 0) != 0);
    block.setValue(Adc2ModulePresent, VelmoraDriverByteOrder::uint8At(data, 1) != 0);
    return block;
}

QByteArray VelmoraDriverExtModule::toBytes() const
{
    // Always exactly two bytes, so no reserve is needed.
    QByteArray bytes;
    VelmoraDriverByteOrder::appendUInt8(bytes, value(Adc1ModulePresent).toBool() ? 1 : 0);
    VelmoraDriverByteOrder::appendUInt8(bytes, value(Adc2ModulePresent).toBool() ? 1 : 0);
    return bytes;
}

bool VelmoraDriverExtModule::isModulePresent(int channel) const
{
    if (channel == 0)
        return value(Adc1ModulePresent).toBool();
    if (channel == 1)
        return value(Adc2ModulePresent).toBool();
    return false;
}

void VelmoraDriverExtModule::assign(const VelmoraDriverExtModule& other)
{
    Properties::assign(other);
    // One notification after all values are copied, not one per key.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverExtModule::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverExtModule::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
