#include "app/VelmoraMainWindow.h"
#include "app/VelmoraSplash.h"
#include "ftdi/FtdiBackend.h"
#include "sim/VirtualStrovakFirmware.h"
#include "sim/VirtualUsbBus.h"
#include "update/PackageRepository.h"

#include "VelmoraVersion.h"

#include <QApplication>
#include <QLockFile>
#include <QSplashScreen>
#include <QTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    // Answered before the application object exists, so that it needs no display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Velmora %s\n", VELMORA_VERSION_TEXT);
        return 0;
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION_TEXT));
    // Lets the desktop match the windows to velmora.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));
    Q_INIT_RESOURCE(velmora);

    // Held while this instance runs: VelmoraUpdater waits until no instance holds one.
    const PackageRepository repository(QStringLiteral("Velmora"));
    repository.ensureFolder();
    QLockFile instanceLock(repository.instanceLockPath(QCoreApplication::applicationPid()));
    instanceLock.setStaleLockTime(0);
    instanceLock.tryLock(0);

    // Without -simulate the program talks to real instruments on the USB bus.
    const QStringList arguments = app.arguments();
    const bool simulated = arguments.contains(QStringLiteral("-simulate"));
    // -simulate-firmware MAJOR.MINOR: the virtual instrument runs that firmware version.
    ftdi::SimulatedFirmware firmware;
    const int firmwareAt = arguments.indexOf(QStringLiteral("-simulate-firmware"));
    if (firmwareAt >= 0) {
        const QString version = arguments.value(firmwareAt + 1);
        if (!simulated || !ftdi::SimulatedFirmware::parse(version, &firmware)) {
            std::fprintf(stderr, "Velmora: -simulate-firmware needs -simulate and a version "
                                 "MAJOR.MINOR, for example -simulate -simulate-firmware 0.9\n");
            return 2;
        }
    }
    // -simulate-replug-after SECONDS: the virtual instrument leaves the bus that long after it
    // was first opened and comes back, powered off, 2 s later.
    double replugAfter = -1.0;
    const int replugAt = arguments.indexOf(QStringLiteral("-simulate-replug-after"));
    if (replugAt >= 0) {
        bool ok = false;
        replugAfter = arguments.value(replugAt + 1).toDouble(&ok);
        if (!simulated || !ok || !(replugAfter >= 0.0)) {
            std::fprintf(stderr, "Velmora: -simulate-replug-after needs -simulate and a number of "
                                 "seconds, for example -simulate -simulate-replug-after 10\n");
            return 2;
        }
    }
    const auto bus = ftdi::selectBackend(simulated, firmware);
    if (replugAfter >= 0.0)
        ftdi::scheduleReplug(bus, replugAfter, firmware, &app);
    // -grounded wires the virtual instrument's analog inputs to ground, as a zero calibration
    // wants them.
    if (bus && arguments.contains(QStringLiteral("-grounded"))) {
        for (const auto& instrument : bus->instruments()) {
            sim::VirtualStrovakFirmware::withFirmware(*instrument, [](auto& strovak) {
                strovak.setAnalogInputGrounded(0, true);
                strovak.setAnalogInputGrounded(1, true);
            });
        }
    }

    QSplashScreen splash(VelmoraSplash::pixmap(), Qt::WindowStaysOnTopHint | Qt::SplashScreen);
    splash.show();
    app.processEvents();

    VelmoraMainWindow window;
    window.show();
    QTimer::singleShot(3000, &splash, &QSplashScreen::close);

    return app.exec();
}
