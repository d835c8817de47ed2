// The live plot at full data size, each figure beside QCustomPlot's own cost for the same points
// on a bare widget of the same size: the full rebuild of four 25000-point series, the 100 ms
// streaming tick, the automatic measurements, and the memory that a 4 x 25000-point measurement
// holds in series and graphs. Then an hour of four channels at the link's full rate: the memory it
// takes, a replot with all of it in view, and the streaming tick on top of it.
#include "plot/Plot.h"
#include "plot/PlotEnvelope.h"
#include "plot/PlotScaleOffsetPostProcessor.h"
#include "plot/PlotSeries.h"
#include "plot/PlotTracer.h"
#include "ui/UIWidgetFor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>

namespace {

constexpr int SeriesCount = 4;
constexpr int FullSize = 25000;
// The link carries about 45 kB/s; four 16-bit channels at 4 bytes per sample with framing come
// to some 2250 samples in all per 100 ms tick.
constexpr int SamplesPerTick = 2250;
constexpr int PointsPerSeriesPerTick = SamplesPerTick / SeriesCount;
constexpr double SamplePeriod = 0.001;
// The link's full rate per channel with four channels: 2250 samples per 100 ms tick over four
// channels, 5625 samples a second each.
constexpr double TicksPerSecond = 10.0;
constexpr double FullRatePeriod = 1.0 / (SamplesPerTick / SeriesCount * TicksPerSecond);
constexpr int SecondsPerHour = 3600;
const QSize WidgetSize(1200, 700);
const Qt::GlobalColor Colors[SeriesCount] = {Qt::red, Qt::darkRed, Qt::blue, Qt::darkBlue};

double signal(int series, qint64 k)
{
    return (series + 1) * std::sin(0.002 * k * (series + 1)) + 0.1 * std::sin(0.3 * k);
}

QVector<QPointF> points(int series, qint64 from, int count, double period = SamplePeriod)
{
    QVector<QPointF> result;
    result.reserve(count);
    for (qint64 k = from; k < from + count; ++k)
        result.append(QPointF(k * period, signal(series, k)));
    return result;
}

// Bytes the process has taken from malloc and not given back (heap and mapped blocks).
double heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// The process's resident set, bytes.
double residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0.0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) : 0.0;
}

// The plot as the measurement tab sets it up: four series, each with a scale/offset chain on
// line edits, the widget at a fixed size, the time axis the length of one run.
struct PlotUnderTest {
    UIWidgetFor<QLineEdit> factor;
    UIWidgetFor<QLineEdit> offset;
    Plot plot;
    QList<int> ids;
    qint64 filled = 0;
    double period;

    explicit PlotUnderTest(double samplePeriod = SamplePeriod,
                           int budget = PlotEnvelope::DefaultBudget)
        : period(samplePeriod)
    {
        factor.setValue("2");
        offset.setValue("0.5");
        plot.widget()->resize(WidgetSize);
        for (int s = 0; s < SeriesCount; ++s) {
            auto series = std::make_shared<PlotSeries>(nullptr, 1 << s, false);
            series->setName(QString("Series %1").arg(s + 1));
            series->setTimeSpan(FullSize * period);
            series->setPointBudget(budget);
            series->addPostProcessor(
                std::make_shared<PlotScaleOffsetPostProcessor>(&factor, &offset));
            ids.append(plot.addSeries(series, s % 2, 0, Plot::Linear, QPen(Colors[s])));
        }
    }

    // Feeds count more points per series in tick-sized steps, as the stream would.
    void stream(int count)
    {
        for (int done = 0; done < count; done += PointsPerSeriesPerTick) {
            const int n = qMin(PointsPerSeriesPerTick, count - done);
            tick(n);
        }
    }

    void tick(int n)
    {
        for (int s = 0; s < SeriesCount; ++s)
            plot.series(ids.at(s))->appendPoints(points(s, filled, n, period));
        filled += n;
        plot.appendNewData();
    }

    void restart()
    {
        plot.clearData();
        filled = 0;
    }
};

