/*
 * Entry point of the command-line tool. It strips the simulation options out of the arguments,
 * selects the real or simulated bus, optionally schedules a simulated replug, and passes the
 * remaining arguments to VelmoraCli::run. The exit code comes from run, or is Usage when an option
 * is malformed.
 */
#include "VelmoraCli.h"
#include "VelmoraCliMeasure.h"

#include "ftdi/FtdiBackend.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // These names are set before anything else runs, because a default-constructed QSettings uses
    // them to locate its store.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));

    QStringList args = app.arguments().mid(1);
    // --simulate may appear anywhere and any number of times; every occurrence is removed.
    const bool simulated = args.removeAll(QStringLiteral("--simulate")) > 0;
    QTextStream out(stdout);
    QTextStream err(stderr);
    // --simulate-firmware MAJOR.MINOR: the virtual instrument runs that firmware version.
    ftdi::SimulatedFirmware firmware;
    const int firmwareAt = args.indexOf(QStringLiteral("--simulate-firmware"));
    if (firmwareAt >= 0) {
        const QString version = args.value(firmwareAt + 1);
        // value() returns an empty string when the option is the last argument, so a missing
        // version reaches parse just as a bad one would.
        if (!simulated || !ftdi::SimulatedFirmware::parse(version, &firmware)) {
            err << "velmora-cli: --simulate-firmware needs --simulate and a version MAJOR.MINOR\n"
                << VelmoraCli::usage();
            return VelmoraCli::Usage;
        }
        // The option and its value are both removed, so run sees only its own arguments.
        args.erase(args.begin() + firmwareAt, args.begin() + firmwareAt + 2);
    }
    // --simulate-replug-after SECONDS: the virtual instrument leaves the bus that long after it
    // was first opened and comes back, powered off, 2 s later.
    double replugAfter = -1.0;
    const int replugAt = args.indexOf(QStringLiteral("--simulate-replug-after"));
    if (replugAt >= 0) {
        bool ok = false;
        replugAfter = args.value(replugAt + 1).toDouble(&ok);
        // Writing the test as a negated comparison also rejects NaN, alongside negative values.
        if (!simulated || !ok || !(replugAfter >= 0.0)) {
            err << "velmora-cli: --simulate-replug-after needs --simulate and a number of "
                   "seconds\n"
                << VelmoraCli::usage();
            return VelmoraCli::Usage;
        }
        args.erase(args.begin() + replugAt, args.begin() + replugAt + 2);
    }
    const auto bus = ftdi::selectBackend(simulated, firmware);
    // A value of -1 means the option was not given.
    if (replugAfter >= 0.0)
        ftdi::scheduleReplug(bus, replugAfter, firmware, &app);
    // When stderr is a terminal, progress redraws a single line; when it is redirected, progress
    // is printed as whole lines.
    VelmoraCli::setInteractiveProgress(isatty(STDERR_FILENO));
    // Questions are asked only where someone can answer them.
    QTextStream terminal(stdin);
    // When stdin is not a terminal, run receives a null stream.
    const int code = VelmoraCli::run(args, out, err, isatty(STDIN_FILENO) ? &terminal : nullptr);
    // Both streams are flushed explicitly, because QTextStream buffers its output and main returns
    // straight after.
    out.flush();
    err.flush();
    return code;
}
