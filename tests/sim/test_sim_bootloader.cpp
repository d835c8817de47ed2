/*
 * Tests the simulated instrument's boot program by writing raw bytes to one host session and
 * comparing the replies byte for byte. Each case also looks inside the firmware through
 * withBootloader to check its mode, flash and bootloader state. init builds a fresh manual clock,
 * bus and instrument for every case and opens the session that the send and receiveAll helpers
 * use. enterBootloader performs the unlock-then-enter sequence that most cases need first. The
 * cases cover framed requests to the application, the single-byte handshake and its status bytes,
 * how flash programming works, injected status faults, and what survives a purge, an unplug or a
 * power-on.
 */
#include "SimHostLink.h"

#include "sim/VirtualBootloaderFirmware.h"
#include "sim/VirtualInstrument.h"
#include "sim/VirtualUsbBus.h"

#include <QtTest>

#include <memory>

using sim::VirtualBootloader;
using sim::VirtualBootloaderFirmware;
using Mode = VirtualBootloaderFirmware::Mode;
using Step = VirtualBootloader::Step;

namespace {

// The unlock key that follows byte 0x06. enterBootloader and the data rows splice it into byte
// streams, and one row changes its first character to make a wrong key.
const QByteArray Key = "3f9c2b71-5d8e-4a06-b7c4-1e2f90a6d358";

// The frame spelled out byte by byte, apart from the firmware's codec.
QByteArray frameBytes(quint32 id, quint8 code, const QByteArray& payload = {})
{
    // Layout: byte 0x05, the id as four bytes least significant first, the code byte, the payload
    // length as two bytes least significant first, then the payload. For example, frameBytes(7,
    // 0x14) gives 05 07000000 14 0000, which is an 8-byte header. The length is cut to 16 bits, so
    // payloads of 65536 bytes or more would carry a wrong length.
    QByteArray bytes;
    bytes.append(char(0x05));
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((id >> shift) & 0xFF));
    bytes.append(char(code));
    bytes.append(char(payload.size() & 0xFF));
    bytes.append(char((payload.size() >> 8) & 0xFF));
    bytes.append(payload);
    return bytes;
}

// Byte i is (i*29 + seed) mod 256, so seed 5 starts 05 22 3f. Because 29 is odd, a 256-byte
// pattern holds each byte value exactly once, and different seeds give different pages.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 29 + seed) & 0xFF);
    return bytes;
}

// A one-byte array, used for command bytes, page numbers and single status bytes.
QByteArray byte(int value)
{
    return QByteArray(1, char(value));
}

} // namespace

// Each private slot is a QtTest case, and each _data slot supplies the rows for the case of the
// same name. init and cleanup run around every case, so each case starts with a new instrument in
// application mode on a freshly opened session.
class TestSimBootloader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void factorySignaturePage();
    void signatureReadInApplicationMode();
    void enterNeedsTheUnlockRightBefore_data();
    void enterNeedsTheUnlockRightBefore();
    void enteringStopsTheApplication();
    void handshakeStatusBytes_data();
    void handshakeStatusBytes();
    void pageWriteProgramAndReadBack();
    void bothCommandTablesReachTheSameActions();
    void programmingOnlyClearsBits();
    void signatureStoreAndExitRunsTheNewFirmware();
    void exitWithoutApplicationStaysInBootloader();
    void statusFaults_data();
    void statusFaults();
    void corruptReadBack();
    void leftInBootloaderAtPowerOn();
    void purgeForgetsAWaitingCommand();
    void onlyAWholeWriteStarts_data();
    void onlyAWholeWriteStarts();

private:
    bool send(const QByteArray& bytes);
    QByteArray receiveAll();
    void firmware(const std::function<void(VirtualBootloaderFirmware&)>& f);
    Mode mode();
    void enterBootloader();

    // Shared with the instrument, so a case can move simulated time forward explicitly with
    // advanceMs.
    std::shared_ptr<sim::ManualClock> m_clock;
    std::unique_ptr<sim::VirtualUsbBus> m_bus;
    std::shared_ptr<sim::VirtualInstrument> m_instrument;
    // The handle filled in by hostOpen. After an unplug and plug, the case must call hostOpen
    // again before sending.
    quint64 m_session = 0;
};

