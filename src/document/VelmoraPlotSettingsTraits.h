#pragma once

// Keys of the measurement tab's post-processing and cursor choices, saved with a configuration.
class VelmoraPlotSettingsTraits
{
public:
    enum Key {
        ADC1Filter = 0, // bool; kept in the file although no control edits it
        ADC1Invert = 1,
        ADC1Offset = 2, // double
        ADC1Factor = 3, // double
        ADC2Filter = 4, // bool; kept in the file although no control edits it
        ADC2Invert = 5,
        ADC2Offset = 6,
        ADC2Factor = 7,
        Quadrature1AsPhasor = 8,
        Quadrature1Invert = 9,
        Quadrature1Offset = 10,
        Quadrature1Factor = 11,
        Quadrature2AsPhasor = 12,
        Quadrature2Invert = 13,
        Quadrature2Offset = 14,
        Quadrature2Factor = 15,
        Event1Invert = 16,
        Event1Offset = 17,
        Event1Factor = 18,
        Event2Invert = 19,
        Event2Offset = 20,
        Event2Factor = 21,
        ShowCursor1 = 22,
        ShowCursor2 = 23,
        KeyCount = 24
    };
};
