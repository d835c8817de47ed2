/*
 * Exercises the bootloader client: request encoding and reply checks in BootloaderCommRequest, the
 * ProductSignature page codec, and the request sequences Bootloader sends to enter and exit the
 * boot program, read and write signatures, and write images. Sequence tests run Bootloader against
 * RecordingProtocol, which logs each request and plays canned replies, so that order, command
 * bytes and payloads can be compared. Instrument tests drive the full USB stack against a virtual
 * instrument. They switch from the packet protocol to the handshake protocol when the instrument
 * enters its boot program and back after it exits, then inspect the simulated flash and command
 * log. Helpers build images, Intel HEX text and signature pages without using the code under test.
 */
#include "support/TestLink.h"

#include "device/VelmoraDriverCommRequest.h"
#include "firmware/Bootloader.h"
#include "firmware/BootloaderCommRequest.h"
#include "firmware/BootloaderHexData.h"
#include "firmware/BootloaderIData.h"
#include "firmware/ProductSignature.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBHandshakeProtocol.h"
#include "usb/USBIProtocol.h"
#include "usb/USBPacketProtocol.h"

#include <QtTest>

using sim::VirtualBootloader;
using sim::VirtualBootloaderFirmware;
using Action = BootloaderAction;
using Target = BootloaderTarget;

// Registers the enum with Qt's metatype system so that sequenceStopsAtFirstFailure_data can put it
// in a QTest column and QFETCH can read it back.
Q_DECLARE_METATYPE(BootloaderAction)

namespace {

// Unlock key used by enterBootloader(driver, true); enterAndExit checks that it goes out unchanged
// as the data of the first raw request.
const QByteArray Key = "3f9c2b71-5d8e-4a06-b7c4-1e2f90a6d358";

// A flat image, for sequences that do not need hex text.
class ByteImage : public BootloaderIData
{
public:
    // An empty `error` makes the image valid; any text makes isValid() false, and errorString()
    // returns that text.
    explicit ByteImage(const QByteArray& bytes, const QString& error = QString())
        : m_bytes(bytes)
        , m_error(error)
    {
    }

    bool isValid() const override { return m_error.isEmpty(); }
    QString errorString() const override { return m_error; }
    // Rounds up to whole pages: 19 bytes with page size 256 give (19 + 255) / 256 = 1 page, and 0
    // bytes give 0. A page size of zero or less yields 0 instead of dividing by it.
    int pageCount(int pageSize) const override
    {
        return pageSize <= 0 ? 0 : (m_bytes.size() + pageSize - 1) / pageSize;
    }
    QByteArray page(int pageSize, int index) const override
    {
        // A short last page is padded with 0xFF up to the page size, so 19 bytes in a 256-byte
        // page get 237 bytes of 0xFF.
        QByteArray page = m_bytes.mid(index * pageSize, pageSize);
        return page + QByteArray(pageSize - page.size(), char(0xFF));
    }
    // Only a prefix has to match, because the read-back covers whole pages and so carries the
    // padding beyond the image.
    bool matches(const QByteArray& readBack) const override { return readBack.startsWith(m_bytes); }

private:
    QByteArray m_bytes;
    QString m_error;
};

// Deterministic test data: byte i is (i * 13 + seed) & 0xFF, so with seed 1 the first bytes are 1,
// 14, 27.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + seed) & 0xFF);
    return bytes;
}

// Data records of 32 bytes from address `at`, with their checksums, and an end record.
QByteArray hexText(const QByteArray& bytes, int at = 0)
{
    // Each record is byte count, address high, address low, record type 0 (data), the data, then a
    // checksum; all but the leading ':' are written as upper-case hex.
    QByteArray text;
    for (int offset = 0; offset < bytes.size(); offset += 32) {
        const QByteArray chunk = bytes.mid(offset, 32);
        // The address is the start offset plus the record's position, so with at = 0xFFE1 the
        // first record starts at 0xFFE1.
        const int address = at + offset;
        QByteArray record;
        record.append(char(chunk.size()));
        record.append(char(address >> 8));
        record.append(char(address & 0xFF));
        record.append('\0');
        record.append(chunk);
        int sum = 0;
        for (const char c : qAsConst(record))
            sum += quint8(c);
        // Checksum is the two's complement of the low byte of the sum, so the whole record adds up
        // to 0 mod 256; a sum of 0x1A3 gives 0x100 - 0xA3 = 0x5D.
        record.append(char((0x100 - (sum & 0xFF)) & 0xFF));
        text += ':' + record.toHex().toUpper() + "\r\n";
    }
    // The end-of-file record closes the text; a parser that stops at it ignores nothing that comes
    // before.
    return text + ":00000001FF\r\n";
}

// A signature page built byte by byte, apart from ProductSignature's own codec.
QByteArray signaturePage(int format, const QByteArray& serial, int size = 256,
                         const QByteArray& description = "Strovak-u")
{
    // The page starts erased (all 0xFF), so bytes past offset 76 stay 0xFF unless size cuts the
    // page shorter.
    QByteArray page(size, char(0xFF));
    // Three magic bytes followed by the format byte fill offsets 0 to 3.
    const QByteArray head = QByteArray::fromHex("3572d1") + char(format);
    page.replace(0, 4, head);
    // leftJustified pads with NULs and, with truncate set, cuts a longer text to the field width,
    // so a 16-character serial fills its field with no terminating NUL.
    page.replace(4, 40, description.leftJustified(40, '\0', true));
    page.replace(44, 16, serial.leftJustified(16, '\0', true));
    // device 3.1, firmware 2.7 of 2016-11-30, extra word 0xBEEF
    page.replace(60, 16, QByteArray::fromHex("0003000100020007 07e0000b001e beef"));
    return page;
}

