#include "VelmoraUpdaterWindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Velmora's identity: its writable data location is where the package waits.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    VelmoraUpdaterWindow window;
    window.show();
    return app.exec();
}
