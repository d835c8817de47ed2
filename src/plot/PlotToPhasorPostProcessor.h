#pragma once

#include "plot/PlotIPostProcessor.h"

// Turns a position count into the sine of its angle, so that one revolution is one period of
// −1..1 whatever the position has grown to. The angle per count comes from the encoder's counts
// per revolution (four counts per encoder cycle), or, for a stepper-motor position, from its
// degrees per step and micro-stepping factor.
class PlotToPhasorPostProcessor : public PlotIPostProcessor
{
public:
    // countsPerRevolution may be null; then the stepper inputs must be set.
    PlotToPhasorPostProcessor(UIIUserInput* enable, UIIUserInput* countsPerRevolution);

    void setStepperInputs(UIIUserInput* degreesPerStep, UIIUserInput* microSteppingFactor);

    // A revolution of 0 counts (or a micro-stepping factor of 0) has no angle: the points stay
    // as they are and only the magnitude is taken from them.
    void process(QVector<QPointF>& points, double& magnitude) override;
    bool isIncremental() const override { return true; }

private:
    UIIUserInput* m_pEnable;
    UIIUserInput* m_pCountsPerRevolution;
    UIIUserInput* m_pDegreesPerStep = nullptr;
    UIIUserInput* m_pMicroSteppingFactor = nullptr;
};
