#include "firmware/BootloaderHexData.h"

#include <QStringList>
#include <QtGlobal>

#include <cstring>

namespace {

// Strict hexadecimal: every character a hex digit (no sign, no blanks, no "0x"), so that a
// record can never yield a negative address or count.
bool parseHex(const QString& text, int position, int length, int* value)
{
    if (position < 0 || length <= 0 || position + length > text.size())
        return false;
    int result = 0;
    for (int i = position; i < position + length; ++i) {
        const ushort c = text.at(i).unicode();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + digit;
    }
    *value = result;
    return true;
}

QString invalidRowLength()
{
    return QStringLiteral("Invalid row length for row %1.");
}

QString parsingError()
{
    return QStringLiteral("Parsing error on row %1.");
}

QString checksumError()
{
    return QStringLiteral("Checksum error on row %1.");
}

// Record types of the hex text.
enum RecordType {
    DataRecord = 0,
    ExtendedSegmentAddress = 2, // base = value * 16
    ExtendedLinearAddress = 4   // base = value * 65536
};

} // namespace

BootloaderHexData::BootloaderHexData(const QByteArray& imageText)
{
    parse(imageText);
}

BootloaderHexData::~BootloaderHexData() = default;

bool BootloaderHexData::isValid() const
{
    return m_valid;
}

QString BootloaderHexData::errorString() const
{
    return m_errorString;
}

int BootloaderHexData::pageCount(int pageSize) const
{
    if (pageSize <= 0)
        return 0;
    return int((qint64(m_data.size()) + pageSize - 1) / pageSize);
}

QByteArray BootloaderHexData::page(int pageSize, int index) const
{
    if (pageSize <= 0 || index < 0)
        return QByteArray();
    QByteArray result(pageSize, char(0xFF));
    const qint64 start = qint64(index) * pageSize;
    if (start < m_data.size()) {
        const int available = int(qMin<qint64>(pageSize, m_data.size() - start));
        std::memcpy(result.data(), m_data.constData() + start, size_t(available));
    }
    return result;
}

bool BootloaderHexData::matches(const QByteArray& readBack) const
{
    if (readBack.size() < m_data.size())
        return false;
    if (std::memcmp(readBack.constData(), m_data.constData(), size_t(m_data.size())) != 0)
        return false;
    for (int i = m_data.size(); i < readBack.size(); ++i) {
        if (readBack.at(i) != char(0xFF))
            return false;
    }
    return true;
}

void BootloaderHexData::parse(const QByteArray& imageText)
{
    QString text = QString::fromUtf8(imageText);
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);

    // Rows count data records only; an error in another record names the data row that follows.
    int row = 1;
    // The base that extended segment and linear address records set for the data after them.
    qint64 base = 0;
    for (const QString& part : parts) {
        if (part.size() < 10)
            return fail(invalidRowLength(), row);
        int count = 0;
        if (!parseHex(part, 0, 2, &count))
            return fail(parsingError(), row);
        int type = 0;
        if (!parseHex(part, 6, 2, &type))
            return fail(parsingError(), row);
        if (part.size() != 2 * count + 10)
            return fail(invalidRowLength(), row);
        // count, address, type, data and checksum bytes add up to 0 (mod 256).
        QByteArray bytes;
        for (int i = 0; i < count + 5; ++i) {
            int byte = 0;
            if (!parseHex(part, 2 * i, 2, &byte))
                return fail(parsingError(), row);
            bytes.append(char(byte));
        }
        int sum = 0;
        for (const char byte : qAsConst(bytes))
            sum += quint8(byte);
        if ((sum & 0xFF) != 0)
            return fail(checksumError(), row);

        if (type == ExtendedSegmentAddress || type == ExtendedLinearAddress) {
            if (count != 2)
                return fail(invalidRowLength(), row);
            const int value = quint8(bytes.at(4)) << 8 | quint8(bytes.at(5));
            base = type == ExtendedSegmentAddress ? qint64(value) * 16 : qint64(value) << 16;
            continue;
        }
        // End of file, start addresses and the like: nothing to store, and not a row.
        if (type != DataRecord)
            continue;
        const int offset = quint8(bytes.at(1)) << 8 | quint8(bytes.at(2));
        const qint64 address = base + offset;
        // Past the flash the bytes would be folded onto low addresses or never written; refuse
        // the image rather than flash something else than it describes.
        if (address + count > FlashSize) {
            m_valid = false;
            m_errorString =
                QStringLiteral("Row %1 lies outside the flash: %2 bytes at address 0x%3, the "
                               "flash ends at 0x%4.")
                    .arg(row)
                    .arg(count)
                    .arg(address, 0, 16)
                    .arg(FlashSize, 0, 16);
            return;
        }
        for (int i = 0; i < count; ++i)
            store(int(address) + i, bytes.at(4 + i));
        ++row;
    }
}

void BootloaderHexData::store(int address, char byte)
{
    // parse() keeps every address below FlashSize, so the image never outgrows the flash.
    if (address < m_data.size()) {
        m_data[address] = byte;
        return;
    }
    if (address > m_data.size())
        m_data.append(QByteArray(address - m_data.size(), char(0xFF)));
    m_data.append(byte);
    Q_ASSERT(m_data.size() == address + 1);
}

void BootloaderHexData::fail(const QString& message, int row)
{
    m_valid = false;
    m_errorString = message.arg(row);
}
