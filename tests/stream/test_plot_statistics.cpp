// The automatic measurements on their own, against values worked out by hand.
#include "stream/PlotStatistics.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <functional>

namespace {

constexpr double Pi = 3.14159265358979323846;
const double None = std::numeric_limits<double>::quiet_NaN();

// count samples at k × step of f(t).
QVector<QPointF> sampled(int count, double step, const std::function<double(double)>& f)
{
    QVector<QPointF> points;
    points.reserve(count);
    for (int k = 0; k < count; ++k)
        points.append(QPointF(k * step, f(k * step)));
    return points;
}

// Equal within tolerance, both not a number counting as equal.
bool near(double actual, double expected, double tolerance)
{
    if (std::isnan(expected))
        return std::isnan(actual);
    return std::abs(actual - expected) <= tolerance;
}

struct Expected {
    double minimum, maximum, mean, rms, peakToPeak, frequency;
};

} // namespace

Q_DECLARE_METATYPE(Expected)

class TestPlotStatistics : public QObject
{
    Q_OBJECT

private slots:
    void measures_data();
    void measures();
    void noiseAroundTheLevelIsNoEdge();
    void onlyTheSamplesInRange();
    void notFiniteValuesAreLeftOut();
    void nothingToMeasure();
};

void TestPlotStatistics::measures_data()
{
    QTest::addColumn<QVector<QPointF>>("points");
    QTest::addColumn<Expected>("expected");
    QTest::addColumn<double>("tolerance");

    QTest::newRow("constant") << sampled(100, 0.001, [](double) { return 2.5; })
                              << Expected{2.5, 2.5, 2.5, 2.5, 0.0, None} << 1e-12;
    // Ten whole periods: mean 0, RMS the amplitude over √2; rising edges at 0.1 … 0.9 s.
    QTest::newRow("sine") << sampled(1000, 0.001,
                                     [](double t) { return 2.0 * std::sin(2 * Pi * 10 * t); })
                          << Expected{-2.0, 2.0, 0.0, std::sqrt(2.0), 4.0, 10.0} << 1e-9;
    // RMS² = offset² + amplitude² / 2.
    QTest::newRow("sine with offset")
        << sampled(1000, 0.001, [](double t) { return 1.0 + 2.0 * std::sin(2 * Pi * 10 * t); })
        << Expected{-1.0, 3.0, 1.0, std::sqrt(3.0), 4.0, 10.0} << 1e-9;
    // 0 V for 10 ms, 5 V for 10 ms, 50 times: the edges halfway between a 0 and a 5, 20 ms apart.
    QTest::newRow("square") << sampled(1000, 0.001,
                                       [](double t) {
                                           return std::fmod(t + 1e-9, 0.02) < 0.01 ? 0 : 5;
                                       })
                            << Expected{0.0, 5.0, 2.5, std::sqrt(12.5), 5.0, 50.0} << 1e-9;
    // One sample of 10 among 99 of 0: mean 10/100, RMS √(100/100); one edge is no period.
    QTest::newRow("one spike") << sampled(100, 0.001,
                                          [](double t) {
                                              return std::abs(t - 0.05) < 1e-6 ? 10.0 : 0.0;
                                          })
                               << Expected{0.0, 10.0, 0.1, 1.0, 10.0, None} << 1e-12;
    // 0, 0.1, … 1: mean 0.5, RMS √(Σk² / 100 / 11) = √0.35.
    QTest::newRow("ramp") << sampled(11, 0.1, [](double t) { return t; })
                          << Expected{0.0, 1.0, 0.5, std::sqrt(0.35), 1.0, None} << 1e-12;
    // One and a half periods hold a single rising edge (at 1 s). Mean (1 − cos 3π) / 2π / 1.5,
    // RMS √(0.75 / 1.5); sampled, so within a thousandth.
    QTest::newRow("one and a half periods")
        << sampled(1501, 0.001, [](double t) { return std::sin(2 * Pi * t); })
        << Expected{-1.0, 1.0, 1.0 / (1.5 * Pi), std::sqrt(0.5), 2.0, None} << 1e-3;
}

