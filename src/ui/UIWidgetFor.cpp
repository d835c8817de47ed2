#include "ui/UIWidgetFor.h"

#include <QFocusEvent>

namespace {
template <class T, class Signal>
void connectRelays(T* widget, Signal signal, const UIIWidget& input,
                   std::initializer_list<int> kinds)
{
    for (int kind : kinds)
        QObject::connect(widget, signal, input.relay(kind), &UISignalRelay::slot);
}
} // namespace

template <class T>
UIWidgetFor<T>::UIWidgetFor(QWidget* parent)
    : T(parent)
    , UIIWidget(this)
{
    // A held value gives way to the user's change before any relay reacts to that change.
    if constexpr (std::is_same_v<T, QComboBox>) {
        m_valueChangedConnection =
            QObject::connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this,
                             [this] { onWidgetValueChanged(); });
    } else if constexpr (std::is_same_v<T, QSpinBox>) {
        m_valueChangedConnection = QObject::connect(this, qOverload<int>(&QSpinBox::valueChanged),
                                                    this, [this] { onWidgetValueChanged(); });
    } else if constexpr (std::is_same_v<T, QDoubleSpinBox>) {
        m_valueChangedConnection =
            QObject::connect(this, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                             [this] { onWidgetValueChanged(); });
    }

    // Same signal, several kinds: the connection order is the order the kinds react in, so the
    // binding writes first and the reactions after it see the stored value.
    if constexpr (std::is_same_v<T, QCheckBox>) {
        connectRelays(this, &QCheckBox::stateChanged, *this,
                      {UserCommit, AnyChange, UserEditing, ChangeFinished});
    } else if constexpr (std::is_same_v<T, QComboBox>) {
        connectRelays(this, qOverload<int>(&QComboBox::currentIndexChanged), *this,
                      {UserCommit, AnyChange, UserEditing, ChangeFinished});
    } else if constexpr (std::is_same_v<T, QSpinBox>) {
        connectRelays(this, qOverload<int>(&QSpinBox::valueChanged), *this,
                      {UserCommit, AnyChange, UserEditing});
        connectRelays(this, &QSpinBox::editingFinished, *this, {ChangeFinished});
    } else if constexpr (std::is_same_v<T, QDoubleSpinBox>) {
        connectRelays(this, qOverload<double>(&QDoubleSpinBox::valueChanged), *this,
                      {UserCommit, AnyChange, UserEditing});
        connectRelays(this, &QDoubleSpinBox::editingFinished, *this, {ChangeFinished});
    } else {
        static_assert(std::is_same_v<T, QLineEdit>, "UIWidgetFor supports five widget types");
        connectRelays(this, &QLineEdit::editingFinished, *this, {UserCommit, ChangeFinished});
        connectRelays(this, &QLineEdit::textChanged, *this, {AnyChange});
        connectRelays(this, &QLineEdit::textEdited, *this, {UserEditing});
    }
}

template <class T> UIWidgetFor<T>::~UIWidgetFor()
{
    // The widget class below still runs its destructor and may emit on the way.
    QObject::disconnect(m_valueChangedConnection);
}

template <class T> QVariant UIWidgetFor<T>::value() const
{
    if (m_heldValue.isValid())
        return m_heldValue;
    if constexpr (std::is_same_v<T, QCheckBox>)
        return T::checkState() == Qt::Checked;
    else if constexpr (std::is_same_v<T, QComboBox>)
        return T::currentData(Qt::UserRole);
    else if constexpr (std::is_same_v<T, QLineEdit>)
        return T::text();
    else
        return T::value();
}

template <class T> QString UIWidgetFor<T>::valueText() const
{
    if constexpr (std::is_same_v<T, QCheckBox>)
        return T::checkState() == Qt::Checked ? QStringLiteral("On") : QStringLiteral("Off");
    else if constexpr (std::is_same_v<T, QComboBox>)
        return T::currentText();
    else if constexpr (std::is_same_v<T, QSpinBox>)
        return QString::number(T::value());
    else if constexpr (std::is_same_v<T, QDoubleSpinBox>)
        return QString::number(T::value(), 'g', 6);
    else
        return T::text();
}

template <class T> void UIWidgetFor<T>::setValidator(std::shared_ptr<UIIValidator> validator)
{
    if constexpr (std::is_same_v<T, QComboBox>) {
        Q_ASSERT_X(false, "src\\UIWidgetFor, line 105", "0");
    } else {
        UIIWidget::setValidator(std::move(validator));
    }
}

template <class T> void UIWidgetFor<T>::triggerOn(UIIUserInput* other)
{
    if constexpr (std::is_same_v<T, QComboBox>) {
        Q_ASSERT_X(false, "src\\UIWidgetFor, line 117", "0");
    } else {
        UIIWidget::triggerOn(other);
    }
}

template <class T> bool UIWidgetFor<T>::applyValue(const QVariant& value)
{
    const bool wasProgramChange = m_programChange;
    m_programChange = true;
    // Held from the start, so that reactions to the widget's own signals already see the value
    // that stays; dropped below if the widget shows it.
    m_heldValue = value;
    bool shown = true;
    if constexpr (std::is_same_v<T, QCheckBox>) {
        T::setChecked(value.toBool());
    } else if constexpr (std::is_same_v<T, QComboBox>) {
        int found = -1;
        for (int index = 0; index < T::count() && found < 0; ++index) {
            if (T::itemData(index, Qt::UserRole) == value)
                found = index;
        }
        // No item rather than a wrong one while the box does not offer the value.
        T::setCurrentIndex(found);
        shown = found >= 0;
    } else if constexpr (std::is_same_v<T, QSpinBox>) {
        bool ok = false;
        const int number = value.toInt(&ok);
        T::setValue(number);
        shown = !ok || T::value() == number;
    } else if constexpr (std::is_same_v<T, QDoubleSpinBox>) {
        bool ok = false;
        const double number = value.toDouble(&ok);
        T::setValue(number);
        // The box rounds to its decimals; a difference far below them is no difference.
        shown = !ok || qAbs(T::value() - number) <= 1e-12 * qMax(1.0, qAbs(number));
    } else {
        T::setText(value.toString());
    }
    // Nothing to hold for a value that is no value (an absent key).
    if (shown || !value.isValid())
        m_heldValue = QVariant();
    m_programChange = wasProgramChange;
    return shown;
}

template <class T> void UIWidgetFor<T>::onWidgetValueChanged()
{
    if (!m_programChange)
        m_heldValue = QVariant();
}

template <class T> void UIWidgetFor<T>::focusOutEvent(QFocusEvent* event)
{
    T::focusOutEvent(event);
    handleFocusLost();
}

template class UIWidgetFor<QCheckBox>;
template class UIWidgetFor<QComboBox>;
template class UIWidgetFor<QSpinBox>;
template class UIWidgetFor<QDoubleSpinBox>;
template class UIWidgetFor<QLineEdit>;
