/*
 * Keeps one package's downloaded update files in a per-user folder: the update information (.pkm),
 * the application package (.pkg), its downloaded archive (.pkz) and firmware packages named after
 * the device. Files reach their final names only whole, through QSaveFile or a rename, so a failed
 * step leaves no half-written file under a final name. Installing, from a download or a local
 * archive, extracts the executable into the folder, checks its CRC-32 against the published
 * checksum and renames it to the package name. A QLockFile lock serializes installs across
 * processes, and a second check lock is held separately. clearFolder spares every .lock file, so
 * both locks survive while the folder is emptied.
 */
#include "update/PackageRepository.h"

#include "firmware/BootloaderCrypto.h"
#include "update/PackageUpdateDownloader.h"
#include "update/UnZip.h"

#include "VelmoraVersion.h"

#include <QDateTime>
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
    // commit() puts the file under path only after every byte is written; any earlier failure
    // falls through to the cancel below.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    file.cancelWriting();
    // Removing path also drops an older file of that name, so a failed save leaves nothing that
    // looks current.
    QFile::remove(path);
    return false;
}

QString applicationMismatchText()
{
    return QStringLiteral("The downloaded application does not match the update information.");
}

} // namespace

// An empty folder argument falls back to the per-user application data location.
PackageRepository::PackageRepository(const QString& packageName, const QString& folder)
    : m_packageName(packageName)
    , m_folder(folder.isEmpty() ? defaultFolder() : folder)
{
}

// Both locks are released here, so other processes can take them once this object is gone.
PackageRepository::~PackageRepository()
{
    releaseLock();
    releaseCheckLock();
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
    // Id and version are packed as id*100+version and zero-padded to six digits: device 12,
    // version 3 gives 1203, so the name is 001203.pkg.
    return QStringLiteral("%1.pkg").arg(deviceId * 100 + deviceVersion, 6, 10, QLatin1Char('0'));
}

QString PackageRepository::archivePassword()
{
    return QStringLiteral("Kq7R2mW9xB4tL8s");
}

QByteArray PackageRepository::uncompressInformation(const QByteArray& compressed)
{
    // The decompressed size is capped at MaxInformationSize, the same limit that readInformation
    // applies to the file.
    return BootloaderCrypto::boundedUncompress(compressed, int(MaxInformationSize));
}

// With 2.5 running, 3.0 is newer because the majors differ, 2.10 is newer because 10 > 5
// numerically, and 1.99 is older.
bool PackageRepository::isNewerThanRunning(int major, int minor)
{
    // Major first, then minor: a minor number of 1000 or more is still a minor number.
    return major != VELMORA_VERSION_MAJOR ? major > VELMORA_VERSION_MAJOR
                                          : minor > VELMORA_VERSION_MINOR;
}

QString PackageRepository::runningVersionText()
{
    return QStringLiteral("%1.%2").arg(VELMORA_VERSION_MAJOR).arg(VELMORA_VERSION_MINOR);
}

