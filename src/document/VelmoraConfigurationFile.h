#pragma once

#include <QString>

class VelmoraDocument;

// Reading and writing configuration files, with the messages the user sees when that fails.
// Shared by the home tab and velmora-cli.
namespace VelmoraConfigurationFile {

// The name with ".vmc" appended unless it already ends so (in any case).
QString withExtension(const QString& fileName);
// The configuration file that goes beside a recording: NAME.csv (or any extension) gives NAME.vmc.
QString besideRecording(const QString& recordingFile);

// Reads the file and, only if all of it is sound, gives document its configuration blocks and plot
// settings (VelmoraDocument::assignConfiguration; the preferences, user data and extension modules
// stay). Returns an empty string on success, otherwise the message to show; document is then
// unchanged.
QString load(const QString& fileName, VelmoraDocument* document);

// Writes document to the file. Returns an empty string or the message to show. The file is written
// beside the target and renamed over it, so a failed save leaves the old file; where no file can
// be created beside the target (a writable file in a read-only folder, a name at the length limit)
// the target itself is rewritten.
QString save(const QString& fileName, const VelmoraDocument& document);

} // namespace VelmoraConfigurationFile
