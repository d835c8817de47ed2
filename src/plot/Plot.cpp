#include "plot/Plot.h"

#include "plot/PlotSeries.h"
#include "plot/PlotTracer.h"
#include "stream/PlotCsvExport.h"

#include <QKeyEvent>
#include <QRubberBand>
#include <QSaveFile>
#include <QSet>
#include <QStyle>
#include <QTextStream>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Series ids of the whole process: the first series ever added is 1, and an id is never given
// twice, not even after the plot is cleared.
int s_lastSeriesId = 0;

QCPAxis::AxisType axisTypeOf(int side)
{
    return side == Plot::Right ? QCPAxis::atRight : QCPAxis::atLeft;
}

// Views the history keeps; older ones go.
constexpr int HistoryLimit = 50;
// Wheel steps closer together than this are one zoom on the history.
constexpr qint64 WheelGestureMs = 500;
// A box smaller than this in either direction is taken for a click, not a zoom.
constexpr int MinimumBoxPixels = 4;

// A logarithmic axis before it has data: the log amplifier's span, 100 pA to 10 mA.
const QCPRange DefaultLogRange(1e-10, 1e-2);

// The whole decades that hold the positive values of graph; the default span without any.
QCPRange decadesOf(const QCPGraph* graph)
{
    bool found = false;
    const QCPRange values = graph ? graph->getValueRange(found, QCP::sdPositive) : QCPRange();
    if (!found || !(values.lower > 0.0))
        return DefaultLogRange;
    const double low = std::floor(std::log10(values.lower));
    double high = std::ceil(std::log10(values.upper));
    if (high <= low)
        high = low + 1.0;
    return QCPRange(std::pow(10.0, low), std::pow(10.0, high));
}

} // namespace

Plot::Plot(QWidget* parent)
    : QObject(parent)
    , m_pPlot(new QCustomPlot(parent))
{
    m_pPlot->setNotAntialiasedElement(QCP::aePlottables, false);
    m_pPlot->legend->setVisible(true);
    m_pPlot->legend->setBrush(QBrush(QColor(255, 255, 255, 200)));
    // The legend in a row of its own above the plot area, its entries side by side: inside the
    // area it would hide data.
    m_pPlot->axisRect()->insetLayout()->take(m_pPlot->legend);
    m_pPlot->plotLayout()->insertRow(0);
    m_pPlot->plotLayout()->addElement(0, 0, m_pPlot->legend);
    m_pPlot->plotLayout()->setRowStretchFactor(0, 0.001);
    m_pPlot->legend->setFillOrder(QCPLegend::foColumnsFirst);
    m_pPlot->legend->setBorderPen(Qt::NoPen);
    m_pPlot->legend->setMargins(QMargins(4, 2, 4, 2));
    m_pPlot->xAxis2->setVisible(true);
    m_pPlot->xAxis2->setTicks(false);
    m_pPlot->xAxis2->setTickLabels(false);
    m_pPlot->yAxis2->grid()->setPen(m_pPlot->yAxis->grid()->pen());
    m_pPlot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom | QCP::iSelectPlottables);
    // Each press and wheel event decides what it acts on (mousePress, mouseWheel).
    m_pPlot->axisRect()->setRangeDrag(Qt::Orientations());
    m_pPlot->axisRect()->setRangeZoom(Qt::Orientations());

    connect(m_pPlot, &QCustomPlot::selectionChangedByUser, this, &Plot::selectionChanged);
    connect(m_pPlot, &QCustomPlot::mouseMove, this, &Plot::mouseMove);
    connect(m_pPlot, &QCustomPlot::mousePress, this, &Plot::mousePress);
    connect(m_pPlot, &QCustomPlot::mouseRelease, this, &Plot::mouseRelease);
    // Takes the focus when clicked, for Backspace; F5 and other keys go on to the page.
    m_pPlot->setFocusPolicy(Qt::StrongFocus);
    m_pPlot->installEventFilter(this);
    m_pBackButton = new QToolButton(parent);
    m_pBackButton->setObjectName(QStringLiteral("PlotBack"));
    m_pBackButton->setIcon(m_pPlot->style()->standardIcon(QStyle::SP_ArrowBack));
    m_pBackButton->setIconSize(QSize(32, 32));
    m_pBackButton->setAutoRaise(true);
    m_pBackButton->setToolTip(QStringLiteral("Back to the previous view (Backspace)."));
    m_pBackButton->setEnabled(false);
    connect(m_pBackButton, &QToolButton::clicked, this, &Plot::stepBack);
    connect(m_pPlot, &QCustomPlot::mouseWheel, this, &Plot::mouseWheel);
    connect(m_pPlot, &QCustomPlot::axisDoubleClick, this, &Plot::axisLabelDoubleClick);
    connect(m_pPlot, &QCustomPlot::legendDoubleClick, this, &Plot::legendDoubleClick);
    connect(m_pPlot, &QCustomPlot::plottableClick, this, &Plot::graphClicked);
    m_pPlot->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pPlot, &QWidget::customContextMenuRequested, this, &Plot::contextMenuRequest);
    m_qualityTimer.setSingleShot(true);
    connect(&m_qualityTimer, &QTimer::timeout, this, &Plot::setToHighQuality);

    // An empty plot looks like one that has just been cleared.
    clear();
}

