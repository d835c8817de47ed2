#pragma once

#include "update/PackageRepository.h"
#include "update/PackageUpdaterResult.h"

#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <memory>

class QAuthenticator;

// Checks the update server for new versions of the application and the instrument firmware. One
// download folder on an FTP server holds Velmora.pkm (the update information, compressed as
// qCompress does), the firmware packages NNNNNN.pkg and the application archive Velmora.pkz. The
// check fetches the information, then every firmware package that the package folder lacks or
// holds with another CRC-32, then the application archive when the information publishes a newer
// version than the running one and the stored application package is not it; it reports once
// with checkFinished.
//
// Nothing unchecked reaches the package folder: each download goes to a temporary "*.part" file,
// is stopped as soon as it passes its bound, and is stored only when it has the size the server
// announced and the CRC-32 the information gives. A server that does not answer within the
// connect timeout, or stops sending for the inactivity timeout, ends the check. The check's own
// lock keeps a second check out for its whole run; the package folder's lock is taken only while
// something is stored, so that the firmware updater can read packages while a download waits.
class PackageUpdateDownloader : public QObject
{
    Q_OBJECT

public:
    enum State {
        FetchingInformation = 0,
        FetchingApplication = 1,
        FetchingFirmware = 2,
        Finished = 3
    };

    // The server folder comes from configuredServerUrl(the program's arguments).
    explicit PackageUpdateDownloader(const QString& packageName, QObject* parent = nullptr);
    ~PackageUpdateDownloader() override;

    // The maker's download folder.
    static QUrl defaultServerUrl();
    // The environment variable that names another server folder.
    static const char* serverEnvironmentVariable() { return "VELMORA_UPDATE_SERVER"; }
    // The command-line option of Velmora that names another server folder ("-update-server URL").
    static QString serverOption() { return QStringLiteral("-update-server"); }
    // The folder named by the option in args, else by the environment variable, else the default.
    static QUrl configuredServerUrl(const QStringList& args);
    // Parses update information into *result (versions and checksums); on failure sets its error.
    static bool parseInformation(const QByteArray& text, PackageUpdaterResult* result);

    void setServerUrl(const QUrl& url) { m_serverUrl = url; }
    // How long the server may take to answer a request at all, and to send more once it has.
    void setTimeouts(int connectMs, int inactivityMs);
    static constexpr int DefaultConnectTimeoutMs = 20 * 1000;
    static constexpr int DefaultInactivityTimeoutMs = 30 * 1000;
    QUrl serverUrl() const { return m_serverUrl; }
    PackageRepository& repository() { return m_repository; }
    State state() const { return m_state; }
    bool isRunning() const { return m_running; }
    // The files the last check stored (names within the package folder), in the order fetched.
    QStringList fetchedFiles() const { return m_fetched; }
    // The update account on the server.
    static QString userName();
    static QString password();
    // The maker's web address, as the messages give it.
    static QString webAddress();

    void checkOnline();
    // Evaluates the stored update information without the network.
    void checkLocal();
    void abortDownload();

signals:
    void checkFinished(PackageUpdaterResult result);
    void checkProgress(int percentage);

public slots:
    void onReadyRead();
    void onAuthentication(QNetworkReply* reply, QAuthenticator* authenticator);
    void onDownloadProgress(qint64 received, qint64 total);
    void onError(QNetworkReply::NetworkError code);
    void onFinished();

private slots:
    void onTimeout();

private:
    void download(const QString& fileName, qint64 limit);
    void nextStep();
    void finish();
    void dropReply();
    // Stores the completed download of the current state; false with the result failed.
    bool storeDownload();
    bool storeInformation(const QByteArray& compressed);
    // The server as messages name it.
    QString serverName() const;

    QNetworkAccessManager m_network;
    // (device id, device version) pairs still to fetch; the last one is fetched first.
    QList<PackageUpdaterResult::FirmwareKey> m_firmwareQueue;
    State m_state = Finished;
    bool m_fetchApplication = false;
    QPointer<QNetworkReply> m_pReply;
    // The download being received, its file name on the server, its bound and the size the
    // server announced (-1: none).
    std::unique_ptr<QTemporaryFile> m_pPart;
    QString m_partName;
    qint64 m_partLimit = 0;
    qint64 m_announcedSize = -1;
    QTimer m_watchdog;
    bool m_answered = false;
    int m_connectTimeoutMs = DefaultConnectTimeoutMs;
    int m_inactivityTimeoutMs = DefaultInactivityTimeoutMs;
    PackageUpdaterResult m_result;
    QString m_packageName;
    PackageRepository m_repository;
    QUrl m_serverUrl;
    bool m_running = false;
    QStringList m_fetched;
    // Replies already given the credentials: a second request means the login was refused.
    QList<QNetworkReply*> m_answeredReplies;
};
