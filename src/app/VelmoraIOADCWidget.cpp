/*
 * Builds the form for one analog input: a MUX box and a mode box, bound to the document's analog
 * MUX block at the ADC 1 or ADC 2 property that index picks. The widget observes the document's
 * extension module block. Each change to that block runs updateCurrentFunctions, which adds or
 * removes the two log-current MUX entries depending on whether this channel's module is present.
 * User edits of either box re-emit settingsChanged.
 */
#include "app/VelmoraIOADCWidget.h"

#include "document/VelmoraDocument.h"
#include "ui/UIIBinding.h"
#include "ui/UIPropertyBinding.h"

#include <QFormLayout>

VelmoraIOADCWidget::VelmoraIOADCWidget(QWidget* parent, VelmoraDocument* document, int index)
    : QWidget(parent)
    , m_pDocument(document)
    , m_pExtModule(&document->extModule())
    , m_index(index)
{
    // These checks run only in debug builds; in a release build, any index other than 0 binds the
    // ADC 2 properties.
    Q_ASSERT_X(index >= 0, "src\\VelmoraIOADCWidget", "index >= 0");
    Q_ASSERT_X(index <= 1, "src\\VelmoraIOADCWidget", "index <= 1");
    using Mux = VelmoraDriverAnalogMUX;
    auto* pLayout = new QFormLayout(this);

    // Only Voltage is fixed here; the log-current entries are added and removed by
    // updateCurrentFunctions.
    m_pMux = new UIWidgetFor<QComboBox>(this);
    m_pMux->addItem(QStringLiteral("Voltage"), static_cast<int>(Mux::Voltage));
    pLayout->addRow(QStringLiteral("MUX"), m_pMux);
    m_pMode = new UIWidgetFor<QComboBox>(this);
    m_pMode->addItem(QStringLiteral("Absolute"), static_cast<int>(Mux::Absolute));
    m_pMode->addItem(QStringLiteral("Peak-peak"), static_cast<int>(Mux::PeakPeak));
    pLayout->addRow(QStringLiteral("Mode"), m_pMode);

    // The module entries first, so the stored function finds its item when bound.
    updateCurrentFunctions();
    UIPropertyBinding<VelmoraDriverAnalogMUXTraits>::bind(m_pMux, &document->analogMux(),
                                                          index == 0 ? Mux::Adc1Mux : Mux::Adc2Mux);
    UIPropertyBinding<VelmoraDriverAnalogMUXTraits>::bind(
        m_pMode, &document->analogMux(), index == 0 ? Mux::Adc1Mode : Mux::Adc2Mode);
    for (UIIWidget* input : {static_cast<UIIWidget*>(m_pMux), static_cast<UIIWidget*>(m_pMode)})
        input->connectChanged(this, SIGNAL(settingsChanged()), UIIUserInput::UserEditing);

    // Registering after both boxes exist means a blockChanged call always finds m_pMux ready.
    m_pExtModule->addBlockObserver(this);
}

VelmoraIOADCWidget::~VelmoraIOADCWidget()
{
    // Null once blockDestroyed has run, so the destructor never deregisters from a block that is
    // gone.
    if (m_pExtModule)
        m_pExtModule->removeBlockObserver(this);
}

void VelmoraIOADCWidget::blockChanged(VelmoraDriverExtModule* block)
{
    if (block == m_pExtModule)
        updateCurrentFunctions();
}

void VelmoraIOADCWidget::blockDestroyed(VelmoraDriverExtModule* block)
{
    // With the pointer cleared, updateCurrentFunctions treats the module as absent and the
    // destructor skips deregistration.
    if (block == m_pExtModule)
        m_pExtModule = nullptr;
}

void VelmoraIOADCWidget::updateCurrentFunctions()
{
    using Mux = VelmoraDriverAnalogMUX;
    // A destroyed module block counts as absent, so the log-current entries are removed.
    const bool present = m_pExtModule && m_pExtModule->isModulePresent(m_index);
    if (present) {
        m_pMux->addItem(QStringLiteral("Positive current (log)"),
                        static_cast<int>(Mux::PositiveCurrentLog));
        m_pMux->addItem(QStringLiteral("Negative current (log)"),
                        static_cast<int>(Mux::NegativeCurrentLog));
        // A stored log-current function that has just become available is shown now.
        if (UIIBinding* pBinding = m_pMux->binding())
            pBinding->syncToWidget();
    } else {
        // Taking the items away is the program's doing, not a choice of the user's: nothing is
        // written to the block.
        UISignalRelay* editing = m_pMux->relay(UIIUserInput::UserEditing);
        UISignalRelay* commit = m_pMux->relay(UIIUserInput::UserCommit);
        // blockSignals returns the previous state, so restoring it afterwards keeps any blocking a
        // caller already held. Removing the selected item makes the combo box pick another, which
        // would otherwise reach the relays.
        const bool editingWasBlocked = editing->blockSignals(true);
        const bool commitWasBlocked = commit->blockSignals(true);
        for (int function : {Mux::PositiveCurrentLog, Mux::NegativeCurrentLog}) {
            // findData gives -1 for an entry not listed (for example, when the module was never
            // present), and then nothing is removed.
            const int item = m_pMux->findData(function);
            if (item >= 0)
                m_pMux->removeItem(item);
        }
        editing->blockSignals(editingWasBlocked);
        commit->blockSignals(commitWasBlocked);
    }
}
