/*
 * Tests the libftdi-backed chip library against a fake bus of listed entries and fake ports,
 * covering listing, opening, handle checks, link setup on open, the messages users see, queue
 * status, purge, timeouts, EEPROM programming and calls from two threads. Each test builds an
 * Installed, which creates the fake bus and a LibftdiLibrary over it and installs that library
 * process-wide, so USBDriver and USBDevice reach the same fake. Entries attached to the bus are
 * what a list sees. A port prepared under an entry's key is what an open of that entry gets, and
 * the strings the port records, such as "baud 500000", are what tests compare. Opening by index
 * needs a list first, which the helpers do.
 */
#include "FakeLibftdiBus.h"

#include "ftdi/LibftdiLibrary.h"
#include "usb/USBDriver.h"
#include "usb/USBFtdiDevice.h"
#include "usb/USBICommRequest.h"
#include "usb/USBIProtocol.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using ftdi::LibftdiLibrary;

// Lets ftdi::Status be a QTest data column, as openRefusals_data uses it.
Q_DECLARE_METATYPE(ftdi::Status)

namespace {

// Reads up to the first NUL, so it works on the fixed char arrays of DeviceInfoNode and
// ProgramData.
QString text(const char* buffer)
{
    return QString::fromLatin1(buffer);
}

// Declared ahead because attachInstrument uses it before its definition below.
ftdi::ProgramData eepromWithSerial(const char* serial);

// The bus and library of one test, installed as the process-wide chip library.
struct Installed {
    // Members are initialised in declaration order: library's initialiser reads bus, so bus must
    // stay declared first or the library would get a null bus.
    std::shared_ptr<FakeLibftdiBus> bus = std::make_shared<FakeLibftdiBus>();
    std::shared_ptr<LibftdiLibrary> library = std::make_shared<LibftdiLibrary>(bus);

