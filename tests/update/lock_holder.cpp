// Holds the package folder's lock for the lock tests: prints "locked" (or "busy") and keeps the
// lock until its stdin closes or it is killed.
#include "update/PackageRepository.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The same identity as the program, so that the default folder is the same.
    QCoreApplication::setOrganizationName(QStringLiteral("Halvicor"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    PackageRepository repository;
    if (!repository.acquireLock()) {
        std::puts("busy");
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
