/*
 * Tests the main window's home tab against virtual instruments on a test bus. It covers the device
 * list and Connect button, connect failures, loading and saving configuration files, stream
 * errors, auto-load on connect, and unplugs while a dialog is open. The App fixture builds a bus
 * with one plugged instrument, a shown window and one bus poll. Each test then clicks or calls the
 * tab and checks its message boxes, status messages, the document and the simulated firmware's
 * blocks. Stored settings are cleared before each test so one test's choices cannot reach the
 * next.
 */
#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverSampling.h"
#include "document/VelmoraConfigurationFile.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBPacketErrorEvent.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// Message boxes of the tab that are still open, oldest first.
QList<QMessageBox*> openBoxes(QWidget* tab)
{
    // Hidden boxes are skipped because a closed box can still be a child until its deferred
    // deletion runs.
    QList<QMessageBox*> boxes;
    const auto all = tab->findChildren<QMessageBox*>();
    for (QMessageBox* box : all) {
        if (box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

void closeBoxes(QWidget* tab)
{
    for (QMessageBox* box : openBoxes(tab))
        box->done(0);
    // Flushing deferred deletes lets any box scheduled for deletion on close go away before the
    // next check looks for children.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The main window with one or more virtual instruments, polled once.
struct App {
    // Members are built in declaration order: the bus and its instrument exist before the window,
    // and the window before tab reads homeTab(); they are destroyed in reverse, the window before
    // the bus.
    TestBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument = bus.plug();
    VelmoraMainWindow window;
    VelmoraHomeTab* tab = window.homeTab();

    App()
    {
        window.show();
        // A single poll lists the plugged instrument, so tests may pick row 0 at once.
        window.connectionState().onTimeout();
    }

    bool connectFirst()
    {
        tab->deviceList()->setCurrentIndex(0);
        // The click runs the whole connect, so isOpen right after it gives the outcome.
        QTest::mouseClick(tab->connectButton(), Qt::LeftButton);
        return window.connectionState().isOpen();
    }

    QByteArray instrumentBlock(Firmware::Block block)
    {
        QByteArray bytes;
        // Reads a block straight from the simulated firmware, to compare what the instrument holds
        // with what the document sent.
        Firmware::withFirmware(*instrument, [&](Firmware& f) { bytes = f.block(block); });
        return bytes;
    }

    void settle()
    {
        // Waits until the dispatcher will take a ReadExtModules request for the document; tests
        // call this after a connect or an upload before checking the read-back.
        QTRY_VERIFY(window.dispatcher()->canSend(&window.document(),
                                                 VelmoraDriverCommRequest::ReadExtModules));
    }
};

} // namespace

class TestHomeTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    // Clears the stored settings before each test function.
    void init() { QSettings("Halvicor", "Velmora").clear(); }
    void layoutAndDeveloperMode();
    void deviceListFollowsTheConnection();
    void connectShowsTheInstrument();
    void connectFailureIsShown_data();
    void connectFailureIsShown();
    void loadingConfigurations();
    void savingConfigurations();
    void openDialog();
    void fileOpenedWhileTheInstrumentGoesAway();
    void fileNotConfirmedByTheInstrument_data();
    void fileNotConfirmedByTheInstrument();
    void streamErrorsOfferToDisconnect();
    void autoLoadOnConnect();
    void openedFileKeepsItsSampling_data();
    void openedFileKeepsItsSampling();
    void connectOpensTheChosenInstrumentAfterAReorder_data();
    void connectOpensTheChosenInstrumentAfterAReorder();
    void settingsDialogAcrossAnUnplug();
};

// The calibrate button exists only when the test runs with -dev, which main passes on to the
// application; it is disabled until an instrument is connected.
void TestHomeTab::layoutAndDeveloperMode()
{
    App app;
    QCOMPARE(app.window.tabWidget()->tabText(0), QString("Home"));
    QCOMPARE(app.tab->connectButton()->text(), QString("Connect"));
    QVERIFY(!app.tab->openButton()->isEnabled());
    QVERIFY(!app.tab->saveButton()->isEnabled());
    QVERIFY(app.tab->settingsButton()->isEnabled());
    QCOMPARE(app.tab->openButton()->toolTip(), QString("Open a device configuration file."));
    QCOMPARE(app.tab->saveButton()->iconSize(), QSize(32, 32));
    const bool dev = QCoreApplication::arguments().contains("-dev");
    QCOMPARE(app.tab->calibrateButton() != nullptr, dev);
    if (dev) {
        QCOMPARE(app.tab->calibrateButton()->toolTip(), QString("Perform calibration."));
        QVERIFY(!app.tab->calibrateButton()->isEnabled());
        QVERIFY(app.connectFirst());
        QVERIFY(app.tab->calibrateButton()->isEnabled());
    }
}

void TestHomeTab::deviceListFollowsTheConnection()
{
    App app;
    // A second instrument at another location; after the poll the list holds two rows and the
    // first stays chosen.
    app.bus.plug("QXah00301", 0x22);
    app.window.connectionState().onTimeout();
    QComboBox* list = app.tab->deviceList();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->itemText(1), QString("Strovak-u"));

    list->setCurrentIndex(1);
    QTest::mouseClick(app.tab->connectButton(), Qt::LeftButton);
    // Connecting row 1 marks only that row "(Connected)" and turns the button into Disconnect;
    // disconnecting undoes both and clears the device info.
    QVERIFY(app.window.connectionState().isOpen());
    QCOMPARE(list->currentIndex(), 1);
    QCOMPARE(list->itemText(1), QString("Strovak-u (Connected)"));
    QCOMPARE(list->itemText(0), QString("Strovak-u"));
    QCOMPARE(app.tab->connectButton()->text(), QString("Disconnect"));

    QTest::mouseClick(app.tab->connectButton(), Qt::LeftButton);
    QVERIFY(!app.window.connectionState().isOpen());
    // The instrument just disconnected stays the one chosen.
    QCOMPARE(list->currentIndex(), 1);
    QCOMPARE(list->itemText(1), QString("Strovak-u"));
    QCOMPARE(app.tab->connectButton()->text(), QString("Connect"));
    QVERIFY(app.tab->deviceInfoLabel()->text().isEmpty());
}

void TestHomeTab::connectShowsTheInstrument()
{
    App app;
    QVERIFY(app.connectFirst());
    const QString info = app.tab->deviceInfoLabel()->text();
    // The info label is an HTML table of name and value rows, each cell padded with two
    // non-breaking spaces.
    QVERIFY2(info.startsWith("<table width=0><tr><td><b>&nbsp;&nbsp;Description</b></td><td>"
                             "&nbsp;&nbsp;Strovak-u</td></tr>"),
             qPrintable(info));
    QVERIFY(info.contains("Serial number</b></td><td>&nbsp;&nbsp;QXah00301</td>"));
    QVERIFY(info.contains("Firmware version</b></td><td>&nbsp;&nbsp;1.0</td>"));
    QVERIFY(info.contains("Firmware date"));
    QVERIFY(app.tab->openButton()->isEnabled());
    QVERIFY(app.tab->saveButton()->isEnabled());

    // The read-back brings the instrument's extension modules: one on ADC 2.
    app.settle();
    QCOMPARE(
        app.tab->extModuleLabel()->text(),
        QString("<table width=0>"
                "<tr><td><b>&nbsp;&nbsp;Extension module 1</b></td><td>&nbsp;&nbsp;None</td></tr>"
                "<tr><td><b>&nbsp;&nbsp;Extension module 2</b></td><td>&nbsp;&nbsp;Current log "
                "amplifier</td></tr></table>"));
    // ... and the status bar said so.
    QVERIFY(app.window.connectionIcon()->objectName() == "connected");
}

// "open" and "status" make the named driver call answer with the row's status, and "access" denies
// access to the device. Each case must end in a single critical "Error connecting" box showing the
// row's message.
void TestHomeTab::connectFailureIsShown_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("open fails") << "open" << 2 << "Device not found";
    // Opened, but the status check right after fails: not a Connect that silently does nothing.
    QTest::newRow("status check fails") << "status" << 4 << "Communication error";
    // Listed as such, and picking it says how to get the rights.
    QTest::newRow("no access rights") << "access" << 0 << USBDevice::noAccessText();
}

