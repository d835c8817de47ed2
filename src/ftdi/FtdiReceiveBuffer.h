#pragma once

#include "ftdi/FtdiLibrary.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>

namespace ftdi {

class LibftdiPort;

// What the chip has received and nobody has read yet. libftdi cannot tell how many bytes wait in
// the chip, so the receive-queue length is what this buffer holds after draining the chip without
// waiting, and a read with a timeout polls the chip until enough has arrived or time is up.
//
// The protocol worker reads while the GUI thread asks for the queue length: the buffer and the
// receive side of the port are guarded by one mutex, which is never held while sleeping.
class FtdiReceiveBuffer
{
public:
    static constexpr int DefaultCapacity = 64 * 1024;
    // Most bytes taken from the chip in one poll, so that one poll never holds the lock for long.
    static constexpr int FillChunk = 2048;
    static constexpr unsigned long PollIntervalMs = 1;

    explicit FtdiReceiveBuffer(std::shared_ptr<LibftdiPort> port, int capacity = DefaultCapacity);

    // Drains the chip into the buffer (up to its capacity) and tells how many bytes wait.
    Status queueLength(quint32* length);
    // Copies count bytes into target, waiting up to timeoutMs for them to arrive (0: take what is
    // there after one poll). *got tells how many came; running out of time is not an error.
    Status read(char* target, quint32 count, quint32 timeoutMs, quint32* got);
    // Runs call on the port while no poll is in progress, for calls that touch the receive side
    // (purge, settings). With discardBuffered, what the buffer holds is dropped when call succeeds.
    Status exclusive(const std::function<Status(LibftdiPort&)>& call, bool discardBuffered = false);
    // From now on every call fails with InvalidHandle; returns once no poll is in progress.
    void shutdown();

private:
    Status fillLocked();
    quint32 takeLocked(char* target, quint32 count);
    int sizeLocked() const { return m_data.size() - m_head; }

    const std::shared_ptr<LibftdiPort> m_port;
    const int m_capacity;
    std::mutex m_mutex;
    QByteArray m_data; // bytes before m_head have been read
    int m_head = 0;
    bool m_closed = false;
};

} // namespace ftdi
