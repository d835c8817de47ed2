#pragma once

#include <QString>

// Result of a device status query: 0 connected and answering, 1 not open, 2 the query failed.
struct USBDeviceStatus {
    int code = 1;
    int receiveQueue = 0;
    int transmitQueue = 0;
    QString message;
};
