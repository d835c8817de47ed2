// The zero-offset calibration against the virtual instrument, through the main window's own
// dispatcher, data stream and interpreter and the protocol thread. The instrument's analog inputs
// are grounded on its bench, so each reads its front end's zero error with noise.
#include "support/TestBus.h"

#include "app/VelmoraCalibrateDialog.h"
#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "device/VelmoraDriverCommRequest.h"
#include "sim/VirtualAcquisition.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

using Firmware = sim::VirtualStrovakFirmware;

// Upper bound for each QTRY wait that spans a whole calibration run of 35 measurements, far above
// QTRY's default timeout of five seconds.
constexpr int RunTimeoutMs = 60000;
// A stored offset may miss the applied one by its truncation to tenths and by the noise left in
// the mean of 100 samples (about 0.05 counts at worst, with one conversion per sample).
constexpr double OffsetTolerance = 0.1 + 0.25;

// The period indices a calibration measures; index 3 is skipped and shown in the table as the mean
// of 2 and 4. Two channels and 7 ranges give 2 × 7 × 5 = 70 offsets, two per measurement, hence 35
// measurements.
const int CalibratedPeriods[] = {0, 1, 2, 4, 5};

// The blocks a calibration borrows, as the user had them.
struct UserBlocks {
    // The sampling block as bytes. It is copied at construction, so later edits to the document
    // leave a snapshot unchanged.
    QByteArray sampling;
    QByteArray mux;
    QByteArray ranges;
    QByteArray inputs;
    bool peakPeak = false;
    bool sweep = false;

    // Snapshots the four blocks the calibration replaces. Tests take one before the dialog runs
    // and compare it with a fresh one afterwards to prove the user's configuration came back.
    explicit UserBlocks(const VelmoraDocument& document)
        : sampling(document.sampling().toBytes())
        , mux(document.analogMux().toBytes())
        , ranges(document.voltageRange().toBytes())
        , inputs(document.inputInterface().toBytes())
        , peakPeak(document.sampling().value(VelmoraDriverSampling::PeakPeakActive).toBool())
        , sweep(document.sampling().value(VelmoraDriverSampling::SweepActive).toBool())
    {
    }

    bool operator==(const UserBlocks& other) const
    {
        // Equal only when all four byte blocks and both flags match.
        return sampling == other.sampling && mux == other.mux && ranges == other.ranges &&
               inputs == other.inputs && peakPeak == other.peakPeak && sweep == other.sweep;
    }
};

// An earlier calibration: every offset half a count, nothing like what the front end has.
QByteArray earlierCalibration()
{
    // Fills every calibrated cell, 2 channels × 7 ranges × 5 periods, with 0.5; period index 3
    // keeps its default.
    VelmoraDriverUserData userData;
    for (int channel = 0; channel < 2; ++channel) {
        for (int range = 0; range < 7; ++range) {
            for (const int period : CalibratedPeriods)
                userData.setZeroOffset(channel, range, period, 0.5);
        }
    }
    // These bytes go into the instrument before connecting, so the read-back on connect puts the
    // same calibration in the document.
    return userData.toBytes();
}

// Stops the stream when it arms for the given time, as another part of the program might.
class StopOnArming : public PlotUSBDataStream::IStateObserver
{
public:
    // Registers itself on construction and unregisters in the destructor, so the stream must
    // outlive it.
    StopOnArming(PlotUSBDataStream& stream, int armings)
        : m_stream(stream)
        , m_left(armings)
    {
        m_stream.addStateObserver(this);
    }
    ~StopOnArming() override { m_stream.removeStateObserver(this); }

    void stateChanged(int state) override
    {
        // The pre-decrement counts armings. With armings 4, the first three take m_left to 3, 2
        // and 1, and the fourth reaches 0 and stops the stream. Later armings take it below zero,
        // so it stops only once.
        if (state == PlotUSBDataStream::Armed && --m_left == 0)
            m_stream.stop();
    }
    void streamDestroyed(PlotUSBDataStream*) override {}

private:
    PlotUSBDataStream& m_stream;
    int m_left;
};

// Keeps the points of one channel.
class Series : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> points;
    // Moves the buffer's points out and appends them, so points holds everything delivered since
    // the last clear.
    void dataDelivered(PlotChannelBuffer& buffer) override { points += buffer.takePoints(); }
    void updated() override {}
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return points; }
};

