/*
 * Drives the I/O wiring diagram with mouse events in a QGraphicsView that is shown on screen.
 * Channel and buffer items are dragged onto the input and output terminals of acquisition items,
 * and the diagram records the resulting channel-to-function and buffer-to-source maps. The Board
 * fixture builds five acquisition items, six channels and two buffers on a fixed scene. It also
 * keeps a QStackedWidget whose pages the items switch to when they take the focus. The tests cover
 * layout positions, snapping on drop, which terminals accept which channels, drag feedback,
 * programmatic maps, terminal symbols, error marks and focus frames.
 */
#include "diagram/Diagram.h"
#include "diagram/DiagramAcquisitionItem.h"
#include "diagram/DiagramBufferItem.h"
#include "diagram/DiagramChannelItem.h"
#include "diagram/DiagramSymbol.h"

#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimeLine>
#include <QtTest>

namespace {

using Input = DiagramAcquisitionItem::Input;

// Orange marks the two ACH channels and buffer 1; blue marks the other channels, buffer 3 and
// every acquisition item, and the terminal highlights are derived from it.
const QColor Orange(255, 190, 134);
const QColor Blue(123, 136, 255);

// A board like the I/O tab's, shown in a view that maps scene to viewport one to one.
struct Board {
    // Five label pages, one for each acquisition item's page index, so that focusing an item can
    // switch the stack.
    QStackedWidget stack;
    Diagram diagram{QRectF(0, 0, 560, 485)};
    QGraphicsView view;
    // Shortcuts to the acquisition items added in the constructor.
    DiagramAcquisitionItem* adc1;
    DiagramAcquisitionItem* adc2;
    DiagramAcquisitionItem* dac;
    DiagramAcquisitionItem* quadrature;
    DiagramAcquisitionItem* event;

    // digitalOnQuadratureOnly: channels 1 to 6 are all plain digital inputs of the quadrature
    // item, to try its channel windows.
    explicit Board(bool digitalOnQuadratureOnly = false)
    {
        for (int i = 0; i < 5; ++i)
            stack.addWidget(new QLabel(QString::number(i)));
        // Arguments are id, icon, the list of (function, label) inputs, the output label and the
        // page index.
        adc1 = add(1, ":/rc/adc.png", {{1, QString()}}, "1", 0);
        adc2 = add(2, ":/rc/adc.png", {{2, QString()}}, "2", 1);
        // An empty output label gives an item without an output terminal, as geometry() checks for
        // the DAC.
        dac = add(0, ":/rc/signalgen.png", {{3, QString()}}, QString(), 2);
        // The quadrature item has two inputs, for functions 16 and 17, labelled A and B.
        quadrature = add(4, ":/rc/quadrature.png", {{16, "A"}, {17, "B"}}, "1", 3);
        // With these restrictions, input A accepts channels 1 to 5 and input B accepts channels 2
        // to 6, as orderWindow checks.
        quadrature->setChannelRestriction(DiagramAcquisitionItem::MaxChannelNumber, 6);
        quadrature->setChannelRestriction(DiagramAcquisitionItem::OrderRestriction, 0);
        event = add(16, ":/rc/events.png", {{32, QString()}}, "1", 4);

        if (digitalOnQuadratureOnly) {
            for (int c = 1; c <= 6; ++c)
                diagram.addChannelItem(
                    new DiagramChannelItem(c, QString("C%1").arg(c), {16, 17}, false, Blue));
        } else {
            // Arguments are the channel number, label, allowed functions, fixed flag and colour.
            // ACH 1 can carry only function 1, while ACH 2 can carry 2 or 3.
            diagram.addChannelItem(new DiagramChannelItem(1, "ACH 1", {1}, true, Orange));
            diagram.addChannelItem(new DiagramChannelItem(2, "ACH 2", {2, 3}, true, Orange));
            // DI 1 to DI 4 may go on quadrature input A or B, or on the event input.
            for (int c = 3; c <= 6; ++c)
                diagram.addChannelItem(new DiagramChannelItem(c, QString("DI %1").arg(c - 2),
                                                              {16, 17, 32}, false, Blue));
        }
        // Arguments are the buffer number, the accepted source ids, the colour and the icon;
        // buffer 1 accepts only ADC 1's id.
        diagram.addBufferItem(new DiagramBufferItem(1, {1}, Orange, ":/rc/buffer.png"));
        diagram.addBufferItem(new DiagramBufferItem(3, {4, 8, 16, 32}, Blue, ":/rc/buffer.png"));

        view.setScene(&diagram);
        view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        view.setFrameShape(QFrame::NoFrame);
        view.resize(600, 520);
        view.show();
        // Mouse events need an exposed window. Inside the constructor, a failing QVERIFY records
        // the failure and returns early.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
    }