void TestHomeTab::connectFailureIsShown()
{
    QFETCH(QString, call);
    QFETCH(int, status);
    App app;
    if (call == QLatin1String("access")) {
        // Access is denied before the poll, so the entry already carries "(no access)" when
        // Connect is clicked.
        app.instrument->setAccessDenied(true);
        app.window.connectionState().onTimeout();
        QCOMPARE(app.tab->deviceList()->itemText(0), QString("Strovak-u (no access)"));
    } else {
        app.instrument->setCallFailure(call, quint32(status));
    }
    QVERIFY(!app.connectFirst());
    const auto boxes = openBoxes(app.tab);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->windowTitle(), QString("Error connecting"));
    QTEST(boxes.first()->text(), "message");
    QCOMPARE(boxes.first()->icon(), QMessageBox::Critical);
    // Closed before the App of this row is destroyed.
    closeBoxes(app.tab);
}

void TestHomeTab::loadingConfigurations()
{
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    QTemporaryDir dir;
    // The spy's first argument is the message text and the second the value compared with 5000
    // below.
    QSignalSpy status(app.tab, &VelmoraHomeTab::statusMessage);

    // Missing file: the name gets its extension, the box names it.
    app.tab->loadConfiguration(dir.filePath("absent"));
    QCOMPARE(openBoxes(app.tab).size(), 1);
    QCOMPARE(openBoxes(app.tab).first()->windowTitle(), QString("Loading configuration"));
    QCOMPARE(
        openBoxes(app.tab).first()->text(),
        QString("Unable to find the configuration file:\n   %1").arg(dir.filePath("absent.vmc")));
    closeBoxes(app.tab);

    // A good file in upper case: loaded as named, assigned, uploaded, read back.
    VelmoraDocument saved;
    saved.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 12345);
    saved.plotSettings().setValue(VelmoraPlotSettings::ADC1Invert, true);
    const QString upper = dir.filePath("SETUP.VMC");
    // save and load report success with an empty string.
    QCOMPARE(VelmoraConfigurationFile::save(upper, saved), QString());
    // An upper-case name that already ends in the extension is loaded as given, with nothing
    // appended.
    app.tab->loadConfiguration(upper);
    QVERIFY(openBoxes(app.tab).isEmpty());
    // Opened once the instrument confirmed every block.
    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(status.first().at(0).toString(), QString("Configuration opened."));
    QCOMPARE(status.first().at(1).toInt(), 5000);
    QCOMPARE(app.window.document().plotSettings().value(VelmoraPlotSettings::ADC1Invert),
             QVariant(true));
    // Settled again so the upload has reached the firmware before its PWM block is read.
    app.settle();
    QCOMPARE(app.instrumentBlock(Firmware::Block::Pwm), saved.pwm().toBytes());
    QCOMPARE(app.window.document().pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 12345);

    // A damaged file changes nothing and says why.
    const QString damaged = dir.filePath("damaged.vmc");
    QFile::copy(upper, damaged);
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Cutting the last ten bytes damages the file; the frequency is set to 777 first, so any
    // partial load would show as a changed value.
    file.resize(file.size() - 10);
    file.close();
    app.window.document().pwm().setValue(VelmoraDriverPWM::PwmFrequency, 777);
    app.tab->loadConfiguration(damaged);
    QCOMPARE(openBoxes(app.tab).first()->text(),
             QString("The configuration file is damaged or incomplete."));
    QCOMPARE(app.window.document().pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 777);
    closeBoxes(app.tab);
    // Still one message: the damaged file added no status message.
    QCOMPARE(status.count(), 1);
}

