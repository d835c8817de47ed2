/*
 * Keeps a connector channel's number, label, allowed functions and fixed flag. It recomputes
 * whether the user may pick it up whenever the functions or the flag change. Left-button presses,
 * releases and moves are passed on to the Diagram it sits on (channelPressed, channelMoved,
 * channelReleased). While the channel is not movable, presses are ignored and releases are not
 * reported.
 */
#include "diagram/DiagramChannelItem.h"

#include "diagram/Diagram.h"
#include "diagram/DiagramSymbol.h"

#include <QGraphicsSceneMouseEvent>

#include <algorithm>

DiagramChannelItem::DiagramChannelItem(int number, const QString& label,
                                       const QSet<int>& allowedFunctions, bool fixed,
                                       const QColor& color)
    : DiagramDraggableItem(color)
    , m_number(number)
    , m_label(label)
    , m_allowedFunctions(allowedFunctions)
    , m_fixed(fixed)
{
    auto* pSymbol = new DiagramSymbol(QStringLiteral(":/rc/channel.png"),
                                      DiagramSymbol::DefaultScale, label, color);
    setSymbol(pSymbol, 0);
    const QRectF r = pSymbol->boundingRect();
    // The wire end is the symbol's right edge at mid-height: a 60×30 symbol gives (60, 15).
    setWireEndOffset(QPointF(r.width(), r.height() / 2));
    setZValue(100);
    // Run here as well, so a channel built fixed with one function starts locked.
    updateMovable();
}

DiagramChannelItem::~DiagramChannelItem() = default;

void DiagramChannelItem::setAllowableFunctions(const QSet<int>& functions)
{
    m_allowedFunctions = functions;
    updateMovable();
}

void DiagramChannelItem::setFixed(bool fixed)
{
    m_fixed = fixed;
    updateMovable();
}

int DiagramChannelItem::defaultFunction() const
{
    if (m_allowedFunctions.isEmpty())
        return 0;
    // Takes the lowest number, so {5, 2, 9} gives 2.
    return *std::min_element(m_allowedFunctions.cbegin(), m_allowedFunctions.cend());
}

void DiagramChannelItem::updateMovable()
{
    // Only a fixed channel with exactly one function is locked. A fixed channel with two functions
    // can still be moved between terminals, and a fixed channel with an empty set stays movable.
    setMovable(!(m_fixed && m_allowedFunctions.count() == 1));
}

void DiagramChannelItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // Only the left button picks a channel up (the others would move nothing).
    if (!isMovable() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    DiagramDraggableItem::mousePressEvent(event);
    if (Diagram* pDiagram = diagram())
        pDiagram->channelPressed(this);
}

void DiagramChannelItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    DiagramDraggableItem::mouseReleaseEvent(event);
    // Tested after the base release, so the base always sees the release even when the Diagram is
    // not told.
    if (!isMovable() || event->button() != Qt::LeftButton)
        return;
    if (Diagram* pDiagram = diagram())
        pDiagram->channelReleased(this);
}

QVariant DiagramChannelItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged && notifiesMoves()) {
        if (Diagram* pDiagram = diagram())
            pDiagram->channelMoved(this);
    }
    return DiagramDraggableItem::itemChange(change, value);
}