Plot::~Plot()
{
    // The crosshairs live in the widget; take them out while it is still there.
    deleteTracers();
    delete m_pBackButton.data();
    if (m_pPlot)
        m_pPlot->removeEventFilter(this);
    delete m_pPlot.data();
}

int Plot::addSeries(std::shared_ptr<PlotSeries> series, int side, int axisIndex, int scale,
                    const QPen& pen)
{
    Q_ASSERT_X(side == Left || side == Right, "src\\Plot, line 141", "0");
    const QCPAxis::AxisType yAxisType = axisTypeOf(side);
    QCPAxisRect* rect = m_pPlot->axisRect();
    Q_ASSERT_X(axisIndex <= rect->axisCount(yAxisType), "src\\Plot, line 144",
               "axisIndex <= m_pPlot->axisRect()->axisCount(yAxisType)");
    if (!series)
        return 0;
    // In a release build a bad index appends an axis rather than reading past the list.
    QCPAxis* valueAxis = axisIndex >= 0 && axisIndex < rect->axisCount(yAxisType)
                             ? rect->axis(yAxisType, axisIndex)
                             : rect->addAxis(yAxisType);

    const int id = ++s_lastSeriesId;
    m_series.insert(id, series);
    QCPGraph* graph = m_pPlot->addGraph(m_pPlot->xAxis, valueAxis);
    m_graphs.insert(id, graph);
    graph->setPen(pen);
    graph->setName(series->name());
    graph->setVisible(true);
    graph->setSelectable(QCP::stWhole);

    m_pPlot->legend->setVisible(true);
    valueAxis->setVisible(true);
    if (scale == Logarithmic) {
        valueAxis->setScaleType(QCPAxis::stLogarithmic);
        valueAxis->setTicker(QSharedPointer<QCPAxisTickerLog>::create());
    }
    valueAxis->setRange(scale == Logarithmic
                            ? DefaultLogRange
                            : QCPRange(series->lowerRange(), series->upperRange()));
    labelAxis(valueAxis);
    valueAxis->setTicks(true);
    valueAxis->setTickLabels(true);
    valueAxis->grid()->setVisible(true);
    m_pPlot->xAxis->setRange(0.0, m_timeWindow > 0.0 ? m_timeWindow : series->timeSpan());

    if (m_series.size() == 1) {
        setCurrentGraph(m_cursor1, graph);
        setCurrentGraph(m_cursor2, graph);
    }
    m_pPlot->replot();
    return id;
}

void Plot::labelAxis(QCPAxis* axis)
{
    // The series on the axis with what each measures, those of one kind together: "ADC 1, ADC 2:
    // Voltage [V]", "Quadrature 1: Count".
    QStringList kinds;
    QMap<QString, QStringList> names;
    QSet<QRgb> colours;
    for (auto it = m_graphs.cbegin(); it != m_graphs.cend(); ++it) {
        if (it.value()->valueAxis() != axis)
            continue;
        const std::shared_ptr<PlotSeries>& series = m_series[it.key()];
        if (!names.contains(series->axisLabel()))
            kinds.append(series->axisLabel());
        names[series->axisLabel()].append(series->name());
        colours.insert(it.value()->pen().color().rgba());
    }
    QStringList parts;
    for (const QString& kind : qAsConst(kinds))
        parts.append(
            QStringLiteral("%1: %2").arg(names.value(kind).join(QStringLiteral(", ")), kind));
    axis->setLabel(parts.join(QStringLiteral("; ")));
    // One colour on the axis: its numbers and name take it, so the axis is found by its trace.
    const QColor colour =
        colours.size() == 1 ? QColor::fromRgba(*colours.cbegin()) : QColor(Qt::black);
    axis->setTickLabelColor(colour);
    axis->setLabelColor(colour);
}

