#include "ftdi/LibftdiStatus.h"

#include <libusb.h>

namespace ftdi {
namespace LibftdiStatus {

namespace {

// ftdi_read_data and ftdi_write_data when the context has no open device.
constexpr int TransferNoDevice = -666;

} // namespace

Status fromLibusb(int result)
{
    if (result >= 0)
        return Ok;
    switch (result) {
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_INTERRUPTED:
        return IoError;
    case LIBUSB_ERROR_INVALID_PARAM:
        return InvalidParameter;
    case LIBUSB_ERROR_ACCESS:
    case LIBUSB_ERROR_BUSY:
        return DeviceNotOpened;
    case LIBUSB_ERROR_NOT_FOUND:
        return DeviceNotFound;
    case LIBUSB_ERROR_NO_MEM:
        return InsufficientResources;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return NotSupported;
    default:
        return OtherError;
    }
}

Status fromTransfer(int result)
{
    if (result >= 0)
        return Ok;
    if (result == TransferNoDevice)
        return DeviceNotOpened;
    return fromLibusb(result);
}

Status fromOpen(int result)
{
    switch (result) {
    case 0:
        return Ok;
    case -3:  // configuration refused: the kernel's serial driver still holds the device
    case -4:  // libusb_open failed: no permission on the device node
    case -5:  // interface already claimed by another program
    case -8:  // no permission to detach the kernel driver
    case -11: // detaching the kernel driver failed
        return DeviceNotOpened;
    case -6:  // reset failed
    case -7:  // setting the initial baud rate failed
    case -9:  // device descriptor unreadable
    case -10: // configuration descriptor unreadable
    case -12: // configuration unreadable
        return IoError;
    default:
        return OtherError;
    }
}

Status fromControl(int result, int unavailableCode)
{
    if (result == 0)
        return Ok;
    if (result == unavailableCode)
        return DeviceNotOpened;
    return IoError;
}

} // namespace LibftdiStatus
} // namespace ftdi
