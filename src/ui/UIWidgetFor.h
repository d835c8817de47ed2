#pragma once

#include "ui/UIIWidget.h"
#include "ui/UISignalRelay.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <type_traits>
#include <utility>

class QFocusEvent;
class QValidator;

// A Qt input widget that is also a UIIUserInput, for T in QCheckBox, QComboBox, QSpinBox,
// QDoubleSpinBox and QLineEdit. A combo box's value is the current item's data.
template <class T> class UIWidgetFor : public T, public UIIWidget
{
public:
    explicit UIWidgetFor(QWidget* parent = nullptr);
    ~UIWidgetFor() override;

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

    // True while the widget shows value(). It does not while it holds a value set by the program
    // (setValue, a bound container) that it cannot show yet: a combo box without an item of that
    // data (it then shows no item), a spin box whose range or decimals do not reach it (it shows
    // the nearest it can). value() keeps reporting the held value, and a bound container keeps it,
    // until the user changes the control; the control shows it once it can, when the item is added
    // or the range or decimals are changed through the operations below.
    bool showsValue() const override { return !m_heldValue.isValid(); }

    // Combo boxes: appends the item unless one with the same data exists. Adding items is the
    // program's doing, so it is not written to a bound container as a user choice would be; a held
    // value whose item this is becomes the current item.
    template <class U = T, std::enable_if_t<std::is_same_v<U, QComboBox>, int> = 0>
    void addItem(const QString& text, const QVariant& data)
    {
        if (T::findData(data) >= 0)
            return;
        changeQuietly([&] { T::addItem(text, data); });
    }

    template <class U = T, std::enable_if_t<std::is_same_v<U, QComboBox>, int> = 0>
    void insertItem(int index, const QString& text, const QVariant& data)
    {
        if (T::findData(data) >= 0)
            return;
        changeQuietly([&] { T::insertItem(index, text, data); });
    }

    // Removing the current item keeps its data as the held value instead of choosing another item
    // on the user's behalf.
    template <class U = T, std::enable_if_t<std::is_same_v<U, QComboBox>, int> = 0>
    void removeItem(int index)
    {
        changeQuietly([&] { T::removeItem(index); });
    }

    // Combo boxes: removes every item, keeping the current data as the held value. Line edits and
    // spin boxes: Qt's clear, which is the user's kind of change.
    template <class U = T> void clear()
    {
        if constexpr (std::is_same_v<U, QComboBox>)
            changeQuietly([&] { T::clear(); });
        else
            T::clear();
    }

    // Spin boxes: a narrower range clamps what is shown but not the value kept; a wider one shows a
    // held value that it now reaches.
    template <class U = T, std::enable_if_t<std::is_base_of_v<QAbstractSpinBox, U>, int> = 0>
    void setRange(decltype(std::declval<U>().value()) minimum,
                  decltype(std::declval<U>().value()) maximum)
    {
        changeQuietly([&] { T::setRange(minimum, maximum); });
    }

    template <class U = T, std::enable_if_t<std::is_base_of_v<QAbstractSpinBox, U>, int> = 0>
    void setMinimum(decltype(std::declval<U>().value()) minimum)
    {
        changeQuietly([&] { T::setMinimum(minimum); });
    }

    template <class U = T, std::enable_if_t<std::is_base_of_v<QAbstractSpinBox, U>, int> = 0>
    void setMaximum(decltype(std::declval<U>().value()) maximum)
    {
        changeQuietly([&] { T::setMaximum(maximum); });
    }

    template <class U = T, std::enable_if_t<std::is_same_v<U, QDoubleSpinBox>, int> = 0>
    void setDecimals(int decimals)
    {
        changeQuietly([&] { T::setDecimals(decimals); });
    }

protected:
    bool applyValue(const QVariant& value) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Runs a change of the widget's items, range or decimals that is the program's doing: the
    // user-change relays stay quiet (a bound container is not written), and the value the widget
    // had, for a bound widget or a held value, is shown again or held.
    template <class Change> void changeQuietly(Change change)
    {
        const bool held = !showsValue();
        const QVariant keep = binding() || held ? value() : QVariant();
        UISignalRelay* editing = relay(UserEditing);
        UISignalRelay* commit = relay(UserCommit);
        const bool editingWasBlocked = editing->blockSignals(true);
        const bool commitWasBlocked = commit->blockSignals(true);
        const bool wasProgramChange = m_programChange;
        m_programChange = true;
        change();
        // A value that was held and now shows counts as set now.
        if (keep.isValid() && applyValue(keep) && held)
            relay(ValueSet)->slot();
        m_programChange = wasProgramChange;
        editing->blockSignals(editingWasBlocked);
        commit->blockSignals(commitWasBlocked);
    }

    // A user change replaces a held value.
    void onWidgetValueChanged();

    QVariant m_heldValue;
    bool m_programChange = false;
    QMetaObject::Connection m_valueChangedConnection;
};

extern template class UIWidgetFor<QCheckBox>;
extern template class UIWidgetFor<QComboBox>;
extern template class UIWidgetFor<QSpinBox>;
extern template class UIWidgetFor<QDoubleSpinBox>;
extern template class UIWidgetFor<QLineEdit>;

// Adds a form row whose label is the input's buddy, so that the label follows the input's enabled
// state.
template <class T>
void addBuddyRow(QFormLayout* layout, const QString& label, UIWidgetFor<T>* input)
{
    auto* pLabel = new QLabel(label);
    layout->addRow(pLabel, input);
    input->setBuddy(pLabel);
}
