/*
 * Runs the package firmware updater against a simulated instrument on a test bus, checking what
 * the user is asked, what connecting returns and what ends up in the instrument's flash. Each test
 * starts from a fresh bus with one plugged instrument, a connection state that holds the updater,
 * and an emptied package folder. A test sets the device's version through the simulated
 * bootloader, stores a package through the repository and calls connect(), whose open runs the
 * version check and any update. RecordingUserInterface gives a fixed answer and records every
 * text, progress report and start or finish, and its page hook lets a test break the instrument
 * mid-update. onFirmware, mode and flashStart read the simulated firmware directly, while
 * readSignature asks the connected instrument over its driver.
 */
#include "support/TestBus.h"

#include "device/VelmoraApplicationTraits.h"
#include "firmware/Bootloader.h"
#include "firmware/FirmwarePackageWriter.h"
#include "firmware/PackageFirmwareUpdater.h"
#include "ftdi/LibftdiLibrary.h"
#include "ftdi/SimulatedLibftdiBus.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "update/PackageRepository.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include <QtTest>

#include <functional>

using sim::VirtualBootloaderFirmware;
using Mode = VirtualBootloaderFirmware::Mode;

namespace {

// Asked when the device's version is below what is supported, as with 0.9 against a 1.0 package.
const QString MandatoryQuestion =
    QStringLiteral("The target device requires new firmware.\nUpdate firmware now?");
// Asked when the package is newer but the device's version is still supported.
const QString OptionalQuestion =
    QStringLiteral("New firmware is available for the target device.\nUpdate firmware now?");
// Suffix the updater appends when a needed package is missing or broken, as the expected texts
// below show.
const QString CheckOnline = QStringLiteral("\nCheck for updates online or visit www.halvicor.com.");

// Answers the question as told and records what the updater showed.
class RecordingUserInterface : public PackageFirmwareUpdater::IUserInterface
{
public:
    // Returned by every askToUpdate call; tests set it to false to decline an update.
    bool answer = true;
    QStringList questions;
    QStringList texts;
    QVector<QPair<int, int>> progress;
    int started = 0;
    int finished = 0;
    // Called after each progress report with the pages written so far, so a test can unplug or
    // damage the instrument at a chosen page.
    std::function<void(int)> onPageWritten;

    // Records every question in order, so a test can compare the whole list and prove nothing else
    // was asked.
    bool askToUpdate(const QString& question, bool) override
    {
        questions.append(question);
        return answer;
    }
    // The start text also goes into texts, so start, status and completion lines form one ordered
    // list.
    void updateStarted(const QString& text) override
    {
        ++started;
        texts.append(text);
    }
    void updateStatus(const QString& text) override { texts.append(text); }
    // The report is recorded before the hook runs, so the report of the page where a fault is
    // injected is still kept.
    void updateProgress(int written, int total) override
    {
        progress.append({written, total});
        if (onPageWritten)
            onPageWritten(written);
    }
    void updateFinished() override { ++finished; }
};

// A sample image of the given number of 256-byte pages, with seed varying the content so tests get
// distinct images.
QByteArray image(int pages, int seed)
{
    return makeSampleImage(pages, 256, seed);
}

} // namespace

class TestFirmwareUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void offerFollowsVersions_data();
    void offerFollowsVersions();
    void optionalUpdateDeclinedLeavesFirmware();
    void mandatoryUpdateWithoutPackageCloses();
    void lockedFolder_data();
    void lockedFolder();
    void unreadableSignature();
    void unsupportedFirmware_data();
    void unsupportedFirmware();
    void fullUpdate();
    void updateRunsAcrossReenumerations_data();
    void updateRunsAcrossReenumerations();
    void brokenPackageRefusedBeforeBootloader_data();
    void brokenPackageRefusedBeforeBootloader();
    void unconfirmedUpdateFails_data();
    void unconfirmedUpdateFails();
    void interruptedUpdateIsRecovered_data();
    void interruptedUpdateIsRecovered();
    void declinedRecoveryKeepsInstrumentRecoverable();
    void recoveryWithoutSignatureUsesTheChipIdentity();

