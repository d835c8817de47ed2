/*
 * Base item holding a colour, a symbol placed at the group's origin, and an error mark that is
 * created on first use. diagram() finds the board by casting the scene.
 */
#include "diagram/DiagramItem.h"

#include "diagram/Diagram.h"
#include "diagram/DiagramSymbol.h"

#include <QGraphicsPixmapItem>

DiagramItem::DiagramItem(const QColor& color)
    : m_color(color)
{
}

DiagramItem::~DiagramItem() = default;

Diagram* DiagramItem::diagram() const
{
    // Null both when the item is in no scene and when its scene is not a Diagram.
    return dynamic_cast<Diagram*>(scene());
}

void DiagramItem::setSymbol(DiagramSymbol* symbol, qreal z)
{
    m_pSymbol = symbol;
    symbol->setZValue(z);
    symbol->setPos(0, 0);
    // Added while the group is at its origin, so the symbol keeps its place in the group.
    addToGroup(symbol);
}

void DiagramItem::setErrorMark(const QString& text)
{
    if (!m_pErrorMark) {
        const QPixmap icon(QStringLiteral(":/rc/error.png"));
        // The mark is 70 % of the icon's size: a 32×32 icon gives 22×22, since qRound(22.4) is 22.
        const QPixmap scaled = icon.scaled(qRound(icon.width() * 0.7), qRound(icon.height() * 0.7),
                                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_pErrorMark = new QGraphicsPixmapItem(scaled, this);
        m_pErrorMark->setZValue(3);
        const qreal right = m_pSymbol ? m_pSymbol->pos().x() + m_pSymbol->boundingRect().width()
                                      : boundingRect().right();
        const qreal top = m_pSymbol ? m_pSymbol->pos().y() : boundingRect().top();
        const QPointF centre(right - 5, top + 3);
        // Offset by half the scaled size, so the mark is centred 5 px in from the symbol's right
        // edge and 3 px down from its top.
        m_pErrorMark->setPos(centre - QPointF(scaled.width() / 2.0, scaled.height() / 2.0));
    }
    m_pErrorMark->setToolTip(text);
}

void DiagramItem::clearErrorMark()
{
    // Deleting the child removes it from the group. The null lets the next setErrorMark build a
    // fresh mark; clearing an unmarked item deletes null and does nothing.
    delete m_pErrorMark;
    m_pErrorMark = nullptr;
}
