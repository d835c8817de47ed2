/*
 * Qt Test cases for the configuration document: its binary layout, round trips, how it refuses
 * malformed or truncated bytes, the all-or-nothing load and the fallback save of the file helper,
 * the per-user preference store, and the "show" command of the command-line entry point. Helpers
 * in the anonymous namespace serialise documents with QDataStream, hand-build files from per-block
 * value maps, and capture a document's whole state as text, so a refused load can be compared
 * before and after. The init slot clears the per-user settings store before every test, so
 * preferences saved by one test never reach another. Tests that attach an observer to a block
 * detach it before the observer leaves scope.
 */
#include "VelmoraCli.h"

#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"

#include <QDebug>
#include <QDir>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Serialises a document with its stream operator; the resulting bytes are what a configuration
// file holds.
QByteArray fileBytes(const VelmoraDocument& document)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << document;
    return bytes;
}

// Reads bytes into a fresh document; the message of the failure, or empty on success.
QString readBytes(const QByteArray& bytes, VelmoraDocument* document)
{
    QDataStream in(bytes);
    // Only the two stream exceptions become messages; any other exception escapes to the test.
    try {
        in >> *document;
    } catch (const StreamableVersionException& e) {
        // A version failure reports the rejected number and where it was thrown, so a data row can
        // pin both the version and the reader that refused it.
        return QStringLiteral("version %1 at %2:%3")
            .arg(e.version())
            .arg(e.sourceFile())
            .arg(e.line());
    } catch (const StreamableUnexpectedContentsException& e) {
        return e.message();
    }
    // An empty string means the stream operator returned without throwing.
    return QString();
}

// Counts block notifications of one block.
template <class Block> class BlockCounter : public Block::IBlockObserver
{
public:
    // Only change notifications are counted; tests compare the count with 0 or 1 to show whether a
    // load or assign touched the block.
    int changed = 0;
    void blockChanged(Block*) override { ++changed; }
    void blockDestroyed(Block*) override {}
};

// Expected texts, compared character for character with what readers and loaders return.
const QString damaged = QStringLiteral("The configuration file is damaged or incomplete.");
const QString badHeader =
    QStringLiteral("Unexpected file header. The file is corrupted or not a configuration file.");

// A document whose every block differs from the defaults.
void makeNonDefault(VelmoraDocument& document)
{
    // Each value set here differs from a fresh document's, so a round trip or assign that dropped
    // or skipped a block would show in the comparisons.
    auto& input = document.inputInterface();
    input.setValue(VelmoraDriverInputInterface::DigitalInputFunctions, QVariantList{16, 17, 32, 0});
    input.setValue(VelmoraDriverInputInterface::DigitalIOFunctions, QVariantList{49, 0, 51, 52});
    input.setValue(VelmoraDriverInputInterface::Quadrature1CountsPerRevolution, 1024);
    // Three flags combined bitwise, 1 | 4 | 16 = 21.
    input.setValue(VelmoraDriverInputInterface::AcquisitionChannels, 1 | 4 | 16);
    document.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc2Range, 5);
    document.analogMux().setValue(VelmoraDriverAnalogMUX::Adc1Mode, 2);
    document.sampling().setValue(VelmoraDriverSampling::SampleCount, 15000);
    document.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 20000);
    document.dac().setValue(VelmoraDriverDAC::DacAmplitude, 1.25);
    document.plotSettings().setValue(VelmoraPlotSettings::ADC2Factor, 2.0);
    document.plotSettings().setValue(VelmoraPlotSettings::ShowCursor2, false);
}

using ValueMap = QMap<int, QVariant>;

// The maps of the seven blocks of a file, in file order, as a fresh document holds them.
QList<ValueMap> freshMaps()
{
    // Taken from a default-constructed document, so the maps hold exactly the keys and value types
    // the program writes.
    const VelmoraDocument fresh;
    return {
        fresh.inputInterface().values(), fresh.voltageRange().values(), fresh.analogMux().values(),
        fresh.sampling().values(),       fresh.pwm().values(),          fresh.dac().values(),
        fresh.plotSettings().values()};
}

