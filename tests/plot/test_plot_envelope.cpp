// The bounded point store of a plot series on its own: what it keeps of a stream far longer than
// its budget, how it forgets for a rolling window, and the changes a mirrored copy follows.
#include "plot/PlotEnvelope.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double Period = 0.001;

// Samples k = 0, 1, ... at k × Period: seeded noise in -1..1, and at the given indices one-sample
// spikes of the given heights.
struct Signal {
    quint32 seed = 1;
    QVector<QPair<int, double>> spikes;

    QVector<QPointF> samples(int count) const
    {
        QRandomGenerator random(seed);
        QVector<QPointF> result;
        result.reserve(count);
        for (int k = 0; k < count; ++k)
            result.append(QPointF(k * Period, 2.0 * random.generateDouble() - 1.0));
        for (const auto& spike : spikes) {
            if (spike.first < count)
                result[spike.first].setY(spike.second);
        }
        return result;
    }
};

void verifyOrdered(const QVector<QPointF>& points)
{
    for (int i = 1; i < points.size(); ++i) {
        QVERIFY2(points.at(i - 1).x() < points.at(i).x(),
                 qPrintable(QString("times %1 and %2 at %3")
                                .arg(points.at(i - 1).x())
                                .arg(points.at(i).x())
                                .arg(i)));
    }
}

// The sample a kept point came from; the samples' times are distinct and ascending.
int sampleIndexOf(const QVector<QPointF>& samples, const QPointF& point)
{
    const auto it = std::lower_bound(samples.cbegin(), samples.cend(), point.x(),
                                     [](const QPointF& a, double x) { return a.x() < x; });
    if (it == samples.cend() || it->x() != point.x() || it->y() != point.y())
        return -1;
    return int(it - samples.cbegin());
}

// Uniform resolution: every bucket of the envelope's width has one or two kept points, among them
// the bucket's lowest and highest sample, and every kept point is a sample as received.
void verifyBuckets(const PlotEnvelope& envelope, const QVector<QPointF>& samples)
{
    const qint64 width = envelope.bucketWidth();
    const qint64 buckets = (samples.size() + width - 1) / width;
    QVector<QVector<double>> kept(static_cast<int>(buckets));
    for (const QPointF& point : envelope.points()) {
        const int index = sampleIndexOf(samples, point);
        QVERIFY2(index >= 0,
                 qPrintable(QString("(%1, %2) was never received").arg(point.x()).arg(point.y())));
        kept[int(index / width)].append(point.y());
    }
    for (int b = 0; b < buckets; ++b) {
        const QVector<double>& ys = kept.at(b);
        QVERIFY2(
            !ys.isEmpty() && ys.size() <= (width == 1 ? 1 : 2),
            qPrintable(
                QString("bucket %1 of width %2 keeps %3 points").arg(b).arg(width).arg(ys.size())));
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (qint64 k = b * width; k < qMin(qint64(samples.size()), (b + 1) * width); ++k) {
            low = qMin(low, samples.at(int(k)).y());
            high = qMax(high, samples.at(int(k)).y());
        }
        QVERIFY2(ys.contains(low) && ys.contains(high),
                 qPrintable(QString("bucket %1 lost its extremes").arg(b)));
    }
}

// A copy kept as a graph keeps it: by the changes alone.
void follow(QVector<QPointF>& mirror, PlotEnvelope& envelope)
{
    const PlotEnvelope::Changes changes = envelope.takeChanges();
    if (changes.reshaped) {
        mirror = envelope.points();
        return;
    }
    const int from = changes.firstChanged;
    if (from == 0) {
        mirror.clear();
    } else {
        const double first = envelope.first().x();
        const double lastKept = envelope.at(from - 1).x();
        if (changes.dropped) {
            mirror.erase(mirror.begin(),
                         std::find_if(mirror.begin(), mirror.end(),
                                      [first](const QPointF& p) { return p.x() >= first; }));
        }
        mirror.erase(std::find_if(mirror.begin(), mirror.end(),
                                  [lastKept](const QPointF& p) { return p.x() > lastKept; }),
                     mirror.end());
    }
    mirror += envelope.points(from);
}

} // namespace

class TestPlotEnvelope : public QObject
{
    Q_OBJECT

private slots:
    void keepsSpikesAndExtremesOfEveryBucket_data();
    void keepsSpikesAndExtremesOfEveryBucket();
    void staysWithinBudgetWithoutWastingIt_data();
    void staysWithinBudgetWithoutWastingIt();
    void rollingWindowDropsOldPoints_data();
    void rollingWindowDropsOldPoints();
    void windowAfterALongRecordingRegainsResolution();
    void changesKeepACopyInStep_data();
    void changesKeepACopyInStep();
    void budgetChangesAndLimits();
    void valuesThatAreNotNumbers();
};

