// The archive reader against archives written by Info-ZIP's zip and Python's zipfile.

#include "UpdateTestTools.h"

#include "update/UnZip.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace UpdateTestTools;

namespace {

// The same text is given to infoZip's -P option and to setPassword.
const QString Password = QStringLiteral("s3cret-Pass");

// The generator is seeded, so each call with the same seed gives the same bytes. Random bytes
// barely compress, so entries keep their size in the archive.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// About 2000 numbered lines that deflate well, used as a large, compressible entry.
QByteArray text()
{
    QByteArray bytes;
    for (int i = 0; i < 2000; ++i)
        bytes += "line " + QByteArray::number(i) + " of a text that deflates well\n";
    return bytes;
}

// setFileTime needs an open file, and ReadWrite opens it without truncating. This lets the tests
// check that extraction restores the times stored in the archive.
bool setModified(const QString& path, const QDateTime& time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(time, QFileDevice::FileModificationTime);
}

QDateTime modified(const QString& path)
{
    return QFileInfo(path).lastModified();
}

} // namespace

// Archives come from three makers: Info-ZIP (infoZip), Python's zipfile (pythonZip), and handZip
// for shapes the other two cannot write.
class TestUnZip : public QObject
{
    Q_OBJECT

private slots:
    void extractsInfoZipArchives_data();
    void extractsInfoZipArchives();
    void wrongPasswordSkipsEncryptedEntries();
    void wrongPasswordPassingTheCheckIsSkipped();
    void refusesArchivesThatLie_data();
    void refusesArchivesThatLie();
    void skipsEntriesNeedingNewerVersion();
    void refusesNamesOutsideTheTarget_data();
    void refusesNamesOutsideTheTarget();
    void refusesWritingThroughALink();
    void corruptEntryLeavesNoFile();
    void inflationIsBoundedByDeclaredSize();
    void emptyAndInvalidArchives();
    void errorTexts();

private:
    // Lives for the whole test case. Slots that use it write under distinct file names.
    QTemporaryDir m_dir;
};

void TestUnZip::extractsInfoZipArchives_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("comment");
    // -0 stores, -9 and -6 deflate, and -P encrypts with the password. -z adds a comment after the
    // end record, so the reader must look for that record before the comment rather than at the
    // very end of the file.
    QTest::newRow("stored") << QStringList{"-0"} << QByteArray();
    QTest::newRow("deflated") << QStringList{"-9"} << QByteArray();
    QTest::newRow("encrypted deflated") << QStringList{"-9", "-P", Password} << QByteArray();
    QTest::newRow("encrypted stored") << QStringList{"-0", "-P", Password} << QByteArray();
    QTest::newRow("with comment") << QStringList{"-6", "-z"}
                                  << QByteArray("A comment that moves the end record.\n");
}

void TestUnZip::extractsInfoZipArchives()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, comment);
    QTemporaryDir source;
    QTemporaryDir target;
    // 150000 random bytes under a nested path also make the reader create both intermediate
    // directories.
    const QByteArray binary = randomBytes(150000, 7);
    const QByteArray empty;
    QVERIFY(writeFile(source.filePath("hello.txt"), text()));
    QVERIFY(writeFile(source.filePath("sub/deeper/data.bin"), binary));
    QVERIFY(writeFile(source.filePath("empty.txt"), empty));
    // The seconds are even because the ZIP format stores file times with two-second resolution; an
    // odd second could not come back unchanged.
    const QDateTime stamp(QDate(2019, 3, 4), QTime(5, 6, 8), Qt::LocalTime);
    QVERIFY(setModified(source.filePath("hello.txt"), stamp));
    QVERIFY(setModified(source.filePath("sub/deeper/data.bin"), stamp.addDays(-400)));

    const QString archive = source.filePath("archive.zip");
    QVERIFY(infoZip(source.path(), archive, options,
                    {"hello.txt", "sub/deeper/data.bin", "empty.txt"}, comment));

    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    // The expected list is in name order, not in the order the files were passed to zip (hello,
    // sub, empty).
    QCOMPARE(unzip.fileList(), QStringList({"empty.txt", "hello.txt", "sub/deeper/data.bin"}));
    // Setting the password for the unencrypted rows too lets every row share one extraction path.
    unzip.setPassword(Password);
    QCOMPARE(unzip.extractAll(target.path()), UnZip::Ok);
    QCOMPARE(readFile(target.filePath("hello.txt")), text());
    QCOMPARE(readFile(target.filePath("sub/deeper/data.bin")), binary);
    // An empty entry still produces a zero-byte file.
    QVERIFY(QFileInfo(target.filePath("empty.txt")).isFile());
    QCOMPARE(QFileInfo(target.filePath("empty.txt")).size(), 0);
    QCOMPARE(modified(target.filePath("hello.txt")), stamp);
    QCOMPARE(modified(target.filePath("sub/deeper/data.bin")), stamp.addDays(-400));

    // One entry on its own, without its directories.
    QTemporaryDir flat;
    // With SkipPaths the entry's directories are dropped, so data.bin lands directly in the flat
    // folder.
    QCOMPARE(unzip.extractFile("sub/deeper/data.bin", flat.path(), UnZip::SkipPaths), UnZip::Ok);
    QCOMPARE(readFile(flat.filePath("data.bin")), binary);
    // An unknown name gives FileNotFound, not Skip.
    QCOMPARE(unzip.extractFile("missing.txt", flat.path()), UnZip::FileNotFound);
}

