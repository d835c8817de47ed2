// The update parts of the GUI: the settings dialog, the home tab's settings handler and update
// notice, and the main window's start-up check against a real FTP server.

#include "UpdateTestTools.h"
#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "app/VelmoraSettingsDialog.h"
#include "ui/UIWidgetFor.h"
#include "update/PackageRepository.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>

using namespace UpdateTestTools;

namespace {

const QString Notice = QStringLiteral(
    "A new version of Velmora is available. Close the application to install the new version.");
// For a program the user cannot replace, such as one installed by a system package into /usr/bin.
const QString SystemNotice = QStringLiteral(
    "A new version of Velmora is available. Install it through the system's package manager or "
    "with the installer from www.halvicor.com.");
// A folder of the package manager's: VelmoraUpdater never replaces a program there.
const QString SystemProgramDir = QStringLiteral("/usr/bin");

// Runs action on the next modal dialog of type T once it is shown (it runs its own event loop).
// Delete the returned timer to stop waiting.
template <class T> QTimer* whenModal(std::function<void(T*)> action)
{
    // The timer has no parent and deletes itself only after it has fired on a matching dialog. It
    // polls every 10 ms because the code that opens the dialog blocks inside the dialog's exec().
    // The timer's ticks then arrive through that nested event loop.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        // activeModalWidget gives the topmost modal widget, and qobject_cast turns any other type
        // into null. The timer therefore keeps polling until a T is on top.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopping and scheduling deletion before calling action means the action runs at most
            // once. This holds even when it spins nested event loops. deleteLater is used because
            // the timer is still inside its own timeout slot.
            timer->stop();
            timer->deleteLater();
            action(dialog);
        }
    });
    // whenModal must be called before the click or call that opens the dialog, because that call
    // does not return until the dialog is closed.
    timer->start();
    return timer;
}

