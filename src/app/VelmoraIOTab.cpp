/*
 * Assembles the IO tab: a Diagram in a QGraphicsView beside a QStackedWidget with one settings
 * page per diagram function, each page with its own upload button. rebuild copies the input
 * interface block into the diagram's channel and buffer maps, and apply copies the diagram back
 * into the block. validate checks the quadrature wiring, and followValidity turns the upload
 * buttons on or off to match. The tab observes the block and rebuilds on each change it did not
 * make itself (m_busy). onUpload writes the block and the analog MUX and reads both back, and
 * customEvent reports failures and confirms the upload when the MUX read-back arrives.
 */
#include "app/VelmoraIOTab.h"

#include "app/VelmoraIOADCWidget.h"
#include "app/VelmoraIODACWidget.h"
#include "app/VelmoraIOEventWidget.h"
#include "app/VelmoraIOPWMWidget.h"
#include "app/VelmoraIOQuadratureWidget.h"
#include "device/VelmoraDriverCommRequest.h"
#include "diagram/Diagram.h"
#include "diagram/DiagramAcquisitionItem.h"
#include "diagram/DiagramBufferItem.h"
#include "diagram/DiagramChannelItem.h"
#include "document/VelmoraDocument.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBRequestEvent.h"

#include <QGraphicsView>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using Traits = VelmoraDriverInputInterfaceTraits;

const QColor Adc1Color(255, 190, 134);
const QColor Adc2Color(190, 255, 134);
const QColor DigitalColor(123, 136, 255);
const QColor PwmColor(255, 161, 161);

// Returns an empty path for an invalid or non-integer value and for any value that is not one of
// the three pull modes, so that terminal shows no pull symbol.
QString pullIcon(const QVariant& value)
{
    bool ok = false;
    const int pull = value.toInt(&ok);
    if (!value.isValid() || !ok)
        return QString();
    switch (pull) {
    case Traits::HighZ:
        return QStringLiteral(":/rc/highz.png");
    case Traits::PullUp:
        return QStringLiteral(":/rc/pullup.png");
    case Traits::PullDown:
        return QStringLiteral(":/rc/pulldown.png");
    default:
        return QString();
    }
}

// Same rules as pullIcon: only Rising and Falling give an icon, and everything else gives an empty
// path.
QString edgeIcon(const QVariant& value)
{
    bool ok = false;
    const int edge = value.toInt(&ok);
    if (!value.isValid() || !ok)
        return QString();
    switch (edge) {
    case Traits::Rising:
        return QStringLiteral(":/rc/rising.png");
    case Traits::Falling:
        return QStringLiteral(":/rc/falling.png");
    default:
        return QString();
    }
}

// DIO k (channel 6 + k) carries only its own PWM output.
DiagramChannelItem* dioChannel(int channel)
{
    Q_ASSERT_X(channel >= 7 && channel <= 10, "src\\VelmoraIOTab", "channel >= 7 && channel <= 10");
    // Example: channel 7 is labelled "DIO 1" and accepts only Traits::PwmOnWire + 1.
    return new DiagramChannelItem(channel, QStringLiteral("DIO %1").arg(channel - 6),
                                  {Traits::PwmOnWire + channel - 6}, false, PwmColor);
}

// setValue takes the function lists as QVariant, so each int is wrapped into a QVariantList.
QVariantList intList(const QList<int>& values)
{
    QVariantList list;
    for (int value : values)
        list.append(value);
    return list;
}

} // namespace

