// VelmoraUpdater's window in a temporary program directory and data folder.

#include "VelmoraUpdaterWindow.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <unistd.h>

namespace UpdaterTest {

// Distinct contents, so reading a file shows which version sits at each path.
const QByteArray OldExecutable = "the old executable";
const QByteArray NewExecutable = "the new executable from the package";

// Returns true only when every byte was written. An existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns empty bytes both for a missing file and for an empty one. Tests that must tell these
// apart check QFile::exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 crcOf(const QByteArray& bytes)
{
    // zlib's CRC-32 over the whole buffer, started from crc32(0, Z_NULL, 0). This is the value the
    // information's Checksum attribute must hold for the updater to accept a package.
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.constData()),
                         uInt(bytes.size())));
}

// The update information as Velmora stores it after a check.
QByteArray information(const QByteArray& version, quint32 checksum)
{
    // The version is split on '.', so "9999.0" gives MajorVersion "9999" and MinorVersion "0". A
    // missing part becomes an empty attribute through value().
    const QList<QByteArray> parts = version.split('.');
    return "<?xml version=\"1.0\"?>\n<updates>\n  <firmware DeviceID=\"3\" DeviceVersion=\"1\" "
           "MajorVersion=\"1\" MinorVersion=\"1\" Checksum=\"7\"/>\n  <app MajorVersion=\"" +
           parts.value(0) + "\" MinorVersion=\"" + parts.value(1) + "\" Checksum=\"" +
           QByteArray::number(checksum) + "\"/>\n</updates>\n";
}

// A running Velmora, as far as its instance lock tells.
class RunningInstance
{
public:
    // Ends a holder that is still running when the object goes away, so no lock stays held across
    // tests.
    ~RunningInstance() { exit(); }

    // Starts the lock-holding helper on lockPath and waits up to 10 seconds for each step. It
    // succeeds only when the helper's first line is "locked", meaning the lock is held before the
    // updater looks.
    bool start(const QString& lockPath)
    {
        m_process.start(QStringLiteral(VELMORA_LOCK_HOLDER), {"--file", lockPath});
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        return m_process.readLine().trimmed() == "locked";
    }

    void exit()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Closing the helper's standard input is how this code tells it to finish. The lock is
        // then released normally.
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

    // Killing the helper leaves its lock file in place with no holder, as a crash would.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

// program holds the installed executable, its .old and the .new copy. data holds the .pkg package,
// the .pkm information and the instance locks.
struct Setup {
    QTemporaryDir program;
    QTemporaryDir data;

    QString executable() const { return program.filePath(VelmoraUpdaterWindow::executableName()); }
    QString old() const { return program.filePath("Velmora.old"); }
    QString package() const { return data.filePath("Velmora.pkg"); }
    QString copy() const { return program.filePath("Velmora.new"); }
    QString info() const { return data.filePath("Velmora.pkm"); }

    // The installed executable, and the package with information that publishes it as a version
    // newer than any build of the updater.
    bool prepare(bool withPackage = true)
    {
        if (!writeFile(executable(), OldExecutable))
            return false;
        // The executable gets no permission for others. A later test finding ExeOther on the
        // installed file therefore shows the updater sets permissions rather than copying them.
        QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup);
        // Without a package only the executable is written. With one, the information matches the
        // package's CRC-32.
        return !withPackage || (writeFile(package(), NewExecutable) &&
                                writeFile(info(), information("9999.0", crcOf(NewExecutable))));
    }
};

void pressNext(VelmoraUpdaterWindow& window)
{
    QTest::mouseClick(window.nextButton(), Qt::LeftButton);
}

void verifyFinished(VelmoraUpdaterWindow& window)
{
    // The finished state: Next is hidden and Cancel reads "Done".
    QVERIFY(window.nextButton()->isHidden());
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Done"));
}

} // namespace UpdaterTest

using namespace UpdaterTest;

class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void windowAndPaths();
    void noPackageOnlyOffersDone();
    void runningInstanceOffersTryAgain();
    void staleInstanceLockDoesNotBlock();
    void unreadableInstanceLock_data();
    void unreadableInstanceLock();
    void oldVersionCannotBeMoved();
    void failedCopyRestoresTheOldExecutable();
    void restartsFromEveryCutPoint_data();
    void restartsFromEveryCutPoint();
    void refusesUnpublishedPackages_data();
    void refusesUnpublishedPackages();
    void cancelCloses();
};

