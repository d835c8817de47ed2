/*
 * Runs one shared check on any page image before writing: writeRefusal asks the image for its
 * validity, its page count and its first page, in that order, and returns the first reason found.
 * Callers only test whether the text is empty.
 */
#include "firmware/BootloaderIData.h"

QString BootloaderIData::writeRefusal(int pageSize) const
{
    if (!isValid())
        return QStringLiteral("The firmware image is invalid: %1").arg(errorString());
    if (pageSize <= 0)
        return QStringLiteral("The device reported an invalid page size (%1).").arg(pageSize);
    const int pages = pageCount(pageSize);
    // Nothing to write: the instrument would be left without an application.
    if (pages < 1)
        return QStringLiteral("The firmware image is empty.");
    if (pages > MaxPageCount) {
        return QStringLiteral("The firmware image is too large: %1 pages of %2 bytes, at most %3 "
                              "can be written.")
            .arg(pages)
            .arg(pageSize)
            .arg(MaxPageCount);
    }
    // Page 0 is padded with 0xFF where the image has no byte, so a first page made only of gaps
    // counts as having no data.
    if (page(pageSize, 0).count(char(0xFF)) == pageSize)
        return QStringLiteral("The firmware image has no data in its first page.");
    return QString();
}
