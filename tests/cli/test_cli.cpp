/*
 * Tests the Velmora command-line tool in two ways: in-process, by calling VelmoraCli::run with
 * string-backed streams, and out-of-process, by starting the built binaries with QProcess.
 * In-process tests create a TestBus and plug simulated Strovak instruments into it before each
 * call. They then check the exit code, where 2 marks a usage error and 1 a failure at run time.
 * They also check the text on standard output and standard error, the CSV and configuration files
 * written into temporary directories, and the simulated firmware's state, read through
 * Firmware::withFirmware. Binary tests pass --simulate so that the process supplies its own
 * virtual instrument.
 */
#include "support/TestBus.h"

#include "VelmoraCli.h"
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverDAC.h"
#include "device/VelmoraDriverSampling.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "firmware/FirmwarePackageWriter.h"
#include "sim/VirtualBootloaderFirmware.h"
#include "sim/VirtualStrovakFirmware.h"
#include "usb/USBDevice.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <signal.h>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// Result of one in-process invocation; lines() skips empty pieces, so the trailing newline of the
// last output line adds no empty entry.
struct Run {
    int code = -1;
    QString out;
    QString err;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

// Both flushes are needed because QTextStream buffers its output and the streams are destroyed
// only after the return value is built, so without them out and err could arrive empty or cut
// short.
Run run(const QStringList& args)
{
    Run result;
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    result.code = VelmoraCli::run(args, out, err);
    out.flush();
    err.flush();
    return result;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void usageErrors_data();
    void usageErrors();
    void list();
    void send();
    void info();
    void readConfigShowAndUpload();
    void measureWritesTheCsv();
    void measureStatsReadTheDacLoopback();
    void measureReportsFailures();
    void measureThatTimesOutStopsTheInstrument();
    void recordRunsBackToBack();
    void recordStopsCleanlyOnSignals_data();
    void recordStopsCleanlyOnSignals();
    void recordReconnectsAcrossAReplug_data();
    void recordReconnectsAcrossAReplug();
    void packageMakerCreatesItsFolder();
    void binaryWithSimulatedInstrument();
    void firmwareUpdateRefusals_data();
    void firmwareUpdateRefusals();
    void firmwareUpdateThroughTheBinary();
};

// Each row is an argument list that must be rejected before any instrument is touched; for example
// "0x21:030" has three hex digits, which cannot form whole payload bytes, and "3 ms" is refused as
// a period although "1 ms" and "1 s" are accepted in other tests.
void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("unknown command") << QStringList{"frobnicate"};
    QTest::newRow("unknown option") << QStringList{"--fast", "list"};
    // --version stands alone.
    QTest::newRow("version with a command") << QStringList{"--version", "list"};
    QTest::newRow("device without serial") << QStringList{"--device"};
    QTest::newRow("send nothing") << QStringList{"send"};
    QTest::newRow("send unknown code") << QStringList{"send", "0x99"};
    QTest::newRow("send odd hex") << QStringList{"send", "0x21:030"};
    QTest::newRow("send non-hex") << QStringList{"send", "0x21:zz"};
    QTest::newRow("measure without csv") << QStringList{"measure", "--samples", "10"};
    QTest::newRow("measure bad period") << QStringList{"measure", "--period", "3 ms", "--csv", "x"};
    QTest::newRow("measure bad channel")
        << QStringList{"measure", "--channels", "adc3", "--csv", "x"};
    // adc1 plus three counter channels, and in the next row four counters, are both refused by the
    // channel check.
    QTest::newRow("measure three counters")
        << QStringList{"measure", "--channels", "adc1,quad1,quad2,event1", "--csv", "x"};
    QTest::newRow("measure four counters")
        << QStringList{"measure", "--channels", "quad1,quad2,event1,event2", "--csv", "x"};
    QTest::newRow("measure zero samples") << QStringList{"measure", "--samples", "0", "--csv", "x"};
    QTest::newRow("record without csv") << QStringList{"record", "--runs", "2"};
    QTest::newRow("record runs and duration")
        << QStringList{"record", "--runs", "2", "--duration", "5", "--csv", "x"};
    QTest::newRow("record zero runs") << QStringList{"record", "--runs", "0", "--csv", "x"};
    QTest::newRow("measure with runs") << QStringList{"measure", "--runs", "2", "--csv", "x"};
    QTest::newRow("firmware-update without package") << QStringList{"firmware-update", "--yes"};
    QTest::newRow("firmware-update two packages") << QStringList{"firmware-update", "a", "b"};
}