void TestUpdater::windowAndPaths()
{
    Setup setup;
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    QVERIFY(window.windowFlags().testFlag(Qt::Dialog));
    QVERIFY(!window.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral(
                 "Velmora will be updated with the latest version.\nClick \"Next\" to continue."));
    QCOMPARE(window.messageLabel()->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(window.nextButton()->text(), QStringLiteral("Next"));
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Cancel"));
    // The package path is derived from the data folder, and the executable and .old paths from the
    // program folder.
    QCOMPARE(window.packagePath(), setup.package());
    QCOMPARE(window.executablePath(), setup.executable());
    QCOMPARE(window.oldPath(), setup.old());
#ifndef Q_OS_WIN
    // The executable name differs on Windows, so it is only compared elsewhere.
    QCOMPARE(VelmoraUpdaterWindow::executableName(), QStringLiteral("Velmora"));
#endif
}

void TestUpdater::noPackageOnlyOffersDone()
{
    Setup setup;
    QVERIFY(setup.prepare(false));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    window.show();
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral("Unable to find the latest update package.\nCheck for updates online "
                            "or visit www.halvicor.com."));
    verifyFinished(window);
    QCOMPARE(readFile(setup.executable()), OldExecutable);
}

void TestUpdater::runningInstanceOffersTryAgain()
{
    Setup setup;
    QVERIFY(setup.prepare());
    RunningInstance velmora;
    // The updater finds running instances by lock files with this name pattern in the data folder.
    QVERIFY(velmora.start(setup.data.filePath("Velmora.running-4242.lock")));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    window.show();
    pressNext(window);
    QCOMPARE(
        window.messageLabel()->text(),
        QStringLiteral("Velmora is still running.\nClose all instances of Velmora and try again."));
    // The window stays on the same step with Next renamed. Pressing it again repeats the checks.
    QCOMPARE(window.nextButton()->text(), QStringLiteral("Try again"));
    QVERIFY(window.nextButton()->isVisible());
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(readFile(setup.executable()), OldExecutable);

    // Once the holder exits and releases its lock, the retry installs the package.
    velmora.exit();
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(), QStringLiteral("Update completed!"));
    verifyFinished(window);
    QCOMPARE(readFile(setup.executable()), NewExecutable);
    QCOMPARE(readFile(setup.old()), OldExecutable);
    QVERIFY(QFileInfo(setup.executable()).isExecutable());
    QVERIFY(QFile::permissions(setup.executable()).testFlag(QFile::ExeOther));
    // The package stays, equal to the installed executable: the next start offers nothing.
    QCOMPARE(readFile(setup.package()), readFile(setup.executable()));
}

void TestUpdater::staleInstanceLockDoesNotBlock()
{
    Setup setup;
    QVERIFY(setup.prepare());
    RunningInstance crashed;
    QVERIFY(crashed.start(setup.data.filePath("Velmora.running-77.lock")));
    // The lock file stays after the kill, so the updater must tell a held lock from a stale one
    // rather than judge by the file existing.
    crashed.kill();
    QVERIFY(QFile::exists(setup.data.filePath("Velmora.running-77.lock")));
    // A .old from an earlier update is replaced by the current executable, as the comparison below
    // shows.
    QVERIFY(writeFile(setup.old(), "left from an earlier update"));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(), QStringLiteral("Update completed!"));
    QCOMPARE(readFile(setup.executable()), NewExecutable);
    QCOMPARE(readFile(setup.old()), OldExecutable);
}

void TestUpdater::unreadableInstanceLock_data()
{
    // An instance lock left empty by a crash names no holder: once old enough, it is nobody's.
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("installs");
    QTest::newRow("old") << 60 << true;
    QTest::newRow("just written") << 0 << false;
}

// An empty lock with its modification time moved back by ageSeconds. At 60 seconds the updater
// treats it as stale and installs. At 0 it still counts as running, so the age limit lies in
// between.
void TestUpdater::unreadableInstanceLock()
{
    QFETCH(int, ageSeconds);
    QFETCH(bool, installs);
    Setup setup;
    QVERIFY(setup.prepare());
    const QString lock = setup.data.filePath("Velmora.running-99.lock");
    QVERIFY(writeFile(lock, QByteArray()));
    QFile file(lock);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                             QFileDevice::FileModificationTime));
    file.close();
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(),
             installs ? QStringLiteral("Update completed!")
                      : QStringLiteral(
                            "Velmora is still running.\nClose all instances of Velmora and try "
                            "again."));
    QCOMPARE(readFile(setup.executable()), installs ? NewExecutable : OldExecutable);
}