private:
    void setFirmware(int major, int minor);
    void storePackage(int major, int minor, const QByteArray& hexText,
                      const QDate& date = QDate(2024, 5, 1));
    USBResult connect();
    Mode mode();
    // The first size bytes of the instrument's program memory.
    QByteArray flashStart(int size);
    ProductSignature readSignature();
    // f's result, run with the instrument locked on its firmware.
    template <class F> auto onFirmware(F f)
    {
        // The callback passed to withBootloader returns nothing, so f's result is carried out
        // through this local, default-initialised to f's return type.
        decltype(f(std::declval<VirtualBootloaderFirmware&>())) result{};
        VirtualBootloaderFirmware::withBootloader(
            *m_instrument, [&](VirtualBootloaderFirmware& firmware) { result = f(firmware); });
        return result;
    }

    // Owns the simulated bus; each test gets a fresh one from init.
    std::unique_ptr<TestBus> m_bus;
    // Shared because the bus also holds it, and tests unplug and plug it back.
    std::shared_ptr<sim::VirtualInstrument> m_instrument;
    std::unique_ptr<USBConnectionState> m_state;
    // Shared with the connection state, which runs it when a device is opened.
    std::shared_ptr<PackageFirmwareUpdater> m_updater;
    // Held by value and passed to the updater by address, so assigning a fresh
    // RecordingUserInterface clears its records and hook while the updater's pointer stays valid.
    RecordingUserInterface m_ui;
};

void TestFirmwareUpdater::initTestCase()
{
    // QStandardPaths builds AppDataLocation from these names;
    // declinedRecoveryKeepsInstrumentRecoverable finds the stored package file there.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
}

void TestFirmwareUpdater::init()
{
    // Restores answer to true and clears every record and the page hook before each test.
    m_ui = RecordingUserInterface();
    m_bus = std::make_unique<TestBus>();
    m_instrument = m_bus->plug();
    m_state = std::make_unique<USBConnectionState>();
    m_state->setTraits(std::make_shared<VelmoraApplicationTraits>());
    // The updater gets the address of m_ui, so all its questions and reports land in the recorder.
    m_updater = std::make_shared<PackageFirmwareUpdater>(&m_ui, QStringLiteral("Velmora"), true);
    // Small pause values keep each connect quick; the updater waits these around reading the
    // signature, between attempts, and after entering, leaving and finishing the bootloader.
    PackageFirmwareUpdater::Pauses pauses;
    pauses.beforeSignature = 10;
    pauses.betweenAttempts = 10;
    pauses.afterEnter = 20;
    pauses.afterExit = 20;
    pauses.afterCompleted = 10;
    m_updater->setPauses(pauses);
    m_state->setUpdater(m_updater);
    // Removes any package stored by an earlier test, so only packages the current test stores can
    // be offered.
    QDir(PackageRepository::defaultFolder()).removeRecursively();
}

void TestFirmwareUpdater::cleanup()
{
    // Released in reverse order of creation, so the connection state and updater go before the
    // instrument and the bus they talk through.
    m_state.reset();
    m_updater.reset();
    m_instrument.reset();
    m_bus.reset();
}

// Changes only the version in the signature; serial number, device id and the rest are read back
// and kept.
void TestFirmwareUpdater::setFirmware(int major, int minor)
{
    VirtualBootloaderFirmware::withBootloader(*m_instrument, [&](VirtualBootloaderFirmware& f) {
        sim::VirtualSignature signature;
        // A failing QVERIFY here returns from the lambda only, leaving the signature unchanged.
        QVERIFY(f.signature(&signature));
        signature.firmwareMajor = quint16(major);
        signature.firmwareMinor = quint16(minor);
        f.setSignature(signature);
    });
}

void TestFirmwareUpdater::storePackage(int major, int minor, const QByteArray& hexText,
                                       const QDate& date)
{
    // 3 and 1 match the device id and device version the simulated instrument reports, as
    // recoveryWithoutSignatureUsesTheChipIdentity checks.
    PackageRepository repository;
    QVERIFY(
        repository.saveFirmwarePackage(3, 1, makeFirmwarePackageFile(major, minor, date, hexText)));
}

USBResult TestFirmwareUpdater::connect()
{
    // Fails with "no instrument" when the bus lists nothing; otherwise opens the first device,
    // which runs the updater.
    const auto devices = USBDriver::listDevices(true);
    if (devices.isEmpty())
        return USBResult(QStringLiteral("no instrument"), USBResult::Failure);
    return m_state->open(devices.first());
}