// Records what a sequence sends and answers like an instrument in application mode would; the
// request at index failAt fails with `failure`.
class RecordingProtocol : public USBIProtocol
{
public:
    // One logged request: the bootloader action, the command byte the request produced, its
    // payload and whether it was marked raw.
    struct Sent {
        Action action;
        quint8 command;
        QByteArray data;
        bool raw;
    };

    QVector<Sent> sent;
    // Default page-size reply: big-endian 0x0100, so sequences see 256-byte pages unless a test
    // replaces it.
    QByteArray pageSizeReply = QByteArray::fromHex("0100");
    QByteArray readBufferReply;
    // Index in `sent` of the request that fails; -1 lets every request succeed.
    int failAt = -1;
    USBResult failure;

    USBResult sendRequest(std::shared_ptr<USBICommRequest> request) override
    {
        // Only bootloader requests are accepted; anything else fails at once and is not added to
        // `sent`.
        auto* bootloaderRequest = dynamic_cast<BootloaderCommRequest*>(request.get());
        if (!bootloaderRequest)
            return USBResult(QStringLiteral("not a bootloader request"), USBResult::Failure);
        sent.append(
            {bootloaderRequest->action(), request->command(), request->data(), request->isRaw()});
        // The failing request is logged before it fails, so after a failure at index n the log
        // holds n + 1 entries and its last entry is the request that failed.
        if (sent.size() - 1 == failAt)
            return failure;
        // Only these two actions get reply data; every other action succeeds with nothing
        // received.
        if (bootloaderRequest->action() == Action::GetPageSize)
            request->setReceivedData(pageSizeReply);
        else if (bootloaderRequest->action() == Action::ReadBuffer)
            request->setReceivedData(readBufferReply);
        return USBResult();
    }
    // Asynchronous posting, device binding and clearing do nothing, because the sequences under
    // test only use sendRequest.
    void postRequest(std::shared_ptr<USBICommRequest>, QObject*) override {}
    void setDevice(std::shared_ptr<USBDevice>) override {}
    void clearRequests() override {}

    QVector<Action> actions() const
    {
        QVector<Action> list;
        for (const Sent& s : sent)
            list.append(s.action);
        return list;
    }
};

// A driver with an open virtual instrument whose protocol only records.
struct Recorded : TestLink<RecordingProtocol> {
    // Calls TestLink's open() on construction, so every test body begins with the driver already
    // open on the recording protocol.
    Recorded() { open(); }
};

// The virtual instrument behind the real stack: a driver on the packet protocol, as connected.
struct Instrument : TestLink<> {
    Instrument() { open(); }

    void firmware(const std::function<void(VirtualBootloaderFirmware&)>& f)
    {
        // Runs `f` on the bootloader firmware of the virtual instrument; if withBootloader reports
        // false the check fails and `f` is not trusted to have run.
        QVERIFY(VirtualBootloaderFirmware::withBootloader(*instrument, f));
    }

    VirtualBootloaderFirmware::Mode mode()
    {
        // Preset to Application, so if the firmware could not be reached the result is still a
        // defined value and the failed check is what reports the problem.
        auto mode = VirtualBootloaderFirmware::Mode::Application;
        firmware([&](VirtualBootloaderFirmware& f) { mode = f.mode(); });
        return mode;
    }

    // What the firmware updater does around the bootloader's part of an update: the instrument
    // re-enumerates when it changes programs.
    void switchProtocol(std::shared_ptr<USBIProtocol> handshake)
    {
        // The device is kept before closing so that the same virtual instrument can be reopened
        // under the new protocol.
        const auto device = driver.device();
        driver.close();
        // A non-null protocol is stacked on top of the current one; null pops back to the one
        // below, which is how tests return from handshake to the packet protocol.
        if (handshake)
            driver.pushProtocol(std::move(handshake));
        else
            driver.popProtocol();
        QVERIFY(driver.openAgain(device).isSuccess());
    }

    // Runs the boot program and talks to it with the handshake protocol.
    void startInBootloader()
    {
        // The firmware is switched first and the protocol afterwards, matching the order in which
        // an instrument changes program and then reappears on the bus.
        firmware([](VirtualBootloaderFirmware& f) { f.startBootloader(); });
        switchProtocol(std::make_shared<USBHandshakeProtocol>());
    }
};

} // namespace

// Test slots fall into four groups: single requests, the signature codec, sequences against
// RecordingProtocol, and runs against the virtual instrument. Each `_data` slot feeds the
// table-driven slot with the same base name.
class TestBootloader : public QObject
{
    Q_OBJECT

private slots:
    void acknowledgement_data();
    void acknowledgement();
    void rawRequestsAndReplySizes();
    void requestIdsComeFromTheSharedCounter();
    void readBufferReply_data();
    void readBufferReply();
    void pageSizeReply_data();
    void pageSizeReply();
    void signatureParsing_data();
    void signatureParsing();
    void signaturePageLayout();

    void onePageImageWritesPageZeroTwice();
    void imageRefusedBeforeWriting_data();
    void imageRefusedBeforeWriting();
    void sequenceStopsAtFirstFailure_data();
    void sequenceStopsAtFirstFailure();
    void enterAndExit_data();
    void enterAndExit();
    void signatureNeedsRoomOnThePage();

