#pragma once

#include "ftdi/FtdiLibrary.h"

namespace ftdi {

// How libusb and libftdi results become the chip library's status numbers (and so the messages
// the user sees). libftdi numbers its failures per call, hence one function per kind of call.
namespace LibftdiStatus {

// libusb's result of a transfer (0 or a negative LIBUSB_ERROR_*), as seen during I/O: a device
// that is gone is a communication error here.
Status fromLibusb(int result);

// ftdi_read_data / ftdi_write_data: the byte count, libftdi's "no device open" (-666), or a libusb
// error.
Status fromTransfer(int result);

// ftdi_usb_open_dev.
Status fromOpen(int result);

// The configuration calls (baud rate, line, flow control, latency, purge, modem status, EEPROM):
// 0, libftdi's "USB device unavailable" code of that call, or a failed control transfer.
Status fromControl(int result, int unavailableCode);

} // namespace LibftdiStatus

} // namespace ftdi
