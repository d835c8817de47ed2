#pragma once

#include "app/VelmoraIOOutputSync.h"
#include "device/VelmoraDriverDAC.h"
#include "ui/UIWidgetFor.h"
#include "usb/USBResult.h"

#include <QWidget>

#include <memory>

class VelmoraDocument;
class VelmoraRequestDispatcher;

// Settings of the signal generator. The generator follows every edit at once: each change writes
// the DAC block to the instrument and reads it back.
class VelmoraIODACWidget : public QWidget
{
    Q_OBJECT

public:
    VelmoraIODACWidget(QWidget* parent, VelmoraDocument* document,
                       std::shared_ptr<VelmoraRequestDispatcher> dispatcher);
    ~VelmoraIODACWidget() override;

    UIWidgetFor<QComboBox>* waveformInput() const { return m_pWaveform; }
    UIWidgetFor<QSpinBox>* frequencyInput() const { return m_pFrequency; }
    UIWidgetFor<QDoubleSpinBox>* amplitudeInput() const { return m_pAmplitude; }
    UIWidgetFor<QDoubleSpinBox>* offsetInput() const { return m_pOffset; }
    UIWidgetFor<QDoubleSpinBox>* sweepStartInput() const { return m_pSweepStart; }
    UIWidgetFor<QDoubleSpinBox>* sweepEndInput() const { return m_pSweepEnd; }
    // True while an edit waits for the requests in flight.
    bool isUpdatePending() const { return m_sync.isWaiting(); }

signals:
    // A request of this widget failed.
    void statusMessage(USBResult result);

public slots:
    void userChangedDAC();
    // The dispatcher's report of a failed request of this widget.
    void onRequestFailed(USBResult result);

protected:
    // The dispatcher's word on a finished request of this object: a failure goes to the status
    // bar.
    void customEvent(QEvent* event) override;

private:
    UIWidgetFor<QComboBox>* m_pWaveform;
    UIWidgetFor<QSpinBox>* m_pFrequency;
    UIWidgetFor<QDoubleSpinBox>* m_pAmplitude;
    UIWidgetFor<QDoubleSpinBox>* m_pOffset;
    UIWidgetFor<QDoubleSpinBox>* m_pSweepStart;
    UIWidgetFor<QDoubleSpinBox>* m_pSweepEnd;
    VelmoraIOOutputSync<VelmoraDriverDAC> m_sync;
};
