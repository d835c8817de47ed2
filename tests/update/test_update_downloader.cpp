// The update check against a real FTP server (pyftpdlib on loopback) and the stored information.

#include "UpdateTestTools.h"

#include "update/PackageRepository.h"
#include "update/PackageUpdateDownloader.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace UpdateTestTools;

namespace {

// Login the test FTP servers are started with. Each check that is expected to succeed logs in with
// the downloader's own login. refusedLogin gives its server another password, and that check must
// fail.
const QString User = QStringLiteral("k5503917");
const QString ServerPassword = QStringLiteral("qpwl7mxa");

// Package contents whose CRCs (crcOf) go into the published information. Every checksum the
// downloader compares is therefore the CRC of these exact bytes. The two firmware versions have
// different lengths, so their contents differ.
const QByteArray Executable = "the new Velmora executable, version 1.2";
const QByteArray Firmware31 = "firmware package for device 3 version 1";
const QByteArray Firmware32 = "firmware package for device 3 version 2, a bit longer";

// Starts an online or a local check and returns the one result it reports. The first argument of
// every checkProgress emission is appended to progress if that list is given. Zero or several
// checkFinished emissions give a failed result with the text "no single result", which then shows
// in the caller's QVERIFY2 message.
PackageUpdaterResult runCheck(PackageUpdateDownloader& downloader, bool online = true,
                              QList<int>* progress = nullptr)
{
    // The spies exist before the check starts, so they also catch results emitted synchronously
    // inside checkOnline() or checkLocal().
    QSignalSpy finished(&downloader, &PackageUpdateDownloader::checkFinished);
    QSignalSpy progressSpy(&downloader, &PackageUpdateDownloader::checkProgress);
    if (online)
        downloader.checkOnline();
    else
        downloader.checkLocal();
    // A check refused at once (locked folder, local check) has already emitted by now.
    // QSignalSpy::wait would then wait for a second signal and time out after 60 s.
    if (finished.isEmpty())
        finished.wait(60000);
    if (finished.count() != 1)
        return PackageUpdaterResult{false, QStringLiteral("no single result"), 0, 0, 0, {}, {}, {}};
    if (progress) {
        for (const auto& args : qAsConst(progressSpy))
            progress->append(args.at(0).toInt());
    }
    return finished.at(0).at(0).value<PackageUpdaterResult>();
}

} // namespace

// Each test starts from an empty package folder (init), while m_server serves m_serverRoot for the
// whole run. Tests that need a broken server build their own temporary root and server.
class TestUpdateDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void fullCheckThenNothingToFetch();
    void wrongCrcIsFetchedAgain();
    void serverFailures_data();
    void serverFailures();
    void serverFaults_data();
    void serverFaults();
    void stalledDownloadLeavesTheFolderFree();
    void olderApplicationIsNotFetched();
    void refusedLogin();
    void lockedRepository();
    void secondCheckWhileRunning();
    void abortLeavesNoArchive();
    void progressNeedsATotal();
    void localCheck_data();
    void localCheck();
    void invalidInformation_data();
    void invalidInformation();
    void serverFromArgumentsAndEnvironment();

private:
    void writeServerFiles(const QString& root);
    // Default package folder under the home directory, removed recursively before every test.
    QString m_folder;
    QTemporaryDir m_serverRoot;
    // Declared after m_serverRoot, so it is destroyed first and stops serving before its directory
    // is deleted.
    FtpServer m_server;
};

void TestUpdateDownloader::initTestCase()
{
    // Set before anything reads the application identity. The folder derived afterwards must lie
    // under the home directory, because init() deletes it recursively.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    m_folder = PackageRepository::defaultFolder();
    QVERIFY(m_folder.startsWith(QDir::homePath()));
    writeServerFiles(m_serverRoot.path());
    QVERIFY(m_server.start(m_serverRoot.path(), User, ServerPassword));
}