    // The destructor uninstalls so no later test sees this one's library. Copying is deleted
    // because each copy's destructor would uninstall it.
    Installed() { ftdi::setLibrary(library); }
    ~Installed() { ftdi::setLibrary(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

    // The status is ignored; count stays 0 unless the library writes it.
    quint32 list()
    {
        quint32 count = 0;
        library->createDeviceInfoList(&count);
        return count;
    }
    // count goes in as the capacity and comes back as the number filled, and the vector is trimmed
    // to that. For example, two listed entries give capacity 2.
    QVector<ftdi::DeviceInfoNode> nodes()
    {
        const int listed = int(list());
        QVector<ftdi::DeviceInfoNode> result(listed);
        quint32 count = quint32(result.size());
        library->getDeviceInfoList(result.data(), &count);
        result.resize(int(count));
        return result;
    }
    // The index refers to the latest list, so this lists first. Any status but Ok gives null.
    ftdi::Handle open(int index)
    {
        list();
        ftdi::Handle handle = nullptr;
        return library->open(index, &handle) == ftdi::Ok ? handle : nullptr;
    }
    // An instrument at bus address 4 whose port (returned) carries serial in its EEPROM.
    std::shared_ptr<FakeLibftdiPort> attachInstrument(const QByteArray& serial = "QXah00301")
    {
        // The port is prepared under the same key as the entry, so opening that entry hands over
        // this port.
        const auto entry = FakeLibftdiBus::entry(serial, 4);
        bus->attach(entry);
        auto port = std::make_shared<FakeLibftdiPort>();
        // The EEPROM carries the entry's serial, so the identity read at open agrees with the
        // listing.
        port->setEeprom(eepromWithSerial(serial.constData()));
        bus->prepare(entry.key(), port);
        return port;
    }
    // The first device the device layer lists, opened through it.
    std::shared_ptr<USBDevice> openDevice()
    {
        const auto devices = USBDriver::listDevices(false);
        if (devices.isEmpty() || !devices.first()->open().isSuccess())
            return nullptr;
        return devices.first();
    }
};

// qstrncpy cuts to the field size and always NUL-terminates, so a long serial is truncated rather
// than overrunning the field.
ftdi::ProgramData eepromWithSerial(const char* serial)
{
    ftdi::ProgramData data;
    qstrncpy(data.serialNumber, serial, sizeof data.serialNumber);
    qstrncpy(data.description, "Strovak-u", sizeof data.description);
    return data;
}

// Calls one library function by name on handle.
ftdi::Status call(ftdi::Library& lib, const QString& name, ftdi::Handle handle)
{
    // Scratch outputs give every call valid out-pointers, so only the handle can make a call fail.
    char buffer[8] = {};
    quint32 a = 0, b = 0, c = 0;
    ftdi::ProgramData data;
    if (name == QLatin1String("close"))
        return lib.close(handle);
    if (name == QLatin1String("eepromRead"))
        return lib.eepromRead(handle, &data);
    if (name == QLatin1String("eepromProgram"))
        return lib.eepromProgram(handle, &data);
    if (name == QLatin1String("baud"))
        return lib.setBaudRate(handle, 500000);
    if (name == QLatin1String("line"))
        return lib.setDataCharacteristics(handle, ftdi::Bits8, ftdi::StopBits1, ftdi::ParityEven);
    if (name == QLatin1String("flow"))
        return lib.setFlowControl(handle, ftdi::FlowRtsCts, 0, 0);
    if (name == QLatin1String("latency"))
        return lib.setLatencyTimer(handle, 1);
    if (name == QLatin1String("usb"))
        return lib.setUsbParameters(handle, 8192, 256);
    if (name == QLatin1String("timeouts"))
        return lib.setTimeouts(handle, 50, 1000);
    if (name == QLatin1String("purge"))
        return lib.purge(handle, ftdi::PurgeRx | ftdi::PurgeTx);
    if (name == QLatin1String("read"))
        return lib.read(handle, buffer, 4, &a);
    if (name == QLatin1String("write"))
        return lib.write(handle, "abcd", 4, &a);
    if (name == QLatin1String("queue"))
        return lib.getQueueStatus(handle, &a);
    if (name == QLatin1String("status"))
        return lib.getStatus(handle, &a, &b, &c);
    // An unknown name gives OtherError, not InvalidHandle, so a misspelt entry in handleCalls
    // fails its row instead of passing.
    return ftdi::OtherError;
}

// One command byte, raw (unframed, no reply) or not; the protocol below just writes it.
class ByteRequest : public USBICommRequest
{
public:
    explicit ByteRequest(bool raw)
        : m_raw(raw)
    {
    }
    // The only thing that differs between the rows of closeAfterRawRequestWaitsForTransmitter.
    bool isRaw() const override { return m_raw; }
    quint8 command() const override { return 0x04; }
    QByteArray data() const override { return {}; }
    void setReceivedData(const QByteArray&) override {}
    QByteArray receivedData() const override { return {}; }
    // No reply is checked and none is expected, so nothing waits on the chip after the write.
    USBResult checkReply(quint8) const override { return {}; }
    int getExpectedReturnDataCount() const override { return 0; }
    int id() const override { return 1; }

private:
    const bool m_raw;
};

class WritingProtocol : public USBIProtocol
{
public:
    // Writes only the command byte and ignores raw, data and reply, so raw and framed requests put
    // the same byte on the line. m_device must already be set through setDevice.
    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override
    {
        m_device->writeByte(char(request->command()));
        return {};
    }
    void postRequest(std::shared_ptr<USBICommRequest>, QObject*) override {}
    void setDevice(std::shared_ptr<USBDevice> device) override { m_device = std::move(device); }
    void clearRequests() override {}

private:
    std::shared_ptr<USBDevice> m_device;
};

// Each name must match a branch of call(). Times the three handle kinds this gives 42 rows of
// unusableHandles.
const QStringList handleCalls = {"close", "eepromRead", "eepromProgram", "baud",     "line",
                                 "flow",  "latency",    "usb",           "timeouts", "purge",
                                 "read",  "write",      "queue",         "status"};

} // namespace

class TestLibftdiLibrary : public QObject
{
    Q_OBJECT

private slots:
    void listsAttachedPorts();
    void listIsEmptyWithoutDevices();
    void partialInfoListRequest();
    void openAndClose();
    void unusableHandles_data();
    void unusableHandles();
    void openRefusals_data();
    void openRefusals();
    void openConfiguresLink_data();
    void openConfiguresLink();
    void messagesSeenByTheUser_data();
    void messagesSeenByTheUser();
    void statusReportsReceiveQueue();
    void purgeDropsReceivedBytes();
    void readTimeoutComesFromSetTimeouts();
    void programEeprom();
    void closeAfterRawRequestWaitsForTransmitter_data();
    void closeAfterRawRequestWaitsForTransmitter();
    void closeEndsBlockedRead();
    void readsInWorkerWhileGuiAsksStatus();
};

// Two entries: one free and one held by another program at high speed.
void TestLibftdiLibrary::listsAttachedPorts()
{
    Installed installed;
    installed.bus->attach(FakeLibftdiBus::entry("QXah00301", 4));
    auto held = FakeLibftdiBus::entry("QXbh00302", 7, "Other Strovak");
    held.heldElsewhere = true;
    held.hiSpeed = true;
    installed.bus->attach(held);

    const auto nodes = installed.nodes();
    QCOMPARE(nodes.size(), 2);
    QCOMPARE(nodes[0].type, quint32(ftdi::LibftdiChip::TypeR));
    QCOMPARE(nodes[0].id, 0x04036001u);
    QCOMPARE(nodes[0].locId, 0x0105u);
    QCOMPARE(text(nodes[0].serialNumber), QStringLiteral("QXah00301"));
    QCOMPARE(text(nodes[0].description), QStringLiteral("Strovak-u"));
    // A free entry has no flags and no handle.
    QCOMPARE(nodes[0].flags, 0u);
    QCOMPARE(nodes[0].handle, ftdi::Handle(nullptr));

    // Held by another program: open elsewhere, with a handle no call of ours accepts.
    QCOMPARE(nodes[1].flags, quint32(ftdi::FlagOpened | ftdi::FlagHiSpeed));
    QCOMPARE(nodes[1].handle, ftdi::foreignHandle());
    QCOMPARE(text(nodes[1].serialNumber), QStringLiteral("QXbh00302"));

    // The device layer shows it as open, which the connection state leaves out of its list.
    const auto devices = USBDriver::listDevices(true);
    // Both are listed, and the held one reports itself as open.
    QCOMPARE(devices.size(), 2);
    QVERIFY(!devices[0]->isOpen());
    QVERIFY(devices[1]->isOpen());
}

void TestLibftdiLibrary::listIsEmptyWithoutDevices()
{
    Installed installed;
    QCOMPARE(installed.list(), 0u);
    QVERIFY(USBDriver::listDevices(false).isEmpty());
    // Preset to non-null so the check below proves the failed open wrote null.
    ftdi::Handle handle = reinterpret_cast<ftdi::Handle>(1);
    QCOMPARE(installed.library->open(0, &handle), ftdi::DeviceNotFound);
    QCOMPARE(handle, ftdi::Handle(nullptr));
}

void TestLibftdiLibrary::partialInfoListRequest()
{
    Installed installed;
    for (quint8 address = 1; address <= 3; ++address)
        installed.bus->attach(
            FakeLibftdiBus::entry("QXah0030" + QByteArray::number(address), address));
    QCOMPARE(installed.list(), 3u);
    // Three entries but room for two: the call fills two in attach order and reports 2, so
    // nodes[1] is the second one attached.
    ftdi::DeviceInfoNode nodes[2];
    quint32 count = 2;
    QCOMPARE(installed.library->getDeviceInfoList(nodes, &count), ftdi::Ok);
    QCOMPARE(count, 2u);
    QCOMPARE(text(nodes[1].serialNumber), QStringLiteral("QXah00302"));
    // A null buffer is refused even with a valid count.
    QCOMPARE(installed.library->getDeviceInfoList(nullptr, &count), ftdi::InvalidParameter);
}

void TestLibftdiLibrary::openAndClose()
{
    Installed installed;
    const auto entry = FakeLibftdiBus::entry("QXah00301", 4);
    installed.bus->attach(entry);
    const ftdi::Handle handle = installed.open(0);
    QVERIFY(handle);
    QVERIFY(handle != ftdi::foreignHandle());

    // Listed again while open: ours, with our handle and the strings read before, and the bus was
    // told to leave the device alone.
    const auto nodes = installed.nodes();
    // lastOpenHere holds the keys the bus was told are open in this process. Here that is just
    // this entry.
    QCOMPARE(installed.bus->lastOpenHere(), QSet<quint64>{entry.key()});
    QCOMPARE(nodes.size(), 1);
    QCOMPARE(nodes[0].flags, quint32(ftdi::FlagOpened));
    QCOMPARE(nodes[0].handle, handle);
    QCOMPARE(text(nodes[0].serialNumber), QStringLiteral("QXah00301"));
    QCOMPARE(text(nodes[0].description), QStringLiteral("Strovak-u"));

    // Taken before the close so the port can be checked afterwards.
    const auto port = installed.bus->lastOpened();
    QCOMPARE(installed.library->close(handle), ftdi::Ok);
    QVERIFY(port->isClosed());
    // After close the entry is free again in a fresh list.
    QCOMPARE(installed.nodes()[0].flags, 0u);
    // Handles are never handed out twice.
    const ftdi::Handle again = installed.open(0);
    QVERIFY(again);
    QVERIFY(again != handle);
}

void TestLibftdiLibrary::unusableHandles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("call");

