// What a live measurement costs the GUI thread: the measurement tab of the main window, offscreen,
// against a paced virtual instrument (real link byte rate, samples as the clock reaches them),
// four channels (ADC 1, ADC 2, quadrature 1, events 1).
//
// Measured per run: CPU time of the GUI thread per second of measurement, the longest stall of
// the event loop (how late a 5 ms timer fires at worst), and the delay from an acquisition block
// leaving the instrument to its points being in the graph. A block leaves when its last sample
// has been taken; the time of that sample on the instrument's clock is read off the sample
// itself: the virtual encoder on quadrature 1 has counted 500 counts a second since the clock's
// zero, so count / 500 is the time it was taken (to 2 ms, never later than the truth: the
// delays are upper bounds).
#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraMainWindow.h"
#include "app/VelmoraMeasurementTab.h"
#include "app/VelmoraRecordingPanel.h"
#include "device/VelmoraDriverCommRequest.h"
#include "plot/Plot.h"
#include "plot/PlotQCustomPlot.h"
#include "sim/VirtualClock.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/PlotRunSequencer.h"
#include "stream/VelmoraRequestDispatcher.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Records, per delivered block of quadrature 1, the run time (x) and the unwrapped count of its
// last sample. The plot series of the channel has a buffer of its own.
class BlockRecorder : public PlotUSBDataStream::IStreamClient
{
public:
    QVector<QPointF> blockEnds;
    void dataDelivered(PlotChannelBuffer& buffer) override
    {
        const QVector<QPointF> points = buffer.takePoints();
        if (!points.isEmpty())
            blockEnds.append(points.last());
    }
    void updated() override {}
    void streamGone() override {}
    QVector<QPointF> processedPoints() const override { return {}; }
};

struct Result {
    double seconds = 0;
    int points = 0;
    double cpuPercent = 0;
    double longestStallMs = 0;
    double meanDelayMs = 0;
    double maxDelayMs = 0;
    int runs = 1;
    double maxGapMs = -1;
};

