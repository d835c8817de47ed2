/*
 * Runs the online update check as a chain of asynchronous FTP downloads, and the offline check
 * that only reads the stored information. checkOnline takes the check lock and fetches the
 * compressed information; each reply's finished signal goes through onFinished to storeDownload,
 * which checks the file and stores it, and then to nextStep, which starts the next download. The
 * watchdog timer, the size bound and the error slot all end a transfer by failing m_result and
 * aborting the reply, and the first failure recorded is the one reported. finish releases both
 * locks and emits checkFinished exactly once per online check.
 */
#include "update/PackageUpdateDownloader.h"

#include "device/VelmoraApplicationTraits.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QNetworkRequest>

#include <algorithm>

namespace {

// The firmware updater holds the folder's lock only while it reads a package.
constexpr int LockWaitMs = 2000;

const QString InUse = QStringLiteral("Update packages are currently in use.");
const QString InvalidInformation = QStringLiteral("Update package contains invalid information.");
const QString SaveFailed = QStringLiteral("Unable to save update package.");
const QString ApplicationSaveFailed = QStringLiteral("Unable to save application update package.");

// Whole seconds print without a fraction: 30000 gives "30", 2500 gives "2.5".
QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

// A missing attribute is rejected by both checks; "12abc" or an empty value fails the conversion,
// and *value then holds 0.
bool readInt(const QDomElement& element, const QString& name, int* value)
{
    bool ok = false;
    *value = element.attribute(name).toInt(&ok, 10);
    return ok && element.hasAttribute(name);
}

bool readUInt(const QDomElement& element, const QString& name, quint32* value)
{
    bool ok = false;
    *value = element.attribute(name).toUInt(&ok, 10);
    return ok && element.hasAttribute(name);
}

} // namespace

PackageUpdateDownloader::PackageUpdateDownloader(const QString& packageName, QObject* parent)
    : QObject(parent)
    , m_packageName(packageName)
    , m_repository(packageName)
    , m_serverUrl(configuredServerUrl(QCoreApplication::arguments()))
{
    // Registered so that checkFinished can carry the result over queued connections.
    qRegisterMetaType<PackageUpdaterResult>("PackageUpdaterResult");
    connect(&m_network, &QNetworkAccessManager::authenticationRequired, this,
            &PackageUpdateDownloader::onAuthentication);
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, &PackageUpdateDownloader::onTimeout);
}

PackageUpdateDownloader::~PackageUpdateDownloader()
{
    // Going away mid-check: stop quietly; the temporary file goes with m_pPart.
    if (m_pReply) {
        // Disconnected before the abort, so the signals the abort emits do not reach slots of an
        // object being destroyed.
        disconnect(m_pReply, nullptr, this, nullptr);
        m_pReply->abort();
    }
}

void PackageUpdateDownloader::setTimeouts(int connectMs, int inactivityMs)
{
    m_connectTimeoutMs = connectMs;
    m_inactivityTimeoutMs = inactivityMs;
}

QString PackageUpdateDownloader::serverName() const
{
    // QUrl gives -1 when the URL names no port, so only an explicit port appears, e.g.
    // "host:2121".
    return m_serverUrl.port() < 0
               ? m_serverUrl.host()
               : QStringLiteral("%1:%2").arg(m_serverUrl.host()).arg(m_serverUrl.port());
}

QUrl PackageUpdateDownloader::defaultServerUrl()
{
    return QUrl(QStringLiteral("ftp://updates.halvicor.com/velmora/"));
}

QUrl PackageUpdateDownloader::configuredServerUrl(const QStringList& args)
{
    // The option takes the following argument as its value, so an option given as the last
    // argument is ignored; both one and two leading dashes are accepted, and the first match wins
    // over the environment variable.
    for (int i = 0; i + 1 < args.size(); ++i) {
        if (args.at(i) == serverOption() || args.at(i) == QLatin1Char('-') + serverOption())
            return QUrl(args.at(i + 1));
    }
    const QByteArray environment = qgetenv(serverEnvironmentVariable());
    if (!environment.isEmpty())
        return QUrl(QString::fromLocal8Bit(environment));
    return defaultServerUrl();
}

QString PackageUpdateDownloader::userName()
{
    return QStringLiteral("k5503917");
}

QString PackageUpdateDownloader::password()
{
    return QStringLiteral("qpwl7mxa");
}

QString PackageUpdateDownloader::webAddress()
{
    return VelmoraApplicationTraits::webAddress();
}

