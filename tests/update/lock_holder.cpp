// Holds a lock for the lock tests: the package folder's lock, or with "--file PATH" a lock file
// at PATH (a running instance's lock). Prints "locked" (or "busy") and keeps the lock until its
// stdin closes or it is killed.
#include "update/PackageRepository.h"

#include <QCoreApplication>
#include <QLockFile>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The same identity as the program, so that the default folder is the same.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    const QStringList args = app.arguments();
    PackageRepository repository;
    std::unique_ptr<QLockFile> file;
    bool locked = false;
    if (args.size() == 3 && args.at(1) == QLatin1String("--file")) {
        file = std::make_unique<QLockFile>(args.at(2));
        file->setStaleLockTime(0);
        locked = file->tryLock(0);
    } else {
        locked = repository.acquireLock();
    }
    std::puts(locked ? "locked" : "busy");
    std::fflush(stdout);
    if (!locked)
        return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