    // The "null" kind never assigns handle, so it stays nullptr.
    for (const char* kind : {"closed", "foreign", "null"}) {
        for (const QString& name : handleCalls)
            QTest::addRow("%s %s", kind, qPrintable(name)) << QString::fromLatin1(kind) << name;
    }
}

void TestLibftdiLibrary::unusableHandles()
{
    QFETCH(QString, kind);
    QFETCH(QString, call);
    Installed installed;
    installed.bus->attach(FakeLibftdiBus::entry("QXah00301", 4));
    ftdi::Handle handle = nullptr;
    if (kind == QLatin1String("closed")) {
        handle = installed.open(0);
        QVERIFY(handle);
        QCOMPARE(installed.library->close(handle), ftdi::Ok);
    } else if (kind == QLatin1String("foreign")) {
        handle = ftdi::foreignHandle();
    }
    // For "closed" this counts the port's calls after the close, so any further call reaching the
    // port would show. With no opened port the check is skipped.
    const int callsBefore =
        installed.bus->lastOpened() ? installed.bus->lastOpened()->calls().size() : 0;
    // The leading :: is needed because QFETCH declared a local QString named call that hides the
    // function.
    QCOMPARE(::call(*installed.library, call, handle), ftdi::InvalidHandle);
    // The port of a closed device is never touched again.
    if (installed.bus->lastOpened())
        QCOMPARE(installed.bus->lastOpened()->calls().size(), callsBefore);
}

void TestLibftdiLibrary::openRefusals_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<ftdi::Status>("status");