void TestUpdateDownloader::writeServerFiles(const QString& root)
{
    // Information publishing the executable and firmware versions 1 and 2 of device 3, stored
    // compressed with qCompress. The file names pair with these entries: 000301.pkg with device 3
    // version 1 and 000302.pkg with version 2.
    const QByteArray xml = informationXml(Executable, {{3, 1, Firmware31}, {3, 2, Firmware32}});
    QVERIFY(writeFile(root + "/Velmora.pkm", qCompress(xml)));
    QVERIFY(writeFile(root + "/000301.pkg", Firmware31));
    QVERIFY(writeFile(root + "/000302.pkg", Firmware32));
    // The application is served as an archive encrypted with the repository's archive password.
    // The executable sits inside it under the name the repository expects, so extraction yields
    // Executable.
    QVERIFY(makeApplicationArchive(root + "/Velmora.pkz", Executable,
                                   PackageRepository::archivePassword(),
                                   PackageRepository::applicationExecutableName()));
}

void TestUpdateDownloader::init()
{
    // Clears stored packages, information and lock files, so no test sees another's leftovers.
    QDir(m_folder).removeRecursively();
}

void TestUpdateDownloader::fullCheckThenNothingToFetch()
{
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(m_server.url()));
    QList<int> progress;
    // A fresh folder holds nothing, so every package must be fetched and progress collected.
    PackageUpdaterResult result = runCheck(downloader, true, &progress);
    QVERIFY2(result.success, qPrintable(result.errorText));
    QCOMPARE(result.applicationMajor, 1);
    QCOMPARE(result.applicationMinor, 2);
    QCOMPARE(result.applicationChecksum, crcOf(Executable));
    QCOMPARE(result.firmwareChecksum.size(), 2);
    QCOMPARE(result.firmwareChecksum.value({3, 2}), crcOf(Firmware32));
    QCOMPARE(result.firmwareMinor.value({3, 2}), 2);
    // The last pair of the queue first, the application archive at the end.
    QCOMPARE(downloader.fetchedFiles(), QStringList({"000302.pkg", "000301.pkg", "Velmora.pkg"}));
    // Every progress value must be a percentage, and the last one must report completion.
    QVERIFY(!progress.isEmpty());
    for (int percent : qAsConst(progress))
        QVERIFY(percent >= 0 && percent <= 100);
    QCOMPARE(progress.last(), 100);

    PackageRepository repository;
    QCOMPARE(readFile(repository.applicationPackagePath()), Executable);
    QCOMPARE(readFile(repository.firmwarePackagePath(3, 1)), Firmware31);
    QCOMPARE(readFile(repository.firmwarePackagePath(3, 2)), Firmware32);
    // The information is stored as plain XML, equal to what the server held before compression.
    QCOMPARE(repository.readInformation(),
             informationXml(Executable, {{3, 1, Firmware31}, {3, 2, Firmware32}}));
    // The downloaded archive is removed once its executable is extracted, and the folder's lock is
    // free afterwards.
    QVERIFY(!QFile::exists(repository.applicationArchivePath()));
    QVERIFY(repository.acquireLock());
    repository.releaseLock();

    // Every stored file now matches its published CRC, so the same downloader fetches nothing the
    // second time.
    result = runCheck(downloader);
    QVERIFY2(result.success, qPrintable(result.errorText));
    QVERIFY(downloader.fetchedFiles().isEmpty());
}

void TestUpdateDownloader::wrongCrcIsFetchedAgain()
{
    PackageRepository repository;
    // Only firmware 3/1 has a wrong CRC. Firmware 3/2 and the application package equal the
    // published bytes, so the check must fetch exactly one file.
    QVERIFY(repository.saveFirmwarePackage(3, 1, "damaged package"));
    QVERIFY(repository.saveFirmwarePackage(3, 2, Firmware32));
    QVERIFY(writeFile(repository.applicationPackagePath(), Executable));
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(m_server.url()));
    const PackageUpdaterResult result = runCheck(downloader);
    QVERIFY2(result.success, qPrintable(result.errorText));
    QCOMPARE(downloader.fetchedFiles(), QStringList{"000301.pkg"});
    QCOMPARE(readFile(repository.firmwarePackagePath(3, 1)), Firmware31);
}