// A well-formed configuration file holding exactly these maps, block and container versions 1.
QByteArray fileOf(const QList<ValueMap>& maps)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Same layout that fileLayoutOfDefaults checks: header string, format version, then for each
    // block two 32-bit version fields, both written as 1, followed by its QMap.
    out << VelmoraDocument::headerString() << VelmoraDocument::FormatVersion;
    for (const ValueMap& map : maps)
        out << qint32(1) << qint32(1) << map;
    return bytes;
}

// Everything a load may change or must keep, as text.
QString stateOf(VelmoraDocument& document)
{
    QString text;
    // The three parts not stored in a file, global settings, user data and external modules, are
    // included so a refused load is shown to leave them alone too.
    QDebug(&text) << document.inputInterface().values() << document.voltageRange().values()
                  << document.analogMux().values() << document.sampling().values()
                  << document.pwm().values() << document.dac().values()
                  << document.plotSettings().values() << document.globalSettings().values()
                  << document.userData().values() << document.extModule().values();
    return text;
}

// Whether the running user is kept out of a folder without write permission (root is not).
bool permissionsApply()
{
    QTemporaryDir dir;
    // Owner read and execute only, so creating an entry inside fails unless the user is exempt
    // from permission checks.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QFile probe(dir.filePath("probe"));
    const bool refused = !probe.open(QIODevice::WriteOnly);
    // Write permission comes back before the QTemporaryDir destructor removes the folder.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return refused;
}

} // namespace

// QtTest runs each private slot as a test; a slot ending in _data supplies the rows for the slot
// of the same name.
class TestDocument : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void globalSettingsStore();
    void plotSettingsDefaults();
    void fileLayoutOfDefaults();
    void roundTripKeepsEveryKey();
    void rejectedFiles_data();
    void rejectedFiles();
    void truncatedFilesAreRejected();
    void hostileCountDoesNotAllocate();
    void assignTakesTheConfigurationOnly();
    void incompleteFilesAreRefused_data();
    void incompleteFilesAreRefused();
    void loadingKeepsThePreferences();
    void configurationFiles();
    void saveWritesWhereNoFileCanBeMadeBeside_data();
    void saveWritesWhereNoFileCanBeMadeBeside();
    void cliShow();
};

void TestDocument::init()
{
    // QtTest calls init before each test function; clearing the store under these organisation and
    // application names keeps saved preferences from leaking between tests.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Halvicor", "Velmora").clear();
}

void TestDocument::globalSettingsStore()
{
    VelmoraGlobalSettings fresh;
    QCOMPARE(fresh.value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(false));
    QCOMPARE(fresh.value(VelmoraGlobalSettings::AutoLoadFile), QVariant(QString()));
    QCOMPARE(fresh.value(VelmoraGlobalSettings::LastUpdateCheck), QVariant(QDate(2000, 1, 1)));
    QCOMPARE(fresh.value(VelmoraGlobalSettings::OnlineUpdateCheck), QVariant(true));

    fresh.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    fresh.setValue(VelmoraGlobalSettings::AutoLoadFile, QStringLiteral("/tmp/a b.vmc"));
    fresh.setValue(VelmoraGlobalSettings::LastUpdateCheck, QDate(2026, 12, 12));
    fresh.setValue(VelmoraGlobalSettings::OnlineUpdateCheck, false);
    // Until save, the new values live only in this object.
    fresh.save();

    // A new object reads them back, each with its own type.
    const VelmoraGlobalSettings loaded;
    QCOMPARE(loaded.value(VelmoraGlobalSettings::AutoLoadEnabled), QVariant(true));
    QCOMPARE(loaded.value(VelmoraGlobalSettings::AutoLoadFile), QVariant(QString("/tmp/a b.vmc")));
    QCOMPARE(loaded.value(VelmoraGlobalSettings::LastUpdateCheck), QVariant(QDate(2026, 12, 12)));
    QCOMPARE(loaded.value(VelmoraGlobalSettings::OnlineUpdateCheck), QVariant(false));

    // The store uses the four names at the top level, where the program's users find them.
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Halvicor", "Velmora");
    QCOMPARE(store.value("AutoLoadFile").toString(), QString("/tmp/a b.vmc"));
    QVERIFY(store.fileName().endsWith("Halvicor/Velmora.conf"));

    // A value that does not convert falls back to its default.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Halvicor", "Velmora")
        .setValue("LastUpdateCheck", "not a date");
    // A newly built object picks up the entry written just above, and a stored value that fails to
    // convert to a date yields the default date.
    QCOMPARE(VelmoraGlobalSettings().value(VelmoraGlobalSettings::LastUpdateCheck),
             QVariant(QDate(2000, 1, 1)));
}