    DiagramAcquisitionItem* add(int id, const char* icon, const QList<Input>& inputs,
                                const QString& output, int page)
    {
        auto* item = new DiagramAcquisitionItem(id, icon, Blue, inputs, output, &stack, page);
        diagram.addAcquisitionItem(item);
        return item;
    }

    QPoint toView(const QPointF& scenePos) const { return view.mapFromScene(scenePos); }

    // Picks the item up at its symbol's middle, drags it so that its wire end lands at target
    // (rounded to whole pixels, as a mouse moves) in a few steps, and lets go.
    void drag(DiagramDraggableItem* item, const QPointF& target)
    {
        const QPointF grab = item->scenePos() + item->symbol()->boundingRect().center();
        // The mouse moves by target minus the current wire end, so the wire end lands on target
        // rather than the grab point. For example, a wire end at (300, 40) and a target of (305,
        // 42) shift every point by (5, 2).
        const QPointF shift = target - item->wireEndScenePos();
        const QPoint from = toView(grab);
        const QPoint to = from + QPoint(qRound(shift.x()), qRound(shift.y()));
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        // Four moves in quarter steps, the last one at to, so the diagram sees intermediate
        // positions before the release.
        for (int step = 1; step <= 4; ++step)
            move(from + (to - from) * step / 4);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
    }

    void move(const QPoint& pos)
    {
        // The event is built by hand so that it reports the left button as held, which a drag
        // needs.
        QMouseEvent event(QEvent::MouseMove, pos, view.viewport()->mapToGlobal(pos), Qt::NoButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &event);
    }
};

} // namespace

class TestDiagram : public QObject
{
    Q_OBJECT

private slots:
    // Registers the compiled resources so that the :/rc icon paths resolve.
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void geometry();
    void dropDistance_data();
    void dropDistance();
    void occupiedTerminal();
    void reachMarkerWhileDragging();
    void orderWindow_data();
    void orderWindow();
    void fixedChannels();
    void settingMapsMovesWithoutSignal();
    void buffers();
    void terminalSymbols();
    void errorMarks();
    void focusShowsPage();
};

void TestDiagram::geometry()
{
    Board b;
    // Channels stack down the left edge from (3, 3), one ChannelSpacing apart.
    for (int c = 1; c <= 6; ++c)
        QCOMPARE(b.diagram.channelItem(c)->homePos(),
                 QPointF(3, Diagram::ChannelSpacing * (c - 1) + 3));
    const auto items = b.diagram.acquisitionItems();
    // Acquisition items appear in insertion order at x 245, 50 pixels apart starting at y 10.
    for (int k = 0; k < items.size(); ++k)
        QCOMPARE(items.at(k)->pos(), QPointF(245, 50 * k + 10));
    // Buffers sit on the right at x 463, with the second one 60 pixels below the first.
    QCOMPARE(b.diagram.bufferItem(1)->homePos(), QPointF(463, 3));
    QCOMPARE(b.diagram.bufferItem(3)->homePos(), QPointF(463, 63));

    // Symbols are the icons at half size; terminals spread h/N apart around the middle.
    const QRectF symbol = b.quadrature->symbol()->boundingRect();
    QCOMPARE(symbol.size(), QSizeF(64, 48));
    // The symbol is 48 high with two inputs, so the terminals sit 48/2 = 24 apart around the
    // middle: 24 - 12 = 12 and 24 + 12 = 36. Inputs sit 50 pixels left of the symbol; the output
    // sits 30 pixels beyond its 64 width, at mid-height.
    QCOMPARE(b.quadrature->inputTerminalPos(0), QPointF(-50, 12));
    QCOMPARE(b.quadrature->inputTerminalPos(1), QPointF(-50, 36));
    QCOMPARE(b.quadrature->outputTerminalPos(), QPointF(94, 24));
    QVERIFY(!b.dac->hasOutput());
    QCOMPARE(b.diagram.channelItem(3)->wireEndOffset(), QPointF(60, 22.5));
    QCOMPARE(b.diagram.bufferItem(1)->wireEndOffset(), QPointF(0, 23));
    // The fixed channels start on the lowest function of their sets.
    QCOMPARE(b.diagram.channelFunction(1), 1);
    QCOMPARE(b.diagram.channelFunction(2), 2);
    QCOMPARE(b.diagram.channelItem(2)->wireEndScenePos(), b.adc2->inputTerminalScenePos(0));
    // Channel 3 starts unwired, and function 0 stands for no connection throughout.
    QCOMPARE(b.diagram.channelFunction(3), 0);
}

