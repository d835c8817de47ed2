// Recordings through the whole stack: the virtual instrument acquires on a clock the test moves,
// the runs are repeated by the sequencer and every sample goes to a CSV file by the recorder.
#include "support/TestBus.h"

#include "device/VelmoraApplicationTraits.h"
#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraDocument.h"
#include "sim/VirtualClock.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/PlotRunSequencer.h"
#include "stream/PlotStreamRecorder.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

using Firmware = sim::VirtualStrovakFirmware;
using Sampling = VelmoraDriverSampling;

// ADC 1 and events 1 of one virtual instrument, opened and configured as the program does.
struct Bench {
    TestBus bus;
    // The instrument is plugged with this clock, so its time moves only when runUntil advances it.
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    // Declared after bus and clock because members are initialized in declaration order and plug
    // uses both.
    std::shared_ptr<sim::VirtualInstrument> instrument =
        bus.plug("QXah00301", 0x11, "Strovak-u", clock);
    USBConnectionState state;
    VelmoraDocument document;
    std::shared_ptr<VelmoraRequestDispatcher> dispatcher =
        std::make_shared<VelmoraRequestDispatcher>();
    std::shared_ptr<VelmoraStreamInterpreter> interpreter =
        std::make_shared<VelmoraStreamInterpreter>();
    // The stream is declared before the sequencer and recorder, which take its address. Members
    // are destroyed in reverse order, so both are gone before the stream is.
    PlotUSBDataStream stream;
    PlotRunSequencer sequencer{&stream};
    PlotStreamRecorder recorder{&stream};
    // failures collects the text of each result the stream reports as failed; finished holds the
    // reason the sequencer last passed to its finished handler.
    QStringList failures;
    QString finished;

    // Any failed step returns early and leaves the rest unconfigured, so each test checks isOpen
    // before going on.
    explicit Bench(int samples = 200)
    {
        state.setTraits(std::make_shared<VelmoraApplicationTraits>());
        const auto devices = USBDriver::listDevices(true);
        if (devices.isEmpty() || !state.open(devices.first()).isSuccess())
            return;
        // The mask 1 | 16 matches the ids 1 and 16 that channels() gives the recorder.
        document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                                           1 | 16);
        document.sampling().setValue(Sampling::SampleCount, samples);
        document.sampling().setValue(Sampling::SamplePeriod, 8); // 1 ms
        // The input interface is sent to the instrument before the interpreter is configured from
        // the same document, so samples are decoded with the settings the instrument was given.
        auto write = std::make_shared<VelmoraDriverCommRequest>(
            VelmoraDriverCommRequest::WriteInputInterface);
        write->setData(document.inputInterface().toBytes());
        if (!state.driver().sendRequest(write).isSuccess())
            return;
        dispatcher->setContext(&document, &state);
        interpreter->setConfiguration(document.inputInterface(), document.analogMux(),
                                      document.sampling(), document.voltageRange(),
                                      document.userData());
        stream.setDispatcher(dispatcher);
        stream.setInterpreter(interpreter);
        stream.setFailureReporter([this](const USBResult& r) { failures.append(r.text()); });
        // Undone in the destructor; the destructor body runs before any member is destroyed, so
        // the stream still exists when it is unregistered.
        state.registerStreamReceiver(0, &stream);
        sequencer.setFinishedHandler([this](const QString& why) { finished = why; });
    }
    ~Bench() { state.unregisterStreamReceiver(0); }

    bool isOpen() const { return state.isOpen(); }

    // Stays false if withFirmware never calls the lambda.
    bool acquiring() const
    {
        bool running = false;
        Firmware::withFirmware(*instrument, [&](Firmware& f) { running = f.isAcquiring(); });
        return running;
    }

    // Moves the instrument's time on until the condition holds.
    bool runUntil(const std::function<bool()>& done, int steps = 400)
    {
        // Each step moves virtual time by 20 ms, then waits 5 ms of real time so queued events are
        // handled. With the default 400 steps that allows 8 s of instrument time before giving up.
        for (int i = 0; i < steps && !done(); ++i) {
            clock->advanceMs(20);
            QTest::qWait(5);
        }
        return done();
    }

    // The names give the header columns that rowsOf expects, "ADC 1 X" through "Events 1 Y".
    static QVector<PlotStreamRecorder::Channel> channels()
    {
        return {{QStringLiteral("ADC 1"), 1, false}, {QStringLiteral("Events 1"), 16, true}};
    }
};