void TestDocument::plotSettingsDefaults()
{
    const VelmoraPlotSettings settings;
    // The plot block holds 24 keys, numbered 0 to 23.
    QCOMPARE(settings.values().size(), 24);
    for (int key = 0; key < 24; ++key) {
        const QVariant value = settings.value(key);
        // Keys 22 and 23 are true; below 16, keys come in groups of four whose third is 0.0 and
        // fourth 1.0; keys 16 to 21 come in groups of three whose second is 0.0 and third 1.0; all
        // others are false. Example: key 6 gives 6 % 4 == 2, so 0.0; key 18 gives (18 - 16) % 3 ==
        // 2, so 1.0; key 16 gives 0, so false.
        if (key >= 22)
            QCOMPARE(value, QVariant(true));
        else if (key < 8 ? key % 4 == 2 : key < 16 ? key % 4 == 2 : (key - 16) % 3 == 1)
            QCOMPARE(value, QVariant(0.0));
        else if (key < 8 ? key % 4 == 3 : key < 16 ? key % 4 == 3 : (key - 16) % 3 == 2)
            QCOMPARE(value, QVariant(1.0));
        else
            QCOMPARE(value, QVariant(false));
    }
}

void TestDocument::fileLayoutOfDefaults()
{
    const VelmoraDocument document;
    const QByteArray bytes = fileBytes(document);
    // QDataStream writes a QString as its 32-bit byte count followed by UTF-16 text, so these
    // twelve bytes are that count and the header's first characters.
    QCOMPARE(bytes.left(12).toHex(), QByteArray("000000480031004500300044"));
    // The 72 header bytes end at offset 76, where the format version follows as a big-endian
    // 32-bit integer.
    QCOMPARE(bytes.mid(76, 4).toHex(), QByteArray("00000001"));
    // From offset 80 comes the first block, the input interface: its two version fields, then its
    // map's entry count, 14, matching the 14 input interface lines the show command prints.
    QCOMPARE(bytes.mid(80, 12).toHex(), QByteArray("00000001"
                                                   "00000001"
                                                   "0000000e"));
    // The header string whole, as Qt encodes a QString: UTF-16, big-endian.
    QByteArray header;
    for (const QChar c : VelmoraDocument::headerString()) {
        header.append(char(c.unicode() >> 8));
        header.append(char(c.unicode() & 0xFF));
    }
    // The 72 bytes at offset 4 must equal the header string exactly.
    QCOMPARE(bytes.mid(4, 72), header);
}

void TestDocument::roundTripKeepsEveryKey()
{
    VelmoraDocument original;
    makeNonDefault(original);
    VelmoraDocument loaded;
    QCOMPARE(readBytes(fileBytes(original), &loaded), QString());
    QCOMPARE(loaded.inputInterface().values(), original.inputInterface().values());
    QCOMPARE(loaded.voltageRange().values(), original.voltageRange().values());
    QCOMPARE(loaded.analogMux().values(), original.analogMux().values());
    QCOMPARE(loaded.sampling().values(), original.sampling().values());
    QCOMPARE(loaded.pwm().values(), original.pwm().values());
    QCOMPARE(loaded.dac().values(), original.dac().values());
    QCOMPARE(loaded.plotSettings().values(), original.plotSettings().values());
    // A list value survives the round trip as a QVariantList with its elements in order.
    QCOMPARE(loaded.inputInterface().value(VelmoraDriverInputInterface::DigitalIOFunctions),
             QVariant(QVariantList{49, 0, 51, 52}));
    // Same bytes again: nothing is lost or reordered.
    QCOMPARE(fileBytes(loaded), fileBytes(original));
}

