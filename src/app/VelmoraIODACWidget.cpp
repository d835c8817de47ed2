/*
 * Builds the signal generator form (waveform, frequency, amplitude, offset, sweep start and end),
 * each bound to the document's DAC block. The chosen waveform enables only the rows it uses. Every
 * user edit goes to m_sync, which writes the DAC block with WriteDac and reads it back with
 * ReadDac, with this widget as the originator. Replies come back as USBRequestEvent in
 * customEvent; failures leave as statusMessage, and each reply lets a waiting edit go out.
 */
#include "app/VelmoraIODACWidget.h"

#include "document/VelmoraDocument.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIWidgetEnabler.h"
#include "usb/USBRequestEvent.h"

#include <QFormLayout>
#include <QLabel>

namespace {

// Voltage boxes run from minimum up to 10 V in 0.05 V steps with three decimals; amplitude uses 0
// as its floor, while offset and sweep use -10.
UIWidgetFor<QDoubleSpinBox>* voltageBox(QWidget* parent, double minimum)
{
    auto* pBox = new UIWidgetFor<QDoubleSpinBox>(parent);
    pBox->setRange(minimum, 10);
    pBox->setDecimals(3);
    pBox->setSingleStep(0.05);
    return pBox;
}

} // namespace

// m_sync registers itself as an observer of the DAC block as it is constructed, before any control
// is bound.
VelmoraIODACWidget::VelmoraIODACWidget(QWidget* parent, VelmoraDocument* document,
                                       std::shared_ptr<VelmoraRequestDispatcher> dispatcher)
    : QWidget(parent)
    , m_sync(this, &document->dac(), std::move(dispatcher), VelmoraDriverCommRequest::WriteDac,
             VelmoraDriverCommRequest::ReadDac)
{
    using Dac = VelmoraDriverDAC;
    auto* pLayout = new QFormLayout(this);
    m_pWaveform = new UIWidgetFor<QComboBox>(this);
    m_pWaveform->addItem(QStringLiteral("Sinusoidal"), static_cast<int>(Dac::Sinusoidal));
    m_pWaveform->addItem(QStringLiteral("Ramp"), static_cast<int>(Dac::Ramp));
    m_pWaveform->addItem(QStringLiteral("Sweep (measurement X-axis)"),
                         static_cast<int>(Dac::Sweep));
    addBuddyRow(pLayout, QStringLiteral("Waveform"), m_pWaveform);
    m_pFrequency = new UIWidgetFor<QSpinBox>(this);
    // Whole hertz from 1 to 25000.
    m_pFrequency->setRange(1, 25000);
    addBuddyRow(pLayout, QStringLiteral("Frequency [HZ]"), m_pFrequency);
    m_pAmplitude = voltageBox(this, 0);
    addBuddyRow(pLayout, QStringLiteral("Amplitude [V]"), m_pAmplitude);
    m_pOffset = voltageBox(this, -10);
    addBuddyRow(pLayout, QStringLiteral("Offset [V]"), m_pOffset);
    m_pSweepStart = voltageBox(this, -10);
    addBuddyRow(pLayout, QStringLiteral("Start of sweep [V]"), m_pSweepStart);
    m_pSweepEnd = voltageBox(this, -10);
    addBuddyRow(pLayout, QStringLiteral("End of sweep [V]"), m_pSweepEnd);

    VelmoraDriverDAC* block = &document->dac();
    using Binding = UIPropertyBinding<VelmoraDriverDACTraits>;
    Binding::bind(m_pWaveform, block, Dac::DacWaveform);
    Binding::bind(m_pFrequency, block, Dac::DacFrequency);
    Binding::bind(m_pAmplitude, block, Dac::DacAmplitude);
    Binding::bind(m_pOffset, block, Dac::DacOffset);
    Binding::bind(m_pSweepStart, block, Dac::DacSweepStart);
    Binding::bind(m_pSweepEnd, block, Dac::DacSweepEnd);

    // The waveform decides which rows mean something.
    for (UIIUserInput* input :
         {static_cast<UIIUserInput*>(m_pFrequency), static_cast<UIIUserInput*>(m_pAmplitude),
          static_cast<UIIUserInput*>(m_pOffset)}) {
        // For example, choosing Sweep disables frequency, amplitude and offset and enables sweep
        // start and end; choosing Ramp or Sinusoidal does the reverse.
        m_pWaveform->enableWhenEqual(input, static_cast<int>(Dac::Ramp));
        m_pWaveform->enableWhenEqual(input, static_cast<int>(Dac::Sinusoidal));
        m_pWaveform->disableWhenEqual(input, static_cast<int>(Dac::Sweep));
    }
    for (UIIUserInput* input :
         {static_cast<UIIUserInput*>(m_pSweepStart), static_cast<UIIUserInput*>(m_pSweepEnd)}) {
        m_pWaveform->enableWhenEqual(input, static_cast<int>(Dac::Sweep));
        m_pWaveform->disableWhenEqual(input, static_cast<int>(Dac::Ramp));
        m_pWaveform->disableWhenEqual(input, static_cast<int>(Dac::Sinusoidal));
    }

    // The user-editing kind fires after the binding has written the block, and never for values
    // the program sets (a read-back must not send again).
    for (UIIWidget* input :
         {static_cast<UIIWidget*>(m_pWaveform), static_cast<UIIWidget*>(m_pFrequency),
          static_cast<UIIWidget*>(m_pAmplitude), static_cast<UIIWidget*>(m_pOffset),
          static_cast<UIIWidget*>(m_pSweepStart), static_cast<UIIWidget*>(m_pSweepEnd)})
        input->connectChanged(this, SLOT(userChangedDAC()), UIIUserInput::UserEditing);

    // A send that fails at once is reported the same way as a request that comes back failed.
    m_sync.setFailureHandler([this](const USBResult& result) { onRequestFailed(result); });
}

VelmoraIODACWidget::~VelmoraIODACWidget() = default;

void VelmoraIODACWidget::userChangedDAC()
{
    // The binding has already written the block, so m_sync takes its copy of the edit from the
    // block as it is now.
    m_sync.userChanged();
}

void VelmoraIODACWidget::onRequestFailed(USBResult result)
{
    emit statusMessage(result);
}

void VelmoraIODACWidget::customEvent(QEvent* event)
{
    // Events of other types are passed on to the base class.
    if (event->type() != USBRequestEvent::EventType) {
        QWidget::customEvent(event);
        return;
    }
    const USBResult& result = static_cast<USBRequestEvent*>(event)->result();
    // This is called for failed replies as well as successful ones, so a waiting edit gets another
    // try after every reply.
    if (!result.isSuccess())
        onRequestFailed(result);
    // The write or read in flight is back: an edit that waited for it goes out now.
    m_sync.requestFinished();
}
