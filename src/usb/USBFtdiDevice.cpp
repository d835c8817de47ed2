/*
 * Drives one instrument through the USB-chip library's handle. Listing creates entries without a
 * handle, and open() claims one by enumeration index. It checks that the serial number in the
 * chip's EEPROM parses and matches the listed one, then configures the line, and stores the handle
 * only once every step has succeeded. Byte transfers throw USBResult when they fail. The other
 * operations return one. programEEPROM() works on a closed entry and opens and closes its own
 * handle.
 */
#include "usb/USBFtdiDevice.h"

#include <QElapsedTimer>
#include <QThread>

#include <climits>
#include <cstring>

namespace {

// Maps a library status to its text by table index; any status past the table's end gives "Unknown
// error".
const char* statusText(quint32 status)
{
    static const char* const texts[] = {
        "Valid",
        "Invalid handle",
        "Device not found",
        "Device not opened",
        "Communication error",
        "Insufficient resources",
        "Invalid parameter",
        "Invalid BAUD rate",
        "Unable to erase",
        "Unable to write",
        "Unable to write",
        "Unable to read EEPROM",
        "Unable to write EEPROM",
        "Unable to erase EEPROM",
        "EEPROM not present",
        "EEPROM not programmed",
        "Invalid arguments",
        "Unsupported devices",
    };
    if (status < sizeof texts / sizeof texts[0])
        return texts[status];
    return "Unknown error";
}

USBResult failure(const char* message)
{
    return USBResult(QString::fromLatin1(message), USBResult::Failure);
}

// Latin-1 into a fixed, zero-terminated buffer; characters above 0xFF become 0.
void copyLatin1(char* target, int maxChars, const QString& source)
{
    // Callers pass the buffer size minus one, so the terminator written after the n copied
    // characters still fits: with maxChars 3 and "abcd", "abc" and a 0 fill all four bytes.
    const int n = qMin(maxChars, source.size());
    for (int i = 0; i < n; ++i) {
        const ushort c = source.at(i).unicode();
        target[i] = c > 0xFF ? char(0) : char(c);
    }
    target[n] = 0;
}

// The same prepared header goes into both EEPROM reads, in open() and programEEPROM().
ftdi::ProgramData preparedProgramData()
{
    ftdi::ProgramData data;
    data.signature1 = 0;
    data.signature2 = 0xFFFFFFFF;
    data.version = 2;
    return data;
}

} // namespace

USBFtdiDevice::USBFtdiDevice(int index, quint32 type, quint32 id, quint32 locationId,
                             const QString& serialNumber, const QString& description,
                             ftdi::Handle handle)
    : USBDevice(index, type, id, locationId, serialNumber, description)
    , m_handle(handle)
{
}

// Unlike failure(), success also carries the table text as its message.
USBResult USBFtdiDevice::resultFromStatus(quint32 status)
{
    if (status == ftdi::Ok)
        return USBResult(QString::fromLatin1(statusText(status)), USBResult::Success);
    return failure(statusText(status));
}

bool USBFtdiDevice::isOpen() const
{
    return m_handle != nullptr;
}

// The access flag is copied too, so a copy taken for the instrument list keeps reporting missing
// rights.
std::shared_ptr<USBFtdiDevice> USBFtdiDevice::copyWithHandle(ftdi::Handle handle) const
{
    auto copy = std::make_shared<USBFtdiDevice>(m_index, m_type, m_id, m_locationId, m_serialNumber,
                                                m_description, handle);
    copy->setAccessible(m_accessible);
    return copy;
}

std::shared_ptr<USBDevice> USBFtdiDevice::clone() const
{
    return copyWithHandle(m_handle);
}

std::shared_ptr<USBDevice> USBFtdiDevice::closedCopy() const
{
    return copyWithHandle(nullptr);
}

