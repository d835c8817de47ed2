#pragma once

#include <QPointer>
#include <QTableWidget>
#include <QTimer>

class Plot;

// The automatic measurements of the plotted series, a column each (the side panel is narrow): a
// row each for minimum, maximum, mean, RMS, peak-to-peak in the series' unit, frequency and period
// (blank without a whole period). Over the
// range between the cursors when both are shown, else over the visible time range. It follows
// the plot's redraws at most every UpdateIntervalMs, so streamed data, zooming and dragging a
// cursor all show without costing more than the streaming update does.
class PlotStatisticsTable : public QTableWidget
{
    Q_OBJECT

public:
    // The rows.
    enum Quantity { Minimum, Maximum, Mean, Rms, PeakToPeak, Frequency, Period, QuantityCount };
    static constexpr int UpdateIntervalMs = 100;

    PlotStatisticsTable(Plot* plot, const QList<int>& seriesIds, QWidget* parent = nullptr);

    // The unit in an axis label's brackets ("Voltage [V]" gives "V"); empty without one.
    static QString unitOf(const QString& axisLabel);
    // value with its unit, or empty when it is not a number.
    static QString format(double value, const QString& unit);

public slots:
    // Measures again now.
    void refresh();

private:
    QPointer<Plot> m_pPlot;
    QList<int> m_seriesIds;
    QStringList m_units;
    QTimer m_throttle;
};
