#include "ftdi/FtdiReceiveBuffer.h"

#include "ftdi/LibftdiPort.h"

#include <QDeadlineTimer>

#include <chrono>
#include <cstring>
#include <thread>

namespace ftdi {

FtdiReceiveBuffer::FtdiReceiveBuffer(std::shared_ptr<LibftdiPort> port, int capacity)
    : m_port(std::move(port))
    , m_capacity(qMax(1, capacity))
{
}

Status FtdiReceiveBuffer::fillLocked()
{
    if (!m_port)
        return InvalidHandle;
    const int room = qMin(m_capacity - sizeLocked(), FillChunk);
    if (room <= 0)
        return Ok;
    if (m_head > 0 && m_head >= m_data.size() / 2) {
        m_data.remove(0, m_head);
        m_head = 0;
    }
    const int oldSize = m_data.size();
    m_data.resize(oldSize + room);
    int got = 0;
    const Status status = m_port->readAvailable(m_data.data() + oldSize, room, &got);
    // Never trust the count beyond the room we offered.
    m_data.resize(oldSize + (status == Ok ? qBound(0, got, room) : 0));
    return status;
}

quint32 FtdiReceiveBuffer::takeLocked(char* target, quint32 count)
{
    const quint32 n = qMin(count, quint32(sizeLocked()));
    if (n == 0)
        return 0;
    std::memcpy(target, m_data.constData() + m_head, n);
    m_head += int(n);
    if (m_head == m_data.size()) {
        m_data.clear();
        m_head = 0;
    }
    return n;
}

Status FtdiReceiveBuffer::queueLength(quint32* length)
{
    if (!length)
        return InvalidParameter;
    *length = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return InvalidHandle;
    const Status status = fillLocked();
    *length = quint32(sizeLocked());
    return status;
}

Status FtdiReceiveBuffer::read(char* target, quint32 count, quint32 timeoutMs, quint32* got)
{
    if (!got)
        return InvalidParameter;
    *got = 0;
    if (count == 0)
        return Ok;
    if (!target)
        return InvalidParameter;
    const QDeadlineTimer deadline{qint64(timeoutMs)};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                return InvalidHandle;
            *got += takeLocked(target + *got, count - *got);
            if (*got < count) {
                const Status status = fillLocked();
                *got += takeLocked(target + *got, count - *got);
                if (status != Ok)
                    return status;
            }
            if (*got == count)
                return Ok;
        }
        if (deadline.hasExpired())
            return Ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollIntervalMs));
    }
}

Status FtdiReceiveBuffer::exclusive(const std::function<Status(LibftdiPort&)>& call,
                                    bool discardBuffered)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || !m_port)
        return InvalidHandle;
    const Status status = call(*m_port);
    if (status == Ok && discardBuffered) {
        m_data.clear();
        m_head = 0;
    }
    return status;
}

void FtdiReceiveBuffer::shutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_data.clear();
    m_head = 0;
}

} // namespace ftdi
