// Whether VelmoraUpdater may replace the program in its folder: only in a folder of the user's own
// that the user can write, never in one of the package manager's. CI runs as root, for whom a
// read-only folder is still writable; there a folder owned by another user stands for a program
// the user may not replace. Each case says in which of the two worlds it can be made.

#include "update/PackageInstallation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Who can make a case: some need root (chown), some need a user without root's powers.
enum class Who { Anyone, RootOnly, UserOnly };

// The uid of "nobody" on Debian: a user that owns nothing of ours.
constexpr uid_t OtherUser = 65534;

} // namespace

Q_DECLARE_METATYPE(Who)

class TestPackageInstallation : public QObject
{
    Q_OBJECT

private slots:
    void canReplaceProgram_data();
    void canReplaceProgram();
};

void TestPackageInstallation::canReplaceProgram_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Who>("who");
    QTest::addColumn<bool>("replaceable");
    QTest::newRow("own writable folder") << "own" << Who::Anyone << true;
    // Root writes a read-only folder all the same; a user does not.
    QTest::newRow("own read-only folder, user") << "read-only" << Who::UserOnly << false;
    QTest::newRow("own read-only folder, root") << "read-only" << Who::RootOnly << true;
    QTest::newRow("writable folder of another user") << "other-owner" << Who::RootOnly << false;
    QTest::newRow("the package manager's programs") << "/usr/bin" << Who::Anyone << false;
    QTest::newRow("the package manager's libraries") << "/usr/lib" << Who::Anyone << false;
    QTest::newRow("a link to /usr/bin") << "link-to-usr-bin" << Who::Anyone << false;
    QTest::newRow("missing folder") << "missing" << Who::Anyone << false;
    QTest::newRow("no folder") << "" << Who::Anyone << false;
}

void TestPackageInstallation::canReplaceProgram()
{
    QFETCH(QString, folder);
    QFETCH(Who, who);
    QFETCH(bool, replaceable);
    const bool root = ::geteuid() == 0;
    if (who == Who::RootOnly && !root)
        QSKIP("needs root");
    if (who == Who::UserOnly && root)
        QSKIP("root writes any folder");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath("program");
    QString path = folder;
    if (folder == "own") {
        QVERIFY(QDir().mkdir(program));
        path = program;
    } else if (folder == "read-only") {
        QVERIFY(QDir().mkdir(program));
        QVERIFY(::chmod(QFile::encodeName(program).constData(), 0555) == 0);
        path = program;
    } else if (folder == "other-owner") {
        QVERIFY(QDir().mkdir(program));
        QVERIFY(::chmod(QFile::encodeName(program).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(program).constData(), OtherUser, OtherUser) == 0);
        path = program;
    } else if (folder == "link-to-usr-bin") {
        QVERIFY(QFile::link("/usr/bin", program));
        path = program;
    } else if (folder == "missing") {
        path = program;
    }
    QCOMPARE(PackageInstallation::canReplaceProgram(path), replaceable);
    // Let QTemporaryDir remove it.
    ::chmod(QFile::encodeName(program).constData(), 0755);
}

QTEST_GUILESS_MAIN(TestPackageInstallation)
#include "test_package_installation.moc"
