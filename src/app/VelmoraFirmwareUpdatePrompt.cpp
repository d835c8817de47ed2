/*
 * Turns the firmware updater's callbacks into windows over the parent. askToUpdate shows a
 * blocking Yes/No box. updateStarted creates a progress dialog that updateStatus and
 * updateProgress feed, until updateFinished or the destructor deletes it.
 */
#include "app/VelmoraFirmwareUpdatePrompt.h"

#include "app/PackageFirmwareUpdaterDialog.h"
#include "app/VelmoraModalGuard.h"

#include <QCoreApplication>
#include <QMessageBox>

VelmoraFirmwareUpdatePrompt::VelmoraFirmwareUpdatePrompt(QWidget* parent)
    : m_pParent(parent)
{
}

VelmoraFirmwareUpdatePrompt::~VelmoraFirmwareUpdatePrompt()
{
    delete m_pDialog;
}

bool VelmoraFirmwareUpdatePrompt::askToUpdate(const QString& question, bool mandatory)
{
    // mandatory does not change the box: the user can always answer No.
    Q_UNUSED(mandatory)
    const VelmoraModalGuard guard(m_pParent);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Firmware update"), question,
                    QMessageBox::Yes | QMessageBox::No, m_pParent);
    return box.exec() == QMessageBox::Yes;
}

void VelmoraFirmwareUpdatePrompt::updateStarted(const QString& text)
{
    delete m_pDialog;
    m_pDialog = new PackageFirmwareUpdaterDialog(m_pParent);
    m_pDialog->setText(text);
    m_pDialog->show();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void VelmoraFirmwareUpdatePrompt::updateStatus(const QString& text)
{
    if (m_pDialog)
        m_pDialog->setText(text);
}

void VelmoraFirmwareUpdatePrompt::updateProgress(int written, int total)
{
    if (m_pDialog)
        m_pDialog->setProgress(written, total);
}

void VelmoraFirmwareUpdatePrompt::updateFinished()
{
    // The QPointer turns null when the dialog is deleted, so later status and progress calls do
    // nothing and dialog() returns null.
    delete m_pDialog;
}
