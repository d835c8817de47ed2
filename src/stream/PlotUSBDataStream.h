#pragma once

#include "stream/PlotChannelBuffer.h"
#include "stream/PlotDecodedBlock.h"
#include "usb/USBResult.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>

class QEvent;

// Turns the instrument's acquisition packets (stream id 0) into per-channel points for its
// clients. It starts and stops a run through the dispatcher, has each payload decoded by the
// interpreter, appends the values to one channel buffer per client and tells the clients and the
// state observers how the run goes. GUI thread only: packets arrive as posted events.
//
// Runs never mix and always end. After a stop (or an abort, or a connect to an instrument that may
// still be acquiring) the instrument's old run is over only once its finished block has come, the
// stop failed, or StopGraceMs passed after the stop was acknowledged; until then its blocks are
// dropped and a new start waits (the program shows it armed). A running run that was asked to
// stop ends with its finished block, or at the latest when the stop fails or that grace runs out.
// A failed start ends the run at once. Failures that end a run without ending the connection (a
// refused start or stop, a block that does not match the configuration) go to the failure
// reporter; a broken link is the packet protocol's to report.
class PlotUSBDataStream : public QObject
{
public:
    enum State { Stopped = 0, Armed = 1, Running = 2 };
    // How long after an acknowledged stop the instrument's finished block may still come.
    static constexpr int StopGraceMs = 250;

    // What became of a start or stop instruction handed to the dispatcher.
    struct Instruction {
        // Its request id: the request's USBRequestEvent reaches the originator given with it.
        // -1 when nothing went out (result then says why) or when no result will come.
        int requestId = -1;
        USBResult result;
    };

    // Sends the start and stop instructions to the instrument.
    class IUSBDispatcher
    {
    public:
        virtual ~IUSBDispatcher() = default;
        // Each sends its instruction; when it has been performed, a USBRequestEvent with the
        // request (of the returned id) and its result goes to originator (see
        // VelmoraRequestDispatcher).
        virtual Instruction startAcquisition(QObject* originator) = 0;
        virtual Instruction stopAcquisition(QObject* originator) = 0;
        // The run has ended on the program's side.
        virtual void acquisitionStopped() = 0;
    };

    // Decodes one acquisition block whose first sample was taken at startTime (seconds).
    class IStreamInterpreter
    {
    public:
        virtual ~IStreamInterpreter() = default;
        virtual PlotDecodedBlock interpret(const QByteArray& payload, double startTime) = 0;
    };

    // A consumer of one channel (the plot series, the command-line tool).
    class IStreamClient
    {
    public:
        virtual ~IStreamClient() = default;
        // New points are pending in the client's buffer. The buffer belongs to the stream and
        // lives until the client is removed; it must not be kept beyond this call.
        virtual void dataDelivered(PlotChannelBuffer& buffer) = 0;
        // The run has ended or was cut short.
        virtual void updated() = 0;
        // The stream is being destroyed; the client must forget it.
        virtual void streamGone() = 0;
        // All points of the client after its own processing; for the plot, not used here.
        virtual QVector<QPointF> processedPoints() const = 0;
    };

    class IStateObserver
    {
    public:
        virtual ~IStateObserver() = default;
        virtual void stateChanged(int state) = 0;
        virtual void streamDestroyed(PlotUSBDataStream* stream) = 0;
    };

    explicit PlotUSBDataStream(QObject* parent = nullptr);
    ~PlotUSBDataStream() override;

    void setDispatcher(std::shared_ptr<IUSBDispatcher> dispatcher);
    void setInterpreter(std::shared_ptr<IStreamInterpreter> interpreter);
    // Told why a run ended early or could not start (the main window shows it in the status
    // bar); the connection stays.
    void setFailureReporter(std::function<void(const USBResult&)> reporter);
    // How long an acknowledged stop waits for the instrument's finished block (StopGraceMs).
    void setStopGraceMs(int milliseconds);