// The main window connected to one grounded virtual instrument that holds an earlier
// calibration, with a user configuration unlike the calibration's.
struct App {
    // Members initialize in declaration order. The bus must exist before plug(), and tab and
    // document read the window, so they must stay below it.
    TestBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument = bus.plug();
    VelmoraMainWindow window;
    VelmoraHomeTab* tab = window.homeTab();
    VelmoraDocument& document = window.document();

    App()
    {
        // The earlier calibration and the grounded inputs are set before the window sees the
        // instrument, so the first connect reads them back.
        firmware([](Firmware& f) {
            f.setBlock(Firmware::Block::UserData, earlierCalibration());
            f.setAnalogInputGrounded(0, true);
            f.setAnalogInputGrounded(1, true);
        });
        window.show();
        // Refreshes the device list, so connectFirst finds the plugged instrument at index 0.
        window.connectionState().onTimeout();
    }

    void firmware(const std::function<void(Firmware&)>& f)
    {
        // A failing QVERIFY returns only from this helper. The failure is recorded, but the
        // calling test carries on.
        QVERIFY(Firmware::withFirmware(*instrument, f));
    }

    // Reads one block straight from the firmware, bypassing the protocol. It stays empty if the
    // firmware cannot be reached.
    QByteArray instrumentBlock(Firmware::Block block)
    {
        QByteArray bytes;
        firmware([&](Firmware& f) { bytes = f.block(block); });
        return bytes;
    }

    bool connectFirst()
    {
        // Reads the open state right after the click, without waiting.
        tab->deviceList()->setCurrentIndex(0);
        QTest::mouseClick(tab->connectButton(), Qt::LeftButton);
        return window.connectionState().isOpen();
    }

    // Every read-back sent so far has come in.
    void settle()
    {
        // Polls, up to QTRY's default timeout, until the dispatcher would accept another
        // ReadExtModules.
        QTRY_VERIFY(
            window.dispatcher()->canSend(&document, VelmoraDriverCommRequest::ReadExtModules));
    }

    // ADC 1 peak-peak, ADC 2 on its log-current module, ranges 2 and 5, only the first encoder
    // and event counter acquired; then the sample widget's settings, which stay in the program
    // until a measurement starts.
    void configureAsUser()
    {
        QVERIFY(connectFirst());
        settle();
        document.analogMux().setValue(VelmoraDriverAnalogMUX::Adc1Mode, 2);
        document.analogMux().setValue(VelmoraDriverAnalogMUX::Adc2Mux, 2);
        document.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc1Range, 2);
        document.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc2Range, 5);
        document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                                           VelmoraDriverInputInterface::AcquireQuadrature1 |
                                               VelmoraDriverInputInterface::AcquireEvent1);
        // Only the mux, range and input blocks are uploaded here. settle waits for their
        // read-back, so the instrument and the document agree before any snapshot.
        document.upload(*window.dispatcher());
        settle();
        // Set after the upload and never sent, so these live only in the document and the restore
        // must bring them back from memory.
        document.sampling().setValue(VelmoraDriverSampling::SampleCount, 2500);
        document.sampling().setValue(VelmoraDriverSampling::SamplePeriod, 12);
        document.sampling().setValue(VelmoraDriverSampling::Trigger, 1);
        // The sampling block must report peak-peak after these edits, so a snapshot's peakPeak
        // flag is true and a run that clears it is caught.
        QVERIFY(document.sampling().value(VelmoraDriverSampling::PeakPeakActive).toBool());
    }

    // The instrument holds the user's blocks: they were uploaded again.
    void verifyInstrumentHoldsUserBlocks()
    {
        // The sampling block is not compared, because it stays in the program; UserBlocks checks
        // it instead.
        QCOMPARE(instrumentBlock(Firmware::Block::AnalogMux), document.analogMux().toBytes());
        QCOMPARE(instrumentBlock(Firmware::Block::VoltageRanges),
                 document.voltageRange().toBytes());
        QCOMPARE(instrumentBlock(Firmware::Block::InputInterface),
                 document.inputInterface().toBytes());
    }
};

} // namespace

