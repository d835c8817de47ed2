#pragma once

#include <QByteArray>
#include <QString>

// A firmware image as the bootloader writes it: a flat byte image cut into pages of a given size.
class BootloaderIData
{
public:
    // The bootloader selects a page with one byte, so an image may span at most this many pages.
    static constexpr int MaxPageCount = 256;

    virtual ~BootloaderIData() = default;

    // Whether the image was built without error.
    virtual bool isValid() const = 0;
    // The error text; empty when valid.
    virtual QString errorString() const = 0;
    // Number of pages of pageSize bytes the image occupies (ceiling); 0 for an empty image or a
    // page size <= 0.
    virtual int pageCount(int pageSize) const = 0;
    // The pageSize bytes of page `index`, 0xFF wherever the image has no byte. Empty when
    // pageSize <= 0 or index < 0.
    virtual QByteArray page(int pageSize, int index) const = 0;
    // Whether bytes read back from the instrument agree with the image: at least as long, equal
    // within the image and 0xFF beyond it.
    virtual bool matches(const QByteArray& readBack) const = 0;

    // Why this image must not be written with pages of pageSize bytes: the parse error, a page
    // size <= 0, no data at all, nothing but 0xFF in the first page (the instrument starts its
    // application there: it would stay in its bootloader), or more than MaxPageCount pages (the
    // one-byte page index would wrap and overwrite page 0). Empty when it may be written. Checked
    // before anything is written, so that a refused image leaves the instrument as it was.
    QString writeRefusal(int pageSize) const;
};