void TestSimBootloader::init()
{
    m_clock = std::make_shared<sim::ManualClock>();
    m_bus = std::make_unique<sim::VirtualUsbBus>();
    m_instrument = sim::makeStrovak("QXah00301", 0x11, m_clock);
    m_instrument->setPaced(false);
    // These cases talk to both programs over one session; what the chip does when the programs
    // change (it re-enumerates) is tested with the chip.
    m_instrument->setReenumerates(false);
    m_bus->plug(m_instrument);
    // If the session cannot be opened, the case fails before its body runs.
    QVERIFY(m_instrument->hostOpen(&m_session));
}

void TestSimBootloader::cleanup()
{
    m_instrument.reset();
    m_bus.reset();
}

bool TestSimBootloader::send(const QByteArray& bytes)
{
    return SimHostLink::send(*m_instrument, m_session, bytes);
}

QByteArray TestSimBootloader::receiveAll()
{
    return SimHostLink::receiveAll(*m_instrument, m_session);
}

void TestSimBootloader::firmware(const std::function<void(VirtualBootloaderFirmware&)>& f)
{
    // A QVERIFY failure here records the failure but returns only from this helper. The calling
    // case keeps running.
    QVERIFY(VirtualBootloaderFirmware::withBootloader(*m_instrument, f));
}

Mode TestSimBootloader::mode()
{
    // Application is only the default for when the lambda never runs. If the callback does run, it
    // always overwrites the value.
    Mode current = Mode::Application;
    firmware([&](VirtualBootloaderFirmware& f) { current = f.mode(); });
    return current;
}

void TestSimBootloader::enterBootloader()
{
    // Unlock with 0x06 and the key, then enter with 0x04. Nothing may come between the two (see
    // enterNeedsTheUnlockRightBefore). Neither step produces a reply, which the empty check at the
    // end confirms.
    QVERIFY(send(byte(0x06) + Key));
    QVERIFY(send(byte(0x04)));
    QCOMPARE(mode(), Mode::Bootloader);
    QVERIFY(receiveAll().isEmpty());
}

void TestSimBootloader::factorySignaturePage()
{
    QByteArray page;
    firmware([&](VirtualBootloaderFirmware& f) { page = f.flash().signaturePage(); });
    // The factory page is 256 bytes. It holds a 4-byte prefix, a 40-byte name padded with NULs,
    // the 16-byte serial padded with NULs, and a 16-byte version block at offset 60. The remaining
    // 180 bytes (76 + 180 = 256) are erased to 0xFF.
    QCOMPARE(page.size(), 256);
    QCOMPARE(page.left(4).toHex(), QByteArray("3572d102"));
    QCOMPARE(page.mid(4, 40), QByteArray("Strovak-u").leftJustified(40, '\0'));
    QCOMPARE(page.mid(44, 16), QByteArray("QXah00301").leftJustified(16, '\0'));
    // Device 3 version 1, firmware 1.0 of 14 Feb 2017, extra word 0; big-endian.
    QCOMPARE(page.mid(60, 16).toHex(), QByteArray("000300010001000007e10002000e0000"));
    QCOMPARE(page.mid(76), QByteArray(180, char(0xFF)));
}

void TestSimBootloader::signatureReadInApplicationMode()
{
    // In application mode, code 0x14 is answered by a code-0 frame with payload 0100. These are
    // the same two bytes the bootloader's page-size handshake returns after its status byte.
    QVERIFY(send(frameBytes(7, 0x14)));
    QCOMPARE(receiveAll().toHex(), frameBytes(7, 0, QByteArray::fromHex("0100")).toHex());
    QVERIFY(send(frameBytes(8, 0x15)));
    QCOMPARE(receiveAll().toHex(), frameBytes(8, 0).toHex());
    // The reply payload is the signature page followed by two 0xFF bytes. The same trailing pair
    // ends a bootloader buffer read, and corruptReadBack changes it.
    QVERIFY(send(frameBytes(9, 0x12)));
    QByteArray page;
    firmware([&](VirtualBootloaderFirmware& f) { page = f.flash().signaturePage(); });
    QCOMPARE(receiveAll().toHex(), frameBytes(9, 0, page + "\xff\xff").toHex());
    // The handshake's write commands are not part of the application.
    QVERIFY(send(frameBytes(10, 0x17)));
    // An unsupported code still gets a frame, with code 1 and no payload.
    QCOMPARE(receiveAll().toHex(), frameBytes(10, 1).toHex());
}