// A bare QCustomPlot with four graphs on the same axes and pens.
struct BarePlot {
    QCustomPlot widget;
    QVector<double> keys[SeriesCount];
    QVector<double> values[SeriesCount];
    int filled = 0;

    BarePlot()
    {
        widget.resize(WidgetSize);
        widget.yAxis2->setVisible(true);
        widget.legend->setVisible(true);
        for (int s = 0; s < SeriesCount; ++s) {
            QCPGraph* graph = widget.addGraph(widget.xAxis, s % 2 ? widget.yAxis2 : widget.yAxis);
            graph->setPen(QPen(Colors[s]));
            graph->setName(QString("Series %1").arg(s + 1));
        }
        widget.xAxis->setRange(0, FullSize * SamplePeriod);
        widget.yAxis->setRange(-7, 7);
        widget.yAxis2->setRange(-9, 9);
    }

    // The same values as the plot draws after its scale/offset chain.
    void prepare(int count)
    {
        for (int s = 0; s < SeriesCount; ++s) {
            keys[s].clear();
            values[s].clear();
            for (const QPointF& point : points(s, 0, count)) {
                keys[s].append(point.x());
                values[s].append(point.y() * 2 + 0.5);
            }
        }
    }

    void addTick(int n)
    {
        for (int s = 0; s < SeriesCount; ++s) {
            QVector<double> k;
            QVector<double> v;
            for (const QPointF& point : points(s, filled, n)) {
                k.append(point.x());
                v.append(point.y() * 2 + 0.5);
            }
            widget.graph(s)->addData(k, v, true);
        }
        filled += n;
        widget.replot();
    }

    void fill(int count)
    {
        for (int s = 0; s < SeriesCount; ++s)
            widget.graph(s)->data()->clear();
        filled = 0;
        for (int done = 0; done < count; done += PointsPerSeriesPerTick)
            addTick(qMin(PointsPerSeriesPerTick, count - done));
    }
};

