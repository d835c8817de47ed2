#include "ui/UIDoubleValidator.h"

#include "Properties.h"

#include <QLocale>

#include <cmath>

UIDoubleValidator::UIDoubleValidator(double bottom, double top, int decimals, QObject* parent)
    : QDoubleValidator(bottom, top, decimals, parent)
{
}

void UIDoubleValidator::fixup(QString& input) const
{
    // Digits grouped with spaces ("1 000") are read as the number they show.
    bool ok = false;
    const double value = locale().toDouble(PropertiesDetail::withoutSpaces(input), &ok);
    if (!ok || std::isnan(value) || value < bottom()) {
        input = format(bottom());
        return;
    }
    if (value > top()) {
        input = format(top());
        return;
    }
    // In range: keep what the user wrote, unless the field would still refuse it.
    int position = 0;
    if (validate(input, position) != Acceptable)
        input = format(value);
}

QString UIDoubleValidator::format(double value) const
{
    QString text = QString::number(value, 'g', 6);
    const QLocale numbers = locale();
    text.replace(QLatin1Char('.'), numbers.decimalPoint());
    text.replace(QLatin1Char('-'), numbers.negativeSign());
    return text;
}
