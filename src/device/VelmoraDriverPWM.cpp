/*
 * Converts the PWM block between its 9-byte wire layout and keyed values. Encoding clamps each
 * field to its wire range, and decoding takes the bytes as they arrive. Block observers hear of
 * assignment, stream reads and destruction.
 */
#include "device/VelmoraDriverPWM.h"

#include "device/VelmoraDriverByteOrder.h"

#include <QtGlobal>

VelmoraDriverPWM::VelmoraDriverPWM()
{
    // Defaults are 10 kHz, every duty cycle at 50 %, and the sweep off, spanning 0–100 %.
    setValue(PwmFrequency, 10000);
    setValue(Pwm1DutyCycle, 50);
    setValue(Pwm2DutyCycle, 50);
    setValue(Pwm3DutyCycle, 50);
    setValue(Pwm4DutyCycle, 50);
    setValue(PwmSweep, false);
    setValue(PwmSweepStart, 0);
    setValue(PwmSweepEnd, 100);
}

VelmoraDriverPWM::~VelmoraDriverPWM()
{
    m_blockObservers.notifyDestroyed(this);
}

std::optional<VelmoraDriverPWM> VelmoraDriverPWM::fromBytes(const QByteArray& data)
{
    if (data.size() != ByteCount)
        return std::nullopt;
    using B = VelmoraDriverByteOrder;
    VelmoraDriverPWM block;
    // The frequency fills bytes 0–1, which is why duty cycle 1 starts at offset 2, matching its
    // key.
    block.setValue(PwmFrequency, static_cast<int>(B::uint16At(data, 0)));
    // Duty cycles 1 to 4 sit at the offsets that equal their keys.
    for (int key = Pwm1DutyCycle; key <= Pwm4DutyCycle; ++key)
        block.setValue(key, static_cast<int>(B::uint8At(data, key)));
    // Only bit 0 carries the flag.
    block.setValue(PwmSweep, (B::uint8At(data, 6) & 1) != 0);
    // The sweep bounds sit at bytes 7 and 8, again equal to their keys.
    block.setValue(PwmSweepStart, static_cast<int>(B::uint8At(data, 7)));
    block.setValue(PwmSweepEnd, static_cast<int>(B::uint8At(data, 8)));
    return block;
}

QByteArray VelmoraDriverPWM::toBytes() const
{
    using B = VelmoraDriverByteOrder;
    QByteArray bytes;
    bytes.reserve(ByteCount);
    // Saturated, not wrapped: the low 16 bits of 100000 Hz would be 34464 Hz.
    B::appendUInt16(bytes, qBound(0, propertyToInt(value(PwmFrequency)), 0xFFFF));
    // Percentages: 300 % must not go out as 44 %.
    const auto percent = [this](int key) { return qBound(0, propertyToInt(value(key)), 100); };
    // Bytes 2–5 are the four duty cycles, each bounded to 0–100.
    for (int key = Pwm1DutyCycle; key <= Pwm4DutyCycle; ++key)
        B::appendUInt8(bytes, percent(key));
    // A set flag always goes out as 1.
    B::appendUInt8(bytes, value(PwmSweep).toBool() ? 1 : 0);
    B::appendUInt8(bytes, percent(PwmSweepStart));
    B::appendUInt8(bytes, percent(PwmSweepEnd));
    return bytes;
}

void VelmoraDriverPWM::assign(const VelmoraDriverPWM& other)
{
    Properties::assign(other);
    // Observers are told once after all values are copied.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverPWM::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraDriverPWM::read(QDataStream& in)
{
    // The version must be consumed before the values that follow it.
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraDriverPWM"), 123);
    Properties::read(in);
    // Observers are told once after the whole block has been read.
    m_blockObservers.notifyChanged(this);
}

void VelmoraDriverPWM::addBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.add(observer);
}

void VelmoraDriverPWM::removeBlockObserver(IBlockObserver* observer)
{
    m_blockObservers.remove(observer);
}
