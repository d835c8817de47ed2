#pragma once

// Keys of the analog voltage ranges: the input range index of each ADC.
class VelmoraDriverAnalogVoltageRangeTraits
{
public:
    enum Key {
        // int, index into the range table (0 = 10 V ... 6 = 0.1 V)
        Adc1Range = 0,
        Adc2Range = 1
    };

    static constexpr int RangeCount = 7;
};