void TestPlotStatistics::measures()
{
    QFETCH(QVector<QPointF>, points);
    QFETCH(Expected, expected);
    QFETCH(double, tolerance);

    const PlotStatistics::Result result = PlotStatistics::compute(points);
    QCOMPARE(result.count, points.size());
    const struct {
        const char* name;
        double actual;
        double expected;
    } checks[] = {{"minimum", result.minimum, expected.minimum},
                  {"maximum", result.maximum, expected.maximum},
                  {"mean", result.mean, expected.mean},
                  {"rms", result.rms, expected.rms},
                  {"peak-to-peak", result.peakToPeak(), expected.peakToPeak},
                  {"frequency", result.frequency, expected.frequency},
                  {"period", result.period(), 1.0 / expected.frequency}};
    for (const auto& check : checks) {
        QVERIFY2(near(check.actual, check.expected, tolerance),
                 qPrintable(QString("%1: %2, expected %3")
                                .arg(check.name)
                                .arg(check.actual, 0, 'g', 12)
                                .arg(check.expected, 0, 'g', 12)));
    }
    QCOMPARE(result.hasFrequency(), !std::isnan(expected.frequency));
}

void TestPlotStatistics::noiseAroundTheLevelIsNoEdge()
{
    // A 5 Hz sine of amplitude 1 with seeded noise of up to ±0.15: every pass through the level
    // wiggles, yet only the real edges count.
    QRandomGenerator random(27);
    const QVector<QPointF> points = sampled(2000, 0.001, [&](double t) {
        return std::sin(2 * Pi * 5 * t) + 0.3 * (random.generateDouble() - 0.5);
    });
    const PlotStatistics::Result result = PlotStatistics::compute(points);
    QVERIFY(result.hasFrequency());
    QVERIFY2(std::abs(result.frequency - 5.0) < 0.05,
             qPrintable(QString::number(result.frequency)));
}

void TestPlotStatistics::onlyTheSamplesInRange()
{
    // 0 until 1 s, then a 10 Hz sine: measured from 1 s on, the zeros do not count.
    const QVector<QPointF> points = sampled(
        3000, 0.001, [](double t) { return t < 1.0 ? 0.0 : 3.0 * std::sin(2 * Pi * 10 * t); });
    const PlotStatistics::Result result = PlotStatistics::compute(points, 0.9995, 2.0005);
    QCOMPARE(result.count, 1001);
    QVERIFY(near(result.rms, 3.0 / std::sqrt(2.0), 1e-2));
    QVERIFY(near(result.frequency, 10.0, 1e-6));
    // Inside the zeros.
    const PlotStatistics::Result zeros = PlotStatistics::compute(points, 0.1995, 0.5005);
    QCOMPARE(zeros.count, 301);
    QCOMPARE(zeros.maximum, 0.0);
    QVERIFY(!zeros.hasFrequency());
}

void TestPlotStatistics::notFiniteValuesAreLeftOut()
{
    const QVector<QPointF> points = {{0.0, 1.0},
                                     {0.1, std::numeric_limits<double>::quiet_NaN()},
                                     {0.2, 3.0},
                                     {0.3, std::numeric_limits<double>::infinity()}};
    const PlotStatistics::Result result = PlotStatistics::compute(points);
    QCOMPARE(result.count, 2);
    QCOMPARE(result.minimum, 1.0);
    QCOMPARE(result.maximum, 3.0);
    QCOMPARE(result.mean, 2.0);
    QCOMPARE(result.rms, std::sqrt(5.0));
}

void TestPlotStatistics::nothingToMeasure()
{
    const QVector<QPointF> points = sampled(10, 0.1, [](double t) { return t; });
    for (const PlotStatistics::Result& result :
         {PlotStatistics::compute(QVector<QPointF>()), PlotStatistics::compute(points, 2.0, 3.0),
          PlotStatistics::compute(points, 0.5, 0.4)}) {
        QVERIFY(result.isEmpty());
        QVERIFY(std::isnan(result.minimum) && std::isnan(result.mean) && std::isnan(result.rms));
        QVERIFY(!result.hasFrequency());
    }
}

QTEST_GUILESS_MAIN(TestPlotStatistics)
#include "test_plot_statistics.moc"
