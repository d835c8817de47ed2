/*
 * Builds the "Sampling" page: a spin box for the sample count, a combo box for the sample
 * resolution and one for the trigger, each bound to a key of the sampling block it is given, and
 * an info label that the measurement tab fills. Only the user's edits of the three inputs are
 * passed on as samplingChanged(); values the program sets are not.
 */
#include "app/VelmoraMeasurementSampleWidget.h"

#include "device/VelmoraDriverSampling.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIWidgetFor.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// One label per sample period, in period order: item i of the resolution box carries i as its
// data, so label 0 is period 0.
const char* const ResolutionLabels[] = {
    "2 us", "5 us",  "10 us", "20 us", "50 us",  "100 us", "200 us", "500 us", "1 ms", "2 ms",
    "5 ms", "10 ms", "20 ms", "50 ms", "100 ms", "200 ms", "500 ms", "1 s",    "2 s"};
// Adding a period without a label, or a label without a period, stops the build here instead of
// shifting every label after it.
static_assert(sizeof(ResolutionLabels) / sizeof(ResolutionLabels[0]) ==
                  VelmoraDriverSamplingTraits::PeriodCount,
              "one label per sample period");

} // namespace

VelmoraMeasurementSampleWidget::VelmoraMeasurementSampleWidget(QWidget* parent,
                                                               VelmoraDriverSampling* sampling)
    : QWidget(parent)
{
    using Binding = UIPropertyBinding<VelmoraDriverSamplingTraits>;

    m_pSamples = new UIWidgetFor<QSpinBox>(this);
    m_pSamples->setObjectName(QStringLiteral("Samples"));
    // Counts outside 100 to 25000 cannot be entered here.
    m_pSamples->setRange(100, 25000);
    m_pResolution = new UIWidgetFor<QComboBox>(this);
    m_pResolution->setObjectName(QStringLiteral("SampleResolution"));
    for (int period = 0; period < VelmoraDriverSamplingTraits::PeriodCount; ++period)
        m_pResolution->addItem(QString::fromLatin1(ResolutionLabels[period]), period);
    m_pTrigger = new UIWidgetFor<QComboBox>(this);
    m_pTrigger->setObjectName(QStringLiteral("Trigger"));
    m_pTrigger->addItem(QStringLiteral("Trigger manually"),
                        int(VelmoraDriverSamplingTraits::TriggerManually));
    m_pTrigger->addItem(QStringLiteral("Trigger on event"),
                        int(VelmoraDriverSamplingTraits::TriggerOnEvent));

    auto* pForm = new QFormLayout;
    pForm->addRow(QStringLiteral("Samples"), m_pSamples);
    pForm->addRow(QStringLiteral("Sample resolution"), m_pResolution);
    pForm->addRow(QStringLiteral("Trigger"), m_pTrigger);

    auto* pInfoBox = new QGroupBox(QStringLiteral("Info"), this);
    m_pInfo = new QLabel(pInfoBox);
    // The measurement tab sets an HTML table with one column per ADC, so the label must not show
    // the markup as plain text.
    m_pInfo->setTextFormat(Qt::RichText);
    m_pInfo->setWordWrap(true);
    auto* pInfoLayout = new QVBoxLayout(pInfoBox);
    pInfoLayout->addWidget(m_pInfo);

    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pForm);
    pLayout->addWidget(pInfoBox);
    pLayout->addStretch(1);

    Binding::bind(m_pSamples, sampling, VelmoraDriverSamplingTraits::SampleCount);
    Binding::bind(m_pResolution, sampling, VelmoraDriverSamplingTraits::SamplePeriod);
    Binding::bind(m_pTrigger, sampling, VelmoraDriverSamplingTraits::Trigger);

    // Only the user's changes stop a measurement; a read-back that sets the inputs does not.
    for (UIIWidget* pInput :
         {static_cast<UIIWidget*>(m_pSamples), static_cast<UIIWidget*>(m_pResolution),
          static_cast<UIIWidget*>(m_pTrigger)})
        pInput->connectChanged(this, SIGNAL(samplingChanged()), UIIUserInput::UserEditing);
}

VelmoraMeasurementSampleWidget::~VelmoraMeasurementSampleWidget() = default;

// Takes rich text, as built by the measurement tab's updateInfoText(); it replaces all of the
// label's earlier text.
void VelmoraMeasurementSampleWidget::setInfoText(const QString& text)
{
    m_pInfo->setText(text);
}

QString VelmoraMeasurementSampleWidget::infoText() const
{
    return m_pInfo->text();
}
