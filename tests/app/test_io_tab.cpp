#include "support/TestBus.h"

#include "app/VelmoraHomeTab.h"
#include "app/VelmoraIOADCWidget.h"
#include "app/VelmoraIODACWidget.h"
#include "app/VelmoraIOEventWidget.h"
#include "app/VelmoraIOPWMWidget.h"
#include "app/VelmoraIOTab.h"
#include "app/VelmoraMainWindow.h"
#include "device/VelmoraDriverCommRequest.h"
#include "diagram/Diagram.h"
#include "diagram/DiagramAcquisitionItem.h"
#include "diagram/DiagramBufferItem.h"
#include "diagram/DiagramChannelItem.h"
#include "diagram/DiagramSymbol.h"
#include "sim/VirtualStrovakFirmware.h"
#include "stream/VelmoraRequestDispatcher.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGraphicsView>
#include <QGroupBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest>

namespace {

using Firmware = sim::VirtualStrovakFirmware;
using R = VelmoraDriverCommRequest;
using Traits = VelmoraDriverInputInterfaceTraits;
using Wiring = QMap<int, int>;

// The main window connected to a virtual instrument, with the read-back after connecting done.
struct App {
    TestBus bus;
    std::shared_ptr<sim::VirtualInstrument> instrument = bus.plug();
    VelmoraMainWindow window;
    VelmoraIOTab* tab = nullptr;

    App()
    {
        window.show();
        window.connectionState().onTimeout();
        window.homeTab()->deviceList()->setCurrentIndex(0);
        QTest::mouseClick(window.homeTab()->connectButton(), Qt::LeftButton);
        tab = window.ioTab();
        QVERIFY(tab);
        window.tabWidget()->setCurrentWidget(tab);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.dispatcher()->canSend(&window.document(), R::ReadExtModules));
        // A little later than the last reply: everything read back has been applied.
        QTRY_VERIFY(window.dispatcher()->canSend(&window.document(), R::ReadInputInterface));
    }

    Diagram* diagram() const { return tab->diagram(); }

    template <class F> void firmware(F f)
    {
        Firmware::withFirmware(*instrument, [&](Firmware& firmware) { f(firmware); });
    }

    QByteArray instrumentBlock(Firmware::Block block)
    {
        QByteArray bytes;
        firmware([&](Firmware& f) { bytes = f.block(block); });
        return bytes;
    }

    // The commands the instrument received since the last call.
    QList<int> commands()
    {
        QVector<sim::VirtualFrame> frames;
        firmware([&](Firmware& f) { frames = f.receivedRequests(); });
        QList<int> codes;
        for (int i = m_seen; i < frames.size(); ++i)
            codes.append(frames.at(i).code());
        m_seen = frames.size();
        return codes;
    }

    bool uploadEnabled() const
    {
        const auto buttons = tab->uploadButtons();
        bool all = true;
        bool any = false;
        for (QAbstractButton* button : buttons) {
            all = all && button->isEnabled();
            any = any || button->isEnabled();
        }
        if (all != any)
            qWarning("the upload buttons disagree");
        return all;
    }

    QString markOf(int id) const
    {
        const DiagramAcquisitionItem* item = diagram()->acquisitionItem(id);
        return item && item->errorMark() ? item->errorMark()->toolTip() : QString();
    }

    QPoint toView(const QPointF& scenePos) const { return tab->view()->mapFromScene(scenePos); }

    // Drags a channel or buffer by its symbol so that its wire end lands on target.
    void drag(DiagramDraggableItem* item, const QPointF& target)
    {
        QWidget* viewport = tab->view()->viewport();
        const QPoint from = toView(item->scenePos() + item->symbol()->boundingRect().center());
        const QPoint to = from + (toView(target) - toView(item->wireEndScenePos()));
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 4; ++step) {
            const QPoint pos = from + (to - from) * step / 4;
            QMouseEvent move(QEvent::MouseMove, pos, viewport->mapToGlobal(pos), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
        }
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    }

    int m_seen = 0;
};

} // namespace

class TestIOTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void pagesAndLayout();
    void readBackWiringIsShown();
    void quadratureValidation_data();
    void quadratureValidation();
    void rewiringByMouseValidates();
    void channelsAtHomeDoNotOverlap();
    void uploadSendsTheWiring();
    void uploadTwiceSendsOneSet();
    void acquisitionBitsWireBuffers();
    void eventEdgeSymbols();
    void dacChangeWritesAndReadsBack();
    void rapidDacEditsEndWithTheLastValue();
    void pwmFollowsTheControls();
    void disconnectDeletesThePage();
    void adcKeepsTheLogCurrentFunction();
    void failuresReachTheStatusBar();
};

void TestIOTab::pagesAndLayout()
{
    App app;
    QTabWidget* tabs = app.window.tabWidget();
    QCOMPARE(tabs->tabText(0), QString("Home"));
    QCOMPARE(tabs->tabText(1), QString("IO"));
    QCOMPARE(tabs->widget(1), static_cast<QWidget*>(app.tab));
    QCOMPARE(app.tab->stack()->count(), 8);
    const QStringList titles = {
        "ADC 1 settings",        "ADC 2 settings",   "DAC settings",     "Quadrature 1 settings",
        "Quadrature 2 settings", "Event 1 settings", "Event 2 settings", "PWM settings"};
    for (int page = 0; page < 8; ++page) {
        auto* group = app.tab->stack()->widget(page)->findChild<QGroupBox*>();
        QVERIFY(group);
        QCOMPARE(group->title(), titles.at(page));
    }
    QCOMPARE(app.tab->uploadButtons().size(), 8);
    QCOMPARE(app.tab->uploadButtons().first()->iconSize(), QSize(32, 32));
    QVERIFY(app.tab->uploadButtons().first()->text().isEmpty());
    QCOMPARE(app.diagram()->sceneRect(), QRectF(0, 0, 560, 485));
    // The whole board is in view.
    QVERIFY(app.tab->view()->viewport()->width() >= 560);
    QVERIFY(app.tab->view()->viewport()->height() >= 485);
    QCOMPARE(app.diagram()->acquisitionItems().size(), 8);
    QCOMPARE(app.diagram()->channelItem(6)->label(), QString("DI 4"));
    QCOMPARE(app.diagram()->channelItem(9)->label(), QString("DIO 3"));
    QCOMPARE(app.diagram()->channelItem(9)->getAllowableFunctions(), QSet<int>{51});
    QCOMPARE(app.diagram()->channelItem(2)->color(), QColor(190, 255, 134));
    QCOMPARE(app.diagram()->bufferItem(4)->getAllowableSamples(), (QSet<int>{4, 8, 16, 32}));
    QCOMPARE(app.diagram()->bufferItem(3)->symbol()->iconPath(), QString(":/rc/buffer.png"));

    // The inputs of this connection are registered by name.
    QVERIFY(app.window.userInputs().contains("Quadrature1CPR"));
    QVERIFY(app.window.userInputs().contains("Quadrature2CPR"));

    // Clicking a function shows its settings page.
    const DiagramAcquisitionItem* pwm = app.diagram()->acquisitionItems().last();
    QTest::mouseClick(app.tab->view()->viewport(), Qt::LeftButton, {},
                      app.toView(pwm->scenePos() + pwm->symbol()->boundingRect().center()));
    QCOMPARE(app.tab->stack()->currentIndex(), int(VelmoraIOTab::PwmPage));
}

void TestIOTab::readBackWiringIsShown()
{
    App app;
    // The instrument holds quadrature 1 on DI 1 and DI 2, event 1 on DI 3, PWM 1 on DIO 1, and
    // acquires both ADCs.
    QCOMPARE(app.diagram()->channelMap(),
             (QMap<int, int>{{1, 1}, {2, 2}, {3, 16}, {4, 17}, {5, 32}, {7, 49}}));
    QCOMPARE(app.diagram()->bufferMap(), (QMap<int, int>{{1, 1}, {2, 2}}));
    DiagramChannelItem* di1 = app.diagram()->channelItem(3);
    QCOMPARE(di1->wireEndScenePos(), app.diagram()->acquisitionItem(4)->inputTerminalScenePos(0));
    // Valid, but nothing to upload.
    QVERIFY(app.markOf(4).isEmpty());
    QVERIFY(!app.uploadEnabled());
    // Quadrature 1 is pulled up: the pull-up icon at input A.
    const QImage drawn = app.diagram()->acquisitionItem(4)->terminalSymbol(0)->pixmap().toImage();
    const QImage pullUp = QPixmap(":/rc/pullup.png")
                              .scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .toImage()
                              .convertToFormat(drawn.format());
    QCOMPARE(drawn, pullUp);
}

