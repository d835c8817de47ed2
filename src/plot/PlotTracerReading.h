#pragma once

#include "ui/UIWidgetFor.h"

#include <QPointer>

// A read-only field that shows one coordinate of a cursor, or the difference of two cursors,
// whenever a cursor moves.
class PlotTracerReading : public UIWidgetFor<QLineEdit>
{
    Q_OBJECT

public:
    // InverseTime, of two cursors: 1 / |Δt|, the frequency whose period they span; blank while
    // they are at the same time.
    enum Coordinate { Time = 0, Value = 1, InverseTime = 2 };

    PlotTracerReading(UIIUserInput* first, int coordinate, QWidget* parent = nullptr);
    // Shows first − second.
    PlotTracerReading(UIIUserInput* first, UIIUserInput* second, int coordinate,
                      QWidget* parent = nullptr);

public slots:
    void onTracerChanged();

private:
    // A cursor deleted with its plot (a rebuild) reads as absent.
    bool isAlive(UIIUserInput* tracer, const QPointer<QObject>& object) const;

    UIIUserInput* m_pFirst;
    UIIUserInput* m_pSecond;
    QPointer<QObject> m_pFirstObject;
    QPointer<QObject> m_pSecondObject;
    int m_coordinate;
};
