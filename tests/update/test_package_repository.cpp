// The package folder: file names, CRC-32, saving, the lock across processes, and installing
// repository archives made by Info-ZIP and Python's zipfile.

#include "UpdateTestTools.h"

#include "update/PackageRepository.h"
#include "update/PackageUpdateDownloader.h"

#include <QDateTime>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace UpdateTestTools;

namespace {

// Another process that holds the lock until told to let go, or is killed.
class LockHolder
{
public:
    // Releasing here means a test that fails early does not leave a child process holding the lock
    // for later slots.
    ~LockHolder() { release(); }

    // Starts lock_holder with no arguments, so it takes the package folder's lock, then waits for
    // its first line. Returns true only for "locked". A child that prints "busy" exits with code
    // 1, so false means the lock was already held or the child did not answer within the wait.
    bool start()
    {
        m_process.start(QStringLiteral(VELMORA_LOCK_HOLDER), QStringList());
        if (!m_process.waitForStarted(10000))
            return false;
        // A single readyRead can deliver part of a line, so the loop waits until a whole line is
        // buffered.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        return m_process.readLine().trimmed() == "locked";
    }

    void release()
    {
        // Returning early for a stopped process makes a second call, such as the destructor's
        // after an explicit release(), do nothing.
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Closing the child's stdin ends its getline loop, so it returns from main and gives up
        // the lock the normal way.
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

    void kill()
    {
        // The kill gives the child no chance to clean up, so its lock file stays on disk.
        // staleLockOfAKilledHolderIsTakenOver relies on that leftover.
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

QStringList folderEntries(const QString& folder)
{
    // Hidden entries are included and the list is sorted by name. Leftover lock or temporary files
    // therefore show up, and comparisons with a literal list do not depend on directory order.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

} // namespace

class TestPackageRepository : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pathsAndNames();
    void fileCrc32MatchesZlib();
    void savesWholeFilesOnly();
    void lockIsExclusiveWithinTheProcess();
    void lockHeldByAnotherProcess();
    void staleLockOfAKilledHolderIsTakenOver();
    void installsApplicationPackage();
    void installFromArchive();
    void installFromArchiveFailures_data();
    void installFromArchiveFailures();
    void informationBombInArchive();
    void unreadableLocks_data();
    void unreadableLocks();

private:
    QString m_folder;
    // A scratch folder outside the package folder that lives for the whole test case. Slots keep
    // their files apart by giving them distinct names.
    QTemporaryDir m_work;
};

void TestPackageRepository::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    // The names set above decide this path. The checks below pin it under HOME and ending in
    // organization/application.
    m_folder = PackageRepository::defaultFolder();
    // Each test runs with its own HOME; never touch a real user's folder.
    QVERIFY(m_folder.startsWith(QDir::homePath()));
    QVERIFY(m_folder.endsWith(QStringLiteral("Halvicor/Velmora")));
}

void TestPackageRepository::init()
{
    // Removing the folder before every slot means no slot sees another's packages or leftover
    // locks.
    QDir(m_folder).removeRecursively();
}

void TestPackageRepository::pathsAndNames()
{
    const PackageRepository repository;
    QCOMPARE(repository.folder(), m_folder);
    QCOMPARE(repository.informationPath(), m_folder + "/Velmora.pkm");
    QCOMPARE(repository.applicationPackagePath(), m_folder + "/Velmora.pkg");
    QCOMPARE(repository.applicationArchivePath(), m_folder + "/Velmora.pkz");
    QCOMPARE(repository.firmwarePackagePath(3, 1), m_folder + "/000301.pkg");
    // Major and minor are each zero-padded to three digits: 12 and 7 give "001207.pkg", and 3 and
    // 1 give "000301.pkg".
    QCOMPARE(PackageRepository::firmwarePackageFileName(12, 7), QStringLiteral("001207.pkg"));
#ifdef Q_OS_WIN
    QCOMPARE(PackageRepository::applicationExecutableName(), QStringLiteral("Velmora.exe"));
#else
    QCOMPARE(PackageRepository::applicationExecutableName(), QStringLiteral("Velmora"));
#endif
}

void TestPackageRepository::fileCrc32MatchesZlib()
{
    QByteArray bytes;
    // 5000 bytes built from a mixing formula rather than one repeated value. fileCrc32 must agree
    // with crcOf over the same bytes.
    for (int i = 0; i < 5000; ++i)
        bytes += char(i * 7 + i / 13);
    const QString path = m_work.filePath("crc.bin");
    QVERIFY(writeFile(path, bytes));
    bool ok = false;
    QCOMPARE(PackageRepository::fileCrc32(path, &ok), crcOf(bytes));
    QVERIFY(ok);
    // The standard check value of CRC-32/IEEE.
    QVERIFY(writeFile(path, "123456789"));
    QCOMPARE(PackageRepository::fileCrc32(path, &ok), 0xCBF43926u);
    // An empty file is valid input: its CRC is 0 and ok stays true. Only the missing file below
    // sets ok to false.
    QVERIFY(writeFile(path, QByteArray()));
    QCOMPARE(PackageRepository::fileCrc32(path, &ok), 0u);
    QVERIFY(ok);
    PackageRepository::fileCrc32(m_work.filePath("missing.bin"), &ok);
    QVERIFY(!ok);
}

void TestPackageRepository::savesWholeFilesOnly()
{
    PackageRepository repository;
    QVERIFY(!repository.hasFirmwarePackage(3, 1));
    // The second save replaces the whole file, so a shorter earlier content neither survives nor
    // mixes with the new one.
    QVERIFY(repository.saveFirmwarePackage(3, 1, "first"));
    QVERIFY(repository.saveFirmwarePackage(3, 1, "second version"));
    QCOMPARE(readFile(repository.firmwarePackagePath(3, 1)), QByteArray("second version"));
    QVERIFY(repository.saveInformation("<updates/>"));
    QCOMPARE(repository.readInformation(), QByteArray("<updates/>"));

    // A folder that cannot exist (a file is in its way): nothing saved, nothing read.
    const QString blocked = m_work.filePath("blocked");
    QVERIFY(writeFile(blocked, "a file"));
    // This constructor takes the name and the folder. Under a regular file the folder can never be
    // created, so every save, read and lock attempt fails, and reading yields an empty array
    // instead of an error.
    PackageRepository broken(QStringLiteral("Velmora"), blocked + "/folder");
    QVERIFY(!broken.saveInformation("x"));
    QVERIFY(!broken.saveFirmwarePackage(3, 1, "x"));
    QVERIFY(broken.readInformation().isEmpty());
    QVERIFY(!broken.acquireLock());
}

void TestPackageRepository::lockIsExclusiveWithinTheProcess()
{
    // The lock is exclusive between objects in one process, not only between processes. Asking
    // again on the holding object also fails, so acquireLock is not re-entrant.
    PackageRepository first;
    PackageRepository second;
    QVERIFY(first.acquireLock());
    QVERIFY(first.isLocked());
    QVERIFY(!first.acquireLock());
    QVERIFY(!second.acquireLock());
    QVERIFY(!second.isLocked());
    first.releaseLock();
    QVERIFY(second.acquireLock());
    {
        PackageRepository scoped;
        QVERIFY(!scoped.acquireLock());
    }
    second.releaseLock();
    {
        PackageRepository scoped;
        // After second releases, a fresh object can take the lock. Its destructor gives the lock
        // up again, which the last line proves.
        QVERIFY(scoped.acquireLock());
    }
    // The destructor released it.
    QVERIFY(first.acquireLock());
}

void TestPackageRepository::lockHeldByAnotherProcess()
{
    LockHolder holder;
    QVERIFY(holder.start());
    PackageRepository repository;
    QVERIFY(!repository.acquireLock());

    // Right after the call the spy already counts one emission, so checkLocal reports
    // synchronously. It fails with the in-use text while another process holds the folder lock.
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    QSignalSpy finished(&downloader, &PackageUpdateDownloader::checkFinished);
    downloader.checkLocal();
    QCOMPARE(finished.count(), 1);
    auto result = finished.takeFirst().at(0).value<PackageUpdaterResult>();
    QVERIFY(!result.success);
    QCOMPARE(result.errorText, QStringLiteral("Update packages are currently in use."));
    QVERIFY(!repository.installFromArchive(m_work.filePath("any.zip")));

    // Once the child has exited, the same repository object can take the lock it was refused
    // above.
    holder.release();
    QVERIFY(repository.acquireLock());
}

void TestPackageRepository::staleLockOfAKilledHolderIsTakenOver()
{
    LockHolder holder;
    QVERIFY(holder.start());
    // The killed child leaves a lock file behind. acquireLock takes it over because the process
    // recorded in it no longer runs.
    holder.kill();
    PackageRepository repository;
    // The killed holder's lock file is still there, but its process is gone.
    QVERIFY(QFile::exists(repository.lockFilePath()));
    QVERIFY(repository.acquireLock());

    // And the lock taken over is a real one again for others.
    LockHolder second;
    // A new holder prints "busy" and start() returns false, so the lock taken over is honoured
    // across processes.
    QVERIFY(!second.start());
}

void TestPackageRepository::installsApplicationPackage()
{
    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    const QByteArray executable = "new executable bytes \x7f ELF";
    QVERIFY(makeApplicationArchive(repository.applicationArchivePath(), executable,
                                   PackageRepository::archivePassword(),
                                   PackageRepository::applicationExecutableName()));
    QVERIFY(writeFile(repository.applicationPackagePath(), "old package"));
    // With true, the .pkz is unpacked with the archive password and replaces the old .pkg, and the
    // archive is removed. The folder then holds only the .pkg, with no temporary or lock files.
    QVERIFY(repository.installApplicationPackage(true));
    QCOMPARE(readFile(repository.applicationPackagePath()), executable);
    QVERIFY(!QFile::exists(repository.applicationArchivePath()));
    QCOMPARE(folderEntries(m_folder), QStringList{"Velmora.pkg"});

    // A failed download only drops the archive.
    QVERIFY(writeFile(repository.applicationArchivePath(), "partial"));
    // With false, only the archive is dropped, and the package from before stays.
    QVERIFY(repository.installApplicationPackage(false));
    QVERIFY(!QFile::exists(repository.applicationArchivePath()));
    QVERIFY(repository.hasApplicationPackage());

    // An archive with another password, or not an archive: package and archive are gone.
    QVERIFY(makeApplicationArchive(repository.applicationArchivePath(), executable, "other",
                                   PackageRepository::applicationExecutableName()));
    QString error;
    // A wrong password makes the install fail with an error text, and both the package and the
    // archive are removed.
    QVERIFY(!repository.installApplicationPackage(true, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!repository.hasApplicationPackage());
    QVERIFY(writeFile(repository.applicationArchivePath(), "not a zip at all, really not"));
    QVERIFY(!repository.installApplicationPackage(true, &error));
    // For bytes that are not a zip, the error is UnZip's invalid-archive text, and the folder is
    // left completely empty.
    QCOMPARE(error, QStringLiteral("Invalid or incompatible zip archive."));
    QVERIFY(folderEntries(m_folder).isEmpty());
}

namespace {

// A repository archive as the maker publishes it: the packages, the compressed information and
// the application archive, zipped with the archive password.
// information: the compressed Velmora.pkm it carries (empty: one that publishes executable);
// extraFiles: more entries, each holding its own name.
bool makeRepositoryArchive(const QString& archive, const QByteArray& executable,
                           bool withApplication = true, QByteArray information = QByteArray(),
                           const QStringList& extraFiles = QStringList())
{
    // The files are written into a temporary folder and then zipped by Info-ZIP with the archive
    // password. Any failed write returns false before the zip is made.
    QTemporaryDir work;
    const QByteArray firmware = "firmware package 3/1";
    if (information.isEmpty())
        information = qCompress(informationXml(executable, {{3, 1, firmware}}));
    QStringList files{"Velmora.pkm", "000301.pkg"};
    if (!writeFile(work.filePath("Velmora.pkm"), information) ||
        !writeFile(work.filePath("000301.pkg"), firmware))
        return false;
    // Each extra entry holds its own name as content, for example "Velmora.check.lock" in the lock
    // failure case.
    for (const QString& extra : extraFiles) {
        if (!writeFile(work.filePath(extra), extra.toUtf8()))
            return false;
        files << extra;
    }
    if (withApplication) {
        if (!makeApplicationArchive(work.filePath("Velmora.pkz"), executable,
                                    PackageRepository::archivePassword(),
                                    PackageRepository::applicationExecutableName()))
            return false;
        files << "Velmora.pkz";
    }
    return infoZip(work.path(), archive, {"-P", PackageRepository::archivePassword()}, files);
}

} // namespace

void TestPackageRepository::installFromArchive()
{
    const QByteArray executable = "the executable from the repository archive";
    const QString archive = m_work.filePath("repository.zip");
    QVERIFY(makeRepositoryArchive(archive, executable));

    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    // A file that is not in the archive must be gone after the install, so the install replaces
    // the folder's contents rather than adding to them.
    QVERIFY(writeFile(m_folder + "/stale.pkg", "left from before"));
    QVERIFY(repository.installFromArchive(archive));
    QCOMPARE(folderEntries(m_folder), QStringList({"000301.pkg", "Velmora.pkg", "Velmora.pkm"}));
    QCOMPARE(readFile(repository.applicationPackagePath()), executable);
    QCOMPARE(readFile(repository.firmwarePackagePath(3, 1)), QByteArray("firmware package 3/1"));
    // Stored as plain text, readable by the local check.
    PackageUpdaterResult result;
    // The .pkm is stored decompressed, so parseInformation can read it straight from
    // readInformation.
    QVERIFY(PackageUpdateDownloader::parseInformation(repository.readInformation(), &result));
    QCOMPARE(result.applicationChecksum, crcOf(executable));
    // installFromArchive takes the folder lock itself and has released it by the time it returns.
    QVERIFY(!repository.isLocked());

    // The archive may sit in the package folder itself.
    QVERIFY(QFile::copy(archive, m_folder + "/copy.zip"));
    // An archive placed inside the package folder is removed along with the other old contents, so
    // the listing is again exactly the three packages.
    QVERIFY(repository.installFromArchive(m_folder + "/copy.zip"));
    QCOMPARE(folderEntries(m_folder), QStringList({"000301.pkg", "Velmora.pkg", "Velmora.pkm"}));
}

void TestPackageRepository::installFromArchiveFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    QTest::newRow("no application archive") << "no-application";
    QTest::newRow("entry escaping the folder") << "escape";
    QTest::newRow("not an archive") << "garbage";
    QTest::newRow("a lock file among the packages") << "lock";
    QTest::newRow("a folder in the place of the lock") << "lock-folder";
    QTest::newRow("application other than published") << "unpublished";
}

void TestPackageRepository::installFromArchiveFailures()
{
    QFETCH(QString, kind);
    QTemporaryDir work;
    const QString archive = work.filePath("repository.zip");
    // "missing" makes no archive, so the path points at nothing. Every other kind writes a
    // different bad archive at the same path.
    if (kind == "no-application")
        QVERIFY(makeRepositoryArchive(archive, "exe", false));
    else if (kind == "escape")
        QVERIFY(pythonZip(
            archive, {{"Velmora.pkm", "x", false, 0}, {"../../escaped.txt", "outside", false, 0}}));
    else if (kind == "garbage")
        QVERIFY(writeFile(archive, QByteArray(3000, 'z')));
    else if (kind == "lock")
        QVERIFY(makeRepositoryArchive(archive, "exe", true, QByteArray(), {"Velmora.check.lock"}));
    else if (kind == "lock-folder")
        QVERIFY(pythonZip(archive, {{"Velmora.pkm", "x", false, 0},
                                    {"Velmora.lock/readme.txt", "in the way", false, 0}}));
    else if (kind == "unpublished")
        QVERIFY(makeRepositoryArchive(archive, "exe", true,
                                      qCompress(informationXml("another exe", {}))));

    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    // A package from before shows whether a failure wipes the folder: only "missing" keeps it.
    QVERIFY(writeFile(repository.applicationPackagePath(), "previous package"));
    QString error;
    QVERIFY(!repository.installFromArchive(archive, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!repository.isLocked());
    if (kind == "missing") {
        // Nothing was touched.
        QVERIFY(repository.hasApplicationPackage());
        return;
    }
    // The pattern matches any name ending in ".pk" plus one character, which covers .pkg, .pkm and
    // .pkz.
    QVERIFY(folderEntries(m_folder).filter(QRegularExpression("\\.pk.$")).isEmpty());
    // The escape entry's target lies two levels above the package folder and must not have been
    // created.
    QVERIFY(!QFile::exists(QFileInfo(m_folder + "/../../escaped.txt").absoluteFilePath()));
    if (kind == "escape")
        QCOMPARE(error, QStringLiteral("Corrupted archive."));
    if (kind == "lock") {
        QCOMPARE(error, QStringLiteral("The archive holds a file that is not an update package: "
                                       "Velmora.check.lock"));
        // The entry named like the check lock was not left behind at the check lock's path.
        QVERIFY(!QFile::exists(repository.checkLockPath()));
    }
    if (kind == "lock-folder") {
        QCOMPARE(error, QStringLiteral("The archive holds a file that is not an update package: "
                                       "Velmora.lock/readme.txt"));
        // The entry would have made the lock's path a directory, and none is left there.
        QVERIFY(!QFileInfo(repository.lockFilePath()).isDir());
    }
    if (kind == "unpublished")
        QCOMPARE(error, QStringLiteral("The downloaded application does not match the update "
                                       "information."));
    // Whatever failed, the folder's lock works for the next user.
    QVERIFY(repository.acquireCheckLock());
    QVERIFY(repository.acquireLock());
}

void TestPackageRepository::informationBombInArchive()
{
    // 600 MiB of zeros claiming 100 bytes: dropped, never inflated; the rest installs.
    const QString archive = m_work.filePath("bomb.zip");
    // 600 MiB of zeros are compressed into a .pkm whose header claims 100 bytes.
    // installFromArchive still returns true, keeps no information file, and installs the
    // application.
    QVERIFY(makeRepositoryArchive(archive, "exe", true, compressedZeros(600 * 1024 * 1024, 100)));
    PackageRepository repository;
    QVERIFY(repository.installFromArchive(archive));
    QVERIFY(!repository.hasInformation());
    QCOMPARE(readFile(repository.applicationPackagePath()), QByteArray("exe"));
}

void TestPackageRepository::unreadableLocks_data()
{
    // A lock file left with contents that name no holder (a crash while it was written) is taken
    // over once old enough; one that names a live holder never is.
    QTest::addColumn<QByteArray>("contents");
    // The age is in seconds and is applied as a backdated modification time on both lock files.
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("takenOver");
    // The format QLockFile writes: process id, program, host.
    const QByteArray live = QByteArray::number(QCoreApplication::applicationPid()) + "\n" +
                            QCoreApplication::applicationFilePath().toUtf8() + "\n" +
                            QSysInfo::machineHostName().toUtf8() + "\n";
    // Empty contents 60 seconds old count as stale and are taken over. The same contents written
    // just now are not yet stale.
    QTest::newRow("empty, old") << QByteArray() << 60 << true;
    QTest::newRow("empty, just written") << QByteArray() << 0 << false;
    QTest::newRow("garbage, old") << QByteArray("\xff\xfe not a lock") << 60 << true;
    // These contents name this test process itself, a live holder, so even an hour-old file is
    // never taken over.
    QTest::newRow("live holder, old") << live << 3600 << false;
}

void TestPackageRepository::unreadableLocks()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, ageSeconds);
    QFETCH(bool, takenOver);
    PackageRepository repository;
    QVERIFY(repository.ensureFolder());
    // The folder lock and the check lock get the same contents and age. Opening with ReadWrite
    // does not truncate, and setFileTime needs an open file.
    for (const QString& path : {repository.lockFilePath(), repository.checkLockPath()}) {
        QVERIFY(writeFile(path, contents));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                 QFileDevice::FileModificationTime));
    }
    QCOMPARE(repository.acquireLock(), takenOver);
    QCOMPARE(repository.acquireCheckLock(), takenOver);
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    QSignalSpy finished(&downloader, &PackageUpdateDownloader::checkFinished);
    // Releasing removes the locks only if they were taken over. checkLocal then reports "in use"
    // exactly when the leftover files are still there, which is what the comparison below checks.
    repository.releaseLock();
    repository.releaseCheckLock();
    downloader.checkLocal();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<PackageUpdaterResult>().errorText ==
                 QStringLiteral("Update packages are currently in use."),
             !takenOver);
    // Removes the leftover lock files so they do not outlast this row.
    QFile::remove(repository.lockFilePath());
    QFile::remove(repository.checkLockPath());
}

QTEST_GUILESS_MAIN(TestPackageRepository)
#include "test_package_repository.moc"
