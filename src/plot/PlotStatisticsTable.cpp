/*
 * Shows seven statistics in a read-only table, one column per series id and one row per quantity.
 * The headers and units are fixed at construction from each series' name and from the bracketed
 * part of its axis label. Each replot of the plot starts a single-shot timer, and refresh runs
 * when that timer fires. The values are therefore recomputed at most once per interval, however
 * often the plot redraws.
 */
#include "plot/PlotStatisticsTable.h"

#include "plot/Plot.h"
#include "plot/PlotSeries.h"

#include <QHeaderView>
#include <QRegularExpression>

#include <cmath>

PlotStatisticsTable::PlotStatisticsTable(Plot* plot, const QList<int>& seriesIds, QWidget* parent)
    : QTableWidget(parent)
    , m_pPlot(plot)
    , m_seriesIds(seriesIds)
{
    setObjectName(QStringLiteral("Measurements"));
    setRowCount(QuantityCount);
    setVerticalHeaderLabels({QStringLiteral("Min"), QStringLiteral("Max"), QStringLiteral("Mean"),
                             QStringLiteral("RMS"), QStringLiteral("P-P"), QStringLiteral("Freq."),
                             QStringLiteral("Period")});
    setColumnCount(m_seriesIds.size());
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    QStringList names;
    for (int id : qAsConst(m_seriesIds)) {
        // An id the plot does not know gets an empty header and no unit, but still keeps its
        // column.
        const bool known = plot && plot->seriesIds().contains(id);
        names.append(known ? plot->series(id)->name() : QString());
        m_units.append(known ? unitOf(plot->series(id)->axisLabel()) : QString());
    }
    setHorizontalHeaderLabels(names);
    for (int row = 0; row < QuantityCount; ++row) {
        for (int column = 0; column < columnCount(); ++column) {
            // Every cell gets its item up front, so refresh can write text without creating items.
            auto* item = new QTableWidgetItem;
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            setItem(row, column, item);
        }
    }

    m_throttle.setSingleShot(true);
    m_throttle.setInterval(UpdateIntervalMs);
    connect(&m_throttle, &QTimer::timeout, this, &PlotStatisticsTable::refresh);
    if (plot) {
        // Starting the timer only while it is idle means a burst of replots does not push the
        // refresh back; it fires one interval after the first replot.
        connect(plot->widget(), &QCustomPlot::afterReplot, this, [this] {
            if (!m_throttle.isActive())
                m_throttle.start();
        });
    }
    // Fills the table right away rather than waiting for the first replot.
    refresh();
}

QString PlotStatisticsTable::unitOf(const QString& axisLabel)
{
    // Example: "Voltage [ mV ]" captures " mV ", which is trimmed to "mV"; the first bracket pair
    // wins, and a label without brackets gives no unit.
    static const QRegularExpression bracketed(QStringLiteral("\\[([^\\]]*)\\]"));
    const QRegularExpressionMatch match = bracketed.match(axisLabel);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QString PlotStatisticsTable::format(double value, const QString& unit)
{
    // Infinite and NaN results show as an empty cell.
    if (!std::isfinite(value))
        return QString();
    // Five significant digits: 1234.567 gives "1234.6", and 0.000012345 gives "1.2345e-05".
    const QString number = QString::number(value, 'g', 5);
    return unit.isEmpty() ? number : number + QLatin1Char(' ') + unit;
}

void PlotStatisticsTable::refresh()
{
    for (int column = 0; column < m_seriesIds.size(); ++column) {
        const int id = m_seriesIds.at(column);
        // A plot that has been cleared no longer knows the series: the row stays blank.
        const PlotStatistics::Result result = m_pPlot && m_pPlot->seriesIds().contains(id)
                                                  ? m_pPlot->statistics(id)
                                                  : PlotStatistics::Result();
        const QString& unit = m_units.at(column);
        // The order must match the vertical header labels set in the constructor; the last two
        // rows carry their own units rather than the series unit.
        const double values[QuantityCount] = {result.minimum, result.maximum,      result.mean,
                                              result.rms,     result.peakToPeak(), result.frequency,
                                              result.period()};
        const QString units[QuantityCount] = {
            unit, unit, unit, unit, unit, QStringLiteral("Hz"), QStringLiteral("s")};
        for (int row = 0; row < QuantityCount; ++row) {
            const QString text = format(values[row], units[row]);
            // Compared first, so cells whose text is unchanged are left alone.
            if (item(row, column)->text() != text)
                item(row, column)->setText(text);
        }
    }
}
