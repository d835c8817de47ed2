#pragma once

#include "sim/VirtualInstrument.h"

#include <QByteArray>

// The host's end of a virtual instrument's link, driven directly (no chip library in between).
namespace SimHostLink {

inline bool send(sim::VirtualInstrument& instrument, quint64 session, const QByteArray& bytes)
{
    int written = 0;
    return instrument.hostWrite(session, bytes.constData(), bytes.size(), &written) &&
           written == bytes.size();
}

// Everything in the host's receive queue now; empty when nothing waits or the session is gone.
inline QByteArray receiveAll(sim::VirtualInstrument& instrument, quint64 session)
{
    int available = 0;
    if (!instrument.hostQueueLength(session, &available) || available == 0)
        return {};
    QByteArray bytes(available, '\0');
    int got = 0;
    if (!instrument.hostRead(session, bytes.data(), available, &got))
        return {};
    bytes.truncate(got);
    return bytes;
}

} // namespace SimHostLink
