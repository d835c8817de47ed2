// The plot widget with its series, axes, mouse interaction, cursors and exports, offscreen with
// real input events; series fed by the data stream where the points' way through it matters.
#include "PlotFixtures.h"

#include "plot/PlotInvertPostProcessor.h"
#include "plot/PlotScaleOffsetPostProcessor.h"
#include "plot/PlotTracer.h"
#include "plot/PlotTracerReading.h"
#include "ui/UIWidgetFor.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace plottest;

namespace {

// A plot at a known size, drawn once so that its axes know where they are.
struct Fixture {
    // The plot under test; widget() and every helper below reach its QCustomPlot through it, so
    // one Fixture is one plot.
    Plot plot;

    // Resizing before show() and replot() fixes the axis rect's pixel geometry; pixel() and
    // onAxis() map through that layout, so tests that change ranges replot again before asking for
    // pixels.
    Fixture()
    {
        plot.widget()->resize(800, 500);
        plot.widget()->show();
        plot.widget()->replot();
    }

    QCustomPlot* widget() const { return plot.widget(); }

    // A series without a stream, fed by hand.
    int add(const QString& name, int side = Plot::Left, int axisIndex = 0, double timeSpan = 1.0)
    {
        // A null stream pointer: points reach this series only through appendPoints in feed(),
        // never from a data stream.
        auto series = std::make_shared<PlotSeries>(nullptr, 1, false);
        series->setName(name);
        // The axis shows the series name joined to this label with ": ", so a series named D is
        // expected as "D: D [V]".
        series->setAxisLabel(name + " [V]");
        // The span sets the time axis before data fills it: three points from pointsOf reach only
        // 0.2 s, yet valueAxisRange expects 0..1 on the time axis.
        series->setTimeSpan(timeSpan);
        // Every hand-fed series is drawn linear in a red pen; pngHasTheWidgetsSize looks for that
        // red in the saved image.
        return plot.addSeries(series, side, axisIndex, Plot::Linear, QPen(Qt::red));
    }

    // One timer tick by hand: points go into the series first, then appendNewData draws only what
    // is new since the last tick.
    void feed(int id, const QVector<QPointF>& points)
    {
        // Appending alone leaves the graph unchanged; tests that fill several series call
        // appendNewData once after all of them, as one tick.
        plot.series(id)->appendPoints(points);
        plot.appendNewData();
    }

    // Maps through the graph's own key and value axes, so a series on the right axis gets pixels
    // by that axis's scale; rounded to whole pixels for QTest events.
    QPoint pixel(int id, double time, double value) const
    {
        const QCPGraph* graph = plot.graph(id);
        return QPoint(qRound(graph->keyAxis()->coordToPixel(time)),
                      qRound(graph->valueAxis()->coordToPixel(value)));
    }

    // A point on the tick labels of axis, half way along it.
    QPoint onAxis(const QCPAxis* axis) const
    {
        // The axis rect's rect is the inner plot area; 12 pixels outside its edge lands among the
        // tick labels of that side.
        const QRect rect = axis->axisRect()->rect();
        // Any axis type other than left or right, in these tests the bottom time axis, gets a
        // point below the area.
        switch (axis->axisType()) {
        case QCPAxis::atLeft:
            return QPoint(rect.left() - 12, rect.center().y());
        case QCPAxis::atRight:
            return QPoint(rect.right() + 12, rect.center().y());
        default:
            return QPoint(rect.center().x(), rect.bottom() + 12);
        }
    }

    // Qt 5's QTest moves the platform cursor for a widget, which carries no pressed button; a
    // drag needs the move event itself.
    void drag(const QPoint& pos, Qt::MouseButton button = Qt::LeftButton,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Buttons held (the fifth argument) carry the drag button while the changed button stays
        // NoButton, as a real move during a drag does.
        QMouseEvent event(QEvent::MouseMove, QPointF(pos), QPointF(widget()->mapToGlobal(pos)),
                          Qt::NoButton, button, modifiers);
        // sendEvent delivers at once, so the plot has reacted before the next step or assertion.
        QApplication::sendEvent(widget(), &event);
    }

    // A press at from, moves in steps to to, the release there.
    void dragFromTo(const QPoint& from, const QPoint& to, Qt::MouseButton button = Qt::LeftButton,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Press, four moves and release make a drag the plot can follow step by step.
        QTest::mousePress(widget(), button, modifiers, from);
        // Each step is a quarter of the way: from (100,100) to (180,140) the moves land at
        // (120,110), (140,120), (160,130) and (180,140).
        for (int step = 1; step <= 4; ++step)
            drag(from + (to - from) * step / 4, button, modifiers);
        // The release comes at the end point, the same as the last move.
        QTest::mouseRelease(widget(), button, modifiers, to);
    }

    // Positive steps turn the wheel away from the user; tests pass -1 to turn it the other way.
    void wheel(const QPoint& pos, int steps = 1)
    {
        // 120 units of angle delta per step, one wheel notch each; no pixel delta and not
        // inverted, so only the angle decides the direction.
        QWheelEvent event(QPointF(pos), QPointF(widget()->mapToGlobal(pos)), QPoint(),
                          QPoint(0, 120 * steps), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(widget(), &event);
    }
};

// A click on the box and its text, where a user clicks.
void click(QCheckBox& box)
{
    // A box with no text has a size hint of only its indicator; giving it text makes the centre
    // below fall where a user would click.
    if (box.text().isEmpty())
        box.setText("Switch");
    // The box may never have been laid out, so it is sized to its hint before the click point is
    // taken from its rect.
    box.resize(box.sizeHint());
    // QTest::mouseClick presses and releases at the centre, which toggles the box and emits its
    // change signals.
    QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, box.rect().center());
}

// A copy of the range at this moment, so later changes to the axis do not alter the value held.
QCPRange range(const QCPAxis* axis)
{
    return axis->range();
}

// Fails the test from inside the helper with both ranges in the message.
void compareRange(const QCPRange& actual, double lower, double upper)
{
    // qFuzzyCompare is relative, so a bound expected as exactly 0 must come out exactly 0.
    QVERIFY2(qFuzzyCompare(actual.lower, lower) && qFuzzyCompare(actual.upper, upper),
             qPrintable(QString("range %1..%2, expected %3..%4")
                            .arg(actual.lower)
                            .arg(actual.upper)
                            .arg(lower)
                            .arg(upper)));
}

// A long recording in 100 ms ticks: seeded noise in -1..1 at 1 ms, with one-sample spikes.
struct Recording {
    // Sample k sits at k times this period, in seconds: sample 1000 is at 1.0 s.
    static constexpr double Period = 0.001;
    // A fixed seed makes the noise the same on every run, so the spikes and counts in the tests
    // repeat.
    QRandomGenerator random{53};
    // Sample index to value; a spike replaces the noise at that index only.
    QMap<int, double> spikes;
    // Index of the next sample to emit, carried across ticks so keys keep rising.
    int next = 0;

    // Emits count samples from next on and moves next past them.
    QVector<QPointF> tick(int count)
    {
        QVector<QPointF> points;
        // The noise is drawn even where a spike replaces it, as the argument is evaluated before
        // value() looks, so adding spikes never shifts the noise of later samples.
        for (int k = next; k < next + count; ++k)
            points.append(
                QPointF(k * Period, spikes.value(k, 2.0 * random.generateDouble() - 1.0)));
        // After ticks of 100, 200 samples have gone out and next is 200.
        next += count;
        return points;
    }
    // Time of the last emitted sample: after 200 samples it is 0.199 s; before any tick it is
    // -0.001.
    double latest() const { return (next - 1) * Period; }
};

// The graph holds the point at the tracer's place: the crosshair sits on drawn data.
void verifyOnGraph(const PlotTracer* tracer)
{
    // The tracer's value is a QVariant holding its position in data coordinates.
    const QPointF at = tracer->value().toPointF();
    // With expandedRange false, findBegin returns the first point whose key is not below the given
    // key, or the end when there is none.
    const auto it = tracer->graph()->data()->findBegin(at.x(), false);
    // Both key and value must match exactly: the crosshair sits on a drawn point, not between two.
    QVERIFY2(it != tracer->graph()->data()->constEnd() && it->key == at.x() && it->value == at.y(),
             qPrintable(QString("cursor at (%1, %2) is not on the graph").arg(at.x()).arg(at.y())));
}

// An overload of plottest::pointsOf that reads a graph back as points; the argument type picks
// between the two.
QVector<QPointF> pointsOf(const QCPGraph* graph)
{
    QVector<QPointF> points;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        points.append(QPointF(it->key, it->value));
    return points;
}

} // namespace

