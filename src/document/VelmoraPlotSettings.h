#pragma once

#include "Properties.h"
#include "document/VelmoraPlotSettingsTraits.h"

// Post-processing (invert, offset, scale, phasor) per channel and the two cursors' visibility.
class VelmoraPlotSettings : public VelmoraPlotSettingsTraits,
                            public Properties<VelmoraPlotSettingsTraits>
{
public:
    static constexpr qint32 BlockVersion = 1;

    VelmoraPlotSettings();
    VelmoraPlotSettings(const VelmoraPlotSettings& other) = default;

    void write(QDataStream& out) const override;
    void read(QDataStream& in) override;
};
