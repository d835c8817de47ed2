#pragma once

#include "sim/VirtualFrame.h"
#include "sim/VirtualLinkEngine.h"

#include <QByteArray>
#include <QHash>
#include <QVector>

#include <array>
#include <functional>
#include <memory>

namespace sim {

class VirtualAcquisition;
class VirtualInstrument;
class VirtualSignals;

// The Strovak-u's application firmware as seen from the link: it parses request frames, runs the
// instrument command set on the configuration blocks it keeps and answers each request with a
// reply frame of the same id. Tests can make it misbehave on purpose (see the fault section).
//
// Every call is made with the instrument locked: the instrument calls the VirtualLinkEngine
// operations itself, and tests reach the rest through withFirmware().
class VirtualStrovakFirmware : public VirtualLinkEngine
{
public:
    // Command bytes of the application mode.
    enum Command : quint8 {
        WriteInputInterface = 0x20,
        WriteVoltageRanges = 0x21,
        WriteAnalogMux = 0x22,
        WritePwm = 0x23,
        WriteDac = 0x24,
        StartAcquisition = 0x25,
        Reserved26 = 0x26,
        ClearCounters = 0x27,
        WriteUserData = 0x28,
        StopAcquisition = 0x29,
        Reserved2A = 0x2A,
        ReadInputInterface = 0x40,
        ReadVoltageRanges = 0x41,
        ReadAnalogMux = 0x42,
        ReadPwm = 0x43,
        ReadDac = 0x44,
        ReadSampling = 0x45,
        ReadBusTest = 0x46,
        ReadUserData = 0x47,
        ReadExtensionModules = 0x48,
    };

    enum ReplyCode : quint8 {
        Success = 0,
        NotRecognised = 1,
        Busy = 2,
        UnsupportedFunction = 100,
    };

    // The configuration blocks kept as the raw bytes of their instructions.
    enum class Block {
        InputInterface,   // 22 bytes
        VoltageRanges,    // 2
        AnalogMux,        // 4
        Pwm,              // 9
        Dac,              // 11
        Sampling,         // 4, the data of the start instruction
        UserData,         // 300
        ExtensionModules, // 2, read only on the link
        BusTest,          // 24, read only
    };
    static constexpr int BlockCount = 9;

    // Bits of the clear-counters mask; other bits are ignored.
    static constexpr quint8 CounterBits = 4 | 8 | 16 | 32;

    // Misbehaviour for the requests of one command.
    struct CommandFault {
        int replyCode = -1;    // 0..255 replaces the reply code; a non-zero code skips the command
        bool withhold = false; // the command runs, but no reply is ever sent
        qint64 delayUs = 0;    // the reply leaves this much later than the request arrived
        int replyLength = -1;  // the reply payload is cut or zero-padded to this length
        int times = -1;        // number of requests it affects; -1 until cleared
    };

    struct Reply {
        quint8 code = Success;
        QByteArray data;
    };

    VirtualStrovakFirmware();
    ~VirtualStrovakFirmware() override;

    // Runs f with the instrument locked on its firmware. False (f not run) when the instrument
    // runs another engine or none.
    static bool withFirmware(VirtualInstrument& instrument,
                             const std::function<void(VirtualStrovakFirmware&)>& f);

    // --- the link ---
    void receive(const QByteArray& bytes, VirtualWire& wire) override;
    void advance(VirtualWire& wire) override;
    void purged() override;
    void poweredOn() override;

    // --- state ---
    static int blockSize(Block block);
    QByteArray block(Block block) const;
    // Replaces a block as if the instrument held it (e.g. another module fitted); false and no
    // change when the size is wrong.
    bool setBlock(Block block, const QByteArray& bytes);
    bool isAcquiring() const { return m_acquiring; }
    // Counter bits that clear-counters requests named since power-on.
    quint8 clearedCounters() const { return m_clearedCounters; }
    // The last requests parsed (oldest first, at most RequestLogSize).
    static constexpr int RequestLogSize = 256;
    QVector<VirtualFrame> receivedRequests() const { return m_requestLog; }
    // Bytes skipped while looking for a frame start since power-on.
    qint64 discardedBytes() const { return m_discardedBytes; }

    // --- the bench (kept across power cycles: it is wired to the instrument, not part of it) ---
    // Wires ADC 1 (channel 0) or ADC 2 (channel 1) to ground instead of its signal.
    void setAnalogInputGrounded(int channel, bool grounded);
    bool isAnalogInputGrounded(int channel) const { return m_grounded[size_t(channel & 1)]; }

