#include "update/PackageInstallation.h"

#include "device/VelmoraApplicationTraits.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Where Debian's package manager puts programs and their files.
bool isPackageManagerFolder(const QString& canonicalPath)
{
    static const char* const Folders[] = {"/usr/bin", "/usr/sbin",  "/usr/games", "/usr/libexec",
                                          "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/share",
                                          "/bin",     "/sbin"};
    for (const char* folder : Folders) {
        const QString prefix = QString::fromLatin1(folder);
        if (canonicalPath == prefix || canonicalPath.startsWith(prefix + QLatin1Char('/')))
            return true;
    }
    return false;
}

} // namespace

bool PackageInstallation::canReplaceProgram(const QString& programDirectory)
{
    if (programDirectory.isEmpty())
        return false;
    const QFileInfo info(programDirectory);
    // Symbolic links resolved: /bin may be a link to /usr/bin.
    const QString path = info.canonicalFilePath();
    if (path.isEmpty() || !info.isDir() || isPackageManagerFolder(path))
        return false;
#ifdef Q_OS_UNIX
    // access() answers for this process's user, root included (for whom nearly all is writable).
    if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0)
        return false;
    return info.ownerId() == uint(::geteuid());
#else
    return info.isWritable();
#endif
}

QString PackageInstallation::systemUpdateNotice()
{
    return QStringLiteral("A new version of Velmora is available. Install it through the "
                          "system's package manager or with the installer from ") +
           VelmoraApplicationTraits::webAddress() + QLatin1Char('.');
}
