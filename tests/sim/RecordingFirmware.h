/*
 * Subclasses the virtual firmware so that each acquisition start, stop and counter clear is logged
 * before the base behaviour runs. The getters return copies of these logs, so tests can check how
 * often each hook fired and with which arguments.
 */
#pragma once

#include "sim/VirtualStrovakFirmware.h"

#include <QVector>

// The firmware with its acquisition and counter hooks recorded, to see when they run.
class RecordingFirmware : public sim::VirtualStrovakFirmware
{
public:
    QVector<QByteArray> starts() const { return m_starts; }
    int stops() const { return m_stops; }
    QVector<quint8> clears() const { return m_clears; }

protected:
    void startAcquisition(const QByteArray& sampling, sim::VirtualWire& wire) override
    {
        m_starts.append(sampling);
        VirtualStrovakFirmware::startAcquisition(sampling, wire);
    }
    void stopAcquisition(sim::VirtualWire& wire) override
    {
        ++m_stops;
        VirtualStrovakFirmware::stopAcquisition(wire);
    }
    void clearCounters(quint8 mask) override
    {
        m_clears.append(mask);
        VirtualStrovakFirmware::clearCounters(mask);
    }

private:
    QVector<QByteArray> m_starts;
    int m_stops = 0;
    QVector<quint8> m_clears;
};