// The rows of a recording, each split into its fields; every line must be whole.
QList<QStringList> rowsOf(const QString& path, bool* whole)
{
    QFile file(path);
    QList<QStringList> rows;
    *whole = file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    *whole = *whole && (bytes.isEmpty() || bytes.endsWith('\n'));
    const QStringList lines = QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
    for (int i = 0; i < lines.size(); ++i) {
        const QStringList fields = lines.at(i).split(", ");
        // Five fields: the index, then X and Y for each of the two channels. The header line is
        // checked too.
        if (fields.size() != 5)
            *whole = false;
        if (i > 0)
            rows.append(fields);
    }
    *whole = *whole && !lines.isEmpty() &&
             lines.first() == QLatin1String("Index, ADC 1 X, ADC 1 Y, Events 1 X, Events 1 Y");
    return rows;
}

// Index from 0 up, times strictly increasing in both channels.
bool continuing(const QList<QStringList>& rows)
{
    // Starting at -1 lets a first sample at time 0 pass the strictly-greater test.
    double last = -1.0;
    for (int r = 0; r < rows.size(); ++r) {
        const double time = rows.at(r).at(1).toDouble();
        // Column 3 must equal column 1, so both channels carry the same time in every row.
        if (rows.at(r).at(0).toLongLong() != r || !(time > last) ||
            rows.at(r).at(3) != rows.at(r).at(1))
            return false;
        last = time;
    }
    return true;
}

} // namespace

class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void threeRunsInOneFile();
    void stopEndsTheSequenceAndKeepsTheRows();
    void unwritablePathFails_data();
    void unwritablePathFails();
    void fullDiskStopsWithWholeRows();
    void unplugKeepsEverySampleBeforeIt();
};

