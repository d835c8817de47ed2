// VelmoraUpdater's window in a temporary program directory and data folder.

#include "VelmoraUpdaterWindow.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const QByteArray OldExecutable = "the old executable";
const QByteArray NewExecutable = "the new executable from the package";

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A running Velmora, as far as its instance lock tells.
class RunningInstance
{
public:
    ~RunningInstance() { exit(); }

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
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

struct Setup {
    QTemporaryDir program;
    QTemporaryDir data;

    QString executable() const { return program.filePath(VelmoraUpdaterWindow::executableName()); }
    QString old() const { return program.filePath("Velmora.old"); }
    QString package() const { return data.filePath("Velmora.pkg"); }

    bool prepare(bool withPackage = true)
    {
        if (!writeFile(executable(), OldExecutable))
            return false;
        QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup);
        return !withPackage || writeFile(package(), NewExecutable);
    }
};

void pressNext(VelmoraUpdaterWindow& window)
{
    QTest::mouseClick(window.nextButton(), Qt::LeftButton);
}

void verifyFinished(VelmoraUpdaterWindow& window)
{
    QVERIFY(window.nextButton()->isHidden());
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Done"));
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void windowAndPaths();
    void noPackageOnlyOffersDone();
    void runningInstanceOffersTryAgain();
    void staleInstanceLockDoesNotBlock();
    void oldVersionCannotBeMoved();
    void failedCopyRestoresTheOldExecutable();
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
    QCOMPARE(window.packagePath(), setup.package());
    QCOMPARE(window.executablePath(), setup.executable());
    QCOMPARE(window.oldPath(), setup.old());
#ifndef Q_OS_WIN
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
    QVERIFY(velmora.start(setup.data.filePath("Velmora.running-4242.lock")));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    window.show();
    pressNext(window);
    QCOMPARE(
        window.messageLabel()->text(),
        QStringLiteral("Velmora is still running.\nClose all instances of Velmora and try again."));
    QCOMPARE(window.nextButton()->text(), QStringLiteral("Try again"));
    QVERIFY(window.nextButton()->isVisible());
    QCOMPARE(window.cancelButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(readFile(setup.executable()), OldExecutable);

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
    crashed.kill();
    QVERIFY(QFile::exists(setup.data.filePath("Velmora.running-77.lock")));
    QVERIFY(writeFile(setup.old(), "left from an earlier update"));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(), QStringLiteral("Update completed!"));
    QCOMPARE(readFile(setup.executable()), NewExecutable);
    QCOMPARE(readFile(setup.old()), OldExecutable);
}

void TestUpdater::oldVersionCannotBeMoved()
{
    {
        // No executable to move aside: nothing is installed in its place either.
        Setup setup;
        QVERIFY(setup.prepare());
        QVERIFY(QFile::remove(setup.executable()));
        VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
        pressNext(window);
        QCOMPARE(window.messageLabel()->text(),
                 QStringLiteral("Unable to remove old version of Velmora.\nCheck your "
                                "permissions."));
        verifyFinished(window);
        QVERIFY(!QFile::exists(setup.executable()));
    }
    if (geteuid() == 0)
        QSKIP("permissions do not stop root; the read-only directory case needs a normal user");
    Setup setup;
    QVERIFY(setup.prepare());
    QVERIFY(QFile::setPermissions(setup.program.path(), QFile::ReadOwner | QFile::ExeOwner));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QFile::setPermissions(setup.program.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral("Unable to remove old version of Velmora.\nCheck your permissions."));
    QCOMPARE(readFile(setup.executable()), OldExecutable);
}

void TestUpdater::failedCopyRestoresTheOldExecutable()
{
    Setup setup;
    QVERIFY(setup.prepare(false));
    // A package that cannot be read as a file.
    QVERIFY(QDir().mkpath(setup.package()));
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    pressNext(window);
    QCOMPARE(window.messageLabel()->text(),
             QStringLiteral("Unable to copy new version of Velmora.\nThe old version was kept. "
                            "Check your permissions."));
    verifyFinished(window);
    QCOMPARE(readFile(setup.executable()), OldExecutable);
    QVERIFY(QFileInfo(setup.executable()).isExecutable());
    QVERIFY(!QFile::exists(setup.old()));
}

void TestUpdater::cancelCloses()
{
    Setup setup;
    QVERIFY(setup.prepare());
    VelmoraUpdaterWindow window(setup.program.path(), setup.data.path());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(window.cancelButton(), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QCOMPARE(readFile(setup.executable()), OldExecutable);
}

QTEST_MAIN(TestUpdater)
#include "test_updater.moc"