    // Each situation string selects a setup in openRefusals. Every refusal must also leave the
    // handle null.
    QTest::newRow("index out of range") << "range" << ftdi::DeviceNotFound;
    QTest::newRow("held by another program") << "held" << ftdi::DeviceNotOpened;
    QTest::newRow("already open here") << "twice" << ftdi::DeviceNotOpened;
    QTest::newRow("no permission") << "permission" << ftdi::DeviceNotOpened;
    QTest::newRow("unplugged since listed") << "gone" << ftdi::DeviceNotFound;
}

void TestLibftdiLibrary::openRefusals()
{
    QFETCH(QString, situation);
    QFETCH(ftdi::Status, status);
    Installed installed;
    auto entry = FakeLibftdiBus::entry("QXah00301", 4);
    entry.heldElsewhere = situation == QLatin1String("held");
    installed.bus->attach(entry);
    if (situation == QLatin1String("permission"))
        installed.bus->failOpen(entry.key(), ftdi::DeviceNotOpened);
    if (situation == QLatin1String("gone"))
        installed.bus->failOpen(entry.key(), ftdi::DeviceNotFound);
    // The first open succeeds, and the second open of the same index must be refused.
    if (situation == QLatin1String("twice"))
        QVERIFY(installed.open(0));

    // Lists again so index 0 refers to the current state, including an entry already open here.
    installed.list();
    ftdi::Handle handle = reinterpret_cast<ftdi::Handle>(1);
    // There is only one entry, so index 1 is past the end.
    const int index = situation == QLatin1String("range") ? 1 : 0;
    QCOMPARE(installed.library->open(index, &handle), status);
    QCOMPARE(handle, ftdi::Handle(nullptr));
}