quint32 PackageRepository::fileCrc32(const QString& path, bool* ok)
{
    // ok starts false, so every early return reports failure; the CRC is zlib's CRC-32,
    // accumulated over 1 KiB reads from its initial value.
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    char buffer[1024];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        // A read error returns 0 with ok still false; since 0 is also a possible CRC, callers must
        // check ok rather than the value.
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
    // mkpath also succeeds when the folder already exists; an empty folder path makes every save
    // fail.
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

// A package counts only if the information parses, names a version newer than the running one,
// matches the published checksum and differs from the running executable. A package identical to
// the running program is therefore not offered again, and any unreadable file gives false.
bool PackageRepository::hasNewApplicationPackage(const QString& runningExecutable) const
{
    if (!hasApplicationPackage())
        return false;
    PackageUpdaterResult published;
    if (!PackageUpdateDownloader::parseInformation(readInformation(), &published) ||
        !isNewerThanRunning(published.applicationMajor, published.applicationMinor))
        return false;
    bool packageRead = false;
    bool runningRead = false;
    const quint32 package = fileCrc32(applicationPackagePath(), &packageRead);
    const quint32 running = fileCrc32(runningExecutable, &runningRead);
    return packageRead && runningRead && package == published.applicationChecksum &&
           package != running;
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
    // The old package goes first, so a failed folder creation or write leaves no package rather
    // than an outdated one.
    QFile::remove(path);
    return ensureFolder() && writeWhole(path, bytes);
}

QByteArray PackageRepository::readInformation() const
{
    QFile file(informationPath());
    // A file above MaxInformationSize is refused whole rather than truncated; a missing file has
    // size 0, fails to open and reads as empty.
    if (file.size() > MaxInformationSize || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(MaxInformationSize);
}

bool PackageRepository::installFirmwarePackage(int deviceId, int deviceVersion,
                                               const QString& downloadedPath)
{
    const QString path = firmwarePackagePath(deviceId, deviceVersion);
    // QFile::rename does not overwrite, hence the removal; on failure the downloaded file stays
    // where it was.
    QFile::remove(path);
    return QFile::rename(downloadedPath, path);
}

bool PackageRepository::installApplicationPackage(bool downloadSucceeded, QString* error,
                                                  const quint32* expectedChecksum)
{
    const QString archivePath = applicationArchivePath();
    // A failed download only discards its partial archive and returns true, since there was
    // nothing to install.
    if (!downloadSucceeded) {
        QFile::remove(archivePath);
        return true;
    }
    // The executable is extracted under its own name and replaces the package only after the
    // checks below pass.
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
    if (failure.isEmpty() && expectedChecksum) {
        bool read = false;
        const quint32 crc = fileCrc32(extracted, &read);
        // An empty file is rejected even if its CRC matched; without expectedChecksum this check
        // is skipped entirely.
        if (!read || QFileInfo(extracted).size() == 0 || crc != *expectedChecksum)
            failure = applicationMismatchText();
    }
    if (failure.isEmpty()) {
        QFile::remove(archivePath);
        // The existing package is removed because the rename below cannot overwrite it.
        QFile::remove(applicationPackagePath());
        if (!QFile::rename(extracted, applicationPackagePath()))
            failure = UnZip::formatError(UnZip::WriteFailed);
    }
    if (failure.isEmpty())
        return true;
    // On any failure, every file of this attempt is removed, the previous package included, so no
    // unchecked package remains.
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
        // Lock files stay, so locks held while the folder is emptied remain in place.
        if (entry.fileName().endsWith(QLatin1String(".lock")))
            continue;
        // A symbolic link to a folder is removed as a link, so its target is not emptied.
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
    // isLocked refuses a second install by this instance; acquireLock fails while another holder
    // keeps the lock.
    if (isLocked() || !acquireLock())
        return fail(QStringLiteral("Update packages are currently in use."));

    // The archive may live in the folder that is about to be emptied: read it from a copy.
    QFile source(archivePath);
    if (!source.open(QIODevice::ReadOnly)) {
        releaseLock();
        return fail(UnZip::formatError(UnZip::OpenFailed));
    }
    // Clearing only after the source has opened keeps the old packages when the archive cannot be
    // read.
    clearFolder();

    UnZip archive;
    int code = archive.openArchive(&source);
    QString planted;
    if (code == UnZip::Ok) {
        // The folder's locks are ours: an archive that brings one (or a folder in its place)
        // could block every update.
        const QStringList names = archive.fileList();
        for (const QString& name : names) {
            // Splitting on both separators catches a.lock inside a\b or a/b; trimming catches
            // padded names, and the suffix test ignores case.
            const QStringList parts = QString(name)
                                          .replace(QLatin1Char('\\'), QLatin1Char('/'))
                                          .split(QLatin1Char('/'), Qt::SkipEmptyParts);
            for (const QString& part : parts) {
                if (part.trimmed().endsWith(QLatin1String(".lock"), Qt::CaseInsensitive))
                    planted = name;
            }
        }
    }
    if (code == UnZip::Ok && planted.isEmpty()) {
        archive.setPassword(archivePassword());
        code = archive.extractAll(m_folder, UnZip::ExtractPaths);
    }
    archive.closeArchive();
    source.close();
    // A failed or refused extraction empties the folder again, so no partial set of files remains.
    if (code != UnZip::Ok || !planted.isEmpty()) {
        clearFolder();
        releaseLock();
        return fail(planted.isEmpty()
                        ? UnZip::formatError(code)
                        : QStringLiteral("The archive holds a file that is not an update "
                                         "package: %1")
                              .arg(planted));
    }

    PackageUpdaterResult published;
    bool hasPublished = false;
    if (hasInformation()) {
        // Repository archives carry the information as the server does, compressed.
        QFile compressed(informationPath());
        QByteArray text;
        if (compressed.size() <= MaxInformationSize && compressed.open(QIODevice::ReadOnly))
            text = uncompressInformation(compressed.readAll());
        compressed.close();
        hasPublished =
            !text.isEmpty() && PackageUpdateDownloader::parseInformation(text, &published);
        // Information that cannot be decompressed and parsed, or saved back uncompressed, is
        // deleted, so readInformation never sees the compressed form.
        if (!hasPublished || !saveInformation(text))
            QFile::remove(informationPath());
    }

    QString installError;
    // With information, the executable must be the one it publishes.
    const bool installed = installApplicationPackage(
        true, &installError, hasPublished ? &published.applicationChecksum : nullptr);
    if (!installed)
        clearFolder();
    releaseLock();
    if (!installed)
        return fail(installError);
    return true;
}

std::unique_ptr<QLockFile> PackageRepository::takeLockFile(const QString& path, int waitMs)
{
    auto lock = std::make_unique<QLockFile>(path);
    // Age alone never makes a readable lock stale: a live holder keeps it however long it needs.
    lock->setStaleLockTime(0);
    if (lock->tryLock(waitMs))
        return lock;
    // Errors other than a lock held elsewhere, such as missing permission, give up at once.
    if (lock->error() != QLockFile::LockFailedError)
        return nullptr;
    // QLockFile takes over a dead holder's lock by itself, but never one it cannot read (left
    // empty by a crash or power loss): such a lock is taken over once it is old enough that no
    // live holder can still be writing it.
    qint64 pid = 0;
    QString host;
    QString application;
    const QFileInfo info(path);
    // A readable lock is left to tryLock's own judgement; only an unreadable one older than
    // UnreadableLockAgeMs is removed.
    if (lock->getLockInfo(&pid, &host, &application) || !info.exists() ||
        info.lastModified().msecsTo(QDateTime::currentDateTime()) < UnreadableLockAgeMs)
        return nullptr;
    lock->removeStaleLockFile();
    // Another process may take the lock between the removal and this attempt; it then keeps it,
    // and this call returns null.
    if (lock->tryLock(0))
        return lock;
    return nullptr;
}

bool PackageRepository::acquireLock(int waitMs)
{
    // A second acquire by the same instance fails rather than replacing the lock it holds.
    if (isLocked())
        return false;
    if (!ensureFolder())
        return false;
    m_pLock = takeLockFile(lockFilePath(), waitMs);
    return m_pLock != nullptr;
}

QString PackageRepository::checkLockPath() const
{
    return filePath(m_packageName + QStringLiteral(".check.lock"));
}

bool PackageRepository::acquireCheckLock()
{
    // As with the main lock, holding the check lock already makes a second acquire fail.
    if (m_pCheckLock || !ensureFolder())
        return false;
    m_pCheckLock = takeLockFile(checkLockPath());
    return m_pCheckLock != nullptr;
}

void PackageRepository::releaseCheckLock()
{
    // Resetting an empty pointer does nothing, so releasing twice, as the destructor may do after
    // an explicit release, is harmless.
    if (m_pCheckLock)
        m_pCheckLock->unlock();
    m_pCheckLock.reset();
}

bool PackageRepository::isLocked() const
{
    return m_pLock && m_pLock->isLocked();
}

void PackageRepository::releaseLock()
{
    // The lock is unlocked before the object is freed, and the null pointer afterwards makes
    // isLocked false.
    if (m_pLock)
        m_pLock->unlock();
    m_pLock.reset();
}
