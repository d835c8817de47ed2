#pragma once

#include "ftdi/LibftdiPort.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A scripted chip port: what the chip hands out on each poll, which calls fail, and a record of the
// calls made. Safe to use from several threads.
class FakeLibftdiPort : public ftdi::LibftdiPort
{
public:
    // Bytes the chip has received; each poll hands out what is there (up to the poll's room and
    // the next entry of pollLimits, when given).
    void receive(const QByteArray& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming += bytes;
        m_changed.notify_all();
    }
    // Bytes that arrive one batch per poll, after what receive() gave.
    void arriveOnPolls(const QVector<QByteArray>& batches)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_batches = batches;
    }
    void limitPolls(const QVector<int>& limits)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pollLimits = limits;
    }
    // Makes a call fail with status from now on ("read", "write", "modem", "baud", ...).
    void fail(const QString& call, ftdi::Status status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.append({call, status});
    }
    // The most bytes one write takes before its timeout runs out; -1 for no limit.
    void limitWrites(int bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeLimit = bytes;
    }
    // What the modem status poll reports.
    void setModemStatus(quint16 status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modemStatus = status;
    }
    // Holds every poll until released, so that a test can act while the reader is inside one.
    void holdPolls(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdPolls = hold;
        m_changed.notify_all();
    }
    void setEeprom(const ftdi::ProgramData& data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eeprom = data;
    }

    QStringList calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    QByteArray written() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    ftdi::ProgramData eeprom() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_eeprom;
    }
    int polls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_polls;
    }
    bool isClosed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    // Returns once more than polls polls have happened.
    void waitForPolls(int polls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_polls > polls; });
    }
    // Returns once a poll is held inside the port (see holdPolls).
    void waitUntilPollHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pollHeld; });
    }
    // Returns once a call to name has been made.
    void waitForCall(const QString& name)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] {
            return std::any_of(m_calls.cbegin(), m_calls.cend(),
                               [&](const QString& call) { return call.startsWith(name); });
        });
    }
    // Records what a poll overlapped with: true when some other call of the port ran while a
    // poll was in progress.
    bool callDuringPoll() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_callDuringPoll;
    }

    ftdi::Status readAvailable(char* buffer, int size, int* got) override
    {
        *got = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_polling = true;
        const ftdi::Status status = poll(lock, buffer, size, got);
        m_polling = false;
        ++m_polls;
        m_changed.notify_all();
        return status;
    }
    ftdi::Status write(const char* data, int size, int* written) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *written = 0;
        if (const ftdi::Status status = record(QStringLiteral("write"), size))
            return status;
        const int n = m_writeLimit < 0 ? size : qMin(size, m_writeLimit);
        m_written.append(data, n);
        *written = n;
        return ftdi::Ok;
    }
    ftdi::Status purge(bool receive, bool transmit) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const ftdi::Status status =
                record(QStringLiteral("purge"), int(receive), int(transmit)))
            return status;
        if (receive)
            m_incoming.clear();
        return ftdi::Ok;
    }
    ftdi::Status setBaudRate(quint32 baud) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("baud"), int(baud));
    }
    ftdi::Status setLineProperties(quint8 wordLength, quint8 stopBits, quint8 parity) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("line"), wordLength, stopBits, parity);
    }
    ftdi::Status setFlowControl(quint16 mode, char xon, char xoff) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("flow"), mode, xon, xoff);
    }
    ftdi::Status setModemLines(bool dtr, bool rts) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("dtrRts"), int(dtr), int(rts));
    }
    ftdi::Status setLatencyTimer(quint8 milliseconds) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("latency"), milliseconds);
    }
    ftdi::Status setChunkSizes(quint32 inSize, quint32 outSize) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("chunks"), int(inSize), int(outSize));
    }
    ftdi::Status setWriteTimeout(quint32 milliseconds) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return record(QStringLiteral("writeTimeout"), int(milliseconds));
    }
    ftdi::Status pollModemStatus(quint16* status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *status = 0;
        if (const ftdi::Status result = record(QStringLiteral("modem")))
            return result;
        *status = m_modemStatus;
        return ftdi::Ok;
    }
    ftdi::Status readEeprom(ftdi::ProgramData* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const ftdi::Status status = record(QStringLiteral("eepromRead")))
            return status;
        *data = m_eeprom;
        return ftdi::Ok;
    }
    ftdi::Status programEeprom(const ftdi::ProgramData& data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const ftdi::Status status = record(QStringLiteral("eepromProgram")))
            return status;
        m_eeprom = data;
        return ftdi::Ok;
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.append(QStringLiteral("close"));
        m_closed = true;
        m_changed.notify_all();
    }

private:
    ftdi::Status poll(std::unique_lock<std::mutex>& lock, char* buffer, int size, int* got)
    {
        m_pollHeld = m_holdPolls;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_holdPolls || m_closed; });
        m_pollHeld = false;
        if (const ftdi::Status status = failure(QStringLiteral("read")))
            return status;
        if (!m_batches.isEmpty())
            m_incoming += m_batches.takeFirst();
        if (m_incoming.isEmpty() && m_batches.isEmpty()) {
            // As the chip does: an empty read comes back after the latency period.
            m_changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        int n = qMin(size, m_incoming.size());
        if (!m_pollLimits.isEmpty())
            n = qMin(n, m_pollLimits.takeFirst());
        std::copy(m_incoming.constBegin(), m_incoming.constBegin() + n, buffer);
        m_incoming.remove(0, n);
        *got = n;
        return ftdi::Ok;
    }

    struct Failure {
        QString call;
        ftdi::Status status;
    };

    ftdi::Status failure(const QString& call) const
    {
        if (m_closed)
            return ftdi::DeviceNotOpened;
        for (const Failure& f : m_failures) {
            if (f.call == call)
                return f.status;
        }
        return ftdi::Ok;
    }
    template <typename... Args> ftdi::Status record(const QString& call, Args... args)
    {
        QStringList parts{call};
        (parts.append(QString::number(args)), ...);
        m_calls.append(parts.join(QLatin1Char(' ')));
        // The send side runs beside the reader by design; everything else must not.
        if (m_polling && call != QLatin1String("write") && call != QLatin1String("modem"))
            m_callDuringPoll = true;
        m_changed.notify_all();
        return failure(call);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_incoming;
    QVector<QByteArray> m_batches;
    QVector<int> m_pollLimits;
    QVector<Failure> m_failures;
    int m_writeLimit = -1;
    ftdi::ProgramData m_eeprom;
    QStringList m_calls;
    QByteArray m_written;
    int m_polls = 0;
    bool m_closed = false;
    quint16 m_modemStatus = 0x6000; // transmitter and holding register empty
    bool m_holdPolls = false;
    bool m_pollHeld = false;
    bool m_polling = false;
    bool m_callDuringPoll = false;
};