void TestRecording::threeRunsInOneFile()
{
    Bench bench(200);
    QVERIFY(bench.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    // Opened before the sequencer starts, so the first run is recorded from its first sample.
    QVERIFY(bench.recorder.open(path, Bench::channels()));
    bench.sequencer.setRunLimit(3);
    QVERIFY(bench.sequencer.start(1));
    QVERIFY(bench.runUntil([&] { return !bench.sequencer.isActive(); }));
    QCOMPARE(bench.finished, QString("all runs done"));
    QCOMPARE(bench.sequencer.completedRuns(), 3);
    QVERIFY(bench.sequencer.lastGapSeconds() >= 0.0);
    QVERIFY(bench.failures.isEmpty());
    bench.recorder.close();

    bool whole = false;
    const QList<QStringList> rows = rowsOf(path, &whole);
    QVERIFY(whole);
    // Three runs of 200 samples each gives 600 rows.
    QCOMPARE(rows.size(), 600);
    QCOMPARE(bench.recorder.rowCount(), 600);
    // Checked after close, so every buffered row must already be on disk.
    QCOMPARE(bench.recorder.fileSize(), QFileInfo(path).size());
    QVERIFY(continuing(rows));
    // Within a run the samples are 1 ms apart; a new run starts no earlier than one period after
    // the last sample of the one before.
    for (int r = 1; r < rows.size(); ++r) {
        const double step = rows.at(r).at(1).toDouble() - rows.at(r - 1).at(1).toDouble();
        // Rows 200 and 400 are the first samples of the second and third runs, where a gap longer
        // than 1 ms is allowed.
        if (r % 200 == 0)
            QVERIFY(step >= 0.001 - 1e-9);
        else
            QVERIFY(qAbs(step - 0.001) < 1e-9);
    }
    // After the last run the firmware must no longer be acquiring.
    QVERIFY(!bench.acquiring());
}

void TestRecording::stopEndsTheSequenceAndKeepsTheRows()
{
    Bench bench(1000);
    QVERIFY(bench.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath("stopped.csv");
    QVERIFY(bench.recorder.open(path, Bench::channels()));
    QVERIFY(bench.sequencer.start(1)); // no limit
    QVERIFY(bench.runUntil(
        [&] { return bench.sequencer.completedRuns() >= 1 && bench.recorder.rowCount() > 1200; }));
    bench.sequencer.stop();
    QVERIFY(bench.runUntil([&] { return !bench.sequencer.isActive(); }));
    QCOMPARE(bench.finished, QString("stopped"));
    // Stopping the firmware can lag behind the sequencer, so this waits in real time.
    QVERIFY(QTest::qWaitFor([&] { return !bench.acquiring(); }));
    bench.recorder.close();
    bool whole = false;
    const QList<QStringList> rows = rowsOf(path, &whole);
    QVERIFY(whole);
    QCOMPARE(qint64(rows.size()), bench.recorder.rowCount());
    // Fewer than 2000 rows shows the stop cut the second run short.
    QVERIFY(rows.size() > 1200 && rows.size() < 2000);
    QVERIFY(continuing(rows));
}

void TestRecording::unwritablePathFails_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing folder") << "no/such/folder/run.csv";
    // The temporary directory itself, which cannot be opened as a file.
    QTest::newRow("a folder") << ".";
}

void TestRecording::unwritablePathFails()
{
    QFETCH(QString, relative);
    Bench bench;
    QVERIFY(bench.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath(relative);
    QVERIFY(!bench.recorder.open(path, Bench::channels()));
    QVERIFY(bench.recorder.errorString().startsWith("Unable to write the recording to "));
    QVERIFY(!bench.recorder.isOpen());
    // A failed open must leave no file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    // Nothing listens to the stream for it.
    bench.sequencer.setRunLimit(1);
    // The sequencer still runs; rowCount staying 0 shows the recorder took nothing from it.
    QVERIFY(bench.sequencer.start(1));
    QVERIFY(bench.runUntil([&] { return !bench.sequencer.isActive(); }));
    QCOMPARE(bench.recorder.rowCount(), 0);
}

// The file may not grow beyond a few kilobytes, as on a full disk: the recording stops with a
// message, and what is in the file is whole rows.
void TestRecording::fullDiskStopsWithWholeRows()
{
    Bench bench(1000);
    QVERIFY(bench.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath("full.csv");
    QVERIFY(bench.recorder.open(path, Bench::channels()));
    QString failure;
    bench.recorder.setFailureHandler([&](const QString& reason) {
        failure = reason;
        // Stopping the sequencer here is what lets runUntil end once a write fails.
        bench.sequencer.stop();
    });
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // A soft limit of 20000 bytes, well below what 1000-sample runs would write.
    limited.rlim_cur = 20000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QVERIFY(bench.sequencer.start(1));
    const bool ended = bench.runUntil([&] { return !bench.sequencer.isActive(); });
    // The limit and handler are restored before any check, since a failing QVERIFY returns from
    // the test at once.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(ended);
    QVERIFY(failure.startsWith("Unable to write the recording to " +
                               QFileInfo(path).absoluteFilePath()));
    QCOMPARE(bench.recorder.errorString(), failure);
    QVERIFY(!bench.recorder.isOpen());
    bool whole = false;
    const QList<QStringList> rows = rowsOf(path, &whole);
    QVERIFY(whole);
    QVERIFY(!rows.isEmpty());
    QCOMPARE(qint64(rows.size()), bench.recorder.rowCount());
    // No byte past the limit may have reached the file.
    QVERIFY(QFileInfo(path).size() <= 20000);
    QVERIFY(continuing(rows));
    QVERIFY(QTest::qWaitFor([&] { return !bench.acquiring(); }));
}

void TestRecording::unplugKeepsEverySampleBeforeIt()
{
    // What the stream delivered, to compare the file with; outlives the bench's stream.
    struct Witness : PlotUSBDataStream::IStreamClient {
        QVector<QPointF> points;
        void dataDelivered(PlotChannelBuffer& buffer) override { points += buffer.takePoints(); }
        void updated() override {}
        void streamGone() override {}
        QVector<QPointF> processedPoints() const override { return points; }
    } witness;
    Bench bench(1000);
    QVERIFY(bench.isOpen());
    QTemporaryDir dir;
    const QString path = dir.filePath("unplugged.csv");
    QVERIFY(bench.recorder.open(path, Bench::channels()));
    // The witness takes channel 1 from the same stream as the recorder, so both see the same
    // samples.
    bench.stream.addClient(&witness, 1, false);
    QVERIFY(bench.sequencer.start(1));
    QVERIFY(bench.runUntil([&] { return witness.points.size() > 300; }));
    bench.bus.bus->unplug(bench.instrument);
    // Lets the state notice the unplugged device; the next line checks it has closed.
    bench.state.onTimeout();
    QVERIFY(!bench.state.isOpen());
    // As the main window does when the connection has gone.
    bench.stream.connectionChanged(false);
    QVERIFY(!bench.sequencer.isActive());
    QCOMPARE(bench.finished, QString("the run ended early"));
    bench.recorder.close();
    // Removed before the stream is destroyed with the bench, so the stream keeps no pointer to the
    // witness.
    bench.stream.removeClient(&witness);
    bool whole = false;
    const QList<QStringList> rows = rowsOf(path, &whole);
    QVERIFY(whole);
    // Every sample delivered before the unplug is in the file, in the same order and with the same
    // times.
    QCOMPARE(rows.size(), witness.points.size());
    for (int r = 0; r < rows.size(); ++r)
        QCOMPARE(rows.at(r).at(1).toDouble(), witness.points.at(r).x());
}

QTEST_MAIN(TestRecording)
#include "test_recording.moc"