void TestUnZip::wrongPasswordSkipsEncryptedEntries()
{
    QTemporaryDir source;
    QVERIFY(writeFile(source.filePath("plain.txt"), "open for all"));
    QVERIFY(writeFile(source.filePath("secret.txt"), text()));
    QVERIFY(writeFile(source.filePath("secret2.bin"), randomBytes(3000, 3)));
    const QString archive = source.filePath("mixed.zip");
    QVERIFY(infoZip(source.path(), archive, {}, {"plain.txt"}));
    // The second call adds two encrypted entries to the archive the first call made, so one
    // archive mixes plain and encrypted entries.
    QVERIFY(infoZip(source.path(), archive, {"-P", Password}, {"secret.txt", "secret2.bin"}));

    for (const QString& password : {QStringLiteral("wrong"), QString()}) {
        QTemporaryDir target;
        UnZip unzip;
        QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
        unzip.setPassword(password);
        // A wrong or empty password gives Skip for an encrypted entry and writes nothing.
        QCOMPARE(unzip.extractFile("secret.txt", target.path()), UnZip::Skip);
        // Skip has no text of its own, so formatError falls back to "Unknown error.".
        QCOMPARE(UnZip::formatError(UnZip::Skip), QStringLiteral("Unknown error."));
        QVERIFY(!QFile::exists(target.filePath("secret.txt")));

        // extractAll still returns Ok: the encrypted entries are skipped and only the plain one is
        // written.
        QCOMPARE(unzip.extractAll(target.path()), UnZip::Ok);
        QCOMPARE(readFile(target.filePath("plain.txt")), QByteArray("open for all"));
        QVERIFY(!QFile::exists(target.filePath("secret.txt")));
        QVERIFY(!QFile::exists(target.filePath("secret2.bin")));
    }
}

void TestUnZip::wrongPasswordPassingTheCheckIsSkipped()
{
    // An encryption header made so that "wrong" passes the one-byte check as well: what it
    // decrypts fails the CRC, which is a wrong password too.
    const QString archive = m_dir.filePath("check-passes.zip");
    // The first argument after the shape is the real password, the second the one the header is
    // made to accept in its check byte.
    QVERIFY(handZip("encrypted", archive, {Password, "wrong"}));
    QTemporaryDir target;
    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    unzip.setPassword("wrong");
    // The expected warning has to be registered before each call that prints it, so it is
    // registered again before extractAll.
    QTest::ignoreMessage(QtWarningMsg, "src\\unzip: Unable to decrypt secret.txt");
    QCOMPARE(unzip.extractFile("secret.txt", target.path()), UnZip::Skip);
    QVERIFY(!QFile::exists(target.filePath("secret.txt")));
    QTest::ignoreMessage(QtWarningMsg, "src\\unzip: Unable to decrypt secret.txt");
    QCOMPARE(unzip.extractAll(target.path()), UnZip::Ok);
    QVERIFY(!QFile::exists(target.filePath("secret.txt")));

    // Changing the password on the same open object is enough to extract the entry; no reopening
    // is needed.
    unzip.setPassword(Password);
    QCOMPARE(unzip.extractFile("secret.txt", target.path()), UnZip::Ok);
    QVERIFY(readFile(target.filePath("secret.txt")).startsWith("the secret contents"));
}

