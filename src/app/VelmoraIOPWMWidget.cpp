/*
 * Builds the PWM settings form, binds each control to one key of the document's PWM block, and
 * passes user edits to m_sync, which writes the block to the instrument and reads it back through
 * the dispatcher. The frequency box uses a scaled binding, so the block keeps Hz while the box
 * shows kHz. The sweep check box turns PWM 1's fixed duty cycle off and the sweep limits on, and
 * the reverse when it is cleared. Replies come back as USBRequestEvent in customEvent, which
 * reports failures and tells m_sync that the request is over.
 */
#include "app/VelmoraIOPWMWidget.h"

#include "document/VelmoraDocument.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIScaledPropertyBinding.h"
#include "ui/UIWidgetEnabler.h"
#include "usb/USBRequestEvent.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Every duty-cycle and sweep-limit box gets the same 0 to 100 range, in percent.
UIWidgetFor<QSpinBox>* percentBox(QWidget* parent)
{
    auto* pBox = new UIWidgetFor<QSpinBox>(parent);
    pBox->setRange(0, 100);
    return pBox;
}

} // namespace

// m_sync is built before the body from the document's PWM block and the WritePwm and ReadPwm
// commands. document is dereferenced here, so it must not be null.
VelmoraIOPWMWidget::VelmoraIOPWMWidget(QWidget* parent, VelmoraDocument* document,
                                       std::shared_ptr<VelmoraRequestDispatcher> dispatcher)
    : QWidget(parent)
    , m_sync(this, &document->pwm(), std::move(dispatcher), VelmoraDriverCommRequest::WritePwm,
             VelmoraDriverCommRequest::ReadPwm)
{
    using Pwm = VelmoraDriverPWM;
    auto* pLayout = new QVBoxLayout(this);
    auto* pTop = new QFormLayout();
    pLayout->addLayout(pTop);
    m_pFrequency = new UIWidgetFor<QSpinBox>(this);
    // The binding scales by HzPerKHz, so the top value 65 becomes 65000 Hz in the block and the
    // bottom value 1 becomes 1000 Hz.
    m_pFrequency->setRange(1, MaximumKHz);
    addBuddyRow(pTop, QStringLiteral("Frequency [kHz]"), m_pFrequency);

    auto* pPwm1 = new QGroupBox(QStringLiteral("PWM 1"), this);
    auto* pPwm1Layout = new QFormLayout(pPwm1);
    m_pSweep = new UIWidgetFor<QCheckBox>(pPwm1);
    addBuddyRow(pPwm1Layout, QStringLiteral("Sweep"), m_pSweep);
    // Index 0 is PWM 1, the only output that can sweep, so its box sits in the PWM 1 group and not
    // in the loop below.
    m_pDutyCycles[0] = percentBox(pPwm1);
    addBuddyRow(pPwm1Layout, QStringLiteral("Duty-cycle [%]"), m_pDutyCycles[0]);
    m_pSweepStart = percentBox(pPwm1);
    addBuddyRow(pPwm1Layout, QStringLiteral("Start duty-cycle [%]"), m_pSweepStart);
    m_pSweepEnd = percentBox(pPwm1);
    addBuddyRow(pPwm1Layout, QStringLiteral("End duty-cycle [%]"), m_pSweepEnd);
    pLayout->addWidget(pPwm1);

    auto* pOthers = new QGroupBox(QStringLiteral("PWM 2-4"), this);
    auto* pOthersLayout = new QFormLayout(pOthers);
    // Indices 1 to 3 hold PWM 2 to 4; the label uses output + 1, so index 1 reads "PWM 2
    // duty-cycle [%]".
    for (int output = 1; output < 4; ++output) {
        m_pDutyCycles[output] = percentBox(pOthers);
        addBuddyRow(pOthersLayout, QStringLiteral("PWM %1 duty-cycle [%]").arg(output + 1),
                    m_pDutyCycles[output]);
    }
    pLayout->addWidget(pOthers);

    VelmoraDriverPWM* block = &document->pwm();
    using Binding = UIPropertyBinding<VelmoraDriverPWMTraits>;
    UIScaledPropertyBinding<VelmoraDriverPWMTraits>::bind(m_pFrequency, block, Pwm::PwmFrequency,
                                                          HzPerKHz);
    Binding::bind(m_pSweep, block, Pwm::PwmSweep);
    // The position in dutyKeys matches the index in m_pDutyCycles, so m_pDutyCycles[i] edits the
    // duty cycle of PWM i + 1.
    const Pwm::Key dutyKeys[4] = {Pwm::Pwm1DutyCycle, Pwm::Pwm2DutyCycle, Pwm::Pwm3DutyCycle,
                                  Pwm::Pwm4DutyCycle};
    for (int output = 0; output < 4; ++output)
        Binding::bind(m_pDutyCycles[output], block, dutyKeys[output]);
    Binding::bind(m_pSweepStart, block, Pwm::PwmSweepStart);
    Binding::bind(m_pSweepEnd, block, Pwm::PwmSweepEnd);

    // A sweep of PWM 1 replaces its fixed duty cycle by the sweep limits.
    m_pSweep->enableWhenEqual(m_pDutyCycles[0], false);
    m_pSweep->disableWhenEqual(m_pDutyCycles[0], true);
    for (UIIUserInput* input :
         {static_cast<UIIUserInput*>(m_pSweepStart), static_cast<UIIUserInput*>(m_pSweepEnd)}) {
        m_pSweep->enableWhenEqual(input, true);
        m_pSweep->disableWhenEqual(input, false);
    }

    // After the binding has written the block, and never for values the program sets.
    QList<UIIWidget*> inputs = {m_pFrequency, m_pSweep, m_pSweepStart, m_pSweepEnd};
    // Eight controls in all: frequency, sweep, both sweep limits and the four duty cycles. A user
    // edit of any one of them reaches userChanedPWM.
    for (UIWidgetFor<QSpinBox>* duty : m_pDutyCycles)
        inputs.append(duty);
    for (UIIWidget* input : qAsConst(inputs))
        input->connectChanged(this, SLOT(userChanedPWM()), UIIUserInput::UserEditing);

    // Failures that m_sync reports itself take the same path to statusMessage as failed replies in
    // customEvent.
    m_sync.setFailureHandler([this](const USBResult& result) { onRequestFailed(result); });
}

VelmoraIOPWMWidget::~VelmoraIOPWMWidget() = default;

UIWidgetFor<QSpinBox>* VelmoraIOPWMWidget::dutyCycleInput(int output) const
{
    // Outputs count from 1, so dutyCycleInput(1) returns index 0. Output 0 or 5 returns nullptr.
    return output >= 1 && output <= 4 ? m_pDutyCycles[output - 1] : nullptr;
}

void VelmoraIOPWMWidget::userChanedPWM()
{
    m_sync.userChanged();
}

void VelmoraIOPWMWidget::onRequestFailed(USBResult result)
{
    emit statusMessage(result);
}

void VelmoraIOPWMWidget::customEvent(QEvent* event)
{
    if (event->type() != USBRequestEvent::EventType) {
        QWidget::customEvent(event);
        return;
    }
    // The cast is sound only because the type check above has already returned for every other
    // event.
    const USBResult& result = static_cast<USBRequestEvent*>(event)->result();
    if (!result.isSuccess())
        onRequestFailed(result);
    // The write or read in flight is back: an edit that waited for it goes out now.
    m_sync.requestFinished();
}
