#pragma once

#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverAnalogVoltageRange.h"
#include "device/VelmoraDriverInputInterface.h"
#include "device/VelmoraDriverSampling.h"
#include "device/VelmoraDriverUserData.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "usb/USBResult.h"

#include <QDialog>
#include <QMap>
#include <QVector>

#include <memory>

class QLabel;
class QPushButton;
class VelmoraDocument;
class VelmoraRequestDispatcher;

// Measures the zero offset of both ADC channels for every voltage range and the five calibrated
// sample periods, one acquisition of 100 samples each through the data stream, stores the offsets
// in the instrument's user data and shows them as a table. The user's sampling, MUX, voltage
// ranges and input interface are put back when the run ends, however it ends.
class VelmoraCalibrateDialog : public QDialog,
                               public PlotUSBDataStream::IStateObserver,
                               public VelmoraStreamInterpreter::ICalibrator,
                               public VelmoraDriverUserData::IBlockObserver
{
    Q_OBJECT

public:
    static constexpr int SamplesPerMeasurement = 100;
    static constexpr int MeasurementCount =
        VelmoraDriverUserData::RangeCount * VelmoraDriverUserData::CalibratedPeriodCount;

    VelmoraCalibrateDialog(VelmoraDocument* document,
                           std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                           PlotUSBDataStream* stream,
                           std::shared_ptr<VelmoraStreamInterpreter> interpreter,
                           QWidget* parent = nullptr);
    ~VelmoraCalibrateDialog() override;

    // The offset table of the label: a header of the period labels, then one row per channel and
    // range with the offsets of period indices 0 to 5 in counts.
    static QString offsetTable(const VelmoraDriverUserData& userData);

    bool isRunning() const { return m_running; }
    // Measurements finished in the current (or last) run.
    int finishedMeasurements() const { return m_finishedMeasurements; }
    QLabel* offsetLabel() const { return m_pOffsetLabel; }
    QLabel* messageLabel() const { return m_pMessageLabel; }
    QPushButton* runButton() const { return m_pRunButton; }

    // PlotUSBDataStream::IStateObserver
    void stateChanged(int state) override;
    void streamDestroyed(PlotUSBDataStream* stream) override;

    // VelmoraStreamInterpreter::ICalibrator
    void rawAdcValues(int channelIndex, const QVector<double>& values) override;

    // VelmoraDriverUserData::IBlockObserver: the table follows the document's user data.
    void blockChanged(VelmoraDriverUserData* block) override;
    void blockDestroyed(VelmoraDriverUserData* block) override;

public slots:
    void runADCZeroCalibration();
    // The instrument is gone: a run puts the user's blocks back into the document without
    // sending anything, and the dialog closes.
    void onConnectionLost();

protected:
    // Every way of closing ends here; a run is cut short and the user's configuration restored.
    void done(int result) override;
    // The results of the settings and of the user data it sends (USBRequestEvent).
    void customEvent(QEvent* event) override;

private:
    void step();
    void startMeasurement();
    void finishRun();
    // Ends a run that did not complete: the document gets the user's blocks back (and the
    // instrument, when sendToInstrument); the user data stays as the instrument holds it.
    void abandonRun(bool sendToInstrument);
    void restoreBlocks();
    // Sends the document's configuration and reads it back, except the sampling block: the
    // instrument's copy is the one of the last start, the calibration's, not the user's.
    void uploadConfiguration();
    void endRun();
    void refreshTable();
    int storedOffsetCount() const;
    void reportStore(const USBResult& result);
    void stopForRefusedSetting(const USBResult& result);

    VelmoraDocument* m_pDocument;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    PlotUSBDataStream* m_pStream;
    std::shared_ptr<VelmoraStreamInterpreter> m_pInterpreter;

    VelmoraDriverSampling m_savedSampling;
    VelmoraDriverAnalogMUX m_savedMux;
    VelmoraDriverAnalogVoltageRange m_savedRanges;
    VelmoraDriverInputInterface m_savedInputInterface;
    VelmoraDriverSampling m_workingSampling;
    VelmoraDriverAnalogMUX m_workingMux;
    VelmoraDriverAnalogVoltageRange m_workingRanges;
    VelmoraDriverInputInterface m_workingInputInterface;
    // The offsets of this run; the document and the instrument get them only when it completes,
    // so a read-back during the run cannot mix with them and a cut-short run leaves no trace.
    VelmoraDriverUserData m_workingUserData;

    QVector<int> m_periods;
    QVector<int> m_ranges;
    // Per channel the sum of the averaged raw samples and how many there were.
    QMap<int, double> m_accumulators;
    QMap<int, int> m_sampleCounts;
    bool m_measured = false;
    bool m_running = false;
    // Our own start has been seen by the stream; a stop of someone else's run is not ours.
    bool m_measurementStarted = false;
    int m_finishedMeasurements = 0;

    QLabel* m_pOffsetLabel = nullptr;
    QLabel* m_pMessageLabel = nullptr;
    QPushButton* m_pRunButton = nullptr;
};
