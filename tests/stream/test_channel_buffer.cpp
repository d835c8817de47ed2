/*
 * Checks PlotChannelBuffer one block at a time. deliver() appends a block whose times continue at
 * 1 ms steps. takePoints() hands back that block's finished points and clears them, and
 * averagingBuffer() shows the samples still waiting for the next block. The data-driven rows cover
 * counter unwrapping within and across blocks, and averaging with leftovers. The other slots cover
 * the time of an averaged point, an empty take, reset() and the limits of setAveragingCount().
 */
#include "stream/PlotChannelBuffer.h"

#include <QtTest>

using Blocks = QVector<QVector<double>>;

namespace {

// Appends one block of values at 1 ms steps, continuing the times of the earlier blocks.
void deliver(PlotChannelBuffer& buffer, const QVector<double>& values, int* sampleIndex)
{
    // sampleIndex is shared by every call on one buffer, so after a block of 3 the next block's
    // times start at 0.003 rather than at zero.
    QVector<double> times;
    for (int k = 0; k < values.size(); ++k)
        times.append((*sampleIndex)++ * 0.001);
    buffer.appendPoints(times, values);
}

// Only the values are compared, so a row needs no times.
QVector<double> yOf(const QVector<QPointF>& points)
{
    QVector<double> ys;
    for (const QPointF& point : points)
        ys.append(point.y());
    return ys;
}

} // namespace

class TestChannelBuffer : public QObject
{
    Q_OBJECT

private slots:
    void takePoints_data();
    void takePoints();
    void averagedPointTakesTheFirstTime();
    void nothingPending();
    void resetStartsOver();
    void averagingCountBounds();
};

// In counter rows, a jump of more than 40000 from the previous reading counts as a wrap and moves
// the offset by 65536. In the first block, a first reading above 40000 is taken as negative. The
// averaged-leftover row unwraps 65530, 65535 to -6, -1 and then averages (-6 - 1 + 2 + 7) / 4 =
// 0.5. The last row keeps 60000 because it is only 30000 above the last reading; measured from the
// average 15000 it would be 45000 and would wrap.
void TestChannelBuffer::takePoints_data()
{
    QTest::addColumn<bool>("counter");
    QTest::addColumn<int>("averaging");
    QTest::addColumn<Blocks>("blocks");   // values delivered, one list per block
    QTest::addColumn<Blocks>("expected"); // values taken after each block
    QTest::addColumn<int>("waiting");     // averaging leftovers at the end

    // 50000 - 65536 = -15536.
    QTest::newRow("first reading above 40000 is negative")
        << true << 1 << Blocks{{50000}} << Blocks{{-15536}} << 0;
    QTest::newRow("first block 3, 1, 65534")
        << true << 1 << Blocks{{3, 1, 65534}} << Blocks{{3, 1, -2}} << 0;
    QTest::newRow("first block wraps upwards")
        << true << 1 << Blocks{{65530, 65535, 2, 7}} << Blocks{{-6, -1, 2, 7}} << 0;
    // 7 to 65535 is a jump of +65528, so it wraps down to -1; 65533 then follows as -3.
    QTest::newRow("later block wraps downwards")
        << true << 1 << Blocks{{5, 7}, {65535, 65533}} << Blocks{{5, 7}, {-1, -3}} << 0;
    QTest::newRow("later block wraps upwards after an upward run")
        << true << 1 << Blocks{{30000, 50000, 65530}, {4, 10}}
        << Blocks{{30000, 50000, 65530}, {65540, 65546}} << 0;
    // 60000 to 10 wraps up, giving 65546, 95536 and 125536. The second 60000 to 10 wraps again,
    // giving 10 + 131072 = 131082.
    QTest::newRow("two turns up") << true << 1 << Blocks{{10, 30000, 60000}, {10, 30000, 60000, 10}}
                                  << Blocks{{10, 30000, 60000}, {65546, 95536, 125536, 131082}}
                                  << 0;
    QTest::newRow("exactly 40000 apart is a step, not a wrap")
        << true << 1 << Blocks{{40000, 0}} << Blocks{{40000, 0}} << 0;
    QTest::newRow("steps below the threshold are kept")
        << true << 1 << Blocks{{0, 39999, 0}} << Blocks{{0, 39999, 0}} << 0;
    QTest::newRow("not a counter: values as they are")
        << false << 1 << Blocks{{50000, -50000, 50000}} << Blocks{{50000, -50000, 50000}} << 0;
    // The first block gives (1+2+3)/3 = 2 and leaves 4, 5 waiting. The second gives (4+5+6)/3 = 5
    // and (7+8+9)/3 = 8. The third block's 10 is left waiting alone.
    QTest::newRow("averaging 3, leftovers wait for the next block")
        << false << 3 << Blocks{{1, 2, 3, 4, 5}, {6, 7, 8, 9}, {10}} << Blocks{{2}, {5, 8}, {}}
        << 1;
    QTest::newRow("averaging 4 of 10 points: two waiting")
        << false << 4 << Blocks{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}} << Blocks{{2.5, 6.5}} << 2;
    // The first block is all leftovers: the second must go on from the unwrapped readings, not
    // start over with the counter's first-block rule.
    QTest::newRow("counter averaged across a first block of leftovers")
        << true << 4 << Blocks{{65530, 65535}, {2, 7}} << Blocks{{}, {0.5}} << 0;
    // The counter is unwrapped against its last reading, not against the lagging average.
    QTest::newRow("averaged counter unwraps against its last reading")
        << true << 2 << Blocks{{0, 30000}, {60000, 65000}} << Blocks{{15000}, {62500}} << 0;
}