    void addClient(IStreamClient* client, int channelMask, bool counterFlag);
    void removeClient(IStreamClient* client);
    // Empties the client's buffer and starts its counter over.
    void resetClient(IStreamClient* client);
    // A hardware counter was cleared: its channels count from 0 again, without the wrap-arounds
    // undone before. Only the buffers of that one channel mask are touched.
    void resetCounter(int channelMask);
    // The client's buffer; null for a client that is not registered.
    const PlotChannelBuffer* channelBuffer(IStreamClient* client) const;

    void addStateObserver(IStateObserver* observer);
    void removeStateObserver(IStateObserver* observer);

    int state() const { return m_state; }

    // Starts a run unless one is going on; averagingCount samples make one point. The run's
    // first sample is at timeOffset seconds (runs repeated back to back continue the time).
    void start(int averagingCount, double timeOffset = 0.0);
    // As start, but the run's first sample is at what timeOffsetAtStart returns when the
    // instrument has acknowledged the start (the moment it starts acquiring, as near as the host
    // can tell); until then timeOffset.
    void start(int averagingCount, double timeOffset, std::function<double()> timeOffsetAtStart);
    // True when the last run ended with the instrument's finished block without having been
    // asked to stop: it is complete. False after a stop, an abort, a failed start or a
    // disconnect, and while a run is going.
    bool lastRunCompleted() const { return m_lastRunCompleted; }
    // The time just after the last sample delivered (the next run's earliest start).
    double lastTime() const { return m_lastTime; }
    // How many samples per channel the current (or last) run has delivered.
    qint64 runSampleCount() const { return m_runSampleCount; }
    // Asks the instrument to stop. An armed run ends at once; a running one ends with the
    // instrument's last block.
    void stop();
    // The connection came or went. Either way a run in progress ends. On a connect the
    // instrument is told to stop whatever it may still acquire from an earlier connection, and
    // the first start waits until that is over.
    void connectionChanged(bool connected);

protected:
    void customEvent(QEvent* event) override;

private:
    void handleBlock(const QByteArray& payload);
    void handleInstructionResult(int requestId, const USBResult& result);
    // Stops the instrument and ends the run: the run cannot go on (failed packet, bad block).
    void abortRun();
    void endRun();
    void sendStart();
    void sendStop();
    // The instrument's previous run is over: a start that waited goes out now.
    void drained();
    void report(const USBResult& result);
    void setState(int state);
    int indexOfClient(IStreamClient* client) const;

    std::shared_ptr<IUSBDispatcher> m_pDispatcher;
    std::shared_ptr<IStreamInterpreter> m_pInterpreter;
    int m_state = Stopped;
    QList<IStreamClient*> m_clients;
    // Index-parallel to m_clients. Shared so that a client that unregisters while it is being
    // handed its buffer does not pull the buffer from under its own call.
    QVector<std::shared_ptr<PlotChannelBuffer>> m_channelBuffers;
    double m_lastTime = 0.0;
    QSet<IStateObserver*> m_stateObservers;
    std::function<void(const USBResult&)> m_failureReporter;
    // The instructions of the current run whose results are awaited (-1: none).
    int m_startId = -1;
    int m_stopId = -1;
    // A stop went out and the instrument's run it stopped is not known to be over yet.
    bool m_draining = false;
    // start() came while draining: the run is armed, its start instruction not sent yet.
    bool m_startDeferred = false;
    QTimer m_graceTimer;
    int m_stopGraceMs = StopGraceMs;
    // State changes made by an observer while observers are being told of another one wait, so
    // that every observer sees the changes in the order they happened.
    QVector<int> m_pendingStates;
    bool m_notifyingStates = false;
    bool m_lastRunCompleted = false;
    std::function<double()> m_timeOffsetAtStart;
    bool m_blockSeen = false;
    bool m_stopAsked = false;
    qint64 m_runSampleCount = 0;
};
