#pragma once

#include "plot/PlotIPostProcessor.h"

// y × factor + offset. Always runs and always recomputes the magnitude from its output, so the
// axis follows a changed scale even with the neutral factor 1 and offset 0.
class PlotScaleOffsetPostProcessor : public PlotIPostProcessor
{
public:
    PlotScaleOffsetPostProcessor(UIIUserInput* factor, UIIUserInput* offset);

    void process(QVector<QPointF>& points, double& magnitude) override;
    bool isIncremental() const override { return true; }

private:
    UIIUserInput* m_pFactor;
    UIIUserInput* m_pOffset;
};
