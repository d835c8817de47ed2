#pragma once

#include <QString>

// How the program was installed, as far as replacing it goes. VelmoraUpdater replaces the
// executable in the program's folder; that is only sound where the user owns that folder. A
// program the system's package manager installed (below /usr) is updated through the package
// manager, and one in a folder the user cannot write (or that belongs to another user: root can
// write anywhere, but should not change another user's files) through the maker's installer.
class PackageInstallation
{
public:
    // Whether VelmoraUpdater may replace the program in programDirectory: the folder exists, is
    // not one of the package manager's, is writable by this process and is owned by its user.
    static bool canReplaceProgram(const QString& programDirectory);

    // The home tab's notice of a new version that this program cannot install itself.
    static QString systemUpdateNotice();
};