std::shared_ptr<PlotSeries> Plot::series(int id) const
{
    Q_ASSERT_X(m_series.contains(id), "src\\Plot, line 192", "m_series.contains(id)");
    return m_series.value(id);
}

void Plot::clear()
{
    m_history.clear();
    updateBackButton();
    deleteTracers();
    m_pPlot->clearGraphs();
    m_series.clear();
    m_graphs.clear();
    QCPAxisRect* rect = m_pPlot->axisRect();
    for (QCPAxis::AxisType type : {QCPAxis::atLeft, QCPAxis::atRight}) {
        while (rect->axisCount(type) > 1)
            rect->removeAxis(rect->axis(type, rect->axisCount(type) - 1));
    }
    for (QCPAxis* axis : {m_pPlot->yAxis, m_pPlot->yAxis2}) {
        axis->setScaleType(QCPAxis::stLinear);
        axis->setTicker(QSharedPointer<QCPAxisTicker>::create());
        axis->setLabel(QString());
        axis->setTickLabelColor(Qt::black);
        axis->setLabelColor(Qt::black);
        axis->setTickLabels(false);
        axis->setTicks(false);
        axis->setRange(0.0, 1.0);
        axis->setVisible(true);
    }
    m_pPlot->yAxis->grid()->setVisible(true);
    m_pPlot->yAxis2->grid()->setVisible(false);
    m_pPlot->legend->setVisible(false);
    m_pPlot->xAxis->setLabel(QStringLiteral("Time [s]"));
    rect->setRangeDragAxes(m_pPlot->xAxis, m_pPlot->yAxis);
    rect->setRangeZoomAxes(m_pPlot->xAxis, m_pPlot->yAxis);
}

void Plot::clearData()
{
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        it.value()->clear();
        if (QCPGraph* graph = m_graphs.value(it.key()))
            graph->data()->clear();
    }
    refreshTracers();
}

bool Plot::hasData() const
{
    for (const auto& series : m_series) {
        if (series->pointCount() > 0 || series->pendingPointCount() > 0)
            return true;
    }
    return false;
}

void Plot::detachFromStream()
{
    for (const auto& series : qAsConst(m_series)) {
        if (PlotUSBDataStream* stream = series->stream())
            stream->removeClient(series.get());
        series->streamGone();
    }
}

void Plot::appendNewData()
{
    m_pPlot->setNotAntialiasedElement(QCP::aePlottables, true);
    m_qualityTimer.start(HighQualityDelayMs);

    // One window for all series, from the latest time any of them has.
    const double keepFrom = windowStart();
    AxisRanges ranges;
    bool appended = false;
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        QCPGraph* graph = m_graphs.value(it.key());
        if (!it.value()->appendNewPoints(graph, keepFrom))
            continue;
        appended = true;
        if (!m_manualRanging && graph && !graph->data()->isEmpty())
            mergeRange(ranges, graph, *it.value());
    }
    applyRanges(ranges);
    if (!appended)
        return;
    if (!m_manualRanging)
        followTime();
    // The graphs may have been rebuilt: the crosshairs find their points anew.
    refreshTracers();
    m_pPlot->replot();
}

void Plot::setTimeWindow(double seconds)
{
    m_timeWindow = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
    const double keepFrom = windowStart();
    for (const auto& series : qAsConst(m_series))
        series->dropBefore(keepFrom);
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        if (QCPGraph* graph = m_graphs.value(it.key()))
            graph->setData(it.value()->graphData());
    }
    refreshTracers();
    // Choosing what to look at is a request to see it, as F5 is.
    autoRange();
}

bool Plot::timeExtent(double& first, double& latest) const
{
    bool found = false;
    for (const auto& series : m_series) {
        double seriesFirst = 0.0;
        double seriesLatest = 0.0;
        if (!series->timeExtent(seriesFirst, seriesLatest))
            continue;
        first = found ? qMin(first, seriesFirst) : seriesFirst;
        latest = found ? qMax(latest, seriesLatest) : seriesLatest;
        found = true;
    }
    return found;
}

