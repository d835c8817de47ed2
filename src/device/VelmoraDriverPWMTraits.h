#pragma once

// Keys of the four PWM outputs. Key 1 is not used.
class VelmoraDriverPWMTraits
{
public:
    enum Key {
        // int, in Hz, shared by the four outputs; 16 bits on the wire, so at most 65535 Hz. The
        // block and the instrument both count in Hz; a widget that shows kHz scales by 1000.
        PwmFrequency = 0,
        // int, percent
        Pwm1DutyCycle = 2,
        Pwm2DutyCycle = 3,
        Pwm3DutyCycle = 4,
        Pwm4DutyCycle = 5,
        // bool: PWM 1 sweeps its duty cycle along the measurement's X axis
        PwmSweep = 6,
        // int, percent
        PwmSweepStart = 7,
        PwmSweepEnd = 8
    };
};