void TestUpdater::oldVersionCannotBeMoved()
{
    // Root ignores directory permissions, so the read-only case cannot be produced.
    if (geteuid() == 0)
        QSKIP("permissions do not stop root; the read-only directory case needs a normal user");
    Setup setup;
    QVERIFY(setup.prepare());
    // Read and execute only: no file can be created or renamed in the program directory.
    QVERIFY(QFile::setPermissions(setup.program.path(), QFile::ReadOwner | QFile::ExeOwner));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    // Write access is restored before the comparison, so the temporary folder can still be removed
    // if the check fails.
    QFile::setPermissions(setup.program.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The new program is made beside the old one first, which a read-only directory stops.
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral("Unable to copy new version of Velmora.\nThe old version was kept. "
                            "Check your permissions."));
    QCOMPARE(readFile(setup.executable()), OldExecutable);
}

void TestUpdater::failedCopyRestoresTheOldExecutable()
{
    Setup setup;
    QVERIFY(setup.prepare());
    // Something in the way of the copy that cannot be removed.
    QVERIFY(QDir().mkpath(setup.copy() + "/in the way"));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral("Unable to copy new version of Velmora.\nThe old version was kept. "
                            "Check your permissions."));
    verifyFinished(window);
    QCOMPARE(readFile(setup.executable()), OldExecutable);
    QVERIFY(QFileInfo(setup.executable()).isExecutable());
    // No .old remains, so the installed executable was never moved aside, or was moved back.
    QVERIFY(!QFile::exists(setup.old()));
}

void TestUpdater::restartsFromEveryCutPoint_data()
{
    // What a run cut short (killed, power lost) may leave in the program directory: the
    // executable, Velmora.old and the copy Velmora.new, each "old", "new" (the package), "part"
    // (the package's first half), "empty" or "" (none).
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("copy");
    QTest::newRow("untouched") << "old"
                               << ""
                               << "";
    QTest::newRow("copy begun beside the old one") << "old"
                                                   << ""
                                                   << "part";
    QTest::newRow("copy done, old one not moved yet") << "old"
                                                      << ""
                                                      << "new";
    QTest::newRow("old one moved aside, copy not renamed") << ""
                                                           << "old"
                                                           << "new";
    QTest::newRow("old one moved aside, copy cut short") << ""
                                                         << "old"
                                                         << "part";
    QTest::newRow(".old only") << ""
                               << "old"
                               << "";
    QTest::newRow("both, the .old of an earlier update") << "old"
                                                         << "old"
                                                         << "";
    QTest::newRow("copied straight into place, cut short") << "part"
                                                           << "old"
                                                           << "";
    QTest::newRow("copied straight into place, nothing yet") << "empty"
                                                             << "old"
                                                             << "";
    QTest::newRow("renamed into place, not reported") << "new"
                                                      << "old"
                                                      << "";
    QTest::newRow("nothing installed") << ""
                                       << ""
                                       << "";
}

void TestUpdater::restartsFromEveryCutPoint()
{
    QFETCH(QString, executable);
    QFETCH(QString, old);
    QFETCH(QString, copy);
    // Maps a row label to file contents. "part" is the first half of the new executable, and
    // "empty" or any other label gives no bytes.
    const auto contents = [](const QString& which) {
        if (which == "old")
            return OldExecutable;
        if (which == "new")
            return NewExecutable;
        if (which == "part")
            return NewExecutable.left(NewExecutable.size() / 2);
        return QByteArray();
    };
    // hadOld: an original program survives somewhere. After a successful install, .old must exist
    // exactly then and hold the old bytes.
    const bool hadOld = executable == "old" || old == "old";
    // installed: the new executable already sits in place from the cut-short run.
    const bool installed = executable == "new";
    // With a package it may install, and with one it must refuse: either way a Velmora is left.
    for (const bool published : {true, false}) {
        Setup setup;
        QVERIFY(setup.prepare());
        if (!published)
            QVERIFY(writeFile(setup.info(), information("9999.0", crcOf("another build"))));
        // Only the files named by the row remain in the program directory.
        QVERIFY(QFile::remove(setup.executable()));
        const QList<QPair<QString, QString>> files = {
            {setup.executable(), executable}, {setup.old(), old}, {setup.copy(), copy}};
        for (const auto& file : files) {
            if (file.second.isEmpty())
                continue;
            QVERIFY(writeFile(file.first, contents(file.second)));
            // As the updater leaves them: runnable.
            QVERIFY(QFile::setPermissions(file.first, QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ExeOwner | QFile::ExeUser));
        }
        VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
        pressNext(window);
        verifyFinished(window);
        QVERIFY(!QFile::exists(setup.copy()));
        if (published) {
            QCOMPARE(window.messageLabel()->text(), QStringLiteral("Update completed!"));
            QCOMPARE(readFile(setup.executable()), NewExecutable);
            QVERIFY(QFileInfo(setup.executable()).isExecutable());
            // For example, ".old only" installs the package and keeps .old, while "nothing
            // installed" installs it and leaves no .old.
            QCOMPARE(QFile::exists(setup.old()), hadOld);
            if (hadOld)
                QCOMPARE(readFile(setup.old()), OldExecutable);
        } else if (installed) {
            // Not the published package after all: whatever is installed stays.
            QCOMPARE(readFile(setup.executable()), NewExecutable);
            QCOMPARE(readFile(setup.old()), OldExecutable);
        } else if (hadOld) {
            QCOMPARE(readFile(setup.executable()), OldExecutable);
        } else {
            // When refused with nothing to restore, no executable is created.
            QVERIFY(!QFile::exists(setup.executable()));
        }
    }
}

