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
#include <QUrl>

#include <memory>

class QAuthenticator;

// Checks the update server for new versions of the application and the instrument firmware. One
// download folder on an FTP server holds Velmora.pkm (the update information, compressed as
// qCompress does), the firmware packages NNNNNN.pkg and the application archive Velmora.pkz. The
// check fetches the information, then every firmware package that the package folder lacks or
// holds with another CRC-32, then the application archive unless the stored application package
// already matches; it reports once with checkFinished. The package folder's lock is held from the
// start of a check to its end.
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

private:
    void download(const QString& fileName);
    void nextStep();
    void finish();
    void dropReply();

    QNetworkAccessManager m_network;
    // (device id, device version) pairs still to fetch; the last one is fetched first.
    QList<PackageUpdaterResult::FirmwareKey> m_firmwareQueue;
    State m_state = Finished;
    bool m_fetchApplication = false;
    QPointer<QNetworkReply> m_pReply;
    std::unique_ptr<QFile> m_pArchive;
    PackageUpdaterResult m_result;
    QString m_packageName;
    PackageRepository m_repository;
    QUrl m_serverUrl;
    bool m_running = false;
    QStringList m_fetched;
    // Replies already given the credentials: a second request means the login was refused.
    QList<QNetworkReply*> m_answeredReplies;
};