void TestHomeTab::savingConfigurations()
{
    App app;
    QVERIFY(app.connectFirst());
    QTemporaryDir dir;
    QSignalSpy status(app.tab, &VelmoraHomeTab::statusMessage);
    app.window.document().dac().setValue(VelmoraDriverDAC::DacAmplitude, 0.5);
    // "mine" gets the extension appended, so the check below loads mine.vmc.
    app.tab->saveConfiguration(dir.filePath("mine"));
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.first().at(0).toString(), QString("Configuration saved."));
    VelmoraDocument loaded;
    QCOMPARE(VelmoraConfigurationFile::load(dir.filePath("mine.vmc"), &loaded), QString());
    QCOMPARE(loaded.dac().value(VelmoraDriverDAC::DacAmplitude).toDouble(), 0.5);

    // A folder that does not exist cannot be written, giving the Saving configuration box with the
    // extended name.
    app.tab->saveConfiguration(dir.filePath("no/such/folder/x"));
    QCOMPARE(openBoxes(app.tab).size(), 1);
    QCOMPARE(openBoxes(app.tab).first()->windowTitle(), QString("Saving configuration"));
    QCOMPARE(openBoxes(app.tab).first()->text(),
             QString("Unable to save the configuration to:\n   %1")
                 .arg(dir.filePath("no/such/folder/x.vmc")));
    closeBoxes(app.tab);
}