// Without a handle the default code 1 comes back; a failed library query gives code 2 with its
// message; queue sizes are clamped to INT_MAX before the narrowing cast.
USBDeviceStatus USBFtdiDevice::status() const
{
    USBDeviceStatus result;
    if (!m_handle)
        return result;
    quint32 rx = 0;
    quint32 tx = 0;
    quint32 events = 0;
    const quint32 status = ftdi::library().getStatus(m_handle, &rx, &tx, &events);
    if (status != ftdi::Ok) {
        result.code = 2;
        result.message = resultFromStatus(status).message();
        return result;
    }
    result.code = 0;
    result.receiveQueue = int(qMin<quint32>(rx, INT_MAX));
    result.transmitQueue = int(qMin<quint32>(tx, INT_MAX));
    return result;
}

quint32 USBFtdiDevice::purge()
{
    return ftdi::library().purge(m_handle, ftdi::PurgeRx | ftdi::PurgeTx);
}

// The handle goes into m_handle only at the end, so isOpen() stays false after any failure.
USBResult USBFtdiDevice::open()
{
    if (m_handle)
        return failure("Device already open");

    ftdi::Library& lib = ftdi::library();
    ftdi::Handle handle = nullptr;
    quint32 status = lib.open(m_index, &handle);
    if (status != ftdi::Ok) {
        // A handle the library handed back despite the failure is closed so it does not leak.
        if (handle)
            lib.close(handle);
        // Listed without access rights and still refused: tell the user what to do about it.
        if (!m_accessible && status == ftdi::DeviceNotOpened)
            return USBResult(noAccessText(), USBResult::Failure);
        return resultFromStatus(status);
    }

    // A failed EEPROM read leaves the serial number empty, which never parses as valid.
    ftdi::ProgramData data = preparedProgramData();
    QString serialNumber;
    if (lib.eepromRead(handle, &data) == ftdi::Ok)
        serialNumber = QString::fromLatin1(
            data.serialNumber, int(qstrnlen(data.serialNumber, sizeof data.serialNumber)));
    const USBSerialNumber serial = USBSerialNumber::parse(serialNumber);
    if (!serial.valid) {
        lib.close(handle);
        return failure("Unknown USB serial number");
    }
    // The index may have moved on to another instrument since the enumeration (a re-plug, a
    // device that went away): never open one other than the listed one.
    if (!m_serialNumber.isEmpty() && serialNumber != m_serialNumber) {
        lib.close(handle);
        return failure("Device not found");
    }

    // Closes the handle on the first failing setting and passes the status on, so each early
    // return leaves nothing open.
    auto step = [&](quint32 stepStatus) {
        if (stepStatus != ftdi::Ok)
            lib.close(handle);
        return stepStatus;
    };
    if ((status = step(lib.setBaudRate(handle, 500000))) != ftdi::Ok)
        return resultFromStatus(status);
    const quint16 flow = serial.hardwareFlowControl ? ftdi::FlowRtsCts : ftdi::FlowNone;
    if ((status = step(lib.setFlowControl(handle, flow, 0, 0))) != ftdi::Ok)
        return resultFromStatus(status);
    if ((status = step(lib.setDataCharacteristics(handle, ftdi::Bits8, ftdi::StopBits1,
                                                  ftdi::ParityEven))) != ftdi::Ok)
        return resultFromStatus(status);
    if ((status = step(lib.setLatencyTimer(handle, 1))) != ftdi::Ok)
        return resultFromStatus(status);
    if ((status = step(lib.setUsbParameters(handle, 8192, 256))) != ftdi::Ok)
        return resultFromStatus(status);

    m_handle = handle;
    return USBResult();
}

// Returns success whether or not a handle was open, so a repeated close is harmless.
USBResult USBFtdiDevice::close()
{
    if (m_handle)
        ftdi::library().close(m_handle);
    m_handle = nullptr;
    return USBResult();
}

void USBFtdiDevice::writeByte(char byte)
{
    write(QByteArray(1, byte));
}