void TestIOTab::quadratureValidation_data()
{
    QTest::addColumn<Wiring>("wiring");
    QTest::addColumn<QString>("quadrature1");
    QTest::addColumn<QString>("quadrature2");
    const QMap<int, int> fixed = {{1, 1}, {2, 2}};
    auto with = [&](const QMap<int, int>& more) {
        QMap<int, int> map = fixed;
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    };
    QTest::newRow("A only") << with({{3, 16}}) << VelmoraIOTab::bothInputsMessage() << QString();
    QTest::newRow("B only") << with({{4, 19}}) << QString() << VelmoraIOTab::bothInputsMessage();
    QTest::newRow("reversed") << with({{4, 16}, {3, 17}}) << VelmoraIOTab::successiveMessage()
                              << QString();
    QTest::newRow("gap") << with({{3, 18}, {5, 19}}) << QString()
                         << VelmoraIOTab::successiveMessage();
    QTest::newRow("successive") << with({{3, 16}, {4, 17}, {5, 18}, {6, 19}}) << QString()
                                << QString();
    QTest::newRow("both wrong") << with({{3, 17}, {5, 18}}) << VelmoraIOTab::bothInputsMessage()
                                << VelmoraIOTab::bothInputsMessage();
}

void TestIOTab::quadratureValidation()
{
    QFETCH(Wiring, wiring);
    QFETCH(QString, quadrature1);
    QFETCH(QString, quadrature2);
    App app;
    app.diagram()->setChannelMap(wiring);
    app.tab->onConnectionsChanged();
    QCOMPARE(app.markOf(4), quadrature1);
    QCOMPARE(app.markOf(8), quadrature2);
    QCOMPARE(app.uploadEnabled(), quadrature1.isEmpty() && quadrature2.isEmpty());
    // The reasons are also written out beside the diagram.
    QStringList reasons;
    if (!quadrature1.isEmpty())
        reasons.append("Quadrature 1: " + quadrature1);
    if (!quadrature2.isEmpty())
        reasons.append("Quadrature 2: " + quadrature2);
    QCOMPARE(app.tab->wiringProblemLabel()->text(), reasons.join('\n'));
    QCOMPARE(app.tab->wiringProblemLabel()->isVisible(), !reasons.isEmpty());
}

void TestIOTab::rewiringByMouseValidates()
{
    App app;
    Diagram* diagram = app.diagram();
    // DI 2 taken off input B: quadrature 1 is marked and nothing can be uploaded.
    app.drag(diagram->channelItem(4), QPointF(150, 470));
    QCOMPARE(diagram->channelFunction(4), 0);
    QCOMPARE(app.markOf(4), QString("Both quadrature inputs must be connected!"));
    QVERIFY(!app.uploadEnabled());
    // DI 4 on input B is no successive channel.
    app.drag(diagram->channelItem(6), diagram->acquisitionItem(4)->inputTerminalScenePos(1));
    QCOMPARE(diagram->channelFunction(6), 17);
    QCOMPARE(app.markOf(4), QString("Successive channels must be used!"));
    QVERIFY(!app.uploadEnabled());
    // DI 4 moved on to quadrature 2 input A is refused (channel 6 is beyond its window), and
    // DI 2 back on input B makes the wiring valid.
    app.drag(diagram->channelItem(6), diagram->acquisitionItem(8)->inputTerminalScenePos(0));
    QCOMPARE(diagram->channelFunction(6), 0);
    QTRY_COMPARE(diagram->channelItem(6)->pos(), diagram->channelItem(6)->homePos());
    app.drag(diagram->channelItem(4), diagram->acquisitionItem(4)->inputTerminalScenePos(1));
    QVERIFY(app.markOf(4).isEmpty());
    QVERIFY(app.uploadEnabled());
}

