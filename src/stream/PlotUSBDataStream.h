#pragma once

#include "stream/PlotChannelBuffer.h"
#include "stream/PlotDecodedBlock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QVector>

#include <memory>

class QEvent;

// Turns the instrument's acquisition packets (stream id 0) into per-channel points for its
// clients. It starts and stops a run through the dispatcher, has each payload decoded by the
// interpreter, appends the values to one channel buffer per client and tells the clients and the
// state observers how the run goes. GUI thread only: packets arrive as posted events.
class PlotUSBDataStream : public QObject
{
public:
    enum State { Stopped = 0, Armed = 1, Running = 2 };

    // Sends the start and stop instructions to the instrument.
    class IUSBDispatcher
    {
    public:
        virtual ~IUSBDispatcher() = default;
        virtual void startAcquisition() = 0;
        virtual void stopAcquisition() = 0;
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
    // Receives a USBPacketErrorEvent when a block cannot be decoded.
    void setErrorReceiver(QObject* receiver);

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

    // Starts a run unless one is going on; averagingCount samples make one point.
    void start(int averagingCount);
    // Asks the instrument to stop. An armed run ends at once; a running one ends with the
    // instrument's last block.
    void stop();

protected:
    void customEvent(QEvent* event) override;

private:
    void handleBlock(const QByteArray& payload);
    // Stops the instrument and ends the run: the run cannot go on (failed packet, bad block).
    void abortRun();
    void endRun();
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
    QPointer<QObject> m_errorReceiver;
    // State changes made by an observer while observers are being told of another one wait, so
    // that every observer sees the changes in the order they happened.
    QVector<int> m_pendingStates;
    bool m_notifyingStates = false;
};
