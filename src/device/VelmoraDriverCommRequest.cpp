/*
 * Wraps one instrument instruction for the USB layer: the instruction code, the data to send, the
 * reply data received and a request id taken from a shared counter at construction. The static
 * tables give the known instruction ranges and each instruction's reply size, which
 * getExpectedReturnDataCount reports for this request. checkReply turns the instrument's reply
 * code into a USBResult.
 */
#include "device/VelmoraDriverCommRequest.h"

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverDAC.h"
#include "device/VelmoraDriverEBITest.h"
#include "device/VelmoraDriverExtModule.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverPWM.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"
#include "device/VelmoraRequestIdCounter.h"

#include <QtGlobal>

VelmoraDriverCommRequest::VelmoraDriverCommRequest(int instructionCode)
    : m_instructionCode(instructionCode)
    , m_requestId(VelmoraRequestIdCounter::next())
{
}

VelmoraDriverCommRequest::~VelmoraDriverCommRequest() = default;

bool VelmoraDriverCommRequest::isRaw() const
{
    return false;
}

quint8 VelmoraDriverCommRequest::command() const
{
    // Only the low 8 bits are kept; every Instruction value fits in one byte.
    return static_cast<quint8>(m_instructionCode);
}

QByteArray VelmoraDriverCommRequest::data() const
{
    return m_requestData;
}

void VelmoraDriverCommRequest::setData(const QByteArray& data)
{
    m_requestData = data;
}

void VelmoraDriverCommRequest::setReceivedData(const QByteArray& data)
{
    m_receivedData = data;
}

QByteArray VelmoraDriverCommRequest::receivedData() const
{
    return m_receivedData;
}

USBResult VelmoraDriverCommRequest::checkReply(quint8 code) const
{
    switch (code) {
    case ReplySuccess:
        // A default-constructed USBResult stands for ReplySuccess.
        return USBResult();
    case ReplyUnknownInstruction:
        return USBResult(QStringLiteral("Instruction was not recognised by target device"),
                         USBResult::Failure);
    case ReplyBusy:
        return USBResult(QStringLiteral("Target device is busy"), USBResult::Failure);
    case ReplyBadFunction:
        // Users and support know this text as it is, spelling included.
        return USBResult(QStringLiteral("Usnupported analog channel function"), USBResult::Failure);
    default:
        // Example: code 7 gives "Instruction stream was corrupted (unexpected return value [7])".
        return USBResult(
            QStringLiteral("Instruction stream was corrupted (unexpected return value [%1])")
                .arg(code),
            USBResult::Failure);
    }
}

int VelmoraDriverCommRequest::getExpectedReturnDataCount() const
{
    // Q_ASSERT_X checks only in debug builds. In a release build an unknown code goes on to
    // expectedReturnDataCount and gets 0.
    Q_ASSERT_X(isKnownInstruction(m_instructionCode), "src\\VelmoraDriverCommRequest, line 93",
               "0");
    return expectedReturnDataCount(m_instructionCode);
}

int VelmoraDriverCommRequest::id() const
{
    return m_requestId;
}

bool VelmoraDriverCommRequest::isKnownInstruction(int instructionCode)
{
    // There are two contiguous ranges: 0x20-0x2A for writes and commands, and 0x40-0x48 for reads.
    // A code between them, such as 0x30, is unknown.
    return (instructionCode >= WriteInputInterface && instructionCode <= Instruction2A) ||
           (instructionCode >= ReadInputInterface && instructionCode <= ReadExtModules);
}

int VelmoraDriverCommRequest::expectedReturnDataCount(int instructionCode)
{
    switch (instructionCode) {
    // Each read returns its block in the byte size its block class decodes, for example 4 for
    // ReadAnalogMux and 2 for ReadAnalogVoltageRange, so the length checks in fromBytes match.
    case ReadInputInterface:
        return VelmoraDriverInputInterface::ByteCount;
    case ReadAnalogVoltageRange:
        return VelmoraDriverAnalogVoltageRange::ByteCount;
    case ReadAnalogMux:
        return VelmoraDriverAnalogMUX::ByteCount;
    case ReadPwm:
        return VelmoraDriverPWM::ByteCount;
    case ReadDac:
        return VelmoraDriverDAC::ByteCount;
    case ReadSampling:
        return VelmoraDriverSampling::ByteCount;
    case ReadBusTest:
        return VelmoraDriverEBITest::ByteCount;
    case ReadUserData:
        return VelmoraDriverUserData::ByteCount;
    case ReadExtModules:
        return VelmoraDriverExtModule::ByteCount;
    default:
        // Every write instruction and the start and stop commands are acknowledged without data.
        return 0;
    }
}

quint8 VelmoraDriverCommRequest::clearCountersMask(const QString& counterName)
{
    // Names must match exactly and case-sensitively: "ClearEvent2" gives 32, while "clearevent2"
    // gives 0.
    if (counterName == QLatin1String("ClearQuad1"))
        return ClearQuadrature1;
    if (counterName == QLatin1String("ClearQuad2"))
        return ClearQuadrature2;
    if (counterName == QLatin1String("ClearEvent1"))
        return ClearEvent1;
    if (counterName == QLatin1String("ClearEvent2"))
        return ClearEvent2;
    return 0;
}