bool PackageUpdateDownloader::parseInformation(const QByteArray& text, PackageUpdaterResult* result)
{
    QDomDocument document;
    QString message;
    // The XML parser's own message is reported for text that is not well-formed.
    if (!document.setContent(text, &message)) {
        result->fail(message);
        return false;
    }
    // Exactly one top-level node; an XML declaration does not count as one.
    QDomNode root;
    // Comments count as top-level nodes here, so a comment beside the root element makes the
    // information invalid.
    int topLevel = 0;
    for (QDomNode node = document.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isProcessingInstruction() &&
            node.toProcessingInstruction().target() == QLatin1String("xml"))
            continue;
        root = node;
        ++topLevel;
    }
    if (topLevel != 1 || !root.isElement()) {
        result->fail(InvalidInformation);
        return false;
    }
    // Filled separately and copied into *result only after every element passed, so a failure
    // never leaves half-parsed versions behind; a root with no children is accepted and yields an
    // empty result.
    PackageUpdaterResult parsed;
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // Text, comments or anything else between the elements make the whole information invalid.
        if (!node.isElement()) {
            result->fail(InvalidInformation);
            return false;
        }
        const QDomElement element = node.toElement();
        int major = 0;
        int minor = 0;
        quint32 checksum = 0;
        if (element.tagName() == QLatin1String("app")) {
            if (!readInt(element, QStringLiteral("MajorVersion"), &major) ||
                !readInt(element, QStringLiteral("MinorVersion"), &minor) ||
                !readUInt(element, QStringLiteral("Checksum"), &checksum)) {
                result->fail(InvalidInformation);
                return false;
            }
            parsed.applicationMajor = major;
            parsed.applicationMinor = minor;
            parsed.applicationChecksum = checksum;
        } else if (element.tagName() == QLatin1String("firmware")) {
            int deviceId = 0;
            int deviceVersion = 0;
            // The bounds keep device id * 100 + version within six digits: device 3, version 1
            // names 000301.pkg, and device 9999, version 99 names 999999.pkg.
            if (!readInt(element, QStringLiteral("DeviceID"), &deviceId) ||
                !readInt(element, QStringLiteral("DeviceVersion"), &deviceVersion) ||
                !readInt(element, QStringLiteral("MajorVersion"), &major) ||
                !readInt(element, QStringLiteral("MinorVersion"), &minor) ||
                !readUInt(element, QStringLiteral("Checksum"), &checksum) || deviceId < 0 ||
                deviceVersion < 0 || deviceVersion > 99 || deviceId > 9999) {
                result->fail(InvalidInformation);
                return false;
            }
            const PackageUpdaterResult::FirmwareKey key(deviceId, deviceVersion);
            parsed.firmwareMajor.insert(key, major);
            parsed.firmwareMinor.insert(key, minor);
            parsed.firmwareChecksum.insert(key, checksum);
        } else {
            result->fail(InvalidInformation);
            return false;
        }
    }
    *result = parsed;
    return true;
}

void PackageUpdateDownloader::checkOnline()
{
    // A second call while a check runs reports busy in a separate result, leaving the running
    // check's m_result untouched.
    if (m_running) {
        // The running check keeps the lock; this one only reports.
        PackageUpdaterResult busy;
        busy.fail(InUse);
        emit checkFinished(busy);
        return;
    }
    m_result.reset();
    m_firmwareQueue.clear();
    m_fetched.clear();
    m_answeredReplies.clear();
    // Held until finish, across every download of this check; the folder's own lock is taken only
    // around each store.
    if (!m_repository.acquireCheckLock()) {
        m_result.fail(InUse);
        emit checkFinished(m_result);
        return;
    }
    m_running = true;
    // Downloads of a check that was cut short; no other check runs while we hold the check lock.
    const QStringList parts =
        QDir(m_repository.folder()).entryList({QStringLiteral("*.part")}, QDir::Files);
    // Removing leftover parts is only done under the check lock, since another running check would
    // otherwise lose its open download.
    for (const QString& part : parts)
        QFile::remove(m_repository.folder() + QLatin1Char('/') + part);
    m_state = FetchingInformation;
    download(m_packageName + QStringLiteral(".pkm"), PackageRepository::MaxInformationSize);
    // download fails synchronously when it cannot create the temporary file; it then only sets
    // Finished, so finish is called here to release the locks and report.
    if (m_state == Finished)
        finish();
}

