/*
 * Runs an input's value through its validator; when the validator rejects it, writes the corrected
 * value back into the input and shows the validator's message as an error tip.
 */
#include "ui/UIWidgetValidator.h"

#include "ui/UIIValidator.h"
#include "ui/UIIWidget.h"
#include "ui/UIInfoTip.h"

#include <QWidget>

UIWidgetValidator::UIWidgetValidator(UIIUserInput* input, std::shared_ptr<UIIValidator> validator,
                                     QObject* parent)
    : QObject(parent)
    , m_pInput(input)
    , m_pValidator(std::move(validator))
{
}

void UIWidgetValidator::validateWidget()
{
    if (m_correcting || !m_pInput || !m_pValidator)
        return;
    QVariant corrected;
    QString message;
    if (m_pValidator->validate(m_pInput->value(), corrected, message))
        return;
    m_correcting = true;
    m_pInput->setValue(corrected);
    m_correcting = false;
    // Inputs that are widgets show their own error tip; any other input gets a generic tip placed
    // at its object.
    if (auto* pWidget = dynamic_cast<UIIWidget*>(m_pInput))
        pWidget->showErrorTip(message);
    else
        UIInfoTip::showTip(UIInfoTip::Error, qobject_cast<QWidget*>(m_pInput->object()), message,
                           UIInfoTip::DefaultDuration);
}
