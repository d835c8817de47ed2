/*
 * Converts the connector-usage block between its 22-byte wire layout and keyed values: the
 * analog-2 flag, two four-channel function lists, quadrature and event settings, and the
 * acquisition mask. Decoding expands the single wire PWM code into per-channel Pwm1 to Pwm4 codes,
 * and encoding folds them back, so stored values always name a specific output. Observers get
 * blockChanged after a block assignment, after a stream read, and after single writes of the DI
 * functions or the acquisition mask.
 */
#include "device/VelmoraDriverInputInterface.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QVariantList>

namespace {

// One NotConnected code per channel, ChannelCount (4) entries.
QVariantList unconnectedChannels()
{
    QVariantList list;
    for (int i = 0; i < VelmoraDriverInputInterfaceTraits::ChannelCount; ++i)
        list.append(static_cast<int>(VelmoraDriverInputInterfaceTraits::NotConnected));
    return list;
}

// Exactly four bytes, whatever the stored list holds: a list from a damaged file may be shorter
// (missing channels go out as not connected) or longer.
void appendChannelFunctions(QByteArray& bytes, const QVariantList& channelFunctions)
{
    for (int i = 0; i < VelmoraDriverInputInterfaceTraits::ChannelCount; ++i) {
        // A missing entry becomes 0, which is NotConnected.
        const int function = i < channelFunctions.count() ? channelFunctions.at(i).toInt() : 0;
        VelmoraDriverByteOrder::appendUInt8(bytes, function);
    }
}

} // namespace

// Until a reply arrives, nothing is connected, every pull is high impedance, events trigger on the
// rising edge and no source is acquired.
VelmoraDriverInputInterface::VelmoraDriverInputInterface()
{
    setValue(Channel2IsDac, false);
    setValue(DigitalInputFunctions, unconnectedChannels());
    setValue(DigitalIOFunctions, unconnectedChannels());
    setValue(Quadrature1PullA, static_cast<int>(HighZ));
    setValue(Quadrature1PullB, static_cast<int>(HighZ));
    setValue(Quadrature1CountsPerRevolution, 200);
    setValue(Quadrature2PullA, static_cast<int>(HighZ));
    setValue(Quadrature2PullB, static_cast<int>(HighZ));
    setValue(Quadrature2CountsPerRevolution, 200);
    setValue(Event1Pull, static_cast<int>(HighZ));
    setValue(Event2Pull, static_cast<int>(HighZ));
    setValue(Event1Edge, static_cast<int>(Rising));
    setValue(Event2Edge, static_cast<int>(Rising));
    setValue(AcquisitionChannels, 0);
}

VelmoraDriverInputInterface::~VelmoraDriverInputInterface()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverInputInterface>
VelmoraDriverInputInterface::fromBytes(const QByteArray& data)
{
    // Fields after the length check: 0 flag, 1–4 DI, 5–8 DIO, 9–12 pulls, 13–16 counts, 17–20
    // events, 21 mask.
    if (data.size() != ByteCount)
        return std::nullopt;
    using B = VelmoraDriverByteOrder;
    VelmoraDriverInputInterface block;
    // Only 1 means true; the instrument sends nothing else for a set flag.
    block.setValue(Channel2IsDac, B::uint8At(data, 0) == 1);

    QVariantList inputs;
    for (int i = 0; i < ChannelCount; ++i)
        inputs.append(static_cast<int>(B::uint8At(data, 1 + i)));
    block.setValue(DigitalInputFunctions, inputs);

    QVariantList ios;
    for (int i = 0; i < ChannelCount; ++i) {
        // A DIO byte holding PwmOnWire becomes the output its position names. For example, 48 at
        // byte 7 (i = 2) is stored as Pwm3 (51); any other code is stored unchanged.
        const int function = B::uint8At(data, 5 + i);
        ios.append(function == PwmOnWire ? Pwm1 + i : function);
    }
    block.setValue(DigitalIOFunctions, ios);

    // The pulls are grouped by input (both A, then both B), not by counter.
    block.setValue(Quadrature1PullA, static_cast<int>(B::uint8At(data, 9)));
    block.setValue(Quadrature2PullA, static_cast<int>(B::uint8At(data, 10)));
    block.setValue(Quadrature1PullB, static_cast<int>(B::uint8At(data, 11)));
    block.setValue(Quadrature2PullB, static_cast<int>(B::uint8At(data, 12)));
    // Each count is 16 bits wide, at bytes 13–14 and 15–16.
    block.setValue(Quadrature1CountsPerRevolution, static_cast<int>(B::uint16At(data, 13)));
    block.setValue(Quadrature2CountsPerRevolution, static_cast<int>(B::uint16At(data, 15)));
    block.setValue(Event1Pull, static_cast<int>(B::uint8At(data, 17)));
    block.setValue(Event2Pull, static_cast<int>(B::uint8At(data, 18)));
    block.setValue(Event1Edge, static_cast<int>(B::uint8At(data, 19)));
    block.setValue(Event2Edge, static_cast<int>(B::uint8At(data, 20)));
    // Byte 21 is the last of the 22.
    block.setValue(AcquisitionChannels, static_cast<int>(B::uint8At(data, 21)));
    return block;
}

