#pragma once

#include <QStringList>
#include <QTextStream>

namespace VelmoraCli {

// velmora-cli check-updates [--server URL]: the online update check into the package folder.
int checkUpdates(const QStringList& arguments, QTextStream& out, QTextStream& err);
// velmora-cli install-archive FILE.zip: a repository archive into the package folder.
int installArchive(const QStringList& arguments, QTextStream& out, QTextStream& err);
QString updatesUsage();

} // namespace VelmoraCli
