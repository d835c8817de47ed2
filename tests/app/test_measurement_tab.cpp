#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "app/VelmoraMeasurementSampleWidget.h"
#include "app/VelmoraMeasurementTab.h"
#include "app/VelmoraRecordingPanel.h"
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverDAC.h"
#include "document/VelmoraConfigurationFile.h"
#include "plot/Plot.h"
#include "plot/PlotQCustomPlot.h"
#include "plot/PlotSeries.h"
#include "plot/PlotStatisticsTable.h"
#include "plot/PlotTracer.h"
#include "plot/PlotTracerReading.h"
#include "sim/VirtualClock.h"
#include "sim/VirtualInstrument.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/PlotCsvExport.h"
#include "stream/PlotRunSequencer.h"
#include "stream/PlotStreamRecorder.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "ui/UIWidgetFor.h"
#include "usb/USBPacketStreamEvent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QToolButton>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

using Firmware = sim::VirtualStrovakFirmware;
using Sampling = VelmoraDriverSampling;
using Inputs = VelmoraDriverInputInterface;

// The main window with one virtual instrument whose time the test moves (so that a measurement
// of seconds takes no time), connected through the home tab.
struct App {
    TestBus bus;
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    std::shared_ptr<sim::VirtualInstrument> instrument =
        bus.plug("QXah00301", 0x11, "Strovak-u", clock);
    VelmoraMainWindow window;

    App()
    {
        window.show();
        window.connectionState().onTimeout();
    }

    // Connects through the home tab and shows the "Measurements" page.
    bool connect()
    {
        window.homeTab()->deviceList()->setCurrentIndex(0);
        QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
        if (!window.connectionState().isOpen() || !settle())
            return false;
        QTabBar* bar = window.tabWidget()->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->tabRect(window.tabWidget()->indexOf(tab())).center());
        return window.tabWidget()->currentWidget() == tab();
    }

    bool settle()
    {
        return QTest::qWaitFor([&] {
            return window.dispatcher()->canSend(&window.document(),
                                                VelmoraDriverCommRequest::ReadExtModules);
        });
    }

    VelmoraMeasurementTab* tab() const { return window.measurementTab(); }

    // Sends a configuration to the instrument the way a loaded file is sent.
    bool configure(int channels, int samples, int period, int trigger = Sampling::TriggerManually,
                   const std::function<void(VelmoraDocument&)>& more = {})
    {
        VelmoraDocument& document = window.document();
        document.inputInterface().setValue(Inputs::AcquisitionChannels, channels);
        if (more)
            more(document);
        document.upload(*window.dispatcher());
        if (!settle())
            return false;
        // The sampling block goes out with each start; the read-back brought the instrument's.
        // Assigned as a whole, as a loaded file does.
        VelmoraDriverSampling sampling = document.sampling();
        sampling.setValue(Sampling::SampleCount, samples);
        sampling.setValue(Sampling::SamplePeriod, period);
        sampling.setValue(Sampling::Trigger, trigger);
        document.sampling().assign(sampling);
        return true;
    }

    bool acquiring() const
    {
        bool running = false;
        Firmware::withFirmware(*instrument, [&](Firmware& f) { running = f.isAcquiring(); });
        return running;
    }

    // Starts a measurement and waits until the instrument has begun to acquire, so that the
    // time the test moves on counts for the run.
    bool startAndWait()
    {
        pressStartStop();
        QTest::mouseRelease(tab()->startStopButton(), Qt::LeftButton);
        return QTest::qWaitFor([&] { return acquiring(); });
    }

    void advanceMs(qint64 ms)
    {
        clock->advanceMs(ms);
        QTest::qWait(20);
    }

    QString status() const { return tab()->statusLabel()->text(); }

    void pressStartStop() { QTest::mousePress(tab()->startStopButton(), Qt::LeftButton); }

    // Starts a measurement and moves the instrument's time until it has ended.
    bool measure(qint64 durationMs)
    {
        if (!startAndWait() || status() != QLatin1String("Waiting for trigger"))
            return false;
        return QTest::qWaitFor([&] {
            advanceMs(qMax<qint64>(1, durationMs / 10));
            return status() == QLatin1String("Stopped") &&
                   window.dataStream().state() == PlotUSBDataStream::Stopped;
        });
    }

    QCustomPlot* customPlot() const { return tab()->plot()->widget(); }

    QCPGraph* graph(const QString& name) const
    {
        QCustomPlot* plot = customPlot();
        for (int i = 0; i < plot->graphCount(); ++i) {
            if (plot->graph(i)->name() == name)
                return plot->graph(i);
        }
        return nullptr;
    }

    QVector<QPointF> drawn(const QString& name) const
    {
        QVector<QPointF> points;
        if (QCPGraph* g = graph(name)) {
            for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
                points.append(QPointF(it->key, it->value));
        }
        return points;
    }

    QVector<QPointF> raw(int channelMask) const
    {
        return tab()->plot()->series(tab()->seriesId(channelMask))->rawPoints();
    }

    QList<QByteArray> payloadsOf(quint8 command) const
    {
        QList<QByteArray> payloads;
        Firmware::withFirmware(*instrument, [&](Firmware& f) {
            for (const auto& frame : f.receivedRequests()) {
                if (frame.code() == command)
                    payloads.append(frame.payload());
            }
        });
        return payloads;
    }

    QList<quint8> commands() const
    {
        QList<quint8> codes;
        Firmware::withFirmware(*instrument, [&](Firmware& f) {
            for (const auto& frame : f.receivedRequests())
                codes.append(frame.code());
        });
        return codes;
    }

    QStringList pages() const
    {
        QStringList names;
        for (int i = 0; i < window.tabWidget()->count(); ++i)
            names.append(window.tabWidget()->tabText(i));
        return names;
    }
};

// Answers the next file dialog of the tab with path once it is open; tells its caption and filters.
void answerFileDialog(QWidget* tab, const QString& path, QString* caption, QStringList* filters)
{
    QTimer::singleShot(0, tab, [=] {
        const auto dialogs = tab->findChildren<QFileDialog*>();
        for (QFileDialog* dialog : dialogs) {
            if (!dialog->isVisible())
                continue;
            *caption = dialog->windowTitle();
            *filters = dialog->nameFilters();
            dialog->selectFile(path);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            return;
        }
        answerFileDialog(tab, path, caption, filters);
    });
}

// Closes the next message box of the tab once it is open and tells its title and text.
void answerMessageBox(QWidget* tab, QString* title, QString* text)
{
    QTimer::singleShot(0, tab, [=] {
        const auto boxes = tab->findChildren<QMessageBox*>();
        for (QMessageBox* box : boxes) {
            if (!box->isVisible())
                continue;
            *title = box->windowTitle();
            *text = box->text();
            box->done(QMessageBox::Ok);
            return;
        }
        answerMessageBox(tab, title, text);
    });
}