// An instrument is plugged in so that each rejection can only come from the arguments, never from
// a missing device; a usage error must write to standard error only and return 2.
void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    TestBus bus;
    bus.plug();
    const Run r = run(args);
    QCOMPARE(r.code, 2);
    QVERIFY(!r.err.isEmpty());
    QVERIFY(r.out.isEmpty());
}

void TestCli::list()
{
    TestBus bus;
    // The first and third instruments share a serial number, yet each still gets its own line; the
    // index column follows the plug order and the last column shows free, in-use or no-access.
    bus.plug("QXah00301", 0x11);
    bus.plug("QXah00302", 0x12);
    bus.plug("QXah00301", 0x13)->setOpenElsewhere(true);
    Run r = run({"list"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines(), (QStringList{"0\tQXah00301\tStrovak-u\tsupported\tfree",
                                     "1\tQXah00302\tStrovak-u\tunsupported\tfree",
                                     "2\tQXah00301\tStrovak-u\tsupported\tin-use"}));
    QVERIFY(r.err.isEmpty());

    // One this user may not open is listed as such, and the error output says what to do.
    bus.plug("QXah00303", 0x14)->setAccessDenied(true);
    r = run({"list"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().last(), QStringLiteral("3\tQXah00303\tStrovak-u\tunsupported\tno-access"));
    QCOMPARE(r.err.trimmed(), USBDevice::noAccessText());
    r = run({"--device", "QXah00303", "info"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(USBDevice::noAccessText()), qPrintable(r.err));
}

void TestCli::send()
{
    TestBus bus;
    auto instrument = bus.plug();
    Run r = run({"send", "0x41"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().size(), 1);
    QVERIFY(r.lines().first().startsWith("0x41\tSuccess\t"));
    // The third tab-separated field of a reply holds the reply bytes as space-separated hex; this
    // reply must carry exactly two bytes.
    QCOMPARE(r.lines().first().section('\t', 2).split(' ').size(), 2);

    // "0x21:0305" sends code 0x21 with the payload bytes 03 05, and "65" is the decimal form of
    // 0x41; the test expects the 0x41 reply to show the two bytes just sent.
    r = run({"send", "0x21:0305", "65"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines(), (QStringList{"0x21\tSuccess\t", "0x41\tSuccess\t03 05"}));

    // A failure ends the run with its text.
    Firmware::withFirmware(*instrument, [](Firmware& f) { f.forceReplyCode(0x43, 2); });
    r = run({"send", "0x43", "0x41"});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.lines(), QStringList{"0x43\tTarget device is busy\t"});
    QCOMPARE(r.err, QString("velmora-cli: Target device is busy\n"));

    // An unknown serial number is a failure at run time (code 1), not a usage error.
    r = run({"--device", "QXah09999", "send", "0x41"});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err, QString("velmora-cli: no instrument QXah09999\n"));
}

void TestCli::info()
{
    TestBus bus;
    bus.plug();
    const Run r = run({"info"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().mid(0, 3), (QStringList{"description: Strovak-u", "serial-number: QXah00301",
                                               "firmware-version: 1.0"}));
    // Only the prefix of the date line is checked; the exact value comes from the simulated
    // firmware.
    QVERIFY(r.lines().at(3).startsWith("firmware-date: "));
    QCOMPARE(r.lines().mid(4), (QStringList{"extension-module-1: None",
                                            "extension-module-2: Current log amplifier"}));
}

void TestCli::readConfigShowAndUpload()
{
    TestBus bus;
    auto instrument = bus.plug();
    QTemporaryDir dir;
    const QString path = dir.filePath("instrument");

    // --out is given without an extension, and the saved path gets ".vmc" appended; show on that
    // file and read-config without --out must print the same lines.
    Run r = run({"read-config", "--out", path});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QString("Configuration saved to %1.vmc\n").arg(path));
    const Run shown = run({"show", path + ".vmc"});
    QCOMPARE(shown.code, 0);
    const Run printed = run({"read-config"});
    QCOMPARE(printed.lines(), shown.lines());
    QVERIFY(shown.lines().contains("dac.DacFrequency = 50"));

    // Change the file, upload it: the instrument now holds it.
    VelmoraDocument document;
    // Both load and save return an empty string on success and an error text otherwise.
    QCOMPARE(VelmoraConfigurationFile::load(path + ".vmc", &document), QString());
    document.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 4321);
    QCOMPARE(VelmoraConfigurationFile::save(path + ".vmc", document), QString());
    r = run({"upload", path});
    QCOMPARE(r.code, 0);
    QByteArray pwm;
    // The upload must leave the firmware's PWM block byte-for-byte equal to the document's
    // serialized PWM settings.
    Firmware::withFirmware(*instrument, [&](Firmware& f) { pwm = f.block(Firmware::Block::Pwm); });
    QCOMPARE(pwm, document.pwm().toBytes());
    // What the instrument read back is printed as read-config prints it, after the file's name.
    QCOMPARE(r.lines().first(), QString("Configuration uploaded from %1.vmc").arg(path));
    QCOMPARE(r.lines().mid(1), run({"read-config"}).lines());
    QVERIFY(r.lines().contains("pwm.PwmFrequency = 4321"));

    // The instrument holds the sampling of its last run (it only learns one with a start); the
    // file's sampling stays what the file says.
    VelmoraDriverSampling lastRun;
    // The instrument is given a sample count of 1000 as its last run, while the file asks for
    // 10000; the upload printout must report 10000 from the file, not the instrument's stale
    // value.
    lastRun.setValue(VelmoraDriverSampling::SampleCount, 1000);
    Firmware::withFirmware(*instrument, [&](Firmware& f) {
        QVERIFY(f.setBlock(Firmware::Block::Sampling, lastRun.toBytes()));
    });
    document.sampling().setValue(VelmoraDriverSampling::SampleCount, 10000);
    QCOMPARE(VelmoraConfigurationFile::save(path + ".vmc", document), QString());
    r = run({"upload", path});
    QCOMPARE(r.code, 0);
    QVERIFY(r.lines().contains("sampling.SampleCount = 10000"));

    // A value the wire cannot carry: the printout shows what the instrument took.
    document.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 100000);
    document.dac().setValue(VelmoraDriverDAC::DacOffset, 1.005);
    QCOMPARE(VelmoraConfigurationFile::save(path + ".vmc", document), QString());
    r = run({"upload", path + ".vmc"});
    QCOMPARE(r.code, 0);
    QVERIFY(r.lines().contains("pwm.PwmFrequency = 65535"));
    QVERIFY(r.lines().contains("dac.DacOffset = 1.005"));

    // A missing file fails with code 1, and the message names the path with ".vmc" appended.
    r = run({"upload", dir.filePath("missing")});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err, QString("Unable to find the configuration file:\n   %1\n")
                        .arg(dir.filePath("missing.vmc")));
}

