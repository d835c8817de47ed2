#include "VelmoraCli.h"

#include "ftdi/FtdiBackend.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));

    QStringList args = app.arguments().mid(1);
    const bool simulated = args.removeAll(QStringLiteral("--simulate")) > 0;
    const auto bus = ftdi::selectBackend(simulated);

    QTextStream out(stdout);
    QTextStream err(stderr);
    const int code = VelmoraCli::run(args, out, err);
    out.flush();
    err.flush();
    return code;
}
