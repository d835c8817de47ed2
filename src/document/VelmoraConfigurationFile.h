#pragma once

#include <QString>

class VelmoraDocument;

// Reading and writing configuration files, with the messages the user sees when that fails.
// Shared by the home tab and velmora-cli.
namespace VelmoraConfigurationFile {

// The name with ".vmc" appended unless it already ends so (in any case).
QString withExtension(const QString& fileName);

// Reads the file into document. Returns an empty string on success, otherwise the message to show;
// on failure document may hold part of the file: read into a fresh document and assign it only
// after success.
QString load(const QString& fileName, VelmoraDocument* document);

// Writes document to the file (truncating). Returns an empty string or the message to show.
QString save(const QString& fileName, const VelmoraDocument& document);

} // namespace VelmoraConfigurationFile
