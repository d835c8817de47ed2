#pragma once

#include <QDoubleValidator>

// A number field's validator that never leaves the field without a number: when editing ends, text
// that is not a number or lies below the range becomes the bottom, text above it the top.
class UIDoubleValidator : public QDoubleValidator
{
    Q_OBJECT

public:
    UIDoubleValidator(double bottom, double top, int decimals, QObject* parent = nullptr);

    void fixup(QString& input) const override;

    // value as the fix-up writes it: 6 significant digits, with the locale's decimal point and
    // minus sign so that the field accepts it.
    QString format(double value) const;
};
