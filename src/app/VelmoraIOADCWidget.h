#pragma once

#include "device/VelmoraDriverExtModule.h"
#include "ui/UIWidgetFor.h"

#include <QWidget>

class VelmoraDocument;

// Settings of one analog input (ADC 1 or ADC 2): what it measures and how. The log-current
// functions are offered only while the channel has its extension module.
class VelmoraIOADCWidget : public QWidget, public VelmoraDriverExtModule::IExtModuleChangeObserver
{
    Q_OBJECT

public:
    // index 0 is ADC 1, 1 is ADC 2.
    VelmoraIOADCWidget(QWidget* parent, VelmoraDocument* document, int index);
    ~VelmoraIOADCWidget() override;

    int index() const { return m_index; }
    UIWidgetFor<QComboBox>* muxInput() const { return m_pMux; }
    UIWidgetFor<QComboBox>* modeInput() const { return m_pMode; }

    // VelmoraDriverExtModule::IExtModuleChangeObserver
    void blockChanged(VelmoraDriverExtModule* block) override;
    void blockDestroyed(VelmoraDriverExtModule* block) override;

signals:
    // The user changed a setting that the I/O tab's upload sends.
    void settingsChanged();

private:
    void updateCurrentFunctions();

    VelmoraDocument* m_pDocument;
    VelmoraDriverExtModule* m_pExtModule;
    int m_index;
    UIWidgetFor<QComboBox>* m_pMux;
    UIWidgetFor<QComboBox>* m_pMode;
};