// Declared so QTest data columns and QFETCH can hold these types in a QVariant.
Q_DECLARE_METATYPE(QVector<quint32>)
using Blocks = QVector<QVector<quint32>>;
// Blocks is one QVector of raw samples per block sent.
Q_DECLARE_METATYPE(Blocks)

class TestPlot : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls each slot ending in _data first to fill rows, then runs the slot of the same
    // name once per row.
    void countersThroughTheStream_data();
    void countersThroughTheStream();
    void averagingThroughTheStream();
    void valueAxisRange_data();
    void valueAxisRange();
    void sharedAndAddedAxes();
    void clearLeavesOneAxisPerSideAndNewIds();
    void clearDataEmptiesSeriesAndStream();
    void streamingDrawsWithoutAntialiasingForAWhile();
    void wheelZoomFreezesTheAxesUntilAutoRange();
    void wheelOnTheTimeAxisZoomsTimeOnly();
    void dragOnAValueAxisMovesThatAxisOnly();
    void axesNameTheirTracesAndTheLegendStaysOut();
    void boxZoomAndBackspace_data();
    void boxZoomAndBackspace();
    void dragInTheEmptyAreaMovesEveryAxis();
    void stepsBackThroughEveryView();
    void postProcessingRedrawsFromRawPoints();
    void csvWithUnequalSeries();
    void csvKeepsFullPrecision_data();
    void csvKeepsFullPrecision();
    void csvAndPngFailuresAreReported();
    void pngHasTheWidgetsSize();
    void tracersNeedDataAndTheirSwitch();
    void tracersFollowTheSelectedGraph();
    void cursorsAreDraggedAlongTheTimeAxis();
    void readingsOfTimesAndDelta();
    void readingFormat_data();
    void readingFormat();
    void streamingFarBeyondTheBudget_data();
    void streamingFarBeyondTheBudget();
    void timeAxisFollowsUntilTheUserLooksElsewhere_data();
    void timeAxisFollowsUntilTheUserLooksElsewhere();
    void choosingAWindowDropsAtOnce();
};

void TestPlot::countersThroughTheStream_data()
{
    QTest::addColumn<Blocks>("blocks");
    QTest::addColumn<QVector<double>>("expected");

    // 65534 after 1 comes out as -2, that is 65534 minus 65536: a step backwards across the 16-bit
    // wrap.
    QTest::newRow("backwards below zero at once")
        << Blocks{{3, 1, 65534}} << QVector<double>{3, 1, -2};
    // A first reading high in the range is already taken as negative: 65530 gives -6, 65535 gives
    // -1.
    QTest::newRow("first reading above the threshold")
        << Blocks{{65530, 65535, 2, 7}} << QVector<double>{-6, -1, 2, 7};
    // The second block's 65535 after 7 continues the count backwards to -1.
    QTest::newRow("next block wraps back")
        << Blocks{{65530, 65535, 2, 7}, {65535}} << QVector<double>{-6, -1, 2, 7, -1};
    // 4 after 65530 is a step forwards across the wrap, 4 plus 65536 = 65540, not a drop to 4.
    QTest::newRow("upward run wraps forwards")
        << Blocks{{0, 20000, 40000, 65530}, {4}} << QVector<double>{0, 20000, 40000, 65530, 65540};
}

void TestPlot::countersThroughTheStream()
{
    QFETCH(Blocks, blocks);
    QFETCH(QVector<double>, expected);

    StreamFeed feed;
    Plot plot;
    // Channel mask 4 matches the mask given to send() below, so each block reaches this series.
    auto quadrature = std::make_shared<PlotSeries>(&feed.stream, 4, true);
    const int id = plot.addSeries(quadrature, Plot::Left, 0, Plot::Linear, QPen(Qt::blue));
    // start(1) puts one sample into each plotted point; averagingThroughTheStream passes 4 and
    // gets averages of four.
    feed.stream.start(1);
    // appendNewData after each block, as the plot's timer would, so unwrapping across block
    // borders is tested.
    for (const auto& block : blocks) {
        feed.send(4, block);
        plot.appendNewData();
    }
    QCOMPARE(valuesOf(plot.graph(id)), expected);
    // 1 ms samples: the fifth value of the last row lies at 4 x 0.001 = 0.004 s.
    QCOMPARE(keysOf(plot.graph(id)).last(), (expected.size() - 1) * 0.001);
    // The value axis shows the largest unwrapped count.
    double largest = 0.0;
    for (double y : expected)
        largest = qMax(largest, std::abs(y));
    // The axis is fitted symmetric about zero with 10 % margin: the largest count 65540 gives
    // -72094 to 72094.
    compareRange(plot.graph(id)->valueAxis()->range(), -1.1 * largest, 1.1 * largest);
}

void TestPlot::averagingThroughTheStream()
{
    StreamFeed feed;
    Plot plot;
    auto events = std::make_shared<PlotSeries>(&feed.stream, 16, true);
    const int id = plot.addSeries(events, Plot::Left, 0, Plot::Linear, QPen(Qt::green));
    // Four samples per plotted point, keyed at the time of the first sample of each group.
    feed.stream.start(4);
    // Samples 1 to 4 give 2.5 at 0 s and 5 to 8 give 6.5 at 0.004 s.
    feed.send(16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    plot.appendNewData();
    // Ten points make two averages; two wait for the next block.
    QCOMPARE(valuesOf(plot.graph(id)), (QVector<double>{2.5, 6.5}));
    QCOMPARE(keysOf(plot.graph(id)), (QVector<double>{0.0, 0.004}));
    // 9 and 10 left waiting plus 11 and 12 average to (9+10+11+12)/4 = 10.5, keyed at sample 8,
    // that is 0.008 s.
    feed.send(16, {11, 12});
    plot.appendNewData();
    QCOMPARE(valuesOf(plot.graph(id)), (QVector<double>{2.5, 6.5, 10.5}));
    QCOMPARE(keysOf(plot.graph(id)).last(), 0.008);
    // rawPoints holds the three averages, not the twelve samples.
    QCOMPARE(events->rawPoints().size(), 3);
}

void TestPlot::valueAxisRange_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<double>("upper");

    // All zeros would give a range of zero size; a span of -1..1 is expected.
    QTest::newRow("all zero") << QVector<double>{0, 0, 0} << 1.0;
    // 1.1 times the largest magnitude would be 0.000055; the expected bound is 0.0001, larger than
    // that.
    QTest::newRow("tiny") << QVector<double>{0.00005, -0.00002} << 0.0001;
    // The largest magnitude is 2, from -2: 1.1 x 2 = 2.2 on each side.
    QTest::newRow("magnitude 2") << QVector<double>{1, -2, 0.5} << 2.2;
    // Only negative data still gives a range symmetric about zero: 7 x 1.1 = 7.7.
    QTest::newRow("negative only") << QVector<double>{-7} << 7.7;
}

void TestPlot::valueAxisRange()
{
    QFETCH(QVector<double>, values);
    QFETCH(double, upper);

    Fixture f;
    const int id = f.add("A");
    f.feed(id, pointsOf(values));
    // After the incremental tick the value axis is fitted to the data.
    compareRange(range(f.widget()->yAxis), -upper, upper);
    // The full rebuild fits the same way.
    f.widget()->yAxis->setRange(-5, 5);
    f.plot.updatePlotData();
    compareRange(range(f.widget()->yAxis), -upper, upper);
    // Three points end at 0.2 s; the time axis shows the 1 s span set by add().
    compareRange(range(f.widget()->xAxis), 0.0, 1.0);
}

void TestPlot::sharedAndAddedAxes()
{
    Fixture f;
    // A and B share axis 0 on the left; C goes to axis 0 on the right.
    const int a = f.add("A", Plot::Left, 0);
    const int b = f.add("B", Plot::Left, 0);
    const int c = f.add("C", Plot::Right, 0);
    QCPAxisRect* rect = f.widget()->axisRect();
    QCOMPARE(rect->axisCount(QCPAxis::atLeft), 1);
    // An index equal to the count adds an axis on that side.
    const int d = f.add("D", Plot::Left, 1);
    QCOMPARE(rect->axisCount(QCPAxis::atLeft), 2);
    QCPAxis* added = rect->axis(QCPAxis::atLeft, 1);
    // D's graph is drawn against the new axis, not against yAxis.
    QCOMPARE(f.plot.graph(d)->valueAxis(), added);
    QCOMPARE(added->label(), QString("D: D [V]"));
    // The added axis shows its numbers, like the first axis of a side.
    QVERIFY(added->tickLabels());

    f.plot.series(a)->appendPoints(pointsOf({1, -0.5}));
    f.plot.series(b)->appendPoints(pointsOf({-3, 2}));
    f.plot.series(c)->appendPoints(pointsOf({0.5}));
    f.plot.series(d)->appendPoints(pointsOf({100}));
    f.plot.appendNewData();
    // A and B share yAxis, which fits the larger of them: |-3| x 1.1 = 3.3.
    compareRange(range(f.widget()->yAxis), -3.3, 3.3);
    // C alone on the right: 0.5 x 1.1 = 0.55; the added axis fits D's 100 to 110.
    compareRange(range(f.widget()->yAxis2), -0.55, 0.55);
    compareRange(range(added), -110, 110);

    // Only the series that brought points change the axes on a tick.
    f.widget()->yAxis2->setRange(-9, 9);
    f.feed(a, pointsOf({4}));
    // A's new 4 exceeds B's 3, so the shared axis grows to 4.4.
    compareRange(range(f.widget()->yAxis), -4.4, 4.4);
    compareRange(range(f.widget()->yAxis2), -9, 9);
}