void TestDiagram::dropDistance_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("connects");
    // Taken together, these rows put the snap radius somewhere between 7 and 9 pixels from the
    // terminal.
    QTest::newRow("7 pixels") << 7 << true;
    QTest::newRow("9 pixels") << 9 << false;
    QTest::newRow("on the terminal") << 0 << true;
}

void TestDiagram::dropDistance()
{
    QFETCH(int, offset);
    QFETCH(bool, connects);
    Board b;
    QSignalSpy changed(&b.diagram, &Diagram::connectionsChanged);
    DiagramChannelItem* channel = b.diagram.channelItem(3);
    const QPointF terminal = b.event->inputTerminalScenePos(0);
    // Dropped offset pixels to the left of the event input.
    b.drag(channel, terminal + QPointF(-offset, 0));
    QVERIFY(b.diagram.highlights().isEmpty());
    QVERIFY(!b.diagram.reachMarker());
    if (connects) {
        QCOMPARE(b.diagram.channelFunction(3), 32);
        // A successful drop emits connectionsChanged exactly once.
        QCOMPARE(changed.count(), 1);
        // A short way to go is snapped at once.
        QVERIFY(!channel->isAnimating());
        QCOMPARE(channel->wireEndScenePos(), terminal);
    } else {
        QCOMPARE(b.diagram.channelFunction(3), 0);
        QCOMPARE(changed.count(), 0);
        // A missed drop animates back home, and QTRY_COMPARE waits for the animation to end.
        QVERIFY(channel->isAnimating());
        QTRY_COMPARE(channel->pos(), channel->homePos());
    }
}

void TestDiagram::occupiedTerminal()
{
    Board b;
    // Channel 3 takes the event input, function 32. That terminal then refuses other channels but
    // still accepts its own occupant.
    b.diagram.setChannelMap({{1, 1}, {2, 2}, {3, 32}});
    DiagramChannelItem* three = b.diagram.channelItem(3);
    DiagramChannelItem* four = b.diagram.channelItem(4);
    QVERIFY(!b.diagram.terminalAccepts(b.event, 0, four));
    QVERIFY(b.diagram.terminalAccepts(b.event, 0, three));

    // Channel 4 dropped right on the occupied terminal goes home.
    QSignalSpy changed(&b.diagram, &Diagram::connectionsChanged);
    b.drag(four, b.event->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.channelFunction(4), 0);
    QCOMPARE(b.diagram.channelFunction(3), 32);
    QCOMPARE(changed.count(), 0);
    QTRY_COMPARE(four->pos(), four->homePos());

    // Pressing channel 3 frees the terminal; the highlights show it to channel 3 as well.
    const QPoint grab = b.toView(three->scenePos() + three->symbol()->boundingRect().center());
    QTest::mousePress(b.view.viewport(), Qt::LeftButton, {}, grab);
    // The press alone disconnects channel 3, before any move.
    QCOMPARE(b.diagram.channelFunction(3), 0);
    QVERIFY(b.diagram.terminalAccepts(b.event, 0, four));
    // Channel 3 may go on A, B or the event input: three accepting terminals.
    QCOMPARE(b.diagram.highlights().size(), 3);
    // QColor::lighter with a factor below 100 returns a darker colour, so the highlight is a
    // darker shade of the channel's blue.
    QCOMPARE(b.diagram.highlights().first()->brush().color(), Blue.lighter(70));
    b.move(grab + QPoint(0, 150));
    QTest::mouseRelease(b.view.viewport(), Qt::LeftButton, {}, grab + QPoint(0, 150));
    // Releasing 150 pixels lower, in empty space, leaves channel 3 unwired; the change from 32 to
    // 0 counts as one signal.
    QCOMPARE(changed.count(), 1);
    QTRY_COMPARE(three->pos(), three->homePos());

    // With the event input now free, it takes channel 4.
    b.drag(four, b.event->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.channelFunction(4), 32);
    QCOMPARE(changed.count(), 2);
}

