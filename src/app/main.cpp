#include "app/VelmoraMainWindow.h"
#include "app/VelmoraSplash.h"
#include "ftdi/FtdiBackend.h"
#include "update/PackageRepository.h"

#include <QApplication>
#include <QLockFile>
#include <QSplashScreen>
#include <QTimer>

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
    const auto bus = ftdi::selectBackend(app.arguments().contains(QStringLiteral("-simulate")));

    QSplashScreen splash(VelmoraSplash::pixmap(), Qt::WindowStaysOnTopHint | Qt::SplashScreen);
    splash.show();
    app.processEvents();

    VelmoraMainWindow window;
    window.show();
    QTimer::singleShot(3000, &splash, &QSplashScreen::close);

    return app.exec();
}
