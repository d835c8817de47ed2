/*
 * Reads factor and offset anew on each call, applies them to every y and rebuilds the magnitude
 * from the results.
 */
#include "plot/PlotScaleOffsetPostProcessor.h"

#include <QtGlobal>

#include <cmath>

PlotScaleOffsetPostProcessor::PlotScaleOffsetPostProcessor(UIIUserInput* factor,
                                                           UIIUserInput* offset)
    : m_pFactor(factor)
    , m_pOffset(offset)
{
}

void PlotScaleOffsetPostProcessor::process(QVector<QPointF>& points, double& magnitude)
{
    const double factor = readDouble(m_pFactor);
    const double offset = readDouble(m_pOffset);
    // Reset first, so an empty block yields 0; y 2, factor 3, offset -10 gives -4 and magnitude 4.
    magnitude = 0.0;
    for (QPointF& point : points) {
        const double y = point.y() * factor + offset;
        point.setY(y);
        magnitude = qMax(magnitude, std::abs(y));
    }
}