void TestIOTab::channelsAtHomeDoNotOverlap()
{
    // Every channel that may be unwired taken off the board: the symbols in the left column,
    // those at home and the fixed ones on their terminals, cover none of each other and stay on
    // the board.
    App app;
    Diagram* diagram = app.diagram();
    diagram->setChannelMap({});
    QList<QRectF> symbols;
    for (int channel = 1; channel <= 10; ++channel) {
        const DiagramChannelItem* item = diagram->channelItem(channel);
        QVERIFY(item);
        const QRectF rect = item->symbol()->sceneBoundingRect();
        QVERIFY2(diagram->sceneRect().contains(rect), qPrintable(item->label()));
        for (int other = 0; other < symbols.size(); ++other) {
            QVERIFY2(!rect.intersects(symbols.at(other)),
                     qPrintable(QString("%1 covers %2")
                                    .arg(item->label(), diagram->channelItem(other + 1)->label())));
        }
        symbols.append(rect);
    }
}

void TestIOTab::uploadSendsTheWiring()
{
    App app;
    Diagram* diagram = app.diagram();
    // Event 2 on DI 4, ACH 2 onto the DAC, buffer 3 on event 2.
    app.drag(diagram->channelItem(6), diagram->acquisitionItem(32)->inputTerminalScenePos(0));
    app.drag(diagram->channelItem(2), diagram->acquisitionItems().at(2)->inputTerminalScenePos(0));
    app.drag(diagram->bufferItem(3), diagram->acquisitionItem(32)->outputTerminalScenePos());
    QCOMPARE(diagram->channelFunction(2), 3);
    QCOMPARE(diagram->bufferSource(3), 32);
    QVERIFY(app.uploadEnabled());

    app.commands();
    QStringList messages;
    connect(app.window.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& message) {
        if (!message.isEmpty())
            messages.append(message);
    });
    QTest::mouseClick(app.tab->uploadButtons().at(VelmoraIOTab::Event2Page), Qt::LeftButton);
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadInputInterface));
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadAnalogMux));
    // Said once the instrument has read the blocks back.
    QTRY_COMPARE(messages, QStringList{VelmoraIOTab::uploadConfirmedMessage()});
    QCOMPARE(app.commands(), (QList<int>{0x20, 0x40, 0x22, 0x42}));
    // DAC on ACH 2, DI 1 to DI 4: 16, 17, 32, 33; PWM 1 on DIO 1 (48 on the wire); buffers take
    // ADC 1, ADC 2 and event 2.
    const QByteArray sent = app.instrumentBlock(Firmware::Block::InputInterface);
    QCOMPARE(sent.left(9), QByteArray::fromHex("01 10112021 30000000"));
    QCOMPARE(quint8(sent.at(21)), quint8(1 | 2 | 32));
    QCOMPARE(app.instrumentBlock(Firmware::Block::AnalogMux),
             app.window.document().analogMux().toBytes());
    // The read-back rebuilt the diagram: same wiring, nothing left to upload.
    QCOMPARE(diagram->channelFunction(2), 3);
    QCOMPARE(diagram->bufferSource(3), 32);
    QVERIFY(!app.uploadEnabled());
}

void TestIOTab::uploadTwiceSendsOneSet()
{
    App app;
    app.firmware([](Firmware& f) { f.delayReply(R::ReadInputInterface, 300000, 1); });
    app.tab->userChangedInputInterface();
    QVERIFY(app.uploadEnabled());
    app.commands();
    QAbstractButton* upload = app.tab->uploadButtons().first();
    QTest::mouseClick(upload, Qt::LeftButton);
    QTest::mouseClick(upload, Qt::LeftButton);
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadInputInterface));
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadAnalogMux));
    QCOMPARE(app.commands(), (QList<int>{0x20, 0x40, 0x22, 0x42}));
}

