#pragma once

#include <QPointF>
#include <QString>
#include <QVector>

class QTextStream;

// The plot's CSV layout: a header "Index, <name> X, <name> Y, ..." and one row per index, each
// series' point r in two columns, ", " alone where a series has fewer points. Shared by the plot
// export and velmora-cli.
namespace PlotCsvExport {

struct Series {
    QString name;
    QVector<QPointF> points;
};

// A value as the file holds it: whole numbers as exact integers, others in the shortest form that
// reads back to the same double.
QString number(double value);

void write(QTextStream& out, const QVector<Series>& series);

} // namespace PlotCsvExport
