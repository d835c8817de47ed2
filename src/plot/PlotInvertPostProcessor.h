#pragma once

#include "plot/PlotIPostProcessor.h"

// Negates the values while its enable input is on; the axis range stays as it is (symmetric).
class PlotInvertPostProcessor : public PlotIPostProcessor
{
public:
    explicit PlotInvertPostProcessor(UIIUserInput* enable);

    void process(QVector<QPointF>& points, double& magnitude) override;
    bool isIncremental() const override { return true; }

private:
    UIIUserInput* m_pEnable;
};
