#pragma once

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverSampling.h"
#include "stream/PlotUSBDataStream.h"
#include "usb/USBResult.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class Plot;
class QLabel;
class QShortcut;
class QSignalMapper;
class QTabWidget;
class QTimer;
class QToolButton;
class UIIUserInput;
class UIUserInputRegister;
class VelmoraDocument;
class PlotRunSequencer;
class PlotStreamRecorder;
class VelmoraMeasurementSampleWidget;
class VelmoraRecordingPanel;
class VelmoraRequestDispatcher;
class VelmoraStreamInterpreter;

// The "Measurements" page: starts and stops acquisitions, shows the stream's state, plots the
// samples live with per-channel post-processing and two cursors, clears the instrument's hardware
// counters and exports the plot as CSV or PNG.
class VelmoraMeasurementTab : public QWidget,
                              public VelmoraDriverInputInterface::IInputInterfaceChangeObserver,
                              public VelmoraDriverAnalogMUX::IBlockObserver,
                              public VelmoraDriverSampling::ISamplingChangeObserver,
                              public PlotUSBDataStream::IStateObserver
{
    Q_OBJECT

public:
    // Starts and stops a measurement besides the button (shown in the button's tool tip).
    static QKeySequence startStopShortcut();

    VelmoraMeasurementTab(QWidget* parent, VelmoraDocument* document,
                          std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                          PlotUSBDataStream* dataStream,
                          std::shared_ptr<VelmoraStreamInterpreter> interpreter,
                          UIUserInputRegister* userInputs);
    ~VelmoraMeasurementTab() override;

    // Stops the display and lets go of the document, the stream and the input register, for a
    // tab that is about to be deleted (the instrument went away). Its series leave the stream.
    void detach();
    // The instrument went and is waited for (true), or will not come back (false): a repeated
    // sequence with its recording holds until connectionRestored(), or ends.
    void setReconnecting(bool reconnecting);
    // The same instrument is connected again and its configuration is being restored.
    void connectionRestored();

    Plot* plot() const { return m_pPlot; }
    VelmoraMeasurementSampleWidget* sampleWidget() const { return m_pSampleWidget; }
    VelmoraRecordingPanel* recordingPanel() const { return m_pRecordingPanel; }
    PlotRunSequencer* sequencer() const { return m_pSequencer; }
    PlotStreamRecorder* recorder() const { return m_pRecorder; }
    QTabWidget* sideTabs() const { return m_pSideTabs; }
    QToolButton* startStopButton() const { return m_pStartStop; }
    QToolButton* csvButton() const { return m_pCsvButton; }
    QToolButton* pngButton() const { return m_pPngButton; }
    QLabel* statusLabel() const { return m_pStatusText; }
    QLabel* statusIconLabel() const { return m_pStatusIcon; }
    // Beside the status while a run goes: samples received of the total, and the time left.
    QLabel* progressLabel() const { return m_pProgressText; }
    QTimer* updateTimer() const { return m_pUpdateTimer; }
    // The plot's series id of a channel (mask 1, 2, 4, 8, 16, 32); 0 when it is not plotted.
    int seriesId(int channelMask) const { return m_seriesIds.value(channelMask, 0); }
    // The side tab of a channel; null when the channel is not acquired.
    QWidget* channelTab(int channelMask) const { return m_channelTabs.value(channelMask); }

    // VelmoraDriverInputInterface::IInputInterfaceChangeObserver
    void blockChanged(VelmoraDriverInputInterface* block) override;
    void blockDestroyed(VelmoraDriverInputInterface* block) override;
    // VelmoraDriverAnalogMUX::IBlockObserver
    void blockChanged(VelmoraDriverAnalogMUX* block) override;
    void blockDestroyed(VelmoraDriverAnalogMUX* block) override;
    // VelmoraDriverSampling::ISamplingChangeObserver
    void blockChanged(VelmoraDriverSampling* block) override;
    void blockDestroyed(VelmoraDriverSampling* block) override;
    // PlotUSBDataStream::IStateObserver
    void stateChanged(int state) override;
    void streamDestroyed(PlotUSBDataStream* stream) override;

signals:
    void statusMessage(USBResult result);

public slots:
    void updatePlot();
    void onStartStopMeasureClicked();
    void onClearCounterClicked(const QString& name);
    void onSamplingChanged();
    void onSavePNG();
    void onSaveCSV();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Replies to the instructions this tab sent (voltage ranges, clear counters).
    void customEvent(QEvent* event) override;

public:
    // One row of the channel table (defined with the tab's code).
    struct ChannelInfo;

private:
    class SamplingWatch;

    void start();
    void stop();
    bool isRunning() const;
    // A change that the current run was not started with ends it; the samples so far stay. The
    // status bar says why.
    void stopForChange(const QString& reason);
    // The stopped display, without touching the stream.
    void showStopped();
    void updateStartStopEnabled();
    // Starts the first run of a sequence (one run, or repeated), with the recording if asked.
    bool startSequence();
    void onSequenceFinished();
    void updateRecordingStatus();
    void updateProgress();
    // Sends the input interface and MUX where they differ from what the instrument was last seen
    // to hold, so that the run is acquired with the configuration its samples are decoded with.
    void sendPendingIOConfiguration();
    // The instrument's channels or an ADC's function changed: a new plot is due.
    void wiringChanged();
    // What the plot's series and axes are built from: the acquired channels and the ADC functions.
    QByteArray plotLayout() const;
    // Everything a run's samples depend on: sampling, ranges, input interface and MUX.
    QByteArray runConfiguration() const;
    // Follows the sampling's duration; refits only when it changed (or when forced).
    void refitTimeAxis(bool force = false);
    void updateInfoText();
    void rebuildPlot();
    QWidget* createChannelTab(const ChannelInfo& channel, int seriesId);
    QWidget* createCursorsTab();
    void forgetDocument();
    void send(int instruction, const QByteArray& data, const QString& description);
    UIIUserInput* countsPerRevolutionInput(int quadrature, QWidget* page);

    VelmoraDocument* m_pDocument;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    PlotUSBDataStream* m_pDataStream;
    std::shared_ptr<VelmoraStreamInterpreter> m_pInterpreter;
    UIUserInputRegister* m_pUserInputs;

    Plot* m_pPlot = nullptr;
    QMap<int, int> m_seriesIds;
    QMap<int, QWidget*> m_channelTabs;
    QPointer<QWidget> m_pCursorsTab;
    QLabel* m_pStatusIcon = nullptr;
    QLabel* m_pStatusText = nullptr;
    QLabel* m_pProgressText = nullptr;
    QToolButton* m_pStartStop = nullptr;
    QToolButton* m_pCsvButton = nullptr;
    QToolButton* m_pPngButton = nullptr;
    QTabWidget* m_pSideTabs = nullptr;
    VelmoraMeasurementSampleWidget* m_pSampleWidget = nullptr;
    QTimer* m_pUpdateTimer = nullptr;
    QSignalMapper* m_pClearMapper = nullptr;
    QShortcut* m_pStartStopShortcut = nullptr;
    bool m_refitting = false;
    std::unique_ptr<SamplingWatch> m_pSamplingWatch;
    double m_shownDuration = -1.0;
    // The plot layout the series were built for, and whether the document has moved on from it
    // while the plot held a run that must not be wiped.
    QByteArray m_plotLayout;
    bool m_rebuildPending = false;
    // The blocks as the instrument was last seen to hold them (read back or sent by this tab).
    QByteArray m_instrumentInputInterface;
    QByteArray m_instrumentMux;
    // What the run in progress was started with (runConfiguration()).
    QByteArray m_runConfiguration;
    // The tab asked the stream to stop its run; the stream may still be receiving its last block.
    bool m_stopAsked = false;
    bool m_ownRun = false;
    VelmoraRecordingPanel* m_pRecordingPanel = nullptr;
    PlotRunSequencer* m_pSequencer = nullptr;
    PlotStreamRecorder* m_pRecorder = nullptr;
    bool m_reconnecting = false;
};