    void readSignatureInApplicationMode_data();
    void readSignatureInApplicationMode();
    void corruptReadBackFails();
    void fullUpdateOverHandshake();
    void oversizedImageWritesNothing();
    void failuresOverHandshake_data();
    void failuresOverHandshake();
    void bootloaderModeTable();
};

// --- requests ---

void TestBootloader::acknowledgement_data()
{
    // Maps a status byte to the text and result code that checkReply produces.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");

    // Status 0, 91 and 92 all count as success; 1 and 2 have their own texts, and every other
    // value, including neighbours 90 and 93, reports a corrupted stream that quotes the value.
    QTest::newRow("0") << 0 << "Success";
    QTest::newRow("91") << 91 << "Success";
    QTest::newRow("92") << 92 << "Success";
    QTest::newRow("1") << 1 << "Instruction was not recognised by target device";
    QTest::newRow("2") << 2 << "Target device is busy";
    QTest::newRow("3") << 3 << "Instruction stream was corrupted (unexpected return value [3])";
    QTest::newRow("90") << 90 << "Instruction stream was corrupted (unexpected return value [90])";
    QTest::newRow("93") << 93 << "Instruction stream was corrupted (unexpected return value [93])";
    QTest::newRow("255") << 255
                         << "Instruction stream was corrupted (unexpected return value [255])";
}

void TestBootloader::acknowledgement()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    const BootloaderCommRequest request(Target::ApplicationMode, Action::Clear);
    const USBResult result = request.checkReply(quint8(status));
    QCOMPARE(result.text(), text);
    // Success gives code 0 and every error gives code 2.
    QCOMPARE(result.code(), text == "Success" ? 0 : 2);
}

void TestBootloader::rawRequestsAndReplySizes()
{
    // Walks every action value from 0 up to Unlock and builds each action once for each target.
    for (int a = 0; a <= int(Action::Unlock); ++a) {
        const Action action = Action(a);
        // These four actions switch programs or unlock; when sent to the application they travel
        // as raw requests instead of as packets.
        const bool modeSwitch = action == Action::ExitBootloader ||
                                action == Action::EnterBootloader || action == Action::Reserved ||
                                action == Action::Unlock;
        // A page read expects the page plus two trailing bytes (256 + 2 = 258) and a page-size
        // query expects two bytes; all other actions expect no reply data.
        const int replySize = action == Action::ReadBuffer    ? 258
                              : action == Action::GetPageSize ? 2
                                                              : 0;
        for (const Target target : {Target::ApplicationMode, Target::BootloaderMode}) {
            const BootloaderCommRequest request(target, action, 256);
            // In bootloader mode no action is raw, whatever it is.
            QCOMPARE(request.isRaw(), target == Target::ApplicationMode && modeSwitch);
            QCOMPARE(request.getExpectedReturnDataCount(), replySize);
        }
    }
}

void TestBootloader::requestIdsComeFromTheSharedCounter()
{
    // The three constructions run in order, and each takes the next number from one counter that
    // both request classes draw from.
    const BootloaderCommRequest first(Target::ApplicationMode, Action::Clear);
    const VelmoraDriverCommRequest command(VelmoraDriverCommRequest::ReadDac);
    const BootloaderCommRequest second(Target::ApplicationMode, Action::Clear);
    // Ids start above 100, so none of these requests can collide with low, fixed values.
    QVERIFY(first.id() > 100);
    QCOMPARE(command.id(), first.id() + 1);
    QCOMPARE(second.id(), command.id() + 1);
}

void TestBootloader::readBufferReply_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("page");

    // An 8-byte page makes the expected reply length 10: the page followed by FF FF.
    const QByteArray page = pattern(8, 1);
    // Only the exact length with both trailing bytes equal to 0xFF is valid; a wrong trailer still
    // returns the page, but a wrong length returns nothing at all.
    QTest::newRow("page and FF FF") << 8 << page + "\xff\xff" << true << page;
    QTest::newRow("FF 00 after the page")
        << 8 << page + QByteArray::fromHex("ff00") << false << page;
    QTest::newRow("00 FF after the page")
        << 8 << page + QByteArray::fromHex("00ff") << false << page;
    QTest::newRow("one byte short") << 8 << page + "\xff" << false << QByteArray();
    QTest::newRow("one byte long") << 8 << page + "\xff\xff\xff" << false << QByteArray();
    QTest::newRow("nothing") << 8 << QByteArray() << false << QByteArray();
    // With page size 0 the expected reply is just the two trailer bytes, yet it is still reported
    // invalid.
    QTest::newRow("page size 0") << 0 << QByteArray("\xff\xff") << false << QByteArray();
}

void TestBootloader::readBufferReply()
{
    QFETCH(int, pageSize);
    QFETCH(QByteArray, received);
    QFETCH(bool, valid);
    QFETCH(QByteArray, page);
    BootloaderCommRequest request(Target::ApplicationMode, Action::ReadBuffer, pageSize);
    request.setReceivedData(received);
    QCOMPARE(request.isPageDataValid(), valid);
    // receivedData() gives the page with the trailer removed, not the raw reply.
    QCOMPARE(request.receivedData(), page);
}