Result run(int periodIndex, int samples, int runs)
{
    TestBus bus;
    auto clock = std::make_shared<sim::SystemClock>();
    auto instrument = sim::makeStrovak("QXah00301", 0x11, clock);
    instrument->setPaced(true);
    bus.bus->plug(instrument);

    VelmoraMainWindow window;
    window.show();
    window.connectionState().onTimeout();
    window.homeTab()->deviceList()->setCurrentIndex(0);
    QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
    const auto settle = [&] {
        return QTest::qWaitFor(
            [&] {
                return window.dispatcher()->canSend(&window.document(),
                                                    VelmoraDriverCommRequest::ReadExtModules);
            },
            20000);
    };
    settle();
    VelmoraDocument& document = window.document();
    document.inputInterface().setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                                       1 | 2 | 4 | 16);
    document.upload(*window.dispatcher());
    settle();
    VelmoraDriverSampling sampling = document.sampling();
    sampling.setValue(VelmoraDriverSampling::SampleCount, samples);
    sampling.setValue(VelmoraDriverSampling::SamplePeriod, periodIndex);
    sampling.setValue(VelmoraDriverSampling::Trigger, 0);
    document.sampling().assign(sampling);

    VelmoraMeasurementTab* tab = window.measurementTab();
    window.tabWidget()->setCurrentWidget(tab);
    QCPGraph* graph = tab->plot()->graph(tab->seriesId(4));
    BlockRecorder recorder;
    window.dataStream().addClient(&recorder, 4, true);

    // Event-loop stalls: how much later than due a 5 ms timer fires.
    double longestStallMs = 0;
    QElapsedTimer tick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestStallMs = std::max(longestStallMs, tick.nsecsElapsed() / 1e6 - 5.0);
        tick.restart();
    });

    // When each block's last point is in the graph.
    constexpr double EncoderCountsPerSecond = 500.0;
    QVector<double> delays;
    int blocksSeen = 0;
    QObject::connect(tab->plot()->widget(), &QCustomPlot::afterReplot, [&] {
        if (graph->data()->isEmpty())
            return;
        const double lastKey = (graph->data()->constEnd() - 1)->key;
        const double nowMs = clock->nowUs() / 1000.0;
        while (blocksSeen < recorder.blockEnds.size() &&
               recorder.blockEnds.at(blocksSeen).x() <= lastKey + 1e-9) {
            const double takenMs =
                recorder.blockEnds.at(blocksSeen).y() / EncoderCountsPerSecond * 1000.0;
            delays.append(nowMs - takenMs);
            ++blocksSeen;
        }
    });

    // Repeated runs: the gap between a run's last sample and the next run's first, in data time.
    if (runs > 1)
        tab->recordingPanel()->repeatBox()->setChecked(true);
    double maxGapMs = -1;
    QVector<double> gapsMs;
    QTimer gapProbe;
    QObject::connect(&gapProbe, &QTimer::timeout, [&] {
        const double gapMs = tab->sequencer()->lastGapSeconds() * 1000.0;
        if (gapMs >= 0 && (gapsMs.isEmpty() || gapsMs.last() != gapMs))
            gapsMs.append(gapMs);
        maxGapMs = std::max(maxGapMs, gapMs);
        if (runs > 1 && tab->sequencer()->completedRuns() >= runs && tab->sequencer()->isActive())
            QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    });
    gapProbe.start(20);

    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuSeconds();
    tick.start();
    probe.start();
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    QTest::qWaitFor(
        [&] {
            return !tab->sequencer()->isActive() &&
                   window.dataStream().state() == PlotUSBDataStream::Stopped;
        },
        600000);
    probe.stop();
    gapProbe.stop();
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double seconds = wall.nsecsElapsed() / 1e9;
    window.dataStream().removeClient(&recorder);

    Result result;
    result.seconds = seconds;
    result.points = graph->data()->size();
    result.cpuPercent = 100.0 * cpu / seconds;
    result.longestStallMs = longestStallMs;
    result.runs = tab->sequencer()->completedRuns();
    result.maxGapMs = maxGapMs;
    for (double gap : qAsConst(gapsMs))
        std::printf("  gap between runs: %.1f ms\n", gap);
    if (!delays.isEmpty()) {
        double sum = 0;
        for (double d : qAsConst(delays))
            sum += d;
        result.meanDelayMs = sum / delays.size();
        result.maxDelayMs = *std::max_element(delays.cbegin(), delays.cend());
    }
    window.connectionState().close();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(velmora);

    struct Case {
        const char* name;
        int periodIndex;
        int samples;
        int runs;
    };
    // 1 ms: 8 kB/s of samples; 200 us: about 40 kB/s, close to what the link carries.
    // The repeat case: runs back to back at 1 ms x 25000, the gap between them.
    const bool repeatOnly = qEnvironmentVariableIsSet("BENCH_REPEAT_ONLY");
    const Case all[] = {{"4 channels, 1 ms, 10000 samples", 8, 10000, 1},
                        {"4 channels, 200 us, 25000 samples", 6, 25000, 1},
                        {"repeat: 3 x (1 ms, 25000 samples)", 8, 25000, 3}};
    std::printf("%-36s %8s %8s %10s %12s %12s %12s %5s %10s\n", "run", "seconds", "points",
                "GUI CPU %", "stall max ms", "delay avg ms", "delay max ms", "runs", "gap max ms");
    for (const Case& c : all) {
        if (repeatOnly && c.runs == 1)
            continue;
        const Result r = run(c.periodIndex, c.samples, c.runs);
        std::printf("%-36s %8.2f %8d %10.2f %12.1f %12.1f %12.1f %5d %10.1f\n", c.name, r.seconds,
                    r.points, r.cpuPercent, r.longestStallMs, r.meanDelayMs, r.maxDelayMs, r.runs,
                    r.maxGapMs);
        std::fflush(stdout);
    }
    return 0;
}
