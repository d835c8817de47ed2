#pragma once

#include "ui/UIPropertyBinding.h"

#include <cmath>

// Binds an integer input to a key stored in a smaller unit: the input shows the stored value
// divided by factor (rounded to a whole number), a user change is stored multiplied by it. Showing
// a value never writes it back, so a stored value that is not a whole multiple stays as it is
// until the user changes the input.
template <class Traits> class UIScaledPropertyBinding : public UIPropertyBinding<Traits>
{
public:
    using Container = Properties<Traits>;

    UIScaledPropertyBinding(Container* container, int key, int factor)
        : UIPropertyBinding<Traits>(container, key)
        , m_factor(factor > 0 ? factor : 1)
    {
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

protected:
    QVariant toInput(const QVariant& stored) const override
    {
        const double scaled = propertyToDouble(stored) / m_factor;
        return std::isfinite(scaled) ? qRound(scaled) : 0;
    }

    QVariant toStored(const QVariant& shown) const override { return shown.toInt() * m_factor; }

private:
    int m_factor;
};
