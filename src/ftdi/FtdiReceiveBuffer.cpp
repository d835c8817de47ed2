#include "ftdi/FtdiReceiveBuffer.h"

#include "ftdi/LibftdiPort.h"

#include <chrono>
#include <cstring>

#include <pthread.h>
#include <sched.h>

namespace ftdi {

using Clock = std::chrono::steady_clock;

namespace {

// The chip holds a few milliseconds of data; a reader that waits for the scheduler behind busy
// threads loses bytes. Where the system lets us (an rtprio limit, or the capability), the reader
// runs at the lowest real-time priority; it blocks in every chip read, so it never keeps the
// processor from others for long. Elsewhere it runs as any thread.
void preferReaderThread()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

FtdiReceiveBuffer::FtdiReceiveBuffer(std::shared_ptr<LibftdiPort> port, int capacity)
    : m_port(std::move(port))
    , m_capacity(qMax(1, capacity))
{
    if (m_port)
        m_reader = std::thread([this] { run(); });
}

FtdiReceiveBuffer::~FtdiReceiveBuffer()
{
    shutdown();
}

void FtdiReceiveBuffer::run()
{
    preferReaderThread();
    QByteArray chunk(ReadChunk, 0);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_readerWake.wait(
            lock, [this] { return m_closed || (!m_pauseRequested && sizeLocked() < m_capacity); });
        if (m_closed)
            return;
        const int room = m_capacity - sizeLocked();
        m_polling = true;
        lock.unlock();
        // A consumer that holds the buffer may itself be waiting for the processor: rather than
        // wait for it, go on reading the chip and hand over all at once when the buffer is free.
        QByteArray taken;
        Status status = Ok;
        bool idle = false;
        for (;;) {
            const int ask = qMin(ReadChunk, room - taken.size());
            const Clock::time_point started = Clock::now();
            int got = 0;
            status = m_port->readAvailable(chunk.data(), ask, &got);
            // Never trust the count beyond the room we offered.
            got = status == Ok ? qBound(0, got, ask) : 0;
            taken.append(chunk.constData(), got);
            idle = got == 0 && Clock::now() - started < std::chrono::microseconds(100);
            if (status != Ok || taken.size() >= room || lock.try_lock())
                break;
            if (idle)
                std::this_thread::sleep_for(std::chrono::microseconds(IdleRestUs));
        }
        if (!lock.owns_lock())
            lock.lock();
        m_polling = false;
        if (!m_closed) {
            appendLocked(taken.constData(), taken.size());
            m_error = status;
            m_dataArrived.notify_all();
        }
        m_readerIdle.notify_all();
        if (status != Ok) {
            m_readerWake.wait_for(lock, std::chrono::milliseconds(ErrorRestMs),
                                  [this] { return m_closed || m_pauseRequested; });
        } else if (idle) {
            m_readerWake.wait_for(lock, std::chrono::microseconds(IdleRestUs),
                                  [this] { return m_closed || m_pauseRequested; });
        }
    }
}

void FtdiReceiveBuffer::appendLocked(const char* data, int size)
{
    if (size <= 0)
        return;
    if (m_head > 0 && m_head >= m_data.size() / 2) {
        m_data.remove(0, m_head);
        m_head = 0;
    }
    m_data.append(data, size);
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
    // Room again: a reader held back by a full buffer may go on.
    m_readerWake.notify_all();
    return n;
}

Status FtdiReceiveBuffer::queueLength(quint32* length)
{
    if (!length)
        return InvalidParameter;
    *length = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || !m_port)
        return InvalidHandle;
    *length = quint32(sizeLocked());
    return m_error;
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
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_closed || !m_port)
            return InvalidHandle;
        *got += takeLocked(target + *got, count - *got);
        if (*got == count)
            return Ok;
        if (m_error != Ok)
            return m_error;
        if (m_dataArrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (m_closed)
                return InvalidHandle;
            *got += takeLocked(target + *got, count - *got);
            return Ok;
        }
    }
}

Status FtdiReceiveBuffer::exclusive(const std::function<Status(LibftdiPort&)>& call,
                                    bool discardBuffered)
{
    std::lock_guard<std::mutex> one(m_exclusiveMutex);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closed || !m_port)
        return InvalidHandle;
    m_pauseRequested = true;
    m_readerWake.notify_all();
    m_readerIdle.wait(lock, [this] { return !m_polling; });
    lock.unlock();
    const Status status = call(*m_port);
    lock.lock();
    if (status == Ok && discardBuffered) {
        m_data.clear();
        m_head = 0;
        m_error = Ok;
    }
    m_pauseRequested = false;
    m_readerWake.notify_all();
    return status;
}

void FtdiReceiveBuffer::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_data.clear();
        m_head = 0;
        m_readerWake.notify_all();
        m_dataArrived.notify_all();
    }
    std::lock_guard<std::mutex> join(m_joinMutex);
    if (m_reader.joinable() && m_reader.get_id() != std::this_thread::get_id())
        m_reader.join();
}

} // namespace ftdi
