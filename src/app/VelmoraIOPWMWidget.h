#pragma once

#include "app/VelmoraIOOutputSync.h"
#include "device/VelmoraDriverPWM.h"
#include "ui/UIWidgetFor.h"
#include "usb/USBResult.h"

#include <QWidget>

#include <memory>

class VelmoraDocument;
class VelmoraRequestDispatcher;

// Settings of the four PWM outputs. The outputs follow every edit at once: each change writes the
// PWM block to the instrument and reads it back.
class VelmoraIOPWMWidget : public QWidget
{
    Q_OBJECT

public:
    // The block counts the frequency in Hz, the box shows kHz: 1 to 65 kHz, as the instrument's
    // 16-bit field holds at most 65535 Hz.
    static constexpr int HzPerKHz = 1000;
    static constexpr int MaximumKHz = 65;

    VelmoraIOPWMWidget(QWidget* parent, VelmoraDocument* document,
                       std::shared_ptr<VelmoraRequestDispatcher> dispatcher);
    ~VelmoraIOPWMWidget() override;

    UIWidgetFor<QSpinBox>* frequencyInput() const { return m_pFrequency; }
    UIWidgetFor<QCheckBox>* sweepInput() const { return m_pSweep; }
    UIWidgetFor<QSpinBox>* dutyCycleInput(int output) const;
    UIWidgetFor<QSpinBox>* sweepStartInput() const { return m_pSweepStart; }
    UIWidgetFor<QSpinBox>* sweepEndInput() const { return m_pSweepEnd; }
    bool isUpdatePending() const { return m_sync.isWaiting(); }

signals:
    // A request of this widget failed.
    void statusMessage(USBResult result);

public slots:
    void userChanedPWM();
    // The dispatcher's report of a failed request of this widget.
    void onRequestFailed(USBResult result);

protected:
    // The dispatcher's word on a finished request of this object: a failure goes to the status
    // bar.
    void customEvent(QEvent* event) override;

private:
    UIWidgetFor<QSpinBox>* m_pFrequency;
    UIWidgetFor<QCheckBox>* m_pSweep;
    UIWidgetFor<QSpinBox>* m_pDutyCycles[4];
    UIWidgetFor<QSpinBox>* m_pSweepStart;
    UIWidgetFor<QSpinBox>* m_pSweepEnd;
    VelmoraIOOutputSync<VelmoraDriverPWM> m_sync;
};
