#pragma once

#include <QColor>
#include <QGraphicsItemGroup>
#include <QString>

class Diagram;
class DiagramSymbol;
class QGraphicsPixmapItem;

// Base of everything the user sees on the board: a group of graphics items around one symbol, in
// one colour, that may carry an error mark.
class DiagramItem : public QGraphicsItemGroup
{
public:
    explicit DiagramItem(const QColor& color);
    ~DiagramItem() override;

    QColor color() const { return m_color; }
    DiagramSymbol* symbol() const { return m_pSymbol; }
    // The board this item is on; null before it is added.
    Diagram* diagram() const;

    // Shows the error icon at the symbol's top-right corner with text as its tooltip; marking a
    // marked item again only replaces the text.
    void setErrorMark(const QString& text);
    void clearErrorMark();
    QGraphicsPixmapItem* errorMark() const { return m_pErrorMark; }

protected:
    // Makes symbol this item's symbol, at the item's origin, at the given stacking order.
    void setSymbol(DiagramSymbol* symbol, qreal z);

private:
    QColor m_color;
    DiagramSymbol* m_pSymbol = nullptr;
    QGraphicsPixmapItem* m_pErrorMark = nullptr;
};