// Answers the next file dialog with path, or cancels it when path is empty.
void answerFileDialog(const QString& path, QString* caption = nullptr)
{
    // The returned timer is dropped here because it deletes itself after answering one dialog. A
    // file dialog that never opens leaves it polling for the rest of the run.
    whenModal<QFileDialog>([path, caption](QFileDialog* dialog) {
        // The title is read before answering, so a cancelled dialog still reports its caption.
        if (caption)
            *caption = dialog->windowTitle();
        if (path.isEmpty()) {
            // reject ends the dialog as cancelled, which is how the "cancelled" rows and the
            // empty-path calls are produced.
            dialog->reject();
            return;
        }
        // The whole path typed into the name field: selectFile would change folders, which the
        // dialog does in the background.
        auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // The name field is found by Qt's internal object name, which exists only when the dialog
        // is Qt's own widget-based one. QVERIFY in this lambda only returns from the lambda, and
        // the failure is recorded by QtTest.
        QVERIFY(nameEdit);
        nameEdit->setText(path);
        // Accepting through the meta-object runs QFileDialog's own accept handling of the typed
        // name, as a click on the dialog's button would.
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

// Answered boxes can stay children of parent while hidden, so only visible ones are counted. This
// lets tests check that exactly one box is currently shown.
QList<QMessageBox*> visibleBoxes(QWidget* parent)
{
    QList<QMessageBox*> boxes;
    const auto all = parent->findChildren<QMessageBox*>();
    for (QMessageBox* box : all) {
        if (box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

// done(0) closes each box whatever its buttons are. Flushing deferred deletions then removes boxes
// that were scheduled for deleteLater, so later counts start clean.
void closeBoxes(QWidget* parent)
{
    for (QMessageBox* box : visibleBoxes(parent))
        box->done(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The values are saved, not only set, so a main window constructed afterwards reads them at
// start-up. Passing online as false keeps that window from starting a network check.
void storeSettings(bool autoLoad, const QString& file, bool online)
{
    VelmoraGlobalSettings settings;
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, autoLoad);
    settings.setValue(VelmoraGlobalSettings::AutoLoadFile, file);
    settings.setValue(VelmoraGlobalSettings::OnlineUpdateCheck, online);
    settings.save();
}

// A stored application package with the information that publishes it (as a newer version).
bool storePublishedPackage(PackageRepository& repository, const QByteArray& executable)
{
    // Both steps must succeed. The information is built from the same bytes that are written as
    // the package, so the checksum it carries matches the stored file.
    return writeFile(repository.applicationPackagePath(), executable) &&
           repository.saveInformation(informationXml(executable, {}));
}

bool makeRepositoryArchive(const QString& archive, const QByteArray& executable)
{
    // The temporary folder and its two inner files are removed when this function returns, after
    // the outer archive has been written outside it.
    QTemporaryDir work;
    // The archive holds the compressed information (.pkm) and the password-protected application
    // archive (.pkz). Both are zipped again under the same password. This is the layout the
    // settings dialog's repository button extracts.
    return writeFile(work.filePath("Velmora.pkm"), qCompress(informationXml(executable, {}))) &&
           makeApplicationArchive(work.filePath("Velmora.pkz"), executable,
                                  PackageRepository::archivePassword(),
                                  PackageRepository::applicationExecutableName()) &&
           infoZip(work.path(), archive, {"-P", PackageRepository::archivePassword()},
                   {"Velmora.pkm", "Velmora.pkz"});
}

} // namespace

// init clears the stored settings and the default repository folder before every test function and
// data row. m_work lives for the whole class, so rows must use distinct file names in it.
class TestUpdateGui : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void dialogFrameAndEnablers();
    void fileFieldCommitsWhenEditingEnds();
    void browseConfigFile_data();
    void browseConfigFile();
    void settingsHandler_data();
    void settingsHandler();
    void repositoryArchiveFromDisk();
    void updateNotice_data();
    void updateNotice();
    void startUpCheckOverFtp();
    void startUpLocalCheckFailureIsQuiet();
    void closeOffer_data();
    void closeOffer();

private:
    // Shared scratch folder for files the tests pick through dialogs or write as archives. It is
    // not emptied between tests.
    QTemporaryDir m_work;
};

void TestUpdateGui::initTestCase()
{
    // Registers the resource collection named velmora so resources the application's windows load
    // are available in this test executable.
    Q_INIT_RESOURCE(velmora);
    // The organization and application names decide where settings and the default repository
    // folder live. They must be set before any settings object or repository is created.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    // init deletes this folder recursively, so it is confirmed to lie under the home directory
    // before any test runs.
    QVERIFY(PackageRepository::defaultFolder().startsWith(QDir::homePath()));
}

void TestUpdateGui::init()
{
    // Clears the native user-scope store for these names, so each test starts from default
    // settings.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Halvicor", "Velmora").clear();
    // A package left by an earlier test would change the update notice and the close offer.
    QDir(PackageRepository::defaultFolder()).removeRecursively();
}

void TestUpdateGui::dialogFrameAndEnablers()
{
    VelmoraGlobalSettings settings;
    settings.setValue(VelmoraGlobalSettings::AutoLoadFile, QStringLiteral("/data/a.vmc"));
    VelmoraSettingsDialog dialog(nullptr, settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Global Settings"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.width(), 500);
    QCOMPARE(dialog.autoLoadFileEdit()->text(), QStringLiteral("/data/a.vmc"));
    // Only the file was set, yet the box is checked, so online update checks default to on.
    QVERIFY(dialog.onlineUpdateCheck()->isChecked());
    QVERIFY(dialog.okButton()->isDefault());

    // Auto-load off: the file row is disabled; one click enables both at once, another disables.
    QVERIFY(!dialog.autoLoadCheck()->isChecked());
    QVERIFY(!dialog.autoLoadFileEdit()->QLineEdit::isEnabled());
    QVERIFY(!dialog.browseButton()->isEnabled());
    // The click lands 5 pixels from the left edge, on the indicator, at mid-height.
    QTest::mouseClick(dialog.autoLoadCheck(), Qt::LeftButton, {},
                      QPoint(5, dialog.autoLoadCheck()->height() / 2));
    QVERIFY(dialog.autoLoadCheck()->isChecked());
    QVERIFY(dialog.autoLoadFileEdit()->QLineEdit::isEnabled());
    QVERIFY(dialog.browseButton()->isEnabled());
    // The dialog writes the change into its settings copy at once, not only when OK is pressed.
    QCOMPARE(dialog.settings().value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(true));
    QTest::mouseClick(dialog.autoLoadCheck(), Qt::LeftButton, {},
                      QPoint(5, dialog.autoLoadCheck()->height() / 2));
    QVERIFY(!dialog.autoLoadFileEdit()->QLineEdit::isEnabled());
    QVERIFY(!dialog.browseButton()->isEnabled());

    // Starting with auto-load on, the row starts enabled.
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    // This dialog is never shown, so the enabled state of the row is set in the constructor, not
    // on show.
    VelmoraSettingsDialog enabled(nullptr, settings);
    QVERIFY(enabled.autoLoadFileEdit()->QLineEdit::isEnabled());
    QVERIFY(enabled.browseButton()->isEnabled());
}

void TestUpdateGui::fileFieldCommitsWhenEditingEnds()
{
    VelmoraGlobalSettings settings;
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    VelmoraSettingsDialog dialog(nullptr, settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QLineEdit* edit = dialog.autoLoadFileEdit();
    edit->setFocus();
    QTest::keyClicks(edit, "/tmp/typed.vmc");
    // Typing alone does not commit: the stored file stays empty until Return ends the edit.
    QCOMPARE(dialog.settings().value(VelmoraGlobalSettings::AutoLoadFile).toString(), QString());
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(dialog.settings().value(VelmoraGlobalSettings::AutoLoadFile).toString(),
             QStringLiteral("/tmp/typed.vmc"));
}

void TestUpdateGui::browseConfigFile_data()
{
    QTest::addColumn<QString>("chosen"); // empty: cancelled
    QTest::addColumn<QString>("stored");
    // The first row shows the extension check ignores case. The second shows ".vmc" is appended to
    // a bare name, for example work/setup becomes work/setup.vmc. Cancelling keeps "/before.vmc".
    QTest::newRow("upper-case extension kept") << "setup.VMC"
                                               << "setup.VMC";
    QTest::newRow("extension appended") << "setup"
                                        << "setup.vmc";
    QTest::newRow("cancelled") << ""
                               << "/before.vmc";
}

void TestUpdateGui::browseConfigFile()
{
    QFETCH(QString, chosen);
    QFETCH(QString, stored);
    VelmoraGlobalSettings settings;
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    settings.setValue(VelmoraGlobalSettings::AutoLoadFile, QStringLiteral("/before.vmc"));
    VelmoraSettingsDialog dialog(nullptr, settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QString path;
    if (!chosen.isEmpty()) {
        path = m_work.filePath(chosen);
        // The chosen file is created in the work folder so the typed path names a real file.
        QVERIFY(writeFile(path, "configuration"));
        // stored holds a bare name in the data rows and is turned into a full path in the work
        // folder here. The cancelled row keeps its absolute "/before.vmc".
        stored = m_work.filePath(stored);
    }
    QString caption;
    // Set up before the click, since the click blocks inside the dialog's exec until the timer
    // answers it.
    answerFileDialog(path, &caption);
    QTest::mouseClick(dialog.browseButton(), Qt::LeftButton);
    QCOMPARE(caption, QStringLiteral("Select configuration"));
    QCOMPARE(dialog.settings().value(VelmoraGlobalSettings::AutoLoadFile).toString(), stored);
    QCOMPARE(dialog.autoLoadFileEdit()->text(), stored);
}

void TestUpdateGui::settingsHandler_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("accepted, missing file") << true << false;
    QTest::newRow("accepted, existing file") << true << true;
    QTest::newRow("cancelled") << false << true;
}

void TestUpdateGui::settingsHandler()
{
    QFETCH(bool, accept);
    QFETCH(bool, fileExists);
    // Everything starts off, so clicking the online box inside the dialog turns it on. Clicking
    // the auto-load box enables the file row.
    storeSettings(false, QString(), false);
    const QString file = m_work.filePath(fileExists ? "exists.vmc" : "missing.vmc");
    if (fileExists)
        QVERIFY(writeFile(file, "configuration"));
    TestBus bus;
    VelmoraMainWindow window;
    window.show();
    VelmoraHomeTab* tab = window.homeTab();

    // In order, the dialog action enables auto-load, types the file and commits it with Return,
    // toggles online checks, then presses OK or Cancel. The file must be committed before OK, or
    // it would not reach the settings.
    whenModal<VelmoraSettingsDialog>([accept, file](VelmoraSettingsDialog* dialog) {
        QTest::mouseClick(dialog->autoLoadCheck(), Qt::LeftButton, {},
                          QPoint(5, dialog->autoLoadCheck()->height() / 2));
        dialog->autoLoadFileEdit()->setFocus();
        QTest::keyClicks(dialog->autoLoadFileEdit(), file);
        QTest::keyClick(dialog->autoLoadFileEdit(), Qt::Key_Return);
        QTest::mouseClick(dialog->onlineUpdateCheck(), Qt::LeftButton, {},
                          QPoint(5, dialog->onlineUpdateCheck()->height() / 2));
        QTest::mouseClick(accept ? dialog->okButton() : dialog->cancelButton(), Qt::LeftButton);
    });
    // Returns only after the modal settings dialog has been answered by the timer above.
    QTest::mouseClick(tab->settingsButton(), Qt::LeftButton);

    // A fresh object reads what was saved to storage, while document is the window's live copy.
    // The test checks both.
    const VelmoraGlobalSettings stored;
    VelmoraGlobalSettings& document = window.document().globalSettings();
    // The warning for a missing file is still visible after the click returned, so the handler
    // shows it without blocking.
    const QList<QMessageBox*> boxes = visibleBoxes(tab);
    if (!accept) {
        QVERIFY(boxes.isEmpty());
        QCOMPARE(stored.value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(false));
        QCOMPARE(stored.value(VelmoraGlobalSettings::OnlineUpdateCheck), QVariant(false));
        QCOMPARE(document.value(VelmoraGlobalSettings::AutoLoadFile), QVariant(QString()));
        return;
    }
    QCOMPARE(stored.value(VelmoraGlobalSettings::AutoLoadFile).toString(), file);
    QCOMPARE(stored.value(VelmoraGlobalSettings::OnlineUpdateCheck), QVariant(true));
    QCOMPARE(document.value(VelmoraGlobalSettings::OnlineUpdateCheck), QVariant(true));
    // Auto-load stays enabled only when the file exists. For a missing file it is switched off in
    // both the stored and the live settings.
    QCOMPARE(stored.value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(fileExists));
    QCOMPARE(document.value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(fileExists));
    if (fileExists) {
        QVERIFY(boxes.isEmpty());
    } else {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first()->windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(boxes.first()->icon(), QMessageBox::Warning);
        QCOMPARE(boxes.first()->text(), QStringLiteral("Invalid auto-load configuration file "
                                                       "specified.\nDisabling auto-load feature."));
    }
    // Any remaining box is closed before the window and tab are destroyed.
    closeBoxes(tab);
}

void TestUpdateGui::repositoryArchiveFromDisk()
{
    const QByteArray executable = "executable from a repository archive";
    const QString archive = m_work.filePath("repository.zip");
    // A good archive and a file that is not an archive at all, for the success and critical paths.
    QVERIFY(makeRepositoryArchive(archive, executable));
    const QString broken = m_work.filePath("broken.zip");
    QVERIFY(writeFile(broken, "no archive"));

    VelmoraGlobalSettings settings;
    VelmoraSettingsDialog dialog(nullptr, settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QString caption;
    answerFileDialog(archive, &caption);
    QTest::mouseClick(dialog.repositoryButton(), Qt::LeftButton);
    QCOMPARE(caption, QStringLiteral("Select repository"));
    // The result box is a visible child of the dialog after the click returned, so it is shown
    // without blocking.
    QList<QMessageBox*> boxes = visibleBoxes(&dialog);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->windowTitle(), QStringLiteral("Repository update"));
    QCOMPARE(boxes.first()->text(), QStringLiteral("The repository was extracted successfully."));
    QCOMPARE(boxes.first()->icon(), QMessageBox::Information);
    closeBoxes(&dialog);
    // A default repository uses the same folder that init cleared, so the files found here come
    // from this extraction.
    const PackageRepository repository;
    QCOMPARE(readFile(repository.applicationPackagePath()), executable);
    QVERIFY(repository.hasInformation());

    // A cancelled choice does nothing; a wrong file gives the critical box.
    answerFileDialog(QString());
    QTest::mouseClick(dialog.repositoryButton(), Qt::LeftButton);
    QVERIFY(visibleBoxes(&dialog).isEmpty());
    answerFileDialog(broken);
    QTest::mouseClick(dialog.repositoryButton(), Qt::LeftButton);
    boxes = visibleBoxes(&dialog);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->icon(), QMessageBox::Critical);
    QCOMPARE(boxes.first()->text(), QStringLiteral("An error was encountered.\nMake sure that the "
                                                   "correct repository file was used."));
    closeBoxes(&dialog);

    // Cancelling the dialog leaves the extracted repository (from a second good run) in place.
    answerFileDialog(archive);
    QTest::mouseClick(dialog.repositoryButton(), Qt::LeftButton);
    closeBoxes(&dialog);
    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(readFile(repository.applicationPackagePath()), executable);
}

void TestUpdateGui::updateNotice_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("package"); // "none", "same" (the running file), "other"
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("programDir"); // "" for the test's own
    // Each row gives the expected label. A stored package that differs from the running program
    // gives Notice, or SystemNotice when the program directory is the system one. A package equal
    // to the running program, or none, gives no text. A failure shows its reason only while online
    // checks are on.
    QTest::newRow("new version") << true << true << "other" << Notice << "";
    QTest::newRow("new version, installed by the system")
        << true << true << "other" << SystemNotice << SystemProgramDir;
    QTest::newRow("same version, installed by the system") << true << true << "same"
                                                           << "" << SystemProgramDir;
    QTest::newRow("same version") << true << true << "same"
                                  << ""
                                  << "";
    QTest::newRow("no package") << true << true << "none"
                                << ""
                                << "";
    // The failure reason is appended to a fixed prefix, so fail("Host not found") becomes "Unable
    // to check for updates. Host not found".
    QTest::newRow("failure, online checks on") << false << true << "none"
                                               << "Unable to check for updates. Host not found"
                                               << "";
    QTest::newRow("failure, online checks off") << false << false << "none"
                                                << ""
                                                << "";
}

void TestUpdateGui::updateNotice()
{
    QFETCH(bool, success);
    QFETCH(bool, online);
    QFETCH(QString, package);
    QFETCH(QString, label);
    QFETCH(QString, programDir);
    storeSettings(false, QString(), false);
    TestBus bus;
    VelmoraMainWindow window;
    // Moving the program into the package manager's folder makes the tab choose SystemNotice over
    // Notice.
    if (!programDir.isEmpty())
        window.setProgramDirectory(programDir);
    VelmoraHomeTab* tab = window.homeTab();
    // Only the window's live copy is switched, while the stored value stays off. The failure rows
    // therefore show that the handler reads the live settings.
    window.document().globalSettings().setValue(VelmoraGlobalSettings::OnlineUpdateCheck, online);
    // Clears whatever the window's own start-up check put in the label, so the comparison reflects
    // only the call below.
    tab->updateNoticeLabel()->clear();

    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    // "same" stores the running test executable's own bytes, so the package matches the running
    // program and no notice is expected.
    if (package == "same")
        QVERIFY(
            storePublishedPackage(repository, readFile(QCoreApplication::applicationFilePath())));
    else if (package == "other")
        QVERIFY(storePublishedPackage(repository, "another executable"));
    // A default-constructed result counts as success, and fail marks it failed with the given
    // reason.
    PackageUpdaterResult result;
    if (!success)
        result.fail(QStringLiteral("Host not found"));
    // Called directly, with no download. A successful result makes the tab compare the stored
    // package with the running program.
    tab->onUpdateCheckFinished(result);
    QCOMPARE(tab->updateNoticeLabel()->text(), label);
}

void TestUpdateGui::startUpCheckOverFtp()
{
    QTemporaryDir root;
    const QByteArray executable = "a newer executable than the running one";
    // The server root gets the same two files as a repository archive, the compressed information
    // and the password-protected application archive.
    QVERIFY(writeFile(root.filePath("Velmora.pkm"), qCompress(informationXml(executable, {}))));
    QVERIFY(makeApplicationArchive(root.filePath("Velmora.pkz"), executable,
                                   PackageRepository::archivePassword(),
                                   PackageRepository::applicationExecutableName()));
    FtpServer server;
    QVERIFY(server.start(root.path(), PackageUpdateDownloader::userName(),
                         PackageUpdateDownloader::password()));
    storeSettings(false, QString(), true);

    // The server address is read from this variable while the window is constructed. It is
    // restored right after, so later code and tests see the previous value.
    const QByteArray saved = qgetenv("VELMORA_UPDATE_SERVER");
    qputenv("VELMORA_UPDATE_SERVER", server.url().toUtf8());
    TestBus bus;
    VelmoraMainWindow window;
    qputenv("VELMORA_UPDATE_SERVER", saved);
    QStringList messages;
    connect(window.statusBar(), &QStatusBar::messageChanged,
            [&messages](const QString& message) { messages.append(message); });
    // Checked after the variable was restored, so the address was captured during construction,
    // and the download had already started there.
    QCOMPARE(window.updateDownloader().serverUrl(), QUrl(server.url()));
    QVERIFY(window.updateDownloader().isRunning());
    window.show();
    // The download runs over the network through the event loop, so the notice is awaited for up
    // to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(window.homeTab()->updateNoticeLabel()->text(), Notice, 30000);
    QVERIFY(!window.updateDownloader().isRunning());
    // The downloaded package lands in the default repository folder, the one init cleared.
    QCOMPARE(readFile(PackageRepository().applicationPackagePath()), executable);
    QVERIFY(messages.contains(QStringLiteral("Downloading updates: 100%")));
    // The progress text goes when the check is over.
    QVERIFY(!window.statusBar()->currentMessage().startsWith("Downloading updates"));
}

void TestUpdateGui::startUpLocalCheckFailureIsQuiet()
{
    storeSettings(false, QString(), false);
    TestBus bus;
    VelmoraMainWindow window;
    // Local check without stored information: a failure, but online checks are off.
    QVERIFY(!window.updateDownloader().isRunning());
    QCOMPARE(window.homeTab()->updateNoticeLabel()->text(), QString());
    // With a stored package that differs from the running program and valid information, the
    // local check shows the notice.
    PackageRepository repository;
    QVERIFY(storePublishedPackage(repository, "another executable"));
    VelmoraMainWindow second;
    // The label is set without show or an event loop, so the local check runs during construction.
    QCOMPARE(second.homeTab()->updateNoticeLabel()->text(), Notice);
}

void TestUpdateGui::closeOffer_data()
{
    QTest::addColumn<QString>("package"); // "same", "other"
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("updater");      // "script", "missing"
    QTest::addColumn<bool>("systemInstalled"); // the program lives in a package manager's folder
    // The package is the running program in the first row. In the other rows a newer one is
    // stored, and the updater is either a runnable script or a path that does not exist.
    QTest::newRow("package is the running program") << "same" << true << "script" << false;
    QTest::newRow("declined") << "other" << false << "script" << false;
    QTest::newRow("updater started") << "other" << true << "script" << false;
    QTest::newRow("updater cannot start") << "other" << true << "missing" << false;
    // The updater could be started, but would fail to replace the program: never offered.
    QTest::newRow("installed by the system") << "other" << true << "script" << true;
}

void TestUpdateGui::closeOffer()
{
    QFETCH(QString, package);
    QFETCH(bool, yes);
    QFETCH(QString, updater);
    QFETCH(bool, systemInstalled);
    storeSettings(false, QString(), false);
    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    if (package == "same")
        QVERIFY(
            storePublishedPackage(repository, readFile(QCoreApplication::applicationFilePath())));
    else
        QVERIFY(storePublishedPackage(repository, "a newer program"));
    // A stand-in updater that tells where it was started.
    QTemporaryDir programDir;
    const QString marker = programDir.filePath("started");
    const QString script = programDir.filePath("VelmoraUpdater");
    // The script writes its working directory into "started", a relative path. The marker
    // therefore appears in whatever directory the updater was started from.
    QVERIFY(writeFile(script, "#!/bin/sh\npwd > started\n"));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    TestBus bus;
    VelmoraMainWindow window;
    // The "missing" rows point at a path that does not exist, so launching the updater fails.
    window.setUpdaterPath(updater == "script" ? script : programDir.filePath("missing/Updater"));
    if (systemInstalled)
        window.setProgramDirectory(SystemProgramDir);
    window.show();
    QStringList questions;
    QStringList failures;
    // Answers every box the close brings up, for as long as this test runs.
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Between boxes the active modal widget can be null or another widget. Those ticks are
        // skipped.
        if (!box || !box->isVisible())
            return;
        const QString seen = box->windowTitle() + "|" + box->text();
        // Question boxes get the row's answer. Any other box is recorded as a failure and
        // dismissed with OK.
        if (box->icon() == QMessageBox::Question) {
            questions << seen;
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        } else {
            failures << seen;
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start();
    // The close is not vetoed in any row: declining, a failed launch and the no-offer cases all
    // let the window close.
    QVERIFY(window.close());
    answer.stop();
    QVERIFY(!window.isVisible());

    // With no newer package, or a program the updater could not replace, the close asks nothing
    // and starts nothing.
    if (package == "same" || systemInstalled) {
        QVERIFY(questions.isEmpty());
        // No question, so nothing was started (the updater only starts on Yes).
        QVERIFY(failures.isEmpty());
        QVERIFY(!QFile::exists(marker));
        return;
    }
    // Exactly one question, with this title and text, whatever the answer.
    QCOMPARE(questions, QStringList{"Updates|A new update for Velmora is available.\nUpdate now?"});
    if (!yes || updater == "missing")
        QVERIFY(!QFile::exists(marker));
    if (yes && updater == "script") {
        QVERIFY(failures.isEmpty());
        // Started detached, from the updater's own directory.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) && QFileInfo(marker).size() > 0, 10000);
        // Compared with the canonical path because the directory the shell prints can differ from
        // the temporary path through symbolic links. A match shows the updater's working directory
        // is its own folder.
        QCOMPARE(readFile(marker).trimmed(), QDir(programDir.path()).canonicalPath().toUtf8());
    }
    if (yes && updater == "missing") {
        QCOMPARE(failures, QStringList{"Updates|Unable to launch the updater.\nVelmora must be "
                                       "re-installed?"});
    }
}

QTEST_MAIN(TestUpdateGui)
#include "test_update_gui.moc"
