/*
 * Implements two command-line subcommands that work on the package folder: an online update check
 * and installing a repository archive. The check builds a downloader, optionally points it at an
 * ftp server given with --server, and starts it. It then runs a local event loop until the
 * checkFinished signal delivers the result, and prints tab-separated lines for the server, the
 * folder, the application and each firmware entry. The archive install hands a single file to the
 * repository. Both return Usage, Failed or Ok, with messages going to err.
 */
#include "VelmoraCliUpdates.h"

#include "VelmoraCli.h"

#include "update/PackageRepository.h"
#include "update/PackageUpdateDownloader.h"

#include <QEventLoop>

#include <algorithm>

namespace VelmoraCli {

namespace {

// A package is reported as fetched when this check downloaded its file, and as current otherwise.
QString state(bool fetched)
{
    return fetched ? QStringLiteral("fetched") : QStringLiteral("current");
}

} // namespace

int checkUpdates(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    QUrl server;
    // Only the exact pair --server URL is accepted. StrictMode rejects a malformed URL, and any
    // scheme other than ftp is refused.
    if (arguments.size() == 2 && arguments.at(0) == QLatin1String("--server")) {
        server = QUrl(arguments.at(1), QUrl::StrictMode);
        if (!server.isValid() || server.scheme() != QLatin1String("ftp")) {
            err << "velmora-cli: --server needs an ftp:// URL\n" << usage();
            return Usage;
        }
    } else if (!arguments.isEmpty()) {
        err << "check-updates takes only --server URL\n" << usage();
        return Usage;
    }

    PackageUpdateDownloader downloader(QStringLiteral("Velmora"));
    // With no --server, the downloader keeps its own default server.
    if (!server.isEmpty())
        downloader.setServerUrl(server);
    PackageUpdaterResult result;
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&downloader, &PackageUpdateDownloader::checkFinished, &loop,
                     [&](const PackageUpdaterResult& r) {
                         result = r;
                         finished = true;
                         loop.quit();
                     });
    downloader.checkOnline();
    // The signal may already have fired inside checkOnline. The flag set by the lambda then skips
    // exec, which would otherwise wait for a quit that has already happened.
    if (!finished)
        loop.exec();
    if (!result.success) {
        err << "velmora-cli: " << result.errorText << '\n';
        return Failed;
    }

    const QStringList fetched = downloader.fetchedFiles();
    // RemoveUserInfo keeps any user name or password embedded in the URL out of the printed line.
    out << "server\t" << downloader.serverUrl().toString(QUrl::RemoveUserInfo) << '\n';
    out << "folder\t" << downloader.repository().folder() << '\n';
    out << "application\t" << result.applicationMajor << '.' << result.applicationMinor
        << "\tcrc32=" << result.applicationChecksum << '\t'
        << state(fetched.contains(QStringLiteral("Velmora.pkg"))) << '\n';
    auto keys = result.firmwareChecksum.keys();
    // The keys are sorted so that the firmware lines come out in the same order on every run,
    // whatever order the container holds them in.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : qAsConst(keys)) {
        out << "firmware " << key.first << '/' << key.second << '\t'
            << result.firmwareMajor.value(key) << '.' << result.firmwareMinor.value(key)
            << "\tcrc32=" << result.firmwareChecksum.value(key) << '\t'
            << state(fetched.contains(
                   PackageRepository::firmwarePackageFileName(key.first, key.second)))
            << '\n';
    }
    return Ok;
}

int installArchive(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    if (arguments.size() != 1) {
        err << "install-archive takes one repository archive\n" << usage();
        return Usage;
    }
    PackageRepository repository(QStringLiteral("Velmora"));
    QString error;
    if (!repository.installFromArchive(arguments.first(), &error)) {
        err << "velmora-cli: " << error << '\n';
        return Failed;
    }
    out << "Repository extracted to " << repository.folder() << '\n';
    return Ok;
}

QString updatesUsage()
{
    return QStringLiteral(
        "  check-updates [--server URL]\n"
        "          checks the update server (default: $VELMORA_UPDATE_SERVER or the maker's)\n"
        "          and prints the application and firmware versions, each fetched|current\n"
        "  install-archive FILE.zip\n"
        "          installs a repository archive into the package folder\n");
}

} // namespace VelmoraCli
