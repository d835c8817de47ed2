#pragma once

// Keys and value codes of the analog MUX: what each ADC measures, and how.
class VelmoraDriverAnalogMUXTraits
{
public:
    enum Key {
        // int (InputFunction)
        Adc1Mux = 0,
        Adc2Mux = 1,
        // int (Mode)
        Adc1Mode = 2,
        Adc2Mode = 3
    };

    // The current functions need the extension module of that channel.
    enum InputFunction { Voltage = 1, PositiveCurrentLog = 2, NegativeCurrentLog = 3 };
    enum Mode { Absolute = 1, PeakPeak = 2 };
};