// Runs act on the next visible dialog of type D among the tab's children, once it is open.
template <class D> void whenOpen(QWidget* tab, const std::function<void(D*)>& act)
{
    QTimer::singleShot(0, tab, [=] {
        const auto dialogs = tab->findChildren<D*>();
        for (D* dialog : dialogs) {
            if (dialog->isVisible()) {
                act(dialog);
                return;
            }
        }
        whenOpen<D>(tab, act);
    });
}

template <class W> W* input(QWidget* tab, const QString& name)
{
    return tab->findChild<W*>(name);
}

// Types text into a line edit or spin box as a user would, then presses Return.
void typeInto(QWidget* field, const QString& text)
{
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

} // namespace

class TestMeasurementTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void pagesControlsAndShortcut();
    void manualRunPlotsEverySample();
    void eventTriggerWaits();
    void samplingChangeStopsAndRefits();
    void clearingQuadrature1();
    void csvLikeTheCommandLineTool();
    void exportNames_data();
    void exportNames();
    void exportFailures();
    void scaleOnAdc2();
    void refreshRefits();
    void failedCommandsReachTheStatusBar();
    void phasorFromTheIOPage();
    void unplugMidMeasurement();
    void switchInstruments();
    void reconnectShowsTheInstrument();
    void unplugWhileADialogIsOpen_data();
    void unplugWhileADialogIsOpen();
    void pendingIOConfigurationGoesWithTheStart();
    void wiringChangesNeverWipeARun();
    void logCurrentAxisFitsDecades();
    void cursorReadingsShowWholeNumbers();
    void measurementsFollowTheViewAndTheCursors();
    void progressOfALongRun();
    void repeatAndRecordFromThePage();
    void reconnectRestoresAndGoesOn();
    void anotherInstrumentIsNotTakenForTheLostOne();
};

void TestMeasurementTab::pagesControlsAndShortcut()
{
    App app;
    QCOMPARE(app.pages(), QStringList{"Home"});
    QVERIFY(app.connect());
    QCOMPARE(app.pages(), (QStringList{"Home", "IO", "Measurements"}));

    VelmoraMeasurementTab* tab = app.tab();
    QCOMPARE(app.status(), QString("Stopped"));
    QCOMPARE(tab->csvButton()->toolTip(), QString("Save graph in CSV format."));
    QCOMPARE(tab->pngButton()->toolTip(), QString("Save graph to *.png file."));
    QCOMPARE(tab->startStopButton()->iconSize(), QSize(32, 32));
    QVERIFY(tab->startStopButton()->toolTip().contains(
        VelmoraMeasurementTab::startStopShortcut().toString(QKeySequence::NativeText)));

    // The instrument acquires ADC 1 and ADC 2 after power-on.
    QStringList side;
    for (int i = 0; i < tab->sideTabs()->count(); ++i)
        side.append(tab->sideTabs()->tabText(i));
    QCOMPARE(side, (QStringList{"Sampling", "ADC 1", "ADC 2", "Cursors", "Recording"}));
    QVERIFY(tab->sampleWidget()->infoText().startsWith("<table width=0><tr><td>ADC 1</td>"));
    auto* resolution = tab->sampleWidget()->resolutionInput();
    QCOMPARE(resolution->count(), 19);
    QCOMPARE(resolution->itemText(18), QString("2 s"));
    QCOMPARE(tab->sampleWidget()->samplesInput()->maximum(), 25000);

    // The shortcut starts and stops like the button.
    app.window.tabWidget()->setCurrentWidget(tab);
    QApplication::setActiveWindow(&app.window);
    QVERIFY(QTest::qWaitForWindowActive(&app.window));
    QTest::keyClick(&app.window, Qt::Key(VelmoraMeasurementTab::startStopShortcut()[0]));
    QCOMPARE(app.status(), QString("Waiting for trigger"));
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Armed));
    QVERIFY(!tab->csvButton()->isEnabled());
    QTest::keyClick(&app.window, Qt::Key(VelmoraMeasurementTab::startStopShortcut()[0]));
    QCOMPARE(app.status(), QString("Stopped"));
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
    QVERIFY(tab->csvButton()->isEnabled());

    // Without any acquired channel there is nothing to start.
    QVERIFY(app.configure(0, 100, 8));
    QVERIFY(!tab->startStopButton()->isEnabled());
    QCOMPARE(tab->sideTabs()->count(), 3); // "Sampling", "Cursors", "Recording"
}

void TestMeasurementTab::manualRunPlotsEverySample()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 4, 1000, 8)); // ADC 1 and quadrature 1, 1000 samples at 1 ms
    VelmoraMeasurementTab* tab = app.tab();
    QCOMPARE(tab->sideTabs()->tabText(2), QString("Quadrature 1"));

    QTest::mousePress(tab->startStopButton(), Qt::LeftButton);
    QCOMPARE(app.status(), QString("Waiting for trigger"));
    QVERIFY(tab->updateTimer()->isActive());
    QCOMPARE(tab->updateTimer()->interval(), 100);
    QTest::mouseRelease(tab->startStopButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return app.acquiring(); }));
    app.advanceMs(300);
    QTRY_COMPARE(app.status(), QString("Running"));
    QTRY_VERIFY(!app.drawn("ADC 1").isEmpty()); // drawn while the run goes on
    QVERIFY(app.drawn("ADC 1").size() < 1000);
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(100);
        return app.status() == "Stopped";
    }));
    QVERIFY(!tab->updateTimer()->isActive());
    QVERIFY(tab->csvButton()->isEnabled() && tab->pngButton()->isEnabled());

    // Every sample is drawn, at its time, the encoder's count rising by half a count a sample.
    const QVector<QPointF> adc = app.drawn("ADC 1");
    const QVector<QPointF> quad = app.drawn("Quadrature 1");
    QCOMPARE(adc.size(), 1000);
    QCOMPARE(quad.size(), 1000);
    QCOMPARE(adc.last().x(), 0.999);
    QVERIFY(quad.last().y() - quad.first().y() > 400);

    // The voltage ranges went out (33 with both range bytes) before the start (37).
    const QList<quint8> commands = app.commands();
    const int start = commands.lastIndexOf(VelmoraDriverCommRequest::StartAcquisition);
    const int ranges = commands.lastIndexOf(VelmoraDriverCommRequest::WriteAnalogVoltageRange);
    QVERIFY(ranges >= 0 && ranges < start);
    QCOMPARE(app.payloadsOf(VelmoraDriverCommRequest::WriteAnalogVoltageRange).last(),
             QByteArray::fromHex("0103"));
}

