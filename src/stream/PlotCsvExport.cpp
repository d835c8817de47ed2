#include "stream/PlotCsvExport.h"

#include <QLocale>
#include <QTextStream>

#include <cmath>

namespace PlotCsvExport {

QString number(double value)
{
    // Whole numbers (counts, indices) exactly as integers; anything else in the shortest form
    // that reads back to the same double. QTextStream's default of six digits would round a
    // count of 1234567 to 1.23457e+06.
    constexpr double ExactIntegerLimit = 9007199254740992.0; // 2^53
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) <= ExactIntegerLimit)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

void write(QTextStream& out, const QVector<Series>& series)
{
    if (series.isEmpty())
        return;
    out << "Index";
    int rows = 0;
    for (const Series& s : series) {
        out << ", " << s.name << " X"
            << ", " << s.name << " Y";
        rows = qMax(rows, s.points.size());
    }
    out << "\n";
    for (int r = 0; r < rows; ++r) {
        out << r;
        for (const Series& s : series) {
            if (r < s.points.size())
                out << ", " << number(s.points.at(r).x()) << ", " << number(s.points.at(r).y());
            else
                out << ", "
                    << ", ";
        }
        out << "\n";
    }
}

} // namespace PlotCsvExport
