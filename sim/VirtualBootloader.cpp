/*
 * Handles the boot program's side of the handshake link. take() consumes one command from the
 * front of the byte stream, lookup() maps its byte to an action and tells whether it travels raw,
 * acknowledge() sends each status byte unless a test fault replaces or withholds it, and run()
 * logs the command and applies it to the page buffer and the flash. A command with data spans two
 * take() calls, with m_awaitingData, m_pendingCommand and m_pendingAction carrying it between
 * them. A clear sets m_writing, and only an exit that finds it still set marks the application
 * complete.
 */
#include "sim/VirtualBootloader.h"

namespace sim {

VirtualBootloader::VirtualBootloader(VirtualFlash& flash)
    : m_flash(flash)
{
    // Sizes the buffer to the flash's page and fills it with 0xFF, so a ReadBuffer before any
    // write returns an erased page.
    reset();
}

bool VirtualBootloader::lookup(quint8 command, Action* action, bool* raw)
{
    struct Entry {
        quint8 command;
        Action action;
        bool raw;
    };
    // The letter and the application byte of a command map to the same action, so run() never
    // needs to know which table the host used.
    static const Entry table[] = {
        // The boot program's own letters, all with status bytes.
        {'E', Action::Exit, false},
        {'*', Action::Enter, false},
        {'C', Action::Clear, false},
        {'D', Action::WriteBuffer, false},
        {'d', Action::ReadBuffer, false},
        {'P', Action::SetPage, false},
        {'p', Action::GetPageSize, false},
        {'s', Action::LoadSignature, false},
        {'a', Action::LoadPage, false},
        {'A', Action::ProgramPage, false},
        {'S', Action::StoreSignature, false},
        // The application mode's bytes; the mode switches travel raw.
        {0x03, Action::Exit, true},
        {0x04, Action::Enter, true},
        {0x06, Action::Unlock, true},
        {0x08, Action::Reserved, true},
        {0x10, Action::Clear, false},
        {0x11, Action::WriteBuffer, false},
        {0x12, Action::ReadBuffer, false},
        {0x13, Action::SetPage, false},
        {0x14, Action::GetPageSize, false},
        {0x15, Action::LoadSignature, false},
        {0x16, Action::LoadPage, false},
        {0x17, Action::ProgramPage, false},
        {0x18, Action::StoreSignature, false},
    };
    for (const Entry& entry : table) {
        if (entry.command == command) {
            *action = entry.action;
            *raw = entry.raw;
            return true;
        }
    }
    return false;
}

int VirtualBootloader::dataLength(Action action) const
{
    // WriteBuffer takes one whole page, SetPage one page-number byte, Unlock the key; every other
    // action takes no data.
    switch (action) {
    case Action::WriteBuffer:
        return m_flash.pageSize();
    case Action::SetPage:
        return 1;
    case Action::Unlock:
        return UnlockKeySize;
    default:
        return 0;
    }
}

int VirtualBootloader::take(const char* data, int size, const Send& send)
{
    if (size < 1)
        return 0;

    if (m_awaitingData) {
        const int needed = dataLength(m_pendingAction);
        // Nothing is taken until all the data is there: with 128-byte pages, 100 waiting bytes
        // return 0 and stay in the input.
        if (size < needed)
            return 0;
        m_awaitingData = false;
        // A failing or withheld data status still consumes the data, but the command is not run.
        if (acknowledge(m_pendingCommand, Step::Data, DataAccepted, send))
            run(m_pendingCommand, m_pendingAction, QByteArray(data, needed), send);
        return needed;
    }

    const quint8 command = quint8(data[0]);
    Action action = Action::Reserved;
    bool raw = false;
    if (!lookup(command, &action, &raw)) {
        // An unknown byte is answered and consumed on its own, so the bytes behind it are parsed
        // as a new command.
        send(QByteArray(1, char(NotRecognised)));
        return 1;
    }
    if (raw) {
        const int needed = 1 + dataLength(action);
        // A raw command and its data are taken together: 0x06 waits for 1 + 36 = 37 bytes.
        if (size < needed)
            return 0;
        run(command, action, QByteArray(data + 1, needed - 1), send);
        return needed;
    }
    if (!acknowledge(command, Step::Command, CommandAccepted, send))
        return 1;
    if (dataLength(action) > 0) {
        m_awaitingData = true;
        m_pendingCommand = command;
        m_pendingAction = action;
        return 1;
    }
    run(command, action, QByteArray(), send);
    return 1;
}

bool VirtualBootloader::acknowledge(quint8 command, Step step, quint8 status, const Send& send)
{
    auto found = m_statusFaults.find(faultKey(command, step));
    if (found == m_statusFaults.end()) {
        send(QByteArray(1, char(status)));
        return true;
    }
    const StatusFault fault = *found;
    // times -1 never counts down; with times 2 the first hit leaves 1 and the second removes the
    // fault.
    if (fault.times > 0 && --found->times == 0)
        m_statusFaults.erase(found);
    // A step that fails cuts off the write in progress: what it programmed is not a whole image.
    if (fault.withhold) {
        m_writing = false;
        return false;
    }
    if (fault.status >= 0) {
        send(QByteArray(1, char(fault.status)));
        // Only 0, 91 and 92 let the command go on; any other forced status ends it and cuts off a
        // write in progress.
        const bool goesOn = fault.status == StatusOk || fault.status == CommandAccepted ||
                            fault.status == DataAccepted;
        if (!goesOn)
            m_writing = false;
        return goesOn;
    }
    send(QByteArray(1, char(status)));
    return true;
}

void VirtualBootloader::run(quint8 command, Action action, const QByteArray& data, const Send& send)
{
    m_log.append(LoggedCommand{command, data});
    // Keeps at most CommandLogSize entries by dropping the oldest.
    if (m_log.size() > CommandLogSize)
        m_log.removeFirst();

    switch (action) {
    case Action::Exit:
        // An exit with no clear before it, or after a cut-off write, leaves the flash's
        // application state untouched.
        if (m_writing)
            m_flash.markApplicationComplete();
        m_writing = false;
        m_exitRequested = true;
        break;
    case Action::Enter:
    case Action::Reserved:
    case Action::Unlock:
        // Already running the boot program: nothing to do.
        break;
    case Action::Clear:
        m_writing = true;
        m_flash.erase();
        // fill() keeps the buffer's current length, which reset() or the last WriteBuffer set.
        m_buffer.fill(char(0xFF));
        break;
    case Action::WriteBuffer:
        m_buffer = data;
        break;
    case Action::ReadBuffer:
        send(readBufferReply());
        break;
    case Action::SetPage:
        m_page = quint8(data.at(0));
        break;
    case Action::GetPageSize:
        send(pageSizeReply());
        break;
    case Action::LoadSignature:
        loadSignature();
        break;
    case Action::LoadPage: {
        const QByteArray page = m_flash.page(m_page);
        // A page the flash returns empty is loaded as an erased page of the flash's page size.
        m_buffer = page.isEmpty() ? QByteArray(m_flash.pageSize(), char(0xFF)) : page;
        break;
    }
    case Action::ProgramPage:
        m_flash.program(m_page, m_buffer);
        break;
    case Action::StoreSignature:
        m_flash.storeSignature(m_buffer);
        break;
    }
}

bool VirtualBootloader::takeExitRequest()
{
    const bool requested = m_exitRequested;
    m_exitRequested = false;
    return requested;
}

void VirtualBootloader::reset()
{
    m_buffer = QByteArray(m_flash.pageSize(), char(0xFF));
    m_page = 0;
    m_awaitingData = false;
    m_exitRequested = false;
    // Power was lost or the application took over: a write not finished is cut off for good.
    m_writing = false;
}

void VirtualBootloader::purged()
{
    m_awaitingData = false;
    m_writing = false;
}

QByteArray VirtualBootloader::pageSizeReply() const
{
    const int size = m_flash.pageSize();
    QByteArray reply(2, '\0');
    // High byte first: a page size of 256 replies 01 00.
    reply[0] = char((size >> 8) & 0xFF);
    reply[1] = char(size & 0xFF);
    return reply;
}

void VirtualBootloader::loadSignature()
{
    m_buffer = m_flash.signaturePage();
}

QByteArray VirtualBootloader::readBufferReply()
{
    QByteArray reply = m_buffer;
    // Each corrupted reply uses up one of the counted faults; after that, replies end in FF FF
    // again.
    if (m_corruptReadBacks > 0) {
        --m_corruptReadBacks;
        reply.append(2, '\0');
    } else {
        reply.append(2, char(0xFF));
    }
    return reply;
}

void VirtualBootloader::forceStatus(quint8 command, Step step, quint8 status, int times)
{
    if (times == 0) {
        // times 0 clears the fault of that step. Both fault kinds share the key, so the newer one
        // replaces the older.
        m_statusFaults.remove(faultKey(command, step));
        return;
    }
    m_statusFaults.insert(faultKey(command, step), StatusFault{status, false, times});
}

void VirtualBootloader::withholdStatus(quint8 command, Step step, int times)
{
    if (times == 0) {
        m_statusFaults.remove(faultKey(command, step));
        return;
    }
    m_statusFaults.insert(faultKey(command, step), StatusFault{-1, true, times});
}

void VirtualBootloader::corruptReadBack(int times)
{
    // A negative count is clamped to 0, which turns the fault off.
    m_corruptReadBacks = qMax(0, times);
}

void VirtualBootloader::clearFaults()
{
    m_statusFaults.clear();
    m_corruptReadBacks = 0;
}

} // namespace sim