void TestMeasurementTab::eventTriggerWaits()
{
    App app;
    QVERIFY(app.connect());
    // No event input routed: the trigger cannot come however long the instrument waits.
    QVERIFY(app.configure(1, 100, 8, Sampling::TriggerOnEvent, [](VelmoraDocument& d) {
        d.inputInterface().setValue(Inputs::DigitalInputFunctions, QVariantList{0, 0, 0, 0});
    }));
    QVERIFY(app.startAndWait());
    app.advanceMs(1000);
    QTest::qWait(300);
    QCOMPARE(app.status(), QString("Waiting for trigger"));
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Armed));
    QVERIFY(app.drawn("ADC 1").isEmpty());
    app.pressStartStop();
    QCOMPARE(app.status(), QString("Stopped"));
    // The instrument's last block of the cancelled run comes after the stop; let it pass.
    QVERIFY(QTest::qWaitFor([&] { return !app.acquiring(); }));
    app.advanceMs(10);
    QTest::qWait(100);

    // With event 1 on DI 3 the first pulse edge starts it.
    QVERIFY(app.configure(1, 100, 8, Sampling::TriggerOnEvent, [](VelmoraDocument& d) {
        d.inputInterface().setValue(Inputs::DigitalInputFunctions, QVariantList{0, 0, 32, 0});
    }));
    QVERIFY(app.measure(100));
    QCOMPARE(app.drawn("ADC 1").size(), 100);
}

void TestMeasurementTab::samplingChangeStopsAndRefits()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(2, 1000, 8));
    VelmoraMeasurementTab* tab = app.tab();
    QCustomPlot* plot = app.customPlot();
    QCOMPARE(plot->xAxis->range().upper, 1.0);

    QVERIFY(app.startAndWait());
    app.advanceMs(300);
    QTRY_COMPARE(app.status(), QString("Running"));
    QTRY_VERIFY(!app.drawn("ADC 2").isEmpty());

    tab->sideTabs()->setCurrentIndex(0);
    typeInto(tab->sampleWidget()->samplesInput(), "2000");
    QCOMPARE(app.status(), QString("Stopped"));
    QVERIFY(!tab->updateTimer()->isActive());
    QVERIFY(app.window.statusBar()->currentMessage().startsWith(
        "Warning: The measurement settings changed, so the run was stopped."));
    QCOMPARE(app.window.document().sampling().value(Sampling::SampleCount).toInt(), 2000);
    QCOMPARE(plot->xAxis->range().upper, 2.0);
    // The instrument's last block still ends the run on the program's side.
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(50);
        return app.window.dataStream().state() == PlotUSBDataStream::Stopped;
    }));
    // The samples of the stopped run stay, at the times they were taken (1 ms apart), and can
    // be exported.
    const QVector<QPointF> kept = app.drawn("ADC 2");
    QVERIFY(kept.size() >= 300 && kept.size() < 1000);
    for (int k = 0; k < kept.size(); ++k)
        QVERIFY(qAbs(kept.at(k).x() - k * 0.001) < 1e-9);
    QVERIFY(tab->csvButton()->isEnabled());

    // A new resolution refits as well, and keeps the run.
    auto* resolution = tab->sampleWidget()->resolutionInput();
    resolution->setFocus();
    QTest::keyClick(resolution, Qt::Key_Down); // 1 ms -> 2 ms
    QCOMPARE(app.window.document().sampling().value(Sampling::SamplePeriod).toInt(), 9);
    QCOMPARE(plot->xAxis->range().upper, 4.0);
    QCOMPARE(app.drawn("ADC 2"), kept);
    QVERIFY(tab->sampleWidget()->infoText().contains("ADC 2"));

    // A period that the program raises (peak-peak needs 10 ms at least, found when the MUX
    // comes back from the instrument) moves the axis too, and the next run fills it.
    app.window.document().analogMux().setValue(VelmoraDriverAnalogMUX::Adc2Mode, 2);
    app.window.document().upload(*app.window.dispatcher());
    QVERIFY(app.settle());
    const double period = app.window.document().sampling().periodSeconds();
    QVERIFY(period >= 0.01);
    QCOMPARE(plot->xAxis->range().upper, 2000 * period);
    QVERIFY(app.measure(qint64(2000 * period * 1000)));
    QCOMPARE(app.drawn("ADC 2").size(), 2000);
    QCOMPARE(app.drawn("ADC 2").last().x(), 1999 * period);
    QTest::keyClick(tab, Qt::Key_F5);
    QCOMPARE(plot->xAxis->range().upper, 2000 * period);
}

void TestMeasurementTab::clearingQuadrature1()
{
    App app;
    QVERIFY(app.connect());
    // Quadrature 1 (500 counts/s) and events 1, a sample every 200 ms for 200 s.
    QVERIFY(app.configure(4 | 16, 1000, 15));
    VelmoraMeasurementTab* tab = app.tab();
    QVERIFY(app.startAndWait());
    // 150 s: quadrature 1 has wrapped past 65535 once.
    for (int i = 0; i < 15; ++i)
        app.advanceMs(10000);
    QTRY_VERIFY(app.raw(4).size() >= 745);
    QVERIFY(app.raw(4).last().y() > 70000); // 500 counts/s for 149 s
    const double eventsBefore = app.raw(16).last().y();

    tab->sideTabs()->setCurrentWidget(tab->channelTab(4));
    auto* clear = tab->findChild<QToolButton*>("ClearQuad1");
    QVERIFY(clear && clear->isVisible());
    QCOMPARE(clear->toolTip(), QString("Clear quadrature counter."));
    QTest::mouseClick(clear, Qt::LeftButton);
    QTRY_COMPARE(app.payloadsOf(VelmoraDriverCommRequest::ClearCounters),
                 QList<QByteArray>{QByteArray(1, 4)});
    const int before = app.raw(4).size();
    for (int i = 0; i < 2; ++i)
        app.advanceMs(10000);
    QTRY_VERIFY(app.raw(4).size() >= before + 90);

    // Quadrature 1 counts from 0 again; events 1 goes on where it was, without a jump.
    const QVector<QPointF> quad = app.raw(4).mid(before + 5);
    for (const QPointF& p : quad)
        QVERIFY2(p.y() >= 0 && p.y() < 11000, qPrintable(QString::number(p.y())));
    const QVector<QPointF> events = app.raw(16);
    QVERIFY(events.last().y() > eventsBefore);
    for (int k = 1; k < events.size(); ++k)
        QVERIFY(events.at(k).y() - events.at(k - 1).y() < 100);
    app.pressStartStop();
}