void TestDiagram::reachMarkerWhileDragging()
{
    Board b;
    DiagramChannelItem* channel = b.diagram.channelItem(5);
    const QPoint grab = b.toView(channel->scenePos() + channel->symbol()->boundingRect().center());
    const QPointF terminal = b.event->inputTerminalScenePos(0);
    // near puts the wire end 6 pixels short of the terminal, inside the snap radius.
    const QPoint near =
        grab + (b.toView(terminal) - b.toView(channel->wireEndScenePos())) + QPoint(-6, 0);
    QTest::mousePress(b.view.viewport(), Qt::LeftButton, {}, grab);
    // 20 pixels from home is still far from any terminal, so no marker is shown.
    b.move(grab + QPoint(20, 0));
    QVERIFY(!b.diagram.reachMarker());
    b.move(near);
    QGraphicsEllipseItem* marker = b.diagram.reachMarker();
    QVERIFY(marker);
    // The marker is an 8-by-8 translucent black circle centred on the terminal, drawn at z 30
    // above the other items.
    QCOMPARE(marker->rect().center(), terminal);
    QCOMPARE(marker->rect().size(), QSizeF(8, 8));
    QCOMPARE(marker->brush().color(), QColor(0, 0, 0, 100));
    QCOMPARE(marker->zValue(), 30.0);
    // 36 pixels off is outside the radius, so the marker is removed.
    b.move(near + QPoint(-30, 0));
    QVERIFY(!b.diagram.reachMarker());
    QTest::mouseRelease(b.view.viewport(), Qt::LeftButton, {}, near + QPoint(-30, 0));
    // Releasing ends the drag and clears the highlights.
    QVERIFY(b.diagram.highlights().isEmpty());
}

void TestDiagram::orderWindow_data()
{
    QTest::addColumn<int>("terminal");
    QTest::addColumn<QList<int>>("accepted");
    QTest::newRow("input A") << 0 << QList<int>{1, 2, 3, 4, 5};
    QTest::newRow("input B") << 1 << QList<int>{2, 3, 4, 5, 6};
}

void TestDiagram::orderWindow()
{
    QFETCH(int, terminal);
    QFETCH(QList<int>, accepted);
    // All six channels may carry both quadrature functions, so only the order window decides which
    // terminals accept them.
    Board b(true);
    for (int c = 1; c <= 6; ++c)
        QCOMPARE(b.diagram.terminalAccepts(b.quadrature, terminal, b.diagram.channelItem(c)),
                 accepted.contains(c));

    // The window holds for a real drop: the first channel outside it stays unwired.
    const int outside = terminal == 0 ? 6 : 1;
    const int inside = terminal == 0 ? 1 : 6;
    const QPointF target = b.quadrature->inputTerminalScenePos(terminal);
    b.drag(b.diagram.channelItem(outside), target);
    QCOMPARE(b.diagram.channelFunction(outside), 0);
    b.drag(b.diagram.channelItem(inside), target);
    // The quadrature inputs carry function 16 plus the terminal index: 16 for A and 17 for B.
    QCOMPARE(b.diagram.channelFunction(inside), 16 + terminal);
}

void TestDiagram::fixedChannels()
{
    Board b;
    QSignalSpy changed(&b.diagram, &Diagram::connectionsChanged);
    DiagramChannelItem* ach1 = b.diagram.channelItem(1);
    DiagramChannelItem* ach2 = b.diagram.channelItem(2);
    // Both channels are fixed, but ACH 1 has a single allowed function and cannot move, whereas
    // ACH 2 has two.
    QVERIFY(!ach1->isMovable());
    QVERIFY(ach2->isMovable());

    // ACH 1 has a single function and cannot be picked up.
    const QPointF before = ach1->pos();
    b.drag(ach1, b.dac->inputTerminalScenePos(0));
    QCOMPARE(ach1->pos(), before);
    QCOMPARE(b.diagram.channelFunction(1), 1);
    QVERIFY(b.diagram.highlights().isEmpty());

    // The right button picks nothing up.
    const QPoint ach2Grab = b.toView(ach2->scenePos() + ach2->symbol()->boundingRect().center());
    QTest::mousePress(b.view.viewport(), Qt::RightButton, {}, ach2Grab);
    QVERIFY(b.diagram.highlights().isEmpty());
    QCOMPARE(b.diagram.channelFunction(2), 2);
    QTest::mouseRelease(b.view.viewport(), Qt::RightButton, {}, ach2Grab);
    QCOMPARE(changed.count(), 0);

    // ACH 2 moves between its two functions...
    b.drag(ach2, b.dac->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.channelFunction(2), 3);
    QCOMPARE(changed.count(), 1);
    // ...and, dropped in empty space, returns to its lowest function, even coming from the DAC.
    b.drag(ach2, QPointF(150, 450));
    QCOMPARE(b.diagram.channelFunction(2), 2);
    QCOMPARE(changed.count(), 2);
    // Back on function 2, the wire end returns to ADC 2's input, possibly through an animation,
    // hence QTRY.
    QTRY_COMPARE(ach2->wireEndScenePos(), b.adc2->inputTerminalScenePos(0));

    // Changing the allowed set or the flag recomputes the movability.
    ach1->setAllowableFunctions({1, 3});
    QVERIFY(ach1->isMovable());
    ach1->setAllowableFunctions({1});
    ach1->setFixed(false);
    QVERIFY(ach1->isMovable());
}