void TestUpdateDownloader::serverFailures_data()
{
    // missing names a server file to delete, or one of two sentinels that replace a file instead.
    // expectedText is a substring the error must contain.
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("expectedText");
    QTest::newRow("information") << "Velmora.pkm"
                                 << "Velmora.pkm";
    QTest::newRow("firmware package") << "000301.pkg"
                                      << "000301.pkg";
    QTest::newRow("application archive") << "Velmora.pkz"
                                         << "Velmora.pkz";
    // Plain XML where compressed data is expected, so decompressing the information fails.
    QTest::newRow("information not compressed") << "plain-pkm"
                                                << "Update package contains invalid information.";
    // A valid archive encrypted with a different password, so extracting the executable fails.
    QTest::newRow("archive with another password") << "bad-pkz"
                                                   << "Unable to save application update package.";
}

void TestUpdateDownloader::serverFailures()
{
    QFETCH(QString, missing);
    QFETCH(QString, expectedText);
    QTemporaryDir root;
    writeServerFiles(root.path());
    // The two sentinels rewrite a file; any other value deletes the named file from this server's
    // root.
    if (missing == "plain-pkm")
        QVERIFY(writeFile(root.filePath("Velmora.pkm"), "<updates/>"));
    else if (missing == "bad-pkz")
        QVERIFY(makeApplicationArchive(root.filePath("Velmora.pkz.new"), Executable, "other",
                                       PackageRepository::applicationExecutableName()) &&
                QFile::remove(root.filePath("Velmora.pkz")) &&
                QFile::rename(root.filePath("Velmora.pkz.new"), root.filePath("Velmora.pkz")));
    else
        QVERIFY(QFile::remove(root.filePath(missing)));
    FtpServer server;
    QVERIFY(server.start(root.path(), User, ServerPassword));

    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(server.url()));
    const PackageUpdaterResult result = runCheck(downloader);
    QVERIFY(!result.success);
    QVERIFY2(result.errorText.contains(expectedText), qPrintable(result.errorText));
    // The downloader's login password must never leak into the error text.
    QVERIFY(!result.errorText.contains(PackageUpdateDownloader::password()));
    PackageRepository repository;
    // A failed check leaves neither the archive nor an extracted application package, and it
    // releases the folder's lock.
    QVERIFY(!QFile::exists(repository.applicationArchivePath()));
    QVERIFY(!repository.hasApplicationPackage());
    // The lock is free again.
    QVERIFY(repository.acquireLock());
}

void TestUpdateDownloader::serverFaults_data()
{
    // What the server does wrong: a file it serves instead of the right one ("" for none), the
    // fault options of ftp_server.py; then the error the check must end with.
    QTest::addColumn<QString>("file");
    // served is either literal content or the sentinel "empty", "bomb" or "huge" that serverFaults
    // turns into content.
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("expectedText");
    QTest::newRow("firmware other than published")
        << "000301.pkg" << QByteArray("firmware package for device 3 version 1 with a flaw")
        << QStringList() << "The downloaded 000301.pkg does not match the update information.";
    // The information is rewritten to publish the CRC of empty content, and the server sends an
    // empty file. The CRCs then agree, yet the check must still end with the mismatch text.
    QTest::newRow("empty firmware") << "000301.pkg" << QByteArray("empty") << QStringList()
                                    << "The downloaded 000301.pkg does not match the update "
                                       "information.";
    // The bytes are wrapped in a correctly encrypted archive, so only the executable inside
    // differs from the published one.
    QTest::newRow("application other than published")
        << "Velmora.pkz" << QByteArray("another build") << QStringList()
        << "The downloaded application does not match the update information.";
    // With an empty file column the served files stay intact, and only the fault option changes
    // the transfer. The expected text is just the file's name.
    QTest::newRow("firmware cut short")
        << "" << QByteArray() << QStringList{"--cut", "000301.pkg"} << "000301.pkg";
    QTest::newRow("application cut short")
        << "" << QByteArray() << QStringList{"--cut", "Velmora.pkz"} << "Velmora.pkz";
    // 611 KiB that inflate to 600 MiB, framed as claiming 100 bytes.
    QTest::newRow("information bomb") << "Velmora.pkm" << QByteArray("bomb") << QStringList()
                                      << "Update package contains invalid information.";
    // 5 MiB of 'x' is more than the 4194304-byte (4 MiB) limit for the information file.
    QTest::newRow("information over 4 MB")
        << "Velmora.pkm" << QByteArray("huge") << QStringList()
        << "The update server sent more than 4194304 bytes for Velmora.pkm.";
    // The 1.5 seconds match setTimeouts(1500, 1500) in serverFaults.
    QTest::newRow("silent server")
        << "" << QByteArray() << QStringList{"--silent"} << "did not answer within 1.5 seconds.";
    QTest::newRow("stalled firmware") << "" << QByteArray() << QStringList{"--stall", "000302.pkg"}
                                      << "stopped sending 000302.pkg for 1.5 seconds.";
}

