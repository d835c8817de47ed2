#include "document/VelmoraConfigurationFile.h"

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVersionException.h"
#include "document/VelmoraDocument.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// Rewrites the file itself with bytes. Should that fail part-way, the earlier contents are put
// back (or a file that did not exist is removed), so a failure still leaves the old file.
bool writeInPlace(const QString& fileName, const QByteArray& bytes)
{
    QFile target(fileName);
    const bool existed = target.exists();
    QByteArray previous;
    if (existed) {
        if (!target.open(QIODevice::ReadOnly))
            return false;
        previous = target.readAll();
        target.close();
    }
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (target.write(bytes) == bytes.size() && target.flush()) {
        target.close();
        if (target.error() == QFileDevice::NoError)
            return true;
    }
    target.close();
    if (!existed) {
        target.remove();
    } else if (target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        target.write(previous);
        target.close();
    }
    return false;
}

} // namespace

namespace VelmoraConfigurationFile {

QString withExtension(const QString& fileName)
{
    if (fileName.toLower().endsWith(QLatin1String(".vmc")))
        return fileName;
    return fileName + QLatin1String(".vmc");
}

QString besideRecording(const QString& recordingFile)
{
    const QFileInfo info(recordingFile);
    const QString base =
        info.completeSuffix().isEmpty()
            ? info.fileName()
            : info.fileName().left(info.fileName().size() - info.suffix().size() - 1);
    const QString beside = info.dir().filePath(base + QLatin1String(".vmc"));
    // Never the recording itself.
    return QFileInfo(beside) == info ? recordingFile + QLatin1String(".vmc") : beside;
}

QString load(const QString& fileName, VelmoraDocument* document)
{
    QFile file(fileName);
    if (!file.exists())
        return QStringLiteral("Unable to find the configuration file:\n   %1").arg(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Unable to open the configuration file:\n   %1").arg(fileName);
    QDataStream in(&file);
    VelmoraDocument loaded;
    try {
        in >> loaded;
    } catch (const StreamableVersionException& e) {
        return QStringLiteral("Unsupported version (%1) found (%2:%3).\n"
                              "Configuration could not be loaded.")
            .arg(e.version())
            .arg(e.sourceFile())
            .arg(e.line());
    } catch (const StreamableUnexpectedContentsException& e) {
        return e.message();
    }
    document->assignConfiguration(loaded);
    return QString();
}

QString save(const QString& fileName, const VelmoraDocument& document)
{
    const QString failed =
        QStringLiteral("Unable to save the configuration to:\n   %1").arg(fileName);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << document;
        if (out.status() != QDataStream::Ok)
            return failed;
    }

    {
        // Written beside the old file and renamed over it at the end, so a failed write never
        // leaves a half-written configuration behind. A failed commit leaves the target as it was.
        QSaveFile file(fileName);
        if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
            return QString();
    }
    // No file could be made beside the target, or not renamed over it (a read-only folder, a name
    // at the length limit), but the target itself may still be writable.
    return writeInPlace(fileName, bytes) ? QString() : failed;
}

} // namespace VelmoraConfigurationFile
