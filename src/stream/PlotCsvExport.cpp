#include "stream/PlotCsvExport.h"

#include <QTextStream>

namespace PlotCsvExport {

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
                out << ", " << s.points.at(r).x() << ", " << s.points.at(r).y();
            else
                out << ", "
                    << ", ";
        }
        out << "\n";
    }
}

} // namespace PlotCsvExport
