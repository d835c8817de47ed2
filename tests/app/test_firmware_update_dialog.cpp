/*
 * Tests the firmware update dialog alone and through the main window. In the window test, a
 * virtual instrument with firmware 0.9 and a stored 1.0 package make Connect ask whether to
 * update. Because that whole flow runs modally inside the click, a fast timer answers the question
 * and records the dialog's texts and page counts. A second test holds the package repository's
 * lock, so the connect succeeds but the update is refused with a status bar message.
 */
#include "support/TestBus.h"

#include "app/PackageFirmwareUpdaterDialog.h"
#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "firmware/FirmwarePackageWriter.h"
#include "firmware/PackageFirmwareUpdater.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "update/PackageRepository.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

class TestFirmwareUpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dialogFrame();
    void connectUpdatesThroughTheWindows_data();
    void connectUpdatesThroughTheWindows();
    void warningIsShownInTheStatusBar();
};

// Runs once before all tests, so every window built later finds the compiled resources and the
// application names that QSettings uses by default.
void TestFirmwareUpdateDialog::initTestCase()
{
    Q_INIT_RESOURCE(velmora);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
}

// The dialog has no buttons and no close or help hint in its frame, and setProgress(64, 256) must
// read "64 of 256 pages".
void TestFirmwareUpdateDialog::dialogFrame()
{
    PackageFirmwareUpdaterDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Firmware update"));
    QVERIFY(dialog.isModal());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(dialog.findChildren<QPushButton*>().isEmpty());
    QCOMPARE(dialog.label()->alignment(), Qt::AlignCenter);

    dialog.setText("Uploading");
    QCOMPARE(dialog.label()->text(), QString("Uploading"));
    // Before any setProgress the bar's text is hidden; the watcher in the next test records bar
    // values only while the text is shown.
    QVERIFY(!dialog.progressBar()->isTextVisible());
    dialog.setProgress(64, 256);
    QCOMPARE(dialog.progressBar()->value(), 64);
    QCOMPARE(dialog.progressBar()->maximum(), 256);
    QCOMPARE(dialog.progressBar()->text(), QString("64 of 256 pages"));
}