void TestLibftdiLibrary::openConfiguresLink_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QStringList>("flow");

    // The flow strings go between "baud" and "line" in the expected call list. The RTS/CTS row
    // also expects a dtrRts call after setting flow control.
    QTest::newRow("no flow control") << QByteArray("QXah00301") << QStringList{"flow 0 0 0"};
    // The instrument sends only while RTS is active, which libftdi does not raise by itself.
    QTest::newRow("RTS/CTS") << QByteArray("QXbh00301")
                             << QStringList{"flow 256 0 0", "dtrRts 1 1"};
}

void TestLibftdiLibrary::openConfiguresLink()
{
    QFETCH(QByteArray, serial);
    QFETCH(QStringList, flow);
    Installed installed;
    auto port = installed.attachInstrument(serial);

    const auto device = installed.openDevice();
    QVERIFY(device);
    // Compared whole, so any extra, missing or reordered configuration call fails. The EEPROM is
    // read before anything is configured.
    const QStringList expected = QStringList{"eepromRead", "baud 500000"} + flow +
                                 QStringList{"line 8 0 2", "latency 1", "chunks 8192 256"};
    QCOMPARE(port->calls(), expected);
}

void TestLibftdiLibrary::messagesSeenByTheUser_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");

    // Each row pairs an injected failure with the exact text the user sees.
    QTest::newRow("open without permission") << "permission"
                                             << "Device not opened";
    QTest::newRow("open after unplugging") << "gone"
                                           << "Device not found";
    QTest::newRow("unreadable EEPROM") << "eeprom"
                                       << "Unknown USB serial number";
    QTest::newRow("configuration refused") << "baud"
                                           << "Invalid BAUD rate";
    QTest::newRow("status after unplugging") << "status"
                                             << "Communication error";
    QTest::newRow("read after unplugging") << "read"
                                           << "Communication error";
    QTest::newRow("read timeout") << "read timeout"
                                  << "Communication timed out";
    QTest::newRow("write timeout") << "write timeout"
                                   << "Communication timed out";
    QTest::newRow("write after unplugging") << "write"
                                            << "Communication error";
}