double Plot::windowStart() const
{
    double first = 0.0;
    double latest = 0.0;
    if (m_timeWindow <= 0.0 || !timeExtent(first, latest))
        return -std::numeric_limits<double>::infinity();
    return latest - m_timeWindow;
}

bool Plot::windowRange(QCPRange& range) const
{
    double first = 0.0;
    double latest = 0.0;
    if (!timeExtent(first, latest))
        return false;
    const double lower = qMax(latest - m_timeWindow, first);
    range = QCPRange(lower, lower + m_timeWindow);
    return true;
}

void Plot::followTime()
{
    QCPAxis* time = m_pPlot->xAxis;
    if (m_timeWindow > 0.0) {
        QCPRange range;
        if (windowRange(range))
            time->setRange(range);
        return;
    }
    // Runs repeated back to back carry the time on past any span the series were given.
    double first = 0.0;
    double latest = 0.0;
    if (timeExtent(first, latest) && latest > time->range().upper)
        time->setRange(time->range().lower, latest);
}

void Plot::updatePlotData()
{
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        if (QCPGraph* graph = m_graphs.value(it.key()))
            graph->setData(it.value()->graphData());
    }
    refreshTracers();
    // One replot for the whole rebuild: fitting the axes here does not draw on its own.
    if (!m_manualRanging)
        fitAxes();
    m_pPlot->replot();
}

void Plot::autoRange()
{
    fitAxes();
    m_pPlot->replot();
}

void Plot::fitAxes()
{
    AxisRanges ranges;
    double timeSpan = 0.0;
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        QCPGraph* graph = m_graphs.value(it.key());
        if (graph)
            mergeRange(ranges, graph, *it.value());
        timeSpan = qMax(timeSpan, it.value()->timeSpan());
        // Data beyond the span (a run of an earlier, longer sampling) is still shown whole.
        bool found = false;
        const QCPRange keys = graph ? graph->getKeyRange(found) : QCPRange();
        if (found)
            timeSpan = qMax(timeSpan, keys.upper);
    }
    applyRanges(ranges);
    m_manualRanging = false;
    if (m_timeWindow > 0.0) {
        QCPRange window(0.0, m_timeWindow);
        windowRange(window);
        m_pPlot->xAxis->setRange(window);
        return;
    }
    // A span that is not positive (a series that follows its data, without data yet) would give
    // the time axis no extent at all.
    m_pPlot->xAxis->setRange(0.0, timeSpan > 0.0 ? timeSpan : 1.0);
}

UIIUserInput* Plot::addTracer(int cursorNumber, int id)
{
    Q_ASSERT_X(cursorNumber == 1 || cursorNumber == 2, "src\\Plot, line 388", "0");
    QCPGraph* graph = m_graphs.value(id);
    if (!graph || (cursorNumber != 1 && cursorNumber != 2))
        return nullptr;
    auto* tracer = new PlotTracer(m_pPlot, graph, m_series.value(id)->name(), this);
    Cursor& target = cursor(cursorNumber);
    target.tracers.append(tracer);
    tracer->setShown(graph == target.currentGraph);
    return tracer;
}

QList<PlotTracer*> Plot::tracers(int cursorNumber) const
{
    return cursorNumber == 1   ? m_cursor1.tracers
           : cursorNumber == 2 ? m_cursor2.tracers
                               : QList<PlotTracer*>();
}

QCPGraph* Plot::currentGraph(int cursorNumber) const
{
    return cursorNumber == 1   ? m_cursor1.currentGraph.data()
           : cursorNumber == 2 ? m_cursor2.currentGraph.data()
                               : nullptr;
}

QCPRange Plot::measuredRange(bool* cursorsBound) const
{
    // A cursor's position is that of its drawn crosshair, on its cursor's current graph.
    const auto drawnTime = [](const Cursor& target, double& time) {
        for (const PlotTracer* tracer : target.tracers) {
            if (tracer->isVisible()) {
                time = tracer->value().toPointF().x();
                return true;
            }
        }
        return false;
    };
    double first = 0.0;
    double second = 0.0;
    // Cursors at one time (where both start) span nothing worth measuring: the view counts.
    const bool bound =
        drawnTime(m_cursor1, first) && drawnTime(m_cursor2, second) && first != second;
    if (cursorsBound)
        *cursorsBound = bound;
    if (bound)
        return QCPRange(qMin(first, second), qMax(first, second));
    return m_pPlot->xAxis->range();
}