void TestBootloader::pageSizeReply_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("pageSize");

    // The two reply bytes are read big-endian: 01 00 is 256 and 12 34 is 0x1234.
    QTest::newRow("256") << QByteArray::fromHex("0100") << 256;
    QTest::newRow("big-endian") << QByteArray::fromHex("1234") << 0x1234;
    QTest::newRow("largest") << QByteArray::fromHex("ffff") << 0xFFFF;
    // Any reply that is not exactly two bytes gives -1.
    QTest::newRow("one byte") << QByteArray::fromHex("01") << -1;
    QTest::newRow("three bytes") << QByteArray::fromHex("010000") << -1;
}

void TestBootloader::pageSizeReply()
{
    QFETCH(QByteArray, received);
    QFETCH(int, pageSize);
    BootloaderCommRequest request(Target::ApplicationMode, Action::GetPageSize);
    request.setReceivedData(received);
    QCOMPARE(request.pageSize(), pageSize);
}

// --- signature ---

void TestBootloader::signatureParsing_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<bool>("valid");
    // `parsed` says whether fromPage read the fields, and it is also the expected formatFlag;
    // `valid` additionally depends on the serial number.
    QTest::addColumn<bool>("parsed"); // the fields were read
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("extraWord");

    // Format 1 accepts QXAH and the lower-case qxAp, but not QXBH or QXAX; format 2 also accepts
    // QXBH and still refuses QXAX and a serial of only four characters.
    QTest::newRow("format 1, QXAH1234")
        << signaturePage(1, "QXAH1234") << true << true << "QXAH1234" << 0;
    QTest::newRow("format 1, QXBH1234")
        << signaturePage(1, "QXBH1234") << false << true << "QXBH1234" << 0;
    // The extra word is read only in format 2; format 1 pages report 0 even though the bytes hold
    // 0xBEEF.
    QTest::newRow("format 2, QXBH1234")
        << signaturePage(2, "QXBH1234") << true << true << "QXBH1234" << 0xBEEF;
    QTest::newRow("format 1, QXAX1234")
        << signaturePage(1, "QXAX1234") << false << true << "QXAX1234" << 0;
    QTest::newRow("format 2, QXAX1234")
        << signaturePage(2, "QXAX1234") << false << true << "QXAX1234" << 0xBEEF;
    QTest::newRow("case ignored") << signaturePage(1, "qxAp9") << true << true << "qxAp9" << 0;
    QTest::newRow("four characters")
        << signaturePage(2, "QXAH") << false << true << "QXAH" << 0xBEEF;
    // Formats 0 and 3 are not parsed, so every field keeps its empty or zero default.
    QTest::newRow("format 3") << signaturePage(3, "QXAH1234") << false << false << "" << 0;
    QTest::newRow("format 0") << signaturePage(0, "QXAH1234") << false << false << "" << 0;
    // Changing the third magic byte is enough to reject the page.
    QTest::newRow("wrong magic") << QByteArray(signaturePage(2, "QXAH1234")).replace(2, 1, "\xd2")
                                 << false << false << "" << 0;
    // fromPage needs at least 100 bytes: 99 bytes parse nothing, while 100 bytes parse a valid
    // signature.
    QTest::newRow("99 bytes") << signaturePage(2, "QXAH1234", 99) << false << false << "" << 0;
    QTest::newRow("100 bytes") << signaturePage(2, "QXAH1234", 100) << true << true << "QXAH1234"
                               << 0xBEEF;
    QTest::newRow("empty") << QByteArray() << false << false << "" << 0;
    // An erased page fails on its magic bytes, just like an empty buffer.
    QTest::newRow("erased page") << QByteArray(256, char(0xFF)) << false << false << "" << 0;
    // Texts without a terminating NUL stop at their field's end.
    QTest::newRow("serial fills its field")
        << signaturePage(2, "QXAH567890123456") << true << true << "QXAH567890123456" << 0xBEEF;
}

void TestBootloader::signatureParsing()
{
    QFETCH(QByteArray, page);
    QFETCH(bool, valid);
    QFETCH(bool, parsed);
    QFETCH(QString, serial);
    QFETCH(int, extraWord);

    const ProductSignature signature = ProductSignature::fromPage(page);
    QCOMPARE(signature.valid, valid);
    QCOMPARE(signature.formatFlag, parsed ? 1 : 0);
    QCOMPARE(signature.serialNumber, serial);
    QCOMPARE(signature.extraWord, extraWord);
    if (parsed) {
        QCOMPARE(signature.description, QStringLiteral("Strovak-u"));
        QCOMPARE(signature.deviceId, 3);
        QCOMPARE(signature.deviceVersion, 1);
        QCOMPARE(signature.firmwareMajor, 2);
        QCOMPARE(signature.firmwareMinor, 7);
        QCOMPARE(signature.firmwareYear, 2016);
        QCOMPARE(signature.firmwareMonth, 11);
        QCOMPARE(signature.firmwareDay, 30);
    } else {
        // Unparsed pages leave description and device id empty and zero, not partly filled.
        QCOMPARE(signature.description, QString());
        QCOMPARE(signature.deviceId, 0);
    }
}