void TestSimBootloader::enterNeedsTheUnlockRightBefore_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("entered");

    // Each row is one byte stream. The entered column says whether the instrument should end up in
    // the boot program.
    QTest::newRow("unlock, enter") << byte(0x06) + Key + byte(0x04) << true;
    QTest::newRow("enter alone") << byte(0x04) << false;
    QTest::newRow("wrong key") << byte(0x06) + QByteArray(Key).replace(0, 1, "4") + byte(0x04)
                               << false;
    QTest::newRow("exit between") << byte(0x06) + Key + byte(0x03) + byte(0x04) << false;
    QTest::newRow("a command between")
        << byte(0x06) + Key + frameBytes(3, 0x14) + byte(0x04) << false;
}

void TestSimBootloader::enterNeedsTheUnlockRightBefore()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, entered);
    // Sent in two pieces, split inside the key, as a slow link would deliver them.
    QVERIFY(send(bytes.left(10)));
    QVERIFY(send(bytes.mid(10)));
    QCOMPARE(mode(), entered ? Mode::Bootloader : Mode::Application);
}

void TestSimBootloader::enteringStopsTheApplication()
{
    // 1000 samples at 1 ms, manual trigger: blocks stream as the clock runs.
    QVERIFY(send(frameBytes(4, 0x25, QByteArray::fromHex("08e80300"))));
    // The manual clock produces samples only when advanced. After this drain, no stream bytes can
    // appear before enterBootloader checks for silence.
    m_clock->advanceMs(200);
    QVERIFY(receiveAll().size() > 100);
    enterBootloader();
    // Another 500 ms with the boot program running must yield nothing. QVERIFY2 prints any stray
    // bytes in hex if it fails.
    m_clock->advanceMs(500);
    const QByteArray after = receiveAll();
    QVERIFY2(after.isEmpty(), after.toHex().constData());
}

void TestSimBootloader::handshakeStatusBytes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("afterCommand");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("afterData");

    // afterCommand is expected right after the command byte, and afterData after the last data
    // byte. Accepted commands answer 91 (0x5b) and accepted data 92 (0x5c). The unknown byte gets
    // only 1.
    QTest::newRow("clear") << byte(0x10) << byte(91) << QByteArray() << QByteArray();
    QTest::newRow("page size") << byte(0x14) << QByteArray::fromHex("5b 0100") << QByteArray()
                               << QByteArray();
    QTest::newRow("set page") << byte(0x13) << byte(91) << byte(7) << byte(92);
    QTest::newRow("write buffer") << byte(0x11) << byte(91) << pattern(256, 1) << byte(92);
    QTest::newRow("unknown byte") << byte(0x99) << byte(1) << QByteArray() << QByteArray();
    QTest::newRow("raw exit, no status")
        << byte(0x03) << QByteArray() << QByteArray() << QByteArray();
}

void TestSimBootloader::handshakeStatusBytes()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, afterCommand);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, afterData);

    enterBootloader();
    QVERIFY(send(command));
    QCOMPARE(receiveAll().toHex(), afterCommand.toHex());
    if (data.isEmpty())
        return;
    // The data may come in pieces; the status follows the last one.
    QVERIFY(send(data.left(data.size() - 1)));
    QVERIFY(receiveAll().isEmpty());
    QVERIFY(send(data.right(1)));
    QCOMPARE(receiveAll().toHex(), afterData.toHex());
}

