/*
 * Formats a run's received-sample count against its total, adding the time left for runs longer
 * than LongRunSeconds.
 */
#include "stream/PlotRunProgress.h"

#include <cmath>

QString PlotRunProgress::text(qint64 received, qint64 total, double samplePeriodSeconds)
{
    if (total < 1)
        return QStringLiteral("%1 samples").arg(qMax<qint64>(received, 0));
    // The last block may bring a few more than asked for; the count never reads past the total.
    const qint64 shown = qBound<qint64>(0, received, total);
    QString result = QStringLiteral("%1 of %2 samples").arg(shown).arg(total);
    if (std::isfinite(samplePeriodSeconds) && samplePeriodSeconds > 0.0 &&
        total * samplePeriodSeconds > LongRunSeconds) {
        // Example: 1200 of 2000 samples at 0.01 s gives 8 s left; the 1e-9 keeps a product just
        // above 8 from rounding up to 9.
        const auto left = qint64(std::ceil((total - shown) * samplePeriodSeconds - 1e-9));
        result += QStringLiteral(", %1 left").arg(duration(left));
    }
    return result;
}

QString PlotRunProgress::duration(qint64 seconds)
{
    seconds = qMax<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    const QString minutesAndSeconds =
        QStringLiteral("%1:%2").arg(seconds / 60 % 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (seconds < 3600)
        return minutesAndSeconds;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
