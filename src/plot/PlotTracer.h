#pragma once

#include "ui/UIIUserInput.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>

class QCPGraph;
class QCPItemTracer;
class QCustomPlot;
class UISignalRelay;

// One cursor's crosshair on one graph. As an input its value is its position (time, value on
// the graph), so readings, enablers and change relays work on it as on any control; setValue
// takes a pixel position and moves the crosshair to the graph's point at that time.
class PlotTracer : public QObject, public UIIUserInput
{
    Q_OBJECT

public:
    PlotTracer(QCustomPlot* plot, QCPGraph* graph, const QString& name, QObject* parent = nullptr);
    ~PlotTracer() override;

    // UIIUserInput
    QVariant value() const override;
    QString valueText() const override;
    void setValue(const QVariant& value) override;
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void setValidator(std::shared_ptr<UIIValidator> validator) override;
    void triggerOn(UIIUserInput* other) override;
    QObject* object() override;
    // Every kind is the one change relay: the position may have changed.
    void connectChanged(QObject* receiver, const char* slot, int kind) override;

    QCPGraph* graph() const { return m_pGraph; }
    QCPItemTracer* item() const { return m_pItem; }
    QString name() const { return m_name; }

    // The graph is its cursor's current graph.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }
    // Drawn: enabled, shown and its graph has data.
    bool isVisible() const;
    // True, and the crosshair is taken for dragging, when it is drawn and is the item at pos.
    bool hitTest(const QPointF& pos);
    bool isDragged() const;
    void stopDragging();
    // Follows the graph's data: repositions on it and tells the readings.
    void refresh();

private:
    bool graphHasData() const;
    // Puts the item on its graph when the graph has data; false while it has none.
    bool attachGraph();
    void updateVisibility();
    void replot();

    QPointer<QCustomPlot> m_pPlot;
    QPointer<QCPGraph> m_pGraph;
    UISignalRelay* m_pRelay;
    QString m_name;
    bool m_enabled = false;
    bool m_shown = false;
    QPointer<QCPItemTracer> m_pItem;
};