// Steps run in a set order: the pages are added to the stack first, because each diagram item
// refers to a stack page index, then the diagram is built, and only then does change handling
// start and the block observer get registered.
VelmoraIOTab::VelmoraIOTab(QWidget* parent, VelmoraDocument* document,
                           std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                           UIUserInputRegister* inputs)
    : QWidget(parent)
    , m_pDocument(document)
    , m_pDispatcher(std::move(dispatcher))
    , m_pInputInterface(&document->inputInterface())
{
    auto* pLayout = new QVBoxLayout(this);
    auto* pRow = new QHBoxLayout();
    pLayout->addLayout(pRow);
    pLayout->addStretch(1);

    // The scene is 560 by 485, the same size the minimum view size below is computed from.
    m_pDiagram = new Diagram(QRectF(0, 0, 560, 485), this);
    m_pView = new QGraphicsView(m_pDiagram, this);
    m_pView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pView->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_pView->setRenderHint(QPainter::Antialiasing);
    // The whole board and its frame, without scroll bars where there is room.
    m_pView->setMinimumSize(560 + 2 * m_pView->frameWidth() + 2,
                            485 + 2 * m_pView->frameWidth() + 2);
    m_pStack = new QStackedWidget(this);
    m_pWiringProblem = new QLabel(this);
    m_pWiringProblem->setObjectName(QStringLiteral("WiringProblem"));
    m_pWiringProblem->setWordWrap(true);
    m_pWiringProblem->setStyleSheet(QStringLiteral("color: #c00000;"));
    m_pWiringProblem->hide();
    auto* pBoard = new QVBoxLayout;
    pBoard->addWidget(m_pView);
    pBoard->addWidget(m_pWiringProblem);
    pRow->addStretch();
    pRow->addLayout(pBoard);
    pRow->addWidget(m_pStack);
    pRow->addStretch();

    // The pages are created without a parent; addPage puts each one into a layout inside a stack
    // page, and that layout reparents it.
    m_pAdc[0] = new VelmoraIOADCWidget(nullptr, document, 0);
    m_pAdc[1] = new VelmoraIOADCWidget(nullptr, document, 1);
    m_pDac = new VelmoraIODACWidget(nullptr, document, m_pDispatcher);
    m_pQuadrature[0] = new VelmoraIOQuadratureWidget(nullptr, document, 0, inputs);
    m_pQuadrature[1] = new VelmoraIOQuadratureWidget(nullptr, document, 1, inputs);
    m_pEvent[0] = new VelmoraIOEventWidget(nullptr, document, 0);
    m_pEvent[1] = new VelmoraIOEventWidget(nullptr, document, 1);
    m_pPwm = new VelmoraIOPWMWidget(nullptr, document, m_pDispatcher);
    // The call order must match the Page enum, because each page's stack index equals its enum
    // value, and buildDiagram passes those enum values as page indices.
    addPage(QStringLiteral("ADC 1 settings"), m_pAdc[0]);
    addPage(QStringLiteral("ADC 2 settings"), m_pAdc[1]);
    addPage(QStringLiteral("DAC settings"), m_pDac);
    addPage(QStringLiteral("Quadrature 1 settings"), m_pQuadrature[0]);
    addPage(QStringLiteral("Quadrature 2 settings"), m_pQuadrature[1]);
    addPage(QStringLiteral("Event 1 settings"), m_pEvent[0]);
    addPage(QStringLiteral("Event 2 settings"), m_pEvent[1]);
    addPage(QStringLiteral("PWM settings"), m_pPwm);

    // Changes that the upload sends: the input interface, and the MUX that goes with it.
    for (VelmoraIOADCWidget* adc : m_pAdc)
        connect(adc, &VelmoraIOADCWidget::settingsChanged, this,
                &VelmoraIOTab::userChangedInputInterface);
    for (int i = 0; i < 2; ++i) {
        connect(m_pQuadrature[i], &VelmoraIOQuadratureWidget::inputInterfaceChanged, this,
                &VelmoraIOTab::userChangedInputInterface);
        connect(m_pEvent[i], &VelmoraIOEventWidget::inputInterfaceChanged, this,
                &VelmoraIOTab::userChangedInputInterface);
        // These maps let refreshTerminalSymbols find the pull and edge controls of each terminal
        // by its diagram function.
        m_pullInputs.insert(Traits::Quadrature1A + 2 * i, m_pQuadrature[i]->pullInputA());
        m_pullInputs.insert(Traits::Quadrature1B + 2 * i, m_pQuadrature[i]->pullInputB());
        m_pullInputs.insert(Traits::Event1 + i, m_pEvent[i]->pullInput());
        m_edgeInputs.insert(Traits::Event1 + i, m_pEvent[i]->edgeInput());
    }
    // The DAC and PWM widgets send their own requests, and their failures go out through the tab's
    // statusMessage.
    connect(m_pDac, &VelmoraIODACWidget::statusMessage, this, &VelmoraIOTab::statusMessage);
    connect(m_pPwm, &VelmoraIOPWMWidget::statusMessage, this, &VelmoraIOTab::statusMessage);

    buildDiagram();
    connect(m_pDiagram, &Diagram::connectionsChanged, this, &VelmoraIOTab::onConnectionsChanged);
    // Draws the first pull, edge and drive icons from the current values of the settings controls.
    refreshTerminalSymbols();

    // Until this point userChangedInputInterface returns at once, so signals fired during setup
    // cannot validate the diagram or enable the upload buttons.
    m_constructing = false;
    // The diagram shows its first state until the block's next change (the read-back after
    // connecting) rebuilds it.
    m_pInputInterface->addBlockObserver(this);
}