void TestDiagram::settingMapsMovesWithoutSignal()
{
    Board b;
    QSignalSpy changed(&b.diagram, &Diagram::connectionsChanged);
    // Maps run from channel to function and from buffer to source item id. Setting them places the
    // items directly, with no animation and no signal.
    b.diagram.setChannelMap({{1, 1}, {2, 3}, {3, 16}, {4, 17}, {5, 32}});
    b.diagram.setBufferMap({{1, 1}, {3, 4}});
    QCOMPARE(changed.count(), 0);
    QCOMPARE(b.diagram.channelItem(2)->wireEndScenePos(), b.dac->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.channelItem(3)->wireEndScenePos(), b.quadrature->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.channelItem(4)->wireEndScenePos(), b.quadrature->inputTerminalScenePos(1));
    QCOMPARE(b.diagram.channelItem(5)->wireEndScenePos(), b.event->inputTerminalScenePos(0));
    QCOMPARE(b.diagram.bufferItem(1)->wireEndScenePos(), b.adc1->outputTerminalScenePos());
    QCOMPARE(b.diagram.bufferItem(3)->wireEndScenePos(), b.quadrature->outputTerminalScenePos());
    for (int c = 1; c <= 6; ++c)
        QVERIFY(!b.diagram.channelItem(c)->isAnimating());

    // Entries the board cannot show stay unwired: a function the channel may not carry, a second
    // channel on a taken terminal, a source the buffer may not take.
    b.diagram.setChannelMap({{3, 1}, {4, 32}, {5, 32}, {6, 99}});
    // Buffer 1 may not take source 4.
    b.diagram.setBufferMap({{1, 4}, {3, 16}});
    // Each call replaces the whole map, so earlier entries such as channel 2 on function 3 are
    // dropped rather than kept.
    QCOMPARE(b.diagram.channelMap(), (QMap<int, int>{{4, 32}}));
    QCOMPARE(b.diagram.bufferMap(), (QMap<int, int>{{3, 16}}));
    // Channel 4 is wired and so is left out of this check.
    for (int c : {1, 2, 3, 5, 6})
        QCOMPARE(b.diagram.channelItem(c)->pos(), b.diagram.channelItem(c)->homePos());
    QCOMPARE(b.diagram.bufferItem(1)->pos(), b.diagram.bufferItem(1)->homePos());
    QCOMPARE(changed.count(), 0);
}

void TestDiagram::buffers()
{
    Board b;
    QSignalSpy changed(&b.diagram, &Diagram::connectionsChanged);
    DiagramBufferItem* one = b.diagram.bufferItem(1);
    DiagramBufferItem* three = b.diagram.bufferItem(3);
    // Buffer 1 takes ADC 1 only.
    b.drag(one, b.quadrature->outputTerminalScenePos());
    QCOMPARE(b.diagram.bufferSource(1), 0);
    QCOMPARE(changed.count(), 0);
    QTRY_COMPARE(one->pos(), one->homePos());

    // A drop is put on the output at once, however far it was.
    b.drag(three, b.quadrature->outputTerminalScenePos() + QPointF(5, -5));
    // bufferSource returns the source item's id, which is 4 for the quadrature.
    QCOMPARE(b.diagram.bufferSource(3), 4);
    QVERIFY(!three->isAnimating());
    QCOMPARE(three->wireEndScenePos(), b.quadrature->outputTerminalScenePos());
    QCOMPARE(changed.count(), 1);

    b.drag(one, b.adc1->outputTerminalScenePos());
    // Buffer 1 on ADC 1 adds the second entry and the second signal.
    QCOMPARE(b.diagram.bufferMap(), (QMap<int, int>{{1, 1}, {3, 4}}));
    QCOMPARE(changed.count(), 2);
}

