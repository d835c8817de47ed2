#pragma once

#include "usb/USBResult.h"

#include <QByteArray>

// One request to the instrument: a command byte, its data, and the reply it expects.
class USBICommRequest
{
public:
    virtual ~USBICommRequest() = default;
    // Written without acknowledgements and without reply (the expected reply count is then 0).
    virtual bool isRaw() const = 0;
    virtual quint8 command() const = 0;
    virtual QByteArray data() const = 0;
    virtual void setReceivedData(const QByteArray& data) = 0;
    virtual QByteArray receivedData() const = 0;
    // Turns one status byte from the instrument into a result.
    virtual USBResult checkReply(quint8 code) const = 0;
    virtual int getExpectedReturnDataCount() const = 0;
    virtual int id() const = 0;
};
