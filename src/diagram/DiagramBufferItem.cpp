/*
 * Keeps a buffer's number and the acquisition ids it may take samples from, and passes the user's
 * left-button presses, releases and moves to the Diagram it sits on (bufferPressed, bufferMoved,
 * bufferReleased), which decides the wiring. Moves made through placeAt with notify false reach no
 * Diagram call.
 */
#include "diagram/DiagramBufferItem.h"

#include "diagram/Diagram.h"
#include "diagram/DiagramSymbol.h"

#include <QGraphicsSceneMouseEvent>

DiagramBufferItem::DiagramBufferItem(int number, const QSet<int>& allowedSources,
                                     const QColor& color, const QString& iconPath)
    : DiagramDraggableItem(color)
    , m_number(number)
    , m_allowedSources(allowedSources)
{
    auto* pSymbol = new DiagramSymbol(iconPath, DiagramSymbol::DefaultScale, QString(), color);
    setSymbol(pSymbol, 0);
    // The wire end sits on the symbol's left edge, 2 px above mid-height: a 40 px tall symbol
    // gives (0, 18).
    setWireEndOffset(QPointF(0, pSymbol->boundingRect().height() / 2 - 2));
    // Stacks the buffer above every item with a lower z value, the default being 0.
    setZValue(100);
}

DiagramBufferItem::~DiagramBufferItem() = default;

void DiagramBufferItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // Ignored presses go on to the items below, and no drag starts.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    DiagramDraggableItem::mousePressEvent(event);
    if (Diagram* pDiagram = diagram())
        pDiagram->bufferPressed(this);
}

void DiagramBufferItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    DiagramDraggableItem::mouseReleaseEvent(event);
    // The base release runs first for every button; only a left release is reported.
    if (event->button() != Qt::LeftButton)
        return;
    if (Diagram* pDiagram = diagram())
        pDiagram->bufferReleased(this);
}

QVariant DiagramBufferItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged && notifiesMoves()) {
        if (Diagram* pDiagram = diagram())
            pDiagram->bufferMoved(this);
    }
    return DiagramDraggableItem::itemChange(change, value);
}
