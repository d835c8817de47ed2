/*
 * Formats series as CSV: a header of name columns, then one row per index up to the longest
 * series, with each number written exactly.
 */
#include "stream/PlotCsvExport.h"

#include <QLocale>
#include <QTextStream>

#include <charconv>
#include <cmath>

namespace PlotCsvExport {

void appendNumber(QByteArray& out, double value)
{
    // Whole numbers (counts, indices) exactly as integers; anything else in the shortest form
    // that reads back to the same double. QTextStream's default of six digits would round a
    // count of 1234567 to 1.23457e+06.
    constexpr double ExactIntegerLimit = 9007199254740992.0; // 2^53
    if (!std::isfinite(value)) {
        // NaN and infinities get fixed words, since the integer cast below cannot take them.
        out.append(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return;
    }
    char text[64];
    const std::to_chars_result result =
        value == std::trunc(value) && std::abs(value) <= ExactIntegerLimit
            ? std::to_chars(text, text + sizeof text, static_cast<long long>(value))
            : std::to_chars(text, text + sizeof text, value);
    out.append(text, int(result.ptr - text));
}

QString header(const QStringList& names)
{
    QString text = QStringLiteral("Index");
    for (const QString& name : names)
        text += QStringLiteral(", ") + name + QStringLiteral(" X, ") + name + QStringLiteral(" Y");
    return text + QLatin1Char('\n');
}

void appendRow(QByteArray& out, qint64 index, const QVector<const QPointF*>& cells)
{
    out.append(QByteArray::number(index));
    for (const QPointF* cell : cells) {
        if (!cell) {
            // A missing point gives two empty cells, which keeps later series in their columns.
            out.append(", , ");
            continue;
        }
        out.append(", ");
        appendNumber(out, cell->x());
        out.append(", ");
        appendNumber(out, cell->y());
    }
    out.append('\n');
}

void write(QTextStream& out, const QVector<Series>& series)
{
    // No series writes nothing, not even the header.
    if (series.isEmpty())
        return;
    QStringList names;
    int rows = 0;
    for (const Series& s : series) {
        names.append(s.name);
        rows = qMax(rows, s.points.size());
    }
    out << header(names);
    QVector<const QPointF*> cells(series.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < series.size(); ++c)
            cells[c] = r < series.at(c).points.size() ? &series.at(c).points.at(r) : nullptr;
        QByteArray line;
        appendRow(line, r, cells);
        // The row holds only ASCII digits, signs, letters and separators, so reading it as Latin-1
        // is exact.
        out << QLatin1String(line);
    }
}

} // namespace PlotCsvExport
