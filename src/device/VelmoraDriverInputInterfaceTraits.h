#pragma once

// Keys and value codes of the input interface: how the connector channels are used and which
// sources an acquisition takes.
class VelmoraDriverInputInterfaceTraits
{
public:
    enum Key {
        // bool: analog channel 2 carries the DAC output instead of the ADC 2 input.
        Channel2IsDac = 0,
        // list of 4 int (Function): DI 1 to DI 4.
        DigitalInputFunctions = 1,
        // list of 4 int (Function): DIO n takes NotConnected or its own PWM output Pwm1 + n - 1.
        DigitalIOFunctions = 2,
        // int (Pull)
        Quadrature1PullA = 3,
        Quadrature1PullB = 4,
        // int, 16 bits on the wire
        Quadrature1CountsPerRevolution = 5,
        Quadrature2PullA = 6,
        Quadrature2PullB = 7,
        Quadrature2CountsPerRevolution = 8,
        Event1Pull = 9,
        Event2Pull = 10,
        // int (Edge)
        Event1Edge = 11,
        Event2Edge = 12,
        // int, AcquisitionChannel bits
        AcquisitionChannels = 13
    };

    // Function codes shared by the whole program (the connection diagram uses them too).
    enum Function {
        NotConnected = 0,
        Adc1 = 1,
        Adc2 = 2,
        Dac = 3,
        Quadrature1A = 16,
        Quadrature1B = 17,
        Quadrature2A = 18,
        Quadrature2B = 19,
        Event1 = 32,
        Event2 = 33,
        // On the wire every PWM output is this one code; the DIO position says which one it is.
        PwmOnWire = 48,
        Pwm1 = 49,
        Pwm2 = 50,
        Pwm3 = 51,
        Pwm4 = 52
    };

    enum Pull { HighZ = 0, PullUp = 1, PullDown = 2 };
    enum Edge { Rising = 0, Falling = 1 };

    // The same bits as the clear-counters mask and the stream's channel masks.
    enum AcquisitionChannel {
        AcquireAdc1 = 1,
        AcquireAdc2 = 2,
        AcquireQuadrature1 = 4,
        AcquireQuadrature2 = 8,
        AcquireEvent1 = 16,
        AcquireEvent2 = 32
    };

    // DI and DIO channels each.
    static constexpr int ChannelCount = 4;
};