QByteArray TestFirmwareUpdater::flashStart(int size)
{
    // The flash can be longer than the image, so only its first size bytes are compared.
    return onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().image(); }).left(size);
}

Mode TestFirmwareUpdater::mode()
{
    // Read from the simulated firmware, not over USB, so it works while the connection is closed
    // or the instrument sits in its bootloader.
    Mode current = Mode::Application;
    VirtualBootloaderFirmware::withBootloader(
        *m_instrument, [&](VirtualBootloaderFirmware& f) { current = f.mode(); });
    return current;
}

ProductSignature TestFirmwareUpdater::readSignature()
{
    ProductSignature signature;
    // Goes through the open connection's driver, so the caller must have connected; a failure only
    // warns, and the test then fails on the field checks.
    const USBResult result = Bootloader().readSignature(m_state->driver(), &signature);
    if (!result.isSuccess())
        qWarning("%s", qPrintable(result.text()));
    return signature;
}

void TestFirmwareUpdater::offerFollowsVersions_data()
{
    QTest::addColumn<int>("deviceMajor");
    QTest::addColumn<int>("deviceMinor");
    QTest::addColumn<int>("packageMajor");
    QTest::addColumn<int>("packageMinor");
    // Each row gives device version, package version and the question expected, empty when none is
    // asked.
    QTest::addColumn<QString>("question"); // empty: not asked

    // Minors compare as numbers: 10 is above 9, where a text compare would put "1.10" before
    // "1.9".
    QTest::newRow("1.10 over 1.9 is newer") << 1 << 9 << 1 << 10 << OptionalQuestion;
    QTest::newRow("1.1 over 1.0") << 1 << 0 << 1 << 1 << OptionalQuestion;
    QTest::newRow("same version") << 1 << 0 << 1 << 0 << QString();
    QTest::newRow("older minor") << 1 << 10 << 1 << 9 << QString();
    // Major 0 is below the supported major 1, so the update is mandatory.
    QTest::newRow("0.9 must update") << 0 << 9 << 1 << 0 << MandatoryQuestion;
}

void TestFirmwareUpdater::offerFollowsVersions()
{
    QFETCH(int, deviceMajor);
    QFETCH(int, deviceMinor);
    QFETCH(int, packageMajor);
    QFETCH(int, packageMinor);
    QFETCH(QString, question);

    setFirmware(deviceMajor, deviceMinor);
    storePackage(packageMajor, packageMinor, makeHexText(image(4, 1)));
    // Every question is declined, so the test sees only the offer and never an update.
    m_ui.answer = false;
    const USBResult result = connect();
    QCOMPARE(m_ui.questions, question.isEmpty() ? QStringList() : QStringList{question});
    // Declining a mandatory update refuses the connection with its reason; declining an optional
    // one still opens the device.
    if (question == MandatoryQuestion) {
        QCOMPARE(result.code(), int(USBResult::Failure));
        QCOMPARE(result.text(), QStringLiteral("Unsupported firmware version 0.9 on target device."
                                               "\nThe firmware on the target device must be "
                                               "updated."));
        QVERIFY(!m_state->isOpen());
    } else {
        QVERIFY2(result.isSuccess(), qPrintable(result.text()));
        QVERIFY(m_state->isOpen());
    }
    // Whatever the versions and answer, no update is started.
    QCOMPARE(m_ui.started, 0);
}

void TestFirmwareUpdater::optionalUpdateDeclinedLeavesFirmware()
{
    // The simulated instrument starts at 1.0, as the signature read at the end shows, so 1.1 is an
    // optional offer.
    storePackage(1, 1, makeHexText(image(8, 3)));
    const QByteArray before =
        onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().image(); });
    m_ui.answer = false;
    // Counts status changes; exactly one means the connection opened once and did not cycle.
    QSignalSpy changed(m_state.get(), &USBConnectionState::connectionStatusChanged);

    QVERIFY(connect().isSuccess());
    QCOMPARE(m_ui.questions, QStringList{OptionalQuestion});
    QVERIFY(!m_updater->lastUpdated());
    QCOMPARE(changed.count(), 1);
    // Untouched: the application still runs from the same memory, with the same version.
    QCOMPARE(mode(), Mode::Application);
    QCOMPARE(onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().image(); }), before);
    // No erase at all proves the bootloader was never asked to change the flash.
    QCOMPARE(onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().eraseCount(); }), 0);
    const ProductSignature signature = readSignature();
    QCOMPARE(signature.firmwareMajor, 1);
    QCOMPARE(signature.firmwareMinor, 0);
}