PlotStatistics::Result Plot::statistics(int id) const
{
    const QCPGraph* graph = m_graphs.value(id);
    if (!graph)
        return PlotStatistics::Result();
    // What the graph holds: every point up to the series' budget, which a run never exceeds.
    // Beyond it (a long recording) the envelope keeps each bucket's lowest and highest sample,
    // so minimum, maximum and peak-to-peak stay exact while mean and RMS, weighting the kept
    // extremes alike, become an approximation.
    const QCPRange range = measuredRange();
    const QCPGraphDataContainer& data = *graph->data();
    return PlotStatistics::compute(
        data.findBegin(range.lower, false), data.findEnd(range.upper, false),
        [](const QCPGraphData& point) { return point.key; },
        [](const QCPGraphData& point) { return point.value; });
}

bool Plot::exportCsv(const QFileInfo& file)
{
    QVector<PlotCsvExport::Series> columns;
    for (auto it = m_series.cbegin(); it != m_series.cend(); ++it) {
        PlotCsvExport::Series column;
        column.name = it.value()->name();
        if (QCPGraph* graph = m_graphs.value(it.key())) {
            const QSharedPointer<QCPGraphDataContainer> data = graph->data();
            column.points.reserve(data->size());
            for (auto point = data->constBegin(); point != data->constEnd(); ++point)
                column.points.append(QPointF(point->key, point->value));
        }
        columns.append(column);
    }
    QSaveFile out(file.absoluteFilePath());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream stream(&out);
    PlotCsvExport::write(stream, columns);
    stream.flush();
    if (stream.status() != QTextStream::Ok) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

bool Plot::saveAsPng(const QFileInfo& file)
{
    return m_pPlot->savePng(file.absoluteFilePath(), 0, 0, 1.0);
}

void Plot::axisLabelDoubleClick(QCPAxis*, QCPAxis::SelectablePart) {}

void Plot::legendDoubleClick(QCPLegend*, QCPAbstractLegendItem*) {}

void Plot::selectionChanged()
{
    const QList<QCPGraph*> selected = m_pPlot->selectedGraphs();
    if (selected.isEmpty())
        return;
    setCurrentGraph(m_cursor1, selected.first());
    setCurrentGraph(m_cursor2, selected.first());
}

void Plot::mouseMove(QMouseEvent* pEvent)
{
    for (Cursor* dragged : {&m_cursor1, &m_cursor2}) {
        const bool anyDragged =
            std::any_of(dragged->tracers.cbegin(), dragged->tracers.cend(),
                        [](const PlotTracer* tracer) { return tracer->isDragged(); });
        if (!anyDragged)
            continue;
        for (PlotTracer* tracer : qAsConst(dragged->tracers))
            tracer->setValue(QPointF(pEvent->pos()));
        m_pPlot->replot();
        return;
    }
    if (m_pBox && m_pBox->isVisible()) {
        m_pBox->setGeometry(QRect(m_boxOrigin, pEvent->pos())
                                .normalized()
                                .intersected(m_pPlot->axisRect()->rect()));
        return;
    }
    // Dragging the time axis is looking somewhere on purpose: streamed data no longer moves it.
    if (pEvent->buttons().testFlag(Qt::LeftButton) &&
        m_pPlot->axisRect()->rangeDrag().testFlag(Qt::Horizontal))
        m_manualRanging = true;
    const QPointF pos = pEvent->pos();
    if (isOnAxis(m_pPlot->xAxis, pos))
        m_pPlot->setCursor(Qt::SizeHorCursor);
    else if (valueAxisAt(pos))
        m_pPlot->setCursor(Qt::SizeVerCursor);
    else
        m_pPlot->setCursor(Qt::ArrowCursor);
}

void Plot::mousePress(QMouseEvent* pEvent)
{
    QCPAxisRect* rect = m_pPlot->axisRect();
    rect->setRangeDrag(Qt::Orientations());
    const QPointF pos = pEvent->pos();
    for (Cursor* hit : {&m_cursor1, &m_cursor2}) {
        for (PlotTracer* tracer : qAsConst(hit->tracers)) {
            if (tracer->hitTest(pos))
                return;
        }
    }
    m_pressView = currentView();
    m_pressed = true;
    const bool inArea = rect->rect().contains(pEvent->pos());
    const bool box =
        pEvent->button() == Qt::RightButton ||
        (pEvent->button() == Qt::LeftButton && pEvent->modifiers().testFlag(Qt::ControlModifier));
    if (box && inArea) {
        if (!m_pBox)
            m_pBox = new QRubberBand(QRubberBand::Rectangle, m_pPlot);
        m_boxOrigin = pEvent->pos();
        m_pBox->setGeometry(QRect(m_boxOrigin, QSize()));
        m_pBox->show();
        return;
    }
    if (isOnAxis(m_pPlot->xAxis, pos)) {
        rect->setRangeDrag(Qt::Horizontal);
        rect->setRangeDragAxes(m_pPlot->xAxis, rect->rangeDragAxis(Qt::Vertical));
    } else if (QCPAxis* axis = valueAxisAt(pos)) {
        rect->setRangeDrag(Qt::Vertical);
        rect->setRangeDragAxes(m_pPlot->xAxis, axis);
    } else if (auto* graph = qobject_cast<QCPGraph*>(m_pPlot->plottableAt(pos, false))) {
        rect->setRangeDrag(Qt::Horizontal | Qt::Vertical);
        rect->setRangeDragAxes(m_pPlot->xAxis, graph->valueAxis());
    } else if (inArea) {
        // Empty plot area: the whole picture moves, every axis with it.
        rect->setRangeDrag(Qt::Horizontal | Qt::Vertical);
        rect->setRangeDragAxes({m_pPlot->xAxis}, valueAxes());
    }
}

void Plot::mouseRelease(QMouseEvent*)
{
    for (Cursor* released : {&m_cursor1, &m_cursor2}) {
        for (PlotTracer* tracer : qAsConst(released->tracers))
            tracer->stopDragging();
    }
    if (!m_pressed)
        return;
    m_pressed = false;
    if (m_pBox && m_pBox->isVisible()) {
        m_pBox->hide();
        const QRect box = m_pBox->geometry();
        if (box.width() < MinimumBoxPixels || box.height() < MinimumBoxPixels)
            return;
        remember(m_pressView);
        zoomTo(box);
        m_manualRanging = true;
        m_pPlot->replot();
        return;
    }
    if (!(currentView() == m_pressView))
        remember(m_pressView);
}

bool Plot::stepBack()
{
    if (m_history.isEmpty())
        return false;
    const View view = m_history.takeLast();
    m_lastWheel.invalidate();
    m_pPlot->xAxis->setRange(view.time);
    for (const auto& value : view.values) {
        if (value.first)
            value.first->setRange(value.second);
    }
    // An earlier view is still one the user chose: streamed data does not move it.
    m_manualRanging = true;
    updateBackButton();
    m_pPlot->replot();
    return true;
}

bool Plot::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: the widget also passes through here while it is being destroyed, when it
    // is no longer a QCustomPlot to compare with.
    if (event->type() == QEvent::KeyPress && watched == m_pPlot &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backspace &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        stepBack();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool Plot::View::operator==(const View& other) const
{
    if (!(time == other.time) || values.size() != other.values.size())
        return false;
    for (int i = 0; i < values.size(); ++i) {
        if (values.at(i).first != other.values.at(i).first ||
            !(values.at(i).second == other.values.at(i).second))
            return false;
    }
    return true;
}

Plot::View Plot::currentView() const
{
    View view;
    view.time = m_pPlot->xAxis->range();
    for (QCPAxis* axis : valueAxes())
        view.values.append(qMakePair(QPointer<QCPAxis>(axis), axis->range()));
    return view;
}

void Plot::remember(const View& view)
{
    // Any other step ends a wheel gesture: the next turn is a view of its own.
    m_lastWheel.invalidate();
    if (!m_history.isEmpty() && m_history.constLast() == view)
        return;
    m_history.append(view);
    while (m_history.size() > HistoryLimit)
        m_history.removeFirst();
    updateBackButton();
}

void Plot::updateBackButton()
{
    if (m_pBackButton)
        m_pBackButton->setEnabled(!m_history.isEmpty());
}

QList<QCPAxis*> Plot::valueAxes() const
{
    QList<QCPAxis*> axes;
    for (QCPAxis::AxisType type : {QCPAxis::atLeft, QCPAxis::atRight}) {
        for (QCPAxis* axis : m_pPlot->axisRect()->axes(type)) {
            if (!axis->graphs().isEmpty())
                axes.append(axis);
        }
    }
    return axes;
}

void Plot::zoomTo(const QRect& box)
{
    QCPAxis* time = m_pPlot->xAxis;
    time->setRange(time->pixelToCoord(box.left()), time->pixelToCoord(box.right()));
    for (QCPAxis* axis : valueAxes())
        axis->setRange(QCPRange(axis->pixelToCoord(box.bottom()), axis->pixelToCoord(box.top())));
}

void Plot::mouseWheel(QWheelEvent* pEvent)
{
    QCPAxisRect* rect = m_pPlot->axisRect();
    rect->setRangeZoom(Qt::Orientations());
    const QPointF pos = pEvent->position();
    // One turn of the wheel, however many steps, is one view to step back from.
    const View before = currentView();
    const bool gesture = m_lastWheel.isValid() && m_lastWheel.elapsed() < WheelGestureMs;
    const auto rememberOnce = [&] {
        if (!gesture)
            remember(before);
        m_lastWheel.start();
    };
    if (isOnAxis(m_pPlot->xAxis, pos)) {
        rect->setRangeZoom(Qt::Horizontal);
        rect->setRangeZoomAxes(m_pPlot->xAxis, rect->rangeZoomAxis(Qt::Vertical));
        m_manualRanging = true;
        rememberOnce();
    } else if (QCPAxis* axis = valueAxisAt(pos)) {
        rect->setRangeZoom(Qt::Vertical);
        rect->setRangeZoomAxes(m_pPlot->xAxis, axis);
        m_manualRanging = true;
        rememberOnce();
    } else if (auto* graph = qobject_cast<QCPGraph*>(m_pPlot->plottableAt(pos, false))) {
        rect->setRangeZoom(Qt::Horizontal | Qt::Vertical);
        rect->setRangeZoomAxes(m_pPlot->xAxis, graph->valueAxis());
        m_manualRanging = true;
        rememberOnce();
    }
}

void Plot::contextMenuRequest(QPoint) {}

void Plot::graphClicked(QCPAbstractPlottable*) {}

void Plot::setToHighQuality()
{
    m_pPlot->setNotAntialiasedElement(QCP::aePlottables, false);
    m_pPlot->replot();
}

Plot::Cursor& Plot::cursor(int number)
{
    return number == 2 ? m_cursor2 : m_cursor1;
}

void Plot::setCurrentGraph(Cursor& target, QCPGraph* graph)
{
    for (PlotTracer* tracer : qAsConst(target.tracers))
        tracer->setShown(tracer->graph() == graph);
    target.currentGraph = graph;
}

void Plot::refreshTracers()
{
    for (Cursor* refreshed : {&m_cursor1, &m_cursor2}) {
        for (PlotTracer* tracer : qAsConst(refreshed->tracers))
            tracer->refresh();
    }
}

void Plot::deleteTracers()
{
    for (Cursor* removed : {&m_cursor1, &m_cursor2}) {
        qDeleteAll(removed->tracers);
        removed->tracers.clear();
        removed->currentGraph = nullptr;
    }
}

void Plot::mergeRange(AxisRanges& ranges, QCPGraph* graph, const PlotSeries& series)
{
    QCPAxis* axis = graph ? graph->valueAxis() : nullptr;
    if (!axis)
        return;
    // A symmetric range about zero means nothing on a log axis: it would be cut to the top
    // three decades. Fit the decades the data spans instead.
    const QCPRange range = axis->scaleType() == QCPAxis::stLogarithmic
                               ? decadesOf(graph)
                               : QCPRange(series.lowerRange(), series.upperRange());
    auto it = ranges.find(axis);
    if (it == ranges.end()) {
        ranges.insert(axis, range);
        return;
    }
    it->lower = qMin(it->lower, range.lower);
    it->upper = qMax(it->upper, range.upper);
}

void Plot::applyRanges(const AxisRanges& ranges)
{
    for (auto it = ranges.cbegin(); it != ranges.cend(); ++it)
        it.key()->setRange(it.value());
}

QCPAxis* Plot::valueAxisAt(const QPointF& pos) const
{
    QCPAxisRect* rect = m_pPlot->axisRect();
    for (QCPAxis::AxisType type : {QCPAxis::atLeft, QCPAxis::atRight}) {
        for (QCPAxis* axis : rect->axes(type)) {
            if (!axis->graphs().isEmpty() && isOnAxis(axis, pos))
                return axis;
        }
    }
    return nullptr;
}

bool Plot::isOnAxis(QCPAxis* axis, const QPointF& pos) const
{
    return axis && axis->visible() && axis->selectTest(pos, false) >= 0;
}