void TestHomeTab::openDialog()
{
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    QTemporaryDir dir;
    VelmoraDocument saved;
    saved.dac().setValue(VelmoraDriverDAC::DacFrequency, 123);
    QCOMPARE(VelmoraConfigurationFile::save(dir.filePath("pick.vmc"), saved), QString());

    // The dialog is found among the tab's children, so the test fills it in and accepts it through
    // the meta-object system; the document already holds the file's value when accept returns.
    QTest::mouseClick(app.tab->openButton(), Qt::LeftButton);
    auto dialogs = app.tab->findChildren<QFileDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QFileDialog* dialog = dialogs.first();
    QCOMPARE(dialog->windowTitle(), QString("Load configuration"));
    QCOMPARE(dialog->nameFilters(), QStringList{"Velmora configurations (*.vmc)"});
    dialog->setDirectory(dir.path());
    dialog->selectFile(dir.filePath("pick.vmc"));
    QMetaObject::invokeMethod(dialog, "accept");
    QCOMPARE(app.window.document().dac().value(VelmoraDriverDAC::DacFrequency).toInt(), 123);
}

void TestHomeTab::fileOpenedWhileTheInstrumentGoesAway()
{
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    QTemporaryDir dir;
    VelmoraDocument saved;
    saved.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 2222);
    QCOMPARE(VelmoraConfigurationFile::save(dir.filePath("late.vmc"), saved), QString());
    QSignalSpy status(app.tab, &VelmoraHomeTab::statusMessage);

    // The dialog is open when the instrument is unplugged and the program lets it go.
    QTest::mouseClick(app.tab->openButton(), Qt::LeftButton);
    QFileDialog* dialog = app.tab->findChild<QFileDialog*>();
    QVERIFY(dialog);
    const QByteArray pwmBefore = app.instrumentBlock(Firmware::Block::Pwm);
    // The unplug is seen only at the next poll; QTRY waits for the close. The boxes the loss
    // opened are then closed and earlier status messages dropped, so only the file's own outcome
    // is counted.
    app.bus.bus->unplug(app.instrument);
    app.window.connectionState().onTimeout();
    QTRY_VERIFY(!app.window.connectionState().isOpen());
    closeBoxes(app.tab);
    status.clear();
    dialog->setDirectory(dir.path());
    dialog->selectFile(dir.filePath("late.vmc"));
    QMetaObject::invokeMethod(dialog, "accept");

    // Loaded into the program, reported as not sent, never as opened.
    QCOMPARE(app.window.document().pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 2222);
    const auto boxes = openBoxes(app.tab);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->windowTitle(), QString("Loading configuration"));
    QCOMPARE(boxes.first()->icon(), QMessageBox::Warning);
    QCOMPARE(boxes.first()->text(),
             QString("The configuration was loaded, but not sent to the instrument:\n"
                     "   No instrument is connected."));
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.first().at(0).toString(), QString("Configuration loaded but not sent."));
    // The firmware's PWM block is as before the unplug, so nothing reached the instrument.
    QCOMPARE(app.instrumentBlock(Firmware::Block::Pwm), pwmBefore);
    closeBoxes(app.tab);
}