void TestDocument::rejectedFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QByteArray good = fileBytes(VelmoraDocument());
    QByteArray otherHeader = good;
    // Byte 5 is the low byte of the header's first character, so the byte count stays valid while
    // the text differs.
    otherHeader[5] = '2';
    QByteArray version2 = good;
    // Byte 79 is the low byte of the format version stored at offsets 76 to 79.
    version2[79] = 2;
    QByteArray plotVersion2 = good;
    // The plot settings are the last block: its version follows the DAC block.
    const QByteArray plotBlock = [] {
        QByteArray b;
        QDataStream out(&b, QIODevice::WriteOnly);
        VelmoraPlotSettings().write(out);
        return b;
    }();
    // The plot block is serialised alone to learn its size; counting back from the file's end
    // finds its start, and start + 3 is the low byte of its leading 32-bit version.
    plotVersion2[good.size() - plotBlock.size() + 3] = 2;
    QByteArray inputVersion2 = good;
    // Byte 83 is the low byte of the input interface's first version field, stored at offsets 80
    // to 83.
    inputVersion2[83] = 2;

    QTest::newRow("empty file") << QByteArray() << badHeader;
    QTest::newRow("other header") << otherHeader << badHeader;
    // A header whose byte count is not 72 is refused with the header message.
    QTest::newRow("header length not 72") << QByteArray::fromHex("0000004600310045") << badHeader;
    // A byte count near the 32-bit limit, with only two bytes of text behind it, must also yield
    // the header message.
    QTest::newRow("hostile header length") << QByteArray::fromHex("fffffffe0031") << badHeader;
    QTest::newRow("document version 2") << version2 << "version 2 at src\\VelmoraDocument:171";
    QTest::newRow("input interface version 2")
        << inputVersion2 << "version 2 at src\\VelmoraDriverInputInterface:205";
    QTest::newRow("plot settings version 2")
        << plotVersion2 << "version 2 at src\\VelmoraPlotSettings:77";
    // Dropping five bytes leaves the last block's map incomplete.
    QTest::newRow("cut inside a block") << good.left(good.size() - 5) << damaged;
}

void TestDocument::rejectedFiles()
{
    QFETCH(QByteArray, bytes);
    VelmoraDocument document;
    // QTEST compares the returned text with the row's "message" column.
    QTEST(readBytes(bytes, &document), "message");
}

void TestDocument::truncatedFilesAreRejected()
{
    VelmoraDocument original;
    makeNonDefault(original);
    const QByteArray good = fileBytes(original);
    // Every prefix shorter than the whole file, starting with the empty one, must be refused;
    // which of the two messages appears depends on where the cut falls.
    for (int length = 0; length < good.size(); ++length) {
        VelmoraDocument document;
        const QString message = readBytes(good.left(length), &document);
        QVERIFY2(message == damaged || message == badHeader,
                 qPrintable(QStringLiteral("length %1: %2").arg(length).arg(message)));
    }
}

void TestDocument::hostileCountDoesNotAllocate()
{
    QByteArray bytes = fileBytes(VelmoraDocument());
    // The input interface's entry count says two thousand million entries.
    bytes.replace(88, 4, QByteArray::fromHex("7fffffff"));
    VelmoraDocument document;
    QCOMPARE(readBytes(bytes, &document), damaged);
}

