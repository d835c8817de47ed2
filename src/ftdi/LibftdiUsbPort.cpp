#include "ftdi/LibftdiUsbPort.h"

#include "ftdi/LibftdiChip.h"
#include "ftdi/LibftdiEeprom.h"
#include "ftdi/LibftdiStatus.h"

#include <ftdi.h>

#include <QByteArray>
#include <QVector>

#include <climits>

namespace ftdi {

namespace {

// Largest transfer size libftdi and the chips take.
constexpr quint32 MaxChunkSize = 64 * 1024;

unsigned char* bytes(char* data)
{
    return reinterpret_cast<unsigned char*>(data);
}

const unsigned char* bytes(const char* data)
{
    return reinterpret_cast<const unsigned char*>(data);
}

QByteArray text(const char* buffer, size_t size)
{
    return QByteArray(buffer, int(qstrnlen(buffer, uint(size))));
}

} // namespace

LibftdiUsbPort::LibftdiUsbPort(ftdi_context* context, quint32 chipType, quint32 writeTimeoutMs)
    : m_context(context)
    , m_chipType(chipType)
{
    if (m_context) {
        m_context->usb_read_timeout = PollTimeoutMs;
        setWriteTimeout(writeTimeoutMs);
    }
}

LibftdiUsbPort::~LibftdiUsbPort()
{
    close();
    if (m_context)
        ftdi_free(m_context);
}

void LibftdiUsbPort::close()
{
    if (m_context && m_open)
        ftdi_usb_close(m_context);
    m_open = false;
}

Status LibftdiUsbPort::readAvailable(char* buffer, int size, int* got)
{
    if (!got)
        return InvalidParameter;
    *got = 0;
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (size <= 0)
        return Ok;
    if (!buffer)
        return InvalidParameter;
    // Returns after the first USB packet that carries no data, i.e. within a latency period.
    const int result = ftdi_read_data(m_context, bytes(buffer), size);
    if (result < 0)
        return LibftdiStatus::fromTransfer(result);
    *got = qMin(result, size);
    return Ok;
}

Status LibftdiUsbPort::write(const char* data, int size, int* written)
{
    if (!written)
        return InvalidParameter;
    *written = 0;
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (size > 0 && !data)
        return InvalidParameter;
    // One transfer per call, so that a timeout loses no count: what went before is known.
    while (*written < size) {
        const int chunk = qMin(m_writeChunk, size - *written);
        const int result = ftdi_write_data(m_context, bytes(data + *written), chunk);
        if (result < 0) {
            if (LibftdiStatus::fromTransfer(result) == DeviceNotOpened)
                return DeviceNotOpened;
            // libftdi does not say why the transfer failed: the chip would not take the data in
            // time (flow control holding it off), or the device is gone. Only the latter is an
            // error; the former shows as a short count.
            quint16 modem = 0;
            return pollModemStatus(&modem) == Ok ? Ok : IoError;
        }
        *written += qMin(result, chunk);
        if (result < chunk)
            return Ok;
    }
    return Ok;
}

Status LibftdiUsbPort::purge(bool receive, bool transmit)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (receive && transmit)
        return LibftdiStatus::fromControl(ftdi_tcioflush(m_context), -3);
    if (receive)
        return LibftdiStatus::fromControl(ftdi_tciflush(m_context), -2);
    if (transmit)
        return LibftdiStatus::fromControl(ftdi_tcoflush(m_context), -2);
    return Ok;
}

Status LibftdiUsbPort::setBaudRate(quint32 baud)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (baud == 0 || baud > quint32(INT_MAX) / 4)
        return InvalidBaudRate;
    const int result = ftdi_set_baudrate(m_context, int(baud));
    if (result == -1) // not reachable within the chip's tolerance
        return InvalidBaudRate;
    return LibftdiStatus::fromControl(result, -3);
}

Status LibftdiUsbPort::setLineProperties(quint8 wordLength, quint8 stopBits, quint8 parity)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if ((wordLength != Bits7 && wordLength != Bits8) ||
        (stopBits != StopBits1 && stopBits != StopBits2) || parity > ParitySpace)
        return InvalidParameter;
    // The library's numbers for these settings are the chip's, as libftdi's are.
    const int result =
        ftdi_set_line_property(m_context, ftdi_bits_type(wordLength), ftdi_stopbits_type(stopBits),
                               ftdi_parity_type(parity));
    return LibftdiStatus::fromControl(result, -2);
}

Status LibftdiUsbPort::setFlowControl(quint16 mode, char xon, char xoff)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    int result = 0;
    switch (mode) {
    case FlowNone:
        result = ftdi_setflowctrl(m_context, SIO_DISABLE_FLOW_CTRL);
        break;
    case FlowRtsCts:
        result = ftdi_setflowctrl(m_context, SIO_RTS_CTS_HS);
        break;
    case FlowDtrDsr:
        result = ftdi_setflowctrl(m_context, SIO_DTR_DSR_HS);
        break;
    case FlowXonXoff:
        result = ftdi_setflowctrl_xonxoff(m_context, static_cast<unsigned char>(xon),
                                          static_cast<unsigned char>(xoff));
        break;
    default:
        return InvalidParameter;
    }
    return LibftdiStatus::fromControl(result, -2);
}

Status LibftdiUsbPort::setModemLines(bool dtr, bool rts)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    return LibftdiStatus::fromControl(ftdi_setdtr_rts(m_context, dtr ? 1 : 0, rts ? 1 : 0), -2);
}

