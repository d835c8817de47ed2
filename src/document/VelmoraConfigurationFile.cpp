#include "document/VelmoraConfigurationFile.h"

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVersionException.h"
#include "document/VelmoraDocument.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

namespace VelmoraConfigurationFile {

QString withExtension(const QString& fileName)
{
    if (fileName.toLower().endsWith(QLatin1String(".vmc")))
        return fileName;
    return fileName + QLatin1String(".vmc");
}

QString load(const QString& fileName, VelmoraDocument* document)
{
    QFile file(fileName);
    if (!file.exists())
        return QStringLiteral("Unable to find the configuration file:\n   %1").arg(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Unable to open the configuration file:\n   %1").arg(fileName);
    QDataStream in(&file);
    try {
        in >> *document;
    } catch (const StreamableVersionException& e) {
        return QStringLiteral("Unsupported version (%1) found (%2:%3).\n"
                              "Configuration could not be loaded.")
            .arg(e.version())
            .arg(e.sourceFile())
            .arg(e.line());
    } catch (const StreamableUnexpectedContentsException& e) {
        return e.message();
    }
    return QString();
}

QString save(const QString& fileName, const VelmoraDocument& document)
{
    // Written beside the old file and renamed over it at the end, so a failed write never
    // leaves a half-written configuration behind.
    QSaveFile file(fileName);
    const QString failed =
        QStringLiteral("Unable to save the configuration to:\n   %1").arg(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return failed;
    QDataStream out(&file);
    out << document;
    if (out.status() != QDataStream::Ok || !file.commit())
        return failed;
    return QString();
}

} // namespace VelmoraConfigurationFile
