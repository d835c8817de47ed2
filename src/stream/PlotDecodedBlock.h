#pragma once

#include <QMap>
#include <QString>
#include <QVector>

// One acquisition block turned into values: per channel mask the sample times (seconds) and the
// values (volts, amperes or counts) of equal length, each channel's counter start offset, the
// block's end time (the start time of the next block) and whether it was the last one.
struct PlotDecodedBlock {
    QMap<int, QVector<double>> times;
    QMap<int, QVector<double>> values;
    QMap<int, double> counterOffsets;
    double endTime = 0.0;
    bool finished = false;
    // Why the block could not be decoded; empty for a sound block. A malformed block carries no
    // channel data.
    QString error;

    bool hasChannelData() const { return !times.isEmpty(); }
    bool isMalformed() const { return !error.isEmpty(); }
};
