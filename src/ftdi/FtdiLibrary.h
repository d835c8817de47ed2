#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstring>
#include <memory>

// Our own interface to the USB-chip library: the calls the device access layer makes, with the
// library's status numbers. One process-wide library object is chosen at start (simulated bus or
// real hardware through libftdi).
namespace ftdi {

// Status numbers of the chip library; their meaning is fixed by the device access layer's message
// table, the names are ours.
enum Status : quint32 {
    Ok = 0,
    InvalidHandle = 1,
    DeviceNotFound = 2,
    DeviceNotOpened = 3,
    IoError = 4,
    InsufficientResources = 5,
    InvalidParameter = 6,
    InvalidBaudRate = 7,
    NotOpenedForErase = 8,
    NotOpenedForWrite = 9,
    FailedToWrite = 10,
    EepromReadFailed = 11,
    EepromWriteFailed = 12,
    EepromEraseFailed = 13,
    EepromNotPresent = 14,
    EepromNotProgrammed = 15,
    InvalidArgs = 16,
    NotSupported = 17,
    OtherError = 18,
};

// Opaque handle of an open device; null when not open.
struct HandleTag;
using Handle = HandleTag*;

// What an enumeration entry carries for a device that another program holds open: not null, so the
// device counts as open, yet no call of ours accepts it.
inline Handle foreignHandle()
{
    return reinterpret_cast<Handle>(~quintptr(0));
}

// Flags of a device information entry.
enum DeviceFlag : quint32 {
    FlagOpened = 0x1,
    FlagHiSpeed = 0x2,
    // Ours: this user may not open the device (no access rights to its USB node). The strings
    // come from what the system tells everyone about the device.
    FlagNoAccess = 0x100,
};

// Modem status as the chip reports it: modem lines in the low byte, line status in the next.
enum ModemStatusBit : quint32 {
    ModemCts = 0x0010,
    ModemDsr = 0x0020,
    LineTransmitterEmpty = 0x4000, // the transmitter and its holding register are empty
};

// Line settings as the library numbers them.
enum : quint8 {
    Bits8 = 8,
    Bits7 = 7,
    StopBits1 = 0,
    StopBits2 = 2,
    ParityNone = 0,
    ParityOdd = 1,
    ParityEven = 2,
    ParityMark = 3,
    ParitySpace = 4,
};

enum : quint16 {
    FlowNone = 0x0000,
    FlowRtsCts = 0x0100,
    FlowDtrDsr = 0x0200,
    FlowXonXoff = 0x0400,
};

enum : quint32 {
    PurgeRx = 1,
    PurgeTx = 2,
};

// Copies source into a fixed text field of size bytes, cut to fit, always zero-terminated.
inline void copyText(char* target, size_t size, const QByteArray& source)
{
    const size_t n = qMin(size - 1, size_t(source.size()));
    std::memcpy(target, source.constData(), n);
    target[n] = 0;
}

// One entry of the device information list.
struct DeviceInfoNode {
    quint32 flags = 0;
    quint32 type = 0;
    quint32 id = 0; // vendor id << 16 | product id
    quint32 locId = 0;
    char serialNumber[16] = {};
    char description[64] = {};
    Handle handle = nullptr;
};

// The EEPROM program-data record (version 2 fields that matter to us).
struct ProgramData {
    quint32 signature1 = 0;
    quint32 signature2 = 0xFFFFFFFF;
    quint32 version = 2;
    quint16 vendorId = 0x0403;
    quint16 productId = 0x6001;
    char manufacturer[32] = {};
    char manufacturerId[16] = {};
    char description[64] = {};  // up to 63 characters and the terminating zero
    char serialNumber[17] = {}; // up to 16 characters and the terminating zero
    quint16 maxPower = 0;
    bool selfPowered = false;
    bool remoteWakeup = false;
    bool serNumEnableR = false; // R series: serial number enabled
    quint8 cbus0 = 0;           // R series: CBUS0 function
    bool riIsD2XX = false;      // R series: load the D2XX driver rather than the VCP driver
};

class Library
{
public:
    virtual ~Library() = default;

    virtual Status createDeviceInfoList(quint32* count) = 0;
    // Fills at most *count entries of the list made by createDeviceInfoList; *count becomes the
    // number filled.
    virtual Status getDeviceInfoList(DeviceInfoNode* list, quint32* count) = 0;
    virtual Status open(int index, Handle* handle) = 0;
    virtual Status close(Handle handle) = 0;
    virtual Status eepromRead(Handle handle, ProgramData* data) = 0;
    virtual Status eepromProgram(Handle handle, const ProgramData* data) = 0;
    virtual Status setBaudRate(Handle handle, quint32 baud) = 0;
    virtual Status setDataCharacteristics(Handle handle, quint8 wordLength, quint8 stopBits,
                                          quint8 parity) = 0;
    virtual Status setFlowControl(Handle handle, quint16 mode, char xon, char xoff) = 0;
    virtual Status setLatencyTimer(Handle handle, quint8 milliseconds) = 0;
    virtual Status setUsbParameters(Handle handle, quint32 inTransferSize,
                                    quint32 outTransferSize) = 0;
    virtual Status setTimeouts(Handle handle, quint32 readMs, quint32 writeMs) = 0;
    virtual Status purge(Handle handle, quint32 mask) = 0;
    // Waits up to the read timeout for toRead bytes; *bytesRead tells how many came.
    virtual Status read(Handle handle, void* buffer, quint32 toRead, quint32* bytesRead) = 0;
    virtual Status write(Handle handle, const void* buffer, quint32 toWrite,
                         quint32* bytesWritten) = 0;
    virtual Status getQueueStatus(Handle handle, quint32* rxBytes) = 0;
    virtual Status getStatus(Handle handle, quint32* rxBytes, quint32* txBytes,
                             quint32* eventStatus) = 0;
    // Asks the chip for its modem and line status (ModemStatusBit).
    virtual Status getModemStatus(Handle handle, quint32* status) = 0;
};

// The process-wide library object. Until one is installed, a library that sees no devices is used.
Library& library();
void setLibrary(std::shared_ptr<Library> library);

} // namespace ftdi
