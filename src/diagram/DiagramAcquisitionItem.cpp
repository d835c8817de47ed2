/*
 * Builds one acquisition function as a graphics group: a symbol, input terminals spread down its
 * left side with wires to its centre, an output wire to its right when the item has one, and text
 * labels. Each terminal carries a function number; lookups by index return 0, an empty string, a
 * null point or null when the index is out of range, and terminalIndexOf() maps a function back to
 * its index. Channel restrictions decide which channel numbers a terminal admits. Taking focus
 * draws a frame and turns a stacked widget to this item's page; losing focus removes the frame.
 */
#include "diagram/DiagramAcquisitionItem.h"

#include "diagram/DiagramSymbol.h"

#include <QFont>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QPainter>
#include <QPen>
#include <QStackedWidget>

namespace {

QPen wirePen()
{
    // Square caps extend each 2-pixel wire one pixel past its end points.
    QPen pen(Qt::darkGray);
    pen.setWidth(2);
    pen.setCapStyle(Qt::SquareCap);
    pen.setJoinStyle(Qt::BevelJoin);
    return pen;
}

QFont labelFont(int pixelSize, int weight)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QPixmap halfSize(const QString& path)
{
    const QPixmap icon(path);
    if (icon.isNull())
        return icon;
    // Integer halving: a 33 by 20 icon becomes 16 by 10; a path that loads no image gives a null
    // pixmap.
    return icon.scaled(icon.width() / 2, icon.height() / 2, Qt::IgnoreAspectRatio,
                       Qt::SmoothTransformation);
}

} // namespace

DiagramAcquisitionItem::DiagramAcquisitionItem(int id, const QString& iconPath, const QColor& color,
                                               const QList<Input>& inputs,
                                               const QString& outputLabel, QStackedWidget* stack,
                                               int pageIndex)
    : DiagramItem(color)
    , m_id(id)
    , m_pStack(stack)
    , m_pageIndex(pageIndex)
{
    setFlag(ItemIsFocusable);
    auto* pSymbol = new DiagramSymbol(iconPath, DiagramSymbol::DefaultScale, QString(), color);
    setSymbol(pSymbol, 2);

    const qreal w = pSymbol->boundingRect().width();
    const qreal h = pSymbol->boundingRect().height();
    const QPointF centre(w / 2, h / 2);
    const int n = inputs.count();
    for (int i = 0; i < n; ++i) {
        Terminal terminal;
        // Terminals sit 50 units left of the symbol, spaced h / n apart and centred on its middle:
        // with h 60 and three inputs they fall at y 10, 30 and 50; a single input sits at 30.
        terminal.pos = QPointF(-50, h / 2 - (n - 1) / 2.0 * h / n + i * h / n);
        terminal.function = inputs.at(i).function;
        terminal.label = inputs.at(i).label;
        m_inputs.append(terminal);

        auto* pLine = new QGraphicsLineItem(QLineF(terminal.pos, centre));
        pLine->setPen(wirePen());
        pLine->setZValue(1);
        addToGroup(pLine);

        if (!terminal.label.isEmpty()) {
            auto* pLabel = new QGraphicsSimpleTextItem(terminal.label);
            pLabel->setFont(labelFont(12, QFont::Normal));
            pLabel->setZValue(0);
            const QRectF r = pLabel->boundingRect();
            // The label ends 2 units left of the symbol's edge and rests on top of the terminal's
            // wire.
            pLabel->setPos(-r.width() - 2, terminal.pos.y() - r.height());
            addToGroup(pLabel);
        }
    }

    if (hasOutput()) {
        // The output terminal is 30 units right of the symbol, at half height.
        m_outputPos = QPointF(w + 30, h / 2);
        auto* pLine = new QGraphicsLineItem(QLineF(centre, m_outputPos));
        pLine->setPen(wirePen());
        pLine->setZValue(1);
        addToGroup(pLine);
    }
    // The output label is drawn whether or not the item has an output, in the symbol's top right
    // corner.
    if (!outputLabel.isEmpty()) {
        auto* pLabel = new QGraphicsSimpleTextItem(outputLabel);
        pLabel->setFont(labelFont(14, 75));
        pLabel->setZValue(2);
        pLabel->setPos(w - pLabel->boundingRect().width() - 3, 3);
        addToGroup(pLabel);
    }
}

DiagramAcquisitionItem::~DiagramAcquisitionItem() = default;

int DiagramAcquisitionItem::terminalFunction(int terminalIndex) const
{
    // A bad index gives 0, which the diagram treats as no function.
    if (terminalIndex < 0 || terminalIndex >= m_inputs.count())
        return 0;
    return m_inputs.at(terminalIndex).function;
}

QString DiagramAcquisitionItem::terminalLabel(int terminalIndex) const
{
    if (terminalIndex < 0 || terminalIndex >= m_inputs.count())
        return QString();
    return m_inputs.at(terminalIndex).label;
}

int DiagramAcquisitionItem::terminalIndexOf(int function) const
{
    // The first terminal carrying the function wins; -1 when none does.
    for (int i = 0; i < m_inputs.count(); ++i) {
        if (m_inputs.at(i).function == function)
            return i;
    }
    return -1;
}