QByteArray VelmoraDriverInputInterface::toBytes() const
{
    using B = VelmoraDriverByteOrder;
    QByteArray bytes;
    bytes.reserve(ByteCount);
    // The encoder follows the same byte order as fromBytes, so a decoded block encodes back to the
    // same layout.
    B::appendUInt8(bytes, value(Channel2IsDac).toBool() ? 1 : 0);
    appendChannelFunctions(bytes, value(DigitalInputFunctions).toList());

    // The stored codes stay as they are; only the copy that goes out says "a PWM output".
    QVariantList ios = value(DigitalIOFunctions).toList();
    for (QVariant& function : ios) {
        const int code = function.toInt();
        // Only the four per-channel PWM codes are folded. For example, Pwm3 (51) goes out as 48,
        // and any other code goes out as stored.
        if (code >= Pwm1 && code <= Pwm4)
            function = static_cast<int>(PwmOnWire);
    }
    appendChannelFunctions(bytes, ios);

    // The pulls are in the same input-grouped order that fromBytes reads.
    B::appendUInt8(bytes, propertyToInt(value(Quadrature1PullA)));
    B::appendUInt8(bytes, propertyToInt(value(Quadrature2PullA)));
    B::appendUInt8(bytes, propertyToInt(value(Quadrature1PullB)));
    B::appendUInt8(bytes, propertyToInt(value(Quadrature2PullB)));
    B::appendUInt16(bytes, propertyToInt(value(Quadrature1CountsPerRevolution)));
    B::appendUInt16(bytes, propertyToInt(value(Quadrature2CountsPerRevolution)));
    B::appendUInt8(bytes, propertyToInt(value(Event1Pull)));
    B::appendUInt8(bytes, propertyToInt(value(Event2Pull)));
    B::appendUInt8(bytes, propertyToInt(value(Event1Edge)));
    B::appendUInt8(bytes, propertyToInt(value(Event2Edge)));
    B::appendUInt8(bytes, propertyToInt(value(AcquisitionChannels)));
    return bytes;
}

void VelmoraDriverInputInterface::assign(const VelmoraDriverInputInterface& other)
{
    Properties::assign(other);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverInputInterface::write(QDataStream& out) const
{
    // The version precedes the values; read() consumes it first, in the same order.
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverInputInterface::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverInputInterface"), 205);
    // The values follow the version check.
    Properties::read(in);
    // A read replaces the whole block, so observers refresh once here.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverInputInterface::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverInputInterface::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}

void VelmoraDriverInputInterface::propertySet(int key, bool bulk)
{
    // The DI functions and the acquisition mask change what the I/O diagram shows; a bulk write is
    // followed by one blockChanged of its own.
    if (!bulk && (key == DigitalInputFunctions || key == AcquisitionChannels))
        m_blockObservers.notifyChanged(this);
}