void TestUnZip::refusesArchivesThatLie_data()
{
    // How the archive is made: "hand" (hand_zip.py shape and arguments) or "python" (entry names
    // for zipfile, each with a few bytes).
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<QString>("reason"); // as the warning gives it
    // The default cap, so every row except the last is refused for its structure, not its size.
    const qint64 noCap = UnZip::DefaultMaxTotalSize;
    // 20 entries sharing a block of 4 MiB: 80 MiB from a few KiB.
    QTest::newRow("overlapping entries")
        << "hand" << QStringList{"overlap", "20", "4096"} << noCap << "entries share data";
    // The local header names a different file than the central directory does.
    QTest::newRow("local name differs")
        << "hand" << QStringList{"names", "b'notes.txt'", "b'Velmora.pkg'"} << noCap
        << "local name differs for notes.txt";
    QTest::newRow("NUL in the name")
        << "hand" << QStringList{"names", "b'notes.txt\\x00.lock'", "b'notes.txt\\x00.lock'"}
        << noCap << "NUL in a name";
    // The reader treats names that lead to the same path as duplicates. "./a.txt", "dir\\a.txt"
    // and "dir//./a.txt" each collide with an earlier name once dot parts, backslashes and empty
    // parts are resolved.
    QTest::newRow("same name twice")
        << "python" << QStringList{"a.txt", "a.txt"} << noCap << "two entries for a.txt";
    QTest::newRow("dot part") << "python" << QStringList{"a.txt", "./a.txt"} << noCap
                              << "two entries for ./a.txt";
    QTest::newRow("backslash") << "python" << QStringList{"dir/a.txt", "dir\\a.txt"} << noCap
                               << "two entries for dir\\a.txt";
    QTest::newRow("empty parts") << "python" << QStringList{"dir/a.txt", "dir//./a.txt"} << noCap
                                 << "two entries for dir//./a.txt";
    // Two 1 MiB entries declare 2097152 bytes, one more than the cap of 2097151, so the archive is
    // refused. The reason quotes the cap.
    QTest::newRow("more than the cap in all")
        << "python" << QStringList{"one.bin", "two.bin"} << qint64(2 * 1024 * 1024 - 1)
        << "more than 2097151 bytes in all";
}

void TestUnZip::refusesArchivesThatLie()
{
    QFETCH(QString, maker);
    QFETCH(QStringList, args);
    QFETCH(qint64, cap);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString archive = root.filePath("lying.zip");
    // For hand-made archives the first argument is the shape and the rest are its arguments.
    if (maker == "hand") {
        QVERIFY(handZip(args.first(), archive, args.mid(1)));
    } else {
        QList<PyEntry> entries;
        for (const QString& name : qAsConst(args))
            entries.append({name, QByteArray(1024 * 1024, 'x'), true, 0});
        QVERIFY(pythonZip(archive, entries));
    }
    QVERIFY(QFileInfo(archive).size() < 64 * 1024);

    UnZip unzip;
    // The cap is set before openArchive, which is where declared sizes are counted.
    unzip.setMaxTotalSize(cap);
    const QByteArray warning =
        "src\\unzip: Corrupted or invalid zip archive. Closing. (" + reason.toUtf8() + ")";
    // The warning must match exactly, reason included, or QTest reports it as unexpected.
    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    // A Corrupted open leaves the archive closed, so extractAll returns NoOpenArchive and never
    // creates the target.
    QCOMPARE(unzip.openArchive(archive), UnZip::Corrupted);
    QVERIFY(!unzip.isOpen());
    const QString target = root.filePath("target");
    QCOMPARE(unzip.extractAll(target), UnZip::NoOpenArchive);
    QVERIFY(!QFile::exists(target));

    // The same archive without the lie is fine: the cap counts what the entries declare.
    if (maker == "python" && cap != UnZip::DefaultMaxTotalSize) {
        // Raising the cap by one byte, to exactly 2097152, lets the same archive open and extract:
        // a total equal to the cap passes.
        unzip.setMaxTotalSize(cap + 1);
        QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
        QCOMPARE(unzip.extractAll(target), UnZip::Ok);
        QCOMPARE(QFileInfo(target + "/two.bin").size(), 1024 * 1024);
    }
}

void TestUnZip::skipsEntriesNeedingNewerVersion()
{
    const QString archive = m_dir.filePath("versions.zip");
    // The second entry declares that it needs version 4.5 (45). extractFile skips it, and
    // extractAll still returns Ok with the other two entries written.
    QVERIFY(pythonZip(archive, {{"a.txt", "first", false, 0},
                                {"b.txt", "needs 4.5", true, 45},
                                {"c.txt", text(), true, 0}}));
    QTemporaryDir target;
    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    QCOMPARE(unzip.extractFile("b.txt", target.path()), UnZip::Skip);
    QCOMPARE(unzip.extractAll(target.path()), UnZip::Ok);
    QCOMPARE(readFile(target.filePath("a.txt")), QByteArray("first"));
    QVERIFY(!QFile::exists(target.filePath("b.txt")));
    QCOMPARE(readFile(target.filePath("c.txt")), text());
}