void TestMeasurementTab::csvLikeTheCommandLineTool()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 4, 200, 8));
    QVERIFY(app.measure(200));
    VelmoraMeasurementTab* tab = app.tab();

    QTemporaryDir dir;
    QString caption;
    QStringList filters;
    answerFileDialog(tab, dir.filePath("run"), &caption, &filters);
    QTest::mouseClick(tab->csvButton(), Qt::LeftButton);
    QCOMPARE(caption, QString("Save to PNG"));
    QCOMPARE(filters, (QStringList{"*.csv", "*.dat"}));
    QFile file(dir.filePath("run.csv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();

    // velmora-cli writes the same points of the same run like this.
    QVector<PlotCsvExport::Series> series{{"ADC 1", app.raw(1)}, {"Quadrature 1", app.raw(4)}};
    QString expected;
    QTextStream out(&expected);
    PlotCsvExport::write(out, series);
    out.flush();
    QCOMPARE(QString::fromUtf8(written), expected);
    QCOMPARE(expected.count('\n'), 201);
}

void TestMeasurementTab::exportNames_data()
{
    QTest::addColumn<bool>("csv");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("csv without extension") << true << "a"
                                           << "a.csv";
    QTest::newRow("csv upper-case DAT") << true << "b.DAT"
                                        << "b.DAT";
    QTest::newRow("csv other extension") << true << "c.txt"
                                         << "c.txt.csv";
    QTest::newRow("png without extension") << false << "d"
                                           << "d.png";
    QTest::newRow("png upper-case PNG") << false << "e.PNG"
                                        << "e.PNG";
}

void TestMeasurementTab::exportNames()
{
    QFETCH(bool, csv);
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 100, 8));
    QVERIFY(app.measure(100));
    VelmoraMeasurementTab* tab = app.tab();
    QTemporaryDir dir;
    QString caption;
    QStringList filters;
    answerFileDialog(tab, dir.filePath(typed), &caption, &filters);
    QTest::mouseClick(csv ? tab->csvButton() : tab->pngButton(), Qt::LeftButton);
    QCOMPARE(caption, QString("Save to PNG"));
    const QStringList expectedFilters = csv ? QStringList{"*.csv", "*.dat"} : QStringList{"*.png"};
    QCOMPARE(filters, expectedFilters);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{saved});
    if (csv) {
        QFile file(dir.filePath(saved));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readLine(), QByteArray("Index, ADC 1 X, ADC 1 Y\n"));
    } else {
        const QImage image(dir.filePath(saved), "PNG");
        QCOMPARE(image.size(), app.customPlot()->size());
    }
}

void TestMeasurementTab::exportFailures()
{
    App app;
    QVERIFY(app.connect());
    VelmoraMeasurementTab* tab = app.tab();
    QTemporaryDir dir;
    const QString missing = dir.filePath("no/such/folder/x");
    QString caption;
    QStringList filters;
    QString title;
    QString text;
    for (bool csv : {true, false}) {
        answerFileDialog(tab, missing, &caption, &filters);
        answerMessageBox(tab, &title, &text);
        QTest::mouseClick(csv ? tab->csvButton() : tab->pngButton(), Qt::LeftButton);
        QCOMPARE(title, QString("Save error"));
        const QString kind = csv ? "CSV" : "PNG";
        QVERIFY2(text.startsWith(QString("Unable to save %1 file to /").arg(kind)) &&
                     text.endsWith(QString("/no/such/folder/x.%1").arg(kind.toLower())),
                 qPrintable(text));
    }
}

void TestMeasurementTab::scaleOnAdc2()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(2, 300, 8));
    QVERIFY(app.measure(300));
    VelmoraMeasurementTab* tab = app.tab();
    const QVector<QPointF> raw = app.raw(2);
    QCOMPARE(app.drawn("ADC 2"), raw);

    tab->sideTabs()->setCurrentWidget(tab->channelTab(2));
    auto* scale = input<QLineEdit>(tab, "ADC2Factor");
    QVERIFY(scale);
    QVERIFY(scale->isVisible());
    QCOMPARE(scale->text(), QString("1"));
    typeInto(scale, "2");
    const QVariant stored = app.window.document().plotSettings().value(7);
    QCOMPARE(stored.userType(), int(QMetaType::Double));
    QCOMPARE(stored.toDouble(), 2.0);
    const QVector<QPointF> drawn = app.drawn("ADC 2");
    QCOMPARE(drawn.size(), raw.size());
    for (int k = 0; k < raw.size(); ++k)
        QCOMPARE(drawn.at(k).y(), 2 * raw.at(k).y());
    // The raw points are kept: "Invert" on top of the scale is drawn from them.
    auto* invert = input<QCheckBox>(tab, "ADC2Invert");
    QTest::mouseClick(invert, Qt::LeftButton, {}, QPoint(6, invert->height() / 2));
    QCOMPARE(app.window.document().plotSettings().value(5).toBool(), true);
    QCOMPARE(app.drawn("ADC 2").first().y(), -2 * raw.first().y());
}

void TestMeasurementTab::refreshRefits()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 500, 8));
    QVERIFY(app.measure(500));
    QCustomPlot* plot = app.customPlot();
    const QCPRange fitted = plot->xAxis->range();
    QCOMPARE(fitted.upper, 0.5);

    // A wheel turn over the graph area zooms in.
    const QPoint centre = plot->axisRect()->rect().center();
    QWheelEvent wheel(centre, plot->mapToGlobal(centre), QPoint(), QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &wheel);
    QVERIFY(plot->xAxis->range().upper < fitted.upper);

    const QKeySequence refresh = QKeySequence::keyBindings(QKeySequence::Refresh).value(0);
    QVERIFY(!refresh.isEmpty());
    QTest::keyClick(plot, Qt::Key(refresh[0] & ~Qt::KeyboardModifierMask),
                    Qt::KeyboardModifiers(refresh[0] & Qt::KeyboardModifierMask));
    QCOMPARE(plot->xAxis->range().lower, 0.0);
    QCOMPARE(plot->xAxis->range().upper, 0.5);
}

void TestMeasurementTab::failedCommandsReachTheStatusBar()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 4, 100, 8));
    VelmoraMeasurementTab* tab = app.tab();
    QStringList messages;
    connect(app.window.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& message) {
        if (!message.isEmpty())
            messages.append(message);
    });

    // The instrument is busy for the voltage ranges: the run still goes, the user learns it.
    Firmware::withFirmware(*app.instrument, [](Firmware& f) {
        f.forceReplyCode(Firmware::WriteVoltageRanges, Firmware::Busy, 1);
    });
    QVERIFY(app.measure(100));
    QVERIFY2(messages.contains("Operation failed: Target device is busy"),
             qPrintable(messages.join(" | ")));

    messages.clear();
    Firmware::withFirmware(*app.instrument, [](Firmware& f) {
        f.forceReplyCode(Firmware::ClearCounters, Firmware::NotRecognised, 1);
    });
    tab->sideTabs()->setCurrentWidget(tab->channelTab(4));
    QTest::mouseClick(tab->findChild<QToolButton*>("ClearQuad1"), Qt::LeftButton);
    QTRY_VERIFY2(messages.contains("Operation failed: Instruction was not recognised by target "
                                   "device"),
                 qPrintable(messages.join(" | ")));
}

void TestMeasurementTab::phasorFromTheIOPage()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(4, 200, 8)); // quadrature 1 with 500 counts per revolution
    QVERIFY(app.window.userInputs().contains("Quadrature1CPR"));
    QVERIFY(app.measure(200));
    VelmoraMeasurementTab* tab = app.tab();
    tab->sideTabs()->setCurrentWidget(tab->channelTab(4));
    auto* phasor = input<QCheckBox>(tab, "Quadrature1AsPhasor");
    QVERIFY(phasor);
    QCOMPARE(phasor->text(), QString("Show as phasor"));
    QTest::mouseClick(phasor, Qt::LeftButton, {}, QPoint(6, phasor->height() / 2));
    QCOMPARE(app.window.document().plotSettings().value(8).toBool(), true);

    // 500 counts per revolution: 2000 quadrature counts a turn, the sine of the angle is drawn.
    const QVector<QPointF> raw = app.raw(4);
    const QVector<QPointF> drawn = app.drawn("Quadrature 1");
    QCOMPARE(drawn.size(), raw.size());
    for (int k = 0; k < raw.size(); k += 17) {
        const int count = int(raw.at(k).y());
        const double expected = std::sin((count % 2000) * 0.18 / 180.0 * 3.14159265359);
        QVERIFY(qAbs(drawn.at(k).y() - expected) < 1e-9);
    }
}