void TestBootloader::signaturePageLayout()
{
    ProductSignature signature;
    // Both texts are longer than their fields, to show how toPage truncates them.
    signature.description = QString(45, QLatin1Char('d'));
    signature.serialNumber = QStringLiteral("QXah0123456789ABCDEF");
    signature.deviceId = 3;
    signature.deviceVersion = 1;
    signature.firmwareMajor = 0x0102;
    signature.firmwareMinor = 4;
    signature.firmwareYear = 2024;
    signature.firmwareMonth = 12;
    signature.firmwareDay = 31;
    signature.extraWord = 0xA55A;

    // toPage fills the requested size; everything after the 76 bytes of fields stays 0xFF.
    const QByteArray page = signature.toPage(128);
    QCOMPARE(page.size(), 128);
    QCOMPARE(page.left(4).toHex(), QByteArray("3572d102"));
    // toPage keeps one byte of each text field for a NUL, so the 45-character description becomes
    // 39 characters plus NUL, and the 20-character serial becomes 15 plus NUL.
    QCOMPARE(page.mid(4, 40), QByteArray(39, 'd') + '\0');
    QCOMPARE(page.mid(44, 16), QByteArray("QXah0123456789A") + '\0');
    // Fixed fields are 16-bit big-endian words: firmwareMajor 0x0102 gives 0102, the year 2024
    // gives 07e8, and the extra word is last.
    QCOMPARE(page.mid(60, 16).toHex(), QByteArray("000300010102000407e8000c001fa55a"));
    QCOMPARE(page.mid(76), QByteArray(52, char(0xFF)));

    // The round trip gives back the truncated texts, and the page is written in format 2, so the
    // extra word survives.
    const ProductSignature back = ProductSignature::fromPage(page);
    QVERIFY(back.valid);
    QCOMPARE(back.description, QString(39, QLatin1Char('d')));
    QCOMPARE(back.serialNumber, QStringLiteral("QXah0123456789A"));
    QCOMPARE(back.firmwareMajor, 0x0102);
    QCOMPARE(back.extraWord, 0xA55A);
}

// --- sequences ---

void TestBootloader::onePageImageWritesPageZeroTwice()
{
    Recorded recorded;
    // 19 bytes fill less than one 256-byte page; the rest of the expected page is 0xFF padding.
    const QByteArray bytes = pattern(19, 4);
    const QByteArray page = bytes + QByteArray(256 - 19, char(0xFF));
    const USBResult result = Bootloader().writeImage(recorded.driver, ByteImage(bytes));
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));

    // Page size, a first clear, page 0 written and programmed, a second clear, then a loop over
    // every page, which for one page means page 0 again.
    const QVector<Action> expected{Action::GetPageSize, Action::Clear,       Action::SetPage,
                                   Action::WriteBuffer, Action::ProgramPage, Action::Clear,
                                   Action::SetPage,     Action::WriteBuffer, Action::ProgramPage};
    QCOMPARE(recorded.protocol->actions(), expected);
    const auto& sent = recorded.protocol->sent;
    // The page-select requests carry the page index as a single byte, here 0.
    QCOMPARE(sent.at(2).data, QByteArray(1, '\0'));
    QCOMPARE(sent.at(3).data, page);
    QCOMPARE(sent.at(6).data, QByteArray(1, '\0'));
    QCOMPARE(sent.at(7).data, page);
    // The application-mode bytes, none of them raw.
    QByteArray commands;
    for (const auto& s : sent) {
        commands.append(char(s.command));
        QVERIFY(!s.raw);
    }
    // In application mode the actions map to command bytes 14, 10, 13, 11 and 17 (page size,
    // clear, select, buffer, program), following the order of `expected`.
    QCOMPARE(commands.toHex(), QByteArray("141013111710131117"));
}

void TestBootloader::imageRefusedBeforeWriting_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("pageSizeReply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("requests");

    // An image that is already invalid is refused before any request, so nothing is sent; the
    // other rows ask for the page size and stop there.
    QTest::newRow("invalid hex text")
        << pattern(10, 0) << "Parsing error on row 2." << QByteArray::fromHex("0100")
        << "The firmware image is invalid: Parsing error on row 2." << 0;
    QTest::newRow("empty") << QByteArray() << "" << QByteArray::fromHex("0100")
                           << "The firmware image is empty." << 1;
    // 256 * 256 + 1 bytes need 257 pages of 256 bytes, one more than can be addressed.
    QTest::newRow("257 pages") << pattern(256 * 256 + 1, 0) << "" << QByteArray::fromHex("0100")
                               << "The firmware image is too large: 257 pages of 256 bytes, at "
                                  "most 256 can be written."
                               << 1;
    // With 64-byte pages, 256 * 64 + 1 bytes also need 257 pages, so the limit is counted in pages
    // and not in bytes.
    QTest::newRow("small pages") << pattern(256 * 64 + 1, 0) << "" << QByteArray::fromHex("0040")
                                 << "The firmware image is too large: 257 pages of 64 bytes, at "
                                    "most 256 can be written."
                                 << 1;
    // A reported page size of 0 is refused rather than used to divide the image.
    QTest::newRow("page size 0") << pattern(10, 0) << "" << QByteArray::fromHex("0000")
                                 << "The device reported an invalid page size (0)." << 1;
    // A one-byte reply is no page size at all.
    QTest::newRow("short reply") << pattern(10, 0) << "" << QByteArray::fromHex("01")
                                 << "Data from device is corrupt" << 1;
}

void TestBootloader::imageRefusedBeforeWriting()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QByteArray, pageSizeReply);
    QFETCH(QString, text);
    QFETCH(int, requests);

    Recorded recorded;
    // The canned page-size reply decides the page count or the error reached before any clear.
    recorded.protocol->pageSizeReply = pageSizeReply;
    const USBResult result = Bootloader().writeImage(recorded.driver, ByteImage(bytes, error));
    // Every refusal carries code 2.
    QCOMPARE(result.code(), 2);
    QCOMPARE(result.text(), text);
    // At most the page size was asked for: nothing was cleared or written.
    QCOMPARE(recorded.protocol->sent.size(), requests);
}

