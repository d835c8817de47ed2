#pragma once

#include "sim/VirtualFlash.h"

#include <QByteArray>
#include <QHash>
#include <QVector>

#include <functional>

namespace sim {

// The Strovak-u's boot program: the page-oriented command set on the unframed handshake link.
// Each command byte is answered with a status byte; a command with data gets a second status
// byte once the data is in, then any reply bytes follow. The application mode's exit, enter,
// unlock and reserved bytes also reach it; they travel raw and get no status byte.
//
// It understands both command tables: its own letters ('C' clear, 'D' write buffer, ...) and the
// application mode's bytes (0x10 clear, 0x11 write buffer, ...), which the host keeps using.
class VirtualBootloader
{
public:
    enum class Action {
        Exit,
        Enter,
        Reserved,
        Clear,
        WriteBuffer,
        ReadBuffer,
        SetPage,
        GetPageSize,
        LoadSignature,
        LoadPage,
        ProgramPage,
        StoreSignature,
        Unlock
    };
    // The two points of a command at which the host waits for a status byte.
    enum class Step { Command, Data };

    static constexpr quint8 StatusOk = 0;
    static constexpr quint8 CommandAccepted = 91;
    static constexpr quint8 DataAccepted = 92;
    static constexpr quint8 NotRecognised = 1;
    static constexpr int UnlockKeySize = 36;
    static constexpr int CommandLogSize = 4096;

    using Send = std::function<void(const QByteArray&)>;

    struct LoggedCommand {
        quint8 command = 0;
        QByteArray data;
    };

    explicit VirtualBootloader(VirtualFlash& flash);

    // --- the handshake link ---
    // Takes one command (with its data, or the data a command is waiting for) from the start of
    // data; returns the number of bytes taken, 0 when more must arrive first.
    int take(const char* data, int size, const Send& send);
    // True once after an exit command was taken.
    bool takeExitRequest();
    // Whether a write is in progress that its exit will mark whole.
    bool isWriting() const { return m_writing; }
    // The boot program starts: no command in progress, an erased buffer, page 0 selected.
    void reset();
    // The host purged the link: a command waiting for its data is forgotten.
    void purged();

    // The command byte's action and whether it travels raw; false for a byte it does not know.
    static bool lookup(quint8 command, Action* action, bool* raw);

    // --- actions the application firmware runs as well ---
    QByteArray pageSizeReply() const;
    void loadSignature();
    // The buffer and its two 0xFF bytes (spoilt while a read-back fault is active).
    QByteArray readBufferReply();

    // --- state, for tests ---
    QByteArray buffer() const { return m_buffer; }
    int selectedPage() const { return m_page; }
    // Commands run in the bootloader (oldest first, at most CommandLogSize).
    QVector<LoggedCommand> commandLog() const { return m_log; }
    void clearCommandLog() { m_log.clear(); }

    // --- faults (kept across power cycles; they are the test's) ---
    // Replaces the status byte at step of the command (0, 91 and 92 let the command go on, any
    // other ends it there). times -1: until cleared.
    void forceStatus(quint8 command, Step step, quint8 status, int times = -1);
    // No status byte at step: the command is dropped and the host waits in vain.
    void withholdStatus(quint8 command, Step step, int times = -1);
    // The next times ReadBuffer replies end in 00 00 instead of FF FF.
    void corruptReadBack(int times = 1);
    void clearFaults();

private:
    struct StatusFault {
        int status = -1;
        bool withhold = false;
        int times = -1;
    };

    int dataLength(Action action) const;
    // Sends the status byte of a step (or the fault's); false when the command ends there.
    bool acknowledge(quint8 command, Step step, quint8 status, const Send& send);
    void run(quint8 command, Action action, const QByteArray& data, const Send& send);
    static int faultKey(quint8 command, Step step) { return command * 2 + int(step); }

    VirtualFlash& m_flash;
    QByteArray m_buffer;
    int m_page = 0;
    bool m_awaitingData = false;
    quint8 m_pendingCommand = 0;
    Action m_pendingAction = Action::Reserved;
    bool m_exitRequested = false;
    // A write began with a clear and has not been cut off (power loss, purge, a failed step):
    // the exit that ends it marks the image whole.
    bool m_writing = false;
    QVector<LoggedCommand> m_log;

    QHash<int, StatusFault> m_statusFaults;
    int m_corruptReadBacks = 0;
};

} // namespace sim
