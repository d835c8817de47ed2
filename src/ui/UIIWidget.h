#pragma once

#include "ui/UIIUserInput.h"

#include <QMap>
#include <QPointer>

class QWidget;
class UIIBinding;
class UISignalRelay;
class UIWidgetEnabler;

// What every bound widget shares: its change relays, its binding, the buddy that follows its
// enabled state, and the programmatic setValue that keeps the user-change relays quiet.
class UIIWidget : public UIIUserInput
{
public:
    // widget is the object itself (the UIWidgetFor<T>); the relays of all kinds are created here.
    explicit UIIWidget(QWidget* widget);
    ~UIIWidget() override;

    UIIWidget(const UIIWidget&) = delete;
    UIIWidget& operator=(const UIIWidget&) = delete;

    // Sets the widget's value without the user-change relays (kinds 0 and 11) firing, writes it
    // through the binding, then emits kind 10.
    void setValue(const QVariant& value) final;
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void setValidator(std::shared_ptr<UIIValidator> validator) override;
    void triggerOn(UIIUserInput* other) override;
    QObject* object() override;
    void connectChanged(QObject* receiver, const char* slot, int kind) override;

    // Takes ownership of binding (replacing an earlier one), lets it write every user change and
    // shows the stored value at once. Null removes the binding.
    void setBinding(UIIBinding* binding);
    UIIBinding* binding() const;
    // A kind-1 error tip beside the widget for 5 seconds.
    void showErrorTip(const QString& message);
    // buddy (a label, say) is enabled, and with hide-when-disabled shown, together with the input.
    void setBuddy(QWidget* buddy);
    QWidget* buddy() const;
    void setHideWhenDisabled(bool hide);
    bool hideWhenDisabled() const { return m_hideWhenDisabled; }

    // False while the widget holds a value set by the program that it cannot show yet (see
    // UIWidgetFor::showsValue).
    virtual bool showsValue() const { return true; }

    // The relay of one change kind, null for a kind that does not exist.
    UISignalRelay* relay(int kind) const;

    // Enablers with this input as source, evaluated once now and on every change of the value.
    UIWidgetEnabler* enableWhenEqual(UIIUserInput* target, const QVariant& value);
    UIWidgetEnabler* disableWhenEqual(UIIUserInput* target, const QVariant& value);
    UIWidgetEnabler* enableWidgetWhenEqual(QWidget* target, const QVariant& value);
    UIWidgetEnabler* disableWidgetWhenEqual(QWidget* target, const QVariant& value);

protected:
    // Shows value in the widget; false when the widget cannot show it (yet), in which case it holds
    // the value (value() reports it) and kind 10 is not emitted.
    virtual bool applyValue(const QVariant& value) = 0;
    // Called by the widget after its own focus-out handling.
    void handleFocusLost();

private:
    QWidget* m_pWidget;
    UIIBinding* m_pBinding = nullptr;
    // The binding's QObject; a binding deleted by someone else is then not used any more.
    QPointer<QObject> m_pBindingObject;
    bool m_bindingIsObject = false;
    QMap<int, UISignalRelay*> m_relays;
    QPointer<QWidget> m_pBuddy;
    bool m_hideWhenDisabled = false;
};