void TestPlotEnvelope::keepsSpikesAndExtremesOfEveryBucket_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<quint32>("seed");

    // Budget reached many times over (the width doubles again and again), at once or in ticks.
    QTest::newRow("one at a time, 9 doublings") << 1000 << 250000 << 1 << 7u;
    QTest::newRow("stream ticks") << 500 << 200003 << 563 << 11u;
    QTest::newRow("one block") << 64 << 100000 << 100000 << 13u;
    QTest::newRow("smallest budget") << PlotEnvelope::MinimumBudget << 5000 << 17 << 17u;
    QTest::newRow("just over the budget") << 1000 << 1001 << 100 << 19u;
    QTest::newRow("within the budget: all of it") << 1000 << 1000 << 100 << 23u;
}

void TestPlotEnvelope::keepsSpikesAndExtremesOfEveryBucket()
{
    QFETCH(int, budget);
    QFETCH(int, count);
    QFETCH(int, chunk);
    QFETCH(quint32, seed);

    // A spike up and one down, each a single sample, early (merged most often) and late.
    Signal signal{seed, {{count / 7, 25.0}, {count / 3, -30.0}, {count - 2, 12.5}}};
    const QVector<QPointF> samples = signal.samples(count);
    PlotEnvelope envelope(budget);
    for (int from = 0; from < count; from += chunk)
        envelope.append(samples.mid(from, chunk));

    const QVector<QPointF> kept = envelope.points();
    QVERIFY(kept.size() <= budget);
    QCOMPARE(envelope.sampleCount(), qint64(count));
    QCOMPARE(envelope.isWhole(), count <= budget);
    verifyOrdered(kept);
    for (const auto& spike : signal.spikes)
        QVERIFY(kept.contains(samples.at(spike.first)));
    verifyBuckets(envelope, samples);
}

void TestPlotEnvelope::staysWithinBudgetWithoutWastingIt_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("chunk");

    QTest::newRow("single points") << 1000 << 1;
    QTest::newRow("ticks of 563") << 1000 << 563;
    QTest::newRow("odd budget") << 777 << 101;
    QTest::newRow("chunks larger than the budget") << 300 << 1000;
}

void TestPlotEnvelope::staysWithinBudgetWithoutWastingIt()
{
    QFETCH(int, budget);
    QFETCH(int, chunk);

    const QVector<QPointF> samples = Signal{5, {}}.samples(120000);
    PlotEnvelope envelope(budget);
    for (int from = 0; from < samples.size(); from += chunk) {
        envelope.append(samples.mid(from, chunk));
        QVERIFY(envelope.size() <= budget);
        // A merge halves the points at most: half the budget is always in use once reached.
        if (!envelope.isWhole())
            QVERIFY2(envelope.size() >= budget / 2 - 2, qPrintable(QString::number(from)));
    }
}

void TestPlotEnvelope::rollingWindowDropsOldPoints_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("windowSamples");

    QTest::newRow("window within the budget") << 5000 << 2000;
    QTest::newRow("window beyond the budget") << 1000 << 30000;
    QTest::newRow("window of a few samples") << 1000 << 3;
}

void TestPlotEnvelope::rollingWindowDropsOldPoints()
{
    QFETCH(int, budget);
    QFETCH(int, windowSamples);

    const int count = 100000;
    const double window = windowSamples * Period;
    // One spike that leaves the window, one that is in it at the end.
    Signal signal{29, {{count / 2, 40.0}, {count - 1, -40.0}}};
    const QVector<QPointF> samples = signal.samples(count);
    PlotEnvelope envelope(budget);
    for (int from = 0; from < count; from += 563) {
        const QVector<QPointF> tick = samples.mid(from, 563);
        envelope.append(tick);
        const double cutoff = tick.constLast().x() - window;
        envelope.dropBefore(cutoff);
        QVERIFY(envelope.size() <= budget);
        QVERIFY(!envelope.isEmpty());
        QVERIFY2(envelope.first().x() >= cutoff,
                 qPrintable(QString("%1 kept before %2").arg(envelope.first().x()).arg(cutoff)));
        // Nothing newer than the cutoff went: the oldest point kept is the first sample at or
        // after it or, once merged, an extreme of that sample's bucket or of the next one (when
        // those of the straddling bucket lay before the cutoff).
        const auto expected =
            std::lower_bound(samples.cbegin(), samples.cend(), cutoff,
                             [](const QPointF& sample, double time) { return sample.x() < time; });
        if (envelope.isWhole())
            QCOMPARE(envelope.first(), *expected);
        else
            QVERIFY(envelope.first().x() < expected->x() + 2 * envelope.bucketWidth() * Period);
    }
    const QVector<QPointF> kept = envelope.points();
    verifyOrdered(kept);
    QVERIFY(!kept.contains(samples.at(count / 2)));
    QVERIFY(kept.contains(samples.at(count - 1)));
    QCOMPARE(envelope.isWhole(), windowSamples < budget);
}

