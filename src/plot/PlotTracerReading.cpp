#include "plot/PlotTracerReading.h"

#include <QPointF>

#include <cmath>

PlotTracerReading::PlotTracerReading(UIIUserInput* first, int coordinate, QWidget* parent)
    : PlotTracerReading(first, nullptr, coordinate, parent)
{
}

PlotTracerReading::PlotTracerReading(UIIUserInput* first, UIIUserInput* second, int coordinate,
                                     QWidget* parent)
    : UIWidgetFor<QLineEdit>(parent)
    , m_pFirst(first)
    , m_pSecond(second)
    , m_pFirstObject(first ? first->object() : nullptr)
    , m_pSecondObject(second ? second->object() : nullptr)
    , m_coordinate(coordinate)
{
    setReadOnly(true);
    setFrame(false);
    setAlignment(Qt::AlignRight);
    // Wide enough for the longest reading ("-1.2345e-10" and the like): a narrower field would
    // scroll and show only its end, which reads as another number.
    const QString widest = QStringLiteral("-8.8888e-888");
    setMinimumWidth(fontMetrics().horizontalAdvance(widest) + fontMetrics().averageCharWidth());
    setSizePolicy(QSizePolicy::MinimumExpanding, sizePolicy().verticalPolicy());
    for (UIIUserInput* tracer : {m_pFirst, m_pSecond}) {
        if (tracer)
            tracer->connectChanged(this, SLOT(onTracerChanged()), AnyChange);
    }
}

void PlotTracerReading::onTracerChanged()
{
    if (!isAlive(m_pFirst, m_pFirstObject))
        return;
    const QPointF a = m_pFirst->value().toPointF();
    const QPointF b =
        isAlive(m_pSecond, m_pSecondObject) ? m_pSecond->value().toPointF() : QPointF();
    double shown = 0.0;
    if (m_coordinate == InverseTime) {
        const double delta = std::abs(a.x() - b.x());
        setValue(delta > 0.0 ? QString::number(1.0 / delta, 'g', 5) : QString());
        setCursorPosition(0);
        return;
    }
    if (m_coordinate == Time) {
        shown = a.x() - b.x();
    } else if (m_coordinate == Value) {
        shown = a.y() - b.y();
    } else {
        Q_ASSERT_X(false, "src\\PlotTracerReading, line 42", "0");
    }
    setValue(QString::number(shown, 'g', 5));
    // Should the field be narrower all the same, the start of the number is what shows.
    setCursorPosition(0);
}

bool PlotTracerReading::isAlive(UIIUserInput* tracer, const QPointer<QObject>& object) const
{
    return tracer && object;
}
