#pragma once

#include "diagram/DiagramDraggableItem.h"

#include <QSet>

// One input channel of the instrument's connector, wired by dragging it onto an input terminal
// that carries one of its allowed functions. A fixed channel is always wired; with a single
// allowed function it cannot be picked up at all.
class DiagramChannelItem : public DiagramDraggableItem
{
public:
    DiagramChannelItem(int number, const QString& label, const QSet<int>& allowedFunctions,
                       bool fixed, const QColor& color);
    ~DiagramChannelItem() override;

    int number() const { return m_number; }
    QString label() const { return m_label; }
    QSet<int> getAllowableFunctions() const { return m_allowedFunctions; }
    void setAllowableFunctions(const QSet<int>& functions);
    bool isFixed() const { return m_fixed; }
    void setFixed(bool fixed);
    // The function a fixed channel falls back to: the lowest number of its set, so the choice is
    // the same everywhere (an unordered set has no first entry of its own). 0 for an empty set.
    int defaultFunction() const;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    void updateMovable();

    int m_number;
    QString m_label;
    QSet<int> m_allowedFunctions;
    bool m_fixed;
};
