#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>

class QWidget;
class UIIUserInput;

// Enables or disables a target input and/or widget from the value of a source input, on every
// change of the source (also changes the program makes). Lives as long as the source.
class UIWidgetEnabler : public QObject
{
    Q_OBJECT

public:
    enum Mode {
        // enable the targets when the value differs from the one seen last
        EnableWhenChanged = 1,
        // enable when the value equals the reference, otherwise leave them alone
        EnableWhenEqual = 2,
        // disable when the value equals the reference, otherwise leave them alone
        DisableWhenEqual = 3
    };

    // Watches source's any-change relay and evaluates once at once. Either target may be null.
    UIWidgetEnabler(UIIUserInput* source, UIIUserInput* targetInput, QWidget* targetWidget,
                    Mode mode, const QVariant& reference = QVariant());

    Mode mode() const { return m_mode; }
    QVariant reference() const { return m_reference; }
    QVariant lastValue() const { return m_lastValue; }

public slots:
    void onSourceChanged();
    // Takes the source's current value as the one seen last, without switching anything.
    void syncToSource();

private:
    bool sourceAlive() const;

    UIIUserInput* m_pSource;
    QPointer<QObject> m_pSourceObject;
    bool m_sourceIsObject;
    UIIUserInput* m_pTargetInput;
    // Targets may go before the source; a gone target is left alone.
    QPointer<QObject> m_pTargetInputObject;
    bool m_targetInputIsObject;
    QPointer<QWidget> m_pTargetWidget;
    Mode m_mode;
    QVariant m_reference;
    QVariant m_lastValue;
};