void TestMeasurementTab::unplugMidMeasurement()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 16, 1000, 8));
    QPointer<VelmoraMeasurementTab> tab = app.tab();
    QVERIFY(app.startAndWait());
    app.advanceMs(300);
    QTRY_COMPARE(app.status(), QString("Running"));

    const int before = app.drawn("Events 1").size();
    app.bus.bus->unplug(app.instrument);
    app.window.connectionState().onTimeout();
    QVERIFY(!app.window.connectionState().isOpen());
    // The run ends as stopped with what came before; the pages stay while the instrument is
    // waited for.
    QCOMPARE(app.status(), QString("Stopped"));
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
    QVERIFY(app.drawn("Events 1").size() >= before);
    QVERIFY(app.window.reconnector().isWaiting());
    QCOMPARE(app.window.statusBar()->currentMessage(),
             QString("Connection lost: waiting for Strovak-u (QXah00301) to come back"));
    QCOMPARE(app.pages(), (QStringList{"Home", "IO", "Measurements"}));
    QVERIFY(app.window.homeTab()->deviceInfoLabel()->text().contains("Waiting for Strovak-u"));
    // Disconnect stops the waiting, and the pages go.
    QCOMPARE(app.window.homeTab()->connectButton()->text(), QString("Disconnect"));
    QTest::mouseClick(app.window.homeTab()->connectButton(), Qt::LeftButton);
    QVERIFY(!app.window.reconnector().isWaiting());
    QVERIFY(app.window.measurementTab() == nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(tab.isNull());
    QCOMPARE(app.pages(), QStringList{"Home"});
    QCOMPARE(app.window.homeTab()->connectButton()->text(), QString("Connect"));
    // A packet still in flight reaches no series and no tab.
    QCoreApplication::postEvent(&app.window.dataStream(),
                                new USBPacketStreamEvent(0, QByteArray(11, 0), USBResult()));
    QTest::qWait(150);
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
    // The document keeps the configuration.
    QCOMPARE(app.window.document().inputInterface().value(Inputs::AcquisitionChannels).toInt(),
             1 | 16);
    QCOMPARE(app.window.document().sampling().value(Sampling::SampleCount).toInt(), 1000);

    // Plugged in again, the instrument measures from the new page.
    app.bus.bus->plug(app.instrument);
    app.window.connectionState().onTimeout();
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 16, 100, 8));
    QVERIFY(app.measure(100));
    QCOMPARE(app.drawn("Events 1").size(), 100);
}

void TestMeasurementTab::switchInstruments()
{
    App app;
    auto second = app.bus.plug("QXah00301", 0x12, "Strovak-u", app.clock);
    app.window.connectionState().onTimeout();
    QVERIFY(app.connect());
    QPointer<VelmoraMeasurementTab> first = app.tab();
    const auto devices = app.window.connectionState().availableDevices();
    QCOMPARE(devices.size(), 2);

    // One disconnect handling (the page goes at once), then one connect handling (a new page
    // and a read-back from the other instrument).
    QStringList messages;
    connect(app.window.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& message) {
        if (!message.isEmpty())
            messages.append(message);
    });
    QVERIFY(app.window.connectionState().open(devices.at(1)).isSuccess());
    QCOMPARE(messages, (QStringList{"Disconnected", "Connected"}));
    QVERIFY(app.tab() != nullptr && app.tab() != first);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QCOMPARE(app.pages(), (QStringList{"Home", "IO", "Measurements"}));
    QVERIFY(app.settle());
    Firmware::withFirmware(*second, [](Firmware& f) {
        QVERIFY(!f.receivedRequests().isEmpty());
        QCOMPARE(f.receivedRequests().last().code(), quint8(Firmware::ReadExtensionModules));
    });
}

void TestMeasurementTab::reconnectShowsTheInstrument()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 1000, 8));
    QCOMPARE(app.tab()->sampleWidget()->samplesInput()->value(), 1000);
    QTest::mouseClick(app.window.homeTab()->connectButton(), Qt::LeftButton); // disconnect
    QVERIFY(!app.window.connectionState().isOpen());

    // Meanwhile the instrument was set up elsewhere: 250 samples at 5 ms, quadrature 2 only.
    Firmware::withFirmware(*app.instrument, [](Firmware& f) {
        f.setBlock(Firmware::Block::Sampling, QByteArray::fromHex("0afa0000"));
        QByteArray inputs = f.block(Firmware::Block::InputInterface);
        inputs[21] = 8;
        f.setBlock(Firmware::Block::InputInterface, inputs);
    });
    QVERIFY(app.connect());
    VelmoraMeasurementTab* tab = app.tab();
    QTRY_COMPARE(tab->sampleWidget()->samplesInput()->value(), 250);
    QCOMPARE(tab->sampleWidget()->resolutionInput()->currentText(), QString("5 ms"));
    QCOMPARE(tab->sideTabs()->tabText(1), QString("Quadrature 2"));
    QVERIFY(tab->channelTab(1) == nullptr);
    QCOMPARE(app.customPlot()->xAxis->range().upper, 1.25);
}

void TestMeasurementTab::unplugWhileADialogIsOpen_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::newRow("CSV file dialog") << "csv";
    QTest::newRow("PNG file dialog") << "png";
    QTest::newRow("save error box") << "error";
}

// The bus poll runs inside the dialog's own event loop and finds the instrument gone: the page
// must outlive its dialog, and what the user chose to save is still saved.
void TestMeasurementTab::unplugWhileADialogIsOpen()
{
    QFETCH(QString, dialog);
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 100, 8));
    QVERIFY(app.measure(100));
    QPointer<VelmoraMeasurementTab> tab = app.tab();
    QTemporaryDir dir;
    const QString path =
        dialog == "error" ? dir.filePath("missing/folder/run.csv") : dir.filePath("run." + dialog);
    const auto unplug = [&] {
        app.bus.bus->unplug(app.instrument);
        app.window.connectionState().onTimeout();
        // Not waited for: Disconnect, as the home tab's button does while waiting.
        app.window.reconnector().cancel();
        // What a nested loop does with deletions that were asked for inside it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    bool pageLived = false;
    QString boxText;
    whenOpen<QFileDialog>(tab, [&](QFileDialog* files) {
        if (dialog != "error") {
            unplug();
            pageLived = !tab.isNull() && app.window.measurementTab() == nullptr;
        }
        files->selectFile(path);
        QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
        if (dialog == "error") {
            whenOpen<QMessageBox>(tab, [&](QMessageBox* box) {
                unplug();
                pageLived = !tab.isNull() && app.window.measurementTab() == nullptr;
                boxText = box->text();
                QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
            });
        }
    });
    QTest::mouseClick(dialog == "png" ? tab->pngButton() : tab->csvButton(), Qt::LeftButton);
    QVERIFY(pageLived);
    QVERIFY(!app.window.connectionState().isOpen());
    QCOMPARE(app.pages(), QStringList{"Home"});
    if (dialog == "csv") {
        // The run measured before the unplug is in the file.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 101);
    } else if (dialog == "png") {
        QVERIFY(!QImage(path, "PNG").isNull());
    } else {
        QCOMPARE(boxText, QString("Unable to save CSV file to %1").arg(path));
    }
    // Once the dialog has returned, the page goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(tab.isNull());
}

