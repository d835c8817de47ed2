#pragma once

#include <QVariant>

#include <memory>

class QObject;
class QString;
class UIIValidator;

// An input the program can read, set and watch: the bound widgets, and anything else that wants to
// take part in enabling and change notification (the plot cursors).
class UIIUserInput
{
public:
    // Keys of an input's change relays. The user-change kinds are blocked while the program sets a
    // value, so that reactions meant for the user do not fire for values the program sets.
    enum ChangeKind {
        // user edit in progress (line edit: every keystroke; others: every value change)
        UserEditing = 0,
        // the change is finished (line edit and spin boxes: editing finished)
        ChangeFinished = 1,
        // any value change, also by the program
        AnyChange = 2,
        // the widget lost the keyboard focus
        FocusLost = 3,
        // setValue() has finished
        ValueSet = 10,
        // a user change to be written to the bound container
        UserCommit = 11
    };

    virtual ~UIIUserInput() = default;

    virtual QVariant value() const = 0;
    // The value as the user sees it.
    virtual QString valueText() const = 0;
    // Sets the value on behalf of the program (see UIIWidget::setValue).
    virtual void setValue(const QVariant& value) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Checks every finished change and corrects invalid values; null removes the check.
    virtual void setValidator(std::shared_ptr<UIIValidator> validator) = 0;
    // A finished change of other counts as a finished change of this input.
    virtual void triggerOn(UIIUserInput* other) = 0;
    virtual QObject* object() = 0;
    // Connects the relay of the given kind to slot (a SLOT() signature) of receiver.
    virtual void connectChanged(QObject* receiver, const char* slot, int kind) = 0;
};