// updatePlotData: every graph rebuilt from the raw points through the chain, axes fitted, one
// replot; drawn with antialiasing as after a change of a post-processing option.
void BM_FullRebuild_Plot(benchmark::State& state)
{
    PlotUnderTest p;
    p.stream(FullSize);
    p.plot.setToHighQuality();
    for (auto _ : state)
        p.plot.updatePlotData();
    state.counters["points"] = double(SeriesCount * FullSize);
}
BENCHMARK(BM_FullRebuild_Plot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The automatic measurements of the 100 ms update: all four series with their 25000 points in
// view, and (argument 1) between cursors around the middle half of the run.
void BM_Statistics_Plot(benchmark::State& state)
{
    PlotUnderTest p;
    p.stream(FullSize);
    const bool cursors = state.range(0) != 0;
    for (int cursor = 1; cursor <= 2; ++cursor) {
        PlotTracer* tracer = p.plot.tracers(cursor).value(0);
        if (!tracer)
            p.plot.addTracer(cursor, p.ids.first());
    }
    for (int cursor = 1; cursor <= 2; ++cursor) {
        PlotTracer* tracer = p.plot.tracers(cursor).first();
        tracer->setEnabled(cursors);
        const double time = (cursor == 1 ? 0.25 : 0.75) * FullSize * SamplePeriod;
        tracer->setValue(QPointF(p.plot.widget()->xAxis->coordToPixel(time), 0.0));
    }
    int counted = 0;
    for (auto _ : state) {
        counted = 0;
        for (int id : qAsConst(p.ids)) {
            const PlotStatistics::Result result = p.plot.statistics(id);
            counted += result.count;
            benchmark::DoNotOptimize(result.frequency);
        }
    }
    state.counters["points"] = double(counted);
}
BENCHMARK(BM_Statistics_Plot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// QCustomPlot's own cost for the same points: setData on four graphs and a replot.
void BM_FullRebuild_BareQCustomPlot(benchmark::State& state)
{
    BarePlot bare;
    bare.prepare(FullSize);
    for (auto _ : state) {
        for (int s = 0; s < SeriesCount; ++s)
            bare.widget.graph(s)->setData(bare.keys[s], bare.values[s], true);
        bare.widget.replot();
    }
    state.counters["points"] = double(SeriesCount * FullSize);
}
BENCHMARK(BM_FullRebuild_BareQCustomPlot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Starts over every few ticks so that the series hold about the given number of points.
constexpr int TicksPerRefill = 4;

// The measurement tab's 100 ms update: about 2250 new samples over four series that already
// hold range(0) points each, processed, appended and replotted without antialiasing. Holding
// 100000, the default point budget, the first tick after each refill merges the envelope and
// rebuilds the graphs: one tick in four here, once in tens of seconds in a real recording.
void BM_StreamingTick_Plot(benchmark::State& state)
{
    const int held = int(state.range(0));
    PlotUnderTest p;
    int ticks = 0;
    for (auto _ : state) {
        if (ticks++ % TicksPerRefill == 0) {
            state.PauseTiming();
            p.restart();
            p.stream(held);
            state.ResumeTiming();
        }
        p.tick(PointsPerSeriesPerTick);
    }
    state.counters["held_per_series"] = held;
    state.counters["new_samples"] = SamplesPerTick;
}
BENCHMARK(BM_StreamingTick_Plot)
    ->Arg(0)
    ->Arg(FullSize)
    ->Arg(4 * FullSize)
    ->Unit(benchmark::kMillisecond);

// The same tick on a bare widget: addData on four graphs and a replot, without antialiasing.
void BM_StreamingTick_BareQCustomPlot(benchmark::State& state)
{
    const int held = int(state.range(0));
    BarePlot bare;
    bare.widget.setNotAntialiasedElements(QCP::aePlottables);
    int ticks = 0;
    for (auto _ : state) {
        if (ticks++ % TicksPerRefill == 0) {
            state.PauseTiming();
            bare.fill(held);
            state.ResumeTiming();
        }
        bare.addTick(PointsPerSeriesPerTick);
    }
    state.counters["held_per_series"] = held;
    state.counters["new_samples"] = SamplesPerTick;
}
BENCHMARK(BM_StreamingTick_BareQCustomPlot)
    ->Arg(0)
    ->Arg(FullSize)
    ->Arg(4 * FullSize)
    ->Unit(benchmark::kMillisecond);

// What a 4 x 25000-point measurement streamed in 100 ms ticks holds in the series and the graphs:
// the heap in use after the measurement against before it, the widget already drawn once.
void BM_Memory_Plot(benchmark::State& state)
{
    for (auto _ : state) {
        PlotUnderTest p;
        p.plot.widget()->replot();
        malloc_trim(0);
        const double before = heapBytes();
        p.stream(FullSize);
        p.plot.updatePlotData();
        const double after = heapBytes();
        state.counters["held_MB"] = (after - before) / 1e6;
        state.counters["points"] = double(SeriesCount * FullSize);
        state.counters["bytes_per_point"] = (after - before) / (SeriesCount * FullSize);
    }
}
BENCHMARK(BM_Memory_Plot)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same points in a bare widget's graphs alone.
void BM_Memory_BareQCustomPlot(benchmark::State& state)
{
    for (auto _ : state) {
        BarePlot bare;
        bare.widget.replot();
        malloc_trim(0);
        const double before = heapBytes();
        bare.fill(FullSize);
        const double after = heapBytes();
        state.counters["held_MB"] = (after - before) / 1e6;
        state.counters["points"] = double(SeriesCount * FullSize);
        state.counters["bytes_per_point"] = (after - before) / (SeriesCount * FullSize);
    }
}
BENCHMARK(BM_Memory_BareQCustomPlot)->Iterations(1)->Unit(benchmark::kMillisecond);

// An hour of four channels at the link's full rate, streamed into the plot in one-second blocks
// as fast as the machine allows (each block one appendNewData with its replot), with the
// memory it held after the first minute, ten minutes and the hour. Built once per budget for the
// benchmarks that look at it.
struct Hour {
    std::unique_ptr<PlotUnderTest> p;
    double heapMB[3] = {};
    double residentMB[3] = {};
    double fillSeconds = 0.0;

    explicit Hour(int budget)
    {
        p = std::make_unique<PlotUnderTest>(FullRatePeriod, budget);
        p->plot.widget()->replot();
        malloc_trim(0);
        const double heapBefore = heapBytes();
        const double residentBefore = residentBytes();
        const int perSecond = PointsPerSeriesPerTick * int(TicksPerSecond);
        const int marks[3] = {60, 600, SecondsPerHour};
        QElapsedTimer timer;
        timer.start();
        for (int second = 1, mark = 0; second <= SecondsPerHour; ++second) {
            p->tick(perSecond);
            if (second == marks[mark]) {
                malloc_trim(0);
                heapMB[mark] = (heapBytes() - heapBefore) / 1e6;
                residentMB[mark] = (residentBytes() - residentBefore) / 1e6;
                ++mark;
            }
        }
        fillSeconds = timer.nsecsElapsed() / 1e9;
        // As 500 ms after the last update.
        p->plot.setToHighQuality();
    }

    static Hour& of(int budget)
    {
        static std::map<int, std::unique_ptr<Hour>> hours;
        auto& hour = hours[budget];
        if (!hour)
            hour = std::make_unique<Hour>(budget);
        return *hour;
    }
};

// The default point budget and twice it.
void budgets(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(PlotEnvelope::DefaultBudget)->Arg(2 * PlotEnvelope::DefaultBudget);
}

void BM_Hour_Memory(benchmark::State& state)
{
    Hour* hour = nullptr;
    for (auto _ : state)
        hour = &Hour::of(int(state.range(0)));
    const PlotSeries& series = *hour->p->plot.series(hour->p->ids.first());
    state.counters["budget"] = double(state.range(0));
    state.counters["samples_per_series"] = double(hour->p->filled);
    state.counters["kept_per_series"] = series.pointCount();
    state.counters["graph_per_series"] = hour->p->plot.graph(hour->p->ids.first())->dataCount();
    state.counters["fill_s"] = hour->fillSeconds;
    state.counters["heap_MB_1min"] = hour->heapMB[0];
    state.counters["heap_MB_10min"] = hour->heapMB[1];
    state.counters["heap_MB_1h"] = hour->heapMB[2];
    state.counters["rss_MB_1h"] = hour->residentMB[2];
}
BENCHMARK(BM_Hour_Memory)->Apply(budgets)->Iterations(1)->Unit(benchmark::kSecond);

// A replot with the whole hour in view, antialiased as once streaming has stopped.
void BM_Hour_Replot(benchmark::State& state)
{
    Hour& hour = Hour::of(int(state.range(0)));
    hour.p->plot.autoRange();
    for (auto _ : state)
        hour.p->plot.widget()->replot();
    state.counters["budget"] = double(state.range(0));
}
BENCHMARK(BM_Hour_Replot)->Apply(budgets)->Unit(benchmark::kMillisecond);

// The full rebuild (a post-processing option changed, F5) over the hour's kept points.
void BM_Hour_FullRebuild(benchmark::State& state)
{
    Hour& hour = Hour::of(int(state.range(0)));
    for (auto _ : state)
        hour.p->plot.updatePlotData();
    state.counters["budget"] = double(state.range(0));
}
BENCHMARK(BM_Hour_FullRebuild)->Apply(budgets)->Unit(benchmark::kMillisecond);

// The measurement tab's 100 ms update with an hour already held, the time axis growing with it.
void BM_Hour_StreamingTick(benchmark::State& state)
{
    Hour& hour = Hour::of(int(state.range(0)));
    for (auto _ : state)
        hour.p->tick(PointsPerSeriesPerTick);
    hour.p->plot.setToHighQuality();
    state.counters["budget"] = double(state.range(0));
    state.counters["new_samples"] = SamplesPerTick;
}
BENCHMARK(BM_Hour_StreamingTick)->Apply(budgets)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Offscreen unless a display is asked for: the figures are about drawing into the buffers.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