class TestCalibrateDialog : public QObject
{
    Q_OBJECT

private slots:
    // Registers the compiled-in resources once for all test functions.
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    // Runs before each test function and empties the stored settings, so no test sees another's.
    void init() { QSettings("Halvicor", "Velmora").clear(); }
    void offsetTable();
    void wholeRunStoresMeasuredOffsets();
    void calibratedGroundedInputReadsZero();
    void closeDuringRunRestores_data();
    void closeDuringRunRestores();
    void measurementCutShortStoresNothing();
    void refusedStoreIsReported();
    void refusedSettingStopsTheRun();
    void busyStreamIsLeftAlone();
    void unplugDuringRunRestoresTheDocument();
};

void TestCalibrateDialog::offsetTable()
{
    VelmoraDriverUserData userData;
    // Stored truncated to tenths, so the table shows 12.3.
    userData.setZeroOffset(0, 0, 0, 12.34); // a sum of 1234 over 100 samples
    userData.setZeroOffset(0, 0, 2, 2.0);
    userData.setZeroOffset(0, 0, 4, 4.1);
    // Truncation goes toward zero: -1.27 shows as -1.2, not -1.3.
    userData.setZeroOffset(1, 6, 5, -1.27);
    const QStringList lines = VelmoraCalibrateDialog::offsetTable(userData).split('\n');
    // The lines are a header, one row per channel and range (2 × 7), and an empty string after the
    // final newline.
    QCOMPARE(lines.size(), 1 + 14 + 1);
    QCOMPARE(lines.at(0), QString("\t\t2u\t5u\t10u\t20u\t50u\t100u"));
    // Period index 3 is not measured: the mean of 2 and 4.
    QCOMPARE(lines.at(1), QString("ADC1-0  \t12.3\t0.0\t2.0\t3.0\t4.1\t0.0\t"));
    // A row with nothing set shows 0.0 in every column, the interpolated one included.
    QCOMPARE(lines.at(7), QString("ADC1-6  \t0.0\t0.0\t0.0\t0.0\t0.0\t0.0\t"));
    // The last row is ADC 2 on range 6; the -1.27 set for period 5 sits in its last column.
    QCOMPARE(lines.at(14), QString("ADC2-6  \t0.0\t0.0\t0.0\t0.0\t0.0\t-1.2\t"));
    QCOMPARE(lines.at(15), QString());
}

