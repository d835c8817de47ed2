#pragma once

#include <QString>

// An instrument serial number such as QXah00301: prefix "QX", flow control (a/b), variant (h/p),
// device id (3 digits), device version (2 digits) and, in the long form, a sequence number.
struct USBSerialNumber {
    bool valid = false;
    int variant = 0;
    bool hardwareFlowControl = false;
    int deviceId = 0;
    int deviceVersion = 0;
    int sequenceNumber = 0;

    static USBSerialNumber parse(const QString& serialNumber);
};
