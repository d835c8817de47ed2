/*
 * Builds the global settings dialog, whose widgets are bound to the m_settings member after it has
 * taken the values passed in. The auto-load check box enables or disables the file field and its
 * Browse button. Both Browse and "Use repository" go through chooseFile(), an open-file dialog run
 * under a VelmoraModalGuard that returns an empty string on cancel. A chosen configuration path is
 * written into m_settings; a chosen zip archive is handed to a PackageRepository and its bool
 * result picks the message box shown. Ok and Cancel end the dialog through accept() and reject().
 */
#include "app/VelmoraSettingsDialog.h"

#include "app/VelmoraModalGuard.h"

#include "device/VelmoraApplicationTraits.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIWidgetFor.h"
#include "update/PackageRepository.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using Binding = UIPropertyBinding<VelmoraGlobalSettingsTraits>;

} // namespace

VelmoraSettingsDialog::VelmoraSettingsDialog(QWidget* parent, const VelmoraGlobalSettings& settings)
    : QDialog(parent)
{
    // m_settings takes the passed values before any widget is bound to it below.
    m_settings.assign(settings);
    setWindowTitle(QStringLiteral("Global Settings"));
    // Removes the "?" context help button from the title bar, which this dialog has no use for.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);

    auto* autoLoadGroup = new QGroupBox(QStringLiteral("Auto-load"), this);
    auto* autoLoadGrid = new QGridLayout(autoLoadGroup);
    m_pAutoLoad = new UIWidgetFor<QCheckBox>(autoLoadGroup);
    Binding::bind(m_pAutoLoad, &m_settings, VelmoraGlobalSettings::AutoLoadEnabled);
    autoLoadGrid->addWidget(m_pAutoLoad, 0, 0);
    auto* autoLoadLabel = new QLabel(QStringLiteral("Auto-load configuration"), autoLoadGroup);
    autoLoadLabel->setToolTip(QStringLiteral("Enabling auto-load will load the given configuration "
                                             "file when an Strovak-u is connected."));
    autoLoadGrid->addWidget(autoLoadLabel, 0, 1);
    auto* fileLabel = new QLabel(QStringLiteral("Configuration file"), autoLoadGroup);
    autoLoadGrid->addWidget(fileLabel, 1, 0);
    m_pAutoLoadFile = new UIWidgetFor<QLineEdit>(autoLoadGroup);
    fileLabel->setBuddy(m_pAutoLoadFile);
    Binding::bind(m_pAutoLoadFile, &m_settings, VelmoraGlobalSettings::AutoLoadFile);
    m_pAutoLoadFile->setToolTip(QStringLiteral(
        "Configuration file that will be auto-loaded when an Strovak-u is connected."));
    autoLoadGrid->addWidget(m_pAutoLoadFile, 1, 1, 1, 2);
    m_pBrowse = new QPushButton(QStringLiteral("Browse"), autoLoadGroup);
    autoLoadGrid->addWidget(m_pBrowse, 1, 3);
    autoLoadGrid->setColumnStretch(2, 1);
    // Connected to pressed rather than clicked, so the file dialog opens on mouse-down without
    // waiting for release.
    connect(m_pBrowse, &QPushButton::pressed, this, &VelmoraSettingsDialog::browseConfigFile);
    // The file row follows the check box, from its first value on.
    m_pAutoLoad->disableWhenEqual(m_pAutoLoadFile, false);
    m_pAutoLoad->enableWhenEqual(m_pAutoLoadFile, true);
    // Browse is a plain QPushButton rather than a bound widget, so it is tied with the
    // ...Widget... variants; the pair mirrors the file field's above.
    m_pAutoLoad->disableWidgetWhenEqual(m_pBrowse, false);
    m_pAutoLoad->enableWidgetWhenEqual(m_pBrowse, true);
    layout->addWidget(autoLoadGroup);

    auto* updatesGroup = new QGroupBox(QStringLiteral("Updates"), this);
    auto* updatesGrid = new QGridLayout(updatesGroup);
    m_pOnlineUpdate = new UIWidgetFor<QCheckBox>(updatesGroup);
    Binding::bind(m_pOnlineUpdate, &m_settings, VelmoraGlobalSettings::OnlineUpdateCheck);
    updatesGrid->addWidget(m_pOnlineUpdate, 0, 0);
    updatesGrid->addWidget(new QLabel(QStringLiteral("Check for updates online"), updatesGroup), 0,
                           1);
    m_pRepository = new QPushButton(QStringLiteral("Use repository"), updatesGroup);
    m_pRepository->setToolTip(
        QStringLiteral("If there is no internet access, new updates can be manually installed "
                       "using a repository archive.\nThe latest repository archive can be "
                       "downloaded from ") +
        VelmoraApplicationTraits::webAddress() + QLatin1Char('.'));
    updatesGrid->addWidget(m_pRepository, 0, 3);
    updatesGrid->setColumnStretch(2, 1);
    connect(m_pRepository, &QPushButton::pressed, this,
            &VelmoraSettingsDialog::selectUpdateZipPackage);
    layout->addWidget(updatesGroup);

    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_pOk = new QPushButton(QStringLiteral("Ok"), this);
    m_pOk->setDefault(true);
    m_pOk->setAutoDefault(true);
    m_pCancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(m_pOk);
    buttons->addWidget(m_pCancel);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(m_pOk, &QPushButton::pressed, this, &QDialog::accept);
    connect(m_pCancel, &QPushButton::pressed, this, &QDialog::reject);

    // Width fixed at 500; the height is what the laid-out contents ask for.
    resize(500, sizeHint().height());
}