void TestCalibrateDialog::wholeRunStoresMeasuredOffsets()
{
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray earlier = app.instrumentBlock(Firmware::Block::UserData);
    // The connect already read the earlier calibration back into the document.
    QCOMPARE(app.document.userData().toBytes(), earlier);

    // The dialog works through the main window's own dispatcher, stream and interpreter, and is
    // parented to the home tab.
    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QString("Global Settings"));
    QCOMPARE(dialog.runButton()->text(), QString("Run calibration"));
    QCOMPARE(dialog.offsetLabel()->text(),
             VelmoraCalibrateDialog::offsetTable(app.document.userData()));

    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    // The click starts the run at once: it is running, the button is disabled and the first
    // message is shown, all before any wait.
    QVERIFY(dialog.isRunning());
    QVERIFY(!dialog.runButton()->isEnabled());
    QCOMPARE(dialog.messageLabel()->text(), QString("Measuring 1 of 35: range 0 at %1.")
                                                .arg(VelmoraDriverSampling::periodLabelOf(
                                                    VelmoraDriverUserData::CalibratedPeriods[0])));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRunning(), RunTimeoutMs);
    QCOMPARE(dialog.finishedMeasurements(), 35);
    QVERIFY(dialog.runButton()->isEnabled());
    // The success message depends on the user-data read-back, so settle before checking it.
    app.settle();
    // Said once the instrument's read-back confirms it.
    QCOMPARE(dialog.messageLabel()->text(),
             QString("70 zero offsets measured and stored in the instrument."));

    // 70 offsets, each within the noise of what the instrument's front end applies.
    const VelmoraDriverUserData& stored = app.document.userData();
    // The instrument holds exactly the document's table, and both differ from the earlier
    // 0.5-count one.
    QCOMPARE(app.instrumentBlock(Firmware::Block::UserData), stored.toBytes());
    QVERIFY(stored.toBytes() != earlier);
    int offsets = 0;
    for (int channel = 0; channel < 2; ++channel) {
        for (int range = 0; range < 7; ++range) {
            for (const int period : CalibratedPeriods) {
                const double found = stored.zeroOffset(channel, range, period);
                const double applied =
                    sim::VirtualAcquisition::zeroOffsetCounts(channel, range, period);
                // The tolerance works out as 0.1 counts of truncation plus 0.25 for noise, 0.35
                // counts either way.
                QVERIFY2(std::abs(found - applied) <= OffsetTolerance,
                         qPrintable(QString("ADC %1, range %2, period %3: found %4, applied %5")
                                        .arg(channel + 1)
                                        .arg(range)
                                        .arg(period)
                                        .arg(found)
                                        .arg(applied)));
                ++offsets;
            }
        }
    }
    QCOMPARE(offsets, 70);

    // The table shows them, period index 3 as the mean of 2 and 4.
    const QStringList lines = dialog.offsetLabel()->text().split('\n');
    QCOMPARE(lines.size(), 16);
    for (int row = 0; row < 14; ++row) {
        const int channel = row / 7;
        const int range = row % 7;
        // Splitting on tabs gives 8 fields: the label, six periods, and an empty one after the
        // trailing tab.
        const QStringList fields = lines.at(1 + row).split('\t');
        QCOMPARE(fields.size(), 8);
        QCOMPARE(fields.at(0), QString("ADC%1-%2  ").arg(channel + 1).arg(range));
        const auto entry = [&](int period) {
            // Table entries are in tenths of a count, hence the division by 10 below; value()
            // yields 0 for a missing index.
            return stored.zeroOffsetTable().value(channel).value(range).value(period);
        };
        QCOMPARE(fields.at(1), QString::number(entry(0) / 10.0, 'f', 1));
        // Field 4 is period index 3, the mean of entries 2 and 4: (e2 + e4) / 2 / 10, so the
        // division is by 20.
        QCOMPARE(fields.at(4), QString::number((entry(2) + entry(4)) / 20.0, 'f', 1));
        QCOMPARE(fields.at(6), QString::number(entry(5) / 10.0, 'f', 1));
        // An unmeasured cell reads 0.0, so this shows the interpolated column was filled from its
        // measured neighbours.
        QVERIFY(fields.at(4) != "0.0");
    }

    // The user's configuration is back in the document and in the instrument.
    QVERIFY(UserBlocks(app.document) == before);
    app.verifyInstrumentHoldsUserBlocks();
}