void PackageUpdateDownloader::checkLocal()
{
    if (m_running) {
        PackageUpdaterResult busy;
        busy.fail(InUse);
        emit checkFinished(busy);
        return;
    }
    m_result.reset();
    // No wait: a local check fails at once while the firmware updater or a storing check holds the
    // folder.
    if (!m_repository.acquireLock()) {
        m_result.fail(InUse);
        emit checkFinished(m_result);
        return;
    }
    const QString visit =
        QStringLiteral(" Check for updates online or visit ") + webAddress() + QLatin1Char('.');
    if (!m_repository.hasInformation()) {
        m_result.fail(QStringLiteral("Update information not available.") + visit);
    } else {
        const QByteArray text = m_repository.readInformation();
        // readInformation also returns empty for an unreadable file, so a present but unreadable
        // or empty file lands here.
        if (text.isEmpty())
            m_result.fail(QStringLiteral("Invalid update information.") + visit);
        else
            parseInformation(text, &m_result);
    }
    m_repository.releaseLock();
    emit checkFinished(m_result);
}

void PackageUpdateDownloader::abortDownload()
{
    // The abort makes the reply emit its error and finished signals, so the check still ends
    // through onError and onFinished.
    if (m_state != Finished && m_pReply)
        m_pReply->abort();
}

void PackageUpdateDownloader::download(const QString& fileName, qint64 limit)
{
    // Per-download state, reset before each request so that size checks and timeout messages refer
    // to this file only.
    m_partName = fileName;
    m_partLimit = limit;
    m_announcedSize = -1;
    m_answered = false;
    // The ".part" suffix is what checkOnline removes after an interrupted check; the temporary
    // file is deleted when m_pPart is dropped unless it was moved into place.
    m_pPart = std::make_unique<QTemporaryFile>(m_repository.folder() + QLatin1Char('/') + fileName +
                                               QStringLiteral(".XXXXXX.part"));
    if (!m_pPart->open()) {
        m_pPart.reset();
        m_result.fail(m_state == FetchingApplication ? ApplicationSaveFailed : SaveFailed);
        m_state = Finished;
        return;
    }
    // The file name is appended to the server folder, adding a separating slash when the
    // configured path lacks one.
    QUrl url = m_serverUrl;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + fileName);
    // Log in with the update account at once rather than after a refused anonymous login.
    url.setUserName(userName());
    url.setPassword(password());
    QNetworkReply* reply = m_network.get(QNetworkRequest(url));
    m_pReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this,
            &PackageUpdateDownloader::onDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &PackageUpdateDownloader::onFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &PackageUpdateDownloader::onError);
    connect(reply, &QNetworkReply::readyRead, this, &PackageUpdateDownloader::onReadyRead);
    // Until the first data or progress arrives, the shorter connect timeout applies; onReadyRead
    // and onDownloadProgress switch to the inactivity timeout.
    m_watchdog.start(m_connectTimeoutMs);
}

void PackageUpdateDownloader::onTimeout()
{
    // Ignored once the check has failed, so a timeout never replaces the first reported failure.
    if (!m_pReply || !m_result.success)
        return;
    m_result.fail(m_answered ? QStringLiteral("The update server %1 stopped sending %2 for %3 "
                                              "seconds.")
                                   .arg(serverName(), m_partName, seconds(m_inactivityTimeoutMs))
                             : QStringLiteral("The update server %1 did not answer within %2 "
                                              "seconds.")
                                   .arg(serverName(), seconds(m_connectTimeoutMs)));
    // Aborting leads to onFinished, which finishes the check because the result has already
    // failed.
    m_pReply->abort();
}

void PackageUpdateDownloader::onReadyRead()
{
    if (!m_pReply || !m_pPart || !m_result.success)
        return;
    m_answered = true;
    // Restarted on every chunk, so the inactivity timeout measures the gap between chunks, not the
    // whole transfer.
    m_watchdog.start(m_inactivityTimeoutMs);
    const QByteArray bytes = m_pReply->readAll();
    // Checked before writing, so the part never exceeds its bound: with the 4194304-byte
    // information bound, 4194000 bytes stored plus 500 arriving gives 4194500 and stops the
    // download.
    if (m_pPart->size() + bytes.size() > m_partLimit) {
        m_result.fail(QStringLiteral("The update server sent more than %1 bytes for %2.")
                          .arg(m_partLimit)
                          .arg(m_partName));
        m_pReply->abort();
    } else if (m_pPart->write(bytes) != bytes.size()) {
        m_result.fail(m_state == FetchingApplication ? ApplicationSaveFailed : SaveFailed);
        m_pReply->abort();
    }
}

void PackageUpdateDownloader::onAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // Asked again for the same reply: the server refused these credentials. Leaving the
    // authenticator empty ends the request instead of trying the same login forever.
    if (m_answeredReplies.contains(reply))
        return;
    // The reply is remembered so the next request for it is recognised as a refusal; onFinished
    // and dropReply forget it again.
    m_answeredReplies.append(reply);
    authenticator->setUser(userName());
    authenticator->setPassword(password());
}