    // --- faults (kept across power cycles; they are the test's, not the instrument's) ---
    void setCommandFault(quint8 command, const CommandFault& fault);
    void clearCommandFault(quint8 command);
    // The next four change one aspect of the command's fault and keep the others; times then
    // counts for the whole fault of that command.
    void forceReplyCode(quint8 command, quint8 code, int times = -1);
    void withholdReply(quint8 command, int times = -1);
    void delayReply(quint8 command, qint64 delayUs, int times = -1);
    void forceReplyLength(quint8 command, int length, int times = -1);
    // Each of the next count bytes the firmware sends is XORed with mask (0xFF: all bits flipped,
    // so a sync byte 0x05 goes out as 0xFA).
    void corruptNextBytes(int count, quint8 mask = 0xFF);
    // Queues a frame with any id; it goes out on the next pump of the link (any host read or
    // queue query). Stream packets carry code 0.
    void injectStreamPacket(quint32 id, const QByteArray& payload, quint8 code = Success);
    void clearFaults();

protected:
    using Handler = std::function<Reply(const QByteArray& payload, VirtualWire& wire)>;

    // Adds or replaces one command. A request whose payload is not requestSize bytes long
    // (-1: any length) is refused with NotRecognised before the handler runs.
    void addCommand(quint8 command, int requestSize, Handler handler);
    // Runs one command; unknown commands are NotRecognised with no data. A mode with a command
    // table of its own overrides this.
    virtual Reply execute(quint8 command, const QByteArray& payload, VirtualWire& wire);

    // Takes what it can of the bytes received so far (input keeps the rest). The application
    // mode reads frames; a mode that speaks another link protocol overrides this.
    virtual void parseInput(QByteArray& input, VirtualWire& wire);
    // Takes one frame, one unframed command or one noise byte from the start of data; returns
    // the number of bytes taken, 0 when more must arrive first.
    int parseOne(const char* data, int size, VirtualWire& wire);
    // Bytes at a frame start that do not begin with a sync byte: returns how many of them it
    // took, 0 to wait for more, -1 for line noise (one byte is then skipped). For commands that
    // travel unframed; the application mode has none.
    virtual int takeUnframed(const char* data, int size, VirtualWire& wire);

    // Acquisition hooks, called after the sampling block and the acquiring flag are updated. A
    // start can come while acquiring: the new sampling block replaces the running acquisition.
    // stopAcquisition runs only when an acquisition was running; a generator that finishes by
    // itself calls setAcquiring(false).
    virtual void startAcquisition(const QByteArray& sampling, VirtualWire& wire);
    virtual void stopAcquisition(VirtualWire& wire);
    virtual void clearCounters(quint8 mask);
    void setAcquiring(bool acquiring) { m_acquiring = acquiring; }

    // Every byte towards the host goes through these, so corruption applies to all of it.
    void transmit(VirtualWire& wire, const QByteArray& bytes);
    void transmitAt(VirtualWire& wire, qint64 dueUs, const QByteArray& bytes);

private:
    struct CommandEntry {
        int requestSize = -1;
        Handler handler;
    };

    void addApplicationCommands();
    void addBlockCommands(quint8 write, quint8 read, Block block);
    void resetToPowerOn();
    void answer(const VirtualFrame& request, VirtualWire& wire);
    void flushPending(VirtualWire& wire);
    QByteArray corrupted(QByteArray bytes);
    QByteArray& blockRef(Block block) { return m_blocks[size_t(block)]; }

    static QByteArray powerOnBlock(Block block);
    static quint8 muxCheck(const QByteArray& mux, const QByteArray& modules);
    static bool samplingValid(const QByteArray& sampling);

    QHash<quint8, CommandEntry> m_commands;
    std::array<QByteArray, BlockCount> m_blocks;
    bool m_acquiring = false;
    quint8 m_clearedCounters = 0;

    QByteArray m_input;
    QVector<VirtualFrame> m_requestLog;
    qint64 m_discardedBytes = 0;

    QHash<quint8, CommandFault> m_faults;
    int m_corruptRemaining = 0;
    quint8 m_corruptMask = 0xFF;
    QByteArray m_pendingOut;

    std::array<bool, 2> m_grounded{};                  // bench wiring of the analog inputs
    std::unique_ptr<VirtualSignals> m_signals;         // what the inputs see, and the counters
    std::unique_ptr<VirtualAcquisition> m_acquisition; // the acquisition under way, if any
    qint64 m_requestUs = 0;                            // when the request being handled came
};

} // namespace sim