void TestFirmwareUpdater::mandatoryUpdateWithoutPackageCloses()
{
    // Without any stored package the mandatory update cannot even be offered: the connection fails
    // at once and no status changes.
    setFirmware(0, 9);
    QSignalSpy changed(m_state.get(), &USBConnectionState::connectionStatusChanged);
    const USBResult result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(),
             QStringLiteral("Unsupported firmware version 0.9 on target device.\nThe latest "
                            "firmware package is not available.") +
                 CheckOnline);
    QVERIFY(!m_state->isOpen());
    QCOMPARE(changed.count(), 0);
    QVERIFY(m_ui.questions.isEmpty());

    // Once the package is there the next connect offers it.
    storePackage(1, 0, makeHexText(image(2, 1)));
    m_ui.answer = false;
    // Declined again, so the connection still fails, but this time after asking.
    QCOMPARE(connect().code(), int(USBResult::Failure));
    QCOMPARE(m_ui.questions, QStringList{MandatoryQuestion});
}

void TestFirmwareUpdater::lockedFolder_data()
{
    // Note the order: minor comes before major in each row.
    QTest::addColumn<int>("deviceMinor"); // of major 0 or 1
    QTest::addColumn<int>("deviceMajor");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const QString inUse = "The update repository is in use.\nUnable to perform firmware update at "
                          "this stage. Please, try again later.";
    // 1.0 against package 1.1 is optional, so the lock only warns; 0.9 is mandatory, so it
    // refuses.
    QTest::newRow("optional") << 0 << 1 << int(USBResult::Warning) << inUse;
    QTest::newRow("mandatory") << 9 << 0 << int(USBResult::Failure)
                               << "Unsupported firmware version 0.9 on target device.\n" + inUse;
}

void TestFirmwareUpdater::lockedFolder()
{
    QFETCH(int, deviceMinor);
    QFETCH(int, deviceMajor);
    QFETCH(int, code);
    QFETCH(QString, text);
    setFirmware(deviceMajor, deviceMinor);
    storePackage(1, 1, makeHexText(image(2, 1)));

    // A download holds the folder.
    PackageRepository download;
    // A second repository takes the folder's lock, as a download would, so the updater cannot read
    // packages.
    QVERIFY(download.acquireLock());
    const USBResult result = connect();
    // lastResult keeps the updater's own warning even when connect itself succeeds.
    QCOMPARE(m_updater->lastResult().code(), code);
    QCOMPARE(m_updater->lastResult().text(), text);
    // A warning lets the instrument be used; a needed update that cannot run does not.
    QCOMPARE(result.isSuccess(), code == USBResult::Warning);
    QCOMPARE(m_state->isOpen(), code == USBResult::Warning);
    QVERIFY(m_ui.questions.isEmpty());
    // The updater did not take or release the download's lock.
    QVERIFY(download.isLocked());

    // Once the download is done the package is offered, and the updater left the lock free.
    download.releaseLock();
    // Closed so the next connect opens afresh and runs the updater again.
    m_state->close();
    m_ui.answer = false;
    connect();
    QCOMPARE(m_ui.questions.size(), 1);
    // Taking the lock again only works if the updater released it after making its offer.
    QVERIFY(download.acquireLock());
}

void TestFirmwareUpdater::unreadableSignature()
{
    // Every read-back of the signature page ends in 00 00 instead of FF FF.
    VirtualBootloaderFirmware::withBootloader(*m_instrument, [](VirtualBootloaderFirmware& f) {
        // As many read-backs are damaged as the updater makes identify attempts, so every attempt
        // of the first connect fails and the next connect reads cleanly.
        f.bootloader().corruptReadBack(PackageFirmwareUpdater::IdentifyAttempts);
    });
    const USBResult result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(), QStringLiteral("Unable to get device information. Please, try again."));
    QVERIFY(!m_state->isOpen());
    // The failed identify left the instrument in its application, not stuck in the bootloader.
    QCOMPARE(mode(), Mode::Application);

    // The packet protocol is current again: the next connect works.
    QVERIFY(connect().isSuccess());
    QCOMPARE(readSignature().serialNumber, QStringLiteral("QXah00301"));
}

