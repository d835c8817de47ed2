#pragma once

// Keys of the sampling block: how an acquisition runs. Key 0 is not used.
class VelmoraDriverSamplingTraits
{
public:
    enum Key {
        // int, 16 bits on the wire
        SampleCount = 1,
        // int, index into the period table (0 = 2 us ... 18 = 2 s)
        SamplePeriod = 2,
        // int (TriggerMode)
        Trigger = 3,
        // bool, not sent: a signal output sweeps the X axis, so the period is at least 500 us.
        SweepActive = 4,
        // bool, not sent: an analog channel measures peak-peak, so the period is at least 10 ms.
        PeakPeakActive = 5
    };

    enum TriggerMode { TriggerManually = 0, TriggerOnEvent = 1 };

    static constexpr int PeriodCount = 19;
    static constexpr int SweepMinimumPeriod = 7;
    static constexpr int PeakPeakMinimumPeriod = 11;
};