void TestBootloader::sequenceStopsAtFirstFailure_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<Action>("lastAction");

    // 600 bytes make 3 pages, so the log runs: 0 page size, 1 clear, 2 to 4 first write of page 0,
    // 5 clear, then select, buffer and program for pages 0 to 2 at 6 to 8, 9 to 11 and 12 to 14.
    QTest::newRow("page size") << 0 << Action::GetPageSize;
    QTest::newRow("first clear") << 1 << Action::Clear;
    QTest::newRow("second clear") << 5 << Action::Clear;
    QTest::newRow("page 1 select") << 9 << Action::SetPage;
    QTest::newRow("page 1 buffer") << 10 << Action::WriteBuffer;
    QTest::newRow("page 2 program") << 14 << Action::ProgramPage;
}

void TestBootloader::sequenceStopsAtFirstFailure()
{
    QFETCH(int, failAt);
    QFETCH(Action, lastAction);

    Recorded recorded;
    recorded.protocol->failAt = failAt;
    recorded.protocol->failure = USBResult(QStringLiteral("Target device is busy"), 2);
    // The failure text is passed up unchanged, and no request follows the failing one.
    const USBResult result = Bootloader().writeImage(recorded.driver, ByteImage(pattern(600, 2)));
    QCOMPARE(result.text(), QStringLiteral("Target device is busy"));
    QCOMPARE(recorded.protocol->sent.size(), failAt + 1);
    QCOMPARE(recorded.protocol->sent.last().action, lastAction);
}

void TestBootloader::enterAndExit_data()
{
    // `commands` are the expected command bytes in order, and `firstData` is the payload of the
    // first request.
    QTest::addColumn<int>("operation"); // 0 enter with key, 1 enter without, 2 exit
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArray>("firstData");

    // Entering with the key sends the key first and then the enter command; entering without the
    // key sends only the enter command.
    QTest::newRow("enter with key") << 0 << QByteArray::fromHex("0604") << Key;
    QTest::newRow("enter without key") << 1 << QByteArray::fromHex("04") << QByteArray();
    QTest::newRow("exit") << 2 << QByteArray::fromHex("03") << QByteArray();
}

void TestBootloader::enterAndExit()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArray, firstData);

    Recorded recorded;
    const Bootloader bootloader;
    // Both entry variants and exit go through the same recording driver; each request they send
    // must be raw.
    const USBResult result = operation == 2
                                 ? bootloader.exitBootloader(recorded.driver)
                                 : bootloader.enterBootloader(recorded.driver, operation == 0);
    QVERIFY(result.isSuccess());
    QByteArray sentCommands;
    for (const auto& s : qAsConst(recorded.protocol->sent)) {
        sentCommands.append(char(s.command));
        QVERIFY(s.raw);
    }
    QCOMPARE(sentCommands.toHex(), commands.toHex());
    QCOMPARE(recorded.protocol->sent.first().data, firstData);
}

void TestBootloader::signatureNeedsRoomOnThePage()
{
    // Parsed from a format-2 page, so writeSignature must write format 2 back.
    ProductSignature signature = ProductSignature::fromPage(signaturePage(2, "QXah00301"));
    {
        Recorded recorded;
        // 75 bytes cannot hold the 76 bytes of fields, so only the page-size request goes out
        // before the refusal.
        recorded.protocol->pageSizeReply = QByteArray::fromHex("004b"); // 75 bytes
        const USBResult result = Bootloader().writeSignature(recorded.driver, signature);
        QCOMPARE(result.text(), QStringLiteral("The device reported an invalid page size (75)."));
        QCOMPARE(recorded.protocol->sent.size(), 1);
    }
    Recorded recorded;
    // 0x004C is 76 bytes, exactly the end of the fixed fields.
    recorded.protocol->pageSizeReply = QByteArray::fromHex("004c");
    QVERIFY(Bootloader().writeSignature(recorded.driver, signature).isSuccess());
    QCOMPARE(recorded.protocol->actions(),
             (QVector<Action>{Action::GetPageSize, Action::WriteBuffer, Action::StoreSignature}));
    // The written page has the same layout as the helper's page cut to 76 bytes, so no 0xFF
    // padding is left.
    QCOMPARE(recorded.protocol->sent.at(1).data, signaturePage(2, "QXah00301", 76));
}

// --- against the virtual instrument ---

void TestBootloader::readSignatureInApplicationMode_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("date");

    // An empty page keeps the signature that the virtual instrument starts with.
    QTest::newRow("factory") << QByteArray() << true << "QXah00301"
                             << "1.0"
                             << "14/2/2017";
    // A format-1 page with a serial that format 1 refuses is still read, but reported as not
    // valid.
    QTest::newRow("format 1, format-2 serial") << signaturePage(1, "QXpp4") << false << "QXpp4"
                                               << "2.7"
                                               << "30/11/2016";
    // An erased page reads successfully, with every field left at zero or empty.
    QTest::newRow("erased signature") << QByteArray(256, char(0xFF)) << false << ""
                                      << "0.0"
                                      << "0/0/0";
}

