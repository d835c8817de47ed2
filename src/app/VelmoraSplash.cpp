/*
 * Builds the splash picture: a build date parsed from fixed text, a version string derived from
 * it, and a pixmap with three text lines painted over the resource image.
 */
#include "app/VelmoraSplash.h"

#include "device/VelmoraApplicationTraits.h"

#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <QPainter>

namespace VelmoraSplash {

QDate buildDate()
{
    // Month names in English whatever the user's locale.
    return QLocale::c().toDate(QStringLiteral("Feb 17 2014"), QStringLiteral("MMM d yyyy"));
}

QString versionText()
{
    const QDate date = buildDate();
    // %1 and %2 take 1 and 0, then the three-string arg() fills %3, %4 and %5 in order with day,
    // month and two-digit year, so the date digits run straight on after "1.0".
    return QStringLiteral("Version %1.%2.%3%4%5")
        .arg(1)
        .arg(0, 0, 10)
        .arg(date.toString(QStringLiteral("dd")), date.toString(QStringLiteral("MM")),
             date.toString(QStringLiteral("yy")));
}

QPixmap pixmap()
{
    QPixmap picture(QStringLiteral(":/rc/splash.png"));
    // A missing resource is returned unpainted, since QPainter needs a non-null pixmap.
    if (picture.isNull())
        return picture;
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    const QString lines[] = {
        versionText(),
        QStringLiteral("Build date %1").arg(buildDate().toString(QStringLiteral("dd/MM/yyyy"))),
        VelmoraApplicationTraits::webAddress(),
    };
    QPainter painter(&picture);
    painter.setFont(font);
    int baseline = 40;
    for (const QString& line : lines) {
        // Each line ends at x = 525, so its start moves left by its advance width; baselines step
        // down by the font height from 40.
        painter.drawText(525 - metrics.horizontalAdvance(line), baseline, line);
        baseline += metrics.height();
    }
    return picture;
}

} // namespace VelmoraSplash