VelmoraIOTab::~VelmoraIOTab()
{
    // The pointer is null once blockDestroyed has run, and then there is nothing to unregister
    // from.
    if (m_pInputInterface)
        m_pInputInterface->removeBlockObserver(this);
}

QWidget* VelmoraIOTab::addPage(const QString& title, QWidget* settings)
{
    auto* pPage = new QWidget();
    auto* pLayout = new QVBoxLayout(pPage);
    auto* pGroup = new QGroupBox(title, pPage);
    auto* pGroupLayout = new QVBoxLayout(pGroup);
    pGroupLayout->addWidget(settings);
    pLayout->addWidget(pGroup);
    pLayout->addStretch(1);
    auto* pButtonRow = new QHBoxLayout();
    pButtonRow->addStretch();
    auto* pUpload = new QToolButton(pPage);
    pUpload->setIcon(QIcon(QStringLiteral(":/rc/commit.png")));
    pUpload->setIconSize(QSize(32, 32));
    pUpload->setToolTip(QStringLiteral("Upload the configuration to the instrument."));
    pUpload->setObjectName(QStringLiteral("upload"));
    // The button starts disabled. Only followValidity(true), after a user change that passes
    // validate, enables it.
    pUpload->setEnabled(false);
    connect(pUpload, &QToolButton::pressed, this, &VelmoraIOTab::onUpload);
    // m_follow holds QPointer, which becomes null if a button is deleted. followValidity and
    // uploadButtons skip such entries.
    m_follow.append(pUpload);
    pButtonRow->addWidget(pUpload);
    pButtonRow->addStretch();
    pLayout->addLayout(pButtonRow);
    pLayout->addSpacing(10);
    m_pStack->addWidget(pPage);
    return pPage;
}

QList<QAbstractButton*> VelmoraIOTab::uploadButtons() const
{
    QList<QAbstractButton*> buttons;
    for (const QPointer<QWidget>& widget : m_follow) {
        if (auto* pButton = qobject_cast<QAbstractButton*>(widget.data()))
            buttons.append(pButton);
    }
    return buttons;
}

void VelmoraIOTab::addAcquisitionItem(int page, int id, const QString& icon, const QColor& color,
                                      const QList<QPair<int, QString>>& inputs,
                                      const QString& output, bool ordered)
{
    QList<DiagramAcquisitionItem::Input> terminals;
    for (const auto& input : inputs)
        terminals.append({input.first, input.second});
    auto* pItem = new DiagramAcquisitionItem(id, icon, color, terminals, output, m_pStack, page);
    // In buildDiagram only the two quadrature decoders pass ordered = true. Their restrictions
    // (MaxChannelNumber 6 and OrderRestriction 0) are applied by DiagramAcquisitionItem.
    if (ordered) {
        pItem->setChannelRestriction(DiagramAcquisitionItem::MaxChannelNumber, 6);
        pItem->setChannelRestriction(DiagramAcquisitionItem::OrderRestriction, 0);
    }
    m_pDiagram->addAcquisitionItem(pItem);
}

