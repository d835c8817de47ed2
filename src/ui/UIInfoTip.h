#pragma once

#include <QLabel>

class QTimer;

// A small error or information icon at the top-left corner of a widget, with the text as tool tip.
// One tip of each kind per parent: a new one replaces the old.
class UIInfoTip : public QLabel
{
    Q_OBJECT

public:
    enum Kind { Error = 1, Information = 2 };
    static constexpr int DefaultDuration = 5000;
    // Dynamic property that marks tip labels with their kind.
    static constexpr const char* KindProperty = "InfoTip";

    // Shows a tip beside widget that goes away after duration ms (-1: stays). Null for no widget or
    // an unknown kind.
    static UIInfoTip* showTip(int kind, QWidget* widget, const QString& text,
                              int duration = DefaultDuration);

    int kind() const { return m_kind; }
    // The timer that removes the tip; null for a tip that stays.
    QTimer* expiryTimer() const { return m_pExpiryTimer; }

private:
    UIInfoTip(int kind, const QPixmap& icon, const QString& text, QWidget* parent);

    int m_kind;
    QTimer* m_pExpiryTimer = nullptr;
};
