// Bytes from the instrument into the packet protocol's stream reader: whatever arrives, the reader
// reassembles or rejects it without crashing, asserting or reading out of bounds.

#include "ftdi/FtdiLibrary.h"
#include "ftdi/SimulatedFtdiLibrary.h"
#include "sim/VirtualUsbBus.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"

#include <QCoreApplication>
#include <QObject>

#include <cstddef>
#include <cstdint>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Link {
    std::shared_ptr<sim::VirtualUsbBus> bus = std::make_shared<sim::VirtualUsbBus>();
    std::shared_ptr<sim::VirtualInstrument> instrument = sim::makeStrovak();
    std::shared_ptr<USBPacketProtocol> protocol = std::make_shared<USBPacketProtocol>();
    USBDriver driver;
    QObject receiver;

    Link()
    {
        instrument->setEngine(nullptr); // only the fuzzer's bytes come down the line
        instrument->setPaced(false);
        bus->plug(instrument);
        ftdi::setLibrary(std::make_shared<ftdi::SimulatedFtdiLibrary>(bus));
        driver.setProtocol(protocol);
        driver.open(USBDriver::listDevices(true).first());
        protocol->registerStreamReceiver(0, &receiver);
        protocol->setErrorReceiver(&receiver);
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
    static Link link;
    link.instrument->sendToHost(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    // One poll per byte at most: every bad byte ends a poll, every frame may need one more.
    for (size_t i = 0; i <= size; ++i) {
        if (link.protocol->pollStream().isSuccess())
            break;
    }
    QCoreApplication::sendPostedEvents();
    return 0;
}
