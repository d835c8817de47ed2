#pragma once

#include "Properties.h"
#include "ui/UIIBinding.h"
#include "ui/UIIWidget.h"

#include <QObject>

#include <cmath>

// Binds an integer input to a key stored in a smaller unit: the input shows the stored value
// divided by factor (rounded to a whole number), a user change is stored multiplied by it. Showing
// a value never writes it back, so a stored value that is not a whole multiple stays as it is
// until the user changes the input.
template <class Traits>
class UIScaledPropertyBinding : public QObject,
                                public UIIBinding,
                                public Properties<Traits>::IChangeObserver
{
public:
    using Container = Properties<Traits>;

    UIScaledPropertyBinding(Container* container, int key, int factor)
        : m_pContainer(container)
        , m_key(key)
        , m_factor(factor > 0 ? factor : 1)
    {
        if (m_pContainer)
            m_pContainer->addObserver(this);
    }

    ~UIScaledPropertyBinding() override
    {
        if (m_pContainer)
            m_pContainer->removeObserver(this);
    }

    static UIScaledPropertyBinding* bind(UIIWidget* input, Container* container, int key,
                                         int factor)
    {
        auto* pBinding = new UIScaledPropertyBinding(container, key, factor);
        if (input)
            input->setBinding(pBinding);
        return pBinding;
    }

    int factor() const { return m_factor; }

    void syncToWidget() override
    {
        if (!m_pContainer || !m_pInput)
            return;
        const double scaled = propertyToDouble(m_pContainer->value(m_key)) / m_factor;
        const bool updating = m_updating;
        // The input's own commit would store the rounded value: it must not.
        m_updating = true;
        m_pInput->setValue(std::isfinite(scaled) ? qRound(scaled) : 0);
        m_updating = updating;
    }

    void commit() override
    {
        if (m_updating || !m_pContainer || !m_pInput)
            return;
        const QVariant value = m_pInput->value();
        if (!value.isValid())
            return;
        m_updating = true;
        m_pContainer->setValue(m_key, value.toInt() * m_factor);
        m_updating = false;
    }

    void setParentObject(QObject* parent) override { setParent(parent); }
    void setInput(UIIUserInput* input) override { m_pInput = input; }

    void validateContainer() override
    {
        if (!m_pContainer)
            return;
        m_updating = true;
        m_pContainer->validate();
        m_updating = false;
    }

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
    int m_factor;
    bool m_updating = false;
};