void TestCli::measureWritesTheCsv()
{
    TestBus bus;
    bus.plug();
    QTemporaryDir dir;
    const QString csv = dir.filePath("m.csv");
    // 1000 samples at 1 ms on two channels give a header plus 1000 rows, hence 1001; each channel
    // adds an X (time) and a Y column after the index.
    const Run r = run({"measure", "--samples", "1000", "--period", "1 ms", "--channels",
                       "adc1,quad1", "--csv", csv});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QString("1000 samples per channel on 2 channels written to %1\n").arg(csv));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1001);
    QCOMPARE(rows.first(), QString("Index, ADC 1 X, ADC 1 Y, Quadrature 1 X, Quadrature 1 Y"));
    // Rows in order, times k ms, the encoder turning steadily (500 counts a second).
    double lastCount = 0;
    for (int k = 0; k < 1000; ++k) {
        const QStringList fields = rows.at(k + 1).split(", ");
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields.at(0).toInt(), k);
        // ADC 1 X is the sample time in seconds, so row k must hold k × 0.001.
        QVERIFY(qAbs(fields.at(1).toDouble() - k * 0.001) < 1e-9);
        QVERIFY(qAbs(fields.at(2).toDouble()) <= 10.0);
        // Field 4 is Quadrature 1 Y. At 500 counts a second and 1 ms per sample, the count grows
        // by 0.5 per row on average, so each step between rows must be 0 or 1 and never negative.
        const double count = fields.at(4).toDouble();
        if (k > 0)
            QVERIFY(count - lastCount >= 0 && count - lastCount <= 1);
        lastCount = count;
    }
}

