/*
 * Shows a small icon label with the text as its tool tip. showTip picks the icon by kind and
 * places the label in the widget's parent, slightly up and to the left of the widget. It first
 * deletes older tips of the same kind there, then optionally removes the new tip after a delay.
 */
#include "ui/UIInfoTip.h"

#include <QPixmap>
#include <QTimer>
#include <QVariant>

UIInfoTip::UIInfoTip(int kind, const QPixmap& icon, const QString& text, QWidget* parent)
    : QLabel(parent)
    , m_kind(kind)
{
    setPixmap(icon);
    setGeometry(icon.rect());
    setToolTip(text);
    setProperty(KindProperty, kind);
}

UIInfoTip* UIInfoTip::showTip(int kind, QWidget* widget, const QString& text, int duration)
{
    QString iconPath;
    if (kind == Error)
        iconPath = QStringLiteral(":/rc/error_small.png");
    else if (kind == Information)
        iconPath = QStringLiteral(":/rc/info_small.png");
    Q_ASSERT_X(!iconPath.isEmpty(), "src\\UIInfoTip, line 30", "0");
    if (iconPath.isEmpty() || !widget)
        return nullptr;

    // A widget without a parent (a window of its own) carries the tip itself, at its corner.
    QWidget* parent = widget->parentWidget();
    // The offset is mapped into parent coordinates: a widget at (100, 50) in its parent gets a tip
    // at (88, 42).
    const QPoint position = parent ? widget->mapTo(parent, QPoint(-12, -8)) : QPoint(0, 0);
    if (!parent)
        parent = widget;

    const QList<QLabel*> labels =
        parent->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    for (QLabel* label : labels) {
        // Labels without the kind property, such as buddies, have an invalid property and are
        // kept, and so are tips of the other kind.
        const QVariant labelKind = label->property(KindProperty);
        if (labelKind.isValid() && labelKind.toInt() == kind)
            delete label;
    }

    auto* tip = new UIInfoTip(kind, QPixmap(iconPath), text, parent);
    tip->move(position);
    tip->raise();
    tip->show();
    if (duration != -1) {
        tip->m_pExpiryTimer = new QTimer(tip);
        tip->m_pExpiryTimer->setSingleShot(true);
        // A negative duration other than -1 is clamped to 0, so the tip goes at the next
        // event-loop turn; the timer is a child of the tip and dies with it.
        tip->m_pExpiryTimer->setInterval(qMax(0, duration));
        connect(tip->m_pExpiryTimer, &QTimer::timeout, tip, &QObject::deleteLater);
        tip->m_pExpiryTimer->start();
    }
    return tip;
}
