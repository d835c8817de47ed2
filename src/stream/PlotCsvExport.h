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

void write(QTextStream& out, const QVector<Series>& series);

} // namespace PlotCsvExport