void TestUpdateDownloader::serverFaults()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, served);
    QFETCH(QStringList, faults);
    QFETCH(QString, expectedText);
    QTemporaryDir root;
    writeServerFiles(root.path());
    if (served == "empty") {
        served.clear();
        QVERIFY(writeFile(root.filePath("Velmora.pkm"),
                          qCompress(informationXml(Executable, {{3, 1, QByteArray()}}))));
    } else if (served == "bomb") {
        // 600 MiB of zeros compressed, with a header claiming 100 bytes, as the row's comment
        // describes.
        served = compressedZeros(600 * 1024 * 1024, 100);
    } else if (served == "huge") {
        served = QByteArray(5 * 1024 * 1024, 'x');
    } else if (file == "Velmora.pkz") {
        QVERIFY(makeApplicationArchive(root.filePath("other.pkz"), served,
                                       PackageRepository::archivePassword(),
                                       PackageRepository::applicationExecutableName()));
        served = readFile(root.filePath("other.pkz"));
    }
    if (!file.isEmpty())
        QVERIFY(writeFile(root.filePath(file), served));
    FtpServer server;
    QVERIFY(server.start(root.path(), User, ServerPassword, faults));

    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(server.url()));
    // Short timeouts let the silent and stalled rows end within the expected 1.5 seconds.
    downloader.setTimeouts(1500, 1500);
    const PackageUpdaterResult result = runCheck(downloader);
    QVERIFY(!result.success);
    qInfo("%s", qPrintable(result.errorText));
    QVERIFY2(result.errorText.contains(expectedText), qPrintable(result.errorText));
    if (faults.contains("--silent") || faults.contains("--stall"))
        QVERIFY2(result.errorText.startsWith("The update server " + server.url().mid(6).chopped(1)),
                 qPrintable(result.errorText));

    // Nothing unchecked was stored, nothing half-received is left, nobody is locked out.
    PackageRepository repository;
    QVERIFY(!repository.hasApplicationPackage());
    // Only rows that break firmware 3/1 check its absence. In other rows it may have been fetched
    // and verified before the failure.
    if (file == "000301.pkg" || faults.contains("000301.pkg"))
        QVERIFY(!repository.hasFirmwarePackage(3, 1));
    // No partial .part file and no downloaded archive may remain after any fault.
    QCOMPARE(QDir(repository.folder()).entryList({"*.part", "*.pkz"}, QDir::Files), QStringList());
    QVERIFY(repository.acquireLock());
    // The check lock must also be free, not only the folder lock.
    QVERIFY(repository.acquireCheckLock());
}

