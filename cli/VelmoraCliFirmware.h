#pragma once

#include <QStringList>
#include <QTextStream>

namespace VelmoraCli {

// velmora-cli firmware-update PACKAGE.pkg [--yes]: the program's firmware check on connect with
// the given package, the question answered by --yes or on the terminal (in: the terminal, or null
// when there is none). Returns the exit code.
int firmwareUpdate(const QStringList& arguments, const QString& device, QTextStream& out,
                   QTextStream& err, QTextStream* in);
QString firmwareUsage();

} // namespace VelmoraCli