// An ADC switched on "IO" and not uploaded: the run must be acquired with the configuration that
// its samples are converted with.
void TestMeasurementTab::pendingIOConfigurationGoesWithTheStart()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(2, 100, 8, Sampling::TriggerManually, [](VelmoraDocument& d) {
        d.analogMux().setValue(VelmoraDriverAnalogMUX::Adc2Mux,
                               VelmoraDriverAnalogMUX::PositiveCurrentLog);
    }));
    QVERIFY(app.measure(100));
    QCOMPARE(app.graph("ADC 2")->valueAxis()->label(), QString("ADC 2: Current [A]"));
    const int writesBefore = app.payloadsOf(VelmoraDriverCommRequest::WriteAnalogMux).size();

    // What the ADC's input choice on "IO" does: the document's MUX, not the instrument's.
    app.window.document().analogMux().setValue(VelmoraDriverAnalogMUX::Adc2Mux,
                                               VelmoraDriverAnalogMUX::Voltage);
    QVERIFY(app.measure(100));
    QCOMPARE(app.payloadsOf(VelmoraDriverCommRequest::WriteAnalogMux).size(), writesBefore + 1);
    QCOMPARE(app.payloadsOf(VelmoraDriverCommRequest::WriteAnalogMux).last(),
             app.window.document().analogMux().toBytes());
    Firmware::withFirmware(*app.instrument, [&](Firmware& f) {
        QCOMPARE(f.block(Firmware::Block::AnalogMux), app.window.document().analogMux().toBytes());
    });
    // Sent before the start that acquired the run.
    const QList<quint8> codes = app.commands();
    QVERIFY(codes.lastIndexOf(VelmoraDriverCommRequest::WriteAnalogMux) <
            codes.lastIndexOf(VelmoraDriverCommRequest::StartAcquisition));
    QCOMPARE(app.graph("ADC 2")->valueAxis()->label(), QString("ADC 2: Voltage [V]"));
    const QVector<QPointF> volts = app.drawn("ADC 2");
    QCOMPARE(volts.size(), 100);
    for (const QPointF& point : volts)
        QVERIFY(qAbs(point.y()) <= 10.0);
    // Nothing more to send for the next run.
    QVERIFY(app.measure(100));
    QCOMPARE(app.payloadsOf(VelmoraDriverCommRequest::WriteAnalogMux).size(), writesBefore + 1);
}

void TestMeasurementTab::wiringChangesNeverWipeARun()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 2, 1000, 8));
    VelmoraMeasurementTab* tab = app.tab();
    const int adc1 = tab->seriesId(1);
    QVERIFY(app.startAndWait());
    app.advanceMs(300);
    QTRY_COMPARE(app.status(), QString("Running"));
    QTRY_VERIFY(!app.drawn("ADC 1").isEmpty());

    // A read-back that leaves the wiring as it was changes nothing: the run goes on.
    app.window.document().upload(*app.window.dispatcher());
    QVERIFY(app.settle());
    QCOMPARE(tab->seriesId(1), adc1);
    QCOMPARE(app.status(), QString("Running"));

    // Every buffer unwired during the run, as the read-back of such an upload on "IO" brings it:
    // the run stops, its samples stay, and the button (and F9) stay usable while the stream
    // still runs.
    VelmoraDriverInputInterface unwired = app.window.document().inputInterface();
    unwired.setValue(Inputs::AcquisitionChannels, 0);
    app.window.document().inputInterface().assign(unwired);
    QCOMPARE(app.status(), QString("Stopped"));
    QVERIFY(app.window.statusBar()->currentMessage().startsWith(
        "Warning: The instrument's channels changed, so the run was stopped."));
    QVERIFY(app.window.dataStream().state() != PlotUSBDataStream::Stopped);
    QVERIFY(tab->startStopButton()->isEnabled());
    QVERIFY(tab->findChild<QShortcut*>()->isEnabled());
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(50);
        return app.window.dataStream().state() == PlotUSBDataStream::Stopped;
    }));
    QTRY_VERIFY(!app.acquiring());
    QCOMPARE(tab->seriesId(1), adc1);
    const QVector<QPointF> kept = app.drawn("ADC 1");
    QVERIFY(kept.size() >= 300);
    QVERIFY(tab->csvButton()->isEnabled());
    QVERIFY(!tab->startStopButton()->isEnabled());

    // Wired again after the run: the run is still there until the next start, which plots the
    // new channels.
    app.window.document().inputInterface().setValue(Inputs::AcquisitionChannels, 16);
    app.window.document().upload(*app.window.dispatcher());
    QVERIFY(app.settle());
    QCOMPARE(app.drawn("ADC 1"), kept);
    QVERIFY(tab->startStopButton()->isEnabled());
    QVERIFY(app.configure(16, 100, 8));
    QVERIFY(app.measure(100));
    QVERIFY(app.graph("ADC 1") == nullptr);
    QCOMPARE(app.drawn("Events 1").size(), 100);
}

void TestMeasurementTab::logCurrentAxisFitsDecades()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(2, 200, 8, Sampling::TriggerManually, [](VelmoraDocument& d) {
        d.analogMux().setValue(VelmoraDriverAnalogMUX::Adc2Mux,
                               VelmoraDriverAnalogMUX::PositiveCurrentLog);
    }));
    QCPAxis* axis = app.tab()->plot()->graph(app.tab()->seriesId(2))->valueAxis();
    QCOMPARE(axis->scaleType(), QCPAxis::stLogarithmic);
    // Before data: the amplifier's span.
    QCOMPARE(axis->range().lower, 1e-10);
    QCOMPARE(axis->range().upper, 1e-2);
    QVERIFY(app.measure(200));
    bool found = false;
    const QCPRange values = app.graph("ADC 2")->getValueRange(found, QCP::sdPositive);
    QVERIFY(found);
    const auto fits = [&] {
        return axis->range().lower <= values.lower && axis->range().upper >= values.upper &&
               axis->range().lower > values.lower / 10.0 &&
               axis->range().upper < values.upper * 10.0;
    };
    QVERIFY2(fits(), qPrintable(QString("%1..%2 for %3..%4")
                                    .arg(axis->range().lower)
                                    .arg(axis->range().upper)
                                    .arg(values.lower)
                                    .arg(values.upper)));
    axis->setRange(1.0, 2.0);
    QTest::keyClick(app.tab(), Qt::Key_F5);
    QVERIFY(fits());
}