QPointF DiagramAcquisitionItem::inputTerminalPos(int terminalIndex) const
{
    if (terminalIndex < 0 || terminalIndex >= m_inputs.count())
        return QPointF();
    return m_inputs.at(terminalIndex).pos;
}

QPointF DiagramAcquisitionItem::inputTerminalScenePos(int terminalIndex) const
{
    return mapToScene(inputTerminalPos(terminalIndex));
}

QPointF DiagramAcquisitionItem::outputTerminalPos() const
{
    return m_outputPos;
}

QPointF DiagramAcquisitionItem::outputTerminalScenePos() const
{
    return mapToScene(m_outputPos);
}

void DiagramAcquisitionItem::setChannelRestriction(Restriction kind, int value)
{
    // A second setting of the same kind replaces the first.
    m_channelRestrictions.insert(kind, value);
}

bool DiagramAcquisitionItem::admitsChannel(int terminalIndex, int channel) const
{
    // Example: maximum 4 with two inputs lets terminal 0 take channels 1 to 3 and terminal 1
    // channels 2 to 4; without the order restriction only the maximum applies.
    const auto max = m_channelRestrictions.constFind(MaxChannelNumber);
    if (max != m_channelRestrictions.cend() && channel > max.value())
        return false;
    if (m_channelRestrictions.contains(OrderRestriction)) {
        Q_ASSERT_X(max != m_channelRestrictions.cend(), "src\\DiagramAcquisitionItem",
                   "m_channelRestrictions.contains(MaxChannelNumber)");
        // An order restriction without a maximum admits nothing in release builds.
        if (max == m_channelRestrictions.cend())
            return false;
        const int first = terminalIndex + 1;
        const int last = first + (max.value() - m_inputs.count());
        if (channel < first || channel > last)
            return false;
    }
    return true;
}

void DiagramAcquisitionItem::setTerminalSymbols(int terminalIndex, const QStringList& iconPaths)
{
    Q_ASSERT_X(terminalIndex < m_inputs.count(), "src\\DiagramAcquisitionItem",
               "terminalIndex < m_inputs.count()");
    if (terminalIndex < 0 || terminalIndex >= m_inputs.count())
        return;
    Terminal& terminal = m_inputs[terminalIndex];
    // Any earlier symbol is replaced, never stacked.
    delete terminal.symbol;
    terminal.symbol = nullptr;

    QPixmap picture;
    if (iconPaths.count() == 1) {
        picture = halfSize(iconPaths.first());
    } else if (iconPaths.count() > 1) {
        QList<QPixmap> icons;
        int width = 0;
        int height = 0;
        for (const QString& path : iconPaths) {
            const QPixmap icon = halfSize(path);
            icons.append(icon);
            width += icon.width();
            height = qMax(height, icon.height());
        }
        // Several icons are laid side by side, each centred on the tallest; if none loads, the
        // picture stays null.
        if (width > 0 && height > 0) {
            picture = QPixmap(width, height);
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            int x = 0;
            for (const QPixmap& icon : qAsConst(icons)) {
                painter.drawPixmap(x, (height - icon.height()) / 2, icon);
                x += icon.width();
            }
        }
    }

    // Not part of the group's outline: the focus frame and hit area stay those of the item.
    terminal.symbol = new QGraphicsPixmapItem(picture, this);
    terminal.symbol->setZValue(10);
    // Placed 3 units right of the terminal end and centred on its line.
    terminal.symbol->setPos(terminal.pos.x() + 3, terminal.pos.y() - picture.height() / 2.0);
    auto* pShadow = new QGraphicsDropShadowEffect();
    pShadow->setBlurRadius(3);
    pShadow->setOffset(3, 2);
    pShadow->setColor(QColor(150, 150, 150, 100));
    terminal.symbol->setGraphicsEffect(pShadow);
}

QGraphicsPixmapItem* DiagramAcquisitionItem::terminalSymbol(int terminalIndex) const
{
    if (terminalIndex < 0 || terminalIndex >= m_inputs.count())
        return nullptr;
    return m_inputs.at(terminalIndex).symbol;
}

void DiagramAcquisitionItem::focusInEvent(QFocusEvent* event)
{
    DiagramItem::focusInEvent(event);
    if (!m_pFocusFrame) {
        // Created only when no frame exists, trimmed 2 units at the bottom.
        m_pFocusFrame = new QGraphicsRectItem(boundingRect().adjusted(0, 0, 0, -2), this);
        // Not the red of an error: a selected item is not a faulty one.
        m_pFocusFrame->setPen(QPen(QColor::fromRgba(SelectionColor), 1.5));
        m_pFocusFrame->setBrush(Qt::NoBrush);
    }
    // The page is turned only when a stack is set and the index lies within it.
    if (m_pStack && m_pageIndex >= 0 && m_pageIndex < m_pStack->count())
        m_pStack->setCurrentIndex(m_pageIndex);
}

void DiagramAcquisitionItem::focusOutEvent(QFocusEvent* event)
{
    DiagramItem::focusOutEvent(event);
    // The next focusInEvent builds a fresh frame.
    delete m_pFocusFrame;
    m_pFocusFrame = nullptr;
}
