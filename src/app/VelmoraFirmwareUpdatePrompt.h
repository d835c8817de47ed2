#pragma once

#include "app/PackageFirmwareUpdaterDialog.h"
#include "firmware/PackageFirmwareUpdater.h"

#include <QPointer>

class QWidget;

// The firmware updater's questions and progress in windows: a Yes/No message box and the
// progress dialog, both over the main window.
class VelmoraFirmwareUpdatePrompt : public PackageFirmwareUpdater::IUserInterface
{
public:
    explicit VelmoraFirmwareUpdatePrompt(QWidget* parent);
    ~VelmoraFirmwareUpdatePrompt() override;

    bool askToUpdate(const QString& question, bool mandatory) override;
    void updateStarted(const QString& text) override;
    void updateStatus(const QString& text) override;
    void updateProgress(int written, int total) override;
    void updateFinished() override;

    // The progress dialog while an update runs, else null.
    PackageFirmwareUpdaterDialog* dialog() const { return m_pDialog; }

private:
    QPointer<QWidget> m_pParent;
    QPointer<PackageFirmwareUpdaterDialog> m_pDialog;
};
