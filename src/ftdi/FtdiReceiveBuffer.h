#pragma once

#include "ftdi/FtdiLibrary.h"

#include <QByteArray>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ftdi {

class LibftdiPort;

// What the chip has received and nobody has read yet. The chip holds only a few milliseconds of
// line-rate data (an FT232R 256 bytes, 5.6 ms at 500000 baud 8E1) and drops the rest silently,
// while libftdi moves data only while it is called. So a reader thread keeps reading the chip
// into this buffer for as long as the port is open; the receive-queue length is what the buffer
// holds, and reads wait for the reader to bring enough.
//
// The port's receive side belongs to the reader: calls that touch it (purge, settings) go through
// exclusive(), which pauses the reader around them.
class FtdiReceiveBuffer
{
public:
    // About 23 s at line rate: a consumer that stalls that long has bigger problems.
    static constexpr int DefaultCapacity = 1024 * 1024;
    // Most bytes asked of the chip in one read; a read returns early once the chip has nothing
    // more, so this only bounds how long bytes wait before a consumer sees them.
    static constexpr int ReadChunk = 512;
    // A port answers an empty read after the chip's latency period (1 ms as the device layer sets
    // it). One that answers at once (still at its default settings, or no chip behind it) is
    // asked again after this rest, so the reader never spins.
    static constexpr int IdleRestUs = 250;
    // After a failed read (the device gone, a transfer error) the reader rests this long before
    // it asks again.
    static constexpr int ErrorRestMs = 10;

    // Starts the reader at once.
    explicit FtdiReceiveBuffer(std::shared_ptr<LibftdiPort> port, int capacity = DefaultCapacity);
    ~FtdiReceiveBuffer();
    FtdiReceiveBuffer(const FtdiReceiveBuffer&) = delete;
    FtdiReceiveBuffer& operator=(const FtdiReceiveBuffer&) = delete;

    // How many bytes wait; the status of the chip's last read when that failed.
    Status queueLength(quint32* length);
    // Copies count bytes into target, waiting up to timeoutMs for them to arrive (0: take what
    // waits now). *got tells how many came; running out of time is not an error. A failed chip
    // read is reported once the bytes read before it have been taken.
    Status read(char* target, quint32 count, quint32 timeoutMs, quint32* got);
    // Runs call on the port while the reader is paused, for calls that touch the receive side
    // (purge, settings). With discardBuffered, what the buffer holds is dropped when call
    // succeeds.
    Status exclusive(const std::function<Status(LibftdiPort&)>& call, bool discardBuffered = false);
    // From now on every call fails with InvalidHandle; returns once the reader has stopped.
    void shutdown();

private:
    void run();
    void appendLocked(const char* data, int size);
    quint32 takeLocked(char* target, quint32 count);
    int sizeLocked() const { return m_data.size() - m_head; }

    const std::shared_ptr<LibftdiPort> m_port;
    const int m_capacity;
    std::mutex m_exclusiveMutex; // one exclusive call at a time
    std::mutex m_joinMutex;
    std::mutex m_mutex; // everything below
    std::condition_variable m_dataArrived;
    std::condition_variable m_readerIdle;
    std::condition_variable m_readerWake;
    QByteArray m_data; // bytes before m_head have been read
    int m_head = 0;
    Status m_error = Ok;
    bool m_closed = false;
    bool m_pauseRequested = false;
    bool m_polling = false; // the reader is inside a chip read
    std::thread m_reader;   // last: starts once everything above is in place
};

} // namespace ftdi
