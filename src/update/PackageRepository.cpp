#include "update/PackageRepository.h"

#include "update/UnZip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <zlib.h>

namespace {

// Writes bytes to path as a whole or not at all: a failed write leaves no file under that name.
bool writeWhole(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    file.cancelWriting();
    QFile::remove(path);
    return false;
}

} // namespace

PackageRepository::PackageRepository(const QString& packageName, const QString& folder)
    : m_packageName(packageName)
    , m_folder(folder.isEmpty() ? defaultFolder() : folder)
{
}

PackageRepository::~PackageRepository()
{
    releaseLock();
}

QString PackageRepository::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString PackageRepository::applicationExecutableName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Velmora.exe");
#else
    return QStringLiteral("Velmora");
#endif
}

QString PackageRepository::firmwarePackageFileName(int deviceId, int deviceVersion)
{
    return QStringLiteral("%1.pkg").arg(deviceId * 100 + deviceVersion, 6, 10, QLatin1Char('0'));
}

QString PackageRepository::archivePassword()
{
    return QStringLiteral("Kq7R2mW9xB4tL8s");
}

quint32 PackageRepository::fileCrc32(const QString& path, bool* ok)
{
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    char buffer[1024];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), uInt(got));
    }
    if (ok)
        *ok = true;
    return quint32(crc);
}

bool PackageRepository::ensureFolder() const
{
    return !m_folder.isEmpty() && QDir().mkpath(m_folder);
}

QString PackageRepository::filePath(const QString& fileName) const
{
    return m_folder + QLatin1Char('/') + fileName;
}

QString PackageRepository::informationPath() const
{
    return filePath(m_packageName + QStringLiteral(".pkm"));
}

QString PackageRepository::applicationPackagePath() const
{
    return filePath(m_packageName + QStringLiteral(".pkg"));
}

QString PackageRepository::applicationArchivePath() const
{
    return filePath(m_packageName + QStringLiteral(".pkz"));
}

QString PackageRepository::firmwarePackagePath(int deviceId, int deviceVersion) const
{
    return filePath(firmwarePackageFileName(deviceId, deviceVersion));
}

QString PackageRepository::lockFilePath() const
{
    return filePath(m_packageName + QStringLiteral(".lock"));
}

QString PackageRepository::instanceLockPath(qint64 pid) const
{
    return filePath(m_packageName + QStringLiteral(".running-%1.lock").arg(pid));
}

bool PackageRepository::hasInformation() const
{
    return QFileInfo(informationPath()).isFile();
}

bool PackageRepository::hasApplicationPackage() const
{
    return QFileInfo(applicationPackagePath()).isFile();
}

bool PackageRepository::hasNewApplicationPackage(const QString& runningExecutable) const
{
    if (!hasApplicationPackage())
        return false;
    bool packageRead = false;
    bool runningRead = false;
    const quint32 package = fileCrc32(applicationPackagePath(), &packageRead);
    const quint32 running = fileCrc32(runningExecutable, &runningRead);
    return packageRead && runningRead && package != running;
}

bool PackageRepository::hasFirmwarePackage(int deviceId, int deviceVersion) const
{
    return QFileInfo(firmwarePackagePath(deviceId, deviceVersion)).isFile();
}

bool PackageRepository::saveInformation(const QByteArray& text)
{
    return ensureFolder() && writeWhole(informationPath(), text);
}

bool PackageRepository::saveFirmwarePackage(int deviceId, int deviceVersion,
                                            const QByteArray& bytes)
{
    const QString path = firmwarePackagePath(deviceId, deviceVersion);
    QFile::remove(path);
    return ensureFolder() && writeWhole(path, bytes);
}

QByteArray PackageRepository::readInformation() const
{
    QFile file(informationPath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool PackageRepository::installApplicationPackage(bool downloadSucceeded, QString* error)
{
    const QString archivePath = applicationArchivePath();
    if (!downloadSucceeded) {
        QFile::remove(archivePath);
        return true;
    }
    const QString extracted = filePath(applicationExecutableName());
    QString failure;
    {
        UnZip archive;
        int code = archive.openArchive(archivePath);
        if (code == UnZip::Ok) {
            archive.setPassword(archivePassword());
            code = archive.extractFile(applicationExecutableName(), m_folder, UnZip::ExtractPaths);
        }
        archive.closeArchive();
        if (code != UnZip::Ok)
            failure = UnZip::formatError(code);
    }
    if (failure.isEmpty()) {
        QFile::remove(archivePath);
        QFile::remove(applicationPackagePath());
        if (!QFile::rename(extracted, applicationPackagePath()))
            failure = UnZip::formatError(UnZip::WriteFailed);
    }
    if (failure.isEmpty())
        return true;
    QFile::remove(extracted);
    QFile::remove(archivePath);
    QFile::remove(applicationPackagePath());
    if (error)
        *error = failure;
    return false;
}

void PackageRepository::clearFolder() const
{
    QDir dir(m_folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().endsWith(QLatin1String(".lock")))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
}

bool PackageRepository::installFromArchive(const QString& archivePath, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!QFileInfo(archivePath).isFile())
        return fail(UnZip::formatError(UnZip::FileNotFound));
    if (isLocked() || !acquireLock())
        return fail(QStringLiteral("Update packages are currently in use."));

    // The archive may live in the folder that is about to be emptied: read it from a copy.
    QFile source(archivePath);
    if (!source.open(QIODevice::ReadOnly)) {
        releaseLock();
        return fail(UnZip::formatError(UnZip::OpenFailed));
    }
    clearFolder();

    UnZip archive;
    int code = archive.openArchive(&source);
    if (code == UnZip::Ok) {
        archive.setPassword(archivePassword());
        code = archive.extractAll(m_folder, UnZip::ExtractPaths);
    }
    archive.closeArchive();
    source.close();
    if (code != UnZip::Ok) {
        clearFolder();
        releaseLock();
        return fail(UnZip::formatError(code));
    }

    if (hasInformation()) {
        // Repository archives carry the information as the server does, compressed.
        const QByteArray text = qUncompress(readInformation());
        if (text.isEmpty() || !saveInformation(text))
            QFile::remove(informationPath());
    }

    QString installError;
    const bool installed = installApplicationPackage(true, &installError);
    if (!installed)
        clearFolder();
    releaseLock();
    if (!installed)
        return fail(installError);
    return true;
}

bool PackageRepository::acquireLock()
{
    if (isLocked())
        return false;
    if (!ensureFolder())
        return false;
    auto lock = std::make_unique<QLockFile>(lockFilePath());
    // Only a dead holder makes the lock stale; a long download must not lose it to age.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return false;
    m_pLock = std::move(lock);
    return true;
}

bool PackageRepository::isLocked() const
{
    return m_pLock && m_pLock->isLocked();
}

void PackageRepository::releaseLock()
{
    if (m_pLock)
        m_pLock->unlock();
    m_pLock.reset();
}