void PackageUpdateDownloader::onDownloadProgress(qint64 received, qint64 total)
{
    // Progress from an earlier, already finished reply is ignored; a direct call without a sender
    // is accepted.
    if (sender() && sender() != m_pReply.data())
        return;
    m_answered = true;
    if (m_pReply && m_result.success)
        m_watchdog.start(m_inactivityTimeoutMs);
    // Total is -1 when the server does not tell the size.
    if (total > 0) {
        m_announcedSize = total;
        // Capped at 100: 150 of 600 bytes gives 25.
        emit checkProgress(int(qMin(received, total) * 100 / total));
    }
}

void PackageUpdateDownloader::onError(QNetworkReply::NetworkError)
{
    // The first failure is the one to report (an abort after a write failure adds "canceled").
    if (!m_result.success)
        return;
    // The reply can already be gone, since m_pReply is a guarded pointer.
    QString text = m_pReply ? m_pReply->errorString() : QStringLiteral("Network error.");
    // Qt quotes the request's URL; the account belongs in it, not in a message.
    text.remove(userName() + QLatin1Char(':') + password() + QLatin1Char('@'));
    m_result.fail(text);
}

void PackageUpdateDownloader::onFinished()
{
    // Only the current reply's finished signal counts; a late signal from an earlier reply is
    // ignored.
    if (sender() != m_pReply.data() || !m_pReply)
        return;
    // Kept because nextStep may start the next download and replace m_pReply.
    QNetworkReply* finishedReply = m_pReply;
    m_watchdog.stop();
    if (m_result.success) {
        // Reads any bytes still buffered in the reply before the part is checked and stored.
        onReadyRead();
        if (m_result.success && storeDownload())
            nextStep();
        else
            m_state = Finished;
    } else {
        m_state = Finished;
    }
    // Either the check ends here, or a new download is running and only the old reply needs to be
    // released.
    if (m_state == Finished) {
        finish();
    } else if (finishedReply != m_pReply) {
        // The next download has started; this reply is done with.
        disconnect(finishedReply, nullptr, this, nullptr);
        m_answeredReplies.removeAll(finishedReply);
        finishedReply->deleteLater();
    }
}

bool PackageUpdateDownloader::storeDownload()
{
    // Takes ownership, so every failing return below drops the temporary file with its download.
    std::unique_ptr<QTemporaryFile> part = std::move(m_pPart);
    const qint64 size = part->size();
    if (!part->flush()) {
        m_result.fail(m_state == FetchingApplication ? ApplicationSaveFailed : SaveFailed);
        return false;
    }
    // A transfer that ended early can still be reported as finished.
    if (m_announcedSize >= 0 && size != m_announcedSize) {
        m_result.fail(QStringLiteral("The download of %1 was cut short: %2 of %3 bytes.")
                          .arg(m_partName)
                          .arg(size)
                          .arg(m_announcedSize));
        return false;
    }
    const QString mismatch =
        QStringLiteral("The downloaded %1 does not match the update information.").arg(m_partName);
    switch (m_state) {
    case FetchingInformation:
        // Rewound because the writes left the position at the end of the file.
        part->seek(0);
        return storeInformation(part->readAll());
    case FetchingFirmware: {
        // The queue's last key is the one nextStep requested.
        const auto key = m_firmwareQueue.last();
        bool read = false;
        const quint32 crc = PackageRepository::fileCrc32(part->fileName(), &read);
        // An empty file is refused even if its checksum happens to match the information.
        if (!read || size == 0 || crc != m_result.firmwareChecksum.value(key)) {
            m_result.fail(mismatch);
            return false;
        }
        // Waits up to LockWaitMs, since the firmware updater holds the lock only briefly while it
        // reads a package.
        if (!m_repository.acquireLock(LockWaitMs)) {
            m_result.fail(InUse);
            return false;
        }
        // Closed so that the written file can be moved into place.
        part->close();
        const bool stored =
            m_repository.installFirmwarePackage(key.first, key.second, part->fileName());
        m_repository.releaseLock();
        if (!stored) {
            m_result.fail(SaveFailed);
            return false;
        }
        // The file has been moved under its package name, so the temporary file object must not
        // remove it.
        part->setAutoRemove(false);
        m_firmwareQueue.removeLast();
        m_fetched.append(PackageRepository::firmwarePackageFileName(key.first, key.second));
        return true;
    }
    case FetchingApplication: {
        if (!m_repository.acquireLock(LockWaitMs)) {
            m_result.fail(InUse);
            return false;
        }
        part->close();
        const QString archive = m_repository.applicationArchivePath();
        // The old archive goes first so the rename below can take its name.
        QFile::remove(archive);
        QString error;
        // installApplicationPackage checks the extracted executable against the checksum from the
        // information, and on failure removes the archive and the package itself.
        const bool installed =
            QFile::rename(part->fileName(), archive) &&
            m_repository.installApplicationPackage(true, &error, &m_result.applicationChecksum);
        if (installed)
            part->setAutoRemove(false);
        else
            QFile::remove(archive);
        m_repository.releaseLock();
        if (!installed) {
            // Messages that start with "The downloaded" are passed through; any other install
            // error is reported as a generic save failure.
            m_result.fail(
                error.startsWith(QLatin1String("The downloaded")) ? error : ApplicationSaveFailed);
            return false;
        }
        m_fetched.append(m_packageName + QStringLiteral(".pkg"));
        // Cleared so that nextStep moves on to Finished after the application.
        m_fetchApplication = false;
        return true;
    }
    case Finished:
        break;
    }
    return false;
}