void TestPlotEnvelope::windowAfterALongRecordingRegainsResolution()
{
    const int budget = 1000;
    const QVector<QPointF> samples = Signal{31, {}}.samples(60000);
    PlotEnvelope envelope(budget);
    envelope.append(samples.mid(0, 50000));
    const qint64 coarse = envelope.bucketWidth();
    QVERIFY(coarse >= 64);

    // A window of the last 2000 samples from here on.
    for (int from = 50000; from < samples.size(); from += 500) {
        const QVector<QPointF> tick = samples.mid(from, 500);
        envelope.append(tick);
        envelope.dropBefore(tick.constLast().x() - 2000 * Period);
    }
    // New samples are bucketed finely enough that the window fills half the budget at most.
    QVERIFY(envelope.bucketWidth() < coarse);
    QVERIFY(2 * 2000 / envelope.bucketWidth() <= budget / 2);
    QVERIFY(envelope.size() >= budget / 4);
    const QVector<QPointF> kept = envelope.points();
    verifyOrdered(kept);
    QVERIFY(kept.constFirst().x() >= samples.constLast().x() - 2000 * Period);
}

void TestPlotEnvelope::changesKeepACopyInStep_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("windowSamples");

    QTest::newRow("every point kept") << 100000 << 97 << 0;
    QTest::newRow("envelope, ticks") << 1000 << 97 << 0;
    QTest::newRow("envelope, single points") << 200 << 1 << 0;
    QTest::newRow("window, every point kept") << 100000 << 97 << 3000;
    QTest::newRow("window beyond the budget") << 1000 << 97 << 7000;
    QTest::newRow("window shorter than a tick") << 1000 << 97 << 40;
}

void TestPlotEnvelope::changesKeepACopyInStep()
{
    QFETCH(int, budget);
    QFETCH(int, chunk);
    QFETCH(int, windowSamples);

    const QVector<QPointF> samples = Signal{37, {}}.samples(40000);
    PlotEnvelope envelope(budget);
    QVector<QPointF> mirror;
    for (int from = 0; from < samples.size(); from += chunk) {
        const QVector<QPointF> tick = samples.mid(from, chunk);
        envelope.append(tick);
        if (windowSamples > 0)
            envelope.dropBefore(tick.constLast().x() - windowSamples * Period);
        follow(mirror, envelope);
        QCOMPARE(mirror, envelope.points());
    }
    // Nothing more to follow.
    QVERIFY(!envelope.takeChanges().any(envelope.size()));
}

void TestPlotEnvelope::budgetChangesAndLimits()
{
    const QVector<QPointF> samples = Signal{41, {{4321, 9.0}}}.samples(10000);
    PlotEnvelope envelope;
    QCOMPARE(envelope.budget(), PlotEnvelope::DefaultBudget);
    envelope.append(samples);
    QVERIFY(envelope.isWhole());
    QCOMPARE(envelope.points(), samples);
    envelope.takeChanges();

    // A smaller budget merges at once and says so.
    envelope.setBudget(500);
    QVERIFY(envelope.size() <= 500);
    QVERIFY(envelope.takeChanges().reshaped);
    QVERIFY(envelope.points().contains(samples.at(4321)));
    verifyBuckets(envelope, samples);
    // A larger one keeps what there is.
    const QVector<QPointF> merged = envelope.points();
    envelope.setBudget(5000);
    QCOMPARE(envelope.points(), merged);
    QVERIFY(!envelope.takeChanges().any(envelope.size()));

    // Budgets too small to show anything are raised to the least useful one.
    for (int tooSmall : {0, -5, 3})
        QCOMPARE(PlotEnvelope(tooSmall).budget(), PlotEnvelope::MinimumBudget);

    envelope.clear();
    QVERIFY(envelope.isEmpty());
    QCOMPARE(envelope.sampleCount(), qint64(0));
    QCOMPARE(envelope.bucketWidth(), qint64(1));
    QVERIFY(envelope.points(5).isEmpty());
    // A cutoff that is not a number drops nothing.
    envelope.append(samples.mid(0, 10));
    QCOMPARE(envelope.dropBefore(std::numeric_limits<double>::quiet_NaN()), 0);
    QCOMPARE(envelope.size(), 10);
}

void TestPlotEnvelope::valuesThatAreNotNumbers()
{
    QVector<QPointF> samples = Signal{43, {{5000, 50.0}}}.samples(20000);
    for (int k = 0; k < samples.size(); k += 7)
        samples[k].setY(std::numeric_limits<double>::quiet_NaN());
    PlotEnvelope envelope(200);
    envelope.append(samples);
    QVERIFY(envelope.size() <= 200);
    const QVector<QPointF> kept = envelope.points();
    verifyOrdered(kept);
    QVERIFY(kept.contains(samples.at(5000)));
    // Buckets with numbers keep numbers: no bucket is drawn as a gap.
    for (const QPointF& point : kept)
        QVERIFY(!std::isnan(point.y()));
}

QTEST_MAIN(TestPlotEnvelope)
#include "test_plot_envelope.moc"