void TestFirmwareUpdater::unsupportedFirmware_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("deviceId");
    QTest::addColumn<QString>("text");
    // Device id 3 is the known model, so major 2 is refused as too new for this application.
    QTest::newRow("newer major") << 2 << 3
                                 << "Unsupported firmware version 2.0 on target device.\n"
                                    "Please, update Strovak Studio.";
    // Device id 7 is unknown, so the refusal names id and device version with the serial number,
    // whatever the firmware version.
    QTest::newRow("unknown model")
        << 1 << 7 << "Unsupported device (7:1) with serial number QXah00301.";
}

void TestFirmwareUpdater::unsupportedFirmware()
{
    QFETCH(int, major);
    QFETCH(int, deviceId);
    QFETCH(QString, text);
    // Major and device id are set together; minor and serial number keep their values.
    VirtualBootloaderFirmware::withBootloader(*m_instrument, [&](VirtualBootloaderFirmware& f) {
        sim::VirtualSignature signature;
        QVERIFY(f.signature(&signature));
        signature.firmwareMajor = quint16(major);
        signature.deviceId = quint16(deviceId);
        f.setSignature(signature);
    });
    const USBResult result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(), text);
    QVERIFY(!m_state->isOpen());
}

void TestFirmwareUpdater::fullUpdate()
{
    setFirmware(0, 9);
    // 256 pages of 256 bytes fill the 64 KiB flash.
    const QByteArray newImage = image(256, 42);
    storePackage(1, 0, makeHexText(newImage), QDate(2024, 5, 1));
    QSignalSpy changed(m_state.get(), &USBConnectionState::connectionStatusChanged);

    const USBResult result = connect();
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QVERIFY(m_updater->lastUpdated());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_ui.questions, QStringList{MandatoryQuestion});
    const QString updating =
        QStringLiteral("The firmware will now be updated. Do not unplug the device!");
    // The start text first, then each step's status appended to it, then completion.
    QCOMPARE(m_ui.texts, QStringList({updating, updating + "\nEntering the bootloader.",
                                      updating + "\nUploading new firmware.",
                                      QStringLiteral("Update completed!")}));
    QCOMPARE(m_ui.started, 1);
    QCOMPARE(m_ui.finished, 1);
    // Every page reported once, in order.
    QCOMPARE(m_ui.progress.size(), 257);
    for (int i = 0; i < m_ui.progress.size(); ++i)
        QCOMPARE(m_ui.progress.at(i), qMakePair(i, 256));

    // The instrument runs the new image and reports the package's version and date over the
    // packet protocol, which is current again.
    QCOMPARE(mode(), Mode::Application);
    QCOMPARE(onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().image(); }), newImage);
    const ProductSignature signature = readSignature();
    QCOMPARE(signature.firmwareMajor, 1);
    QCOMPARE(signature.firmwareMinor, 0);
    // The date stored with the package is what the instrument reports after the update.
    QCOMPARE(QDate(signature.firmwareYear, signature.firmwareMonth, signature.firmwareDay),
             QDate(2024, 5, 1));
    QCOMPARE(signature.serialNumber, QStringLiteral("QXah00301"));

    // The next connect finds it current.
    m_state->close();
    m_ui.questions.clear();
    QVERIFY(connect().isSuccess());
    QVERIFY(m_ui.questions.isEmpty());
    QVERIFY(!m_updater->lastUpdated());
}

void TestFirmwareUpdater::updateRunsAcrossReenumerations_data()
{
    // false keeps the default library; true routes the same bus through LibftdiLibrary.
    QTest::addColumn<bool>("libftdi");

    QTest::newRow("chip maker's library") << false;
    // The real-hardware path: a reader per open chip, raw requests drained before closing.
    QTest::newRow("libftdi") << true;
}