void TestLibftdiLibrary::messagesSeenByTheUser()
{
    QFETCH(QString, situation);
    QFETCH(QString, message);
    Installed installed;
    auto port = installed.attachInstrument();
    const quint64 key = FakeLibftdiBus::entry("QXah00301", 4).key();
    // Open failures and refused configuration steps are injected before listing, so the open
    // itself must fail for those rows.
    if (situation == QLatin1String("permission"))
        installed.bus->failOpen(key, ftdi::DeviceNotOpened);
    if (situation == QLatin1String("gone"))
        installed.bus->failOpen(key, ftdi::DeviceNotFound);
    if (situation == QLatin1String("eeprom"))
        port->fail(QStringLiteral("eepromRead"), ftdi::EepromReadFailed);
    if (situation == QLatin1String("baud"))
        port->fail(QStringLiteral("baud"), ftdi::InvalidBaudRate);

    const auto devices = USBDriver::listDevices(false);
    QCOMPARE(devices.size(), 1);
    const auto device = devices.first();
    const USBResult opened = device->open();
    // Rows whose failure hits the open end here, and the device must be left closed.
    if (!opened.isSuccess()) {
        QCOMPARE(opened.message(), message);
        QVERIFY(!device->isOpen());
        return;
    }
    // The "read timeout" row injects nothing: with no bytes received, read(4) has to run out of
    // the timeouts set here.
    device->setStreamTimeouts();

    QString seen;
    if (situation == QLatin1String("status")) {
        // A failed modem query surfaces as status code 2, with the message in the status.
        port->fail(QStringLiteral("modem"), ftdi::IoError);
        const USBDeviceStatus status = device->status();
        QCOMPARE(status.code, 2);
        seen = status.message;
    } else {
        if (situation == QLatin1String("read")) {
            port->fail(QStringLiteral("read"), ftdi::IoError);
            // The reader meets the failure on its next read of the chip.
            const auto failing = [&] {
                try {
                    device->bytesAvailable();
                    return false;
                } catch (const USBResult&) {
                    return true;
                }
            };
            QTRY_VERIFY(failing());
        }
        if (situation == QLatin1String("write"))
            port->fail(QStringLiteral("write"), ftdi::IoError);
        if (situation == QLatin1String("write timeout"))
            port->limitWrites(2);
        try {
            if (situation.startsWith(QLatin1String("read")))
                device->read(4);
            else
                device->write("abcd");
        } catch (const USBResult& result) {
            // Failures on read and write arrive as a thrown USBResult with the Failure code.
            QCOMPARE(result.code(), int(USBResult::Failure));
            seen = result.message();
        }
    }
    // seen stays empty if nothing threw, so a row whose call unexpectedly succeeds fails here.
    QCOMPARE(seen, message);
}

void TestLibftdiLibrary::statusReportsReceiveQueue()
{
    Installed installed;
    auto port = installed.attachInstrument();
    const auto device = installed.openDevice();
    QVERIFY(device);

    port->receive("1234567");
    // QTRY because received bytes reach the device through the reader over time, not at once.
    QTRY_COMPARE(device->bytesAvailable(), 7);
    const USBDeviceStatus status = device->status();
    QCOMPARE(status.code, 0);
    // status reports the same receive count as bytesAvailable, and asking for it consumes nothing,
    // as the next check shows.
    QCOMPARE(status.receiveQueue, 7);
    QCOMPARE(status.transmitQueue, 0);
    QCOMPARE(device->bytesAvailable(), 7);
    QCOMPARE(device->read(7), QByteArray("1234567"));
    QCOMPARE(device->bytesAvailable(), 0);
}

void TestLibftdiLibrary::purgeDropsReceivedBytes()
{
    Installed installed;
    auto port = installed.attachInstrument();
    const auto device = installed.openDevice();
    QVERIFY(device);

    port->receive("stale");
    QTRY_COMPARE(device->bytesAvailable(), 5);
    QCOMPARE(device->purge(), quint32(ftdi::Ok));
    // Both queues are purged, receive and transmit.
    QVERIFY(port->calls().contains(QStringLiteral("purge 1 1")));
    // Bytes the reader had already drawn from the chip are dropped as well.
    QCOMPARE(device->bytesAvailable(), 0);
}