void TestPlot::clearLeavesOneAxisPerSideAndNewIds()
{
    Fixture f;
    const int first = f.add("A", Plot::Left, 0);
    f.add("B", Plot::Left, 1);
    f.add("C", Plot::Left, 2);
    f.add("D", Plot::Right, 0);
    // A QPointer becomes null once the object is deleted, which shows clear() deleted the tracer.
    QPointer<QObject> tracer = f.plot.addTracer(1, first)->object();
    // Changed here so the check below proves that clear() resets the scale type.
    f.widget()->yAxis->setScaleType(QCPAxis::stLogarithmic);
    // Indexes 0, 1 and 2 on the left made three axes.
    QCOMPARE(f.widget()->axisRect()->axisCount(QCPAxis::atLeft), 3);

    f.plot.clear();
    QCOMPARE(f.widget()->axisRect()->axisCount(QCPAxis::atLeft), 1);
    QCOMPARE(f.widget()->axisRect()->axisCount(QCPAxis::atRight), 1);
    QCOMPARE(f.widget()->graphCount(), 0);
    QCOMPARE(f.widget()->itemCount(), 0);
    QVERIFY(tracer.isNull());
    QVERIFY(f.plot.seriesIds().isEmpty());
    // Both value axes go back to a bare linear 0..1 with no ticks, numbers or label, yet stay
    // visible.
    for (QCPAxis* axis : {f.widget()->yAxis, f.widget()->yAxis2}) {
        QCOMPARE(axis->scaleType(), QCPAxis::stLinear);
        QVERIFY(axis->label().isEmpty());
        QVERIFY(!axis->ticks() && !axis->tickLabels());
        QVERIFY(axis->visible());
        compareRange(axis->range(), 0, 1);
    }
    QVERIFY(f.widget()->yAxis->grid()->visible());
    QVERIFY(!f.widget()->yAxis2->grid()->visible());
    QVERIFY(!f.widget()->legend->visible());
    QCOMPARE(f.widget()->xAxis->label(), QString("Time [s]"));

    // Ids are never given twice.
    const int next = f.add("E");
    // Four series took ids from first onward; the new one must lie beyond them all.
    QVERIFY(next > first + 3);
    QCOMPARE(f.plot.seriesIds(), QList<int>{next});
    // The legend was hidden by clear() and shows again once a series exists.
    QVERIFY(f.widget()->legend->visible());
}

