#pragma once

#include <QStringList>

class VelmoraDocument;

// A configuration as text: one "block.key = value" line per key, blocks in file order, keys in
// ascending order, so that scripts can grep and diff configurations.
namespace VelmoraConfigText {

QStringList describe(const VelmoraDocument& document);

} // namespace VelmoraConfigText
