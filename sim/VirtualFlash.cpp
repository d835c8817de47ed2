/*
 * Models flash memory as equal pages that start at 0xFF, plus a separate signature page. Every
 * write goes through fitted, which cuts or pads bytes to exactly one page. program can only clear
 * bits, while erase and setImage bring pages back to 0xFF. The application-complete flag is set by
 * setImage and cleared by erase; hasApplication needs it together with a page 0 that is not blank.
 */
#include "sim/VirtualFlash.h"

namespace sim {

// Sizes below 1 are clamped to 1, so fitted always yields a page and m_pages.first() in
// hasApplication always exists.
VirtualFlash::VirtualFlash(int pageSize, int pageCount)
    : m_pageSize(qMax(1, pageSize))
    , m_pages(qMax(1, pageCount), QByteArray(qMax(1, pageSize), char(0xFF)))
    , m_signature(m_pageSize, char(0xFF))
{
}

QByteArray VirtualFlash::fitted(const QByteArray& bytes) const
{
    QByteArray page = bytes.left(m_pageSize);
    // With a page size of 256, 10 bytes get 246 0xFF bytes appended; 300 bytes are cut to 256 by
    // left() and get nothing appended.
    page.append(QByteArray(m_pageSize - page.size(), char(0xFF)));
    return page;
}

QByteArray VirtualFlash::page(int index) const
{
    if (index < 0 || index >= m_pages.size())
        return QByteArray();
    return m_pages.at(index);
}

void VirtualFlash::program(int index, const QByteArray& bytes)
{
    if (index < 0 || index >= m_pages.size())
        return;
    const QByteArray update = fitted(bytes);
    QByteArray& page = m_pages[index];
    for (int i = 0; i < m_pageSize; ++i)
        page[i] = char(quint8(page.at(i)) & quint8(update.at(i)));
    ++m_programCount;
}

void VirtualFlash::erase()
{
    for (QByteArray& page : m_pages)
        page.fill(char(0xFF));
    m_applicationComplete = false;
    ++m_eraseCount;
}

QByteArray VirtualFlash::image() const
{
    QByteArray bytes;
    bytes.reserve(m_pageSize * m_pages.size());
    for (const QByteArray& page : m_pages)
        bytes.append(page);
    return bytes;
}

void VirtualFlash::setImage(const QByteArray& bytes)
{
    for (QByteArray& page : m_pages)
        page.fill(char(0xFF));
    // With 256-byte pages and 600 bytes, pages 0 and 1 are filled whole, page 2 gets 88 bytes plus
    // 168 0xFF, and the loop stops at the end of the data.
    for (int index = 0; index < m_pages.size() && index * m_pageSize < bytes.size(); ++index)
        m_pages[index] = fitted(bytes.mid(index * m_pageSize, m_pageSize));
    m_applicationComplete = true;
}

bool VirtualFlash::hasApplication() const
{
    // Page 0 holds code when at least one of its bytes is not 0xFF.
    return m_applicationComplete && m_pages.first().count(char(0xFF)) != m_pageSize;
}

void VirtualFlash::storeSignature(const QByteArray& page)
{
    m_signature = fitted(page);
}

} // namespace sim
