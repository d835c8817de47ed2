#pragma once

#include <QDate>
#include <QPixmap>
#include <QString>

// The splash picture with the version, build date and web address painted on it.
namespace VelmoraSplash {

QDate buildDate();
QString versionText();
QPixmap pixmap();

} // namespace VelmoraSplash