void TestDocument::assignTakesTheConfigurationOnly()
{
    VelmoraDocument application;
    // Declared after the document, so it is destroyed first; it is detached at the end so the
    // document keeps no pointer to it.
    BlockCounter<VelmoraDriverPWM> pwmObserver;
    application.pwm().addBlockObserver(&pwmObserver);
    application.userData().setZeroOffset(0, 0, 0, 7);
    application.extModule().setValue(VelmoraDriverExtModule::Adc2ModulePresent, true);

    VelmoraDocument loaded;
    makeNonDefault(loaded);
    loaded.globalSettings().setValue(VelmoraGlobalSettings::AutoLoadFile, QString("x.vmc"));
    application.assign(loaded);

    QCOMPARE(application.pwm().value(VelmoraDriverPWM::PwmFrequency), QVariant(20000));
    // The whole assign yields exactly one change notification on the PWM block.
    QCOMPARE(pwmObserver.changed, 1);
    QCOMPARE(application.inputInterface().values(), loaded.inputInterface().values());
    QCOMPARE(application.plotSettings().values(), loaded.plotSettings().values());
    // Global settings come across on assign, whereas a file load keeps them, as
    // loadingKeepsThePreferences checks.
    QCOMPARE(application.globalSettings().value(VelmoraGlobalSettings::AutoLoadFile),
             QVariant(QString("x.vmc")));
    // The instrument's own data stays.
    QCOMPARE(application.userData().zeroOffset(0, 0, 0), 7.0);
    QCOMPARE(application.extModule().value(VelmoraDriverExtModule::Adc2ModulePresent),
             QVariant(true));
    application.pwm().removeBlockObserver(&pwmObserver);
}

void TestDocument::incompleteFilesAreRefused_data()
{
    QTest::addColumn<int>("block");
    QTest::addColumn<int>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");

    // block: 0 input interface, 1 voltage ranges, 2 MUX, 3 sampling, 4 PWM, 5 DAC, 6 plot.
    // key -1 empties the block's map; an invalid value removes the key.
    using I = VelmoraDriverInputInterface;
    QTest::newRow("empty sampling map") << 3 << -1 << QVariant() << false;
    QTest::newRow("empty plot settings") << 6 << -1 << QVariant() << false;
    QTest::newRow("DAC amplitude missing")
        << 5 << int(VelmoraDriverDAC::DacAmplitude) << QVariant() << false;
    QTest::newRow("MUX key missing")
        << 2 << int(VelmoraDriverAnalogMUX::Adc2Mode) << QVariant() << false;
    QTest::newRow("string where a list belongs")
        << 0 << int(I::DigitalInputFunctions) << QVariant("0, 0, 0, 0") << false;
    QTest::newRow("list of three where four belong")
        << 0 << int(I::DigitalIOFunctions) << QVariant(QVariantList{0, 0, 0}) << false;
    QTest::newRow("list inside the list")
        << 0 << int(I::DigitalIOFunctions) << QVariant(QVariantList{0, 0, 0, QVariantList{1}})
        << false;
    QTest::newRow("list where a number belongs")
        << 4 << int(VelmoraDriverPWM::PwmFrequency) << QVariant(QVariantList{1000}) << false;
    QTest::newRow("date where a flag belongs")
        << 6 << int(VelmoraPlotSettings::ShowCursor1) << QVariant(QDate(2020, 1, 1)) << false;
    // What the program itself stores is fine: numbers of another type, text typed in a field.
    QTest::newRow("frequency as an int")
        << 5 << int(VelmoraDriverDAC::DacFrequency) << QVariant(2000) << true;
    QTest::newRow("offset typed as text")
        << 6 << int(VelmoraPlotSettings::ADC1Offset) << QVariant("1.5") << true;
    QTest::newRow("a key the program does not use") << 3 << 0 << QVariant(7) << true;
}