void TestIOTab::acquisitionBitsWireBuffers()
{
    App app;
    app.window.document().inputInterface().setValue(Traits::AcquisitionChannels, 1 | 8 | 16 | 32);
    // Buffer 1 on ADC 1, buffer 3 on quadrature 2, buffer 4 on event 1; event 2 and buffer 2
    // stay unwired.
    QCOMPARE(app.diagram()->bufferMap(), (QMap<int, int>{{1, 1}, {3, 8}, {4, 16}}));
    DiagramBufferItem* two = app.diagram()->bufferItem(2);
    QCOMPARE(two->pos(), two->homePos());
    QCOMPARE(app.diagram()->bufferItem(4)->wireEndScenePos(),
             app.diagram()->acquisitionItem(16)->outputTerminalScenePos());
    QVERIFY(!app.uploadEnabled());
}

void TestIOTab::eventEdgeSymbols()
{
    App app;
    VelmoraIOEventWidget* event1 = app.tab->eventWidget(0);
    QComboBox* edge = event1->edgeInput();
    // The instrument counts falling edges on event 1: back to rising, then falling again.
    edge->setFocus();
    QTest::keyClick(edge, Qt::Key_Up);
    QCOMPARE(edge->currentText(), QString("Rising"));
    QTest::keyClick(edge, Qt::Key_Down);
    QCOMPARE(edge->currentText(), QString("Falling"));
    QCOMPARE(app.window.document().inputInterface().value(Traits::Event1Edge).toInt(), 1);

    const QImage drawn = app.diagram()->acquisitionItem(16)->terminalSymbol(0)->pixmap().toImage();
    QCOMPARE(drawn.size(), QSize(32, 16));
    auto half = [&](const char* path) {
        return QPixmap(path)
            .scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .toImage()
            .convertToFormat(drawn.format());
    };
    // The instrument's event 1 is pulled down.
    QCOMPARE(drawn.copy(0, 0, 16, 16), half(":/rc/pulldown.png"));
    QCOMPARE(drawn.copy(16, 0, 16, 16), half(":/rc/falling.png"));
    // A setting changed: the valid wiring may be uploaded.
    QVERIFY(app.uploadEnabled());
}

void TestIOTab::dacChangeWritesAndReadsBack()
{
    App app;
    VelmoraIODACWidget* dac = app.tab->dacWidget();
    QCOMPARE(dac->amplitudeInput()->value(), 2.0);
    app.commands();
    dac->amplitudeInput()->setFocus();
    QTest::keyClick(dac->amplitudeInput(), Qt::Key_Up);
    QTRY_VERIFY(app.window.dispatcher()->canSend(dac, R::ReadDac));
    QCOMPARE(app.commands(), (QList<int>{0x24, 0x44}));
    // 2.05 V is 2050 mV on the wire.
    QCOMPARE(app.instrumentBlock(Firmware::Block::Dac).mid(3, 2), QByteArray::fromHex("0208"));
    QCOMPARE(dac->amplitudeInput()->value(), 2.05);
    // Nothing failed.
    QVERIFY(!app.window.statusBar()->currentMessage().startsWith("Warning"));
    QVERIFY(!app.window.statusBar()->currentMessage().startsWith("Operation failed"));
}

void TestIOTab::rapidDacEditsEndWithTheLastValue()
{
    App app;
    VelmoraIODACWidget* dac = app.tab->dacWidget();
    // Each write takes 150 ms to be answered: the edits below all come while one is in flight.
    app.firmware([](Firmware& f) { f.delayReply(R::WriteDac, 150000); });
    app.commands();
    dac->offsetInput()->setFocus();
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(dac->offsetInput(), Qt::Key_Up);
    QCOMPARE(dac->offsetInput()->value(), 0.3);
    QTRY_VERIFY_WITH_TIMEOUT(!dac->isUpdatePending(), 5000);
    QTRY_VERIFY(app.window.dispatcher()->canSend(dac, R::ReadDac));
    // The instrument ends with the last edit (300 mV), and so do the block and the control.
    QCOMPARE(app.instrumentBlock(Firmware::Block::Dac).mid(5, 2), QByteArray::fromHex("2c01"));
    QCOMPARE(app.window.document().dac().value(VelmoraDriverDAC::DacOffset).toDouble(), 0.3);
    QCOMPARE(dac->offsetInput()->value(), 0.3);
    // Fewer writes than edits: the ones in between were folded into the last.
    const QList<int> sent = app.commands();
    QVERIFY(sent.count(0x24) >= 2);
    QVERIFY(sent.count(0x24) < 6);
    QCOMPARE(sent.count(0x24), sent.count(0x44));
}

