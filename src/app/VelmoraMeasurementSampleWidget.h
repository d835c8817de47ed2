#pragma once

#include <QWidget>

#include <QComboBox>
#include <QSpinBox>

class QLabel;
class VelmoraDriverSampling;
template <class T> class UIWidgetFor;

// The "Sampling" side tab of the measurement tab: number of samples, sample resolution and
// trigger, bound to the document's sampling block, and an info box that the tab fills.
class VelmoraMeasurementSampleWidget : public QWidget
{
    Q_OBJECT

public:
    VelmoraMeasurementSampleWidget(QWidget* parent, VelmoraDriverSampling* sampling);
    ~VelmoraMeasurementSampleWidget() override;

    void setInfoText(const QString& text);
    QString infoText() const;

    UIWidgetFor<QSpinBox>* samplesInput() const { return m_pSamples; }
    UIWidgetFor<QComboBox>* resolutionInput() const { return m_pResolution; }
    UIWidgetFor<QComboBox>* triggerInput() const { return m_pTrigger; }
    QLabel* infoLabel() const { return m_pInfo; }

signals:
    // The user changed one of the sampling inputs (not sent for values the program sets).
    void samplingChanged();

private:
    UIWidgetFor<QSpinBox>* m_pSamples = nullptr;
    UIWidgetFor<QComboBox>* m_pResolution = nullptr;
    UIWidgetFor<QComboBox>* m_pTrigger = nullptr;
    QLabel* m_pInfo = nullptr;
};
