#include "VelmoraUpdaterWindow.h"

#include "VelmoraVersion.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLockFile>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cstring>

namespace {

// Every running Velmora holds "Velmora.running-<pid>.lock" in the data folder.
const QString InstanceLockPattern = QStringLiteral("Velmora.running-*.lock");
const QString WebAddress = QStringLiteral("www.halvicor.com");
// An unreadable lock file younger than this may still be being written by its holder.
constexpr int UnreadableLockAgeMs = 10 * 1000;

QString visitText()
{
    return QStringLiteral("Check for updates online or visit ") + WebAddress + QLatin1Char('.');
}

// zlib's CRC-32 of a file; false when it cannot be read whole.
bool fileCrc32(const QString& path, quint32* crc)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    uLong value = crc32(0L, Z_NULL, 0);
    char buffer[64 * 1024];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        value = crc32(value, reinterpret_cast<const Bytef*>(buffer), uInt(got));
    }
    *crc = quint32(value);
    return true;
}

// What the update information publishes for the application: its "app" element.
struct Published {
    bool valid = false;
    int major = 0;
    int minor = 0;
    quint32 checksum = 0;
};

Published readPublished(const QString& path)
{
    Published published;
    QFile file(path);
    // The information is a few lines; a huge file is not one.
    if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly))
        return published;
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement())
        return published;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("app")) {
            xml.skipCurrentElement();
            continue;
        }
        const QXmlStreamAttributes attributes = xml.attributes();
        bool majorOk = false;
        bool minorOk = false;
        bool checksumOk = false;
        published.major = attributes.value(QLatin1String("MajorVersion")).toInt(&majorOk);
        published.minor = attributes.value(QLatin1String("MinorVersion")).toInt(&minorOk);
        published.checksum = attributes.value(QLatin1String("Checksum")).toUInt(&checksumOk);
        published.valid = majorOk && minorOk && checksumOk;
        break;
    }
    return published;
}

// Whether the file at path holds the first bytes of the file at whole, and fewer of them: what a
// copy cut short leaves.
bool isCutShortCopyOf(const QString& path, const QString& whole)
{
    QFile part(path);
    QFile full(whole);
    if (!part.open(QIODevice::ReadOnly) || !full.open(QIODevice::ReadOnly) ||
        part.size() >= full.size())
        return false;
    char a[64 * 1024];
    char b[sizeof a];
    for (;;) {
        const qint64 got = part.read(a, sizeof a);
        if (got <= 0)
            return got == 0;
        if (full.read(b, got) != got || std::memcmp(a, b, size_t(got)) != 0)
            return false;
    }
}

} // namespace

VelmoraUpdaterWindow::VelmoraUpdaterWindow(const QString& programDir, const QString& dataDir,
                                           QWidget* parent)
    : QMainWindow(parent, Qt::Dialog)
    , m_installedMajor(VELMORA_VERSION_MAJOR)
    , m_installedMinor(VELMORA_VERSION_MINOR)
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
    m_newPath = program + QStringLiteral("/Velmora.new");
    m_informationPath = m_dataDir + QStringLiteral("/Velmora.pkm");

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

void VelmoraUpdaterWindow::setInstalledVersion(int major, int minor)
{
    m_installedMajor = major;
    m_installedMinor = minor;
}