void TestSimBootloader::pageWriteProgramAndReadBack()
{
    enterBootloader();
    const QByteArray page = pattern(256, 5);
    QVERIFY(send(byte(0x10)));
    QVERIFY(send(byte(0x13)));
    QVERIFY(send(byte(200)));
    QVERIFY(send(byte(0x11)));
    QVERIFY(send(page));
    QVERIFY(send(byte(0x17)));
    // The replies in order: clear 5b, set page 5b, page number 5c, write buffer 5b, page data 5c,
    // program 5b.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b5b5c5b5c5b"));

    QVERIFY(send(byte(0x12)));
    // The read returns a status byte, the 256-byte buffer and two 0xFF bytes.
    QCOMPARE(receiveAll().toHex(), QByteArray(byte(91) + page + "\xff\xff").toHex());
    firmware([&](VirtualBootloaderFirmware& f) {
        QCOMPARE(f.flash().page(200), page);
        QCOMPARE(f.flash().page(0), QByteArray(256, char(0xFF))); // erased by the clear
        QCOMPARE(f.bootloader().selectedPage(), 200);
    });

    // Load page brings flash contents into the buffer.
    QVERIFY(send(byte(0x10)));
    // The clear erased all of flash, so loading fills the buffer with 0xFF. The three 5b bytes
    // come from clear, load and read.
    QVERIFY(send(byte(0x16)));
    QVERIFY(send(byte(0x12)));
    QCOMPARE(receiveAll().toHex(),
             QByteArray(byte(91) + byte(91) + byte(91) + QByteArray(256, char(0xFF)) + "\xff\xff")
                 .toHex());
}

void TestSimBootloader::bothCommandTablesReachTheSameActions()
{
    enterBootloader();
    const QByteArray page = pattern(256, 9);
    // The boot program's own letters: 'P' set page, 'D' write, 'A' program, 'a' load, 'd' read.
    QVERIFY(send("P"));
    QVERIFY(send(byte(30)));
    QVERIFY(send("D"));
    QVERIFY(send(page));
    QVERIFY(send("A"));
    QVERIFY(send("a"));
    QVERIFY(send("d"));
    // P 5b, page number 5c, D 5b, data 5c, A 5b, a 5b, and d 5b followed by the buffer and ff ff.
    // Because 'a' reloads page 30 before 'd', the read shows what flash holds.
    QCOMPARE(receiveAll().toHex(),
             QByteArray(QByteArray::fromHex("5b5c5b5c5b5b5b") + page + "\xff\xff").toHex());
    firmware([&](VirtualBootloaderFirmware& f) {
        // The factory image ends before page 30, so programming (an AND) leaves the page as sent.
        QCOMPARE(f.flash().page(30), page);
    });
    // 'E' exits with a status byte, unlike the raw application byte.
    QVERIFY(send("E"));
    // A single status byte, then the mode check confirms the application runs.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b"));
    QCOMPARE(mode(), Mode::Application);
}

void TestSimBootloader::programmingOnlyClearsBits()
{
    // The image is 8 bytes and a page 4, so this flash has two 4-byte pages.
    sim::VirtualFlash flash(4, 2);
    // Data shorter than the page leaves the page's remaining bytes untouched.
    flash.program(1, QByteArray::fromHex("f0f0"));
    QCOMPARE(flash.page(1).toHex(), QByteArray("f0f0ffff"));
    // Each byte is ANDed with what is already there: f0&0f=00, f0&ff=f0, ff&33=33, and the last
    // byte stays ff.
    flash.program(1, QByteArray::fromHex("0fff33"));
    QCOMPARE(flash.page(1).toHex(), QByteArray("00f033ff"));
    flash.program(2, QByteArray::fromHex("00")); // outside: nothing happens
    QCOMPARE(flash.image().toHex(), QByteArray("ffffffff00f033ff"));
    QVERIFY(flash.hasApplication() == false);
    // Erasing sets every byte back to 0xFF, undoing the ANDs.
    flash.erase();
    QCOMPARE(flash.image(), QByteArray(8, char(0xFF)));
}

void TestSimBootloader::signatureStoreAndExitRunsTheNewFirmware()
{
    sim::VirtualSignature next = sim::VirtualSignature::factory("QXah00301");
    next.firmwareMajor = 1;
    next.firmwareMinor = 4;
    next.firmwareYear = 2018;
    enterBootloader();
    QVERIFY(send(byte(0x11)));
    // The new signature is encoded to a full 256-byte page and loaded into the buffer, then stored
    // by 0x18.
    QVERIFY(send(next.encode(256)));
    QVERIFY(send(byte(0x18)));
    // The replies are write buffer 5b, data 5c and store 5b.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b5c5b"));
    // The exit byte and two frames arrive in one send, so the boot program must hand the bytes
    // after 0x03 to the application.
    QVERIFY(send(byte(0x03) + frameBytes(21, 0x15) + frameBytes(22, 0x12)));
    QCOMPARE(mode(), Mode::Application);
    // The frames that followed the exit byte reached the application.
    const QByteArray reply = receiveAll();
    QCOMPARE(reply.left(8).toHex(), frameBytes(21, 0).toHex());
    sim::VirtualSignature read;
    // The second frame starts at offset 16, after the 8-byte reply to id 21 and its own 8-byte
    // header. Its payload must decode as a signature carrying the stored version.
    QVERIFY(sim::VirtualSignature::decode(reply.mid(16, 256), &read));
    QCOMPARE(read.firmwareMinor, quint16(4));
    QCOMPARE(read.firmwareYear, quint16(2018));
}