void TestBootloader::readSignatureInApplicationMode()
{
    QFETCH(QByteArray, page);
    QFETCH(bool, valid);
    QFETCH(QString, serial);
    QFETCH(QString, version);
    QFETCH(QString, date);

    Instrument instrument;
    // The factory signature stays in place unless the row provides a page.
    if (!page.isEmpty())
        instrument.firmware([&](VirtualBootloaderFirmware& f) { f.setSignaturePage(page); });
    ProductSignature signature;
    const USBResult result = Bootloader().readSignature(instrument.driver, &signature);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QCOMPARE(signature.valid, valid);
    QCOMPARE(signature.serialNumber, serial);
    QCOMPARE(QStringLiteral("%1.%2").arg(signature.firmwareMajor).arg(signature.firmwareMinor),
             version);
    QCOMPARE(QStringLiteral("%1/%2/%3")
                 .arg(signature.firmwareDay)
                 .arg(signature.firmwareMonth)
                 .arg(signature.firmwareYear),
             date);
    // The description and device fields are checked only for the factory signature, whose values
    // are known.
    if (page.isEmpty()) {
        QCOMPARE(signature.description, QStringLiteral("Strovak-u"));
        QCOMPARE(signature.deviceId, 3);
        QCOMPARE(signature.deviceVersion, 1);
    }
}

void TestBootloader::corruptReadBackFails()
{
    Instrument instrument;
    // The read-back is corrupted so that the page reply fails its check.
    instrument.firmware([](VirtualBootloaderFirmware& f) { f.bootloader().corruptReadBack(1); });
    ProductSignature signature;
    // A stale value that must be cleared: on a failed read the signature is reset rather than left
    // as it was.
    signature.serialNumber = QStringLiteral("stale");
    const USBResult result = Bootloader().readSignature(instrument.driver, &signature);
    QCOMPARE(result.code(), 2);
    QCOMPARE(result.text(), QStringLiteral("Data from device is corrupt"));
    QVERIFY(!signature.valid);
    QCOMPARE(signature.serialNumber, QString());
}

void TestBootloader::fullUpdateOverHandshake()
{
    Instrument instrument;
    const Bootloader bootloader;
    ProductSignature signature;
    // The existing signature is read first so that the write keeps its serial and device fields
    // while the firmware fields change.
    QVERIFY(bootloader.readSignature(instrument.driver, &signature).isSuccess());

    // The update as the firmware updater runs it.
    signature.firmwareMajor = 1;
    signature.firmwareMinor = 3;
    signature.firmwareYear = 2019;
    signature.firmwareMonth = 6;
    signature.firmwareDay = 21;
    // 3 * 256 + 40 = 808 bytes, which makes 4 pages, the last of them padded.
    const QByteArray image = pattern(3 * 256 + 40, 7);
    const BootloaderHexData hexData(hexText(image));
    QVERIFY2(hexData.isValid(), qPrintable(hexData.errorString()));

    // Entering with the key moves the virtual instrument into its boot program; from then on it
    // must be reached with the handshake protocol.
    QVERIFY(bootloader.enterBootloader(instrument.driver, true).isSuccess());
    QCOMPARE(instrument.mode(), VirtualBootloaderFirmware::Mode::Bootloader);
    instrument.switchProtocol(std::make_shared<USBHandshakeProtocol>());
    // The log is cleared after entry so that only the signature and image traffic are counted
    // below.
    instrument.firmware([](VirtualBootloaderFirmware& f) { f.bootloader().clearCommandLog(); });
    USBResult result = bootloader.writeSignature(instrument.driver, signature);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    result = bootloader.writeImage(instrument.driver, hexData);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(bootloader.exitBootloader(instrument.driver).isSuccess());
    // Null pops the handshake protocol, so the driver goes back to the packet protocol for the
    // application.
    instrument.switchProtocol(nullptr);

    QCOMPARE(instrument.mode(), VirtualBootloaderFirmware::Mode::Application);
    instrument.firmware([&](VirtualBootloaderFirmware& f) {
        const QByteArray flash = f.flash().image();
        // Flash holds the image followed by erased bytes up to the end, so the padding of the last
        // page was written as 0xFF.
        QCOMPARE(flash.left(image.size()), image);
        QCOMPARE(flash.mid(image.size()), QByteArray(flash.size() - image.size(), char(0xFF)));
        // Page 0 went in before the second clear and again in the loop.
        int pageZeroWrites = 0;
        for (const auto& command : f.bootloader().commandLog())
            pageZeroWrites += command.command == 0x13 && command.data == QByteArray(1, '\0');
        QCOMPARE(pageZeroWrites, 2);
    });

    ProductSignature updated;
    // Reading again after the update confirms that the new firmware fields were stored and the
    // serial was kept.
    result = bootloader.readSignature(instrument.driver, &updated);
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(updated.valid);
    QCOMPARE(updated.serialNumber, QStringLiteral("QXah00301"));
    QCOMPARE(updated.firmwareMinor, 3);
    QCOMPARE(updated.firmwareYear, 2019);
    QCOMPARE(updated.firmwareDay, 21);
}