void TestUpdateDownloader::stalledDownloadLeavesTheFolderFree()
{
    QTemporaryDir root;
    writeServerFiles(root.path());
    // Half of the application archive, then nothing.
    FtpServer server;
    QVERIFY(server.start(root.path(), User, ServerPassword, {"--stall", "Velmora.pkz"}));
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(server.url()));
    // Long timeouts keep the stalled check running until the test aborts it.
    downloader.setTimeouts(60000, 60000);
    QSignalSpy finished(&downloader, &PackageUpdateDownloader::checkFinished);
    QSignalSpy progress(&downloader, &PackageUpdateDownloader::checkProgress);
    downloader.checkOnline();
    // Waits until the application archive is partly received, so the check is mid-transfer.
    QTRY_VERIFY_WITH_TIMEOUT(downloader.state() == PackageUpdateDownloader::FetchingApplication &&
                                 !progress.isEmpty() && progress.last().at(0).toInt() > 0,
                             30000);
    QVERIFY(finished.isEmpty());

    // What the firmware updater does on connect: read a package under the folder's lock.
    PackageRepository firmwareCheck;
    // The folder lock is free during the transfer, and the firmware already fetched can be read. A
    // second check is still refused, so running checks are guarded apart from this lock.
    QVERIFY(firmwareCheck.acquireLock());
    QCOMPARE(readFile(firmwareCheck.firmwarePackagePath(3, 1)), Firmware31);
    firmwareCheck.releaseLock();
    // A second check still finds one running.
    PackageUpdateDownloader second(QStringLiteral("Velmora"));
    second.setServerUrl(QUrl(server.url()));
    QCOMPARE(runCheck(second).errorText, QStringLiteral("Update packages are currently in use."));

    // Abort ends the stalled check with a failed result, reported asynchronously, and removes its
    // partial files.
    downloader.abortDownload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QVERIFY(!finished.at(0).at(0).value<PackageUpdaterResult>().success);
    QCOMPARE(QDir(firmwareCheck.folder()).entryList({"*.part", "*.pkz"}, QDir::Files),
             QStringList());
}

void TestUpdateDownloader::olderApplicationIsNotFetched()
{
    // This build is 1.0: information publishing 1.0 or 0.9 offers nothing to fetch or install.
    for (const QByteArray& version : {QByteArray("1.0"), QByteArray("0.9")}) {
        // init() runs once per test, so each version clears the folder itself before its check.
        QDir(PackageRepository().folder()).removeRecursively();
        QTemporaryDir root;
        writeServerFiles(root.path());
        // The information publishes the given application version and no firmware.
        QVERIFY(writeFile(root.filePath("Velmora.pkm"),
                          qCompress(informationXml(Executable, {}, version))));
        FtpServer server;
        QVERIFY(server.start(root.path(), User, ServerPassword));
        PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
        downloader.setServerUrl(QUrl(server.url()));
        const PackageUpdaterResult result = runCheck(downloader);
        QVERIFY2(result.success, qPrintable(result.errorText));
        QCOMPARE(downloader.fetchedFiles(), QStringList());
        PackageRepository repository;
        QVERIFY(!repository.hasApplicationPackage());

        // An older package stored earlier is not offered either.
        QVERIFY(writeFile(repository.applicationPackagePath(), Executable));
        const QString running = root.filePath("running");
        QVERIFY(writeFile(running, "the running program"));
        // The stored package matches the published CRC, but the published version is not newer, so
        // nothing is offered.
        QVERIFY(!repository.hasNewApplicationPackage(running));
        // Publishing 1.1 makes the same stored package new.
        QVERIFY(writeFile(repository.informationPath(), informationXml(Executable, {}, "1.1")));
        QVERIFY(repository.hasNewApplicationPackage(running));
        // Content that no longer matches the published CRC is not offered, even at 1.1.
        QVERIFY(writeFile(repository.applicationPackagePath(), "not the published one"));
        QVERIFY(!repository.hasNewApplicationPackage(running));
    }
}

void TestUpdateDownloader::refusedLogin()
{
    FtpServer server;
    // The server expects a different password, so the login fails before any information can be
    // stored.
    QVERIFY(server.start(m_serverRoot.path(), User, QStringLiteral("another password")));
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(server.url()));
    const PackageUpdaterResult result = runCheck(downloader);
    QVERIFY(!result.success);
    QVERIFY2(!result.errorText.isEmpty(), qPrintable(result.errorText));
    qInfo("refused login: %s", qPrintable(result.errorText));
    QVERIFY(!PackageRepository().hasInformation());
}

void TestUpdateDownloader::lockedRepository()
{
    PackageRepository holder;
    // The holder keeps the folder's lock for the whole test. The check is refused synchronously
    // and must leave that lock with the holder.
    QVERIFY(holder.acquireLock());
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(m_server.url()));
    const PackageUpdaterResult result = runCheck(downloader);
    QVERIFY(!result.success);
    QCOMPARE(result.errorText, QStringLiteral("Update packages are currently in use."));
    // The failed check did not take the holder's lock away.
    QVERIFY(holder.isLocked());
    QVERIFY(!PackageRepository().acquireLock());
}