void TestSimBootloader::exitWithoutApplicationStaysInBootloader()
{
    enterBootloader();
    QVERIFY(send(byte(0x10))); // erases the application
    QVERIFY(send(byte(0x03)));
    // The 5b belongs to the clear, and the exit itself adds no byte.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b"));
    QCOMPARE(mode(), Mode::Bootloader);
    // Replugging does not help either: there is nothing else to run.
    m_bus->unplug(m_instrument);
    m_bus->plug(m_instrument);
    QCOMPARE(mode(), Mode::Bootloader);
}

void TestSimBootloader::statusFaults_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("status"); // -1 withholds it
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<bool>("programmed");

    // A host that gets no go-ahead for the command sends no data.
    QTest::newRow("refused command")
        << int(Step::Command) << 2 << QByteArray::fromHex("02") << false;
    QTest::newRow("withheld command status") << int(Step::Command) << -1 << QByteArray() << false;
    QTest::newRow("refused data") << int(Step::Data) << 3 << QByteArray::fromHex("5b03") << false;
    QTest::newRow("withheld data status")
        << int(Step::Data) << -1 << QByteArray::fromHex("5b") << false;
    QTest::newRow("status 0 goes on")
        << int(Step::Data) << 0 << QByteArray::fromHex("5b00") << true;
}

void TestSimBootloader::statusFaults()
{
    QFETCH(int, step);
    QFETCH(int, status);
    QFETCH(QByteArray, replies);
    QFETCH(bool, programmed);

    enterBootloader();
    firmware([&](VirtualBootloaderFirmware& f) {
        // The last argument limits the fault to one request, as the final write of this case
        // checks.
        if (status < 0)
            f.bootloader().withholdStatus(0x11, Step(step), 1);
        else
            f.bootloader().forceStatus(0x11, Step(step), quint8(status), 1);
    });
    const QByteArray page = pattern(256, 3);
    QVERIFY(send(byte(0x11)));
    // Page data is sent only in rows that fault the data step. A refused or silent command step
    // gets no data.
    if (step == int(Step::Data))
        QVERIFY(send(page));
    QCOMPARE(receiveAll().toHex(), replies.toHex());
    QVERIFY(send(byte(0x12)));
    const QByteArray readBack = receiveAll();
    // mid(1, 256) skips the read's status byte and compares only the buffer.
    if (programmed)
        QCOMPARE(readBack.mid(1, 256), page);
    else
        QVERIFY(readBack.mid(1, 256) != page);
    // The fault was for one request: the next write goes through.
    QVERIFY(send(byte(0x11)));
    QVERIFY(send(page));
    // The fault has been used up, so a normal command status and data status follow.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b5c"));
}

void TestSimBootloader::corruptReadBack()
{
    // Only the next read is altered, and it is sent as a framed request in application mode.
    firmware([](VirtualBootloaderFirmware& f) { f.bootloader().corruptReadBack(1); });
    QVERIFY(send(frameBytes(1, 0x12)));
    // The corrupted reply ends in 0000 instead of the usual ffff. The second read shows the normal
    // ffff again.
    QCOMPARE(receiveAll().right(2).toHex(), QByteArray("0000"));
    QVERIFY(send(frameBytes(2, 0x12)));
    QCOMPARE(receiveAll().right(2).toHex(), QByteArray("ffff"));
}