void TestCli::measureStatsReadTheDacLoopback()
{
    // A 10 Hz sine of 2 V on the DAC, read back on ADC 1 over 2 s at 1 ms.
    TestBus bus;
    bus.plug();
    QTemporaryDir dir;
    VelmoraDocument document;
    document.dac().setValue(VelmoraDriverDAC::DacWaveform, VelmoraDriverDAC::Sinusoidal);
    document.dac().setValue(VelmoraDriverDAC::DacFrequency, 10);
    document.dac().setValue(VelmoraDriverDAC::DacAmplitude, 2.0);
    document.dac().setValue(VelmoraDriverDAC::DacOffset, 0.5);
    QCOMPARE(VelmoraConfigurationFile::save(dir.filePath("sine.vmc"), document), QString());
    const QString csv = dir.filePath("sine.csv");
    // The file's DAC settings reach the instrument through --config; with --stats, the output has
    // three lines: a first line, then one line for each of the two channels.
    const Run r = run({"measure", "--config", dir.filePath("sine.vmc"), "--samples", "2000",
                       "--period", "1 ms", "--channels", "adc1,quad1", "--stats", "--csv", csv});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.lines().size(), 3);
    const QStringList adc = r.lines().at(1).split('\t');
    // The channel name plus six key=value fields; QMap returns its keys sorted, so the expected
    // list below is in alphabetical order.
    QCOMPARE(adc.size(), 7);
    QCOMPARE(adc.at(0), QString("ADC 1"));
    QMap<QString, QString> values;
    for (const QString& field : adc.mid(1)) {
        const int equals = field.indexOf('=');
        QVERIFY2(equals > 0, qPrintable(field));
        values.insert(field.left(equals), field.mid(equals + 1));
    }
    QCOMPARE(values.keys(), (QStringList{"frequency", "max", "mean", "min", "pp", "rms"}));
    // The ADC's quantisation and the sampled peaks: within a percent.
    const auto near = [&](const QString& name, double expected) {
        const double value = values.value(name).toDouble();
        QVERIFY2(qAbs(value - expected) <= 0.01 * qAbs(expected),
                 qPrintable(QString("%1=%2, expected %3").arg(name).arg(value).arg(expected)));
    };
    near("frequency", 10.0);
    // An offset of 0.5 and an amplitude of 2 give min −1.5, max 2.5, a peak-to-peak of 4 and a
    // mean of 0.5; rms is √(0.5² + 2²/2) = √2.25 = 1.5.
    near("min", -1.5);
    near("max", 2.5);
    near("pp", 4.0);
    near("mean", 0.5);
    near("rms", std::sqrt(0.25 + 2.0));
    // The encoder turns steadily: no period, an empty frequency.
    const QStringList quadrature = r.lines().at(2).split('\t');
    QCOMPARE(quadrature.at(0), QString("Quadrature 1"));
    QCOMPARE(quadrature.last(), QString("frequency="));
}

void TestCli::measureReportsFailures()
{
    TestBus bus;
    auto instrument = bus.plug();
    QTemporaryDir dir;
    // Every byte from the instrument arrives corrupted: nothing can be read back or measured.
    Firmware::withFirmware(*instrument, [](Firmware& f) { f.corruptNextBytes(100000); });
    const Run r = run({"measure", "--samples", "20", "--period", "1 ms", "--channels", "adc1",
                       "--timeout", "3", "--csv", dir.filePath("x.csv")});
    QCOMPARE(r.code, 1);
    QVERIFY(!r.err.isEmpty());
    QVERIFY(!QFile::exists(dir.filePath("x.csv")));
}

