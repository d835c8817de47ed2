#pragma once

#include "ui/UIIWidget.h"
#include "ui/UISignalRelay.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include <type_traits>

class QFocusEvent;
class QValidator;

// A Qt input widget that is also a UIIUserInput, for T in QCheckBox, QComboBox, QSpinBox,
// QDoubleSpinBox and QLineEdit. A combo box's value is the current item's data.
template <class T> class UIWidgetFor : public T, public UIIWidget
{
public:
    explicit UIWidgetFor(QWidget* parent = nullptr);

    // Through this type, setValue, setEnabled and isEnabled are the input's: setValue is the
    // program's way to set the value, setEnabled also switches the buddy.
    using UIIWidget::isEnabled;
    using UIIWidget::setEnabled;
    using UIIWidget::setValue;

    QVariant value() const override;
    QString valueText() const override;
    // Not for combo boxes (programming error).
    void setValidator(std::shared_ptr<UIIValidator> validator) override;
    // Not for combo boxes (programming error).
    void triggerOn(UIIUserInput* other) override;

    // Line edits also take Qt's own validators (UIDoubleValidator), which filter the typing and fix
    // up the text when editing ends.
    template <class U = T, std::enable_if_t<std::is_same_v<U, QLineEdit>, int> = 0>
    void setValidator(const QValidator* validator)
    {
        T::setValidator(validator);
    }

    // Combo boxes: appends the item unless one with the same data exists. Adding items is the
    // program's doing, so it is not written to a bound container as a user choice would be.
    template <class U = T, std::enable_if_t<std::is_same_v<U, QComboBox>, int> = 0>
    void addItem(const QString& text, const QVariant& data)
    {
        if (T::findData(data) >= 0)
            return;
        UISignalRelay* editing = relay(UserEditing);
        UISignalRelay* commit = relay(UserCommit);
        const bool editingWasBlocked = editing->blockSignals(true);
        const bool commitWasBlocked = commit->blockSignals(true);
        T::addItem(text, data);
        editing->blockSignals(editingWasBlocked);
        commit->blockSignals(commitWasBlocked);
    }

protected:
    bool applyValue(const QVariant& value) override;
    void focusOutEvent(QFocusEvent* event) override;
};

extern template class UIWidgetFor<QCheckBox>;
extern template class UIWidgetFor<QComboBox>;
extern template class UIWidgetFor<QSpinBox>;
extern template class UIWidgetFor<QDoubleSpinBox>;
extern template class UIWidgetFor<QLineEdit>;