void TestFirmwareUpdater::updateRunsAcrossReenumerations()
{
    QFETCH(bool, libftdi);
    if (libftdi)
        ftdi::setLibrary(std::make_shared<ftdi::LibftdiLibrary>(
            std::make_shared<ftdi::SimulatedLibftdiBus>(m_bus->bus)));
    setFirmware(0, 9);
    const QByteArray newImage = image(8, 5);
    storePackage(1, 0, makeHexText(newImage));
    // Each re-enumeration gives the instrument the next address, so entering and leaving the
    // bootloader adds two.
    const quint8 address = m_instrument->usbAddress();
    QSignalSpy changed(m_state.get(), &USBConnectionState::connectionStatusChanged);

    // The bus poll keeps ticking while the updater waits with the event loop running, also while
    // the instrument is off the bus between its programs.
    int ticksWhileAway = 0;
    // Every 5 ms the timer calls the state's onTimeout, as the application's bus poll would; ticks
    // seen while the instrument is absent prove the updater kept the event loop running while
    // waiting.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!m_instrument->isPresent())
            ++ticksWhileAway;
        m_state->onTimeout();
    });
    poll.start(5);
    const USBResult result = connect();
    poll.stop();
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    // At least one tick fell while the instrument was off the bus between its programs.
    QVERIFY(ticksWhileAway > 0);
    // Into the bootloader and back out: two new addresses, and one connection throughout.
    QCOMPARE(m_instrument->usbAddress(), quint8(address + 2));
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_state->isOpen());
    QCOMPARE(mode(), Mode::Application);
    QCOMPARE(flashStart(newImage.size()), newImage);
    QCOMPARE(readSignature().firmwareMajor, 1);
}

void TestFirmwareUpdater::brokenPackageRefusedBeforeBootloader_data()
{
    QTest::addColumn<QByteArray>("hexText");
    QTest::addColumn<QString>("problem");
    // The first row is too short for its count, so parsing fails before any page exists.
    QTest::newRow("unparsable") << QByteArray(":10000000zz\r\n")
                                << "The firmware image is invalid: Invalid row length for row 1.";
    // An end-of-file record alone gives a valid but empty image.
    QTest::newRow("empty") << QByteArray(":00000001FF\r\n")
                           << QStringLiteral("The firmware image is empty.");
    // Data from the second page on: the instrument would never leave its bootloader.
    QTest::newRow("blank first page")
        << makeHexText(QByteArray(256, char(0xFF)) + image(2, 5))
        << QStringLiteral("The firmware image has no data in its first page.");
}

void TestFirmwareUpdater::brokenPackageRefusedBeforeBootloader()
{
    QFETCH(QByteArray, hexText);
    QFETCH(QString, problem);

    // Optional: a warning, and the instrument stays connected.
    storePackage(1, 1, hexText);
    USBResult result = connect();
    QVERIFY(result.isSuccess());
    QCOMPARE(m_updater->lastResult().code(), int(USBResult::Warning));
    QCOMPARE(m_updater->lastResult().text(), problem + CheckOnline);
    QVERIFY(m_state->isOpen());
    m_state->close();

    // Mandatory: the connection is refused.
    setFirmware(0, 9);
    storePackage(1, 0, hexText);
    result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QCOMPARE(result.text(),
             "Unsupported firmware version 0.9 on target device.\n" + problem + CheckOnline);
    QVERIFY(!m_state->isOpen());

    // Nobody was asked and the instrument never left its application.
    QVERIFY(m_ui.questions.isEmpty());
    QCOMPARE(m_ui.started, 0);
    // An empty command log shows the image was checked before any bootloader command was sent.
    QVERIFY(onFirmware(
        [](VirtualBootloaderFirmware& f) { return f.bootloader().commandLog().isEmpty(); }));
    QCOMPARE(onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().eraseCount(); }), 0);
    QCOMPARE(mode(), Mode::Application);
}

void TestFirmwareUpdater::unconfirmedUpdateFails_data()
{
    // What goes wrong once the last page is written.
    QTest::addColumn<bool>("applicationLost"); // else the signature names the old version
    // true erases the flash after the last page; false leaves the signature at 0.9.
    QTest::addColumn<QString>("problem");
    QTest::newRow("application does not start")
        << true << "The new firmware was written, but the device does not start it.";
    QTest::newRow("old version reported")
        << false << "After the update the device reports firmware 0.9 instead of 1.0.";
}

