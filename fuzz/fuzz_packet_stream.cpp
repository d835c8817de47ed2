// Bytes from the instrument into the packet protocol's stream reader: whatever arrives, the reader
// reassembles or rejects it without crashing, asserting or reading out of bounds.
//
// The reader takes its bytes from a plain buffer standing in for the device. The virtual chip
// below a real device adds pacing, locks and a look-up per call (and a copy of what is left after
// every read), which cost far more than the parsing and test nothing of it.

#include "usb/USBDevice.h"
#include "usb/USBPacketProtocol.h"

#include <QCoreApplication>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

// What the instrument sent, read in order; clones share it as clones of an open device share
// its link.
class BufferDevice : public USBDevice
{
public:
    struct Link {
        const char* data = nullptr;
        int size = 0;
        int position = 0;
    };

    BufferDevice()
        : USBDevice(0, 0, 0, 0, QStringLiteral("QXah00301"), QStringLiteral("Strovak-u"))
        , m_pLink(std::make_shared<Link>())
    {
    }

    void load(const char* data, int size) { *m_pLink = Link{data, size, 0}; }
    int left() const { return m_pLink->size - m_pLink->position; }

    bool isOpen() const override { return true; }
    std::shared_ptr<USBDevice> clone() const override
    {
        return std::make_shared<BufferDevice>(*this);
    }
    std::shared_ptr<USBDevice> closedCopy() const override { return clone(); }
    USBDeviceStatus status() const override
    {
        USBDeviceStatus status;
        status.code = 0;
        status.receiveQueue = left();
        return status;
    }
    quint32 purge() override { return 0; }
    USBResult open() override { return USBResult(); }
    USBResult close() override { return USBResult(); }
    void writeByte(char) override {}
    int write(const QByteArray& data) override { return data.size(); }
    QByteArray read(int count) override
    {
        const int n = qBound(0, count, left());
        const QByteArray bytes(m_pLink->data + m_pLink->position, n);
        m_pLink->position += n;
        return bytes;
    }
    int bytesAvailable() override { return left(); }
    void setRequestTimeouts() override {}
    void setStreamTimeouts() override {}
    USBResult programEEPROM(const USBIdentityInfo&) override { return USBResult(); }

private:
    std::shared_ptr<Link> m_pLink;
};

struct Reader {
    std::shared_ptr<BufferDevice> device = std::make_shared<BufferDevice>();
    USBPacketProtocol protocol;
    QObject receiver;

    Reader()
    {
        protocol.registerStreamReceiver(0, &receiver);
        protocol.setErrorReceiver(&receiver);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(silence);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Reader reader;
    reader.device->load(reinterpret_cast<const char*>(data), int(size));
    // Attaching starts afresh, as a new link does: resynchronising, nothing half assembled.
    reader.protocol.setDevice(reader.device);
    // Every bad byte ends a poll (and is consumed); a poll that succeeds has taken all it can.
    for (size_t i = 0; i <= size; ++i) {
        if (reader.protocol.pollStream().isSuccess())
            break;
    }
    // The stream packets posted to the receiver.
    QCoreApplication::sendPostedEvents();
    return 0;
}