void TestHomeTab::fileNotConfirmedByTheInstrument_data()
{
    // "refused" makes the firmware reject the PWM write; "unplugged" removes the instrument right
    // after the load begins, before the blocks are confirmed.
    QTest::addColumn<QString>("fault");
    QTest::newRow("a block refused") << "refused";
    QTest::newRow("unplugged during the upload") << "unplugged";
}

void TestHomeTab::fileNotConfirmedByTheInstrument()
{
    QFETCH(QString, fault);
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    QTemporaryDir dir;
    VelmoraDocument saved;
    saved.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 3333);
    QCOMPARE(VelmoraConfigurationFile::save(dir.filePath("setup.vmc"), saved), QString());
    QSignalSpy status(app.tab, &VelmoraHomeTab::statusMessage);
    if (fault == "refused") {
        Firmware::withFirmware(*app.instrument, [](Firmware& f) {
            // The simulated firmware answers the PWM write with a forced reply instead of
            // accepting it.
            f.forceReplyCode(VelmoraDriverCommRequest::WritePwm, 2, 1);
        });
    }

    app.tab->loadConfiguration(dir.filePath("setup.vmc"));
    if (fault == "unplugged") {
        // Unplugged right after loadConfiguration returns, while the upload still waits for
        // confirmations.
        app.bus.bus->unplug(app.instrument);
        app.window.connectionState().onTimeout();
    }
    // The box appears only once the failure is learned, hence QTRY.
    QTRY_COMPARE(openBoxes(app.tab).size(), 1);
    QMessageBox* box = openBoxes(app.tab).first();
    QCOMPARE(box->windowTitle(), QString("Loading configuration"));
    QVERIFY2(box->text().startsWith(
                 "The configuration was loaded, but not sent to the instrument:\n   "),
             qPrintable(box->text()));
    if (fault == "unplugged") {
        QCOMPARE(box->text().section("\n   ", 1),
                 QString("The instrument was disconnected before it confirmed the configuration."));
    }
    if (fault == "unplugged") {
        // The program keeps the file.
        QCOMPARE(app.window.document().pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 3333);
    } else {
        // The read-back shows what the instrument kept instead of the refused block.
        QTRY_COMPARE(app.window.document().pwm().toBytes(),
                     app.instrumentBlock(Firmware::Block::Pwm));
        QVERIFY(app.instrumentBlock(Firmware::Block::Pwm) != saved.pwm().toBytes());
    }
    closeBoxes(app.tab);
    // Status messages may come after the box: QTRY waits for one, then the 50 ms wait lets late
    // ones arrive so the check that "Configuration opened." never came covers them too.
    QTRY_VERIFY(!status.isEmpty());
    QTest::qWait(50);
    QStringList texts;
    for (const auto& message : qAsConst(status))
        texts.append(message.at(0).toString());
    QVERIFY(texts.contains("Configuration loaded but not sent."));
    QVERIFY(!texts.contains("Configuration opened."));
}

void TestHomeTab::streamErrorsOfferToDisconnect()
{
    App app;
    QVERIFY(app.connectFirst());
    auto post = [&](const char* text) {
        // Posting and then sending at once delivers each error synchronously; two errors in a row
        // must still give one box, since the first box is still open.
        QCoreApplication::postEvent(app.tab, new USBPacketErrorEvent(0, USBResult(text, 2)));
        QCoreApplication::sendPostedEvents(app.tab);
    };
    post("Communication stream is corrupted.");
    post("Communication stream is corrupted.");
    auto boxes = openBoxes(app.tab);
    QCOMPARE(boxes.size(), 1);
    QMessageBox* box = boxes.first();
    QCOMPARE(box->windowTitle(), QString("Communication error"));
    QCOMPARE(box->text(), QString("A problem was encountered while processing packet data from the "
                                  "connected device:\nCommunication stream is corrupted."));
    // Its only button is Disconnect, and it blocks the whole application.
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->buttons().first()->text(), QString("Disconnect"));
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);

    // Closing the box in any way disconnects.
    box->reject();
    QVERIFY(!app.window.connectionState().isOpen());
    // Once the box is gone, the next error may open a new one.
    QTRY_VERIFY(app.tab->findChildren<QMessageBox*>().isEmpty());

    // A real corrupted stream reaches the tab through the protocol and opens a new box.
    QVERIFY(app.connectFirst());
    app.settle(); // a bad byte during a request fails that request; between requests, the stream
    // A byte the instrument sends unasked, between requests; up to 20 seconds are allowed for the
    // protocol to report it.
    app.instrument->sendToHost(QByteArray(1, '\x42'));
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes(app.tab).size(), 1, 20000);
    closeBoxes(app.tab);
}