void TestFirmwareUpdater::unconfirmedUpdateFails()
{
    QFETCH(bool, applicationLost);
    QFETCH(QString, problem);
    setFirmware(0, 9);
    const QByteArray newImage = image(20, 3);
    storePackage(1, 0, makeHexText(newImage));
    // Runs only when the 20th and last page is reported, after all data is written.
    m_ui.onPageWritten = [this, applicationLost](int written) {
        if (written < 20)
            return;
        VirtualBootloaderFirmware::withBootloader(*m_instrument,
                                                  [applicationLost](VirtualBootloaderFirmware& f) {
                                                      if (applicationLost) {
                                                          // With the flash erased the application cannot
                                                          // start, so the instrument stays in its bootloader.
                                                          f.flash().erase();
                                                          return;
                                                      }
                                                      sim::VirtualSignature signature;
                                                      f.signature(&signature);
                                                      signature.firmwareMajor = 0;
                                                      signature.firmwareMinor = 9;
                                                      f.setSignature(signature);
                                                  });
    };
    const USBResult failed = connect();
    QCOMPARE(failed.code(), int(USBResult::Failure));
    QCOMPARE(failed.text(), problem + "\nConnect the device again to finish the update.");
    QVERIFY(!m_state->isOpen());
    QVERIFY(!m_updater->lastUpdated());
    QVERIFY(!m_ui.texts.contains(QStringLiteral("Update completed!")));
    // updateFinished is called once even when the update fails.
    QCOMPARE(m_ui.finished, 1);
    QCOMPARE(mode(), applicationLost ? Mode::Bootloader : Mode::Application);

    // The next connect finishes the job.
    m_ui = RecordingUserInterface();
    const USBResult recovered = connect();
    QVERIFY2(recovered.isSuccess(), qPrintable(recovered.text()));
    QVERIFY(m_updater->lastUpdated());
    QCOMPARE(mode(), Mode::Application);
    QCOMPARE(readSignature().firmwareMajor, 1);
}

void TestFirmwareUpdater::interruptedUpdateIsRecovered_data()
{
    QTest::addColumn<bool>("unplug"); // else a page's program step is refused
    QTest::newRow("unplugged") << true;
    QTest::newRow("write refused") << false;
}

void TestFirmwareUpdater::interruptedUpdateIsRecovered()
{
    QFETCH(bool, unplug);
    setFirmware(0, 9);
    const QByteArray newImage = image(200, 7);
    storePackage(1, 0, makeHexText(newImage));

    if (unplug) {
        // Unplugged after page 100 of 200, midway through the upload.
        m_ui.onPageWritten = [this](int written) {
            if (written == 100)
                m_bus->bus->unplug(m_instrument);
        };
    } else {
        m_ui.onPageWritten = [this](int written) {
            // The program step of the next page gets "busy".
            if (written == 100) {
                VirtualBootloaderFirmware::withBootloader(
                    *m_instrument, [](VirtualBootloaderFirmware& f) {
                        f.bootloader().forceStatus(0x17, sim::VirtualBootloader::Step::Command, 2,
                                                   1);
                    });
            }
        };
    }
    const USBResult failed = connect();
    QCOMPARE(failed.code(), int(USBResult::Failure));
    QVERIFY(!m_state->isOpen());
    QCOMPARE(m_ui.started, 1);
    QCOMPARE(m_ui.finished, 1);
    // Cleared before the instrument returns, so the recovery update is not interrupted again.
    m_ui.onPageWritten = nullptr;
    if (unplug)
        m_bus->bus->plug(m_instrument);

    // Half an image stays half an image: the boot program keeps the link.
    QCOMPARE(mode(), Mode::Bootloader);
    QVERIFY(!onFirmware(
        [](VirtualBootloaderFirmware& f) { return f.flash().isApplicationComplete(); }));
    // A report of 100 written pages means indices 0 to 99, so page index 100 was never programmed
    // and still reads as erased.
    QCOMPARE(onFirmware([](VirtualBootloaderFirmware& f) { return f.flash().page(100); }),
             QByteArray(256, char(0xFF)));

    m_ui = RecordingUserInterface();
    const USBResult recovered = connect();
    QVERIFY2(recovered.isSuccess(), qPrintable(recovered.text()));
    // The instrument in its bootloader is treated as needing the update, so the mandatory question
    // is asked.
    QCOMPARE(m_ui.questions, QStringList{MandatoryQuestion});
    QVERIFY(m_updater->lastUpdated());
    // The recovery rewrote all 200 pages from the start.
    QCOMPARE(m_ui.progress.last(), qMakePair(200, 200));
    QVERIFY(m_state->isOpen());
    QCOMPARE(mode(), Mode::Application);
    QCOMPARE(flashStart(newImage.size()), newImage);
    const ProductSignature signature = readSignature();
    QCOMPARE(signature.firmwareMajor, 1);
    QCOMPARE(signature.firmwareMinor, 0);
}