Status LibftdiUsbPort::setLatencyTimer(quint8 milliseconds)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (milliseconds == 0)
        return InvalidParameter;
    return LibftdiStatus::fromControl(ftdi_set_latency_timer(m_context, milliseconds), -3);
}

Status LibftdiUsbPort::setChunkSizes(quint32 inSize, quint32 outSize)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    if (inSize == 0 || outSize == 0 || inSize > MaxChunkSize || outSize > MaxChunkSize)
        return InvalidParameter;
    // libftdi keeps at most one IN transfer of received bytes; resizing drops them, which only
    // matters while data flows, and the device layer sets this right after opening.
    if (ftdi_read_data_set_chunksize(m_context, inSize) != 0)
        return InsufficientResources;
    if (ftdi_write_data_set_chunksize(m_context, outSize) != 0)
        return InvalidParameter;
    m_writeChunk = int(outSize);
    return Ok;
}

Status LibftdiUsbPort::setWriteTimeout(quint32 milliseconds)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    // libusb waits forever on 0; a zero timeout here means "do not wait", the shortest we have.
    m_context->usb_write_timeout = int(qBound<quint32>(1, milliseconds, INT_MAX));
    return Ok;
}

Status LibftdiUsbPort::pollModemStatus(quint16* status)
{
    if (!status)
        return InvalidParameter;
    *status = 0;
    if (!m_context || !m_open)
        return DeviceNotOpened;
    unsigned short value = 0;
    const Status result = LibftdiStatus::fromControl(ftdi_poll_modem_status(m_context, &value), -2);
    if (result == Ok)
        *status = value;
    return result;
}

Status LibftdiUsbPort::readEepromImage(quint8* image, int* size)
{
    const int result = ftdi_read_eeprom(m_context);
    if (result == -2)
        return DeviceNotOpened;
    if (result != 0)
        return EepromReadFailed;
    // libftdi guesses the size from the image; -1 means it found the EEPROM blank.
    int eepromSize = -1;
    if (ftdi_get_eeprom_value(m_context, CHIP_SIZE, &eepromSize) != 0 || eepromSize <= 0)
        return EepromNotProgrammed;
    if (eepromSize > LibftdiEeprom::MaxImageSize ||
        ftdi_get_eeprom_buf(m_context, image, LibftdiEeprom::MaxImageSize) != 0)
        return EepromReadFailed;
    *size = eepromSize;
    return Ok;
}

Status LibftdiUsbPort::readEeprom(ProgramData* data)
{
    if (!data)
        return InvalidParameter;
    if (!m_context || !m_open)
        return DeviceNotOpened;
    quint8 image[LibftdiEeprom::MaxImageSize] = {};
    int size = 0;
    if (const Status status = readEepromImage(image, &size))
        return status;
    return LibftdiEeprom::decode(image, sizeof image, size, m_chipType, data);
}

Status LibftdiUsbPort::programEeprom(const ProgramData& data)
{
    if (!m_context || !m_open)
        return DeviceNotOpened;
    // Start from what the chip holds so that settings the record does not carry stay as they
    // are; an image we cannot vouch for is replaced by libftdi's defaults for the chip instead of
    // being handed to its decoder.
    quint8 image[LibftdiEeprom::MaxImageSize] = {};
    int size = 0;
    ProgramData current;
    const bool readable =
        readEepromImage(image, &size) == Ok &&
        LibftdiEeprom::decode(image, sizeof image, size, m_chipType, &current) == Ok &&
        ftdi_eeprom_decode(m_context, 0) == 0;
    if (!readable && ftdi_eeprom_initdefaults(m_context, nullptr, nullptr, nullptr) != 0)
        return EepromWriteFailed;

    const QByteArray manufacturer = text(data.manufacturer, sizeof data.manufacturer);
    const QByteArray description = text(data.description, sizeof data.description);
    const QByteArray serialNumber = text(data.serialNumber, sizeof data.serialNumber);
    if (ftdi_eeprom_set_strings(m_context,
                                manufacturer.isEmpty() ? nullptr : manufacturer.constData(),
                                description.isEmpty() ? nullptr : description.constData(),
                                serialNumber.isEmpty() ? nullptr : serialNumber.constData()) != 0)
        return EepromWriteFailed;

    struct Setting {
        ftdi_eeprom_value name;
        int value;
    };
    QVector<Setting> settings = {
        {VENDOR_ID, data.vendorId},
        {PRODUCT_ID, data.productId},
        {MAX_POWER, data.maxPower},
        {SELF_POWERED, data.selfPowered ? 1 : 0},
        {REMOTE_WAKEUP, data.remoteWakeup ? 1 : 0},
        {USE_SERIAL, data.serNumEnableR && !serialNumber.isEmpty() ? 1 : 0},
    };
    if (m_chipType == LibftdiChip::TypeR) {
        settings.append({CBUS_FUNCTION_0, data.cbus0});
        // libftdi's driver flag means "virtual COM port".
        settings.append({CHANNEL_A_DRIVER, data.riIsD2XX ? 0 : 1});
    }
    for (const Setting& setting : qAsConst(settings)) {
        if (ftdi_set_eeprom_value(m_context, setting.name, setting.value) != 0)
            return EepromWriteFailed;
    }

    const int built = ftdi_eeprom_build(m_context);
    if (built == -1) // the strings do not fit the chip's EEPROM
        return InvalidParameter;
    if (built < 0)
        return EepromWriteFailed;
    const int result = ftdi_write_eeprom(m_context);
    if (result == -2)
        return DeviceNotOpened;
    return result == 0 ? Ok : EepromWriteFailed;
}

} // namespace ftdi