void TestUpdateDownloader::secondCheckWhileRunning()
{
    PackageUpdateDownloader first(QStringLiteral("Velmora"));
    PackageUpdateDownloader second(QStringLiteral("Velmora"));
    first.setServerUrl(QUrl(m_server.url()));
    second.setServerUrl(QUrl(m_server.url()));
    QSignalSpy firstFinished(&first, &PackageUpdateDownloader::checkFinished);
    QSignalSpy secondFinished(&second, &PackageUpdateDownloader::checkFinished);
    // second is refused at once while first runs, as are first's own repeated calls. One emission
    // from first has arrived before any event processing, and its real successful result is the
    // second emission.
    first.checkOnline();
    second.checkOnline();
    first.checkOnline();
    QCOMPARE(secondFinished.count(), 1);
    QCOMPARE(secondFinished.at(0).at(0).value<PackageUpdaterResult>().errorText,
             QStringLiteral("Update packages are currently in use."));
    QCOMPARE(firstFinished.count(), 1);
    QVERIFY(firstFinished.wait(60000));
    QCOMPARE(firstFinished.count(), 2);
    const auto result = firstFinished.at(1).at(0).value<PackageUpdaterResult>();
    QVERIFY2(result.success, qPrintable(result.errorText));
}

void TestUpdateDownloader::abortLeavesNoArchive()
{
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    downloader.setServerUrl(QUrl(m_server.url()));
    QSignalSpy finished(&downloader, &PackageUpdateDownloader::checkFinished);
    // Abort once the application archive is on its way.
    QTimer poll;
    // A zero-interval timer checks the state on every pass of the event loop. It aborts as soon as
    // the application archive is being fetched.
    connect(&poll, &QTimer::timeout, &downloader, [&downloader] {
        if (downloader.state() == PackageUpdateDownloader::FetchingApplication)
            downloader.abortDownload();
    });
    poll.start(0);
    downloader.checkOnline();
    QVERIFY(finished.wait(60000));
    poll.stop();
    const auto result = finished.at(0).at(0).value<PackageUpdaterResult>();
    QVERIFY(!result.success);
    QVERIFY(!result.errorText.isEmpty());
    PackageRepository repository;
    QVERIFY(!QFile::exists(repository.applicationArchivePath()));
    QVERIFY(!repository.hasApplicationPackage());
    QVERIFY(repository.acquireLock());
    // Nothing left to abort.
    downloader.abortDownload();
    QCOMPARE(finished.count(), 1);
}

void TestUpdateDownloader::progressNeedsATotal()
{
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    QSignalSpy progress(&downloader, &PackageUpdateDownloader::checkProgress);
    // A total of 0 or -1 (unknown) gives no percentage, so nothing is emitted. 50 of 200 bytes
    // gives 50 * 100 / 200 = 25.
    downloader.onDownloadProgress(10, 0);
    downloader.onDownloadProgress(10, -1);
    QCOMPARE(progress.count(), 0);
    downloader.onDownloadProgress(50, 200);
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toInt(), 25);
}

void TestUpdateDownloader::localCheck_data()
{
    // The sentinel "none" means no information file is written. An empty array writes an empty
    // file.
    QTest::addColumn<QByteArray>("stored"); // "none": no file
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("text");
    QTest::newRow("no information") << QByteArray("none") << false
                                    << "Update information not available. Check for updates "
                                       "online or visit www.halvicor.com.";
    QTest::newRow("empty information")
        << QByteArray() << false
        << "Invalid update information. Check for updates online or visit www.halvicor.com.";
    QTest::newRow("stored information")
        << informationXml(Executable, {{3, 1, Firmware31}}) << true << QString();
}

void TestUpdateDownloader::localCheck()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, success);
    QFETCH(QString, text);
    PackageRepository repository;
    if (stored != "none")
        QVERIFY(writeFile(repository.informationPath(), stored));
    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    // Never the network: a server that does not exist is not asked.
    downloader.setServerUrl(QUrl(QStringLiteral("ftp://127.0.0.1:1/")));
    const PackageUpdaterResult result = runCheck(downloader, false);
    QCOMPARE(result.success, success);
    QCOMPARE(result.errorText, text);
    if (success) {
        // A successful local check returns the same checksums as the stored information publishes.
        QCOMPARE(result.firmwareChecksum.value({3, 1}), crcOf(Firmware31));
        QCOMPARE(result.applicationChecksum, crcOf(Executable));
    }
    // The local check, whether it succeeds or fails, leaves the folder's lock free.
    QVERIFY(repository.acquireLock());
}