void TestBootloader::oversizedImageWritesNothing()
{
    Instrument instrument;
    instrument.startInBootloader();
    QByteArray before;
    // The flash is captured before the refused write so the two can be compared byte for byte.
    instrument.firmware([&](VirtualBootloaderFirmware& f) { before = f.flash().image(); });
    // Earlier traffic is dropped so the emptiness check below only sees this write.
    instrument.instrument->clearReceivedFromHost();

    // The last record reaches one byte beyond the flash, into a page 257 that would be written
    // over page 0.
    const BootloaderHexData hexData(hexText(pattern(32, 1), 0xFFE1));
    QVERIFY(!hexData.isValid());
    const USBResult result = Bootloader().writeImage(instrument.driver, hexData);
    QCOMPARE(result.text(),
             QStringLiteral("The firmware image is invalid: Row 1 lies outside the flash: 32 bytes "
                            "at address 0xffe1, the flash ends at 0x10000."));
    // Refused before a single byte goes out.
    QVERIFY(instrument.instrument->receivedFromHost().isEmpty());
    instrument.firmware([&](VirtualBootloaderFirmware& f) {
        QCOMPARE(f.flash().image(), before);
        // Nothing was erased, not just left unchanged.
        QCOMPARE(f.flash().eraseCount(), 0);
    });

    // A 256-page image is fine: its last page goes to index 255.
    const QByteArray full = pattern(256 * 256, 3);
    QVERIFY(
        Bootloader().writeImage(instrument.driver, BootloaderHexData(hexText(full))).isSuccess());
    instrument.firmware([&](VirtualBootloaderFirmware& f) { QCOMPARE(f.flash().image(), full); });
}

void TestBootloader::failuresOverHandshake_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("step");
    // `step` picks whether the status is forced after the command byte or after its data;
    // `lastSent` is what the instrument must have received last.
    QTest::addColumn<int>("status"); // -1 withholds it
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("lastSent");

    using Step = VirtualBootloader::Step;
    // The image below starts with this page, so a failure on the first page-buffer transfer ends
    // the traffic with the buffer command followed by these bytes.
    const QByteArray page0 = pattern(256, 5);
    QTest::newRow("clear busy") << 0x10 << int(Step::Command) << 2 << "Target device is busy"
                                << QByteArray::fromHex("10");
    QTest::newRow("page data corrupted")
        << 0x11 << int(Step::Data) << 3
        << "Instruction stream was corrupted (unexpected return value [3])"
        << QByteArray::fromHex("11") + page0;
    QTest::newRow("program not recognised")
        << 0x17 << int(Step::Command) << 1 << "Instruction was not recognised by target device"
        << QByteArray::fromHex("17");
    // A withheld status makes the driver time out; the traffic ends with the page-select command
    // and index 0.
    QTest::newRow("page select status missing")
        << 0x13 << int(Step::Data) << -1 << "Communication timed out"
        << QByteArray::fromHex("1300");
    // Forcing status 0 changes nothing: the whole two-page write goes through and ends with the
    // program command.
    QTest::newRow("status 0 is fine")
        << 0x11 << int(Step::Data) << 0 << "Success" << QByteArray::fromHex("17");
}

void TestBootloader::failuresOverHandshake()
{
    QFETCH(int, command);
    QFETCH(int, step);
    QFETCH(int, status);
    QFETCH(QString, text);
    QFETCH(QByteArray, lastSent);

    Instrument instrument;
    instrument.startInBootloader();
    // The forced or withheld status applies to the given command at the given step, and the last
    // argument of both calls is 1.
    instrument.firmware([&](VirtualBootloaderFirmware& f) {
        const auto at = VirtualBootloader::Step(step);
        if (status < 0)
            f.bootloader().withholdStatus(quint8(command), at, 1);
        else
            f.bootloader().forceStatus(quint8(command), at, quint8(status), 1);
    });
    const USBResult result =
        Bootloader().writeImage(instrument.driver, ByteImage(pattern(256, 5) + pattern(256, 6)));
    QCOMPARE(result.text(), text);
    // The sequence went no further than the failing step.
    QVERIFY(instrument.instrument->receivedFromHost().endsWith(lastSent));
}

void TestBootloader::bootloaderModeTable()
{
    Instrument instrument;
    instrument.startInBootloader();
    // A bootloader built for BootloaderMode uses the boot program's own commands, even for reading
    // and writing the signature.
    const Bootloader bootloader(BootloaderTarget::BootloaderMode);
    ProductSignature signature;
    QVERIFY(bootloader.readSignature(instrument.driver, &signature).isSuccess());
    QVERIFY(signature.valid);
    signature.firmwareMinor = 9;
    QVERIFY(bootloader.writeSignature(instrument.driver, signature).isSuccess());
    const QByteArray image = pattern(300, 8);
    QVERIFY(bootloader.writeImage(instrument.driver, ByteImage(image)).isSuccess());
    instrument.firmware([&](VirtualBootloaderFirmware& f) {
        QCOMPARE(f.flash().image().left(300), image);
        // Only the boot program's own letters went out.
        for (const auto& command : f.bootloader().commandLog())
            QVERIFY(QByteArray("psdDSCPA").contains(char(command.command)));
    });
    QVERIFY(bootloader.exitBootloader(instrument.driver).isSuccess());
    QCOMPARE(instrument.mode(), VirtualBootloaderFirmware::Mode::Application);
    // After exit, the packet protocol and a default Bootloader read the stored signature to
    // confirm that firmwareMinor 9 was kept.
    instrument.switchProtocol(nullptr);
    QVERIFY(Bootloader().readSignature(instrument.driver, &signature).isSuccess());
    QCOMPARE(signature.firmwareMinor, 9);
}

// Runs the tests without a GUI application object; the included moc output provides the
// meta-object for the test slots.
QTEST_GUILESS_MAIN(TestBootloader)
#include "test_bootloader.moc"
