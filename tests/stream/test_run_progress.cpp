// What a run's progress reads as: samples of the total, and the time left of a long run.
#include "stream/PlotRunProgress.h"

#include <QtTest>

#include <limits>

class TestRunProgress : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
};

void TestRunProgress::text_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("period");
    QTest::addColumn<QString>("expected");

    QTest::newRow("short run") << qint64(200) << qint64(1000) << 0.001 << "200 of 1000 samples";
    QTest::newRow("just short enough") << qint64(0) << qint64(5000) << 0.001 << "0 of 5000 samples";
    // 8765 samples at 1 ms still to come: 8.765 s, shown as the 9 s a countdown starts from.
    QTest::newRow("long run") << qint64(1235) << qint64(10000) << 0.001
                              << "1235 of 10000 samples, 9 s left";
    QTest::newRow("minutes") << qint64(10) << qint64(100) << 1.0 << "10 of 100 samples, 1:30 left";
    QTest::newRow("hours") << qint64(0) << qint64(4000) << 1.0 << "0 of 4000 samples, 1:06:40 left";
    QTest::newRow("done") << qint64(10000) << qint64(10000) << 0.001
                          << "10000 of 10000 samples, 0 s left";
    // A last block with more than asked for never reads past the total.
    QTest::newRow("overshoot") << qint64(10010) << qint64(10000) << 0.001
                               << "10000 of 10000 samples, 0 s left";
    QTest::newRow("no total") << qint64(42) << qint64(0) << 0.001 << "42 samples";
    QTest::newRow("no period") << qint64(1) << qint64(100000) << 0.0 << "1 of 100000 samples";
    QTest::newRow("period not a number")
        << qint64(1) << qint64(100000) << std::numeric_limits<double>::quiet_NaN()
        << "1 of 100000 samples";
}

void TestRunProgress::text()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(double, period);
    QFETCH(QString, expected);
    QCOMPARE(PlotRunProgress::text(received, total, period), expected);
}

QTEST_GUILESS_MAIN(TestRunProgress)
#include "test_run_progress.moc"