void VelmoraIOTab::buildDiagram()
{
    const QString adc = QStringLiteral(":/rc/adc.png");
    const QString quadrature = QStringLiteral(":/rc/quadrature.png");
    const QString events = QStringLiteral(":/rc/events.png");
    // The ids are 1 and 2 for the ADCs and 0 for the DAC and PWM. The counters use their Acquire
    // flag as id, and validate's markItem by id looks them up that way.
    addAcquisitionItem(Adc1Page, 1, adc, Adc1Color, {{Traits::Adc1, QString()}}, "1", false);
    addAcquisitionItem(Adc2Page, 2, adc, Adc2Color, {{Traits::Adc2, QString()}}, "2", false);
    addAcquisitionItem(DacPage, 0, QStringLiteral(":/rc/signalgen.png"), Adc2Color,
                       {{Traits::Dac, QString()}}, QString(), false);
    addAcquisitionItem(Quadrature1Page, Traits::AcquireQuadrature1, quadrature, DigitalColor,
                       {{Traits::Quadrature1A, "A"}, {Traits::Quadrature1B, "B"}}, "1", true);
    addAcquisitionItem(Quadrature2Page, Traits::AcquireQuadrature2, quadrature, DigitalColor,
                       {{Traits::Quadrature2A, "A"}, {Traits::Quadrature2B, "B"}}, "2", true);
    addAcquisitionItem(Event1Page, Traits::AcquireEvent1, events, DigitalColor,
                       {{Traits::Event1, QString()}}, "1", false);
    addAcquisitionItem(Event2Page, Traits::AcquireEvent2, events, DigitalColor,
                       {{Traits::Event2, QString()}}, "2", false);
    addAcquisitionItem(
        PwmPage, 0, QStringLiteral(":/rc/pwm_big.png"), PwmColor,
        {{Traits::Pwm1, "1"}, {Traits::Pwm2, "2"}, {Traits::Pwm3, "3"}, {Traits::Pwm4, "4"}},
        QString(), false);

    // Channel 1 accepts only ADC 1 and channel 2 accepts ADC 2 or the DAC. Channels 3 to 6 accept
    // any digital input, and 7 to 10 each accept only their own PWM output.
    m_pDiagram->addChannelItem(
        new DiagramChannelItem(1, QStringLiteral("ACH 1"), {Traits::Adc1}, true, Adc1Color));
    m_pDiagram->addChannelItem(new DiagramChannelItem(
        2, QStringLiteral("ACH 2"), {Traits::Adc2, Traits::Dac}, true, Adc2Color));
    const QSet<int> digitalInputs = {Traits::Quadrature1A, Traits::Quadrature1B,
                                     Traits::Quadrature2A, Traits::Quadrature2B,
                                     Traits::Event1,       Traits::Event2};
    for (int channel = 3; channel <= 6; ++channel)
        m_pDiagram->addChannelItem(new DiagramChannelItem(
            channel, QStringLiteral("DI %1").arg(channel - 2), digitalInputs, false, DigitalColor));
    for (int channel = 7; channel <= 10; ++channel)
        m_pDiagram->addChannelItem(dioChannel(channel));

    const QString buffer = QStringLiteral(":/rc/buffer.png");
    const QSet<int> counters = {Traits::AcquireQuadrature1, Traits::AcquireQuadrature2,
                                Traits::AcquireEvent1, Traits::AcquireEvent2};
    // Buffers 1 and 2 each take one ADC, and buffers 3 and 4 both accept any counter. This is the
    // same split that rebuild uses when it hands out buffers.
    m_pDiagram->addBufferItem(new DiagramBufferItem(1, {Traits::AcquireAdc1}, Adc1Color, buffer));
    m_pDiagram->addBufferItem(new DiagramBufferItem(2, {Traits::AcquireAdc2}, Adc2Color, buffer));
    m_pDiagram->addBufferItem(new DiagramBufferItem(3, counters, DigitalColor, buffer));
    m_pDiagram->addBufferItem(new DiagramBufferItem(4, counters, DigitalColor, buffer));
}

