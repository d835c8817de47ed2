#pragma once

// Keys and waveform codes of the DAC signal generator. Key 1 is not used.
class VelmoraDriverDACTraits
{
public:
    enum Key {
        // int (Waveform)
        DacWaveform = 0,
        // Hz, 16 bits on the wire; a double from the default constructor, an int from the
        // instrument (both encode alike)
        DacFrequency = 2,
        // double, volts; sent in millivolts, 0 to 65.535 V
        DacAmplitude = 3,
        // double, volts; sent in signed millivolts, -32.768 V to 32.767 V
        DacOffset = 4,
        DacSweepStart = 5,
        DacSweepEnd = 6
    };

    // Sweep drives the measurement's X axis.
    enum Waveform { Ramp = 1, Sinusoidal = 2, Sweep = 100 };
};
