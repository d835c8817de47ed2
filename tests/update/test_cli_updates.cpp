// velmora-cli check-updates and install-archive, run as the program against a real FTP server.

#include "UpdateTestTools.h"

#include "update/PackageRepository.h"
#include "update/PackageUpdateDownloader.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace UpdateTestTools;

namespace {

// Outcome of one CLI run. If the process does not finish in time, code stays -1 and both texts
// stay empty, so a comparison with exit code 0, 1 or 2 fails instead of passing on a hang.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Starts the CLI binary in this process's environment, so it sees the same HOME and therefore the
// same package folder as m_folder. It blocks for up to 60 seconds and decodes both output channels
// as UTF-8 only after the process has exited.
Run cli(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(VELMORA_CLI_BINARY), args);
    Run run;
    if (!process.waitForFinished(60000))
        return run;
    run.code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// These are fixed contents that the test server publishes. Their CRC-32 values appear in the
// expected output lines, and the readFile comparisons prove that the fetched files hold exactly
// these bytes.
const QByteArray Executable = "executable served by the test server";
const QByteArray Firmware = "firmware 3/1 served by the test server";

} // namespace

// Each slot runs the real CLI as a child process. checkUpdates and checkUpdatesFailures serve a
// temporary folder through FtpServer; installArchive and usage need no server.
class TestCliUpdates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkUpdates();
    void checkUpdatesFailures();
    void installArchive();
    void usage_data();
    void usage();

private:
    // The package folder as this process computes it. It matches the child's folder only because
    // the child inherits HOME and initTestCase sets the same organization and application names.
    QString m_folder;
};

void TestCliUpdates::initTestCase()
{
    // The names must be set before defaultFolder is called, because defaultFolder builds the
    // folder from them.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    // The program's package folder, as the child process sees it (same HOME).
    m_folder = PackageRepository::defaultFolder();
    // Guards the removeRecursively calls below, which must only ever delete a folder under the
    // test's HOME.
    QVERIFY(m_folder.startsWith(QDir::homePath()));
}

void TestCliUpdates::checkUpdates()
{
    // Starting from an empty folder makes every package line report "fetched" rather than
    // "current".
    QDir(m_folder).removeRecursively();
    QTemporaryDir root;
    // The server root holds the compressed information (.pkm) that publishes the executable and
    // firmware 3/1, the firmware package under its file name, and the application archive (.pkz)
    // zipped with the archive password.
    QVERIFY(writeFile(root.filePath("Velmora.pkm"),
                      qCompress(informationXml(Executable, {{3, 1, Firmware}}))));
    QVERIFY(writeFile(root.filePath("000301.pkg"), Firmware));
    QVERIFY(makeApplicationArchive(root.filePath("Velmora.pkz"), Executable,
                                   PackageRepository::archivePassword(),
                                   PackageRepository::applicationExecutableName()));
    // The server accepts the downloader's own user name and password, so the CLI's built-in
    // credentials log in.
    FtpServer server;
    QVERIFY(server.start(root.path(), PackageUpdateDownloader::userName(),
                         PackageUpdateDownloader::password()));

    Run run = cli({"check-updates", "--server", server.url()});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // The output is tab-separated: a server line, a folder line, then one line per package with
    // version, crc32 and state. SkipEmptyParts drops the empty piece after the final newline.
    QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.at(0), "server\t" + server.url());
    QCOMPARE(lines.at(1), "folder\t" + m_folder);
    QCOMPARE(lines.at(2),
             QStringLiteral("application\t1.2\tcrc32=%1\tfetched").arg(crcOf(Executable)));
    QCOMPARE(lines.at(3),
             QStringLiteral("firmware 3/1\t1.1\tcrc32=%1\tfetched").arg(crcOf(Firmware)));
    // The .pkg holding the executable's bytes shows that the CLI unpacked the downloaded .pkz with
    // the archive password.
    QCOMPARE(readFile(m_folder + "/Velmora.pkg"), Executable);
    QCOMPARE(readFile(m_folder + "/000301.pkg"), Firmware);

    // The environment variable names the server too; nothing new to fetch now.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This second run has no --server option, so the server comes from the variable. Both files
    // are already present with matching CRCs, so the output is still four lines, and both package
    // lines end in "current".
    environment.insert("VELMORA_UPDATE_SERVER", server.url());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VELMORA_CLI_BINARY), {"check-updates"});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(2).endsWith("\tcurrent"));
    QVERIFY(lines.at(3).endsWith("\tcurrent"));
}