void TestFirmwareUpdater::declinedRecoveryKeepsInstrumentRecoverable()
{
    setFirmware(0, 9);
    storePackage(1, 0, makeHexText(image(50, 9)));
    // Unplugged after 10 of 50 pages, leaving the instrument in its bootloader.
    m_ui.onPageWritten = [this](int written) {
        if (written == 10)
            m_bus->bus->unplug(m_instrument);
    };
    QCOMPARE(connect().code(), int(USBResult::Failure));
    m_bus->bus->plug(m_instrument);

    m_ui = RecordingUserInterface();
    // Declining the recovery refuses the connection and leaves the instrument in its bootloader,
    // where it can still be updated.
    m_ui.answer = false;
    USBResult result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QVERIFY(result.text().endsWith("\nThe firmware on the target device must be updated."));
    QVERIFY(!m_state->isOpen());
    QCOMPARE(mode(), Mode::Bootloader);

    // Without a package there is nothing to offer; the connection is refused with the reason.
    QVERIFY(QFile::remove(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                              .filePath(QStringLiteral("000301.pkg"))));
    m_ui.questions.clear();
    result = connect();
    QCOMPARE(result.code(), int(USBResult::Failure));
    QVERIFY(result.text().contains("The latest firmware package is not available."));
    QVERIFY(m_ui.questions.isEmpty());

    // And with it back, yes brings the instrument back.
    storePackage(1, 0, makeHexText(image(50, 9)));
    m_ui.answer = true;
    QVERIFY(connect().isSuccess());
    QCOMPARE(mode(), Mode::Application);
}

void TestFirmwareUpdater::recoveryWithoutSignatureUsesTheChipIdentity()
{
    setFirmware(0, 9);
    storePackage(1, 0, makeHexText(image(20, 4)), QDate(2024, 6, 2));
    // Unplugged after 5 of 20 pages, so the update is left half done.
    m_ui.onPageWritten = [this](int written) {
        if (written == 5)
            m_bus->bus->unplug(m_instrument);
    };
    QCOMPARE(connect().code(), int(USBResult::Failure));
    // The signature page is lost as well.
    VirtualBootloaderFirmware::withBootloader(*m_instrument, [](VirtualBootloaderFirmware& f) {
        // The signature page is blanked while the instrument is off the bus, so the updater has no
        // signature to read on return.
        f.setSignaturePage(QByteArray(256, char(0xFF)));
    });
    m_bus->bus->plug(m_instrument);

    m_ui = RecordingUserInterface();
    const USBResult result = connect();
    QVERIFY2(result.isSuccess(), qPrintable(result.text()));
    QCOMPARE(m_ui.questions, QStringList{MandatoryQuestion});
    const ProductSignature signature = readSignature();
    // The signature is rebuilt from the chip's identity and the package: serial, description and
    // ids as before, and the package's date.
    QVERIFY(signature.valid);
    QCOMPARE(signature.serialNumber, QStringLiteral("QXah00301"));
    QCOMPARE(signature.description, QStringLiteral("Strovak-u"));
    QCOMPARE(signature.deviceId, 3);
    QCOMPARE(signature.deviceVersion, 1);
    QCOMPARE(QDate(signature.firmwareYear, signature.firmwareMonth, signature.firmwareDay),
             QDate(2024, 6, 2));
}

QTEST_GUILESS_MAIN(TestFirmwareUpdater)
#include "test_firmware_updater.moc"