// A run of 1000 s with a 1 s limit: the stop must reach the instrument before the connection
// closes, or it goes on acquiring.
void TestCli::measureThatTimesOutStopsTheInstrument()
{
    TestBus bus;
    auto instrument = bus.plug();
    QTemporaryDir dir;
    const Run r = run({"measure", "--samples", "1000", "--period", "1 s", "--channels", "adc1",
                       "--timeout", "1", "--csv", dir.filePath("x.csv")});
    QCOMPARE(r.code, 1);
    QVERIFY(r.err.contains("did not finish within 1 s"));
    // The variables start at the failing values, so the checks also fail if the callback never
    // runs.
    bool acquiring = true;
    int stops = 0;
    Firmware::withFirmware(*instrument, [&](Firmware& f) {
        acquiring = f.isAcquiring();
        for (const auto& frame : f.receivedRequests())
            stops += frame.code() == VelmoraDriverCommRequest::StopAcquisition ? 1 : 0;
    });
    QVERIFY(!acquiring);
    QVERIFY(stops >= 1);
}

void TestCli::recordRunsBackToBack()
{
    TestBus bus;
    auto instrument = bus.plug();
    QTemporaryDir dir;
    const QString csv = dir.filePath("long.csv");
    // Three runs of 300 samples give 900 rows plus a header, hence 901; progress goes to standard
    // error as whole lines, so it reads well in a log.
    const Run r = run({"record", "--runs", "3", "--samples", "300", "--period", "1 ms",
                       "--channels", "adc1,event1", "--csv", csv});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QString("900 samples per channel in 3 complete runs on 2 channels written to "
                            "%1\n")
                        .arg(csv));
    // Progress into a log: whole lines, no carriage returns.
    QVERIFY(!r.err.contains('\r'));
    QVERIFY(r.err.contains("recording: 3 complete runs, 900 samples per channel"));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 901);
    QCOMPARE(rows.first(), QString("Index, ADC 1 X, ADC 1 Y, Events 1 X, Events 1 Y"));
    double last = -1;
    for (int k = 1; k < rows.size(); ++k) {
        const QStringList fields = rows.at(k).split(", ");
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields.at(0).toInt(), k - 1);
        // The time column must rise strictly across the whole file, so the times of each later run
        // continue after the previous run instead of starting again from zero.
        QVERIFY(fields.at(1).toDouble() > last);
        last = fields.at(1).toDouble();
    }
    // The configuration beside it makes the recording again.
    VelmoraDocument beside;
    // The configuration is saved beside the CSV under the same base name; adc1 and event1 show up
    // as the channel mask 1 | 16, so here adc1 is bit 0 and event1 is bit 4.
    QCOMPARE(VelmoraConfigurationFile::load(dir.filePath("long.vmc"), &beside), QString());
    QCOMPARE(beside.sampling().value(VelmoraDriverSampling::SampleCount).toInt(), 300);
    QCOMPARE(
        beside.inputInterface().value(VelmoraDriverInputInterface::AcquisitionChannels).toInt(),
        1 | 16);
    bool acquiring = true;
    Firmware::withFirmware(*instrument, [&](Firmware& f) { acquiring = f.isAcquiring(); });
    QVERIFY(!acquiring);
}

void TestCli::recordStopsCleanlyOnSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// The binary with its own virtual instrument on the real clock: the signal comes while a run is
// going, the file is complete up to the last block and the exit status is 0.
void TestCli::recordStopsCleanlyOnSignals()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString csv = dir.filePath("interrupted.csv");
    QProcess cli;
    cli.start(QStringLiteral(VELMORA_CLI_BINARY),
              {"--simulate", "record", "--samples", "200", "--period", "1 ms", "--channels", "adc1",
               "--csv", csv});
    QVERIFY(cli.waitForStarted(30000));
    // Two runs complete, then the signal.
    QString progress;
    // readAllStandardError empties the process buffer on every call, so the text is collected into
    // progress until the second completed run is reported.
    QVERIFY(QTest::qWaitFor(
        [&] {
            progress += QString::fromUtf8(cli.readAllStandardError());
            return progress.contains("2 complete runs");
        },
        30000));
    ::kill(pid_t(cli.processId()), signal);
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 0);
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    QVERIFY(out.contains("written to " + csv));
    const qint64 rowsTold = out.section(' ', 0, 0).toLongLong();
    // At least two runs of 200 samples were complete before the signal, so the reported row count
    // is at least 400.
    QVERIFY(rowsTold >= 400);
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.endsWith('\n'));
    const QList<QByteArray> lines = bytes.split('\n');
    // split leaves the header and an empty last element after the final newline, so the line count
    // is the data row count plus two.
    QCOMPARE(qint64(lines.size() - 2), rowsTold); // the header, and nothing after the last newline
    // The last row has all three fields (index, ADC 1 X, ADC 1 Y), so no row was cut off partway.
    QCOMPARE(lines.at(lines.size() - 2).split(',').size(), 3);
}

