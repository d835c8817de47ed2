#pragma once

#include "plot/PlotQCustomPlot.h"
#include "stream/PlotStatistics.h"
#include "ui/UIIUserInput.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPen>
#include <QPointer>
#include <QTimer>

#include <memory>

class PlotSeries;
class PlotTracer;
class QRubberBand;
class QToolButton;

// The measurement tab's live time plot: one QCustomPlot widget with one graph per series, value
// axes shared per side, two cursors, CSV and PNG export. While a measurement streams, only the
// new points are processed and appended (appendNewData), with antialiasing off until 500 ms after
// the last update; a change of a post-processing option rebuilds every graph from the raw points
// (updatePlotData). The value axes follow the data until the user zooms with the wheel, and
// again after autoRange. The time axis shows the whole recording, growing with it, or a rolling
// window of its last seconds; each series keeps a bounded number of points (PlotSeries).
//
// Navigation: the wheel zooms and a drag moves what is under the pointer (an axis, a graph, or in
// the empty plot area the time and every value axis); a box dragged with the right button, or
// with Ctrl and the left, zooms to it. Each of these leaves the view it started from on a history
// that Backspace on the plot and the back button step through.
class Plot : public QObject
{
    Q_OBJECT

public:
    enum Side { Left = 0, Right = 1 };
    enum Scale { Linear = 0, Logarithmic = 1 };
    // Antialiasing comes back this long after the last streamed update.
    static constexpr int HighQualityDelayMs = 500;

    explicit Plot(QWidget* parent = nullptr);
    ~Plot() override;

    // The drawing surface, for the tab's layout.
    QCustomPlot* widget() const { return m_pPlot; }

    // Adds series on the value axis axisIndex of side (an index equal to the side's axis count
    // adds an axis there) and returns its id. Ids are unique in the process and never reused.
    int addSeries(std::shared_ptr<PlotSeries> series, int side, int axisIndex, int scale,
                  const QPen& pen);
    std::shared_ptr<PlotSeries> series(int id) const;
    QList<int> seriesIds() const { return m_series.keys(); }
    QCPGraph* graph(int id) const { return m_graphs.value(id); }

    // Steps back to the view before the last zoom or drag; false when there is none.
    bool stepBack();
    int historySize() const { return m_history.size(); }
    // Steps back when clicked; enabled while there is a view to go back to. For the page's
    // controls, placed beside the plot's parent's other buttons.
    QToolButton* backButton() const { return m_pBackButton; }

    // Removes everything: cursors, graphs, series and the extra value axes.
    void clear();
    // Empties every series and graph for a new measurement; no replot.
    void clearData();
    // True while any series holds points of a measurement.
    bool hasData() const;
    // Lets go of the stream and keeps every point, for a page whose instrument went away: what
    // was measured can still be looked at and exported.
    void detachFromStream();
    // The timer-driven update while measuring: new points only; replots if there were any.
    void appendNewData();
    // Fits the value axes to the data (a logarithmic axis to the decades of its positive values)
    // and the time axis to the series' spans or the data, whichever is longer (in a rolling
    // window: to the window); ends manual ranging.
    void autoRange();
    bool isManualRanging() const { return m_manualRanging; }

    // 0 (the default) shows the whole recording: while data streams in, the time axis grows to
    // take in data beyond its upper end. More than 0 keeps only the last seconds of every series
    // and shows them, the time axis sliding with the data. Either way the axis stays where the
    // user zoomed or dragged it until autoRange. Setting it drops what falls outside at once,
    // rebuilds the graphs and fits the axes as autoRange does. Not a number, infinite or
    // negative is taken as 0.
    void setTimeWindow(double seconds);
    double timeWindow() const { return m_timeWindow; }

    // A crosshair of cursor 1 or 2 on the graph of series id; returned as an input whose value is
    // its position, for readings and the "Show cursor" enablers.
    UIIUserInput* addTracer(int cursor, int id);
    QList<PlotTracer*> tracers(int cursor) const;
    QCPGraph* currentGraph(int cursor) const;