void TestMeasurementTab::cursorReadingsShowWholeNumbers()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 2, 100, 8));
    VelmoraMeasurementTab* tab = app.tab();
    tab->sideTabs()->setCurrentIndex(tab->sideTabs()->count() - 2);
    QCOMPARE(tab->sideTabs()->tabText(tab->sideTabs()->currentIndex()), QString("Cursors"));
    const auto readings = tab->sideTabs()->currentWidget()->findChildren<PlotTracerReading*>();
    QVERIFY(!readings.isEmpty());
    for (PlotTracerReading* reading : readings) {
        for (const QString value : {"-1.3482e-08", "1.3482e-08", "-12345"}) {
            reading->setText(value);
            QVERIFY2(reading->width() >= reading->fontMetrics().horizontalAdvance(value) +
                                             reading->fontMetrics().averageCharWidth(),
                     qPrintable(QString("%1 in %2 px").arg(value).arg(reading->width())));
        }
    }
}

// The automatic measurements of a 10 Hz sine of 2 V about 0.5 V on the DAC, read back on ADC 1:
// over the visible range, then between the two cursors; 1/ΔX beside the cursors' delta.
void TestMeasurementTab::measurementsFollowTheViewAndTheCursors()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 2000, 8, Sampling::TriggerManually, [](VelmoraDocument& document) {
        document.dac().setValue(VelmoraDriverDAC::DacWaveform, VelmoraDriverDAC::Sinusoidal);
        document.dac().setValue(VelmoraDriverDAC::DacFrequency, 10);
        document.dac().setValue(VelmoraDriverDAC::DacAmplitude, 2.0);
        document.dac().setValue(VelmoraDriverDAC::DacOffset, 0.5);
    }));
    VelmoraMeasurementTab* tab = app.tab();
    QVERIFY(app.measure(2000));
    QCOMPARE(app.drawn("ADC 1").size(), 2000);
    tab->sideTabs()->setCurrentIndex(tab->sideTabs()->count() - 2);
    QWidget* page = tab->sideTabs()->currentWidget();
    auto* table = page->findChild<PlotStatisticsTable*>("Measurements");
    QVERIFY(table);
    QCOMPARE(table->columnCount(), 1);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("ADC 1"));
    const auto cell = [&](int quantity) { return table->item(quantity, 0)->text(); };
    // "1.2345 V" read as a number, after its unit was checked.
    const auto reading = [&](int quantity, const QString& unit) {
        const QString text = cell(quantity);
        return text.endsWith(' ' + unit) ? text.chopped(unit.size() + 1).toDouble() : -1e9;
    };
    const auto near = [](double value, double expected) {
        return qAbs(value - expected) <= 0.01 * qAbs(expected);
    };

    // The whole run is in view. The cursors are shown, as they are by default, but at one time:
    // an empty span, which the view's range stands in for.
    for (const char* name : {"ShowCursor1", "ShowCursor2"})
        QVERIFY(page->findChild<QCheckBox*>(name)->isChecked());
    QTRY_VERIFY2(near(reading(PlotStatisticsTable::Frequency, "Hz"), 10.0),
                 qPrintable(cell(PlotStatisticsTable::Frequency)));
    QVERIFY(near(reading(PlotStatisticsTable::Period, "s"), 0.1));
    QVERIFY(near(reading(PlotStatisticsTable::Mean, "V"), 0.5));
    QVERIFY(near(reading(PlotStatisticsTable::PeakToPeak, "V"), 4.0));
    QVERIFY(near(reading(PlotStatisticsTable::Rms, "V"), std::sqrt(2.25)));

    // The cursors a second apart: ten periods between them.
    QCustomPlot* plot = app.customPlot();
    const double y = plot->axisRect()->center().y();
    tab->plot()->tracers(1).first()->setValue(QPointF(plot->xAxis->coordToPixel(0.45), y));
    tab->plot()->tracers(2).first()->setValue(QPointF(plot->xAxis->coordToPixel(1.45), y));
    bool bound = false;
    const QCPRange between = tab->plot()->measuredRange(&bound);
    QVERIFY(bound);
    QVERIFY(qAbs(between.size() - 1.0) < 0.01);
    auto* inverse = page->findChild<PlotTracerReading*>("InverseDeltaX");
    QVERIFY(inverse);
    QTRY_VERIFY2(qAbs(inverse->text().toDouble() - 1.0 / between.size()) < 1e-3,
                 qPrintable(inverse->text()));

    // Zoomed into less than a period: the cursors still say what is measured.
    plot->xAxis->setRange(0.0, 0.05);
    plot->replot();
    QTest::qWait(2 * PlotStatisticsTable::UpdateIntervalMs);
    QVERIFY2(near(reading(PlotStatisticsTable::Frequency, "Hz"), 10.0),
             qPrintable(cell(PlotStatisticsTable::Frequency)));
    // Without cursor 2 the visible range counts: no whole period, so no frequency.
    auto* showCursor2 = page->findChild<QCheckBox*>("ShowCursor2");
    QTest::mouseClick(showCursor2, Qt::LeftButton, {}, QPoint(5, showCursor2->height() / 2));
    QVERIFY(!showCursor2->isChecked());
    QTRY_COMPARE(cell(PlotStatisticsTable::Frequency), QString());
    QCOMPARE(cell(PlotStatisticsTable::Period), QString());
    QVERIFY(!cell(PlotStatisticsTable::Maximum).isEmpty());
}

// A 10 s run: the samples received of the total beside "Running", and the time left at 1 ms a
// sample; nothing once it has stopped.
void TestMeasurementTab::progressOfALongRun()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 10000, 8));
    VelmoraMeasurementTab* tab = app.tab();
    QCOMPARE(tab->progressLabel()->text(), QString());
    QVERIFY(app.startAndWait());
    app.advanceMs(3000);
    QTRY_COMPARE(app.status(), QString("Running"));
    const QRegularExpression pattern("^(\\d+) of 10000 samples, (\\d+) s left$");
    QRegularExpressionMatch match;
    QTRY_VERIFY2((match = pattern.match(tab->progressLabel()->text())).hasMatch() &&
                     match.captured(1).toInt() > 0,
                 qPrintable(tab->progressLabel()->text()));
    const int received = match.captured(1).toInt();
    QVERIFY(received <= app.window.dataStream().runSampleCount());
    QCOMPARE(match.captured(2).toInt(), int(std::ceil((10000 - received) * 0.001 - 1e-9)));
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(1000);
        return app.status() == "Stopped";
    }));
    QCOMPARE(tab->progressLabel()->text(), QString());
}

