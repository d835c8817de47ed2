#include "VelmoraUpdaterWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLockFile>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// Every running Velmora holds "Velmora.running-<pid>.lock" in the data folder.
const QString InstanceLockPattern = QStringLiteral("Velmora.running-*.lock");
const QString WebAddress = QStringLiteral("www.halvicor.com");

} // namespace

VelmoraUpdaterWindow::VelmoraUpdaterWindow(const QString& programDir, const QString& dataDir,
                                           QWidget* parent)
    : QMainWindow(parent, Qt::Dialog)
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const QString program =
        programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir;
    m_dataDir = dataDir.isEmpty()
                    ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                    : dataDir;
    m_packagePath = m_dataDir + QStringLiteral("/Velmora.pkg");
    m_executablePath = program + QLatin1Char('/') + executableName();
    m_oldPath = program + QStringLiteral("/Velmora.old");

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    m_pMessage = new QLabel(
        QStringLiteral("Velmora will be updated with the latest version.\nClick \"Next\" to "
                       "continue."),
        central);
    m_pMessage->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_pMessage);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_pCancel = new QPushButton(QStringLiteral("Cancel"), central);
    m_pNext = new QPushButton(QStringLiteral("Next"), central);
    buttons->addWidget(m_pCancel);
    buttons->addWidget(m_pNext);
    layout->addLayout(buttons);
    setCentralWidget(central);

    connect(m_pNext, &QPushButton::pressed, this, &VelmoraUpdaterWindow::onNext);
    connect(m_pCancel, &QPushButton::pressed, this, &VelmoraUpdaterWindow::onCancel);
}

QString VelmoraUpdaterWindow::executableName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Velmora.exe");
#else
    return QStringLiteral("Velmora");
#endif
}

bool VelmoraUpdaterWindow::isVelmoraRunning() const
{
    const QStringList locks = QDir(m_dataDir).entryList({InstanceLockPattern}, QDir::Files);
    bool running = false;
    for (const QString& name : locks) {
        QLockFile lock(m_dataDir + QLatin1Char('/') + name);
        lock.setStaleLockTime(0);
        // Taking it succeeds only when its holder is gone; give it back at once.
        if (lock.tryLock(0))
            lock.unlock();
        else
            running = true;
    }
    return running;
}

void VelmoraUpdaterWindow::finish(const QString& message)
{
    m_pMessage->setText(message);
    m_pNext->hide();
    m_pCancel->setText(QStringLiteral("Done"));
}

void VelmoraUpdaterWindow::onNext()
{
    if (!QFile::exists(m_packagePath)) {
        finish(QStringLiteral("Unable to find the latest update package.\nCheck for updates "
                              "online or visit ") +
               WebAddress + QLatin1Char('.'));
        return;
    }
    // Linux lets a running program's file go, so the instance locks tell whether one still runs.
    QFile::remove(m_oldPath);
    if (QFile::exists(m_oldPath) || isVelmoraRunning()) {
        m_pMessage->setText(QStringLiteral(
            "Velmora is still running.\nClose all instances of Velmora and try again."));
        m_pNext->setText(QStringLiteral("Try again"));
        return;
    }
    if (!QFile::rename(m_executablePath, m_oldPath)) {
        finish(QStringLiteral("Unable to remove old version of Velmora.\nCheck your permissions."));
        return;
    }
    const QFile::Permissions permissions = QFile(m_oldPath).permissions();
    const bool copied =
        QFile::copy(m_packagePath, m_executablePath) &&
        QFile::setPermissions(m_executablePath, permissions | QFile::ExeOwner | QFile::ExeUser |
                                                    QFile::ExeGroup | QFile::ExeOther);
    if (!copied) {
        // Never leave the program directory without a working executable.
        QFile::remove(m_executablePath);
        const bool restored = QFile::rename(m_oldPath, m_executablePath);
        finish(restored ? QStringLiteral("Unable to copy new version of Velmora.\nThe old version "
                                         "was kept. Check your permissions.")
                        : QStringLiteral("Unable to copy new version of Velmora.\nCheck your "
                                         "permissions."));
        return;
    }
    finish(QStringLiteral("Update completed!"));
}

void VelmoraUpdaterWindow::onCancel()
{
    close();
}
