/*
 * Turns the signature fields into a fixed-layout page and reads such a page back. encode() fills a
 * 0xFF page with the magic, format, two NUL-terminated text fields and big-endian words. decode()
 * accepts only pages that are long enough and carry the magic and a known format, and it writes
 * its result only after every field has been read.
 */
#include "sim/VirtualSignature.h"

namespace sim {

namespace {

const char Magic[] = {0x35, 0x72, char(0xD1)};
constexpr int DescriptionSize = 40;
constexpr int SerialSize = 16;
constexpr int WordsAt = 60;

void putText(QByteArray& page, int at, int size, const QByteArray& text)
{
    // At most size - 1 bytes are kept and the rest is NUL, so a 20-character serial in the 16-byte
    // field keeps 15 characters and then a NUL.
    const QByteArray cut = text.left(size - 1);
    for (int i = 0; i < size; ++i)
        page[at + i] = i < cut.size() ? cut.at(i) : '\0';
}

QByteArray getText(const QByteArray& page, int at, int size)
{
    // The text ends at the first NUL, or fills the whole field if there is none.
    QByteArray field = page.mid(at, size);
    const int nul = field.indexOf('\0');
    if (nul >= 0)
        field.truncate(nul);
    return field;
}

} // namespace

VirtualSignature VirtualSignature::factory(const QByteArray& serialNumber)
{
    VirtualSignature signature;
    signature.description = "Strovak-u";
    signature.serialNumber = serialNumber;
    signature.deviceId = 3;
    signature.deviceVersion = 1;
    signature.firmwareMajor = 1;
    signature.firmwareMinor = 0;
    signature.firmwareYear = 2017;
    signature.firmwareMonth = 2;
    signature.firmwareDay = 14;
    return signature;
}

QByteArray VirtualSignature::encode(int pageSize) const
{
    // ContentsSize is 60 + 8 x 2 = 76, the end of the last word, so a smaller pageSize is raised
    // to fit the contents.
    QByteArray page(qMax(pageSize, ContentsSize), char(0xFF));
    for (int i = 0; i < 3; ++i)
        page[i] = Magic[i];
    page[3] = char(format);
    putText(page, 4, DescriptionSize, description);
    putText(page, 44, SerialSize, serialNumber);
    const quint16 words[] = {deviceId,     deviceVersion, firmwareMajor, firmwareMinor,
                             firmwareYear, firmwareMonth, firmwareDay,   extraWord};
    // Format 1 pages end after the day.
    const int wordCount = format == 1 ? 7 : 8;
    for (int i = 0; i < wordCount; ++i) {
        // High byte first, the order decode() reads back.
        page[WordsAt + 2 * i] = char(words[i] >> 8);
        page[WordsAt + 2 * i + 1] = char(words[i] & 0xFF);
    }
    return page;
}

bool VirtualSignature::decode(const QByteArray& page, VirtualSignature* signature)
{
    if (page.size() < ContentsSize || !page.startsWith(QByteArray(Magic, 3)))
        return false;
    const int format = quint8(page.at(3));
    if (format != 1 && format != 2)
        return false;
    const auto word = [&](int index) {
        const int at = WordsAt + 2 * index;
        return quint16(quint8(page.at(at)) << 8 | quint8(page.at(at + 1)));
    };
    VirtualSignature decoded;
    decoded.format = format;
    decoded.description = getText(page, 4, DescriptionSize);
    decoded.serialNumber = getText(page, 44, SerialSize);
    decoded.deviceId = word(0);
    decoded.deviceVersion = word(1);
    decoded.firmwareMajor = word(2);
    decoded.firmwareMinor = word(3);
    decoded.firmwareYear = word(4);
    decoded.firmwareMonth = word(5);
    decoded.firmwareDay = word(6);
    // Format 1 has no extra word, so the field reads as 0 rather than the page's fill bytes.
    decoded.extraWord = format == 2 ? word(7) : 0;
    if (signature)
        *signature = decoded;
    return true;
}

} // namespace sim