void TestHomeTab::autoLoadOnConnect()
{
    // With auto-load on and a missing file, the connect itself shows the same missing-file box as
    // a manual load, with the extension added.
    QTemporaryDir dir;
    App app;
    auto& settings = app.window.document().globalSettings();
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    settings.setValue(VelmoraGlobalSettings::AutoLoadFile, dir.filePath("gone"));
    QVERIFY(app.connectFirst());
    const auto boxes = openBoxes(app.tab);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(
        boxes.first()->text(),
        QString("Unable to find the configuration file:\n   %1").arg(dir.filePath("gone.vmc")));
    closeBoxes(app.tab);
}

void TestHomeTab::openedFileKeepsItsSampling_data()
{
    QTest::addColumn<bool>("autoLoad");
    QTest::newRow("opened") << false;
    QTest::newRow("auto-loaded on connect") << true;
}

// The instrument holds the sampling of its last run (it travels with a start only); the file's
// sampling must survive the read-back that follows the upload.
void TestHomeTab::openedFileKeepsItsSampling()
{
    QFETCH(bool, autoLoad);
    App app;
    // The firmware's sampling is set to the last run's 1000 samples and period 8, while the file
    // holds 10000, 12 and trigger 1, so a read-back that overwrote the document's sampling would
    // fail the byte comparison below.
    VelmoraDriverSampling lastRun;
    lastRun.setValue(VelmoraDriverSampling::SampleCount, 1000);
    lastRun.setValue(VelmoraDriverSampling::SamplePeriod, 8);
    Firmware::withFirmware(*app.instrument, [&](Firmware& f) {
        QVERIFY(f.setBlock(Firmware::Block::Sampling, lastRun.toBytes()));
    });
    QTemporaryDir dir;
    VelmoraDocument file;
    file.sampling().setValue(VelmoraDriverSampling::SampleCount, 10000);
    file.sampling().setValue(VelmoraDriverSampling::SamplePeriod, 12);
    file.sampling().setValue(VelmoraDriverSampling::Trigger, 1);
    file.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 2345);
    const QString path = dir.filePath("setup.vmc");
    QCOMPARE(VelmoraConfigurationFile::save(path, file), QString());
    if (autoLoad) {
        auto& settings = app.window.document().globalSettings();
        settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
        settings.setValue(VelmoraGlobalSettings::AutoLoadFile, path);
    }
    QSignalSpy status(app.tab, &VelmoraHomeTab::statusMessage);
    QVERIFY(app.connectFirst());
    app.settle();
    // In the "opened" row the file is loaded by hand once the connect has settled; in the
    // auto-load row the connect itself loads it.
    if (!autoLoad)
        app.tab->loadConfiguration(path);
    // Confirmed at once, not at the next disconnect.
    QTRY_VERIFY(!status.isEmpty());
    QCOMPARE(status.last().at(0).toString(), QString("Configuration opened."));
    app.settle();
    QVERIFY(openBoxes(app.tab).isEmpty());
    const VelmoraDriverSampling& sampling = app.window.document().sampling();
    QCOMPARE(sampling.toBytes(), file.sampling().toBytes());
    QCOMPARE(app.window.document().pwm().value(VelmoraDriverPWM::PwmFrequency).toInt(), 2345);
    QCOMPARE(app.instrumentBlock(Firmware::Block::Pwm), file.pwm().toBytes());
    // Nothing is reported later, when the instrument goes.
    const int reports = status.count();
    // Disconnect by the button; the report count taken just before must not grow.
    QTest::mouseClick(app.tab->connectButton(), Qt::LeftButton);
    QVERIFY(!app.window.connectionState().isOpen());
    QCOMPARE(status.count(), reports);
    QVERIFY(openBoxes(app.tab).isEmpty());
}