void TestUnZip::refusesNamesOutsideTheTarget_data()
{
    QTest::addColumn<QString>("name");
    // Relative to root. The rows only decide where a file would appear if the name escaped.
    QTest::addColumn<QString>("escapesTo"); // relative to the temporary folder
    QTest::newRow("parent") << "../evil.txt"
                            << "evil.txt";
    QTest::newRow("parent inside") << "sub/../../evil2.txt"
                                   << "evil2.txt";
    QTest::newRow("backslashes") << "..\\evil3.txt"
                                 << "evil3.txt";
    QTest::newRow("absolute") << "ABSOLUTE"
                              << "outside/abs.txt";
}

void TestUnZip::refusesNamesOutsideTheTarget()
{
    QFETCH(QString, name);
    QFETCH(QString, escapesTo);
    QTemporaryDir root;
    const QString target = root.filePath("target");
    QVERIFY(QDir().mkpath(target));
    // The absolute name is built here because the temporary root is unknown while the data rows
    // are made.
    if (name == QLatin1String("ABSOLUTE"))
        name = root.filePath(escapesTo);
    const QString archive = root.filePath("evil.zip");
    QVERIFY(pythonZip(archive, {{"a-good.txt", "fine", false, 0}, {name, "escaped", false, 0}}));

    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    // Both extracting the named entry alone and extracting everything return Corrupted once an
    // entry would leave the target.
    QCOMPARE(unzip.extractFile(name, target), UnZip::Corrupted);
    QCOMPARE(unzip.extractAll(target), UnZip::Corrupted);
    QCOMPARE(UnZip::formatError(UnZip::Corrupted), QStringLiteral("Corrupted archive."));
    QVERIFY(!QFile::exists(root.filePath(escapesTo)));
    // The escaping name also produces nothing under the target itself.
    QVERIFY(!QFile::exists(QDir(target).filePath(escapesTo)));
}

void TestUnZip::refusesWritingThroughALink()
{
    QTemporaryDir root;
    const QString target = root.filePath("target");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QDir().mkpath(root.filePath("elsewhere")));
    // A directory link and a dangling file link, both inside the target and both pointing into
    // "elsewhere".
    QVERIFY(QFile::link(root.filePath("elsewhere"), target + "/link"));
    QVERIFY(QFile::link(root.filePath("elsewhere/file.txt"), target + "/file.txt"));
    const QString archive = root.filePath("link.zip");
    QVERIFY(pythonZip(archive, {{"link/x.txt", "through the link", false, 0},
                                {"file.txt", "replaces the link", false, 0}}));
    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    // Writing through the directory link is refused as Corrupted, and nothing appears in
    // "elsewhere".
    QCOMPARE(unzip.extractFile("link/x.txt", target), UnZip::Corrupted);
    QVERIFY(!QFile::exists(root.filePath("elsewhere/x.txt")));
    // A link at the output path is replaced, not written through.
    QCOMPARE(unzip.extractFile("file.txt", target), UnZip::Ok);
    QVERIFY(!QFile::exists(root.filePath("elsewhere/file.txt")));
    QVERIFY(!QFileInfo(target + "/file.txt").isSymLink());
    QCOMPARE(readFile(target + "/file.txt"), QByteArray("replaces the link"));
}

void TestUnZip::corruptEntryLeavesNoFile()
{
    QTemporaryDir source;
    // The entry is stored uncompressed, so its text appears verbatim in the archive and indexOf
    // can find it. Position 0 is the local header, so a real match is always after 0.
    const QByteArray content = "0123456789 stored content to damage 0123456789";
    QVERIFY(writeFile(source.filePath("stored.txt"), content));
    const QString archive = source.filePath("damaged.zip");
    QVERIFY(infoZip(source.path(), archive, {"-0"}, {"stored.txt"}));
    QByteArray bytes = readFile(archive);
    const int at = bytes.indexOf(content);
    QVERIFY(at > 0);
    // Changing one data byte keeps the sizes and headers intact, so only the CRC check can catch
    // the damage.
    bytes[at + 5] = 'X';
    QVERIFY(writeFile(archive, bytes));

    QTemporaryDir target;
    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    // The failed entry leaves no partly written file behind.
    QCOMPARE(unzip.extractAll(target.path()), UnZip::Corrupted);
    QVERIFY(!QFile::exists(target.filePath("stored.txt")));
}