bool PackageUpdateDownloader::storeInformation(const QByteArray& compressed)
{
    // Empty for damaged data or data that would exceed the information bound.
    const QByteArray text = PackageRepository::uncompressInformation(compressed);
    if (text.isEmpty()) {
        m_result.fail(InvalidInformation);
        return false;
    }
    // Parsing replaces m_result with the new versions and checksums, which the later firmware and
    // application steps compare downloads against.
    if (!parseInformation(text, &m_result))
        return false;
    // The information is parsed before the lock is taken, so invalid data never blocks the
    // firmware updater.
    if (!m_repository.acquireLock(LockWaitMs)) {
        m_result.fail(InUse);
        return false;
    }
    const bool saved = m_repository.saveInformation(text);
    m_repository.releaseLock();
    if (!saved) {
        m_result.fail(SaveFailed);
        return false;
    }
    // Only a newer published version is worth fetching, and only when it is not stored yet.
    bool ok = false;
    const quint32 crc = PackageRepository::fileCrc32(m_repository.applicationPackagePath(), &ok);
    // A download is needed only for a newer version whose checksum the stored package does not
    // already have; an unreadable stored package counts as missing.
    m_fetchApplication =
        PackageRepository::isNewerThanRunning(m_result.applicationMajor,
                                              m_result.applicationMinor) &&
        !(ok && m_repository.hasApplicationPackage() && crc == m_result.applicationChecksum);
    // Sorted, so that packages come in the same order on every run.
    auto keys = m_result.firmwareChecksum.keys();
    std::sort(keys.begin(), keys.end());
    // Keys are appended in ascending order, but nextStep takes the last one first, so downloads
    // run from the highest key down.
    for (const auto& key : qAsConst(keys)) {
        bool stored = false;
        const quint32 crc = PackageRepository::fileCrc32(
            m_repository.firmwarePackagePath(key.first, key.second), &stored);
        // A missing, unreadable or differing package is queued; one whose CRC-32 matches is
        // skipped.
        if (!stored || crc != m_result.firmwareChecksum.value(key))
            m_firmwareQueue.append(key);
    }
    return true;
}

void PackageUpdateDownloader::nextStep()
{
    // All firmware packages come first, the application archive last; with nothing left the check
    // is done.
    if (!m_firmwareQueue.isEmpty()) {
        m_state = FetchingFirmware;
        const auto key = m_firmwareQueue.last();
        download(PackageRepository::firmwarePackageFileName(key.first, key.second),
                 PackageRepository::MaxFirmwarePackageSize);
        return;
    }
    if (m_fetchApplication) {
        m_state = FetchingApplication;
        download(m_packageName + QStringLiteral(".pkz"),
                 PackageRepository::MaxApplicationArchiveSize);
        return;
    }
    m_state = Finished;
}

void PackageUpdateDownloader::dropReply()
{
    // Disconnected first so that deleting the reply later sends nothing more to this object.
    if (m_pReply) {
        disconnect(m_pReply, nullptr, this, nullptr);
        m_pReply->deleteLater();
    }
    m_pReply = nullptr;
    m_answeredReplies.clear();
}

void PackageUpdateDownloader::finish()
{
    // Set first, so abortDownload and the slots treat the check as over.
    m_state = Finished;
    m_watchdog.stop();
    m_repository.releaseLock();
    m_repository.releaseCheckLock();
    // Cleared before the signal, so a slot connected to checkFinished may start a new check at
    // once.
    m_running = false;
    dropReply();
    m_pPart.reset();
    emit checkFinished(m_result);
}