void TestHomeTab::connectOpensTheChosenInstrumentAfterAReorder_data()
{
    // Each row names a row on screen and the location id of the instrument it must open: 0x11 for
    // A, 0x22 for B.
    QTest::addColumn<int>("row");
    QTest::addColumn<quint32>("location");
    QTest::newRow("A") << 0 << 0x11u;
    QTest::newRow("B") << 1 << 0x22u;
}

// Re-plugging A of [A, B] makes the bus list [B, A] with the same identities, so the list on
// screen stays [A, B]: Connect must open the A it shows.
void TestHomeTab::connectOpensTheChosenInstrumentAfterAReorder()
{
    App app;
    auto second = app.bus.plug("QXah00301", 0x22);
    app.window.connectionState().onTimeout();
    QComboBox* list = app.tab->deviceList();
    QCOMPARE(list->count(), 2);
    // No change signal after the unplug, plug and poll shows the device set is taken as unchanged,
    // while the bus list now starts with B at 0x22.
    QSignalSpy changes(&app.window.connectionState(), &USBConnectionState::availableDevicesChanged);
    app.bus.bus->unplug(app.instrument);
    app.bus.bus->plug(app.instrument);
    app.window.connectionState().onTimeout();
    QCOMPARE(changes.count(), 0);
    QCOMPARE(app.window.connectionState().availableDevices().first()->locationId(), 0x22u);

    // Location id of the device the state has open, 0 when none is open.
    const auto openLocation = [&] {
        for (const auto& device : app.window.connectionState().availableDevices()) {
            if (app.window.connectionState().isOpenDevice(device))
                return device->locationId();
        }
        return 0u;
    };
    // Row 0 is A (0x11) as listed before the re-plug, row 1 is B.
    QFETCH(int, row);
    QFETCH(quint32, location);
    list->setCurrentIndex(row);
    QTest::mouseClick(app.tab->connectButton(), Qt::LeftButton);
    QVERIFY(app.window.connectionState().isOpen());
    QCOMPARE(openLocation(), location);
    // Lets the connect's read-back finish before the App is destroyed.
    app.settle();
}

// The settings dialog runs its own event loop; the bus poll inside it finds the instrument gone.
void TestHomeTab::settingsDialogAcrossAnUnplug()
{
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    bool unplugged = false;
    // The zero-delay timer fires inside the settings dialog's event loop, once the click below has
    // opened it. It unplugs, polls, cancels the reconnector, flushes deletes and records whether
    // the connection closed. It then queues reject, so the dialog ends from its own loop after the
    // lambda returns.
    QTimer::singleShot(0, app.tab, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        QVERIFY(dialog);
        app.bus.bus->unplug(app.instrument);
        app.window.connectionState().onTimeout();
        // Not waited for: Disconnect, as the home tab's button does while waiting.
        app.window.reconnector().cancel();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        unplugged = !app.window.connectionState().isOpen();
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
    });
    QTest::mouseClick(app.tab->settingsButton(), Qt::LeftButton);
    // unplugged is set only inside the dialog's loop, so this shows the poll there closed the
    // connection.
    QVERIFY(unplugged);
    // After the dialog the window shows one tab and the button reads Connect again.
    QCOMPARE(app.window.tabWidget()->count(), 1);
    QCOMPARE(app.tab->connectButton()->text(), QString("Connect"));
}

// "-dev" is the program's own argument: keep it for the application, hide it from QTest.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // removeAll drops every "-dev", so QTest receives no unknown option while the application
    // already saw it through argv.
    arguments.removeAll("-dev");
    TestHomeTab test;
    return QTest::qExec(&test, arguments);
}

#include "test_home_tab.moc"
