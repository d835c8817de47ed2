#include "ftdi/LibftdiSysfs.h"

#include <QDir>
#include <QFile>

namespace ftdi {
namespace LibftdiSysfs {

namespace {

// One attribute file, its trailing newline dropped; the strings of a descriptor are short, so a
// file that claims more is cut.
QByteArray attribute(const QDir& folder, const char* name)
{
    QFile file(folder.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.read(256);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

int number(const QDir& folder, const char* name)
{
    bool ok = false;
    const int value = attribute(folder, name).trimmed().toInt(&ok, 10);
    return ok ? value : -1;
}

} // namespace

bool identity(quint8 busNumber, quint8 deviceAddress, Identity* identity, const QString& root)
{
    if (!identity)
        return false;
    *identity = Identity();
    // Device folders are named after bus and port path ("1-1.4"); interface folders ("1-1.4:1.0")
    // and root hubs ("usb1") have no busnum/devnum of their own or are not ours.
    const QDir devices(root);
    const QStringList names = devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (name.contains(QLatin1Char(':')))
            continue;
        const QDir folder(devices.filePath(name));
        if (number(folder, "busnum") != busNumber || number(folder, "devnum") != deviceAddress)
            continue;
        identity->serialNumber = attribute(folder, "serial");
        identity->product = attribute(folder, "product");
        return true;
    }
    return false;
}

} // namespace LibftdiSysfs
} // namespace ftdi
