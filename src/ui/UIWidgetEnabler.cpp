/*
 * Switches a target input and/or target widget on or off according to the source input's value.
 * The constructor ties the enabler's lifetime to the source's object, connects it to the source's
 * AnyChange relay and evaluates it once. onSourceChanged picks an action by mode, applies it to
 * each live target and records the value as the new baseline. syncToSource moves the baseline
 * without acting.
 */
#include "ui/UIWidgetEnabler.h"

#include "ui/UIIUserInput.h"

#include <QWidget>

UIWidgetEnabler::UIWidgetEnabler(UIIUserInput* source, UIIUserInput* targetInput,
                                 QWidget* targetWidget, Mode mode, const QVariant& reference)
    : m_pSource(source)
    , m_pSourceObject(source ? source->object() : nullptr)
    , m_sourceIsObject(m_pSourceObject != nullptr)
    , m_pTargetInput(targetInput)
    , m_pTargetInputObject(targetInput ? targetInput->object() : nullptr)
    , m_targetInputIsObject(m_pTargetInputObject != nullptr)
    , m_pTargetWidget(targetWidget)
    , m_mode(mode)
    , m_reference(reference)
{
    Q_ASSERT_X(mode == EnableWhenChanged || mode == EnableWhenEqual || mode == DisableWhenEqual,
               "src\\UIWidgetEnabler", "unknown mode");
    if (!m_pSource)
        return;
    if (m_pSourceObject) {
        // Owned by the source; the deferred delete covers a source that is not our parent.
        setParent(m_pSourceObject);
        // deleteLater also covers a source object that is not the parent, for example after
        // setParent is changed elsewhere.
        connect(m_pSourceObject, &QObject::destroyed, this, &QObject::deleteLater);
    }
    m_pSource->connectChanged(this, SLOT(onSourceChanged()), UIIUserInput::AnyChange);
    // Recording the baseline before the first evaluation means EnableWhenChanged does nothing on
    // construction.
    m_lastValue = m_pSource->value();
    onSourceChanged();
}

void UIWidgetEnabler::onSourceChanged()
{
    if (!sourceAlive())
        return;
    const QVariant value = m_pSource->value();

    // 1 enable, 0 disable, -1 leave as is
    int action = -1;
    switch (m_mode) {
    case EnableWhenChanged:
        // EnableWhenChanged only ever enables: with last value 3, a new 3 does nothing and a new 4
        // enables the target.
        action = value != m_lastValue ? 1 : -1;
        break;
    case EnableWhenEqual:
        // Equal modes act one way only: EnableWhenEqual never disables on a mismatch, and
        // DisableWhenEqual never re-enables.
        action = value == m_reference ? 1 : -1;
        break;
    case DisableWhenEqual:
        action = value == m_reference ? 0 : -1;
        break;
    default:
        Q_ASSERT_X(false, "src\\UIWidgetEnabler, line 51", "0");
        break;
    }

    if (action >= 0) {
        const bool targetInputAlive =
            m_pTargetInput && (!m_targetInputIsObject || m_pTargetInputObject);
        if (targetInputAlive)
            m_pTargetInput->setEnabled(action == 1);
        if (m_pTargetWidget)
            m_pTargetWidget->setEnabled(action == 1);
    }
    // The baseline moves on every change, including ones that led to no action.
    m_lastValue = value;
}

void UIWidgetEnabler::syncToSource()
{
    if (sourceAlive())
        m_lastValue = m_pSource->value();
}

bool UIWidgetEnabler::sourceAlive() const
{
    // A source without a QObject counts as alive whenever its pointer is non-null.
    return m_pSource && (!m_sourceIsObject || m_pSourceObject);
}
