#pragma once

#include "ftdi/FtdiLibrary.h"
#include "usb/USBDevice.h"

// A device behind the USB-chip library.
class USBFtdiDevice : public USBDevice
{
public:
    // Largest single read the chip library is asked for; longer reads go in pieces.
    static constexpr int ReadBufferSize = 1000;

    USBFtdiDevice(int index, quint32 type, quint32 id, quint32 locationId,
                  const QString& serialNumber, const QString& description,
                  ftdi::Handle handle = nullptr);

    bool isOpen() const override;
    std::shared_ptr<USBDevice> clone() const override;
    std::shared_ptr<USBDevice> closedCopy() const override;
    USBDeviceStatus status() const override;
    quint32 purge() override;
    USBResult open() override;
    USBResult close() override;
    void writeByte(char byte) override;
    int write(const QByteArray& data) override;
    QByteArray read(int count) override;
    int bytesAvailable() override;
    void setRequestTimeouts() override;
    void setStreamTimeouts() override;
    USBResult programEEPROM(const USBIdentityInfo& info) override;
    bool waitUntilSent(int timeoutMs) override;

    // The result for a chip library status: success for 0, code 2 with the table's message else.
    static USBResult resultFromStatus(quint32 status);

private:
    std::shared_ptr<USBFtdiDevice> copyWithHandle(ftdi::Handle handle) const;

    ftdi::Handle m_handle;
};