void TestCalibrateDialog::calibratedGroundedInputReadsZero()
{
    // There is no user configuration here; the calibration starts from whatever the connect read
    // back.
    App app;
    QVERIFY(app.connectFirst());
    app.settle();
    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRunning(), RunTimeoutMs);
    QCOMPARE(dialog.finishedMeasurements(), 35);
    // settle then waits for any pending read-back before the document is edited.
    dialog.close();
    app.settle();

    // Both grounded inputs on the 0.1 V range at 50 us, as the measurement tab would start it.
    VelmoraDocument& document = app.document;
    document.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc1Range, 6);
    document.voltageRange().setValue(VelmoraDriverAnalogVoltageRange::Adc2Range, 6);
    for (const int key : {VelmoraDriverAnalogMUX::Adc1Mux, VelmoraDriverAnalogMUX::Adc2Mux,
                          VelmoraDriverAnalogMUX::Adc1Mode, VelmoraDriverAnalogMUX::Adc2Mode})
        document.analogMux().setValue(key, 1);
    document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels, 3);
    document.upload(*app.window.dispatcher());
    app.settle();
    // Period index 4 is a calibrated one, so the correction uses a stored offset rather than the
    // interpolated index 3.
    document.sampling().setValue(VelmoraDriverSampling::SamplePeriod, 4);
    document.sampling().setValue(VelmoraDriverSampling::SampleCount, 400);
    document.sampling().setValue(VelmoraDriverSampling::Trigger, 0);

    Series adc1;
    Series adc2;
    PlotUSBDataStream& stream = app.window.dataStream();
    stream.addClient(&adc1, 1, false);
    stream.addClient(&adc2, 2, false);
    // Removes both clients on every exit path, including the early return that a failing QCOMPARE
    // or QVERIFY makes.
    auto cleanup = qScopeGuard([&] {
        stream.removeClient(&adc1);
        stream.removeClient(&adc2);
    });
    // The interpreter decodes with these blocks, and the user data among them carries the offsets
    // just stored.
    app.window.interpreter()->setConfiguration(document.inputInterface(), document.analogMux(),
                                               document.sampling(), document.voltageRange(),
                                               document.userData());
    stream.start(1);
    // With trigger 0 and 400 samples, the run ends by itself once all samples are in.
    QTRY_COMPARE_WITH_TIMEOUT(stream.state(), int(PlotUSBDataStream::Stopped), RunTimeoutMs);

    // Converts counts to volts; the offset tolerance in volts is 0.35 × 0.0000625, about 21.9 µV.
    const double voltsPerCount = 0.0000625;
    int channel = 0;
    for (const Series* series : {&adc1, &adc2}) {
        QCOMPARE(series->points.size(), 400);
        // The offset the simulated front end applies here, in volts. Below it must exceed 10 ×
        // 0.35 = 3.5 counts, about 219 µV, so a passing mean really shows the correction at work.
        const double uncorrected =
            sim::VirtualAcquisition::zeroOffsetCounts(channel, 6, 4) * voltsPerCount;
        double sum = 0;
        for (const QPointF& point : series->points) {
            // Each sample may stray by the simulated noise plus the offset tolerance and one more
            // tenth of a count.
            QVERIFY(std::abs(point.y()) <=
                    (sim::VirtualAcquisition::NoiseCounts + OffsetTolerance + 0.1) * voltsPerCount);
            sum += point.y();
        }
        const double mean = sum / series->points.size();
        // The mean over 400 samples must lie within 0.35 counts of zero.
        QVERIFY2(std::abs(mean) <= OffsetTolerance * voltsPerCount,
                 qPrintable(QString("ADC %1 reads %2 V, %3 V without the calibration")
                                .arg(channel + 1)
                                .arg(mean)
                                .arg(uncorrected)));
        // Without the calibration it would be far off.
        QVERIFY(std::abs(uncorrected) > 10 * OffsetTolerance * voltsPerCount);
        // Steps the channel index along with the series list: adc1 is channel 0 and adc2 is
        // channel 1.
        ++channel;
    }
}

void TestCalibrateDialog::closeDuringRunRestores_data()
{
    QTest::addColumn<bool>("escapeKey");
    QTest::newRow("escape key") << true;
    QTest::newRow("window closed") << false;
}

void TestCalibrateDialog::closeDuringRunRestores()
{
    // Both rows must end the run in the same way.
    QFETCH(bool, escapeKey);
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray earlier = app.instrumentBlock(Firmware::Block::UserData);
    const QByteArray documentEarlier = app.document.userData().toBytes();

    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    // Lets a few measurements finish, so the close lands mid-run with offsets already taken.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.finishedMeasurements() >= 3, RunTimeoutMs);
    QVERIFY(dialog.isRunning());
    // The one going on is the one after those finished.
    QVERIFY2(dialog.messageLabel()->text().startsWith(
                 QString("Measuring %1 of 35: range ").arg(dialog.finishedMeasurements() + 1)),
             qPrintable(dialog.messageLabel()->text()));
    // Mid-run the document holds the calibration's blocks.
    QVERIFY(!(UserBlocks(app.document) == before));

    // Escape on a QDialog goes through reject(); the other row uses close().
    if (escapeKey)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();
    // The document is restored during the close itself, with no wait.
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.isRunning());
    QVERIFY(UserBlocks(app.document) == before);
    // Partial offsets must not reach the document's user data.
    QCOMPARE(app.document.userData().toBytes(), documentEarlier);

    // The stream stops, the instrument gets the user's blocks back and keeps its calibration.
    QTRY_COMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
    // Once the stream has stopped, settle waits for the restore's read-backs before the instrument
    // is read.
    app.settle();
    QCOMPARE(app.instrumentBlock(Firmware::Block::UserData), earlier);
    QCOMPARE(app.document.userData().toBytes(), documentEarlier);
    QVERIFY(UserBlocks(app.document) == before);
    app.verifyInstrumentHoldsUserBlocks();
    // Fifty more milliseconds must complete no further measurement, so nothing keeps running after
    // the close.
    const int measured = dialog.finishedMeasurements();
    QTest::qWait(50);
    QCOMPARE(dialog.finishedMeasurements(), measured);
}