void TestCli::recordReconnectsAcrossAReplug_data()
{
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("back in time") << true;
    QTest::newRow("not back") << false;
}

// Half a second into the first run the instrument leaves the bus; it comes back, powered off, a
// second later (or not at all).
void TestCli::recordReconnectsAcrossAReplug()
{
    QFETCH(bool, comesBack);
    TestBus bus;
    auto instrument = bus.plug();
    std::shared_ptr<sim::VirtualInstrument> fresh;
    // These single-shot timers can only fire while run() is executing, so the test relies on the
    // record command processing Qt events; the replacement is a newly made instrument, not the one
    // that was removed.
    QTimer::singleShot(500, [&] { bus.bus->unplug(instrument); });
    if (comesBack) {
        QTimer::singleShot(1500, [&] {
            fresh = sim::makeStrovak();
            // Switching off pacing makes the replacement answer without real-time delays.
            fresh->setPaced(false);
            bus.bus->plug(fresh);
        });
    }
    QTemporaryDir dir;
    const QString csv = dir.filePath("replug.csv");
    // --reconnect lets the recording survive the unplug; the 6 s timeout limits how long the tool
    // waits for the device to come back.
    const Run r = run({"record", "--reconnect", "--runs", "2", "--samples", "1000", "--period",
                       "1 ms", "--channels", "adc1,event1", "--timeout", "6", "--csv", csv});
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.endsWith('\n'));
    const QStringList rows = QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
    double last = -1;
    for (int k = 1; k < rows.size(); ++k) {
        const QStringList fields = rows.at(k).split(", ");
        QCOMPARE(fields.size(), 5);
        // The time column must keep rising even across the cut, whether or not the instrument
        // returns.
        QVERIFY(fields.at(1).toDouble() > last);
        last = fields.at(1).toDouble();
    }
    QVERIFY(r.err.contains("the instrument went away"));
    // If the instrument never returns, the run fails with code 1, but the rows recorded before the
    // cut stay in the file.
    if (!comesBack) {
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains("did not come back in time"));
        QVERIFY(rows.size() > 1);
        return;
    }
    QCOMPARE(r.code, 0);
    QVERIFY(r.err.contains("reconnected and restored the configuration"));
    QVERIFY(r.out.contains("in 2 complete runs"));
    // Two whole runs after the cut one, in the one file.
    QVERIFY(rows.size() - 1 >= 2000);
    const qint64 told = r.out.section(' ', 0, 0).toLongLong();
    QCOMPARE(qint64(rows.size() - 1), told);
    // The configuration reached the instrument that came back.
    QByteArray inputs;
    // The replacement instrument must hold the input settings saved beside the CSV, which shows
    // the configuration was sent again after reconnecting.
    Firmware::withFirmware(*fresh,
                           [&](Firmware& f) { inputs = f.block(Firmware::Block::InputInterface); });
    VelmoraDocument beside;
    QCOMPARE(VelmoraConfigurationFile::load(dir.filePath("replug.vmc"), &beside), QString());
    QCOMPARE(inputs, beside.inputInterface().toBytes());
}

// As the README shows it: straight into the package folder of a fresh home.
void TestCli::packageMakerCreatesItsFolder()
{
    QTemporaryDir dir;
    // None of the folders under the temporary directory exist yet, so the maker succeeds only if
    // it creates the whole path itself.
    const QString target = dir.filePath("home/.local/share/Halvicor/Velmora/000301.pkg");
    QProcess maker;
    maker.start(QStringLiteral(VELMORA_MAKE_PACKAGE_BINARY),
                {"--sample-image", "4", "3", "1", "2026-12-01", target});
    QVERIFY(maker.waitForFinished(30000));
    QCOMPARE(maker.exitCode(), 0);
    QVERIFY(QFileInfo(target).size() > 0);
}