void TestDocument::incompleteFilesAreRefused()
{
    QFETCH(int, block);
    QFETCH(int, key);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);

    QList<ValueMap> maps = freshMaps();
    // Key -1 clears the whole map; an invalid value removes the key; otherwise the key is inserted
    // or overwritten.
    if (key < 0)
        maps[block].clear();
    else if (!value.isValid())
        maps[block].remove(key);
    else
        maps[block].insert(key, value);
    QTemporaryDir dir;
    const QString path = dir.filePath("incomplete.vmc");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(fileOf(maps));
    file.close();

    VelmoraDocument application;
    // The target starts from non-default values, so a load that applied even part of the file
    // would change the text stateOf captures.
    makeNonDefault(application);
    BlockCounter<VelmoraDriverSampling> samplingObserver;
    application.sampling().addBlockObserver(&samplingObserver);
    const QString before = stateOf(application);

    const QString message = VelmoraConfigurationFile::load(path, &application);
    // Detached at once, so the early return and any failed comparison below leave no pointer to
    // this stack object.
    application.sampling().removeBlockObserver(&samplingObserver);
    if (accepted) {
        QCOMPARE(message, QString());
        // An accepted file reaches the sampling block with exactly one notification.
        QCOMPARE(samplingObserver.changed, 1);
        return;
    }
    QCOMPARE(message, damaged);
    // Refused files leave all state unchanged and sampling unnotified, even for rows whose fault
    // lies in the DAC or plot block, which come after sampling in the file; so the whole file is
    // checked before any block changes.
    QCOMPARE(stateOf(application), before);
    QCOMPARE(samplingObserver.changed, 0);
}

void TestDocument::loadingKeepsThePreferences()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("other.vmc");
    VelmoraDocument other;
    makeNonDefault(other);
    QCOMPARE(VelmoraConfigurationFile::save(path, other), QString());

    // The store holds one thing, the program (not yet saved) another: the file touches neither.
    VelmoraGlobalSettings stored;
    stored.setValue(VelmoraGlobalSettings::AutoLoadFile, QString("stored.vmc"));
    // The store now holds one file name and the document below holds another, so the test can tell
    // which one a load would write.
    stored.save();
    VelmoraDocument application;
    auto& settings = application.globalSettings();
    settings.setValue(VelmoraGlobalSettings::AutoLoadEnabled, true);
    settings.setValue(VelmoraGlobalSettings::AutoLoadFile, QString("mine.vmc"));
    settings.setValue(VelmoraGlobalSettings::LastUpdateCheck, QDate(2026, 1, 2));
    application.userData().setZeroOffset(1, 2, 3, 4);
    application.extModule().setValue(VelmoraDriverExtModule::Adc1ModulePresent, true);
    const auto preferences = settings.values();
    const auto userData = application.userData().values();
    const auto modules = application.extModule().values();

    QCOMPARE(VelmoraConfigurationFile::load(path, &application), QString());
    QCOMPARE(application.pwm().values(), other.pwm().values());
    QCOMPARE(application.inputInterface().values(), other.inputInterface().values());
    QCOMPARE(application.plotSettings().values(), other.plotSettings().values());
    // Global settings, user data and external modules keep the values they had just before the
    // load.
    QCOMPARE(settings.values(), preferences);
    QCOMPARE(application.userData().values(), userData);
    QCOMPARE(application.extModule().values(), modules);
}

void TestDocument::configurationFiles()
{
    // The extension is added unless the name already ends in .vmc, case ignored; a .vmc earlier in
    // the name does not count.
    QCOMPARE(VelmoraConfigurationFile::withExtension("a"), QString("a.vmc"));
    QCOMPARE(VelmoraConfigurationFile::withExtension("A.VMC"), QString("A.VMC"));
    QCOMPARE(VelmoraConfigurationFile::withExtension("a.vmc.txt"), QString("a.vmc.txt.vmc"));

    QTemporaryDir dir;
    const QString path = dir.filePath("setup.vmc");
    VelmoraDocument original;
    makeNonDefault(original);
    QCOMPARE(VelmoraConfigurationFile::save(path, original), QString());
    VelmoraDocument loaded;
    QCOMPARE(VelmoraConfigurationFile::load(path, &loaded), QString());
    QCOMPARE(loaded.dac().values(), original.dac().values());

    // Load and save failures return the fixed text with the path on a new line, indented three
    // spaces.
    QCOMPARE(
        VelmoraConfigurationFile::load(dir.filePath("missing.vmc"), &loaded),
        QString("Unable to find the configuration file:\n   %1").arg(dir.filePath("missing.vmc")));
    QCOMPARE(VelmoraConfigurationFile::save(dir.filePath("no/such/dir.vmc"), original),
             QString("Unable to save the configuration to:\n   %1")
                 .arg(dir.filePath("no/such/dir.vmc")));
    // A folder in the way of the file.
    QVERIFY(QDir(dir.path()).mkdir("folder.vmc"));
    QCOMPARE(
        VelmoraConfigurationFile::save(dir.filePath("folder.vmc"), original),
        QString("Unable to save the configuration to:\n   %1").arg(dir.filePath("folder.vmc")));
}