void TestLibftdiLibrary::readTimeoutComesFromSetTimeouts()
{
    Installed installed;
    installed.bus->attach(FakeLibftdiBus::entry("QXah00301", 4));
    const ftdi::Handle handle = installed.open(0);
    QVERIFY(handle);
    const auto port = installed.bus->lastOpened();

    QCOMPARE(installed.library->setTimeouts(handle, 0, 1000), ftdi::Ok);
    // Only the write timeout reaches the port, so the read timeout is handled by the library
    // itself.
    QVERIFY(port->calls().contains(QStringLiteral("writeTimeout 1000")));
    // A zero read timeout takes what the reader has brought, without waiting.
    char buffer[4];
    // Preset to non-zero to prove the read writes 0 when nothing has arrived.
    quint32 got = 9;
    QCOMPARE(installed.library->read(handle, buffer, sizeof buffer, &got), ftdi::Ok);
    QCOMPARE(got, 0u);
    port->receive("abcdef");
    quint32 queued = 0;
    // Waits until all six bytes are queued so the next read has enough. Reading four leaves two
    // queued.
    QTRY_VERIFY(installed.library->getQueueStatus(handle, &queued) == ftdi::Ok && queued == 6);
    QCOMPARE(installed.library->read(handle, buffer, sizeof buffer, &got), ftdi::Ok);
    QCOMPARE(QByteArray(buffer, int(got)), QByteArray("abcd"));
}

void TestLibftdiLibrary::programEeprom()
{
    Installed installed;
    auto port = installed.attachInstrument();
    const auto devices = USBDriver::listDevices(false);
    QCOMPARE(devices.size(), 1);

    USBIdentityInfo info;
    info.serialNumber = QStringLiteral("QXbp00302");
    info.description = QStringLiteral("Strovak-u Pro");
    info.selfPowered = true;
    info.maxPower = 200;
    // Called on a listed device that was never opened: programming opens the port itself.
    QVERIFY(devices.first()->programEEPROM(info).isSuccess());

    const ftdi::ProgramData programmed = port->eeprom();
    QCOMPARE(text(programmed.serialNumber), info.serialNumber);
    QCOMPARE(text(programmed.description), info.description);
    QVERIFY(programmed.selfPowered);
    QCOMPARE(programmed.maxPower, quint16(200));
    // These fields are set by the library itself; none comes from info.
    QCOMPARE(programmed.cbus0, quint8(4));
    QVERIFY(programmed.riIsD2XX);
    QVERIFY(programmed.serNumEnableR);
    // The port is closed again once programming ends.
    QVERIFY(port->isClosed());
}

void TestLibftdiLibrary::closeAfterRawRequestWaitsForTransmitter_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<bool>("reachable");

    // Raw requests are checked with a reachable and an unreachable device; framed only with a
    // reachable one.
    QTest::newRow("raw request") << true << true;
    QTest::newRow("framed request") << false << true;
    QTest::newRow("raw request, device gone") << true << false;
}

void TestLibftdiLibrary::closeAfterRawRequestWaitsForTransmitter()
{
    QFETCH(bool, raw);
    QFETCH(bool, reachable);
    Installed installed;
    auto port = installed.attachInstrument();
    USBDriver driver;
    driver.setProtocol(std::make_shared<WritingProtocol>());
    QVERIFY(driver.open(USBDriver::listDevices(true).first()).isSuccess());
    QVERIFY(driver.sendRequest(std::make_shared<ByteRequest>(raw)).isSuccess());

    // The byte is still in the chip's transmitter; it leaves a moment later.
    port->setModemStatus(0);
    if (!reachable)
        port->fail(QStringLiteral("modem"), ftdi::IoError);
    // Only in the raw, reachable case does this thread wait for the first modem poll and then
    // change the status, which lets close stop polling. Otherwise it does nothing.
    std::thread chip([&] {
        if (raw && reachable) {
            port->waitForCall(QStringLiteral("modem"));
            port->setModemStatus(0x6000);
        }
    });
    // close blocks while it polls, so the chip thread can only be joined afterwards.
    driver.close();
    chip.join();
    const QStringList calls = port->calls();
    const int closed = calls.indexOf(QStringLiteral("close"));
    QVERIFY(closed > 0);
    // Counts the modem polls made before the port's close call.
    const int polls = calls.mid(0, closed).filter(QStringLiteral("modem")).size();
    if (!raw)
        QCOMPARE(polls, 0);
    else if (!reachable)
        QCOMPARE(polls, 1); // a device that does not answer is not waited for
    else
        QVERIFY(polls >= 2); // asked until the transmitter was empty
}

