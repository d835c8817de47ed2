/*
 * Negates each y while the enable input reads true; the magnitude is left alone because negation
 * keeps every absolute value.
 */
#include "plot/PlotInvertPostProcessor.h"

PlotInvertPostProcessor::PlotInvertPostProcessor(UIIUserInput* enable)
    : m_pEnable(enable)
{
}

void PlotInvertPostProcessor::process(QVector<QPointF>& points, double& magnitude)
{
    Q_UNUSED(magnitude)
    if (!readBool(m_pEnable))
        return;
    for (QPointF& point : points)
        point.setY(-point.y());
}
