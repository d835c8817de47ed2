#include "update/PackageUpdateDownloader.h"

#include "device/VelmoraApplicationTraits.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDomDocument>
#include <QNetworkRequest>
#include <QtEndian>

#include <algorithm>

namespace {

const QString InUse = QStringLiteral("Update packages are currently in use.");
const QString InvalidInformation = QStringLiteral("Update package contains invalid information.");
const QString SaveFailed = QStringLiteral("Unable to save update package.");
const QString ApplicationSaveFailed = QStringLiteral("Unable to save application update package.");

// The update information is a few lines of XML; a larger size in the compressed header is a
// damaged or hostile file, not something to allocate for.
constexpr quint32 MaxInformationSize = 4 * 1024 * 1024;

QByteArray uncompressInformation(const QByteArray& compressed)
{
    if (compressed.size() < 4)
        return QByteArray();
    const quint32 size = qFromBigEndian<quint32>(compressed.constData());
    if (size > MaxInformationSize)
        return QByteArray();
    return qUncompress(compressed);
}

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
    qRegisterMetaType<PackageUpdaterResult>("PackageUpdaterResult");
    connect(&m_network, &QNetworkAccessManager::authenticationRequired, this,
            &PackageUpdateDownloader::onAuthentication);
}

PackageUpdateDownloader::~PackageUpdateDownloader()
{
    // Going away mid-check: stop quietly, leave no partial archive behind.
    if (m_pReply) {
        disconnect(m_pReply, nullptr, this, nullptr);
        m_pReply->abort();
    }
    if (m_pArchive) {
        m_pArchive->close();
        m_pArchive->remove();
    }
}

QUrl PackageUpdateDownloader::defaultServerUrl()
{
    return QUrl(QStringLiteral("ftp://updates.halvicor.com/velmora/"));
}

QUrl PackageUpdateDownloader::configuredServerUrl(const QStringList& args)
{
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
    if (!document.setContent(text, &message)) {
        result->fail(message);
        return false;
    }
    // Exactly one top-level node; an XML declaration does not count as one.
    QDomNode root;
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
    PackageUpdaterResult parsed;
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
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
    if (!m_repository.acquireLock()) {
        m_result.fail(InUse);
        emit checkFinished(m_result);
        return;
    }
    m_running = true;
    m_repository.ensureFolder();
    m_state = FetchingInformation;
    download(m_packageName + QStringLiteral(".pkm"));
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
    if (m_state != Finished && m_pReply)
        m_pReply->abort();
}

void PackageUpdateDownloader::download(const QString& fileName)
{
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
}

void PackageUpdateDownloader::onReadyRead()
{
    if (m_state != FetchingApplication || !m_pReply || !m_pArchive)
        return;
    const QByteArray bytes = m_pReply->readAll();
    if (m_result.success && m_pArchive->write(bytes) != bytes.size()) {
        m_result.fail(ApplicationSaveFailed);
        m_pReply->abort();
    }
}

void PackageUpdateDownloader::onAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // Asked again for the same reply: the server refused these credentials. Leaving the
    // authenticator empty ends the request instead of trying the same login forever.
    if (m_answeredReplies.contains(reply))
        return;
    m_answeredReplies.append(reply);
    authenticator->setUser(userName());
    authenticator->setPassword(password());
}

void PackageUpdateDownloader::onDownloadProgress(qint64 received, qint64 total)
{
    // Total is -1 when the server does not tell the size.
    if (total > 0)
        emit checkProgress(int(received * 100 / total));
}

void PackageUpdateDownloader::onError(QNetworkReply::NetworkError)
{
    // The first failure is the one to report (an abort after a write failure adds "canceled").
    if (!m_result.success)
        return;
    QString text = m_pReply ? m_pReply->errorString() : QStringLiteral("Network error.");
    // Qt quotes the request's URL; the account belongs in it, not in a message.
    text.remove(userName() + QLatin1Char(':') + password() + QLatin1Char('@'));
    m_result.fail(text);
}

