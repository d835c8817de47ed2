#pragma once

#include <QByteArray>
#include <QPointF>
#include <QString>
#include <QStringList>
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
void appendNumber(QByteArray& out, double value);

// The header line: "Index, <name> X, <name> Y, ..." and a newline.
QString header(const QStringList& names);
// One row: the index, then each series' point (x, y), or two empty cells for a null one.
void appendRow(QByteArray& out, qint64 index, const QVector<const QPointF*>& cells);

void write(QTextStream& out, const QVector<Series>& series);

} // namespace PlotCsvExport