void TestUpdater::refusesUnpublishedPackages_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QByteArray>("information"); // "" for none
    QTest::addColumn<QString>("message");
    const QString kept = "\nVelmora was not changed. Check for updates online or visit "
                         "www.halvicor.com.";
    // The empty row carries valid, newer information and is still refused, so an empty package is
    // never installed.
    QTest::newRow("empty") << QByteArray() << information("9999.0", crcOf(QByteArray()))
                           << "The latest update package is empty." + kept;
    QTest::newRow("no information")
        << NewExecutable << QByteArray() << "The latest update package cannot be verified." + kept;
    QTest::newRow("information without app")
        << NewExecutable << QByteArray("<updates><firmware DeviceID=\"3\"/></updates>")
        << "The latest update package cannot be verified." + kept;
    // Flipping the lowest bit keeps the information valid but the checksum wrong, which is
    // reported as damage.
    QTest::newRow("other CRC-32") << NewExecutable
                                  << information("9999.0", crcOf(NewExecutable) ^ 1)
                                  << "The latest update package is damaged." + kept;
    QTest::newRow("same version") << NewExecutable << information("1.0", crcOf(NewExecutable))
                                  << QString("The latest update package (version 1.0) is not "
                                             "newer than the installed version 1.0.\nVelmora "
                                             "was not changed.");
    QTest::newRow("older version") << NewExecutable << information("0.9", crcOf(NewExecutable))
                                   << QString("The latest update package (version 0.9) is not "
                                              "newer than the installed version 1.0.\nVelmora "
                                              "was not changed.");
    // The major number decides first, however large the minor one is.
    QTest::newRow("older major, large minor")
        << NewExecutable << information("0.1001", crcOf(NewExecutable))
        << QString("The latest update package (version 0.1001) is not newer than the installed "
                   "version 1.0.\nVelmora was not changed.");
}

void TestUpdater::refusesUnpublishedPackages()
{
    QFETCH(QByteArray, package);
    QFETCH(QByteArray, information);
    QFETCH(QString, message);
    Setup setup;
    QVERIFY(setup.prepare(false));
    QVERIFY(writeFile(setup.package(), package));
    if (!information.isEmpty())
        QVERIFY(writeFile(setup.info(), information));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    // Fixes the version compared against at 1.0, instead of the updater's own build version.
    window.setInstalledVersion(1, 0);
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(), message);
    verifyFinished(window);
    QCOMPARE(readFile(setup.executable()), OldExecutable);
    // A refusal leaves neither a .old nor a .new behind.
    QVERIFY(!QFile::exists(setup.old()));
    QVERIFY(!QFile::exists(setup.copy()));

    // Published as a newer version afterwards, the same package goes in.
    if (!package.isEmpty()) {
        // Qualified because the local QByteArray named information hides the function.
        QVERIFY(writeFile(setup.info(), UpdaterTest::information("1.1", crcOf(package))));
        VelmoraUpdaterWindow again(setup.program.path(), setup.data.path());
        again.setInstalledVersion(1, 0);
        pressNext(again);
        QCOMPARE(again.messageLabel()->text(), QStringLiteral("Update completed!"));
        QCOMPARE(readFile(setup.executable()), package);
    }
}

void TestUpdater::cancelCloses()
{
    Setup setup;
    QVERIFY(setup.prepare());
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.cancelButton(), Qt::LeftButton);
    // Cancel before Next closes the window and leaves the executable untouched.
    QVERIFY(!window.isVisible());
    QCOMPARE(readFile(setup.executable()), OldExecutable);
}

QTEST_MAIN(TestUpdater)
#include "test_updater.moc"