void TestCalibrateDialog::measurementCutShortStoresNothing()
{
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray earlier = app.instrumentBlock(Firmware::Block::UserData);

    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    // The fourth measurement is stopped before any sample of it arrives.
    StopOnArming stopper(app.window.dataStream(), 4);
    // The stopper is destroyed before the dialog, so it unregisters first. The run measures range
    // 0 at period indices 0, 1, 2 and then 4, so the fourth arming is range 0 at 50 us, as the
    // message says.
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRunning(), RunTimeoutMs);
    // The three measurements before the stop completed, yet their offsets are still discarded.
    QCOMPARE(dialog.finishedMeasurements(), 3);
    QCOMPARE(dialog.messageLabel()->text(),
             QString("The calibration was stopped: the measurement on range 0 at 50 us ended "
                     "after 0 of 100 samples. The instrument keeps its previous calibration."));
    QVERIFY(dialog.runButton()->isEnabled());

    app.settle();
    QCOMPARE(app.instrumentBlock(Firmware::Block::UserData), earlier);
    // The document's user data stays the earlier calibration, and the table shows it.
    QCOMPARE(app.document.userData().toBytes(), earlier);
    QCOMPARE(dialog.offsetLabel()->text(),
             VelmoraCalibrateDialog::offsetTable(app.document.userData()));
    QVERIFY(UserBlocks(app.document) == before);
    app.verifyInstrumentHoldsUserBlocks();
}

void TestCalibrateDialog::refusedStoreIsReported()
{
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray earlier = app.instrumentBlock(Firmware::Block::UserData);
    // The instrument is busy when the offsets come.
    app.firmware([](Firmware& f) { f.forceReplyCode(VelmoraDriverCommRequest::WriteUserData, 2); });

    // Reply code 2 on WriteUserData is the one the dialog reports below with the busy text.
    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRunning(), RunTimeoutMs);
    // All 35 measurements finish; only the store fails.
    QCOMPARE(dialog.finishedMeasurements(), 35);
    app.settle();
    QCOMPARE(dialog.messageLabel()->text(),
             QString("The instrument did not store the calibration (Target device is busy); it "
                     "keeps its previous one."));
    // The document and the table follow the instrument.
    QCOMPARE(app.instrumentBlock(Firmware::Block::UserData), earlier);
    // The document reverts to the instrument's table instead of keeping the offsets that were not
    // stored.
    QCOMPARE(app.document.userData().toBytes(), earlier);
    QCOMPARE(dialog.offsetLabel()->text(),
             VelmoraCalibrateDialog::offsetTable(app.document.userData()));
    QVERIFY(UserBlocks(app.document) == before);
}

void TestCalibrateDialog::refusedSettingStopsTheRun()
{
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray earlier = app.instrumentBlock(Firmware::Block::UserData);
    // The first range setting is refused: its measurements would run on another range.
    app.firmware([](Firmware& f) {
        // One refusal with reply code 2 on the first range write; later writes go through.
        Firmware::CommandFault fault;
        fault.replyCode = 2;
        fault.times = 1;
        f.setCommandFault(VelmoraDriverCommRequest::WriteAnalogVoltageRange, fault);
    });

    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &app.window.dataStream(),
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isRunning(), RunTimeoutMs);
    // The run stops before any measurement finishes.
    QCOMPARE(dialog.finishedMeasurements(), 0);
    QCOMPARE(dialog.messageLabel()->text(),
             QString("The calibration was stopped: the instrument did not take its settings "
                     "(Target device is busy). It keeps its previous calibration."));
    // The stream's stop may lag behind the dialog's message, so this polls.
    QTRY_COMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
    app.settle();
    QCOMPARE(app.instrumentBlock(Firmware::Block::UserData), earlier);
    QVERIFY(UserBlocks(app.document) == before);
    // Even after the refusal, the user's blocks are uploaded back.
    app.verifyInstrumentHoldsUserBlocks();
}