void VelmoraIOTab::rebuild()
{
    if (!m_pInputInterface)
        return;
    const VelmoraDriverInputInterface& block = *m_pInputInterface;
    QMap<int, int> channels;
    channels.insert(1, Traits::Adc1);
    // Channel 1 is always ADC 1; channel 2 shows the DAC or ADC 2, depending on the block's
    // Channel2IsDac flag.
    channels.insert(2, block.value(Traits::Channel2IsDac).toBool() ? Traits::Dac : Traits::Adc2);
    const QVariantList digitalFunctions = block.value(Traits::DigitalInputFunctions).toList();
    Q_ASSERT_X(digitalFunctions.count() == 4, "src\\VelmoraIOTab", "digitalFunctions.count() == 4");
    // qMin keeps the loop inside a list shorter than 4 when the assert is compiled out. A function
    // of 0 leaves the channel unmapped. Example: the list [0, Event1, 0, 0] maps only channel 4.
    for (int i = 0; i < qMin(4, digitalFunctions.count()); ++i) {
        const int function = digitalFunctions.at(i).toInt();
        if (function != 0)
            channels.insert(3 + i, function);
    }
    const QVariantList ioFunctions = block.value(Traits::DigitalIOFunctions).toList();
    Q_ASSERT_X(ioFunctions.count() == 4, "src\\VelmoraIOTab", "digitalFunctions.count() == 4");
    for (int i = 0; i < qMin(4, ioFunctions.count()); ++i) {
        const int function = ioFunctions.at(i).toInt();
        if (function != 0)
            channels.insert(7 + i, function);
    }

    const int acquired = propertyToInt(block.value(Traits::AcquisitionChannels));
    QMap<int, int> buffers;
    if (acquired & Traits::AcquireAdc1)
        buffers.insert(1, Traits::AcquireAdc1);
    if (acquired & Traits::AcquireAdc2)
        buffers.insert(2, Traits::AcquireAdc2);
    // Counters fill buffers 3 and 4 in the fixed order Quadrature1, Quadrature2, Event1, Event2,
    // and any counter after the second gets no buffer. Example: with Quadrature1, Event1 and
    // Event2 acquired, buffer 3 gets Quadrature1, buffer 4 gets Event1, and Event2 is left out.
    int nextBuffer = 3;
    for (int source : {Traits::AcquireQuadrature1, Traits::AcquireQuadrature2,
                       Traits::AcquireEvent1, Traits::AcquireEvent2}) {
        if ((acquired & source) && nextBuffer <= 4)
            buffers.insert(nextBuffer++, source);
    }

    m_pDiagram->setChannelMap(channels);
    m_pDiagram->setBufferMap(buffers);
    refreshTerminalSymbols();
    validate();
    // What the instrument or a file holds needs no upload until the user changes something.
    followValidity(false);
}