void PackageUpdateDownloader::onFinished()
{
    if (sender() != m_pReply.data() || !m_pReply)
        return;
    QNetworkReply* finishedReply = m_pReply;
    if (m_result.success) {
        switch (m_state) {
        case FetchingInformation: {
            const QByteArray text = uncompressInformation(m_pReply->readAll());
            if (text.isEmpty()) {
                m_result.fail(InvalidInformation);
                m_state = Finished;
            } else if (!parseInformation(text, &m_result)) {
                m_state = Finished;
            } else if (!m_repository.saveInformation(text)) {
                m_result.fail(SaveFailed);
                m_state = Finished;
            } else {
                bool ok = false;
                const quint32 crc =
                    PackageRepository::fileCrc32(m_repository.applicationPackagePath(), &ok);
                m_fetchApplication = !(ok && m_repository.hasApplicationPackage() &&
                                       crc == m_result.applicationChecksum);
                // Sorted, so that packages come in the same order on every run.
                auto keys = m_result.firmwareChecksum.keys();
                std::sort(keys.begin(), keys.end());
                for (const auto& key : qAsConst(keys)) {
                    bool stored = false;
                    const quint32 crc = PackageRepository::fileCrc32(
                        m_repository.firmwarePackagePath(key.first, key.second), &stored);
                    if (!stored || crc != m_result.firmwareChecksum.value(key))
                        m_firmwareQueue.append(key);
                }
                nextStep();
            }
            break;
        }
        case FetchingFirmware: {
            const auto key = m_firmwareQueue.last();
            if (m_repository.saveFirmwarePackage(key.first, key.second, m_pReply->readAll())) {
                m_firmwareQueue.removeLast();
                m_fetched.append(PackageRepository::firmwarePackageFileName(key.first, key.second));
                nextStep();
            } else {
                m_result.fail(SaveFailed);
                m_state = Finished;
            }
            break;
        }
        case FetchingApplication: {
            const QByteArray rest = m_pReply->readAll();
            const bool written = m_pArchive->write(rest) == rest.size() && m_pArchive->flush();
            m_pArchive->close();
            m_pArchive.reset();
            if (!m_repository.installApplicationPackage(written)) {
                m_result.fail(ApplicationSaveFailed);
            } else if (!written) {
                m_result.fail(ApplicationSaveFailed);
            } else {
                m_fetched.append(m_packageName + QStringLiteral(".pkg"));
            }
            m_state = Finished;
            break;
        }
        case Finished:
            break;
        }
    } else {
        if (m_state == FetchingApplication && m_pArchive) {
            m_pArchive->close();
            m_pArchive->remove();
            m_pArchive.reset();
        }
        m_state = Finished;
    }
    if (m_state == Finished) {
        finish();
    } else if (finishedReply != m_pReply) {
        // The next download has started; this reply is done with.
        disconnect(finishedReply, nullptr, this, nullptr);
        m_answeredReplies.removeAll(finishedReply);
        finishedReply->deleteLater();
    }
}

void PackageUpdateDownloader::nextStep()
{
    if (!m_firmwareQueue.isEmpty()) {
        m_state = FetchingFirmware;
        const auto key = m_firmwareQueue.last();
        download(PackageRepository::firmwarePackageFileName(key.first, key.second));
        return;
    }
    if (m_fetchApplication) {
        m_state = FetchingApplication;
        m_pArchive = std::make_unique<QFile>(m_repository.applicationArchivePath());
        if (!m_pArchive->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            m_pArchive.reset();
            m_result.fail(ApplicationSaveFailed);
            m_state = Finished;
            return;
        }
        download(m_packageName + QStringLiteral(".pkz"));
        return;
    }
    m_state = Finished;
}

void PackageUpdateDownloader::dropReply()
{
    if (m_pReply) {
        disconnect(m_pReply, nullptr, this, nullptr);
        m_pReply->deleteLater();
    }
    m_pReply = nullptr;
    m_answeredReplies.clear();
}

void PackageUpdateDownloader::finish()
{
    m_state = Finished;
    m_repository.releaseLock();
    m_running = false;
    dropReply();
    m_pArchive.reset();
    emit checkFinished(m_result);
}
