/*
 * Emulates the instrument's firmware on the byte link. Host bytes collect in m_input and are cut
 * into frames. Each frame is answered by a handler from a command table that the constructor fills
 * before it sets the power-on state. Handlers read and write the configuration blocks held in
 * m_blocks. Starting an acquisition builds a VirtualAcquisition over a VirtualSignals that shares
 * the current blocks, and advance() sends out its data blocks as they become due. Per-command
 * faults, byte corruption and injected packets shape what leaves. Every outgoing byte passes
 * through corrupted() before it reaches the wire.
 */
#include "sim/VirtualStrovakFirmware.h"

#include "sim/VirtualAcquisition.h"
#include "sim/VirtualInstrument.h"
#include "sim/VirtualSignals.h"

namespace sim {

namespace {

void putWord(QByteArray& bytes, int at, int value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char((value >> 8) & 0xFF);
}

// Calibration as the factory leaves it: the zero offsets its calibration found (tenths of a raw
// count, truncated toward zero as the program stores them) and the fixed second table.
QByteArray factoryUserData()
{
    // The table uses 1 + 5 x 7 x 8 = 281 bytes, and the rest stays zero.
    QByteArray bytes(300, '\0');
    bytes[0] = 'X';
    int at = 1;
    for (const int period : {0, 1, 2, 4, 5}) {
        for (int range = 0; range < 7; ++range) {
            for (int channel = 0; channel < 2; ++channel) {
                const double counts = VirtualAcquisition::zeroOffsetCounts(channel, range, period);
                // putWord keeps the low 16 bits, so a negative offset is stored in two's
                // complement: -12.37 counts gives -123, which is written as 85 FF.
                putWord(bytes, at + 2 * channel, int(counts * 10.0));
            }
            putWord(bytes, at + 4, 4882);
            putWord(bytes, at + 6, 610);
            at += 8;
        }
    }
    return bytes;
}

} // namespace

VirtualStrovakFirmware::VirtualStrovakFirmware()
{
    // The table must exist before resetToPowerOn, and the reset leaves the table alone.
    addApplicationCommands();
    resetToPowerOn();
}

VirtualStrovakFirmware::~VirtualStrovakFirmware() = default;

bool VirtualStrovakFirmware::withFirmware(VirtualInstrument& instrument,
                                          const std::function<void(VirtualStrovakFirmware&)>& f)
{
    bool found = false;
    instrument.withEngine([&](VirtualLinkEngine* engine) {
        // Returns false, without calling f, when the instrument runs some other engine.
        if (auto* firmware = dynamic_cast<VirtualStrovakFirmware*>(engine)) {
            found = true;
            f(*firmware);
        }
    });
    return found;
}

// --- the link ---

void VirtualStrovakFirmware::receive(const QByteArray& bytes, VirtualWire& wire)
{
    // Injected packets were queued first; they go out ahead of any reply to these bytes.
    flushPending(wire);
    m_input.append(bytes);
    parseInput(m_input, wire);
}

void VirtualStrovakFirmware::advance(VirtualWire& wire)
{
    flushPending(wire);
    if (!m_acquisition)
        return;
    for (const QByteArray& block : m_acquisition->produce(wire.nowUs()))
        transmit(wire, VirtualFrame(0, Success, block).encode());
    if (m_acquisition->isFinished()) {
        m_acquisition.reset();
        setAcquiring(false);
    }
}

void VirtualStrovakFirmware::flushPending(VirtualWire& wire)
{
    if (m_pendingOut.isEmpty())
        return;
    // The queue is emptied as it is sent, so each injected packet goes out once.
    const QByteArray bytes = m_pendingOut;
    m_pendingOut.clear();
    transmit(wire, bytes);
}

void VirtualStrovakFirmware::purged()
{
    m_input.clear();
}

void VirtualStrovakFirmware::poweredOn()
{
    resetToPowerOn();
}

void VirtualStrovakFirmware::parseInput(QByteArray& input, VirtualWire& wire)
{
    int pos = 0;
    while (pos < input.size()) {
        // A return of 0 means the rest is an incomplete frame, so the loop stops. The consumed
        // prefix is removed once afterwards, and the remainder waits for the next receive().
        const int taken = parseOne(input.constData() + pos, input.size() - pos, wire);
        if (taken == 0)
            break;
        pos += taken;
    }
    input.remove(0, pos);
}

int VirtualStrovakFirmware::parseOne(const char* data, int size, VirtualWire& wire)
{
    VirtualFrame frame;
    int frameSize = 0;
    switch (VirtualFrame::scan(data, size, &frame, &frameSize)) {
    case VirtualFrame::Scan::Incomplete:
        return 0;
    case VirtualFrame::Scan::Complete:
        answer(frame, wire);
        return frameSize;
    case VirtualFrame::Scan::NoSync:
        break;
    }
    // A positive return is bytes consumed, capped at what is there. Zero means wait for more
    // input, and a negative return means the byte is not part of any request.
    const int taken = takeUnframed(data, size, wire);
    if (taken > 0)
        return qMin(taken, size);
    if (taken == 0)
        return 0;
    // Out of step with the host: drop the byte and look for the next frame start.
    ++m_discardedBytes;
    return 1;
}

int VirtualStrovakFirmware::takeUnframed(const char* data, int size, VirtualWire& wire)
{
    Q_UNUSED(data)
    Q_UNUSED(size)
    Q_UNUSED(wire)
    return -1;
}

void VirtualStrovakFirmware::answer(const VirtualFrame& request, VirtualWire& wire)
{
    // Recorded before execute() so that a clear-counters handler can date its clear to this
    // request.
    m_requestUs = wire.nowUs();
    m_requestLog.append(request);
    // Only the latest RequestLogSize requests are kept, oldest first.
    if (m_requestLog.size() > RequestLogSize)
        m_requestLog.removeFirst();

    CommandFault fault;
    auto found = m_faults.find(request.code());
    if (found != m_faults.end()) {
        // The fault is copied before its count is lowered, so the last use still applies. A count
        // at or below zero is never lowered, so the fault stays until it is removed.
        fault = *found;
        if (found->times > 0 && --found->times == 0)
            m_faults.erase(found);
    }

    Reply reply;
    if (fault.replyCode > 0) {
        // A refused instruction leaves the instrument as it was.
        reply.code = quint8(fault.replyCode);
    } else {
        reply = execute(request.code(), request.payload(), wire);
        if (fault.replyCode == 0)
            reply.code = Success;
    }
    if (fault.replyLength >= 0) {
        // Truncate, then pad with zeros, so the data is exactly replyLength bytes.
        reply.data.truncate(fault.replyLength);
        reply.data.append(QByteArray(fault.replyLength - reply.data.size(), '\0'));
    }
    // The instruction has still taken effect, but no reply is sent.
    if (fault.withhold)
        return;

    const QByteArray bytes = VirtualFrame(request.id(), reply.code, reply.data).encode();
    if (fault.delayUs > 0)
        transmitAt(wire, wire.nowUs() + fault.delayUs, bytes);
    else
        transmit(wire, bytes);
}

VirtualStrovakFirmware::Reply
VirtualStrovakFirmware::execute(quint8 command, const QByteArray& payload, VirtualWire& wire)
{
    const auto entry = m_commands.constFind(command);
    if (entry == m_commands.constEnd())
        return {NotRecognised, {}};
    // The length field tells exactly what came; an instruction of the wrong size is not one we
    // know, and acting on part of a block would leave the instrument half configured.
    if (entry->requestSize >= 0 && payload.size() != entry->requestSize)
        return {NotRecognised, {}};
    return entry->handler(payload, wire);
}

void VirtualStrovakFirmware::addCommand(quint8 command, int requestSize, Handler handler)
{
    m_commands.insert(command, CommandEntry{requestSize, std::move(handler)});
}

void VirtualStrovakFirmware::addBlockCommands(quint8 write, quint8 read, Block block)
{
    // A write code of 0 registers only the read command, leaving the block read-only on the link.
    if (write != 0) {
        addCommand(write, blockSize(block), [this, block](const QByteArray& payload, VirtualWire&) {
            // execute() has already matched the size to blockSize, so the stored block always has
            // its fixed size.
            blockRef(block) = payload;
            return Reply{};
        });
    }
    addCommand(read, 0, [this, block](const QByteArray&, VirtualWire&) {
        return Reply{Success, blockRef(block)};
    });
}

void VirtualStrovakFirmware::addApplicationCommands()
{
    addBlockCommands(WriteInputInterface, ReadInputInterface, Block::InputInterface);
    addBlockCommands(WriteVoltageRanges, ReadVoltageRanges, Block::VoltageRanges);
    addBlockCommands(0, ReadAnalogMux, Block::AnalogMux);
    addBlockCommands(WritePwm, ReadPwm, Block::Pwm);
    addBlockCommands(WriteDac, ReadDac, Block::Dac);
    addBlockCommands(WriteUserData, ReadUserData, Block::UserData);
    addBlockCommands(0, ReadSampling, Block::Sampling);
    addBlockCommands(0, ReadExtensionModules, Block::ExtensionModules);
    addBlockCommands(0, ReadBusTest, Block::BusTest);

    // The log-current functions need the module on that channel.
    addCommand(WriteAnalogMux, blockSize(Block::AnalogMux),
               [this](const QByteArray& payload, VirtualWire&) {
                   // On failure the stored block is unchanged and only the code is returned.
                   const quint8 code = muxCheck(payload, blockRef(Block::ExtensionModules));
                   if (code == Success)
                       blockRef(Block::AnalogMux) = payload;
                   return Reply{code, {}};
               });
    addCommand(StartAcquisition, blockSize(Block::Sampling),
               [this](const QByteArray& payload, VirtualWire& wire) {
                   // Checked before storing, so a rejected start neither changes the sampling
                   // block nor starts a run.
                   if (!samplingValid(payload))
                       return Reply{NotRecognised, {}};
                   blockRef(Block::Sampling) = payload;
                   m_acquiring = true;
                   startAcquisition(payload, wire);
                   return Reply{};
               });
    addCommand(StopAcquisition, 0, [this](const QByteArray&, VirtualWire& wire) {
        // A stop while idle is still acknowledged.
        if (m_acquiring) {
            m_acquiring = false;
            stopAcquisition(wire);
        }
        return Reply{};
    });
    addCommand(ClearCounters, 1, [this](const QByteArray& payload, VirtualWire&) {
        const quint8 mask = quint8(payload.at(0)) & CounterBits;
        // Collects every counter bit cleared since power-on.
        m_clearedCounters |= mask;
        clearCounters(mask);
        return Reply{};
    });
    // Known to the instrument, acknowledged, nothing to do on the link.
    addCommand(Reserved26, 0, [](const QByteArray&, VirtualWire&) { return Reply{}; });
    addCommand(Reserved2A, 0, [](const QByteArray&, VirtualWire&) { return Reply{}; });
}

quint8 VirtualStrovakFirmware::muxCheck(const QByteArray& mux, const QByteArray& modules)
{
    for (int channel = 0; channel < 2; ++channel) {
        const quint8 function = quint8(mux.at(channel));
        const quint8 mode = quint8(mux.at(2 + channel));
        // Bytes 0 and 1 are the function of each channel and bytes 2 and 3 its mode. A function
        // other than 1 also needs a nonzero module byte for that channel.
        if (function < 1 || function > 3 || mode < 1 || mode > 2)
            return UnsupportedFunction;
        if (function != 1 && modules.at(channel) == 0)
            return UnsupportedFunction;
    }
    return Success;
}

bool VirtualStrovakFirmware::samplingValid(const QByteArray& sampling)
{
    const quint8 period = quint8(sampling.at(0));
    const quint8 trigger = quint8(sampling.at(3));
    // The period byte must be 18 or less and the trigger byte 0 or 1.
    return period <= 18 && trigger <= 1;
}

void VirtualStrovakFirmware::startAcquisition(const QByteArray& sampling, VirtualWire& wire)
{
    // A start while running abandons the old run: the host only starts from idle.
    m_acquisition.reset();
    const qint64 now = wire.nowUs();
    // The signals are reconfigured at the start time before the acquisition is built, so the
    // counters keep their values and the new routing applies from the first sample.
    m_signals->configure(blockRef(Block::InputInterface), blockRef(Block::Dac), now);
    const VirtualAcquisition::Configuration configuration{sampling, blockRef(Block::InputInterface),
                                                          blockRef(Block::VoltageRanges),
                                                          blockRef(Block::AnalogMux)};
    m_acquisition = std::make_unique<VirtualAcquisition>(configuration, *m_signals, now);
}

void VirtualStrovakFirmware::stopAcquisition(VirtualWire& wire)
{
    if (!m_acquisition)
        return;
    const qint64 now = wire.nowUs();
    const QVector<QByteArray> blocks = m_acquisition->stop(now);
    m_acquisition.reset();
    for (const QByteArray& block : blocks)
        transmitAt(wire, now + VirtualAcquisition::StopLatencyUs,
                   VirtualFrame(0, Success, block).encode());
}

void VirtualStrovakFirmware::clearCounters(quint8 mask)
{
    // Samples taken before the clear keep the counts they had.
    if (m_acquisition)
        m_acquisition->takeSamples(m_requestUs);
    m_signals->clearCounters(mask, m_requestUs);
}

// --- state ---

int VirtualStrovakFirmware::blockSize(Block block)
{
    switch (block) {
    case Block::InputInterface:
        return 22;
    case Block::VoltageRanges:
        return 2;
    case Block::AnalogMux:
        return 4;
    case Block::Pwm:
        return 9;
    case Block::Dac:
        return 11;
    case Block::Sampling:
        return 4;
    case Block::UserData:
        return 300;
    case Block::ExtensionModules:
        return 2;
    case Block::BusTest:
        return 24;
    }
    return 0;
}

QByteArray VirtualStrovakFirmware::block(Block block) const
{
    return m_blocks[size_t(block)];
}

bool VirtualStrovakFirmware::setBlock(Block block, const QByteArray& bytes)
{
    // A wrong-size block is refused, so every block keeps the size that execute() and the readers
    // expect.
    if (bytes.size() != blockSize(block))
        return false;
    blockRef(block) = bytes;
    return true;
}

QByteArray VirtualStrovakFirmware::powerOnBlock(Block block)
{
    switch (block) {
    case Block::InputInterface:
        // Quadrature 1 on DI 1/2, event 1 on DI 3, PWM 1 on DIO 1; quadrature 1 pulled up with
        // 500 counts per revolution, quadrature 2 with 1024; event 1 pulled down, falling edge;
        // ADC 1 and ADC 2 acquired.
        return QByteArray::fromHex("00 10112000 30000000 01000100 f401 0004 02000100 03");
    case Block::VoltageRanges:
        return QByteArray::fromHex("0103"); // ADC 1 at 5 V, ADC 2 at 1 V
    case Block::AnalogMux:
        return QByteArray::fromHex("01020101"); // ADC 2 reads its log-current module
    case Block::Pwm:
        // 2000, duty cycles 25/50/75/10 %, no sweep, sweep limits 10 and 90 %
        return QByteArray::fromHex("d007 19324b0a 00 0a5a");
    case Block::Dac:
        // 50 Hz sine of 2 V, no offset, sweep from -1 V to 5 V
        return QByteArray::fromHex("02 3200 d007 0000 18fc 8813");
    case Block::Sampling:
        return QByteArray::fromHex("08 e803 00"); // 1000 samples at 1 ms, manual trigger
    case Block::UserData:
        return factoryUserData();
    case Block::ExtensionModules:
        return QByteArray::fromHex("0001"); // a log-current module on ADC 2
    case Block::BusTest:
        // 65536 bytes of external memory tested, and the self-test's text
        return QByteArray::fromHex("00000100") + QByteArray("EBI SRAM test passed", 20);
    }
    return {};
}

void VirtualStrovakFirmware::resetToPowerOn()
{
    for (int i = 0; i < BlockCount; ++i)
        m_blocks[size_t(i)] = powerOnBlock(Block(i));
    m_acquiring = false;
    m_acquisition.reset();
    // Counters start from zero at the clock's zero; the firmware has no time at power-on.
    m_signals =
        std::make_unique<VirtualSignals>(blockRef(Block::InputInterface), blockRef(Block::Dac));
    // The grounding of the inputs is bench wiring kept in the firmware, so it survives the
    // replacement of m_signals here.
    for (int channel = 0; channel < 2; ++channel)
        m_signals->setAdcGrounded(channel, m_grounded[size_t(channel)]);
    m_clearedCounters = 0;
    m_input.clear();
    m_requestLog.clear();
    m_discardedBytes = 0;
    m_pendingOut.clear();
}

// --- the bench ---

void VirtualStrovakFirmware::setAnalogInputGrounded(int channel, bool grounded)
{
    m_grounded[size_t(channel & 1)] = grounded;
    m_signals->setAdcGrounded(channel, grounded);
}

// --- faults ---

void VirtualStrovakFirmware::setCommandFault(quint8 command, const CommandFault& fault)
{
    CommandFault kept = fault;
    // A replyCode of -1 means no forced code, and replyLength is clamped to what one frame can
    // carry. Negative delays become no delay.
    kept.replyCode = qBound(-1, kept.replyCode, 255);
    kept.replyLength = qBound(-1, kept.replyLength, VirtualFrame::MaxPayload);
    kept.delayUs = qMax<qint64>(0, kept.delayUs);
    // times of 0 removes the fault, and a negative count keeps it in place until it is removed.
    if (kept.times == 0)
        m_faults.remove(command);
    else
        m_faults.insert(command, kept);
}

void VirtualStrovakFirmware::clearCommandFault(quint8 command)
{
    m_faults.remove(command);
}

void VirtualStrovakFirmware::forceReplyCode(quint8 command, quint8 code, int times)
{
    // Starts from any fault already set for the command, so forced code, withholding, delay and
    // length can be combined.
    CommandFault fault = m_faults.value(command);
    fault.replyCode = code;
    fault.times = times;
    setCommandFault(command, fault);
}

void VirtualStrovakFirmware::withholdReply(quint8 command, int times)
{
    CommandFault fault = m_faults.value(command);
    fault.withhold = true;
    fault.times = times;
    setCommandFault(command, fault);
}

void VirtualStrovakFirmware::delayReply(quint8 command, qint64 delayUs, int times)
{
    CommandFault fault = m_faults.value(command);
    fault.delayUs = delayUs;
    fault.times = times;
    setCommandFault(command, fault);
}

void VirtualStrovakFirmware::forceReplyLength(quint8 command, int length, int times)
{
    CommandFault fault = m_faults.value(command);
    fault.replyLength = length;
    fault.times = times;
    setCommandFault(command, fault);
}

void VirtualStrovakFirmware::corruptNextBytes(int count, quint8 mask)
{
    // A negative count corrupts nothing.
    m_corruptRemaining = qMax(0, count);
    m_corruptMask = mask;
}

void VirtualStrovakFirmware::injectStreamPacket(quint32 id, const QByteArray& payload, quint8 code)
{
    // Held until the next receive() or advance(), and then sent ahead of anything else those calls
    // produce.
    m_pendingOut.append(VirtualFrame(id, code, payload).encode());
}

void VirtualStrovakFirmware::clearFaults()
{
    m_faults.clear();
    // Queued injected packets are kept.
    m_corruptRemaining = 0;
}

// --- output ---

QByteArray VirtualStrovakFirmware::corrupted(QByteArray bytes)
{
    // The count runs on across calls: with 5 bytes left, a 3-byte frame is fully changed and the
    // first 2 bytes of the next frame follow.
    const int n = qMin(m_corruptRemaining, bytes.size());
    for (int i = 0; i < n; ++i)
        bytes[i] = char(quint8(bytes.at(i)) ^ m_corruptMask);
    m_corruptRemaining -= n;
    return bytes;
}

void VirtualStrovakFirmware::transmit(VirtualWire& wire, const QByteArray& bytes)
{
    wire.send(corrupted(bytes));
}

void VirtualStrovakFirmware::transmitAt(VirtualWire& wire, qint64 dueUs, const QByteArray& bytes)
{
    // Corruption is applied when the bytes are queued, not when they fall due, so it follows the
    // order in which the sends were queued.
    wire.sendAt(dueUs, corrupted(bytes));
}

} // namespace sim
