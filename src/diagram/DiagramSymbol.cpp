/*
 * Each symbol's picture comes from the static render, which loads the icon, tints it, writes the
 * label and scales the result. The constructor sets that picture, adds a drop shadow and keeps the
 * inputs for the getters.
 */
#include "diagram/DiagramSymbol.h"

#include <QBitmap>
#include <QFont>
#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>

DiagramSymbol::DiagramSymbol(const QString& iconPath, double scale, const QString& label,
                             const QColor& color, QGraphicsItem* parent)
    : QGraphicsPixmapItem(parent)
    , m_iconPath(iconPath)
    , m_label(label)
    , m_color(color)
{
    setPixmap(render(iconPath, scale, label, color));
    setTransformationMode(Qt::SmoothTransformation);
    auto* pShadow = new QGraphicsDropShadowEffect();
    pShadow->setBlurRadius(5);
    pShadow->setOffset(6, 4);
    pShadow->setColor(QColor(150, 150, 150, 100));
    // The item takes ownership of the effect.
    setGraphicsEffect(pShadow);
}

QPixmap DiagramSymbol::render(const QString& iconPath, double scale, const QString& label,
                              const QColor& color)
{
    QPixmap icon(iconPath);
    // An icon that cannot be loaded is returned null, with no tint, label or scaling.
    if (icon.isNull())
        return icon;

    if (color.isValid()) {
        // A vertical gradient, light at the top, cut to the icon's own shape and multiplied in.
        QLinearGradient gradient(0, 0, 0, icon.height());
        gradient.setColorAt(0, color.lighter(130));
        gradient.setColorAt(1, color);
        QPixmap tint(icon.size());
        // Outside the icon's mask the tint stays transparent, and multiplying by transparent
        // leaves those pixels unchanged. Inside the mask each pixel is darkened by the gradient.
        tint.fill(Qt::transparent);
        {
            // The scoped painter ends before the tint is drawn, because the tint must be finished
            // and free of its painter first.
            QPainter painter(&tint);
            painter.setClipRegion(QRegion(icon.mask()));
            painter.fillRect(tint.rect(), gradient);
        }
        QPainter painter(&icon);
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        painter.drawPixmap(0, 0, tint);
    }

    if (!label.isEmpty()) {
        QPainter painter(&icon);
        QFont font(QStringLiteral("Arial"));
        font.setPixelSize(24);
        font.setWeight(75);
        painter.setFont(font);
        painter.setPen(Qt::black);
        // The rectangle is shrunk 5 px on the right and 2 px at the bottom, which moves the
        // centred label slightly left and up.
        painter.drawText(icon.rect().adjusted(0, 0, -5, -2), Qt::AlignCenter, label);
    }

    // Scaling comes last, after the label, so the label shrinks with the icon. At 0.5 a 100×60
    // icon becomes 50×30 and the 24 px text ends up 12 px.
    const QSize size(qRound(icon.width() * scale), qRound(icon.height() * scale));
    return icon.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