void TestDiagram::terminalSymbols()
{
    Board b;
    // Terminals carrying function 32 get their icons drawn side by side into one pixmap, 16 by 16
    // each, so two icons give 32 by 16.
    b.diagram.setTerminalSymbols(32, {":/rc/highz.png", ":/rc/falling.png"});
    QGraphicsPixmapItem* symbol = b.event->terminalSymbol(0);
    QVERIFY(symbol);
    QCOMPARE(symbol->pixmap().size(), QSize(32, 16));
    QCOMPARE(symbol->zValue(), 10.0);
    // Placed 3 pixels right of the terminal and 8 above it, which centres the 16-high strip on the
    // terminal.
    QCOMPARE(symbol->pos(), b.event->inputTerminalPos(0) + QPointF(3, -8));
    // The second icon is the falling edge, drawn right of the pull icon.
    const QImage drawn = symbol->pixmap().toImage();
    // The reference icon is scaled the same way as the drawn one so that the pixels compare equal.
    const QImage falling = QPixmap(":/rc/falling.png")
                               .scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .toImage()
                               .convertToFormat(drawn.format());
    QCOMPARE(drawn.copy(16, 0, 16, 16), falling);

    // A new list replaces the old symbol.
    const int children = b.event->childItems().size();
    b.diagram.setTerminalSymbols(32, {":/rc/pullup.png"});
    QCOMPARE(b.event->childItems().size(), children);
    QCOMPARE(b.event->terminalSymbol(0)->pixmap().size(), QSize(16, 16));
    // A list holding one empty path still leaves a symbol item, with a null pixmap.
    b.diagram.setTerminalSymbols(32, {QString()});
    QVERIFY(b.event->terminalSymbol(0)->pixmap().isNull());
}

void TestDiagram::errorMarks()
{
    Board b;
    // MarkById finds the item with id 4, and MarkByFunction finds the item that owns input
    // function 17. Both calls reach the quadrature, so the second replaces the first mark's
    // tooltip without adding a child.
    b.diagram.markItem(Diagram::MarkById, 4, "first");
    QVERIFY(b.quadrature->errorMark());
    QCOMPARE(b.quadrature->errorMark()->toolTip(), QString("first"));
    const int children = b.quadrature->childItems().size();
    b.diagram.markItem(Diagram::MarkByFunction, 17, "second");
    QCOMPARE(b.quadrature->childItems().size(), children);
    QCOMPARE(b.quadrature->errorMark()->toolTip(), QString("second"));
    // Centred 5 pixels left of the symbol's right edge, 3 below its top.
    const QGraphicsPixmapItem* mark = b.quadrature->errorMark();
    // With the symbol 64 wide, 64 - 5 = 59.
    QCOMPARE(mark->pos() + mark->boundingRect().center(), QPointF(59, 3));
    b.diagram.markItem(Diagram::MarkByFunction, 32, "event");
    QVERIFY(b.event->errorMark());
    // clearErrorMarks removes the marks from every item.
    b.diagram.clearErrorMarks();
    QVERIFY(!b.quadrature->errorMark());
    QVERIFY(!b.event->errorMark());
}

void TestDiagram::focusShowsPage()
{
    Board b;
    b.stack.setCurrentIndex(0);
    const QPoint quadrature =
        b.toView(b.quadrature->scenePos() + b.quadrature->symbol()->boundingRect().center());
    // A click focuses the item and switches the stack to the page it was built with, page 3 for
    // the quadrature.
    QTest::mouseClick(b.view.viewport(), Qt::LeftButton, {}, quadrature);
    QCOMPARE(b.stack.currentIndex(), 3);
    QVERIFY(b.quadrature->focusFrame());
    // Not the red of an error mark.
    QCOMPARE(b.quadrature->focusFrame()->pen().color(),
             QColor::fromRgba(DiagramAcquisitionItem::SelectionColor));
    QVERIFY(b.quadrature->focusFrame()->pen().color() != QColor(Qt::red));

    const QPoint event = b.toView(b.event->scenePos() + b.event->symbol()->boundingRect().center());
    QTest::mouseClick(b.view.viewport(), Qt::LeftButton, {}, event);
    QCOMPARE(b.stack.currentIndex(), 4);
    // Focusing another item removes the previous item's focus frame.
    QVERIFY(!b.quadrature->focusFrame());
    QVERIFY(b.event->focusFrame());
}

// QTEST_MAIN creates a full QApplication, which the widgets and the view need.
QTEST_MAIN(TestDiagram)
#include "test_diagram.moc"