void TestIOTab::pwmFollowsTheControls()
{
    App app;
    VelmoraIOPWMWidget* pwm = app.tab->pwmWidget();
    // The instrument runs at 2000 Hz.
    QCOMPARE(pwm->frequencyInput()->value(), 2);
    app.commands();
    pwm->frequencyInput()->setFocus();
    QTest::keyClick(pwm->frequencyInput(), Qt::Key_Up);
    QTRY_VERIFY(app.window.dispatcher()->canSend(pwm, R::ReadPwm));
    QCOMPARE(app.commands(), (QList<int>{0x23, 0x43}));
    QCOMPARE(app.instrumentBlock(Firmware::Block::Pwm).left(2), QByteArray::fromHex("b80b"));
    QCOMPARE(pwm->frequencyInput()->value(), 3);
}

void TestIOTab::disconnectDeletesThePage()
{
    App app;
    QPointer<VelmoraIOTab> tab = app.tab;
    app.window.connectionState().close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!tab);
    QCOMPARE(app.window.tabWidget()->count(), 1);

    // A new connection makes a new page that shows the instrument's wiring again.
    app.window.document().inputInterface().setValue(Traits::AcquisitionChannels, 0);
    QTest::mouseClick(app.window.homeTab()->connectButton(), Qt::LeftButton);
    QVERIFY(app.window.ioTab());
    QCOMPARE(app.window.tabWidget()->tabText(1), QString("IO"));
    QTRY_COMPARE(app.window.ioTab()->diagram()->bufferMap(), (QMap<int, int>{{1, 1}, {2, 2}}));
}

void TestIOTab::adcKeepsTheLogCurrentFunction()
{
    App app;
    // The MUX comes back before the extension modules: ADC 2's log-current function must
    // survive the moment its entries are missing.
    QCOMPARE(app.window.document().analogMux().value(VelmoraDriverAnalogMUX::Adc2Mux).toInt(), 2);
    QCOMPARE(app.tab->adcWidget(1)->muxInput()->currentText(), QString("Positive current (log)"));
    app.tab->userChangedInputInterface();
    QTest::mouseClick(app.tab->uploadButtons().at(VelmoraIOTab::Adc2Page), Qt::LeftButton);
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadAnalogMux));
    QCOMPARE(app.instrumentBlock(Firmware::Block::AnalogMux), QByteArray::fromHex("01020101"));
}

void TestIOTab::failuresReachTheStatusBar()
{
    App app;
    QStringList messages;
    connect(app.window.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& message) {
        if (!message.isEmpty())
            messages.append(message);
    });
    // The instrument is busy for one DAC write...
    app.firmware([](Firmware& f) { f.forceReplyCode(R::WriteDac, Firmware::Busy, 1); });
    VelmoraIODACWidget* dac = app.tab->dacWidget();
    dac->amplitudeInput()->setFocus();
    QTest::keyClick(dac->amplitudeInput(), Qt::Key_Up);
    QTRY_COMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith("Operation failed: "), qPrintable(messages.first()));
    // ...and the read-back shows what the instrument kept.
    QTRY_COMPARE(dac->amplitudeInput()->value().toDouble(), 2.0);

    // ...and refuses one input interface.
    app.firmware([](Firmware& f) {
        f.forceReplyCode(R::WriteInputInterface, Firmware::UnsupportedFunction, 1);
    });
    app.tab->userChangedInputInterface();
    QTest::mouseClick(app.tab->uploadButtons().first(), Qt::LeftButton);
    QTRY_COMPARE(messages.size(), 2);
    QVERIFY2(messages.last().startsWith("Operation failed: "), qPrintable(messages.last()));
    // A refused upload is never said to be confirmed.
    QTRY_VERIFY(app.window.dispatcher()->canSend(app.tab, R::ReadAnalogMux));
    QTest::qWait(50);
    QVERIFY(!messages.contains(VelmoraIOTab::uploadConfirmedMessage()));
}

QTEST_MAIN(TestIOTab)
#include "test_io_tab.moc"