void TestChannelBuffer::takePoints()
{
    QFETCH(bool, counter);
    QFETCH(int, averaging);
    QFETCH(Blocks, blocks);
    QFETCH(Blocks, expected);

    // After each block the taken values must match that block's row entry, and nothing may stay in
    // points(). The final leftover count is checked against the "waiting" column.
    PlotChannelBuffer buffer(counter ? 4 : 1, counter);
    buffer.setAveragingCount(averaging);
    int sampleIndex = 0;
    for (int i = 0; i < blocks.size(); ++i) {
        deliver(buffer, blocks.at(i), &sampleIndex);
        QCOMPARE(yOf(buffer.takePoints()), expected.at(i));
        QVERIFY(buffer.points().isEmpty());
    }
    QTEST(buffer.averagingBuffer().size(), "waiting");
}

// With averaging 3 over seven samples, (1,2,3) makes 2 at t = 0 and (4,5,6) makes 5 at t = 0.003,
// the time of the group's first sample. lastValue and lastTime follow that last averaged point,
// while 7 waits.
void TestChannelBuffer::averagedPointTakesTheFirstTime()
{
    PlotChannelBuffer buffer(2, false);
    buffer.setAveragingCount(3);
    int sampleIndex = 0;
    deliver(buffer, {1, 2, 3, 4, 5, 6, 7}, &sampleIndex);
    const QVector<QPointF> points = buffer.takePoints();
    QCOMPARE(points, (QVector<QPointF>{{0.0, 2.0}, {0.003, 5.0}}));
    QCOMPARE(buffer.lastValue(), 5.0);
    QCOMPARE(buffer.lastTime(), 0.003);
    QVERIFY(!buffer.isFirstBlock());
}

void TestChannelBuffer::nothingPending()
{
    PlotChannelBuffer buffer(8, true);
    // An empty take neither returns points nor ends the first-block state, so 65000 that follows
    // is still read as 65000 - 65536 = -536.
    QVERIFY(buffer.takePoints().isEmpty());
    QVERIFY(buffer.isFirstBlock());
    int sampleIndex = 0;
    deliver(buffer, {65000}, &sampleIndex);
    QCOMPARE(yOf(buffer.takePoints()), QVector<double>{-536});
}

// 50000 and 50001 unwrap to -15536 and -15535, which average to -15535.5; 50002 and later 50003
// wait. After reset(), 50000, 50000 average to exactly -15536. That only holds if no old leftover
// or offset survived the reset.
void TestChannelBuffer::resetStartsOver()
{
    PlotChannelBuffer buffer(16, true);
    buffer.setAveragingCount(2);
    int sampleIndex = 0;
    deliver(buffer, {50000, 50001, 50002}, &sampleIndex);
    QCOMPARE(yOf(buffer.takePoints()), QVector<double>{-15535.5});
    QCOMPARE(buffer.counterOffset(), -65536.0);
    deliver(buffer, {50003}, &sampleIndex);

    buffer.reset();
    QVERIFY(buffer.points().isEmpty());
    QVERIFY(buffer.averagingBuffer().isEmpty());
    QVERIFY(buffer.isFirstBlock());
    QCOMPARE(buffer.counterOffset(), 0.0);
    deliver(buffer, {50000, 50000}, &sampleIndex);
    QCOMPARE(yOf(buffer.takePoints()), QVector<double>{-15536});
}

void TestChannelBuffer::averagingCountBounds()
{
    PlotChannelBuffer buffer(1, false);
    int sampleIndex = 0;
    // Nothing sensible averages no samples; it must not swallow the points either.
    buffer.setAveragingCount(0);
    // A count of 0 is raised to 1, so each point passes through on its own.
    QCOMPARE(buffer.averagingCount(), 1);
    deliver(buffer, {1, 2}, &sampleIndex);
    QCOMPARE(yOf(buffer.takePoints()), (QVector<double>{1, 2}));

    // Leftovers of another count are not mixed into the new one.
    buffer.setAveragingCount(3);
    deliver(buffer, {3, 4}, &sampleIndex);
    QVERIFY(buffer.takePoints().isEmpty());
    // Changing the count drops 3, 4, so 5, 7 average to 6 and are not mixed with them.
    buffer.setAveragingCount(2);
    QVERIFY(buffer.averagingBuffer().isEmpty());
    deliver(buffer, {5, 7}, &sampleIndex);
    QCOMPARE(yOf(buffer.takePoints()), QVector<double>{6});
}

QTEST_GUILESS_MAIN(TestChannelBuffer)
#include "test_channel_buffer.moc"