bool VelmoraUpdaterWindow::isVelmoraRunning() const
{
    const QStringList locks = QDir(m_dataDir).entryList({InstanceLockPattern}, QDir::Files);
    bool running = false;
    for (const QString& name : locks) {
        const QString path = m_dataDir + QLatin1Char('/') + name;
        QLockFile lock(path);
        lock.setStaleLockTime(0);
        // Taking it succeeds only when its holder is gone; give it back at once.
        if (lock.tryLock(0)) {
            lock.unlock();
            continue;
        }
        // A lock that names no holder (left empty by a crash) and is older than any holder
        // needs to write it is nobody's.
        qint64 pid = 0;
        QString host;
        QString application;
        const QFileInfo info(path);
        if (lock.error() == QLockFile::LockFailedError &&
            !lock.getLockInfo(&pid, &host, &application) &&
            info.lastModified().msecsTo(QDateTime::currentDateTime()) >= UnreadableLockAgeMs) {
            lock.removeStaleLockFile();
            continue;
        }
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

void VelmoraUpdaterWindow::recover()
{
    // A copy that was not renamed into place yet may be partial: it is made again.
    QFile::remove(m_newPath);
    const bool hasExecutable = QFile::exists(m_executablePath);
    if (!QFile::exists(m_oldPath))
        return;
    // Cut between moving the old program aside and renaming the new one in, or (an older
    // updater) while copying straight into place: the old program goes back.
    if (hasExecutable && !isCutShortCopyOf(m_executablePath, m_packagePath))
        return;
    QFile::remove(m_executablePath);
    QFile::rename(m_oldPath, m_executablePath);
}

QString VelmoraUpdaterWindow::packageRefusal(quint32* checksum) const
{
    const QString kept = QStringLiteral("\nVelmora was not changed. ") + visitText();
    if (QFileInfo(m_packagePath).size() == 0)
        return QStringLiteral("The latest update package is empty.") + kept;
    const Published published = readPublished(m_informationPath);
    if (!published.valid)
        return QStringLiteral("The latest update package cannot be verified.") + kept;
    if (!fileCrc32(m_packagePath, checksum) || *checksum != published.checksum)
        return QStringLiteral("The latest update package is damaged.") + kept;
    // Major first, then minor: a minor number of 1000 or more is still a minor number.
    const bool newer = published.major != m_installedMajor ? published.major > m_installedMajor
                                                           : published.minor > m_installedMinor;
    if (!newer) {
        return QStringLiteral("The latest update package (version %1.%2) is not newer than the "
                              "installed version %3.%4.\nVelmora was not changed.")
            .arg(published.major)
            .arg(published.minor)
            .arg(m_installedMajor)
            .arg(m_installedMinor);
    }
    return QString();
}

void VelmoraUpdaterWindow::onNext()
{
    recover();
    if (!QFile::exists(m_packagePath)) {
        finish(QStringLiteral("Unable to find the latest update package.\n") + visitText());
        return;
    }
    quint32 checksum = 0;
    const QString refusal = packageRefusal(&checksum);
    if (!refusal.isEmpty()) {
        finish(refusal);
        return;
    }
    // Installed already (a run cut short after the last rename): the old one stays as it is.
    quint32 installed = 0;
    if (fileCrc32(m_executablePath, &installed) && installed == checksum) {
        finish(QStringLiteral("Update completed!"));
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
    const QString copyFailed = QStringLiteral("Unable to copy new version of Velmora.\nThe old "
                                              "version was kept. Check your permissions.");
    // The new program is made whole beside the old one first; only renames touch the old one.
    const QFile::Permissions permissions = QFile::exists(m_executablePath)
                                               ? QFile(m_executablePath).permissions()
                                               : QFile::ReadOwner | QFile::WriteOwner;
    quint32 copied = 0;
    if (!QFile::copy(m_packagePath, m_newPath) ||
        !QFile::setPermissions(m_newPath, permissions | QFile::ExeOwner | QFile::ExeUser |
                                              QFile::ExeGroup | QFile::ExeOther) ||
        !fileCrc32(m_newPath, &copied) || copied != checksum) {
        QFile::remove(m_newPath);
        finish(copyFailed);
        return;
    }
    if (QFile::exists(m_executablePath) && !QFile::rename(m_executablePath, m_oldPath)) {
        QFile::remove(m_newPath);
        finish(QStringLiteral("Unable to remove old version of Velmora.\nCheck your permissions."));
        return;
    }
    if (!QFile::rename(m_newPath, m_executablePath)) {
        QFile::remove(m_newPath);
        QFile::rename(m_oldPath, m_executablePath);
        finish(copyFailed);
        return;
    }
    finish(QStringLiteral("Update completed!"));
}

void VelmoraUpdaterWindow::onCancel()
{
    close();
}
