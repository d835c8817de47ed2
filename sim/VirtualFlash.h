#pragma once

#include <QByteArray>
#include <QVector>

namespace sim {

// The instrument's program memory: equal pages for the application and one page for the
// signature. Like real flash, programming can only clear bits; an erase sets them all again.
class VirtualFlash
{
public:
    static constexpr int DefaultPageSize = 256;
    static constexpr int DefaultPageCount = 256;

    explicit VirtualFlash(int pageSize = DefaultPageSize, int pageCount = DefaultPageCount);

    int pageSize() const { return m_pageSize; }
    int pageCount() const { return m_pages.size(); }

    // One application page; empty for an index outside the memory.
    QByteArray page(int index) const;
    // Programs one page from bytes (cut or 0xFF-padded to the page size): each byte becomes
    // old AND new. An index outside the memory changes nothing.
    void program(int index, const QByteArray& bytes);
    // Every application page back to 0xFF; the signature page is kept.
    void erase();
    // All application pages, page 0 first.
    QByteArray image() const;
    // Erases and stores bytes from address 0 (what the factory does); bytes beyond the memory
    // are dropped.
    void setImage(const QByteArray& bytes);
    // The boot code starts an application only when a whole image was written (the boot program
    // marks it so when it is told to exit after a write it saw through) and page 0 holds code.
    // An image cut off in the middle stays unmarked: erasing clears the mark.
    bool hasApplication() const;
    bool isApplicationComplete() const { return m_applicationComplete; }
    void markApplicationComplete() { m_applicationComplete = true; }

    QByteArray signaturePage() const { return m_signature; }
    // The signature page lives in its own sector: storing replaces it whole.
    void storeSignature(const QByteArray& page);

    // For tests: how often pages were programmed and the memory erased since it was made.
    int programCount() const { return m_programCount; }
    int eraseCount() const { return m_eraseCount; }

private:
    QByteArray fitted(const QByteArray& bytes) const;

    int m_pageSize;
    QVector<QByteArray> m_pages;
    QByteArray m_signature;
    bool m_applicationComplete = true;
    int m_programCount = 0;
    int m_eraseCount = 0;
};

} // namespace sim