void TestUnZip::inflationIsBoundedByDeclaredSize()
{
    const QString archive = m_dir.filePath("bomb.zip");
    // 4 MiB of zeros compress to a small entry whose declared size is then lowered.
    QVERIFY(pythonZip(archive, {{"zeros.bin", QByteArray(4 * 1024 * 1024, '\0'), true, 0}}));
    QByteArray bytes = readFile(archive);
    // Declare 1000 bytes in the central directory (where sizes are taken from).
    const int central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    QVERIFY(central > 0);
    // 1000 written as a little-endian 32-bit value (0x03E8).
    const char declared[4] = {char(0xe8), char(0x03), 0, 0};
    // At offset 24 of a central directory header lies the uncompressed size: after the signature
    // (4), two versions (2+2), flags, method, time and date (2 each), CRC (4) and compressed size
    // (4).
    bytes.replace(central + 24, 4, QByteArray(declared, 4));
    QVERIFY(writeFile(archive, bytes));

    QTemporaryDir target;
    UnZip unzip;
    QCOMPARE(unzip.openArchive(archive), UnZip::Ok);
    // Inflating stops at the declared 1000 bytes and reports Corrupted, leaving no file.
    QCOMPARE(unzip.extractFile("zeros.bin", target.path()), UnZip::Corrupted);
    QVERIFY(!QFile::exists(target.filePath("zeros.bin")));
}

void TestUnZip::emptyAndInvalidArchives()
{
    const QString empty = m_dir.filePath("empty.zip");
    QVERIFY(pythonZip(empty, {}));
    UnZip unzip;
    // extractAll on an object that has opened nothing returns NoOpenArchive.
    QCOMPARE(unzip.extractAll(m_dir.path()), UnZip::NoOpenArchive);
    // An archive with no entries opens fine, lists nothing, and extracts with Ok.
    QCOMPARE(unzip.openArchive(empty), UnZip::Ok);
    QVERIFY(unzip.fileList().isEmpty());
    QCOMPARE(unzip.extractAll(m_dir.filePath("out")), UnZip::Ok);

    const QString garbage = m_dir.filePath("garbage.zip");
    QVERIFY(writeFile(garbage, randomBytes(5000, 11)));
    // Random bytes contain no end record, which gives InvalidArchive rather than Corrupted, and
    // the object stays closed.
    QCOMPARE(unzip.openArchive(garbage), UnZip::InvalidArchive);
    QVERIFY(!unzip.isOpen());
    QCOMPARE(unzip.openArchive(m_dir.filePath("nothing.zip")), UnZip::FileNotFound);

    // A directory that points past its end record, and one cut short.
    const QString good = m_dir.filePath("good.zip");
    QVERIFY(pythonZip(good, {{"a.txt", "aaa", false, 0}, {"b.txt", "bbb", true, 0}}));
    QByteArray bytes = readFile(good);
    // The search runs from the back because the end record comes last. Offset 16 of that record
    // holds the central directory's start offset, and its low byte is overwritten here.
    const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QByteArray pastEnd = bytes;
    pastEnd[end + 16] = char(0x7f);
    QVERIFY(writeFile(m_dir.filePath("past.zip"), pastEnd));
    QCOMPARE(unzip.openArchive(m_dir.filePath("past.zip")), UnZip::Corrupted);
    QVERIFY(!unzip.isOpen());
    QByteArray secondBroken = bytes;
    const int second = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
    // Breaking the signature of the last central header gives PartiallyCorrupted. The entry before
    // it is still listed and extracts with Ok, while b.txt is dropped.
    secondBroken[second] = 'Q';
    QVERIFY(writeFile(m_dir.filePath("partial.zip"), secondBroken));
    QCOMPARE(unzip.openArchive(m_dir.filePath("partial.zip")), UnZip::PartiallyCorrupted);
    QCOMPARE(unzip.fileList(), QStringList{"a.txt"});
    QTemporaryDir target;
    QCOMPARE(unzip.extractAll(target.path()), UnZip::Ok);
    QCOMPARE(readFile(target.filePath("a.txt")), QByteArray("aaa"));
}

void TestUnZip::errorTexts()
{
    // These pin the user-visible texts for numeric codes, including the invalid-archive text that
    // installs report.
    QCOMPARE(UnZip::formatError(0), QStringLiteral("ZIP operation completed successfully."));
    QCOMPARE(UnZip::formatError(6), QStringLiteral("Wrong password."));
    QCOMPARE(UnZip::formatError(14), QStringLiteral("Invalid or incompatible zip archive."));
    QCOMPARE(UnZip::formatError(15),
             QStringLiteral("Inconsistent headers. Archive might be corrupted."));
    QCOMPARE(UnZip::formatError(17), QStringLiteral("Unknown error."));
}

QTEST_GUILESS_MAIN(TestUnZip)
#include "test_unzip.moc"
