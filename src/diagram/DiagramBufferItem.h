#pragma once

#include "diagram/DiagramDraggableItem.h"

#include <QSet>

// One sample buffer, wired by dragging it onto the output of an acquisition function whose id is
// among its allowed sources.
class DiagramBufferItem : public DiagramDraggableItem
{
public:
    DiagramBufferItem(int number, const QSet<int>& allowedSources, const QColor& color,
                      const QString& iconPath);
    ~DiagramBufferItem() override;

    int number() const { return m_number; }
    QSet<int> getAllowableSamples() const { return m_allowedSources; }
    void setAllowableSamples(const QSet<int>& sources) { m_allowedSources = sources; }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    int m_number;
    QSet<int> m_allowedSources;
};
