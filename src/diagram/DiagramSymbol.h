#pragma once

#include <QColor>
#include <QGraphicsPixmapItem>
#include <QString>

// An icon of the diagram, tinted in its item's colour, with an optional label written over it and
// scaled down; it casts a soft shadow.
class DiagramSymbol : public QGraphicsPixmapItem
{
public:
    // Every symbol of the diagram is drawn at half the icon's size.
    static constexpr double DefaultScale = 0.5;

    DiagramSymbol(const QString& iconPath, double scale, const QString& label, const QColor& color,
                  QGraphicsItem* parent = nullptr);

    QString iconPath() const { return m_iconPath; }
    QString label() const { return m_label; }
    QColor color() const { return m_color; }

    // The picture as the symbol draws it (without the shadow).
    static QPixmap render(const QString& iconPath, double scale, const QString& label,
                          const QColor& color);

private:
    QString m_iconPath;
    QString m_label;
    QColor m_color;
};
