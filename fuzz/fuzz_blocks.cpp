// Instrument replies and configuration-file bytes into every device block: nothing may crash,
// assert, read out of bounds or allocate from an unchecked count, and whatever a block accepted
// must still encode and describe itself.

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVersionException.h"
#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverDAC.h"
#include "device/VelmoraDriverEBITest.h"
#include "device/VelmoraDriverExtModule.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverPWM.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"

#include <QByteArray>
#include <QDataStream>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

// Everything a caller may ask of a block that came from outside.
void use(const VelmoraDriverInputInterface& block)
{
    Q_UNUSED(block.toBytes());
}

void use(const VelmoraDriverAnalogVoltageRange& block)
{
    Q_UNUSED(block.toBytes());
    for (int key : {0, 1}) {
        Q_UNUSED(block.fullScale(key));
        Q_UNUSED(block.voltsPerCount(key));
    }
}

void use(const VelmoraDriverAnalogMUX& block)
{
    Q_UNUSED(block.toBytes());
    for (int channel : {0, 1})
        Q_UNUSED(block.describe(channel));
}

void use(VelmoraDriverSampling& block)
{
    Q_UNUSED(block.toBytes());
    Q_UNUSED(block.periodLabel());
    Q_UNUSED(block.duration());
    const VelmoraDriverAnalogMUX mux;
    Q_UNUSED(block.signalFrequencyHint(mux, 0));
    block.setValue(VelmoraDriverSampling::PeakPeakActive, true);
    Q_UNUSED(block.validate());
}

void use(const VelmoraDriverDAC& block)
{
    Q_UNUSED(block.toBytes());
}

void use(const VelmoraDriverPWM& block)
{
    Q_UNUSED(block.toBytes());
}

void use(const VelmoraDriverUserData& block)
{
    Q_UNUSED(block.toBytes());
    for (int period = -1; period < 20; ++period)
        Q_UNUSED(block.zeroOffset(1, 6, period));
}

void use(const VelmoraDriverExtModule& block)
{
    Q_UNUSED(block.toBytes());
    Q_UNUSED(block.isModulePresent(1));
}

// The whole input as a reply, and its first ByteCount bytes, so that most inputs reach a decoder.
template <class Block> void decode(const QByteArray& bytes)
{
    for (const QByteArray& reply : {bytes, bytes.left(Block::ByteCount)}) {
        if (auto block = Block::fromBytes(reply))
            use(*block);
    }
}

// The input as a serialised block, the way a configuration file holds it.
template <class Block> void read(const QByteArray& bytes)
{
    Block block;
    QDataStream in(bytes);
    try {
        block.read(in);
    } catch (const StreamableVersionException&) {
        return;
    } catch (const StreamableUnexpectedContentsException&) {
        return;
    }
    use(block);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(silence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Not copied: a read past the input's end hits the sanitizer's redzone at once.
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    decode<VelmoraDriverInputInterface>(bytes);
    decode<VelmoraDriverAnalogVoltageRange>(bytes);
    decode<VelmoraDriverAnalogMUX>(bytes);
    decode<VelmoraDriverSampling>(bytes);
    decode<VelmoraDriverDAC>(bytes);
    decode<VelmoraDriverPWM>(bytes);
    decode<VelmoraDriverUserData>(bytes);
    decode<VelmoraDriverExtModule>(bytes);
    for (const QByteArray& reply : {bytes, bytes.left(VelmoraDriverEBITest::ByteCount)}) {
        if (auto record = VelmoraDriverEBITest::fromBytes(reply))
            Q_UNUSED(record->text());
    }

    read<VelmoraDriverInputInterface>(bytes);
    read<VelmoraDriverAnalogVoltageRange>(bytes);
    read<VelmoraDriverAnalogMUX>(bytes);
    read<VelmoraDriverSampling>(bytes);
    read<VelmoraDriverDAC>(bytes);
    read<VelmoraDriverPWM>(bytes);
    read<VelmoraDriverUserData>(bytes);
    read<VelmoraDriverExtModule>(bytes);
    return 0;
}