void VelmoraIOTab::apply()
{
    if (!m_pInputInterface)
        return;
    // Channels are read in order, so list index i belongs to channel 3 + i or 7 + i. This is the
    // same indexing that rebuild uses to read the lists.
    QList<int> inputs;
    for (int channel = 3; channel <= 6; ++channel)
        inputs.append(m_pDiagram->channelFunction(channel));
    QList<int> ios;
    for (int channel = 7; channel <= 10; ++channel)
        ios.append(m_pDiagram->channelFunction(channel));
    // The acquisition mask is the OR of the four buffers' source flags.
    int acquired = 0;
    for (int buffer = 1; buffer <= 4; ++buffer)
        acquired |= m_pDiagram->bufferSource(buffer);

    // Without m_busy, each setValue would make blockChanged rebuild the diagram from a block that
    // is only half written, and the rest of this write would then read from the rebuilt diagram.
    // The old value is restored rather than cleared, so that if the flag was already set, it stays
    // set.
    const bool busy = m_busy;
    m_busy = true;
    m_pInputInterface->setValue(Traits::DigitalInputFunctions, intList(inputs));
    m_pInputInterface->setValue(Traits::DigitalIOFunctions, intList(ios));
    m_pInputInterface->setValue(Traits::Channel2IsDac,
                                m_pDiagram->channelFunction(2) == Traits::Dac);
    m_pInputInterface->setValue(Traits::AcquisitionChannels, acquired);
    m_busy = busy;
}

bool VelmoraIOTab::validate()
{
    m_pDiagram->clearErrorMarks();
    QMap<int, int> channelOf;
    // Only channels 1 to 6 count. A function wired to two channels keeps the higher one, because
    // QMap::insert replaces the earlier entry.
    for (int channel = 1; channel <= 6; ++channel) {
        const int function = m_pDiagram->channelFunction(channel);
        if (function != 0)
            channelOf.insert(function, channel);
    }
    QStringList problems;
    const struct {
        int inputA;
        int inputB;
        int id;
        const char* name;
    } decoders[] = {
        {Traits::Quadrature1A, Traits::Quadrature1B, Traits::AcquireQuadrature1, "Quadrature 1"},
        {Traits::Quadrature2A, Traits::Quadrature2B, Traits::AcquireQuadrature2, "Quadrature 2"}};
    for (const auto& decoder : decoders) {
        const bool a = channelOf.contains(decoder.inputA);
        const bool b = channelOf.contains(decoder.inputB);
        QString problem;
        // Example: A on channel 3 and B on 4 passes. A on 4 and B on 3, or A on 3 and B on 5,
        // gives the successive message. Only one of the two wired gives the both-inputs message.
        // Neither wired is no problem.
        if (a != b)
            problem = bothInputsMessage();
        else if (a && b && channelOf.value(decoder.inputB) != channelOf.value(decoder.inputA) + 1)
            problem = successiveMessage();
        if (problem.isEmpty())
            continue;
        // The mark goes on the decoder's acquisition item, found by its Acquire id.
        m_pDiagram->markItem(Diagram::MarkById, decoder.id, problem);
        problems.append(QStringLiteral("%1: %2").arg(QLatin1String(decoder.name), problem));
    }
    // Beside the diagram, not only in the tooltip of the small mark.
    m_pWiringProblem->setText(problems.join(QLatin1Char('\n')));
    m_pWiringProblem->setVisible(!problems.isEmpty());
    return problems.isEmpty();
}

void VelmoraIOTab::refreshTerminalSymbols()
{
    // Quadrature inputs get one symbol (pull), events get two (pull, then edge), and PWM outputs
    // always get the drive symbol. A missing control gives an empty path in its place.
    for (int function :
         {Traits::Quadrature1A, Traits::Quadrature1B, Traits::Quadrature2A, Traits::Quadrature2B}) {
        UIIUserInput* pull = m_pullInputs.value(function);
        m_pDiagram->setTerminalSymbols(function, {pull ? pullIcon(pull->value()) : QString()});
    }
    for (int function : {Traits::Event1, Traits::Event2}) {
        UIIUserInput* pull = m_pullInputs.value(function);
        UIIUserInput* edge = m_edgeInputs.value(function);
        m_pDiagram->setTerminalSymbols(function, {pull ? pullIcon(pull->value()) : QString(),
                                                  edge ? edgeIcon(edge->value()) : QString()});
    }
    for (int function : {Traits::Pwm1, Traits::Pwm2, Traits::Pwm3, Traits::Pwm4})
        m_pDiagram->setTerminalSymbols(function, {QStringLiteral(":/rc/drive.png")});
}

