#pragma once

#include "Properties.h"
#include "ui/UIIBinding.h"
#include "ui/UIIWidget.h"

#include <QObject>

// Keeps one input and one key of a property container in step: a user change (or the program's
// setValue on the input) is written to the key; a write to the key (setValue, assign, a read-back)
// is shown in the input and never written back. While it writes or shows, the updating flag makes
// it ignore the container's notification of that write and the input's nested commit, so nothing
// loops.
//
// Usage: UIPropertyBinding<VelmoraDriverAnalogMUXTraits>::bind(muxCombo, &document.analogMux(),
// VelmoraDriverAnalogMUX::Adc1Mux); items may be added to the combo box later (addItem of
// UIWidgetFor): a stored value whose item is missing is held, not replaced, and shown as soon as
// its item appears.
template <class Traits>
class UIPropertyBinding : public QObject,
                          public UIIBinding,
                          public Properties<Traits>::IChangeObserver
{
public:
    using Container = Properties<Traits>;

    // Watches key of container; the container must outlive the binding or say that it goes away
    // (it does, through propertiesDestroyed).
    UIPropertyBinding(Container* container, int key)
        : m_pContainer(container)
        , m_key(key)
    {
        if (m_pContainer)
            m_pContainer->addObserver(this);
    }

    ~UIPropertyBinding() override
    {
        if (m_pContainer)
            m_pContainer->removeObserver(this);
    }

    // Creates the binding and gives it to input, which owns it from then on and shows the stored
    // value at once.
    static UIPropertyBinding* bind(UIIWidget* input, Container* container, int key)
    {
        auto* pBinding = new UIPropertyBinding(container, key);
        if (input)
            input->setBinding(pBinding);
        return pBinding;
    }

    Container* container() const { return m_pContainer; }
    int key() const { return m_key; }
    UIIUserInput* input() const { return m_pInput; }
    bool isUpdating() const { return m_updating; }

    // Shows the stored value. This never writes to the container: an input that cannot show the
    // value yet (a combo box still without its item, a spin box whose range does not reach it)
    // holds it, and the key keeps it until the user changes the input.
    void syncToWidget() override
    {
        if (!m_pContainer || !m_pInput)
            return;
        const bool wasUpdating = m_updating;
        m_updating = true;
        m_pInput->setValue(toInput(m_pContainer->value(m_key)));
        m_updating = wasUpdating;
    }

    void commit() override
    {
        if (m_updating || !m_pContainer || !m_pInput)
            return;
        const QVariant value = m_pInput->value();
        // An input with nothing to offer (a combo box without items) must not wipe the key.
        if (!value.isValid())
            return;
        m_updating = true;
        m_pContainer->setValue(m_key, toStored(value));
        // An observer or the container itself may have changed what was written; show what stays.
        if (m_pContainer && toInput(m_pContainer->value(m_key)) != m_pInput->value())
            syncToWidget();
        m_updating = false;
    }

    void setParentObject(QObject* parent) override { setParent(parent); }
    void setInput(UIIUserInput* input) override { m_pInput = input; }

    void validateContainer() override
    {
        if (!m_pContainer)
            return;
        // Adjustments come back through propertyAdjusted, to every binding of the container.
        m_updating = true;
        m_pContainer->validate();
        m_updating = false;
    }

protected:
    // The stored value as the input shows it, and back; a binding in another unit overrides both.
    virtual QVariant toInput(const QVariant& stored) const { return stored; }
    virtual QVariant toStored(const QVariant& shown) const { return shown; }

private:
    void propertyChanged(int key, const QVariant&) override
    {
        if (!m_updating && key == m_key && m_pInput)
            syncToWidget();
    }

    void propertyAdjusted(int key, const QString& message) override
    {
        if (key != m_key || !m_pInput)
            return;
        syncToWidget();
        if (auto* pWidget = dynamic_cast<UIIWidget*>(m_pInput))
            pWidget->showErrorTip(message);
    }

    void propertiesDestroyed(Container* container) override
    {
        if (container == m_pContainer)
            m_pContainer = nullptr;
    }

    Container* m_pContainer;
    UIIUserInput* m_pInput = nullptr;
    int m_key;
    bool m_updating = false;
};