void TestDocument::saveWritesWhereNoFileCanBeMadeBeside_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("name at the length limit") << "long name";
    QTest::newRow("writable file in a read-only folder") << "read-only folder";
}

void TestDocument::saveWritesWhereNoFileCanBeMadeBeside()
{
    QFETCH(QString, situation);
    QTemporaryDir dir;
    QString path = dir.filePath("setup.vmc");
    if (situation == "long name") {
        // 255 characters: the file fits, a temporary name made from it for the rename does not.
        path = dir.filePath(QString(251, QLatin1Char('c')) + ".vmc");
    } else if (!permissionsApply()) {
        // As root, permissionsApply returns false, so the read-only case cannot be set up and the
        // row is skipped.
        QSKIP("Folder permissions do not bind this user (root)");
    }
    VelmoraDocument first;
    QCOMPARE(VelmoraConfigurationFile::save(path, first), QString());
    if (situation == "read-only folder")
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    {
        // The situation holds: the atomic save alone cannot replace the file here.
        QSaveFile atomic(path);
        // Confirms that QSaveFile fails here, so the success checked below must come from another
        // way of writing.
        QVERIFY(!(atomic.open(QIODevice::WriteOnly) && atomic.write("x") == 1 && atomic.commit()));
    }

    VelmoraDocument second;
    makeNonDefault(second);
    const QString message = VelmoraConfigurationFile::save(path, second);
    VelmoraDocument loaded;
    const QString loadMessage = VelmoraConfigurationFile::load(path, &loaded);
    // Permissions are restored before any comparison, since a failing QCOMPARE returns at once and
    // the folder must be writable to be removed.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(message, QString());
    QCOMPARE(loadMessage, QString());
    QCOMPARE(loaded.inputInterface().values(), second.inputInterface().values());
    QCOMPARE(loaded.dac().values(), second.dac().values());
    // Exactly one entry, hidden files included: the save leaves nothing beside the configuration
    // file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestDocument::cliShow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("shown.vmc");
    VelmoraDocument document;
    makeNonDefault(document);
    QCOMPARE(VelmoraConfigurationFile::save(path, document), QString());

    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    // Exit code 0 on success; output goes only to the stream passed in, flushed before reading the
    // text.
    QCOMPARE(VelmoraCli::run({"show", path}, out, err), 0);
    out.flush();
    const QStringList lines = outText.split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.contains("input_interface.DigitalIOFunctions = [49, 0, 51, 52]"));
    QVERIFY(lines.contains("pwm.PwmFrequency = 20000"));
    QVERIFY(lines.contains("dac.DacAmplitude = 1.25"));
    QVERIFY(lines.contains("plot.ShowCursor2 = false"));
    // Input interface entries come first, and each line has the form block.key = value.
    QCOMPARE(lines.first(), QString("input_interface.Channel2IsDac = false"));
    // One line per key of the seven file blocks, 63 in all, the plot block's 24 included.
    QCOMPARE(lines.size(), 14 + 2 + 4 + 5 + 8 + 6 + 24);

    QFile cut(path);
    QVERIFY(cut.open(QIODevice::ReadWrite));
    // Cutting three bytes leaves the last block's map short, so the file is damaged.
    cut.resize(cut.size() - 3);
    cut.close();
    outText.clear();
    // Exit code 1 on a refused file, with the loader's message and a newline written to the error
    // stream.
    QCOMPARE(VelmoraCli::run({"show", path}, out, err), 1);
    err.flush();
    QCOMPARE(errText, damaged + '\n');
    // With no path after "show" the exit code is 2.
    QCOMPARE(VelmoraCli::run({"show"}, out, err), 2);
}

// Builds a main function for the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestDocument)
#include "test_document.moc"
