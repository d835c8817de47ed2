/*
 * Holds the four MUX settings as properties, converts them to and from the instrument's 4-byte
 * block, and tells block observers about whole-block changes. fromBytes and toBytes use each key's
 * value as its byte offset, so the Key enum order is the wire order. assign() and read() each send
 * one blockChanged, and the destructor sends blockDestroyed.
 */
#include "device/VelmoraDriverAnalogMUX.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QStringList>

VelmoraDriverAnalogMUX::VelmoraDriverAnalogMUX()
{
    // Both channels start measuring voltage in absolute mode.
    setValue(Adc1Mux, static_cast<int>(Voltage));
    setValue(Adc2Mux, static_cast<int>(Voltage));
    setValue(Adc1Mode, static_cast<int>(Absolute));
    setValue(Adc2Mode, static_cast<int>(Absolute));
}

VelmoraDriverAnalogMUX::~VelmoraDriverAnalogMUX()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverAnalogMUX> VelmoraDriverAnalogMUX::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    VelmoraDriverAnalogMUX block;
    // One byte per key, in key order.
    for (int key = Adc1Mux; key <= Adc2Mode; ++key)
        block.setValue(key, static_cast<int>(VelmoraDriverByteOrder::uint8At(data, key)));
    return block;
}

QByteArray VelmoraDriverAnalogMUX::toBytes() const
{
    QByteArray bytes;
    for (int key = Adc1Mux; key <= Adc2Mode; ++key)
        VelmoraDriverByteOrder::appendUInt8(bytes, propertyToInt(value(key)));
    return bytes;
}

QString VelmoraDriverAnalogMUX::describe(int channel) const
{
    QStringList words;
    // The mode word comes first: PeakPeak with NegativeCurrentLog reads "Mux: peak-peak log
    // current".
    switch (propertyToInt(value(modeKey(channel)))) {
    case Absolute:
        words << QStringLiteral("absolute");
        break;
    case PeakPeak:
        words << QStringLiteral("peak-peak");
        break;
    default:
        break;
    }
    switch (propertyToInt(value(muxKey(channel)))) {
    case Voltage:
        words << QStringLiteral("voltage");
        break;
    case PositiveCurrentLog:
    case NegativeCurrentLog:
        words << QStringLiteral("log current");
        break;
    default:
        break;
    }
    if (words.isEmpty())
        return QStringLiteral("Mux:");
    return QStringLiteral("Mux: ") + words.join(QLatin1Char(' '));
}

void VelmoraDriverAnalogMUX::assign(const VelmoraDriverAnalogMUX& other)
{
    Properties::assign(other);
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverAnalogMUX::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverAnalogMUX::read(QDataStream& in)
{
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverAnalogMUX"), 30);
    Properties::read(in);
    // blockChanged is sent once, after every value has been read.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverAnalogMUX::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverAnalogMUX::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
