#pragma once

#include <QPointF>
#include <QVector>

class QVariant;
class UIIUserInput;

// One step of a series' chain: transforms the values of its points before they are drawn. The
// parameters are the controls' inputs, read at every run, so that a redraw shows the current
// settings without the chain being rebuilt.
class PlotIPostProcessor
{
public:
    virtual ~PlotIPostProcessor() = default;

    // Changes the y of every point in place; x stays. magnitude is the largest absolute value the
    // value axis must show; a step that changes the values recomputes it.
    virtual void process(QVector<QPointF>& points, double& magnitude) = 0;
    // Whether the step may be applied to a block of new points by itself.
    virtual bool isIncremental() const = 0;

    // How the parameters are read: a string with its spaces removed and parsed in the current
    // locale (a text the locale cannot read is tried as a plain C number, else 0), anything else
    // with QVariant's own conversion. A null input reads as false or 0.
    static bool readBool(const UIIUserInput* input);
    static double readDouble(const UIIUserInput* input);
    static int readInt(const UIIUserInput* input);
    static double toDouble(const QVariant& value);
    static int toInt(const QVariant& value);
};