    // The time range the automatic measurements cover: between the two cursors when both are
    // drawn at different times (cursorsBound), else the visible part of the time axis.
    QCPRange measuredRange(bool* cursorsBound = nullptr) const;
    // The automatic measurements of series id over measuredRange(), on what its graph draws
    // (post-processed, in the axis's unit); empty for an unknown id.
    PlotStatistics::Result statistics(int id) const;

    // What is drawn (post-processed), in the CSV layout velmora-cli writes. False if the file
    // cannot be written completely; an existing file is then left as it was.
    bool exportCsv(const QFileInfo& file);
    // The widget at its current size.
    bool saveAsPng(const QFileInfo& file);

public slots:
    void updatePlotData();
    void axisLabelDoubleClick(QCPAxis* axis, QCPAxis::SelectablePart part);
    void legendDoubleClick(QCPLegend* legend, QCPAbstractLegendItem* item);
    void selectionChanged();
    void mouseMove(QMouseEvent* pEvent);
    void mousePress(QMouseEvent* pEvent);
    void mouseRelease(QMouseEvent* pEvent);
    void mouseWheel(QWheelEvent* pEvent);
    void contextMenuRequest(QPoint pos);
    void graphClicked(QCPAbstractPlottable* plottable);
    void setToHighQuality();

protected:
    // Backspace on the plot.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The ranges of the time axis and the value axes that hold graphs.
    struct View {
        QCPRange time;
        QList<QPair<QPointer<QCPAxis>, QCPRange>> values;
        bool operator==(const View& other) const;
    };
    View currentView() const;
    void remember(const View& view);
    void updateBackButton();
    // The value axes that hold graphs.
    QList<QCPAxis*> valueAxes() const;
    // Zooms every axis to the pixel rectangle box of the plot area.
    void zoomTo(const QRect& box);

    struct Cursor {
        QList<PlotTracer*> tracers;
        QPointer<QCPGraph> currentGraph;
    };
    // Per value axis: the smallest lower and largest upper bound of its series.
    using AxisRanges = QMap<QCPAxis*, QCPRange>;

    // autoRange without the replot.
    void fitAxes();
    // The first and the latest time any series received since it was cleared; false without
    // points.
    bool timeExtent(double& first, double& latest) const;
    // The time before which points leave the rolling window; -infinity without a window.
    double windowStart() const;
    // The window's place on the time axis: the last seconds, or from the first time received
    // while there is less than a window of data. False without points.
    bool windowRange(QCPRange& range) const;
    // Moves the time axis along with streamed data: the window slides, the whole view grows.
    void followTime();
    Cursor& cursor(int number);
    void setCurrentGraph(Cursor& cursor, QCPGraph* graph);
    void refreshTracers();
    void deleteTracers();
    static void mergeRange(AxisRanges& ranges, QCPGraph* graph, const PlotSeries& series);
    static void applyRanges(const AxisRanges& ranges);
    // Names axis after the series drawn on it and colours its numbers like their trace.
    void labelAxis(QCPAxis* axis);
    // The value axis with graphs under pos, left side first; null if none.
    QCPAxis* valueAxisAt(const QPointF& pos) const;
    bool isOnAxis(QCPAxis* axis, const QPointF& pos) const;

    QPointer<QCustomPlot> m_pPlot;
    QMap<int, std::shared_ptr<PlotSeries>> m_series;
    QMap<int, QCPGraph*> m_graphs;
    Cursor m_cursor1;
    Cursor m_cursor2;
    bool m_manualRanging = false;
    double m_timeWindow = 0.0;
    QTimer m_qualityTimer;
    QList<View> m_history;
    // The view at the press of a drag, remembered if the drag changed it.
    View m_pressView;
    bool m_pressed = false;
    // Wheel steps in quick succession make one zoom to step back from.
    QElapsedTimer m_lastWheel;
    QRubberBand* m_pBox = nullptr;
    QPoint m_boxOrigin;
    QPointer<QToolButton> m_pBackButton;
};
