#pragma once

#include "usb/USBICommRequest.h"

#include <QByteArray>

// Which command table applies: the bootloader's own bytes or the ones the application firmware
// accepts (the program uses the latter also while the instrument runs its bootloader).
enum class BootloaderTarget { BootloaderMode = 0, ApplicationMode = 1 };

// The logical actions of the bootloader command set (the numbers are the table's rows).
enum class BootloaderAction {
    ExitBootloader = 0,
    EnterBootloader = 1,
    Reserved = 2,
    Clear = 3,
    WriteBuffer = 4,
    ReadBuffer = 5,
    SetPage = 6,
    GetPageSize = 7,
    LoadSignature = 8,
    LoadPage = 9,
    ProgramPage = 10,
    StoreSignature = 11,
    Unlock = 12
};

// One request of the bootloader command set. The command byte comes from the table of the
// target; ReadBuffer takes the page size (16 bits on the link) as its argument and expects the
// page and two 0xFF bytes.
class BootloaderCommRequest : public USBICommRequest
{
public:
    BootloaderCommRequest(BootloaderTarget target, BootloaderAction action, int argument = 0);
    ~BootloaderCommRequest() override;

    bool isRaw() const override;
    quint8 command() const override;
    QByteArray data() const override;
    void setReceivedData(const QByteArray& data) override;
    // The page of a ReadBuffer reply: its first page-size bytes. Empty unless exactly page size
    // + 2 bytes were received.
    QByteArray receivedData() const override;
    USBResult checkReply(quint8 code) const override;
    int getExpectedReturnDataCount() const override;
    int id() const override;

    void setData(const QByteArray& data);
    BootloaderAction action() const { return m_action; }
    BootloaderTarget target() const { return m_target; }
    // All bytes received, including the two after a page.
    QByteArray rawReceivedData() const { return m_receivedData; }
    // The page size of a GetPageSize reply (big-endian); -1 when this is no such request or the
    // reply does not have exactly two bytes.
    int pageSize() const;
    // A ReadBuffer reply of exactly page size + 2 bytes whose last two bytes are 0xFF.
    bool isPageDataValid() const;

    // The command byte of an action in a table; 0 for a pair outside the tables.
    static quint8 commandByte(BootloaderTarget target, BootloaderAction action);
    // The acknowledgement check for one status byte from the instrument.
    static USBResult acknowledgement(quint8 status);

private:
    QByteArray m_data;
    QByteArray m_receivedData;
    quint8 m_command = 0;
    BootloaderAction m_action;
    BootloaderTarget m_target;
    int m_pageSize = 0;
    int m_requestId = 0;
};