void TestPlot::clearDataEmptiesSeriesAndStream()
{
    StreamFeed feed;
    Fixture f;
    // A series fed by the stream's channel 1, matching the mask of the sends below.
    auto adc = std::make_shared<PlotSeries>(&feed.stream, 1, false);
    const int id = f.plot.addSeries(adc, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    feed.stream.start(1);
    feed.send(1, {100, 200});
    f.plot.appendNewData();
    // Two samples make two points, since start(1) puts one sample into each point.
    QCOMPARE(f.plot.graph(id)->dataCount(), 2);
    // Points that arrived but were not drawn yet go too.
    feed.send(1, {300});
    // The block holding 300 arrived but no appendNewData has drawn it yet.
    f.plot.clearData();
    QCOMPARE(f.plot.graph(id)->dataCount(), 0);
    QVERIFY(adc->rawPoints().isEmpty());
    QCOMPARE(adc->pendingPointCount(), 0);
    QCOMPARE(adc->magnitude(), 0.0);
    // The stream's buffer for this series is back to its state before the first block.
    QVERIFY(feed.stream.channelBuffer(adc.get())->isFirstBlock());
    // A tick after clearing draws nothing, so the 300 sample is gone and not merely waiting.
    f.plot.appendNewData();
    QCOMPARE(f.plot.graph(id)->dataCount(), 0);
}

void TestPlot::streamingDrawsWithoutAntialiasingForAWhile()
{
    Fixture f;
    const int id = f.add("A");
    // A fresh plot draws its graphs antialiased.
    QVERIFY(!f.widget()->notAntialiasedElements().testFlag(QCP::aePlottables));
    f.feed(id, pointsOf({1, 2}));
    // Right after new data the graphs are drawn without antialiasing.
    QVERIFY(f.widget()->notAntialiasedElements().testFlag(QCP::aePlottables));
    // QTRY_VERIFY runs the event loop until the condition holds or its timeout passes, so the
    // antialiasing must return on its own, by a timer or event.
    QTRY_VERIFY(!f.widget()->notAntialiasedElements().testFlag(QCP::aePlottables));
}

void TestPlot::wheelZoomFreezesTheAxesUntilAutoRange()
{
    Fixture f;
    // A 2 s span with points 0.2 s apart: ten points from 0 to 1.8 s.
    const int id = f.add("A", Plot::Left, 0, 2.0);
    f.feed(id, pointsOf({0, 1, 2, 1, 0, -1, -2, -1, 0, 1}, 0.2));
    // The largest magnitude 2 gives 2.2 on each side.
    compareRange(range(f.widget()->yAxis), -2.2, 2.2);
    QVERIFY(!f.plot.isManualRanging());

    // Over the graph: both directions zoom, around the pointer.
    f.wheel(f.pixel(id, 0.4, 2.0));
    QVERIFY(f.plot.isManualRanging());
    const QCPRange zoomedTime = range(f.widget()->xAxis);
    const QCPRange zoomedValue = range(f.widget()->yAxis);
    // A strict shrink, with 1e-6 of slack against rounding.
    QVERIFY(zoomedTime.size() < 2.0 - 1e-6);
    QVERIFY(zoomedValue.size() < 4.4 - 1e-6);

    // New data, larger than anything before, leaves the axes alone.
    f.feed(id, {QPointF(2.0, 10.0)});
    QCOMPARE(range(f.widget()->yAxis), zoomedValue);
    // Neither a tick nor a full rebuild moves the axes while the user has ranged them.
    f.plot.updatePlotData();
    QCOMPARE(range(f.widget()->yAxis), zoomedValue);
    QCOMPARE(range(f.widget()->xAxis), zoomedTime);

    f.plot.autoRange();
    QVERIFY(!f.plot.isManualRanging());
    // autoRange fits everything drawn: 10 x 1.1 = 11, and the time axis goes back to the 2 s span.
    compareRange(range(f.widget()->yAxis), -11, 11);
    compareRange(range(f.widget()->xAxis), 0, 2.0);
    f.feed(id, {QPointF(2.0, 20.0)});
    // Following again: 20 x 1.1 = 22.
    compareRange(range(f.widget()->yAxis), -22, 22);
}

void TestPlot::wheelOnTheTimeAxisZoomsTimeOnly()
{
    Fixture f;
    const int id = f.add("A");
    const int right = f.add("B", Plot::Right, 0);
    f.feed(id, pointsOf({1, -1}));
    f.feed(right, pointsOf({5, -5}));
    // New ranges change the tick label widths and so the axis rect; replot before onAxis() reads
    // the layout.
    f.widget()->replot();

    // One notch on the time axis labels below the plot area.
    f.wheel(f.onAxis(f.widget()->xAxis));
    QVERIFY(f.plot.isManualRanging());
    QVERIFY(range(f.widget()->xAxis).size() < 1.0 - 1e-6);
    // Both value axes keep the fitted ranges, 1.1 and 5.5.
    compareRange(range(f.widget()->yAxis), -1.1, 1.1);
    compareRange(range(f.widget()->yAxis2), -5.5, 5.5);

    // On the right value axis only that axis zooms.
    const QCPRange time = range(f.widget()->xAxis);
    // A notch the other way widens the right axis beyond its fitted 11.
    f.wheel(f.onAxis(f.widget()->yAxis2), -1);
    QVERIFY(range(f.widget()->yAxis2).size() > 11.0 + 1e-6);
    compareRange(range(f.widget()->yAxis), -1.1, 1.1);
    QCOMPARE(range(f.widget()->xAxis), time);

    // Over empty plot area nothing zooms and the axes keep following after autoRange.
    f.plot.autoRange();
    const QRect area = f.widget()->axisRect()->rect();
    // A and B draw lines only between 0 and 0.1 s of the 0..1 s axis, so near the top right corner
    // of the area there is no graph.
    f.wheel(QPoint(area.right() - 20, area.top() + 5));
    // That wheel event does not switch to manual ranging.
    QVERIFY(!f.plot.isManualRanging());
    compareRange(range(f.widget()->yAxis), -1.1, 1.1);
    compareRange(range(f.widget()->xAxis), 0, 1);
}

void TestPlot::dragOnAValueAxisMovesThatAxisOnly()
{
    Fixture f;
    const int id = f.add("A");
    f.feed(id, pointsOf({1, -1}));
    f.widget()->replot();
    // Away from any axis the pointer is an arrow.
    QCOMPARE(f.widget()->cursor().shape(), Qt::ArrowCursor);

    const QPoint start = f.onAxis(f.widget()->yAxis);
    // A plain move with no button pressed: the pointer shape shows what a drag here would do.
    QTest::mouseMove(f.widget(), start);
    // Vertical arrows over a value axis, horizontal arrows over the time axis.
    QCOMPARE(f.widget()->cursor().shape(), Qt::SizeVerCursor);
    QTest::mouseMove(f.widget(), f.onAxis(f.widget()->xAxis));
    QCOMPARE(f.widget()->cursor().shape(), Qt::SizeHorCursor);

    // Pressed on the left value axis labels, then drawn 30 and 60 pixels down.
    QTest::mousePress(f.widget(), Qt::LeftButton, Qt::NoModifier, start);
    f.drag(start + QPoint(0, 30));
    f.drag(start + QPoint(0, 60));
    QTest::mouseRelease(f.widget(), Qt::LeftButton, Qt::NoModifier, start + QPoint(0, 60));
    const QCPRange moved = range(f.widget()->yAxis);
    // Pulling down raises the range: the lower bound leaves its fitted -1.1.
    QVERIFY2(moved.lower > -1.1 + 1e-6, qPrintable(QString::number(moved.lower)));
    // A move keeps the range's size, 2.2, and leaves the time axis alone.
    QVERIFY(qFuzzyCompare(moved.size(), 2.2));
    compareRange(range(f.widget()->xAxis), 0, 1);
}

void TestPlot::axesNameTheirTracesAndTheLegendStaysOut()
{
    Fixture f;
    // Adds a series on axis 0 of the given side with its own name, label, and colour.
    const auto add = [&](const QString& name, const QString& label, int side, QColor colour) {
        auto series = std::make_shared<PlotSeries>(nullptr, 1, false);
        series->setName(name);
        series->setAxisLabel(label);
        return f.plot.addSeries(series, side, 0, Plot::Linear, QPen(colour));
    };
    const int adc1 = add("ADC 1", "Voltage [V]", Plot::Left, Qt::red);
    const int quad = add("Quadrature 1", "Count", Plot::Right, Qt::blue);
    QCPAxis* left = f.widget()->yAxis;
    QCPAxis* right = f.widget()->yAxis2;
    QCOMPARE(left->label(), QString("ADC 1: Voltage [V]"));
    // With one trace on the axis, both its numbers and its label take the pen's colour.
    QCOMPARE(left->tickLabelColor(), QColor(Qt::red));
    QCOMPARE(left->labelColor(), QColor(Qt::red));
    QCOMPARE(right->label(), QString("Quadrature 1: Count"));
    QCOMPARE(right->tickLabelColor(), QColor(Qt::blue));
    // Two traces of two colours on one axis: both named, the numbers in neither colour.
    add("ADC 2", "Voltage [V]", Plot::Left, Qt::darkGreen);
    QCOMPARE(left->label(), QString("ADC 1, ADC 2: Voltage [V]"));
    // Two colours on one axis: the numbers go back to black.
    QCOMPARE(left->tickLabelColor(), QColor(Qt::black));
    add("Event 1", "Event count", Plot::Left, Qt::darkGreen);
    // A different label starts a new group after "; ", with the names that share it before it.
    QCOMPARE(left->label(), QString("ADC 1, ADC 2: Voltage [V]; Event 1: Event count"));

    // Data up to the top of the plot area: the legend is above it, covering none of it.
    f.feed(adc1, pointsOf({1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}));
    f.feed(quad, pointsOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // autoRange fits the data to the top of the area, where a legend inside would cover it.
    f.plot.autoRange();
    QVERIFY(f.widget()->legend->visible());
    const QRect legend = f.widget()->legend->outerRect();
    const QRect area = f.widget()->axisRect()->rect();
    // outerRect is the legend's frame in widget pixels; the axis rect's rect is the plot area.
    QVERIFY2(!legend.intersects(area), qPrintable(QString("legend %1,%2 %3x%4 in the plot area")
                                                      .arg(legend.x())
                                                      .arg(legend.y())
                                                      .arg(legend.width())
                                                      .arg(legend.height())));
    // The legend must have a size, not just lie outside the area by being empty.
    QVERIFY(legend.width() > 0 && legend.height() > 0);

    f.plot.clear();
    QCOMPARE(left->label(), QString());
    // clear() resets the numbers of both sides to black.
    QCOMPARE(left->tickLabelColor(), QColor(Qt::black));
    QCOMPARE(right->tickLabelColor(), QColor(Qt::black));
}

void TestPlot::boxZoomAndBackspace_data()
{
    // Kept as ints and cast back to Qt::MouseButton and Qt::KeyboardModifiers where used.
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("right button") << int(Qt::RightButton) << int(Qt::NoModifier);
    QTest::newRow("ctrl and left button") << int(Qt::LeftButton) << int(Qt::ControlModifier);
}

void TestPlot::boxZoomAndBackspace()
{
    QFETCH(int, button);
    QFETCH(int, modifiers);
    Fixture f;
    const int a = f.add("A", Plot::Left);
    const int b = f.add("B", Plot::Right);
    f.feed(a, pointsOf({1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}));
    // B's values are ten times A's, so its axis is ten times A's over the same pixels.
    f.feed(b, pointsOf({10, -10, 10, -10, 10, -10, 10, -10, 10, -10, 10}));
    f.widget()->replot();
    QCPAxis* time = f.widget()->xAxis;
    QCPAxis* left = f.widget()->yAxis;
    QCPAxis* right = f.widget()->yAxis2;
    // Saved to check that Backspace restores exactly these ranges.
    const QCPRange time0 = time->range();
    const QCPRange left0 = left->range();
    const QCPRange right0 = right->range();
    // The back button stays disabled while there is nothing to go back to.
    QVERIFY(!f.plot.backButton()->isEnabled());

    // From (0.2 s, 0.5) to (0.6 s, -0.5) on A's axis; B's axis takes the same stretch of pixels.
    f.dragFromTo(f.pixel(a, 0.2, 0.5), f.pixel(a, 0.6, -0.5), Qt::MouseButton(button),
                 Qt::KeyboardModifiers(modifiers));
    // One pixel in axis units: the drag lands on rounded pixels, so each bound may be off by up to
    // this much.
    const double pixelTime = time0.size() / f.widget()->axisRect()->width();
    const double pixelLeft = left0.size() / f.widget()->axisRect()->height();
    QVERIFY2(qAbs(time->range().lower - 0.2) <= pixelTime &&
                 qAbs(time->range().upper - 0.6) <= pixelTime,
             qPrintable(QString("%1..%2").arg(time->range().lower).arg(time->range().upper)));
    QVERIFY(qAbs(left->range().lower + 0.5) <= pixelLeft &&
            qAbs(left->range().upper - 0.5) <= pixelLeft);
    // B's axis takes the same pixel rows, so its range is ten times A's, within ten times one
    // pixel.
    QVERIFY(qAbs(right->range().upper - 10 * left->range().upper) <= 10 * pixelLeft);
    QVERIFY(f.plot.isManualRanging());
    // One box zoom is one step of history.
    QCOMPARE(f.plot.historySize(), 1);
    QVERIFY(f.plot.backButton()->isEnabled());
    // The streamed update leaves what the user zoomed to.
    f.feed(a, {QPointF(1.1, 0.0)});
    QVERIFY(qAbs(time->range().upper - 0.6) <= pixelTime);

    QTest::keyClick(f.widget(), Qt::Key_Backspace);
    // Backspace on the widget restores all three axes exactly, not merely close.
    QCOMPARE(time->range(), time0);
    QCOMPARE(left->range(), left0);
    QCOMPARE(right->range(), right0);
    QCOMPARE(f.plot.historySize(), 0);
    QVERIFY(!f.plot.backButton()->isEnabled());
    // Nothing further back: Backspace changes nothing.
    QTest::keyClick(f.widget(), Qt::Key_Backspace);
    QCOMPARE(time->range(), time0);

    // A box of a few pixels is a click, no zoom.
    const QPoint at = f.pixel(a, 0.5, 0.0);
    // A 2 by 2 pixel box, which the plot treats as a click.
    f.dragFromTo(at, at + QPoint(2, 2), Qt::MouseButton(button), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(time->range(), time0);
    QCOMPARE(f.plot.historySize(), 0);
}

void TestPlot::dragInTheEmptyAreaMovesEveryAxis()
{
    Fixture f;
    const int a = f.add("A", Plot::Left);
    const int b = f.add("B", Plot::Right);
    // Flat lines at 0.8 and 8 on axes fitted to 0.88 and 8.8: both lie high in the area.
    f.feed(a, pointsOf({0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8}));
    f.feed(b, pointsOf({8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
    f.widget()->replot();
    QCPAxis* time = f.widget()->xAxis;
    const QCPRange time0 = time->range();
    const QCPRange left0 = f.widget()->yAxis->range();
    const QCPRange right0 = f.widget()->yAxis2->range();

    // Well below both lines: nothing there but the plot area. To the right and down.
    const QPoint from = f.pixel(a, 0.4, -0.5);
    // plottableAt with onlySelectable false finds any graph under the point; there must be none.
    QVERIFY(!f.widget()->plottableAt(from, false));
    // 80 pixels right and 40 down, in four steps.
    f.dragFromTo(from, from + QPoint(80, 40));
    // Pulling right brings earlier times into view.
    QVERIFY2(time->range().lower < time0.lower - 0.01,
             qPrintable(QString::number(time->range().lower)));
    // A move, not a zoom: the time range keeps its size.
    QVERIFY(qFuzzyCompare(time->range().size(), time0.size()));
    // Pulling down raises both value axes, the right as well as the left.
    QVERIFY(f.widget()->yAxis->range().upper > left0.upper);
    QVERIFY(f.widget()->yAxis2->range().upper > right0.upper);
    QVERIFY(f.plot.isManualRanging());
    QCOMPARE(f.plot.historySize(), 1);

    // Clicking the back button steps back as Backspace does.
    QTest::mouseClick(f.plot.backButton(), Qt::LeftButton);
    QCOMPARE(time->range(), time0);
    QCOMPARE(f.widget()->yAxis->range(), left0);
    QCOMPARE(f.widget()->yAxis2->range(), right0);
}

void TestPlot::stepsBackThroughEveryView()
{
    // A wheel zoom, a drag of the time axis and a box: stepping back passes each view before
    // them in turn, the wheel's as one however many steps it took, and ends where it started.
    Fixture f;
    const int a = f.add("A");
    f.feed(a, pointsOf({1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}));
    f.widget()->replot();
    QCPAxis* time = f.widget()->xAxis;
    const QCPRange start = time->range();

    // Two notches on the time axis, sent one after the other.
    f.wheel(f.onAxis(time));
    f.wheel(f.onAxis(time));
    const QCPRange zoomed = time->range();
    QVERIFY(zoomed.size() < start.size());
    const QPoint onTime = f.onAxis(time);
    // 60 pixels to the right on the time axis, to earlier times.
    f.dragFromTo(onTime, onTime + QPoint(60, 0));
    const QCPRange dragged = time->range();
    QVERIFY(dragged.lower < zoomed.lower);
    // A right-button box from 10 % to 30 % of the dragged range, a fifth of its size.
    f.dragFromTo(f.pixel(a, dragged.lower + 0.1 * dragged.size(), 0.5),
                 f.pixel(a, dragged.lower + 0.3 * dragged.size(), -0.5), Qt::RightButton);
    QVERIFY(time->range().size() < 0.5 * dragged.size());

    // stepBack returns true while there was a view to go back to.
    QVERIFY(f.plot.stepBack());
    QCOMPARE(time->range(), dragged);
    QVERIFY(f.plot.stepBack());
    QCOMPARE(time->range(), zoomed);
    // The two wheel steps: one view, or two when they came further apart than a gesture.
    while (f.plot.stepBack()) {
    }
    QCOMPARE(time->range(), start);
    QCOMPARE(f.plot.historySize(), 0);

    // F5 is as before: the data in view again, without touching the history.
    f.wheel(f.onAxis(time));
    // The single notch left one step of history.
    QCOMPARE(f.plot.historySize(), 1);
    f.plot.autoRange();
    // The data and span are unchanged, so fitting again gives back the starting range.
    QCOMPARE(time->range(), start);
    QVERIFY(!f.plot.isManualRanging());
}

void TestPlot::postProcessingRedrawsFromRawPoints()
{
    // Control of the invert step; each post-processor reads its control's value when it runs.
    UIWidgetFor<QCheckBox> invert;
    UIWidgetFor<QLineEdit> factor;
    // Factor 1 and offset 0 leave values unchanged until the test changes them.
    factor.setValue("1");
    UIWidgetFor<QLineEdit> offset;
    offset.setValue("0");
    Fixture f;
    auto series = std::make_shared<PlotSeries>(nullptr, 1, false);
    // Inversion runs first, then scale and offset.
    series->addPostProcessor(std::make_shared<PlotInvertPostProcessor>(&invert));
    series->addPostProcessor(std::make_shared<PlotScaleOffsetPostProcessor>(&factor, &offset));
    const int id = f.plot.addSeries(series, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    f.feed(id, pointsOf({1, -2, 3}));
    // With the box unchecked and factor 1, offset 0, the drawn values equal the raw ones.
    QCOMPARE(valuesOf(f.plot.graph(id)), (QVector<double>{1, -2, 3}));

    // The controls as the user leaves them; the plot redraws on their change signals.
    invert.connectChanged(&f.plot, SLOT(updatePlotData()), UIIUserInput::UserEditing);
    factor.connectChanged(&f.plot, SLOT(updatePlotData()), UIIUserInput::ChangeFinished);
    // The click itself triggers the redraw through the connection above.
    click(invert);
    QCOMPARE(valuesOf(f.plot.graph(id)), (QVector<double>{-1, 2, -3}));
    // setText alone changes nothing on the plot; editingFinished stands for the user leaving the
    // field.
    factor.setText("2");
    emit factor.editingFinished();
    // The offset has no connection, so the redraw is called by hand.
    offset.setValue("1");
    f.plot.updatePlotData();
    // Each raw value is inverted, doubled and raised by 1: -2 becomes 2, then 4, then 5.
    QCOMPARE(valuesOf(f.plot.graph(id)), (QVector<double>{-1, 5, -5}));
    compareRange(range(f.widget()->yAxis), -5.5, 5.5);
    // Raw points are kept untouched; each redraw starts from them again.
    QCOMPARE(series->rawPoints(), pointsOf({1, -2, 3}));

    // New points go through the same chain, once.
    f.feed(id, {QPointF(0.3, 4)});
    // 4 inverted to -4, doubled to -8, plus 1 gives -7.
    QCOMPARE(valuesOf(f.plot.graph(id)), (QVector<double>{-1, 5, -5, -7}));
    QCOMPARE(series->rawPoints().last(), QPointF(0.3, 4));
    // The new extreme -7 widens the axis to 7.7.
    compareRange(range(f.widget()->yAxis), -7.7, 7.7);
}

void TestPlot::csvWithUnequalSeries()
{
    QTemporaryDir dir;
    Fixture f;
    const int a = f.add("A");
    const int b = f.add("B");
    // A has three points, B only one, at other times.
    f.plot.series(a)->appendPoints({QPointF(0, 1), QPointF(0.5, 2.25), QPointF(1, -3)});
    f.plot.series(b)->appendPoints({QPointF(0.125, 7)});
    f.plot.appendNewData();
    const QString path = dir.filePath("plot.csv");
    // exportCsv returns whether the file was written.
    QVERIFY(f.plot.exportCsv(QFileInfo(path)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Fields are separated by ", "; past B's last point its X and Y fields stay empty.
    QCOMPARE(QString::fromUtf8(file.readAll()), QString("Index, A X, A Y, B X, B Y\n"
                                                        "0, 0, 1, 0.125, 7\n"
                                                        "1, 0.5, 2.25, , \n"
                                                        "2, 1, -3, , \n"));

    // No series: nothing written, and that is a success.
    Fixture empty;
    const QString nothing = dir.filePath("empty.csv");
    // A plot without series exports nothing and still reports success.
    QVERIFY(empty.plot.exportCsv(QFileInfo(nothing)));
    QCOMPARE(QFileInfo(nothing).size(), 0);
}

void TestPlot::csvKeepsFullPrecision_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("written");
    // Counts exactly; times and values as the shortest text that reads back to the same double.
    QTest::newRow("count") << 1234567.0 << "1234567";
    QTest::newRow("large count") << 4294967295.0 << "4294967295";
    QTest::newRow("negative count") << -70001.0 << "-70001";
    QTest::newRow("time") << 12.3456789 << "12.3456789";
    QTest::newRow("log current") << 1.926421e-06 << "1.926421e-06";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("third") << 1.0 / 3.0 << "0.3333333333333333";
    // A large value is written in exponent form.
    QTest::newRow("beyond 2^53") << 1e300 << "1e+300";
}

void TestPlot::csvKeepsFullPrecision()
{
    QFETCH(double, value);
    QFETCH(QString, written);
    QTemporaryDir dir;
    Fixture f;
    const int id = f.add("A");
    // The same value as time and as value, so both columns are checked.
    f.plot.series(id)->appendPoints({QPointF(value, value)});
    f.plot.appendNewData();
    const QString path = dir.filePath("plot.csv");
    QVERIFY(f.plot.exportCsv(QFileInfo(path)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file ends with a newline; skipping empty parts drops the empty last piece.
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // A header and one data row.
    QCOMPARE(rows.size(), 2);
    // Index, X and Y of the one series.
    const QStringList fields = rows.at(1).split(", ");
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields.at(1), written);
    QCOMPARE(fields.at(2), written);
    bool ok = false;
    // Reading the text back gives the double exactly, not just closely.
    QCOMPARE(fields.at(2).toDouble(&ok), value);
    QVERIFY(ok);
}

void TestPlot::csvAndPngFailuresAreReported()
{
    QTemporaryDir dir;
    Fixture f;
    f.feed(f.add("A"), pointsOf({1}));
    const QString missing = dir.filePath("no/such/folder/plot");
    // A path inside folders that do not exist fails for both formats.
    QVERIFY(!f.plot.exportCsv(QFileInfo(missing + ".csv")));
    QVERIFY(!f.plot.saveAsPng(QFileInfo(missing + ".png")));
    // A folder in the file's place.
    QVERIFY(QDir(dir.path()).mkdir("taken.csv"));
    QVERIFY(!f.plot.exportCsv(QFileInfo(dir.filePath("taken.csv"))));
}

void TestPlot::pngHasTheWidgetsSize()
{
    QTemporaryDir dir;
    Fixture f;
    // Resized after the fixture's first draw; the saved image must follow the new size.
    f.widget()->resize(640, 360);
    const int id = f.add("A");
    f.feed(id, pointsOf({1, -1, 0.5}));
    const QString path = dir.filePath("plot.png");
    QVERIFY(f.plot.saveAsPng(QFileInfo(path)));
    QImage image;
    QVERIFY(image.load(path, "PNG"));
    QCOMPARE(image.size(), QSize(640, 360));
    // Something was drawn: the graph's red among the white.
    bool red = false;
    // Scans every pixel until one is exactly red, the pen add() gives.
    for (int y = 0; y < image.height() && !red; ++y) {
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y) == QColor(Qt::red);
    }
    QVERIFY(red);
}

void TestPlot::tracersNeedDataAndTheirSwitch()
{
    Fixture f;
    const int id = f.add("A");
    // addTracer returns the interface type; the test casts to reach PlotTracer's own members.
    auto* tracer = static_cast<PlotTracer*>(f.plot.addTracer(1, id));
    // The tracer's text is its series' name.
    QCOMPARE(tracer->valueText(), QString("A"));
    // Shown but not enabled: a new cursor is off until switched on.
    QVERIFY(tracer->isShown());
    QVERIFY(!tracer->isEnabled());

    // The "Show cursor" check box switches the cursor through an enabler pair.
    UIWidgetFor<QCheckBox> show;
    // The box enables the tracer while its value is true and disables it while false.
    show.enableWhenEqual(tracer, true);
    show.disableWhenEqual(tracer, false);
    show.setValue(true);
    QVERIFY(tracer->isEnabled());
    // Enabled yet not drawn while the graph has no data.
    QVERIFY(!tracer->item()->visible());

    f.feed(id, pointsOf({1, 2}));
    QVERIFY(tracer->item()->visible());
    // Unchecking the box hides the crosshair again.
    click(show);
    QVERIFY(!tracer->isEnabled());
    QVERIFY(!tracer->item()->visible());
    click(show);
    QVERIFY(tracer->item()->visible());

    // A new measurement hides it again until data arrives.
    f.plot.clearData();
    QVERIFY(!tracer->item()->visible());
    f.feed(id, pointsOf({3}));
    QVERIFY(tracer->item()->visible());
}

void TestPlot::tracersFollowTheSelectedGraph()
{
    Fixture f;
    const int a = f.add("A");
    const int b = f.add("B");
    // A lies at 1 and B at -1 on the same left axis, 0 to 1 s.
    f.plot.series(a)->appendPoints(pointsOf({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    f.plot.series(b)->appendPoints(pointsOf({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
    f.plot.appendNewData();
    // Two cursors, numbered 1 and 2, each with a crosshair on A and one on B.
    auto* a1 = static_cast<PlotTracer*>(f.plot.addTracer(1, a));
    auto* a2 = static_cast<PlotTracer*>(f.plot.addTracer(2, a));
    auto* b1 = static_cast<PlotTracer*>(f.plot.addTracer(1, b));
    auto* b2 = static_cast<PlotTracer*>(f.plot.addTracer(2, b));
    for (PlotTracer* tracer : {a1, a2, b1, b2})
        tracer->setEnabled(true);
    // setValue takes a widget pixel position; the tracer stores the data point there, so value()
    // later reads (0.2, 1).
    a1->setValue(QPointF(f.pixel(a, 0.2, 0)));
    b1->setValue(QPointF(f.pixel(b, 0.3, 0)));
    f.widget()->replot();
    // Before any click, cursor 1 is on graph A.
    QCOMPARE(f.plot.currentGraph(1), f.plot.graph(a));
    QVERIFY(a1->item()->visible() && a2->item()->visible());
    // Only the crosshairs on the current graph are visible.
    QVERIFY(!b1->item()->visible() && !b2->item()->visible());

    // A click on graph B selects it; both cursors move over to it.
    QTest::mouseClick(f.widget(), Qt::LeftButton, Qt::NoModifier, f.pixel(b, 0.6, -1));
    QCOMPARE(f.widget()->selectedGraphs(), QList<QCPGraph*>{f.plot.graph(b)});
    QCOMPARE(f.plot.currentGraph(1), f.plot.graph(b));
    QCOMPARE(f.plot.currentGraph(2), f.plot.graph(b));
    QVERIFY(!a1->item()->visible() && !a2->item()->visible());
    QVERIFY(b1->item()->visible() && b2->item()->visible());
    // The hidden crosshairs keep their places.
    QCOMPARE(a1->value().toPointF(), QPointF(0.2, 1));
    QCOMPARE(b1->value().toPointF(), QPointF(0.3, -1));

    // A click beside every graph (half way between them) changes nothing.
    const QRect area = f.widget()->axisRect()->rect();
    // The centre of the area at the height of value 0, midway between the lines at 1 and -1.
    QTest::mouseClick(f.widget(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(area.center().x(), f.pixel(a, 0.5, 0).y()));
    QCOMPARE(f.plot.currentGraph(1), f.plot.graph(b));
}

void TestPlot::cursorsAreDraggedAlongTheTimeAxis()
{
    Fixture f;
    // A 3 s span: seven points 0.5 s apart, A rising 0 to 6, B falling 0 to -60.
    const int a = f.add("A", Plot::Left, 0, 3.0);
    const int b = f.add("B", Plot::Right, 0, 3.0);
    f.plot.series(a)->appendPoints(pointsOf({0, 1, 2, 3, 4, 5, 6}, 0.5));
    f.plot.series(b)->appendPoints(pointsOf({0, -10, -20, -30, -40, -50, -60}, 0.5));
    f.plot.appendNewData();
    auto* a1 = static_cast<PlotTracer*>(f.plot.addTracer(1, a));
    auto* b1 = static_cast<PlotTracer*>(f.plot.addTracer(1, b));
    auto* a2 = static_cast<PlotTracer*>(f.plot.addTracer(2, a));
    for (PlotTracer* tracer : {a1, b1, a2})
        tracer->setEnabled(true);
    a1->setValue(QPointF(f.pixel(a, 1.0, 0)));
    // B's crosshair is placed with A's pixel for 1.0 s; only the time matters here.
    b1->setValue(QPointF(f.pixel(a, 1.0, 0)));
    a2->setValue(QPointF(f.pixel(a, 2.0, 0)));
    f.widget()->replot();
    // Readings of cursor 1's value on A and on the hidden B crosshair.
    PlotTracerReading value(a1, PlotTracerReading::Value);
    PlotTracerReading hiddenValue(b1, PlotTracerReading::Value);

    // Grab cursor 1 on its line (away from the graph) and pull it to 2.5 s.
    const QRect area = f.widget()->axisRect()->rect();
    // Pixel column of cursor 1's vertical line at 1.0 s.
    const int x = f.pixel(a, 1.0, 0).x();
    // Near the top of the area, far above A's value 2 at 1 s, so the press grabs the cursor and
    // not the graph.
    QTest::mousePress(f.widget(), Qt::LeftButton, Qt::NoModifier, QPoint(x, area.top() + 20));
    QVERIFY(a1->isDragged());
    // Two moves end at 2.45 s, between the points at 2.0 and 2.5 s.
    f.drag(f.pixel(a, 1.9, 0));
    f.drag(f.pixel(a, 2.45, 0));
    QTest::mouseRelease(f.widget(), Qt::LeftButton, Qt::NoModifier, f.pixel(a, 2.45, 0));
    QVERIFY(!a1->isDragged());

    // Every crosshair of cursor 1 moved to the point nearest that time; cursor 2 stayed.
    QCOMPARE(a1->value().toPointF(), QPointF(2.5, 5));
    QCOMPARE(b1->value().toPointF(), QPointF(2.5, -50));
    // Cursor 2 was not dragged and stays at 2.0 s, value 4.
    QCOMPARE(a2->value().toPointF(), QPointF(2.0, 4));
    QCOMPARE(value.text(), QString("5"));
    QCOMPARE(hiddenValue.text(), QString("-50"));
    // Dragging a cursor is not dragging the plot.
    compareRange(range(f.widget()->xAxis), 0, 3);
}

void TestPlot::readingsOfTimesAndDelta()
{
    Fixture f;
    const int id = f.add("A", Plot::Left, 0, 3.0);
    // Points at 0.5 s steps with the value twice the time: 1.0 s gives 2, 2.5 s gives 5.
    f.feed(id, pointsOf({0, 1, 2, 3, 4, 5, 6}, 0.5));
    UIIUserInput* t1 = f.plot.addTracer(1, id);
    UIIUserInput* t2 = f.plot.addTracer(2, id);
    PlotTracerReading time1(t1, PlotTracerReading::Time);
    PlotTracerReading time2(t2, PlotTracerReading::Time);
    // A two-tracer reading shows the difference of the first minus the second.
    PlotTracerReading delta(t1, t2, PlotTracerReading::Time);
    PlotTracerReading valueDelta(t1, t2, PlotTracerReading::Value);
    QVERIFY(time1.isReadOnly());
    QVERIFY(!time1.hasFrame());
    // The reading is read-only, frameless, and right aligned.
    QCOMPARE(time1.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);

    t1->setValue(QPointF(f.pixel(id, 2.5, 0)));
    t2->setValue(QPointF(f.pixel(id, 1.0, 0)));
    QCOMPARE(time1.text(), QString("2.5"));
    QCOMPARE(time2.text(), QString("1"));
    // 2.5 - 1.0 = 1.5 s.
    QCOMPARE(delta.text(), QString("1.5"));
    // 5 at 2.5 s minus 2 at 1.0 s = 3.
    QCOMPARE(valueDelta.text(), QString("3"));

    // With the cursors switched off the readings keep their last text.
    t1->setEnabled(false);
    t2->setEnabled(false);
    QCOMPARE(delta.text(), QString("1.5"));

    // A rebuild deletes the cursors; a reading left behind must not read them.
    f.plot.clear();
    // Called directly, as if a tracer had changed, after the tracers were deleted.
    delta.onTracerChanged();
    QCOMPARE(delta.text(), QString("1.5"));
}

void TestPlot::readingFormat_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");

    // Five significant digits: 0.000123456 shows as 0.00012346.
    QTest::newRow("small") << 0.000123456 << "0.00012346";
    // Large values switch to exponent form: 123456 shows as 1.2346e+05.
    QTest::newRow("large") << 123456.0 << "1.2346e+05";
    QTest::newRow("negative") << -2.0 / 3.0 << "-0.66667";
}

void TestPlot::readingFormat()
{
    QFETCH(double, value);
    QFETCH(QString, shown);
    Fixture f;
    const int id = f.add("A");
    UIIUserInput* tracer = f.plot.addTracer(1, id);
    PlotTracerReading reading(tracer, PlotTracerReading::Value);
    // A single point; the tracer shows it once data arrives.
    f.feed(id, {QPointF(0.5, value)});
    QCOMPARE(reading.text(), shown);
    // value() gives the same text as the field shows.
    QCOMPARE(reading.value().toString(), shown);
}

void TestPlot::streamingFarBeyondTheBudget_data()
{
    QTest::addColumn<int>("budget");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("perTick");
    QTest::addColumn<double>("window");

    // 300 ticks of 97 samples: 29100 points against a budget of 500.
    QTest::newRow("whole recording") << 500 << 300 << 97 << 0.0;
    // 3000 single points against 300: the budget is reached one point at a time.
    QTest::newRow("single points") << 300 << 3000 << 1 << 0.0;
    // A 2 s window holds 2000 samples, still beyond a budget of 500.
    QTest::newRow("window beyond the budget") << 500 << 300 << 97 << 2.0;
    // A 1 s window holds 1000 samples, within the budget of 5000.
    QTest::newRow("window within the budget") << 5000 << 300 << 97 << 1.0;
}

void TestPlot::streamingFarBeyondTheBudget()
{
    QFETCH(int, budget);
    QFETCH(int, ticks);
    QFETCH(int, perTick);
    QFETCH(double, window);

    QTemporaryDir dir;
    UIWidgetFor<QLineEdit> factor;
    // Factor 2 and offset 0.5 make the spikes 30 x 2 + 0.5 = 60.5 and -40 x 2 + 0.5 = -79.5.
    factor.setValue("2");
    UIWidgetFor<QLineEdit> offset;
    offset.setValue("0.5");
    Fixture f;
    auto series = std::make_shared<PlotSeries>(nullptr, 1, false);
    series->setName("A");
    series->setTimeSpan(1.0);
    // The number of points the series may hold.
    series->setPointBudget(budget);
    series->addPostProcessor(std::make_shared<PlotScaleOffsetPostProcessor>(&factor, &offset));
    const int id = f.plot.addSeries(series, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    // A window of 0 shows the whole recording, as choosingAWindowDropsAtOnce checks.
    f.plot.setTimeWindow(window);
    auto* cursor1 = static_cast<PlotTracer*>(f.plot.addTracer(1, id));
    auto* cursor2 = static_cast<PlotTracer*>(f.plot.addTracer(2, id));
    cursor1->setEnabled(true);
    cursor2->setEnabled(true);
    PlotTracerReading reading(cursor1, PlotTracerReading::Value);
    QCPGraph* graph = f.plot.graph(id);

    // 300 x 97 = 29100 samples in the first row.
    const int total = ticks * perTick;
    Recording recording;
    // The early spike at sample 29100 / 4 = 7275, 7.275 s; the late one at 29100 - 48 - 1 = 29051,
    // in the last tick; with one point per tick, the very last sample.
    recording.spikes = {{total / 4, 30.0}, {total - perTick / 2 - 1, -40.0}};
    for (int t = 0; t < ticks; ++t) {
        f.feed(id, recording.tick(perTick));
        // A tenth of the way in, the cursors are set once.
        if (t == ticks / 10) {
            // Cursor 1 on a point of the early data, cursor 2 at the latest point.
            cursor1->setValue(QPointF(f.pixel(id, recording.latest() / 2, 0)));
            cursor2->setValue(QPointF(f.pixel(id, recording.latest(), 0)));
        }
        // The budget holds after every tick, for the graph and for the series alike.
        QVERIFY(graph->dataCount() <= budget);
        QVERIFY(series->pointCount() <= budget);
        if (window > 0.0)
            QVERIFY(graph->data()->constBegin()->key >= recording.latest() - window);
        // The graph reaches the latest sample, or the extreme of the bucket it went into.
        const double lastKey = (graph->data()->constEnd() - 1)->key;
        // bucketWidth counts samples; times the period it is seconds.
        const double bucket = series->keptPoints().bucketWidth() * Recording::Period;
        // The last drawn key may stand before the latest sample by less than one bucket.
        QVERIFY(lastKey <= recording.latest() && lastKey > recording.latest() - bucket);
        // From the tick after they were placed, both crosshairs must sit on points still drawn.
        if (t > ticks / 10) {
            verifyOnGraph(cursor1);
            verifyOnGraph(cursor2);
        }
    }
    // Without a window the recording outgrows every budget here, so the series must have stopped
    // keeping every point.
    QVERIFY(!series->keepsEveryPoint() || window > 0.0);

    // What was drawn tick by tick is the whole chain over the points kept, and a full rebuild
    // draws the same.
    const QVector<QPointF> streamed = pointsOf(graph);
    // The graph holds exactly the chain's output over the points kept.
    QCOMPARE(streamed, series->processedPoints());
    f.plot.updatePlotData();
    // A rebuild from the kept points draws the same points.
    QCOMPARE(pointsOf(graph), streamed);
    // Keys strictly rise: reduction makes no duplicates and no reordering.
    for (int k = 1; k < streamed.size(); ++k)
        QVERIFY(streamed.at(k - 1).x() < streamed.at(k).x());
    // One-sample spikes stay in view: the late one always, the early one unless the window let
    // it go.
    QVERIFY(streamed.contains(QPointF(recording.spikes.lastKey() * Recording::Period, -79.5)));
    // The early spike at 7.275 s, 60.5 after the chain.
    const bool early = streamed.contains(QPointF((total / 4) * Recording::Period, 60.5));
    // With a window the latest time is near 29.1 s, so 7.275 s has left it.
    QCOMPARE(early, window == 0.0);
    // The late spike sets the axis: 79.5 x 1.1 = 87.45.
    compareRange(graph->valueAxis()->range(), -87.45, 87.45);
    // The reading shows cursor 1's value with five significant digits.
    QCOMPARE(reading.text(), QString::number(cursor1->value().toPointF().y(), 'g', 5));

    // The export is what is drawn.
    const QString path = dir.filePath("long.csv");
    QVERIFY(f.plot.exportCsv(QFileInfo(path)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // A header plus one row per drawn point.
    QCOMPARE(rows.size(), streamed.size() + 1);
    for (int r = 0; r < streamed.size(); ++r) {
        const QStringList fields = rows.at(r + 1).split(", ");
        QCOMPARE(fields.size(), 3);
        // The exported numbers read back equal to what is drawn.
        QCOMPARE(fields.at(1).toDouble(), streamed.at(r).x());
        QCOMPARE(fields.at(2).toDouble(), streamed.at(r).y());
    }
}

namespace {
// What the user does to the time axis after the plot has followed it for a while.
enum class Look { None, Wheel, Drag };
}
// Declared so Look can be a QTest column.
Q_DECLARE_METATYPE(Look)

void TestPlot::timeAxisFollowsUntilTheUserLooksElsewhere_data()
{
    QTest::addColumn<double>("window");
    QTest::addColumn<Look>("look");

    QTest::newRow("whole recording grows") << 0.0 << Look::None;
    QTest::newRow("window slides") << 2.0 << Look::None;
    QTest::newRow("whole, time axis dragged") << 0.0 << Look::Drag;
    QTest::newRow("window, wheel zoom") << 2.0 << Look::Wheel;
    QTest::newRow("window, time axis dragged") << 2.0 << Look::Drag;
}

void TestPlot::timeAxisFollowsUntilTheUserLooksElsewhere()
{
    QFETCH(double, window);
    QFETCH(Look, look);

    Fixture f;
    // A series without a fixed span and one whose span the data outgrows, as repeated runs do.
    auto following = std::make_shared<PlotSeries>(nullptr, 1, false);
    const int a = f.plot.addSeries(following, Plot::Left, 0, Plot::Linear, QPen(Qt::red));
    const int b = f.add("B", Plot::Right, 0, 1.0);
    f.plot.setTimeWindow(window);
    Recording recording;
    // Each tick is 100 samples, 0.1 s; both series get the same points.
    const auto tick = [&] {
        const QVector<QPointF> points = recording.tick(100);
        f.plot.series(a)->appendPoints(points);
        f.plot.series(b)->appendPoints(points);
        f.plot.appendNewData();
    };
    // Where the time axis is while it follows the data.
    const auto verifyFollowing = [&] {
        const double latest = recording.latest();
        if (window == 0.0)
            compareRange(range(f.widget()->xAxis), 0.0, qMax(latest, 1.0));
        else if (latest < window)
            compareRange(range(f.widget()->xAxis), 0.0, window);
        else
            compareRange(range(f.widget()->xAxis), latest - window, latest);
    };
    // 15 ticks, 1.5 s, outgrow B's span but not the 2 s window.
    for (int t = 0; t < 15; ++t) {
        tick();
        verifyFollowing();
    }

    // Replot before onAxis() so the axis rect matches the current ranges.
    f.widget()->replot();
    const QPoint onTime = f.onAxis(f.widget()->xAxis);
    if (look == Look::Wheel) {
        f.wheel(onTime);
    } else if (look == Look::Drag) {
        // Press, one 60 pixel move right, release: a drag of the time axis.
        QTest::mousePress(f.widget(), Qt::LeftButton, Qt::NoModifier, onTime);
        f.drag(onTime + QPoint(60, 0));
        QTest::mouseRelease(f.widget(), Qt::LeftButton, Qt::NoModifier, onTime + QPoint(60, 0));
    }
    const QCPRange looked = range(f.widget()->xAxis);
    // Only a wheel or drag switches to manual ranging.
    QCOMPARE(f.plot.isManualRanging(), look != Look::None);
    // Ten more ticks take the data past 2 s, where the window would slide.
    for (int t = 0; t < 10; ++t)
        tick();
    if (look == Look::None)
        verifyFollowing();
    else
        QCOMPARE(range(f.widget()->xAxis), looked);

    // F5 brings it back, and it follows again.
    f.plot.autoRange();
    verifyFollowing();
    tick();
    verifyFollowing();
}

void TestPlot::choosingAWindowDropsAtOnce()
{
    Fixture f;
    // A 4 s span, then 10001 samples from 0 to 10.0 s.
    const int id = f.add("A", Plot::Left, 0, 4.0);
    Recording recording;
    // Sample 1000, at 1.0 s, becomes a spike of 9.
    recording.spikes = {{1000, 9.0}};
    f.feed(id, recording.tick(10001));
    // A wheel over the graph to switch to manual ranging first.
    f.wheel(f.pixel(id, 5.0, 0.0));
    QVERIFY(f.plot.isManualRanging());

    f.plot.setTimeWindow(3.0);
    QCOMPARE(f.plot.timeWindow(), 3.0);
    // Choosing a window ends manual ranging.
    QVERIFY(!f.plot.isManualRanging());
    // The last 3 s behind the latest sample at 10.0 s.
    compareRange(range(f.widget()->xAxis), 7.0, 10.0);
    // Older raw points were dropped from the series, not just from view.
    QCOMPARE(f.plot.series(id)->rawPoints().constFirst().x(), 7.0);
    // Samples 7000 to 10000 inclusive: 3001 points.
    QCOMPARE(f.plot.graph(id)->dataCount(), 3001);
    QCOMPARE(f.plot.graph(id)->data()->constBegin()->key, 7.0);
    // The spike went with the old points: the value axis fits the noise that is left.
    QVERIFY(f.plot.series(id)->magnitude() <= 1.0);
    compareRange(range(f.widget()->yAxis), -1.1 * f.plot.series(id)->magnitude(),
                 1.1 * f.plot.series(id)->magnitude());

    // Back to the whole recording: what was dropped stays dropped.
    f.plot.setTimeWindow(0.0);
    compareRange(range(f.widget()->xAxis), 0.0, 10.0);
    QCOMPARE(f.plot.graph(id)->dataCount(), 3001);

    // Nonsense is the whole recording; the choice outlives a rebuild of the plot.
    for (double nonsense : {-2.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
        // Negative, NaN and infinite windows are all read as 0.
        f.plot.setTimeWindow(nonsense);
        QCOMPARE(f.plot.timeWindow(), 0.0);
    }
    f.plot.setTimeWindow(5.0);
    f.plot.clear();
    // B's 60 s span does not override the kept 5 s window.
    f.add("B", Plot::Left, 0, 60.0);
    QCOMPARE(f.plot.timeWindow(), 5.0);
    // Without data the time axis shows the window, 0 to 5 s.
    compareRange(range(f.widget()->xAxis), 0.0, 5.0);
}

// Creates the application object and runs every test slot of TestPlot.
QTEST_MAIN(TestPlot)
#include "test_plot.moc"