int USBFtdiDevice::write(const QByteArray& data)
{
    // An empty write returns 0 before the handle is checked, so it succeeds even on a closed
    // device.
    if (data.isEmpty())
        return 0;
    if (!m_handle)
        throw failure("Device not open");
    quint32 written = 0;
    const quint32 status =
        ftdi::library().write(m_handle, data.constData(), quint32(data.size()), &written);
    if (status != ftdi::Ok)
        throw resultFromStatus(status);
    // A short count means the write timeout ran out; it throws instead of returning a partial
    // count.
    if (written < quint32(data.size()))
        throw failure("Communication timed out");
    return int(written);
}

QByteArray USBFtdiDevice::read(int count)
{
    if (!m_handle)
        throw failure("Device not open");
    QByteArray result;
    if (count <= 0)
        return result;
    result.reserve(count);
    char buffer[ReadBufferSize];
    // Reads in pieces of at most ReadBufferSize: a count of 2500 asks for 1000, 1000, then 500. A
    // short piece throws, and the bytes already gathered are dropped.
    while (result.size() < count) {
        const quint32 wanted = quint32(qMin(ReadBufferSize, count - result.size()));
        quint32 got = 0;
        const quint32 status = ftdi::library().read(m_handle, buffer, wanted, &got);
        if (status != ftdi::Ok)
            throw resultFromStatus(status);
        if (got < wanted)
            throw failure("Communication timed out");
        result.append(buffer, int(got));
    }
    return result;
}

// No handle check: a closed device reaches the library with a null handle and throws whatever
// status comes back.
int USBFtdiDevice::bytesAvailable()
{
    quint32 rx = 0;
    const quint32 status = ftdi::library().getQueueStatus(m_handle, &rx);
    if (status != ftdi::Ok)
        throw resultFromStatus(status);
    return int(qMin<quint32>(rx, INT_MAX));
}

// Polls the modem status until the transmitter-empty bit is set. It returns false on timeout or
// when the status cannot be read.
bool USBFtdiDevice::waitUntilSent(int timeoutMs)
{
    if (!m_handle)
        return false;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        quint32 modem = 0;
        if (ftdi::library().getModemStatus(m_handle, &modem) != ftdi::Ok)
            return false;
        if (modem & ftdi::LineTransmitterEmpty)
            return true;
        if (timer.hasExpired(timeoutMs))
            return false;
        // A few bytes at 500000 baud take well under a millisecond.
        QThread::usleep(200);
    }
}

void USBFtdiDevice::setRequestTimeouts()
{
    ftdi::library().setTimeouts(m_handle, 1000, 1000);
}

// Same call as setRequestTimeouts(), but the first timeout is 50 ms instead of 1000.
void USBFtdiDevice::setStreamTimeouts()
{
    ftdi::library().setTimeouts(m_handle, 50, 1000);
}

// Opens its own handle by index, so it refuses an entry that already holds one.
USBResult USBFtdiDevice::programEEPROM(const USBIdentityInfo& info)
{
    if (m_handle)
        return failure("Already open.");

    ftdi::Library& lib = ftdi::library();
    ftdi::Handle handle = nullptr;
    quint32 status = lib.open(m_index, &handle);
    if (status != ftdi::Ok) {
        if (handle)
            lib.close(handle);
        return resultFromStatus(status);
    }

    ftdi::ProgramData data = preparedProgramData();
    status = lib.eepromRead(handle, &data);
    // When the read fails nothing is programmed and the read's status is returned. Otherwise the
    // description, serial number and power settings are overwritten, each string cut to fit its
    // field.
    if (status == ftdi::Ok) {
        copyLatin1(data.description, sizeof data.description - 1, info.description);
        copyLatin1(data.serialNumber, sizeof data.serialNumber - 1, info.serialNumber);
        data.maxPower = info.maxPower;
        data.selfPowered = info.selfPowered;
        data.serNumEnableR = true;
        data.cbus0 = 4;
        data.riIsD2XX = true;
        status = lib.eepromProgram(handle, &data);
    }
    // Closed on both paths, so the entry is left without a handle as it came in.
    lib.close(handle);
    return resultFromStatus(status);
}