void TestCliUpdates::checkUpdatesFailures()
{
    // The root is empty, so there is no .pkm to fetch. The run must fail with exit code 1 and a
    // prefixed message naming the .pkm, and stdout must stay empty, so no header lines are printed
    // before the failure.
    QTemporaryDir root;
    FtpServer server;
    QVERIFY(server.start(root.path(), PackageUpdateDownloader::userName(),
                         PackageUpdateDownloader::password()));
    const Run missing = cli({"check-updates", "--server", server.url()});
    QCOMPARE(missing.code, 1);
    QVERIFY2(missing.err.startsWith("velmora-cli: ") && missing.err.contains("Velmora.pkm"),
             qPrintable(missing.err));
    QVERIFY(missing.out.isEmpty());

    // Nothing listens on port 1 of the loopback address, so the connection fails and the exit code
    // is 1.
    const Run refused = cli({"check-updates", "--server", "ftp://127.0.0.1:1/"});
    QCOMPARE(refused.code, 1);
    QVERIFY2(refused.err.startsWith("velmora-cli: "), qPrintable(refused.err));

    // A package other than the one published: refused, and the failure is the exit code.
    QVERIFY(writeFile(root.filePath("Velmora.pkm"),
                      qCompress(informationXml(Executable, {{3, 1, Firmware}}))));
    // These firmware bytes differ from the ones whose CRC the .pkm records, so the downloaded file
    // cannot match.
    QVERIFY(writeFile(root.filePath("000301.pkg"), "firmware 3/1, but not the published one"));
    // Emptying the folder keeps files from checkUpdates from being counted as already current.
    QDir(m_folder).removeRecursively();
    const Run mismatch = cli({"check-updates", "--server", server.url()});
    QCOMPARE(mismatch.code, 1);
    QCOMPARE(mismatch.err, QStringLiteral("velmora-cli: The downloaded 000301.pkg does not match "
                                          "the update information.\n"));
    // The mismatching download is not kept in the package folder.
    QVERIFY(!QFile::exists(m_folder + "/000301.pkg"));
}

void TestCliUpdates::installArchive()
{
    // The repository zip is made by Info-ZIP with the archive password. install-archive extracts
    // it into the package folder and turns the .pkz into the .pkg.
    QTemporaryDir work;
    QVERIFY(writeFile(work.filePath("Velmora.pkm"), qCompress(informationXml(Executable, {}))));
    QVERIFY(makeApplicationArchive(work.filePath("Velmora.pkz"), Executable,
                                   PackageRepository::archivePassword(),
                                   PackageRepository::applicationExecutableName()));
    const QString archive = work.filePath("repository.zip");
    QVERIFY(infoZip(work.path(), archive, {"-P", PackageRepository::archivePassword()},
                    {"Velmora.pkm", "Velmora.pkz"}));
    Run run = cli({"install-archive", archive});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QCOMPARE(run.out, "Repository extracted to " + m_folder + "\n");
    QCOMPARE(readFile(m_folder + "/Velmora.pkg"), Executable);

    // The .pkm is qCompress output, not a zip, so the CLI reports UnZip's invalid-archive text
    // with exit code 1.
    run = cli({"install-archive", work.filePath("Velmora.pkm")});
    QCOMPARE(run.code, 1);
    QCOMPARE(run.err, QStringLiteral("velmora-cli: Invalid or incompatible zip archive.\n"));
}

void TestCliUpdates::usage_data()
{
    // Each row is an argument error: an extra word, --server without a URL, a non-FTP URL, or
    // install-archive without a path. usage() expects exit code 2, which keeps these apart from
    // runtime failures (exit code 1).
    QTest::addColumn<QStringList>("args");
    QTest::newRow("check-updates extra") << QStringList{"check-updates", "now"};
    QTest::newRow("server without url") << QStringList{"check-updates", "--server"};
    QTest::newRow("server not ftp") << QStringList{"check-updates", "--server", "http://x/"};
    QTest::newRow("install-archive nothing") << QStringList{"install-archive"};
}

void TestCliUpdates::usage()
{
    QFETCH(QStringList, args);
    const Run run = cli(args);
    QCOMPARE(run.code, 2);
    QVERIFY(!run.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestCliUpdates)
#include "test_cli_updates.moc"