void TestLibftdiLibrary::closeEndsBlockedRead()
{
    Installed installed;
    installed.bus->attach(FakeLibftdiBus::entry("QXah00301", 4));
    const ftdi::Handle handle = installed.open(0);
    QVERIFY(handle);
    const auto port = installed.bus->lastOpened();
    // Long enough that only the close can end the read.
    QCOMPARE(installed.library->setTimeouts(handle, 600000, 1000), ftdi::Ok);

    std::atomic<int> status{-1};
    std::atomic<quint32> got{99};
    std::thread reader([&] {
        char buffer[16];
        quint32 n = 0;
        status = int(installed.library->read(handle, buffer, sizeof buffer, &n));
        got = n;
    });
    port->waitForPolls(0); // the chip is being read
    const ftdi::Status closed = installed.library->close(handle);
    // If close fails, the reader is fed enough bytes to return so join does not hang.
    if (closed != ftdi::Ok)
        port->receive(QByteArray(16, 'x')); // let the reader finish all the same
    reader.join();
    QCOMPARE(closed, ftdi::Ok);
    // The blocked read reports the handle as gone and returns no bytes.
    QCOMPARE(status.load(), int(ftdi::InvalidHandle));
    QCOMPARE(got.load(), 0u);
}

void TestLibftdiLibrary::readsInWorkerWhileGuiAsksStatus()
{
    Installed installed;
    installed.bus->attach(FakeLibftdiBus::entry("QXah00301", 4));
    const ftdi::Handle handle = installed.open(0);
    QVERIFY(handle);
    const auto port = installed.bus->lastOpened();
    QCOMPARE(installed.library->setTimeouts(handle, 600000, 1000), ftdi::Ok);

    QByteArray expected;
    // The pattern repeats every 251 bytes, which is not a multiple of the 100-byte reads, so a
    // lost or repeated chunk changes the bytes received.
    for (int i = 0; i < 20000; ++i)
        expected.append(char(i % 251));
    port->receive(expected);
    port->limitPolls(QVector<int>(4000, 37));

    QByteArray received;
    std::atomic<bool> done{false};
    std::atomic<int> workerFailure{int(ftdi::Ok)};
    std::thread worker([&] {
        char buffer[100];
        // received is touched only by the worker until join. Each read must return a full 100
        // bytes, since the long read timeout lets it wait, and a short read counts as a failure.
        while (received.size() < expected.size()) {
            quint32 got = 0;
            const ftdi::Status status =
                installed.library->read(handle, buffer, sizeof buffer, &got);
            quint32 written = 0;
            const ftdi::Status sent = installed.library->write(handle, "r", 1, &written);
            if (status != ftdi::Ok || sent != ftdi::Ok || got != sizeof buffer) {
                workerFailure = int(status != ftdi::Ok ? status : sent);
                break;
            }
            received.append(buffer, int(got));
        }
        done = true;
    });
    int statusFailures = 0;
    // Meanwhile the main thread keeps asking for status and queue status. None of these calls may
    // fail while reads and writes run on the other handle user.
    while (!done) {
        quint32 rx = 0, tx = 0, events = 0;
        if (installed.library->getStatus(handle, &rx, &tx, &events) != ftdi::Ok)
            ++statusFailures;
        if (installed.library->getQueueStatus(handle, &rx) != ftdi::Ok)
            ++statusFailures;
    }
    worker.join();
    QCOMPARE(workerFailure.load(), int(ftdi::Ok));
    QCOMPARE(statusFailures, 0);
    QCOMPARE(received, expected);
    // 20000 bytes in reads of 100 means 200 reads, each followed by writing one 'r'.
    QCOMPARE(port->written(), QByteArray(expected.size() / 100, 'r'));
}

QTEST_GUILESS_MAIN(TestLibftdiLibrary)
#include "test_libftdi_library.moc"
