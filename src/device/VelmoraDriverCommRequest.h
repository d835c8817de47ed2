#pragma once

#include "usb/USBICommRequest.h"

#include <QByteArray>
#include <QString>

// One instruction to the instrument: the instruction byte, its data and, after the exchange, the
// reply data. The instrument acknowledges every instruction with a reply code.
class VelmoraDriverCommRequest : public USBICommRequest
{
public:
    enum Instruction {
        WriteInputInterface = 0x20,
        WriteAnalogVoltageRange = 0x21,
        WriteAnalogMux = 0x22,
        WritePwm = 0x23,
        WriteDac = 0x24,
        // Its data is the sampling block.
        StartAcquisition = 0x25,
        // Known to the instrument; this program does not send it.
        Instruction26 = 0x26,
        // Its data is one byte of ClearCounterBit values.
        ClearCounters = 0x27,
        WriteUserData = 0x28,
        StopAcquisition = 0x29,
        // Known to the instrument; this program does not send it.
        Instruction2A = 0x2A,
        ReadInputInterface = 0x40,
        ReadAnalogVoltageRange = 0x41,
        ReadAnalogMux = 0x42,
        ReadPwm = 0x43,
        ReadDac = 0x44,
        ReadSampling = 0x45,
        ReadBusTest = 0x46,
        ReadUserData = 0x47,
        ReadExtModules = 0x48
    };

    // Bits of the clear-counters data byte (the counter bits of the input interface).
    enum ClearCounterBit {
        ClearQuadrature1 = 4,
        ClearQuadrature2 = 8,
        ClearEvent1 = 16,
        ClearEvent2 = 32
    };

    // Reply codes with a meaning of their own; any other non-zero code means a corrupted stream.
    enum ReplyCode {
        ReplySuccess = 0,
        ReplyUnknownInstruction = 1,
        ReplyBusy = 2,
        ReplyBadFunction = 100
    };

    explicit VelmoraDriverCommRequest(int instructionCode);
    ~VelmoraDriverCommRequest() override;

    bool isRaw() const override;
    quint8 command() const override;
    QByteArray data() const override;
    void setReceivedData(const QByteArray& data) override;
    QByteArray receivedData() const override;
    USBResult checkReply(quint8 code) const override;
    int getExpectedReturnDataCount() const override;
    int id() const override;

    void setData(const QByteArray& data);

    static bool isKnownInstruction(int instructionCode);
    // Reply data size of an instruction; 0 for one that is not part of the command set.
    static int expectedReturnDataCount(int instructionCode);
    // The clear-counters bit for a counter control name ("ClearQuad1" ...); 0 for any other name.
    static quint8 clearCountersMask(const QString& counterName);

private:
    QByteArray m_requestData;
    QByteArray m_receivedData;
    int m_instructionCode = 0;
    int m_requestId = 0;
};
