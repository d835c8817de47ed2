#pragma once

#include <QString>
#include <QtGlobal>

// What a run's progress reads as while it goes: the samples received of the total and, for a
// run long enough to wait for, the time left at the sampling rate.
class PlotRunProgress
{
public:
    // Shorter runs are over before a countdown would be read.
    static constexpr double LongRunSeconds = 5.0;

    // "1200 of 2000 samples", for a long run followed by ", 8 s left" (1:05, 1:02:03 for longer
    // waits; whole seconds, rounded up). A total below 1 gives the count alone.
    static QString text(qint64 received, qint64 total, double samplePeriodSeconds);
    // Seconds as "8 s", "1:05" or "1:02:03".
    static QString duration(qint64 seconds);
};
