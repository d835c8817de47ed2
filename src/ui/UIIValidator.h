#pragma once

#include <QString>
#include <QVariant>

// Decides whether an input's value may stay and, if not, what to use instead.
class UIIValidator
{
public:
    virtual ~UIIValidator() = default;
    // True when value is acceptable; otherwise corrected and message tell what to show instead and
    // why.
    virtual bool validate(const QVariant& value, QVariant& corrected, QString& message) const = 0;
};
