#include "app/VelmoraMainWindow.h"
#include "app/VelmoraSplash.h"
#include "ftdi/FtdiBackend.h"
#include "sim/VirtualStrovakFirmware.h"
#include "sim/VirtualUsbBus.h"
#include "update/PackageRepository.h"

#include <QApplication>
#include <QLockFile>
#include <QSplashScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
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
    const auto bus = ftdi::selectBackend(simulated, firmware);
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