// Repeat with a recording, as a user sets it up on "Recording": three runs and a stop; the plot
// holds every run on one time axis and the file every sample, with the configuration beside it.
void TestMeasurementTab::repeatAndRecordFromThePage()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1, 200, 8));
    VelmoraMeasurementTab* tab = app.tab();
    VelmoraRecordingPanel* panel = tab->recordingPanel();
    tab->sideTabs()->setCurrentWidget(panel);
    QTest::mouseClick(panel->repeatBox(), Qt::LeftButton, {},
                      QPoint(6, panel->repeatBox()->height() / 2));
    QVERIFY(panel->repeat());
    QTemporaryDir dir;
    typeInto(panel->fileEdit(), dir.filePath("bench"));
    QTest::mouseClick(panel->recordBox(), Qt::LeftButton, {},
                      QPoint(6, panel->recordBox()->height() / 2));
    QVERIFY(panel->recordToFile());
    QCOMPARE(panel->recordFile(), dir.filePath("bench.csv"));

    QVERIFY(app.startAndWait());
    QVERIFY(!panel->repeatBox()->isEnabled());
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(20);
        return tab->sequencer()->completedRuns() >= 3;
    }));
    QVERIFY(app.status() != QLatin1String("Stopped"));
    QTRY_VERIFY(panel->status().contains("written to"));
    app.pressStartStop();
    QTest::mouseRelease(tab->startStopButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(20);
        return !tab->sequencer()->isActive();
    }));
    QCOMPARE(app.status(), QString("Stopped"));
    QVERIFY(panel->repeatBox()->isEnabled());
    QVERIFY(!app.acquiring());

    // The plot: every run, times going on across them.
    const QVector<QPointF> drawn = app.drawn("ADC 1");
    QVERIFY(drawn.size() >= 600);
    for (int k = 1; k < drawn.size(); ++k)
        QVERIFY(drawn.at(k).x() > drawn.at(k - 1).x());
    // The file: the same samples, whole rows.
    QFile file(dir.filePath("bench.csv"));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.first(), QString("Index, ADC 1 X, ADC 1 Y"));
    QCOMPARE(rows.size() - 1, drawn.size());
    QCOMPARE(tab->recorder()->rowCount(), qint64(drawn.size()));
    for (int k = 0; k < drawn.size(); k += 97) {
        const QStringList fields = rows.at(k + 1).split(", ");
        QCOMPARE(fields.at(0).toInt(), k);
        QCOMPARE(fields.at(1).toDouble(), drawn.at(k).x());
        QCOMPARE(fields.at(2).toDouble(), drawn.at(k).y());
    }
    VelmoraDocument beside;
    QCOMPARE(VelmoraConfigurationFile::load(dir.filePath("bench.vmc"), &beside), QString());
    QCOMPARE(beside.sampling().value(Sampling::SampleCount).toInt(), 200);

    // A file that cannot be written: nothing starts, and the status bar says why.
    typeInto(panel->fileEdit(), dir.filePath("no/such/folder/x.csv"));
    app.pressStartStop();
    QCOMPARE(app.status(), QString("Stopped"));
    QVERIFY(app.window.statusBar()->currentMessage().startsWith(
        "Operation failed: Unable to write the recording to"));
    QCOMPARE(app.window.dataStream().state(), int(PlotUSBDataStream::Stopped));
}

// The instrument is unplugged during a repeated, recorded measurement and comes back powered off:
// Velmora connects again by itself, restores the configuration, and the runs and the file go on.
void TestMeasurementTab::reconnectRestoresAndGoesOn()
{
    App app;
    QVERIFY(app.connect());
    QVERIFY(app.configure(1 | 16, 200, 8, Sampling::TriggerManually, [](VelmoraDocument& d) {
        d.pwm().setValue(VelmoraDriverPWM::PwmFrequency, 3210);
    }));
    VelmoraMeasurementTab* tab = app.tab();
    VelmoraRecordingPanel* panel = tab->recordingPanel();
    panel->repeatBox()->setChecked(true);
    QTemporaryDir dir;
    panel->setRecordFile(dir.filePath("gap.csv"));
    panel->recordBox()->setChecked(true);
    QVERIFY(app.startAndWait());
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(20);
        return tab->sequencer()->completedRuns() >= 1 && app.drawn("ADC 1").size() > 300;
    }));

    app.bus.bus->unplug(app.instrument);
    app.window.connectionState().onTimeout();
    QVERIFY(app.window.reconnector().isWaiting());
    QVERIFY(tab->sequencer()->isHeld());
    QCOMPARE(app.status(), QString("Waiting for the instrument"));
    const QVector<QPointF> before = app.drawn("ADC 1");
    QVERIFY(tab->recorder()->isOpen());

    // Back, powered off: the defaults, and a PWM of 2000 Hz.
    auto fresh = sim::makeStrovak("QXah00301", 0x11, app.clock);
    fresh->setPaced(false);
    Firmware::withFirmware(*fresh, [](Firmware& f) {
        QVERIFY(f.block(Firmware::Block::Pwm).left(2) == QByteArray::fromHex("d007"));
    });
    app.bus.bus->plug(fresh);
    app.instrument = fresh;
    app.window.connectionState().onTimeout();
    QVERIFY(app.window.connectionState().isOpen());
    QVERIFY(!app.window.reconnector().isWaiting());
    QCOMPARE(app.window.measurementTab(), tab);
    QTRY_COMPARE(app.window.statusBar()->currentMessage(),
                 QString("Reconnected to Strovak-u (QXah00301) and restored its configuration."));
    VelmoraDocument& document = app.window.document();
    Firmware::withFirmware(*fresh, [&](Firmware& f) {
        QCOMPARE(f.block(Firmware::Block::InputInterface), document.inputInterface().toBytes());
        QCOMPARE(f.block(Firmware::Block::AnalogMux), document.analogMux().toBytes());
        QCOMPARE(f.block(Firmware::Block::Pwm), document.pwm().toBytes());
        QCOMPARE(f.block(Firmware::Block::Dac), document.dac().toBytes());
        QCOMPARE(f.block(Firmware::Block::VoltageRanges), document.voltageRange().toBytes());
    });

    // The runs go on after the gap, into the same plot and file.
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(20);
        return app.drawn("ADC 1").size() > before.size() + 250;
    }));
    app.pressStartStop();
    QTest::mouseRelease(tab->startStopButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] {
        app.advanceMs(20);
        return !tab->sequencer()->isActive();
    }));
    const QVector<QPointF> after = app.drawn("ADC 1");
    QCOMPARE(after.mid(0, before.size()), before);
    for (int k = 1; k < after.size(); ++k)
        QVERIFY(after.at(k).x() > after.at(k - 1).x());
    QFile file(dir.filePath("gap.csv"));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size() - 1, after.size());
    QCOMPARE(rows.last().split(", ").at(1).toDouble(), after.last().x());
}

void TestMeasurementTab::anotherInstrumentIsNotTakenForTheLostOne()
{
    App app;
    QVERIFY(app.connect());
    app.bus.bus->unplug(app.instrument);
    app.window.connectionState().onTimeout();
    QVERIFY(app.window.reconnector().isWaiting());
    auto other = app.bus.plug("QXah00302", 0x11, "Strovak-u", app.clock);
    app.window.connectionState().onTimeout();
    app.window.reconnector().tryReconnect();
    QVERIFY(!app.window.connectionState().isOpen());
    QVERIFY(app.window.reconnector().isWaiting());
}

QTEST_MAIN(TestMeasurementTab)
#include "test_measurement_tab.moc"