void TestFirmwareUpdateDialog::connectUpdatesThroughTheWindows_data()
{
    // Each row answers the update question with Yes or with No.
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

void TestFirmwareUpdateDialog::connectUpdatesThroughTheWindows()
{
    QFETCH(bool, yes);
    TestBus bus;
    auto instrument = bus.plug();
    // Lowering the simulated signature to 0.9 puts it below the 1.0 package saved next, so the
    // connect's firmware check offers the update.
    sim::VirtualBootloaderFirmware::withBootloader(*instrument,
                                                   [](sim::VirtualBootloaderFirmware& firmware) {
                                                       sim::VirtualSignature signature;
                                                       QVERIFY(firmware.signature(&signature));
                                                       signature.firmwareMajor = 0;
                                                       signature.firmwareMinor = 9;
                                                       firmware.setSignature(signature);
                                                   });
    PackageRepository repository;
    // The final checks expect the bar to end at 256 and the device info to show 1.0, the version
    // given here.
    QVERIFY(repository.saveFirmwarePackage(
        3, 1,
        makeFirmwarePackageFile(1, 0, QDate(2024, 5, 1),
                                makeHexText(makeSampleImage(256, 256, 5)))));

    VelmoraMainWindow window;
    PackageFirmwareUpdater::Pauses pauses;
    // Waits of 10 and 50 ms keep the update's pauses short so the test runs quickly.
    pauses.beforeSignature = pauses.betweenAttempts = 10;
    pauses.afterEnter = pauses.afterExit = pauses.afterCompleted = 50;
    window.firmwareUpdater()->setPauses(pauses);
    window.show();
    // The start-up update check holds the package folder while it runs; a firmware check that
    // met it would be refused, so let it end first.
    QTRY_VERIFY(!window.updateDownloader().isRunning());
    // One poll of the bus fills the home tab's device list so row 0 can be chosen.
    window.connectionState().onTimeout();

    // Watches the windows that come and go while the connect runs inside the click.
    QStringList questions;
    QVector<int> pagesShown;
    QStringList texts;
    QTimer watcher;
    watcher.setInterval(1);
    // The click returns only after the connect and any update are over. This 1 ms timer is
    // therefore what fires inside the nested event loops of the question box and the dialog. Label
    // texts and bar values are appended only when they differ from the last one recorded, so the
    // lists hold changes, not samples.
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            questions.append(box->windowTitle() + ": " + box->text());
            // The answer closes the box; the return skips the dialog scan on that tick.
            QTest::mouseClick(box->button(yes ? QMessageBox::Yes : QMessageBox::No),
                              Qt::LeftButton);
            return;
        }
        for (auto* dialog : window.findChildren<PackageFirmwareUpdaterDialog*>()) {
            if (!dialog->isVisible())
                continue;
            if (texts.isEmpty() || texts.last() != dialog->label()->text())
                texts.append(dialog->label()->text());
            if (dialog->progressBar()->isTextVisible() &&
                (pagesShown.isEmpty() || pagesShown.last() != dialog->progressBar()->value()))
                pagesShown.append(dialog->progressBar()->value());
        }
    });
    watcher.start();
    window.homeTab()->deviceList()->setCurrentIndex(0);
    QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
    watcher.stop();

    QCOMPARE(questions, QStringList{"Firmware update: The target device requires new "
                                    "firmware.\nUpdate firmware now?"});
    // The dialog is gone once the connect has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // With deferred deletes flushed, a dialog already scheduled for deletion no longer counts as a
    // child.
    QVERIFY(window.findChildren<PackageFirmwareUpdaterDialog*>().isEmpty());
    // On No the instrument stays closed and no dialog text was ever recorded; the tab's
    // explanation box comes later, hence the QTRY.
    if (!yes) {
        QVERIFY(!window.connectionState().isOpen());
        QVERIFY(texts.isEmpty());
        // The home tab tells why.
        QTRY_VERIFY(!window.homeTab()->findChildren<QMessageBox*>().isEmpty());
        const auto boxes = window.homeTab()->findChildren<QMessageBox*>();
        QVERIFY(boxes.first()->text().endsWith("The firmware on the target device must be "
                                               "updated."));
        // Closed here so the box does not outlive this data row's window.
        boxes.first()->done(0);
        return;
    }
    QVERIFY(window.connectionState().isOpen());
    QVERIFY(texts.contains("The firmware will now be updated. Do not unplug the device!\n"
                           "Uploading new firmware."));
    QCOMPARE(texts.last(), QString("Update completed!"));
    // The bar advanced page by page to the whole image.
    QVERIFY2(pagesShown.size() > 10, qPrintable(QString::number(pagesShown.size())));
    QCOMPARE(pagesShown.last(), 256);
    QVERIFY(std::is_sorted(pagesShown.cbegin(), pagesShown.cend()));
    QVERIFY(window.homeTab()->deviceInfoLabel()->text().contains(
        "Firmware version</b></td><td>&nbsp;&nbsp;1.0</td>"));
}

// The repository lock is held by the test for the whole connect. The package's 1.1 is newer than
// the 1.0 the virtual instrument shows in the home tab tests. The connect still opens the
// instrument, and only the status bar message tells that the update was skipped.
void TestFirmwareUpdateDialog::warningIsShownInTheStatusBar()
{
    TestBus bus;
    bus.plug();
    PackageRepository download;
    QVERIFY(download.saveFirmwarePackage(
        3, 1,
        makeFirmwarePackageFile(1, 1, QDate(2024, 5, 1), makeHexText(makeSampleImage(2, 256, 1)))));
    QVERIFY(download.acquireLock());

    VelmoraMainWindow window;
    window.show();
    window.connectionState().onTimeout();
    window.homeTab()->deviceList()->setCurrentIndex(0);
    QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
    QVERIFY(window.connectionState().isOpen());
    QCOMPARE(window.statusBar()->currentMessage(),
             QString("The update repository is in use. Unable to perform firmware update at this "
                     "stage. Please, try again later."));
}

QTEST_MAIN(TestFirmwareUpdateDialog)
#include "test_firmware_update_dialog.moc"
