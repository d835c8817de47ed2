#include "plot/PlotIPostProcessor.h"

#include "ui/UIIUserInput.h"

#include <QLocale>
#include <QString>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

bool isText(const QVariant& value)
{
    // Only a QString variant takes the parsing path; numbers and every other type go through
    // QVariant's own conversion.
    return value.userType() == QMetaType::QString;
}

QString withoutSpaces(const QVariant& value)
{
    QString text = value.toString();
    // Only the plain space character is removed, so a grouping written as "1 000" parses as 1000.
    text.remove(QLatin1Char(' '));
    return text;
}

} // namespace

bool PlotIPostProcessor::readBool(const UIIUserInput* input)
{
    return input && input->value().toBool();
}

double PlotIPostProcessor::readDouble(const UIIUserInput* input)
{
    return input ? toDouble(input->value()) : 0.0;
}

int PlotIPostProcessor::readInt(const UIIUserInput* input)
{
    return input ? toInt(input->value()) : 0;
}

double PlotIPostProcessor::toDouble(const QVariant& value)
{
    if (!isText(value))
        return value.toDouble();
    const QString text = withoutSpaces(value);
    bool ok = false;
    const double number = QLocale().toDouble(text, &ok);
    if (ok)
        return number;
    // The bindings write stored numbers into line edits in C notation.
    const double plain = QLocale::c().toDouble(text, &ok);
    return ok ? plain : 0.0;
}

int PlotIPostProcessor::toInt(const QVariant& value)
{
    if (isText(value)) {
        const QString text = withoutSpaces(value);
        bool ok = false;
        const int number = QLocale().toInt(text, &ok);
        if (ok)
            return number;
        const int plain = QLocale::c().toInt(text, &ok);
        return ok ? plain : 0;
    }
    // The truncated double, held within int so that an absurd value cannot overflow the cast.
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number))
        return 0;
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}
