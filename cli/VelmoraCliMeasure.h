#pragma once

#include <QStringList>
#include <QTextStream>

namespace VelmoraCli {

// velmora-cli measure: one acquisition written as CSV. Returns the exit code.
int measure(const QStringList& arguments, const QString& device, QTextStream& out,
            QTextStream& err);
QString measureUsage();

} // namespace VelmoraCli
