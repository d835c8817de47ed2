#pragma once

#include <QStringList>
#include <QTextStream>

namespace VelmoraCli {

// velmora-cli measure: one acquisition written as CSV. Returns the exit code.
int measure(const QStringList& arguments, const QString& device, QTextStream& out,
            QTextStream& err);
QString measureUsage();
// velmora-cli record: runs back to back, every sample appended to a CSV file as it arrives.
int record(const QStringList& arguments, const QString& device, QTextStream& out, QTextStream& err);
QString recordUsage();
// Progress redraws one line (a terminal) or prints whole lines (a log); the default is lines.
void setInteractiveProgress(bool interactive);

} // namespace VelmoraCli
