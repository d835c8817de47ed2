#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QLockFile;

// The package folder: where the update check stores what it downloads and where the firmware
// updater and VelmoraUpdater find it. It lives in the writable data location of the application
// (QStandardPaths::AppLocalDataLocation, i.e. organisation "Halvicor" and application "Velmora";
// on Linux ~/.local/share/Halvicor/Velmora) and holds, for the package name "Velmora":
//
//   Velmora.pkm   the update information (plain XML), stored after a successful online check
//   Velmora.pkg   the application package: the new executable
//   Velmora.pkz   the application archive while it is received and unpacked
//   NNNNNN.pkg    the firmware package of device id d, version v: NNNNNN = d * 100 + v, 6 digits
//   Velmora.lock  the lock (below); never deleted while held
//   Velmora.check.lock  held by the update check that runs (one at a time, in all processes)
//   *.part        a download while it is received (named by QTemporaryFile)
//   Velmora.running-<pid>.lock  held by each running Velmora, so that VelmoraUpdater can tell
//                 that one still runs (Linux lets a running program's file be replaced)
//
// The lock keeps two users (an update check storing what it fetched, the firmware updater, a
// repository install) from touching the folder's packages at once. It is a QLockFile in the
// folder: acquiring fails while this or another live process holds it; a lock left by a process
// that died is taken over, and so is one whose contents cannot be read (a crash while it was
// written) once it is older than UnreadableLockAgeMs. Hold it only while you read or write the
// folder's packages, never while waiting on the network:
//
//   PackageRepository repository;              // "Velmora" in the default folder
//   if (!repository.acquireLock()) { ... "Update packages are currently in use." ... }
//   bool ok = false;
//   const quint32 crc = PackageRepository::fileCrc32(repository.firmwarePackagePath(3, 1), &ok);
//   ...
//   repository.releaseLock();                 // the destructor releases it too
//
// Every method works on the GUI thread or any single thread; one object is not shared between
// threads. Writes never leave a truncated file under a package name.
class PackageRepository
{
public:
    // folder empty: the default folder (defaultFolder()).
    explicit PackageRepository(const QString& packageName = QStringLiteral("Velmora"),
                               const QString& folder = QString());
    ~PackageRepository();
    PackageRepository(const PackageRepository&) = delete;
    PackageRepository& operator=(const PackageRepository&) = delete;

    // The application's writable data location; depends on the organisation and application names
    // set on QCoreApplication.
    static QString defaultFolder();
    // The running program's file name on this platform ("Velmora.exe" on Windows, "Velmora"
    // elsewhere): the application archive's entry and the name VelmoraUpdater installs.
    static QString applicationExecutableName();
    // "NNNNNN.pkg" for a firmware package.
    static QString firmwarePackageFileName(int deviceId, int deviceVersion);
    // The CRC-32 of IEEE 802.3 (zlib's crc32) of a file's contents; *ok (when given) tells whether
    // the file could be read. 0 when it could not.
    static quint32 fileCrc32(const QString& path, bool* ok = nullptr);
    // The archive password of application and repository archives.
    static QString archivePassword();

    // Bounds on what the update server and repository archives may hand us: the update
    // information (compressed and plain), a firmware package and the application archive. A
    // download is stopped as soon as it passes its bound.
    static constexpr qint64 MaxInformationSize = 4 * 1024 * 1024;
    static constexpr qint64 MaxFirmwarePackageSize = 16 * 1024 * 1024;
    static constexpr qint64 MaxApplicationArchiveSize = 128 * 1024 * 1024;
    // An unreadable lock file younger than this may still be being written by its holder.
    static constexpr int UnreadableLockAgeMs = 10 * 1000;

    // The update information from its compressed form (qCompress framing); empty when it is
    // damaged or would be larger than MaxInformationSize, whatever its header claims.
    static QByteArray uncompressInformation(const QByteArray& compressed);
    // Whether a published application version is newer than the running program's.
    static bool isNewerThanRunning(int major, int minor);
    static QString runningVersionText();

    QString packageName() const { return m_packageName; }
    QString folder() const { return m_folder; }
    // Creates the folder when it is missing.
    bool ensureFolder() const;

    QString informationPath() const;        // Velmora.pkm
    QString applicationPackagePath() const; // Velmora.pkg
    QString applicationArchivePath() const; // Velmora.pkz
    QString firmwarePackagePath(int deviceId, int deviceVersion) const;
    QString lockFilePath() const;
    // The lock a running instance (process id pid) holds; VelmoraUpdater looks for
    // "<package>.running-*.lock".
    QString instanceLockPath(qint64 pid) const;

    bool hasInformation() const;
    bool hasApplicationPackage() const;
    // True when a stored application package is the one the stored update information publishes
    // (by CRC-32), that version is newer than the running program's and the package differs from
    // the executable given; false otherwise, or when any of these files cannot be read.
    bool hasNewApplicationPackage(const QString& runningExecutable) const;
    bool hasFirmwarePackage(int deviceId, int deviceVersion) const;

    // Stores the update information text; false (and no file) when it cannot be written whole.
    bool saveInformation(const QByteArray& text);
    // Replaces a firmware package; false (and no file) when it cannot be written whole.
    bool saveFirmwarePackage(int deviceId, int deviceVersion, const QByteArray& bytes);
    // The stored update information; empty when it cannot be read.
    QByteArray readInformation() const;

    // Turns the downloaded application archive into the application package: extracts the
    // executable from Velmora.pkz and stores it as Velmora.pkg. downloadSucceeded false only
    // removes the archive (true). With expectedChecksum, an executable of another CRC-32 (or an
    // empty one) is refused. On failure removes the archive and the package, sets *error (the
    // archive reader's text when it failed) and returns false. The caller holds the lock.
    bool installApplicationPackage(bool downloadSucceeded, QString* error = nullptr,
                                   const quint32* expectedChecksum = nullptr);
    // Moves a downloaded file into place as a firmware package, replacing the one stored. The
    // caller holds the lock.
    bool installFirmwarePackage(int deviceId, int deviceVersion, const QString& downloadedPath);

    // Replaces the folder's contents with a repository archive chosen by the user (the packages,
    // the compressed update information and the application archive, protected with the archive
    // password), then installs the application package from it. Takes the lock itself: false when
    // the file does not exist, when the lock is held (here or elsewhere) or when the archive cannot
    // be extracted or holds no usable application archive; the folder is emptied then.
    bool installFromArchive(const QString& archivePath, QString* error = nullptr);

    // Acquires the lock, waiting up to waitMs for a holder to let go; false when this or another
    // live process holds it.
    bool acquireLock(int waitMs = 0);
    // Whether this object holds the lock.
    bool isLocked() const;
    void releaseLock();

    // The update check's own lock (one check at a time across processes); the folder's lock is
    // taken only while the check stores something.
    QString checkLockPath() const;
    bool acquireCheckLock();
    void releaseCheckLock();

    // Takes the lock file at path as acquireLock does: a dead holder's lock, and an unreadable
    // one older than UnreadableLockAgeMs, are taken over. Null when it is held.
    static std::unique_ptr<QLockFile> takeLockFile(const QString& path, int waitMs = 0);

private:
    QString filePath(const QString& fileName) const;
    // Removes everything in the folder but the lock files.
    void clearFolder() const;

    QString m_packageName;
    QString m_folder;
    std::unique_ptr<QLockFile> m_pLock;
    std::unique_ptr<QLockFile> m_pCheckLock;
};
