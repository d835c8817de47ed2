#pragma once

#include "document/VelmoraGlobalSettings.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
template <class T> class UIWidgetFor;

// "Global Settings": edits a copy of the user's preferences (auto-load, online update check) and
// installs updates from a repository archive at once. The home tab decides what becomes of the
// copy once the dialog is accepted.
class VelmoraSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    VelmoraSettingsDialog(QWidget* parent, const VelmoraGlobalSettings& settings);

    // The copy the dialog edits.
    VelmoraGlobalSettings& settings() { return m_settings; }

    UIWidgetFor<QCheckBox>* autoLoadCheck() const { return m_pAutoLoad; }
    UIWidgetFor<QLineEdit>* autoLoadFileEdit() const { return m_pAutoLoadFile; }
    QPushButton* browseButton() const { return m_pBrowse; }
    UIWidgetFor<QCheckBox>* onlineUpdateCheck() const { return m_pOnlineUpdate; }
    QPushButton* repositoryButton() const { return m_pRepository; }
    QPushButton* okButton() const { return m_pOk; }
    QPushButton* cancelButton() const { return m_pCancel; }

public slots:
    void browseConfigFile();
    void selectUpdateZipPackage();

private:
    // A modal open-file dialog; empty when cancelled.
    QString chooseFile(const QString& caption, const QString& filter);
    void showBox(bool success);

    VelmoraGlobalSettings m_settings;
    UIWidgetFor<QCheckBox>* m_pAutoLoad = nullptr;
    UIWidgetFor<QLineEdit>* m_pAutoLoadFile = nullptr;
    QPushButton* m_pBrowse = nullptr;
    UIWidgetFor<QCheckBox>* m_pOnlineUpdate = nullptr;
    QPushButton* m_pRepository = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
};
