#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace sim {

// The instrument's end of the byte pipe, as its firmware sees it.
class VirtualWire
{
public:
    virtual ~VirtualWire() = default;
    virtual qint64 nowUs() const = 0;
    // Queues bytes for the host now; they reach the host at the link's byte rate when paced.
    virtual void send(const QByteArray& bytes) = 0;
    // Queues bytes for the host no earlier than dueUs (late replies, timed stream output).
    virtual void sendAt(qint64 dueUs, const QByteArray& bytes) = 0;
    // The instrument restarts into another program and its USB chip enumerates again: it leaves
    // the bus for a moment and comes back under a new address.
    virtual void reenumerate() {}
};

// The firmware running on the virtual instrument: it parses what the host writes and answers.
// Both calls are made with the instrument locked, from whichever thread touched the link.
class VirtualLinkEngine
{
public:
    virtual ~VirtualLinkEngine() = default;
    virtual void receive(const QByteArray& bytes, VirtualWire& wire) = 0;
    // Time has passed; produce what is due by now (for example acquisition blocks).
    virtual void advance(VirtualWire& wire) { Q_UNUSED(wire) }
    // The host purged the link: forget partial input.
    virtual void purged() {}
    // The instrument was plugged in (again): start from the power-on state.
    virtual void poweredOn() {}
};

} // namespace sim
