/*
 * Builds single bootloader requests. The constructor looks up the command byte for the target and
 * action in a table built on first use, takes a fresh request id and, for ReadBuffer only, keeps
 * the page size from its argument. The driver asks the request how many bytes to expect and
 * whether it is raw, hands back the reply bytes, and checks each status byte through
 * acknowledgement(). pageSize(), receivedData() and isPageDataValid() then read the stored reply.
 */
#include "firmware/BootloaderCommRequest.h"

#include "device/VelmoraRequestIdCounter.h"

#include <QMap>

namespace {

using CommandTable = QMap<int, QMap<int, quint8>>;

const CommandTable& commandTable()
{
    // Built once on first use; the initialisation of a function-local static is thread-safe.
    static const CommandTable table = [] {
        using A = BootloaderAction;
        struct Row {
            A action;
            quint8 bootloaderMode;
            quint8 applicationMode;
        };
        // Each row gives one action's command byte in both tables; the inner maps are keyed by the
        // action's number.
        const Row rows[] = {
            {A::ExitBootloader, 0x45, 0x03}, {A::EnterBootloader, 0x2A, 0x04},
            {A::Reserved, 0x00, 0x08},       {A::Clear, 0x43, 0x10},
            {A::WriteBuffer, 0x44, 0x11},    {A::ReadBuffer, 0x64, 0x12},
            {A::SetPage, 0x50, 0x13},        {A::GetPageSize, 0x70, 0x14},
            {A::LoadSignature, 0x73, 0x15},  {A::LoadPage, 0x61, 0x16},
            {A::ProgramPage, 0x41, 0x17},    {A::StoreSignature, 0x53, 0x18},
            {A::Unlock, 0x00, 0x06},
        };
        CommandTable built;
        for (const Row& row : rows) {
            built[int(BootloaderTarget::BootloaderMode)][int(row.action)] = row.bootloaderMode;
            built[int(BootloaderTarget::ApplicationMode)][int(row.action)] = row.applicationMode;
        }
        return built;
    }();
    return table;
}

bool isKnownAction(BootloaderAction action)
{
    // Relies on the actions running without gaps from ExitBootloader (0) to Unlock (12).
    return int(action) >= int(BootloaderAction::ExitBootloader) &&
           int(action) <= int(BootloaderAction::Unlock);
}

USBResult failure(const QString& message)
{
    return USBResult(message, USBResult::Failure);
}

} // namespace

// The argument is used only by ReadBuffer and is clamped to 0..0xFFFF, the 16 bits the link
// carries: 70000 becomes 65535 and -5 becomes 0. Every other action keeps a page size of 0.
BootloaderCommRequest::BootloaderCommRequest(BootloaderTarget target, BootloaderAction action,
                                             int argument)
    : m_command(commandByte(target, action))
    , m_action(action)
    , m_target(target)
    , m_pageSize(action == BootloaderAction::ReadBuffer ? qBound(0, argument, 0xFFFF) : 0)
    , m_requestId(VelmoraRequestIdCounter::next())
{
}

BootloaderCommRequest::~BootloaderCommRequest() = default;

quint8 BootloaderCommRequest::commandByte(BootloaderTarget target, BootloaderAction action)
{
    const CommandTable& table = commandTable();
    const auto byTarget = table.constFind(int(target));
    Q_ASSERT_X(byTarget != table.constEnd(), "src\\BootloaderCommRequest", "unknown target");
    // When the asserts are compiled out, a missing target or action yields command byte 0 instead
    // of stopping.
    if (byTarget == table.constEnd())
        return 0;
    const auto byte = byTarget->constFind(int(action));
    Q_ASSERT_X(byte != byTarget->constEnd(), "src\\BootloaderCommRequest", "unknown action");
    if (byte == byTarget->constEnd())
        return 0;
    return *byte;
}

bool BootloaderCommRequest::isRaw() const
{
    // Only four actions of the application table return true; every bootloader-mode request
    // returns false.
    if (m_target != BootloaderTarget::ApplicationMode)
        return false;
    switch (m_action) {
    case BootloaderAction::ExitBootloader:
    case BootloaderAction::EnterBootloader:
    case BootloaderAction::Reserved:
    case BootloaderAction::Unlock:
        return true;
    default:
        return false;
    }
}

quint8 BootloaderCommRequest::command() const
{
    return m_command;
}

QByteArray BootloaderCommRequest::data() const
{
    return m_data;
}

void BootloaderCommRequest::setData(const QByteArray& data)
{
    m_data = data;
}

void BootloaderCommRequest::setReceivedData(const QByteArray& data)
{
    m_receivedData = data;
}

QByteArray BootloaderCommRequest::receivedData() const
{
    // The reply length is the instrument's doing; a wrong one yields nothing rather than
    // stopping the program.
    if (m_receivedData.size() != m_pageSize + 2)
        return QByteArray();
    // For example, a page size of 128 with 130 bytes received returns the first 128, dropping the
    // two trailing bytes.
    return m_receivedData.left(m_pageSize);
}

USBResult BootloaderCommRequest::acknowledgement(quint8 status)
{
    // Statuses 0, 91 and 92 count as success, 1 and 2 have their own messages, and every other
    // value is reported as a corrupted stream that shows the value.
    switch (status) {
    case 0:
    case 91:
    case 92:
        return USBResult();
    case 1:
        return failure(QStringLiteral("Instruction was not recognised by target device"));
    case 2:
        return failure(QStringLiteral("Target device is busy"));
    default:
        return failure(
            QStringLiteral("Instruction stream was corrupted (unexpected return value [%1])")
                .arg(status));
    }
}

USBResult BootloaderCommRequest::checkReply(quint8 code) const
{
    return acknowledgement(code);
}

int BootloaderCommRequest::getExpectedReturnDataCount() const
{
    Q_ASSERT_X(isKnownAction(m_action), "src\\BootloaderCommRequest", "unknown action");
    // ReadBuffer expects the page plus two trailing bytes, GetPageSize two bytes for the 16-bit
    // size, and every other action none.
    switch (m_action) {
    case BootloaderAction::ReadBuffer:
        return m_pageSize + 2;
    case BootloaderAction::GetPageSize:
        return 2;
    default:
        return 0;
    }
}

int BootloaderCommRequest::id() const
{
    return m_requestId;
}

int BootloaderCommRequest::pageSize() const
{
    if (m_action != BootloaderAction::GetPageSize || m_receivedData.size() != 2)
        return -1;
    // Big-endian: reply bytes 0x01 0x00 give 256.
    return quint8(m_receivedData.at(0)) * 256 + quint8(m_receivedData.at(1));
}

bool BootloaderCommRequest::isPageDataValid() const
{
    // A page size of 0 is never valid, so a request that is not a ReadBuffer fails here. The
    // length check runs before the two byte reads, so they stay inside the reply.
    return m_pageSize != 0 && m_receivedData.size() == m_pageSize + 2 &&
           quint8(m_receivedData.at(m_pageSize)) == 0xFF &&
           quint8(m_receivedData.at(m_pageSize + 1)) == 0xFF;
}
