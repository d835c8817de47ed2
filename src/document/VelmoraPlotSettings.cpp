/*
 * Gives every plot-settings key its default when the object is made, and streams the block as its
 * version number followed by the values that Properties writes and reads.
 */
#include "document/VelmoraPlotSettings.h"

VelmoraPlotSettings::VelmoraPlotSettings()
{
    // Per channel group: invert off, offset 0, scale 1; phasor and filter off; cursors shown.
    for (int key = 0; key < KeyCount; ++key) {
        switch (key) {
        case ADC1Offset:
        case ADC2Offset:
        case Quadrature1Offset:
        case Quadrature2Offset:
        case Event1Offset:
        case Event2Offset:
            setValue(key, 0.0);
            break;
        case ADC1Factor:
        case ADC2Factor:
        case Quadrature1Factor:
        case Quadrature2Factor:
        case Event1Factor:
        case Event2Factor:
            setValue(key, 1.0);
            break;
        case ShowCursor1:
        case ShowCursor2:
            setValue(key, true);
            break;
        default:
            setValue(key, false);
            break;
        }
    }
}

void VelmoraPlotSettings::write(QDataStream& out) const
{
    out << BlockVersion;
    Properties::write(out);
}

void VelmoraPlotSettings::read(QDataStream& in)
{
    // The version goes in before the values in write(), so it is read first here, and only then
    // are the values read in the same order.
    readBlockVersion(in, BlockVersion, QStringLiteral("src\\VelmoraPlotSettings"), 77);
    Properties::read(in);
}