void TestCli::binaryWithSimulatedInstrument()
{
    QProcess cli;
    // With --simulate, the binary lists exactly one virtual instrument, with the same fields as
    // the in-process list.
    cli.start(QStringLiteral(VELMORA_CLI_BINARY), {"--simulate", "list"});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(cli.readAllStandardOutput()),
             QString("0\tQXah00301\tStrovak-u\tsupported\tfree\n"));
}

void TestCli::firmwareUpdateRefusals_data()
{
    // An empty hexText means no package file is written, which tests a package path that does not
    // exist.
    QTest::addColumn<QByteArray>("hexText"); // empty: no package file
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("message");
    const QByteArray image = makeHexText(makeSampleImage(2, 256, 1));
    QTest::newRow("declined without a terminal")
        << image << false << "The firmware on the target device must be updated.";
    // This HEX text holds only an end-of-file record, so the image has no data to flash.
    QTest::newRow("empty image") << QByteArray(":00000001FF\r\n") << true
                                 << "The firmware image is empty.";
    QTest::newRow("no such file") << QByteArray() << true << "cannot read";
}

void TestCli::firmwareUpdateRefusals()
{
    QFETCH(QByteArray, hexText);
    QFETCH(bool, yes);
    QFETCH(QString, message);
    TestBus bus;
    auto instrument = bus.plug();
    // Giving the simulated instrument firmware version 0.9 makes it ask for the 1.0 package
    // written below, so every refusal happens on an update that would otherwise proceed.
    sim::VirtualBootloaderFirmware::withBootloader(*instrument,
                                                   [](sim::VirtualBootloaderFirmware& firmware) {
                                                       sim::VirtualSignature signature;
                                                       QVERIFY(firmware.signature(&signature));
                                                       signature.firmwareMinor = 9;
                                                       signature.firmwareMajor = 0;
                                                       firmware.setSignature(signature);
                                                   });
    QTemporaryDir dir;
    const QString package = dir.filePath("000301.pkg");
    if (!hexText.isEmpty()) {
        QFile file(package);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeFirmwarePackageFile(1, 0, QDate(2024, 5, 1), hexText));
    }
    QStringList args{"firmware-update", package};
    if (yes)
        args << "--yes";
    // Each refusal must end with code 1 and the expected message, print no new firmware version,
    // and never erase a flash page.
    const Run r = run(args);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(!r.out.contains("firmware-version"));
    sim::VirtualBootloaderFirmware::withBootloader(*instrument,
                                                   [](sim::VirtualBootloaderFirmware& firmware) {
                                                       QCOMPARE(firmware.flash().eraseCount(), 0);
                                                   });
}

void TestCli::firmwareUpdateThroughTheBinary()
{
    QTemporaryDir dir;
    const QString package = dir.filePath("update.pkg");
    QFile file(package);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        makeFirmwarePackageFile(1, 0, QDate(2024, 5, 1), makeHexText(makeSampleImage(4, 256, 3))));
    file.close();

    QProcess cli;
    // --simulate-firmware 0.9 starts the virtual instrument on an older version than the 1.0
    // package, so the update runs fully; the longer wait leaves time for the page writes.
    cli.start(QStringLiteral(VELMORA_CLI_BINARY),
              {"--simulate", "--simulate-firmware", "0.9", "firmware-update", package, "--yes"});
    QVERIFY(cli.waitForFinished(60000));
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    QVERIFY2(cli.exitCode() == 0, qPrintable(cli.readAllStandardError()));
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.contains("The target device requires new firmware."));
    QVERIFY(lines.contains("Uploading new firmware."));
    QVERIFY(lines.contains("pages-written: 4/4"));
    QVERIFY(lines.contains("Update completed!"));
    // The last two lines report the version and the date taken from the package.
    QCOMPARE(lines.mid(lines.size() - 2),
             QStringList({"firmware-version: 1.0", "firmware-date: 2024-05-01"}));

    // A version that is not MAJOR.MINOR is a usage error.
    cli.start(QStringLiteral(VELMORA_CLI_BINARY),
              {"--simulate", "--simulate-firmware", "x", "list"});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 2);
}

// The GUI-less test main provides a QCoreApplication, which the timers and event waits above need.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
