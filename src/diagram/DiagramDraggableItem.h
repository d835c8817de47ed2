#pragma once

#include "diagram/DiagramItem.h"

#include <QPointF>

class QGraphicsItemAnimation;
class QTimeLine;

// An item the user drags onto a terminal and that glides home or onto its terminal by itself. Its
// wire end is the point that is laid on a terminal.
class DiagramDraggableItem : public DiagramItem
{
public:
    static constexpr int GlideDurationMs = 700;
    static constexpr int GlideSteps = 24;

    explicit DiagramDraggableItem(const QColor& color);
    ~DiagramDraggableItem() override;

    QPointF homePos() const { return m_homePos; }
    void setHomePos(const QPointF& pos) { m_homePos = pos; }
    // Relative to the item's position.
    QPointF wireEndOffset() const { return m_wireEndOffset; }
    void setWireEndOffset(const QPointF& offset) { m_wireEndOffset = offset; }
    QPointF wireEndScenePos() const { return scenePos() + m_wireEndOffset; }

    bool isMovable() const { return m_movable; }
    void setMovable(bool movable);

    // Glides to pos in 24 steps over 700 ms, replacing a glide under way.
    void glideTo(const QPointF& pos);
    // Puts the item at pos at once; with notify false the board is not told about the move.
    void placeAt(const QPointF& pos, bool notify);
    void stopAnimation();
    bool isAnimating() const;
    QTimeLine* timeLine() const { return m_pTimeLine; }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    // False while the item is being put somewhere without telling the board.
    bool notifiesMoves() const { return m_notifyMoves; }

private:
    QTimeLine* m_pTimeLine;
    QGraphicsItemAnimation* m_pAnimation;
    QPointF m_homePos;
    QPointF m_wireEndOffset;
    bool m_movable = true;
    bool m_notifyMoves = true;
};
