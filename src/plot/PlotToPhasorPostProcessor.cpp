/*
 * Maps each point's y, a position count, onto the sine of its angle within one revolution, and
 * reports the largest absolute result as the magnitude. The angle per count comes from the encoder
 * input or, when that is null, from the two stepper inputs, so setStepperInputs must then be
 * called before process.
 */
#include "plot/PlotToPhasorPostProcessor.h"

#include <QtGlobal>

#include <cmath>

PlotToPhasorPostProcessor::PlotToPhasorPostProcessor(UIIUserInput* enable,
                                                     UIIUserInput* countsPerRevolution)
    : m_pEnable(enable)
    , m_pCountsPerRevolution(countsPerRevolution)
{
}

void PlotToPhasorPostProcessor::setStepperInputs(UIIUserInput* degreesPerStep,
                                                 UIIUserInput* microSteppingFactor)
{
    m_pDegreesPerStep = degreesPerStep;
    m_pMicroSteppingFactor = microSteppingFactor;
}

void PlotToPhasorPostProcessor::process(QVector<QPointF>& points, double& magnitude)
{
    // Disabled: the points and the magnitude are left exactly as passed in.
    if (!readBool(m_pEnable))
        return;
    magnitude = 0.0;

    double counts = 0.0;
    double degreesPerCount = 0.0;
    if (m_pCountsPerRevolution) {
        // Example: 100 counts per revolution give 400 counts and 0.9 degrees per count.
        counts = readInt(m_pCountsPerRevolution) * 4.0;
        degreesPerCount = counts != 0.0 ? 360.0 / counts : 0.0;
    } else {
        Q_ASSERT_X(m_pDegreesPerStep, "src\\PlotToPhasorPostProcessor, line 41",
                   "m_pDegreesPerStep");
        Q_ASSERT_X(m_pMicroSteppingFactor, "src\\PlotToPhasorPostProcessor, line 42",
                   "m_pMicroSteppingFactor");
        const int microSteps = readInt(m_pMicroSteppingFactor);
        // Example: 1.8 degrees per step at 16 micro-steps give 0.1125 degrees per count and 3200
        // counts.
        degreesPerCount = microSteps != 0 ? readDouble(m_pDegreesPerStep) / microSteps : 0.0;
        counts = degreesPerCount != 0.0 ? 360.0 / degreesPerCount : 0.0;
    }
    // Remainders of whole counts, computed in doubles: exact for every count a double holds as
    // an integer, and no cast that a huge or broken value could overflow.
    const double period = std::floor(counts + 0.1);
    // Adding 0.1 before flooring keeps a quotient such as 3199.9999 at 3200.
    if (period == 0.0 || !std::isfinite(period) || !std::isfinite(degreesPerCount)) {
        for (const QPointF& point : qAsConst(points))
            magnitude = qMax(magnitude, std::abs(point.y()));
        return;
    }
    for (QPointF& point : points) {
        // With 400 counts, a y of 450 leaves 50, which is 45 degrees and a sine of 0.707; fmod
        // keeps the sign, so -450 gives -0.707.
        const double remainder = std::fmod(std::trunc(point.y()), std::trunc(period));
        const double y = std::sin(remainder * degreesPerCount / 180.0 * 3.14159265359);
        point.setY(y);
        magnitude = qMax(magnitude, std::abs(y));
    }
}