QString VelmoraSettingsDialog::chooseFile(const QString& caption, const QString& filter)
{
    // Keeps the dialog alive through exec(): a deleteWhenIdle() on it or its parent waits until
    // this guard ends on return.
    const VelmoraModalGuard guard(this);
    QFileDialog dialog(this, caption, QString(), filter);
    dialog.setObjectName(QStringLiteral("fileDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // ExistingFile only lets a file that exists be picked, and only one.
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A rejected dialog and an empty selection both give an empty string, which each caller takes
    // as "nothing chosen".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    // With ExistingFile the selection holds one file, so the first entry is the choice.
    return dialog.selectedFiles().constFirst();
}

void VelmoraSettingsDialog::browseConfigFile()
{
    QString path = chooseFile(QStringLiteral("Select configuration"),
                              QStringLiteral("Velmora configurations (*.vmc)"));
    if (path.isEmpty())
        return;
    // The check ignores case: "Setup.VMC" is kept as it is, while "setup" becomes "setup.vmc".
    if (!path.endsWith(QLatin1String(".vmc"), Qt::CaseInsensitive))
        path += QStringLiteral(".vmc");
    // Written to the AutoLoadFile field of m_settings, the same field the file line edit is bound
    // to.
    m_settings.setValue(VelmoraGlobalSettings::AutoLoadFile, path);
}

void VelmoraSettingsDialog::selectUpdateZipPackage()
{
    const QString path = chooseFile(QStringLiteral("Select repository"),
                                    QStringLiteral("Update repository (*.zip)"));
    if (path.isEmpty())
        return;
    PackageRepository repository(QStringLiteral("Velmora"));
    // installFromArchive()'s bool alone chooses between the success and the error box.
    showBox(repository.installFromArchive(path));
}

void VelmoraSettingsDialog::showBox(bool success)
{
    // Not the static helpers: the box is an object that tests and screen readers can find.
    auto* box = success
                    ? new QMessageBox(QMessageBox::Information, QStringLiteral("Repository update"),
                                      QStringLiteral("The repository was extracted successfully."),
                                      QMessageBox::Ok, this)
                    : new QMessageBox(QMessageBox::Critical, QStringLiteral("Repository update"),
                                      QStringLiteral("An error was encountered.\nMake sure that "
                                                     "the correct repository file was used."),
                                      QMessageBox::Ok, this);
    // Nothing else holds the box, so it deletes itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the box window-modal and returns at once, unlike exec(), so no nested event
    // loop runs inside this call.
    box->open();
}