void TestCalibrateDialog::busyStreamIsLeftAlone()
{
    App app;
    app.configureAsUser();
    PlotUSBDataStream& stream = app.window.dataStream();
    // The user's measurement waits for its trigger.
    stream.start(1);
    // Trigger 1 from configureAsUser keeps the run waiting, so start returns already in the Armed
    // state.
    QCOMPARE(stream.state(), int(PlotUSBDataStream::Armed));
    const UserBlocks before(app.document);

    VelmoraCalibrateDialog dialog(&app.document, app.window.dispatcher(), &stream,
                                  app.window.interpreter(), app.tab);
    dialog.show();
    QTest::mouseClick(dialog.runButton(), Qt::LeftButton);
    // The refusal is immediate: the click never starts a run.
    QVERIFY(!dialog.isRunning());
    QCOMPARE(dialog.messageLabel()->text(),
             QString("A measurement is running. Stop it before running the calibration."));
    QVERIFY(UserBlocks(app.document) == before);
    // The dialog leaves the user's armed measurement untouched.
    QCOMPARE(stream.state(), int(PlotUSBDataStream::Armed));
    // Stops the run so it does not outlast the test's App.
    stream.stop();
}

void TestCalibrateDialog::unplugDuringRunRestoresTheDocument()
{
    App app;
    app.configureAsUser();
    const UserBlocks before(app.document);
    const QByteArray documentEarlier = app.document.userData().toBytes();
    QVERIFY(app.tab->calibrateButton());
    QVERIFY(app.tab->calibrateButton()->isEnabled());

    // The home tab runs the dialog modally: the test goes on inside it.
    bool reachedUnplug = false;
    // The calibrate click below blocks in the dialog's modal loop. This zero-delay timer fires
    // inside that loop and drives the dialog from there.
    QTimer::singleShot(0, [&] {
        // The dialog the home tab created, found as the active modal widget.
        auto* dialog = qobject_cast<VelmoraCalibrateDialog*>(QApplication::activeModalWidget());
        // Whatever fails below, the modal dialog must not stay open.
        auto closer = qScopeGuard([dialog] {
            // Rejecting ends the modal loop, so the click below returns even when a check in this
            // lambda failed and returned early.
            if (dialog && dialog->isVisible())
                dialog->reject();
        });
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), app.tab);
        QTest::mouseClick(dialog->runButton(), Qt::LeftButton);
        // QTRY spins the event loop, which lets the run progress inside the modal loop.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->finishedMeasurements() >= 2, RunTimeoutMs);
        QVERIFY(dialog->isRunning());
        // Forgets earlier traffic, so the last check sees only what the host sent after this
        // point.
        app.instrument->clearReceivedFromHost();
        app.bus.bus->unplug(app.instrument);
        // Runs the device check that finds the instrument gone; the next line expects the
        // connection closed by then.
        app.window.connectionState().onTimeout();
        QVERIFY(!app.window.connectionState().isOpen());
        reachedUnplug = true;
        // Losing the instrument closed the dialog.
        QVERIFY(!dialog->isVisible());
    });
    QTest::mouseClick(app.tab->calibrateButton(), Qt::LeftButton);
    // This is false when the lambda returned on a failed check before reaching the unplug.
    QVERIFY(reachedUnplug);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(UserBlocks(app.document) == before);
    QCOMPARE(app.document.userData().toBytes(), documentEarlier);
    // Nothing reached the unplugged instrument, so the restore touched only the document.
    QVERIFY(app.instrument->receivedFromHost().isEmpty());
}

// The calibrate button exists in developer mode only: the tests run the program with "-dev".
int main(int argc, char** argv)
{
    // Copies argv so "-dev" can be appended without writing into the original array.
    QVector<char*> arguments(argv, argv + argc);
    // A writable array, since argv holds char*; it lives until main returns.
    char dev[] = "-dev";
    arguments.append(dev);
    // QApplication takes argc by reference and requires argc and argv to stay valid for its
    // lifetime, so both are locals of main.
    int count = arguments.size();
    QApplication app(count, arguments.data());
    QStringList testArguments = app.arguments();
    // QTest's option parser does not know "-dev", so it is stripped before qExec sees the
    // arguments.
    testArguments.removeAll("-dev");
    TestCalibrateDialog test;
    return QTest::qExec(&test, testArguments);
}

#include "test_calibrate_dialog.moc"