void TestSimBootloader::leftInBootloaderAtPowerOn()
{
    firmware([](VirtualBootloaderFirmware& f) { f.setPowerOnInBootloader(true); });
    QCOMPARE(mode(), Mode::Application); // only the next power-on is affected
    m_bus->unplug(m_instrument);
    m_bus->plug(m_instrument);
    QCOMPARE(mode(), Mode::Bootloader);
    // After the replug the old session is gone, so a new one is opened.
    QVERIFY(m_instrument->hostOpen(&m_session));
    // A framed request meets the boot program: every byte is an unknown command to it.
    QVERIFY(send(frameBytes(1, 0x40)));
    // The frame is 8 bytes (05 01 00 00 00 40 00 00). The boot program answers each one with
    // status 1, giving eight 01 bytes.
    QCOMPARE(receiveAll().toHex(), QByteArray("0101010101010101"));
    QVERIFY(send(byte(0x03)));
    QCOMPARE(mode(), Mode::Application);
}

void TestSimBootloader::purgeForgetsAWaitingCommand()
{
    enterBootloader();
    // Only 100 of the 256 data bytes follow 0x11, so only the command status 5b comes back.
    QVERIFY(send(byte(0x11) + pattern(100, 0)));
    QCOMPARE(receiveAll().toHex(), QByteArray("5b"));
    QVERIFY(m_instrument->hostPurge(m_session, true, true));
    // The byte after the purge is a command again, not page data.
    QVERIFY(send(byte(0x14)));
    // The 5b0100 matches the page-size row of handshakeStatusBytes.
    QCOMPARE(receiveAll().toHex(), QByteArray("5b0100"));
}

void TestSimBootloader::onlyAWholeWriteStarts_data()
{
    QTest::addColumn<QString>("cut"); // what comes between the programmed page and the exit
    QTest::addColumn<bool>("starts");
    QTest::newRow("nothing: the write is whole") << QString() << true;
    QTest::newRow("power lost") << "unplug" << false;
    QTest::newRow("link purged") << "purge" << false;
    QTest::newRow("a refused step") << "refuse" << false;
}

void TestSimBootloader::onlyAWholeWriteStarts()
{
    QFETCH(QString, cut);
    QFETCH(bool, starts);
    enterBootloader();
    const QByteArray page = pattern(256, 3);
    // Clear, then page 0 and page 1 of an image.
    QVERIFY(send(byte(0x10) + byte(0x13) + byte(0) + byte(0x11) + page + byte(0x17)));
    QVERIFY(send(byte(0x13) + byte(1) + byte(0x11) + page + byte(0x17)));
    // Drains the status bytes of both writes, so later comparisons see only new replies.
    receiveAll();
    if (cut == "unplug") {
        m_bus->unplug(m_instrument);
        m_bus->plug(m_instrument);
        QVERIFY(m_instrument->hostOpen(&m_session));
    } else if (cut == "purge") {
        QVERIFY(m_instrument->hostPurge(m_session, true, true));
    } else if (cut == "refuse") {
        firmware([](VirtualBootloaderFirmware& f) {
            f.bootloader().forceStatus(0x17, Step::Command, 2, 1);
        });
        QVERIFY(send(byte(0x17)));
        // The forced status 2 answers the command step of this repeated program command.
        QCOMPARE(receiveAll().toHex(), QByteArray("02"));
    }
    // What was programmed stays programmed either way.
    firmware([&](VirtualBootloaderFirmware& f) { QCOMPARE(f.flash().page(1), page); });
    // Exit is what decides the outcome: with an incomplete image it leaves the instrument in the
    // boot program.
    QVERIFY(send(byte(0x03)));
    QCOMPARE(mode(), starts ? Mode::Application : Mode::Bootloader);
    firmware(
        [&](VirtualBootloaderFirmware& f) { QCOMPARE(f.flash().isApplicationComplete(), starts); });
    if (starts)
        return;
    // Power cycles do not help a cut-off image; a whole write afterwards does.
    m_bus->unplug(m_instrument);
    m_bus->plug(m_instrument);
    QVERIFY(m_instrument->hostOpen(&m_session));
    QCOMPARE(mode(), Mode::Bootloader);
    // Clear, program page 0 and exit in one send. This is enough for the application to start.
    QVERIFY(send(byte(0x10) + byte(0x13) + byte(0) + byte(0x11) + page + byte(0x17) + byte(0x03)));
    QCOMPARE(mode(), Mode::Application);
}

// Builds a main that runs the cases under QCoreApplication. The moc include after it is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSimBootloader)
#include "test_sim_bootloader.moc"
