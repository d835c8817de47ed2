#pragma once

#include <QStringList>
#include <QTextStream>

// velmora-cli: automation front end on the core library.
//   velmora-cli [--simulate] [--device SERIAL] COMMAND ...
// Exit codes: 0 ok, 1 instrument or file error (message on stderr), 2 usage.
namespace VelmoraCli {

enum ExitCode { Ok = 0, Failed = 1, Usage = 2 };

// args excludes the program name. The chip library must already be chosen (see main). in: the
// terminal for questions, or null when there is none.
int run(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in = nullptr);

QString usage();

} // namespace VelmoraCli
