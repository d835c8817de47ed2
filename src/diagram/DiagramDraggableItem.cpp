/*
 * Drives the item's own position through a QTimeLine and a QGraphicsItemAnimation that it owns.
 * glideTo fills the animation with positions from here to the target. placeAt jumps at once and
 * can silence the move notifications that subclasses send from itemChange. A press stops any glide
 * under way.
 */
#include "diagram/DiagramDraggableItem.h"

#include <QGraphicsItemAnimation>
#include <QGraphicsSceneMouseEvent>
#include <QTimeLine>

DiagramDraggableItem::DiagramDraggableItem(const QColor& color)
    : DiagramItem(color)
    , m_pTimeLine(new QTimeLine(GlideDurationMs))
    , m_pAnimation(new QGraphicsItemAnimation())
{
    m_pTimeLine->setFrameRange(0, 25);
    m_pAnimation->setItem(this);
    m_pAnimation->setTimeLine(m_pTimeLine);
    setFlag(ItemIsMovable, true);
    // Without this flag itemChange never receives ItemPositionHasChanged, and subclasses could not
    // report moves.
    setFlag(ItemSendsGeometryChanges, true);
}

DiagramDraggableItem::~DiagramDraggableItem()
{
    // Stopped first so no frame reaches the item while the animation is deleted. Neither object
    // has a parent, so both are deleted here.
    m_pTimeLine->stop();
    delete m_pAnimation;
    delete m_pTimeLine;
}

void DiagramDraggableItem::setMovable(bool movable)
{
    m_movable = movable;
    setFlag(ItemIsMovable, movable);
}

void DiagramDraggableItem::glideTo(const QPointF& target)
{
    stopAnimation();
    m_pAnimation->clear();
    const QPointF start = pos();
    for (int i = 0; i < GlideSteps; ++i)
        m_pAnimation->setPosAt(i / 25.0, start + i * (target - start) / GlideSteps);
    // The last key is pinned to the exact target, so the glide ends there whatever the steps add
    // up to.
    m_pAnimation->setPosAt(1.0, target);
    m_pTimeLine->setCurrentTime(0);
    m_pTimeLine->start();
}

void DiagramDraggableItem::placeAt(const QPointF& pos, bool notify)
{
    stopAnimation();
    // setPos calls itemChange before it returns, and itemChange reads the flag. Restoring the
    // earlier value keeps an outer silent placement silent.
    const bool notified = m_notifyMoves;
    m_notifyMoves = notify;
    setPos(pos);
    m_notifyMoves = notified;
}

void DiagramDraggableItem::stopAnimation()
{
    if (m_pTimeLine->state() != QTimeLine::NotRunning)
        m_pTimeLine->stop();
}

bool DiagramDraggableItem::isAnimating() const
{
    // A paused timeline counts as not animating here, though stopAnimation also stops it.
    return m_pTimeLine->state() == QTimeLine::Running;
}

void DiagramDraggableItem::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // Stopped before the drag begins, so a glide does not keep moving the item under the cursor.
    stopAnimation();
    DiagramItem::mousePressEvent(event);
}