void VelmoraIOTab::followValidity(bool valid)
{
    for (const QPointer<QWidget>& widget : qAsConst(m_follow)) {
        if (widget)
            widget->setEnabled(valid);
    }
}

void VelmoraIOTab::blockChanged(VelmoraDriverInputInterface* block)
{
    // Other blocks, and the tab's own writes from apply, are ignored.
    if (block != m_pInputInterface || m_busy)
        return;
    rebuild();
}

void VelmoraIOTab::blockDestroyed(VelmoraDriverInputInterface* block)
{
    // Cleared here so that rebuild, apply and onUpload stop using a block that no longer exists.
    if (block == m_pInputInterface)
        m_pInputInterface = nullptr;
}

void VelmoraIOTab::onUpload()
{
    // Without a dispatcher or a block, the upload does nothing and reports nothing.
    if (!m_pDispatcher || !m_pInputInterface)
        return;
    using R = VelmoraDriverCommRequest;
    // The read-backs of an earlier upload still on the way: that upload is not finished yet.
    if (!m_pDispatcher->canSend(this, R::ReadInputInterface) ||
        !m_pDispatcher->canSend(this, R::ReadAnalogMux))
        return;
    // apply must come first, so that toBytes serialises the wiring now shown in the diagram and
    // not the block's previous state.
    apply();

    auto writeInterface = std::make_shared<R>(R::WriteInputInterface);
    writeInterface->setData(m_pInputInterface->toBytes());
    auto writeMux = std::make_shared<R>(R::WriteAnalogMux);
    writeMux->setData(m_pDocument->analogMux().toBytes());
    // The send order is: write interface, read interface, write MUX, read MUX. customEvent relies
    // on the MUX read being last to confirm the upload.
    const std::shared_ptr<R> requests[] = {writeInterface,
                                           std::make_shared<R>(R::ReadInputInterface), writeMux,
                                           std::make_shared<R>(R::ReadAnalogMux)};
    for (const auto& request : requests) {
        // The first request that cannot be sent stops the rest and clears m_uploadPending.
        // Requests already sent may still reply.
        const USBResult result = m_pDispatcher->send(request, this, QString());
        if (!result.isSuccess()) {
            m_uploadPending = false;
            onRequestFailed(result);
            return;
        }
        // Set after every accepted request, so a partly sent batch stays pending until a failure
        // clears the flag.
        m_uploadPending = true;
    }
}

void VelmoraIOTab::userChangedInputInterface()
{
    if (m_constructing)
        return;
    refreshTerminalSymbols();
    // Every user change, whether in a settings control or in the diagram wiring, redraws the icons
    // and enables the upload buttons only when validate finds no problem.
    followValidity(validate());
}

void VelmoraIOTab::onConnectionsChanged()
{
    userChangedInputInterface();
}

void VelmoraIOTab::onRequestFailed(USBResult result)
{
    emit statusMessage(result);
}

void VelmoraIOTab::customEvent(QEvent* event)
{
    if (event->type() != USBRequestEvent::EventType) {
        QWidget::customEvent(event);
        return;
    }
    const auto* requestEvent = static_cast<USBRequestEvent*>(event);
    const USBResult& result = requestEvent->result();
    if (!result.isSuccess()) {
        // A refused write is no upload to confirm.
        m_uploadPending = false;
        onRequestFailed(result);
        return;
    }
    // The replies come in the order sent: the MUX read back last means that every block of
    // the upload went through and was read back.
    const auto request = requestEvent->request();
    // request may be null. Only the MUX read-back ends a pending upload; the replies that come
    // before it just pass through.
    if (m_uploadPending && request &&
        request->command() == VelmoraDriverCommRequest::ReadAnalogMux) {
        m_uploadPending = false;
        emit statusText(uploadConfirmedMessage());
    }
}