void TestUpdateDownloader::invalidInformation_data()
{
    QTest::addColumn<QByteArray>("xml");
    // True when the XML itself is malformed, so the parser's own message is expected instead of
    // the generic text.
    QTest::addColumn<bool>("syntaxError");
    QTest::newRow("two top-level nodes") << QByteArray("<a/><b/>") << true;
    // Well-formed XML that the information parser must still reject: a comment before the root
    // element.
    QTest::newRow("top-level comment")
        << QByteArray("<!-- c --><updates><app MajorVersion='1' MinorVersion='0' "
                      "Checksum='5'/></updates>")
        << false;
    // A firmware entry lacking its Checksum attribute must make the whole information invalid.
    QTest::newRow("firmware without Checksum")
        << QByteArray("<u><firmware DeviceID='3' DeviceVersion='1' MajorVersion='1' "
                      "MinorVersion='0'/></u>")
        << false;
    QTest::newRow("unknown element") << QByteArray("<u><app MajorVersion='1' MinorVersion='0' "
                                                   "Checksum='5'/><beta/></u>")
                                     << false;
    // Text directly inside the root element is rejected like an unknown element.
    QTest::newRow("text child") << QByteArray("<u>text</u>") << false;
    // A version attribute that is not a number is rejected.
    QTest::newRow("not a number") << QByteArray("<u><app MajorVersion='one' MinorVersion='0' "
                                                "Checksum='5'/></u>")
                                  << false;
    QTest::newRow("syntax error") << QByteArray("<u><app></u>") << true;
}

void TestUpdateDownloader::invalidInformation()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, syntaxError);
    PackageUpdaterResult result;
    // Parsing is static and needs no server. It returns false and fills result with the failure.
    QVERIFY(!PackageUpdateDownloader::parseInformation(xml, &result));
    QVERIFY(!result.success);
    if (syntaxError) {
        // The XML parser's own message.
        QVERIFY(!result.errorText.isEmpty());
        QVERIFY(result.errorText != "Update package contains invalid information.");
    } else {
        QCOMPARE(result.errorText, QStringLiteral("Update package contains invalid information."));
    }
}

void TestUpdateDownloader::serverFromArgumentsAndEnvironment()
{
    // qgetenv cannot tell empty from unset, so an empty saved value is restored as unset.
    const QByteArray saved = qgetenv("VELMORA_UPDATE_SERVER");
    qunsetenv("VELMORA_UPDATE_SERVER");
    // With neither the variable nor an argument, the built-in default is used.
    QCOMPARE(PackageUpdateDownloader::configuredServerUrl({"Velmora"}),
             PackageUpdateDownloader::defaultServerUrl());
    qputenv("VELMORA_UPDATE_SERVER", "ftp://10.0.0.2:2121/env/");
    // The environment variable applies when the arguments name no server. An unrelated flag like
    // "-dev" does not change that.
    QCOMPARE(PackageUpdateDownloader::configuredServerUrl({"Velmora", "-dev"}),
             QUrl("ftp://10.0.0.2:2121/env/"));
    // "-update-server" followed by a URL overrides the environment variable, which is still set
    // here.
    QCOMPARE(PackageUpdateDownloader::configuredServerUrl(
                 {"Velmora", "-update-server", "ftp://127.0.0.1:21/arg/"}),
             QUrl("ftp://127.0.0.1:21/arg/"));
    qputenv("VELMORA_UPDATE_SERVER", saved);
    if (saved.isEmpty())
        qunsetenv("VELMORA_UPDATE_SERVER");
}

// A QCoreApplication without a GUI still runs the event loop that the spies' waits and the
// downloader's transfers need.
QTEST_GUILESS_MAIN(TestUpdateDownloader)
#include "test_update_downloader.moc"
