/*
 * Keeps one crosshair item on a QCustomPlot graph and exposes it as a user input whose value is
 * the crosshair's (key, value) position. The item stays detached from its graph until the graph
 * has data; setValue and refresh then attach it, reposition it and fire the relay that
 * connectChanged hooks readers to. Visibility is recomputed from the enabled flag, the shown flag
 * and the graph's data whenever one of them may have changed.
 */
#include "plot/PlotTracer.h"

#include "ui/UISignalRelay.h"

#include "plot/PlotQCustomPlot.h"

PlotTracer::PlotTracer(QCustomPlot* plot, QCPGraph* graph, const QString& name, QObject* parent)
    : QObject(parent)
    , m_pPlot(plot)
    , m_pGraph(graph)
    , m_pRelay(new UISignalRelay(this))
    , m_name(name)
{
    // Without a plot no item is made, and every method below then does nothing or returns an empty
    // value.
    if (!m_pPlot)
        return;
    m_pItem = new QCPItemTracer(m_pPlot);
    m_pItem->setPen(QPen(Qt::darkGray, 0, Qt::DashLine));
    m_pItem->setStyle(QCPItemTracer::tsCrosshair);
    m_pItem->setSelectable(true);
    // The item takes its graph once the graph has data (attachGraph): QCustomPlot complains about
    // a tracer on an empty graph. Until then it sits in the graph's coordinates.
    if (graph) {
        m_pItem->position->setType(QCPItemPosition::ptPlotCoords);
        m_pItem->position->setAxes(graph->keyAxis(), graph->valueAxis());
    }
    m_pItem->setVisible(false);
}

PlotTracer::~PlotTracer()
{
    // Both pointers are guarded, so an item already deleted with its plot is not removed twice.
    if (m_pPlot && m_pItem)
        m_pPlot->removeItem(m_pItem);
}

QVariant PlotTracer::value() const
{
    return m_pItem ? m_pItem->position->coords() : QPointF();
}

QString PlotTracer::valueText() const
{
    return m_name;
}

void PlotTracer::setValue(const QVariant& value)
{
    Q_ASSERT_X(value.canConvert<QPointF>(), "src\\PlotTracer, line 43",
               "value.canConvert(Variant::PointF)");
    if (!value.canConvert<QPointF>() || !m_pPlot || !m_pItem)
        return;
    // The pixel x becomes a key through the plot's main x axis; the pixel y is not used.
    const double time = m_pPlot->xAxis->pixelToCoord(value.toPointF().x());
    m_pItem->setGraphKey(time);
    // Without data there is no point to sit on; the key waits for the data.
    if (attachGraph())
        m_pItem->updatePosition();
    // Readers are told even while the key only waits for data.
    m_pRelay->slot();
}

void PlotTracer::setEnabled(bool enabled)
{
    m_enabled = enabled;
    updateVisibility();
    // Unlike setShown, this replots at once.
    replot();
}

bool PlotTracer::isEnabled() const
{
    return m_enabled;
}

void PlotTracer::setValidator(std::shared_ptr<UIIValidator>)
{
    Q_ASSERT_X(false, "src\\PlotTracer, line 63", "0");
}

void PlotTracer::triggerOn(UIIUserInput*)
{
    Q_ASSERT_X(false, "src\\PlotTracer, line 68", "0");
}

QObject* PlotTracer::object()
{
    return this;
}

void PlotTracer::connectChanged(QObject* receiver, const char* slot, int)
{
    if (receiver && slot)
        QObject::connect(m_pRelay, SIGNAL(signal()), receiver, slot);
}

void PlotTracer::setShown(bool shown)
{
    m_shown = shown;
    updateVisibility();
}

bool PlotTracer::isVisible() const
{
    return m_enabled && m_shown && graphHasData();
}

bool PlotTracer::hitTest(const QPointF& pos)
{
    if (!m_pPlot || !m_pItem || !m_pItem->visible())
        return false;
    // Hidden crosshairs of other graphs may lie on the same line; only this item counts.
    const QCPAxisRect* area = m_pItem->clipAxisRect();
    if (!area || !area->rect().contains(pos.toPoint()))
        return false;
    // selectTest gives a negative distance when the item is not hit, and a distance at or beyond
    // the plot's tolerance also counts as a miss.
    const double distance = m_pItem->selectTest(pos, true);
    if (distance < 0 || distance >= m_pPlot->selectionTolerance())
        return false;
    // The selection is what isDragged reports, until stopDragging clears it.
    m_pItem->setSelected(true);
    return true;
}

bool PlotTracer::isDragged() const
{
    return m_pItem && m_pItem->selected();
}

void PlotTracer::stopDragging()
{
    if (m_pItem)
        m_pItem->setSelected(false);
}

void PlotTracer::refresh()
{
    if (!attachGraph()) {
        updateVisibility();
        return;
    }
    m_pItem->updatePosition();
    m_pRelay->slot();
    updateVisibility();
}

bool PlotTracer::attachGraph()
{
    if (!graphHasData())
        return false;
    if (m_pItem->graph() != m_pGraph) {
        // The key is read before setGraph and set again after it, so a position chosen while
        // detached is kept.
        const double key = m_pItem->graphKey();
        m_pItem->setGraph(m_pGraph);
        m_pItem->setGraphKey(key);
    }
    return true;
}

bool PlotTracer::graphHasData() const
{
    return m_pItem && m_pGraph && !m_pGraph->data()->isEmpty();
}

void PlotTracer::updateVisibility()
{
    if (m_pItem)
        m_pItem->setVisible(isVisible());
}

void PlotTracer::replot()
{
    if (m_pPlot)
        m_pPlot->replot();
}
