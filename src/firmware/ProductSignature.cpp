/*
 * Converts between the bytes of the instrument's signature page and a ProductSignature record.
 * fromPage checks the length, the leading magic bytes and the format byte, then reads each field
 * at a fixed offset; toPage writes the same offsets in the written format over an 0xFF-filled
 * buffer. isSerialNumberValid alone decides valid for a parsed page. Text fields are Latin-1 and
 * NUL-padded; numbers are 16-bit big-endian.
 */
#include "firmware/ProductSignature.h"

#include <QtEndian>

namespace {

const char Magic[3] = {0x35, 0x72, char(0xD1)};

// Each offset is the previous one plus its size: 4 + 40 description bytes gives 44, and 44 + 16
// serial bytes gives 60. The words then take two bytes each, up to the extra word at 74, which
// ends at 76 (ContentsSize).
enum Offset {
    MagicAt = 0,
    FormatAt = 3,
    DescriptionAt = 4,
    SerialNumberAt = 44,
    DeviceIdAt = 60,
    DeviceVersionAt = 62,
    FirmwareMajorAt = 64,
    FirmwareMinorAt = 66,
    FirmwareYearAt = 68,
    FirmwareMonthAt = 70,
    FirmwareDayAt = 72,
    ExtraWordAt = 74
};

// Latin-1 up to the first NUL within size bytes.
QString text(const QByteArray& page, int at, int size)
{
    const char* start = page.constData() + at;
    // qstrnlen stops at size, so a field with no NUL gives all size bytes and never runs into the
    // next field.
    return QString::fromLatin1(start, int(qstrnlen(start, uint(size))));
}

int word(const QByteArray& page, int at)
{
    // Gives 0 to 65535; for example, bytes 01 2C give 300.
    return qFromBigEndian<quint16>(page.constData() + at);
}

// maxChars characters at most, then NUL up to size bytes.
void putText(QByteArray& page, int at, int size, const QString& value, int maxChars)
{
    // Callers pass size - 1 as maxChars, so at least one NUL always ends the field inside its size
    // bytes.
    const QByteArray latin1 = value.left(maxChars).toLatin1();
    for (int i = 0; i < size; ++i)
        page[at + i] = i < latin1.size() ? latin1.at(i) : '\0';
}

void putWord(QByteArray& page, int at, int value)
{
    qToBigEndian<quint16>(quint16(value), page.data() + at);
}

} // namespace

ProductSignature ProductSignature::fromPage(const QByteArray& page)
{
    ProductSignature signature;
    // Every offset below lies inside the first MinimumPageSize bytes.
    if (page.size() < MinimumPageSize || !page.startsWith(QByteArray(Magic, sizeof Magic)))
        return signature;
    // Read as unsigned, so a byte above 0x7F compares as 128 to 255, never as a negative value.
    const int format = quint8(page.at(FormatAt));
    if (format != 1 && format != 2)
        return signature;

    signature.description = text(page, DescriptionAt, DescriptionSize);
    signature.serialNumber = text(page, SerialNumberAt, SerialNumberSize);
    signature.deviceId = word(page, DeviceIdAt);
    signature.deviceVersion = word(page, DeviceVersionAt);
    signature.firmwareMajor = word(page, FirmwareMajorAt);
    signature.firmwareMinor = word(page, FirmwareMinorAt);
    signature.firmwareYear = word(page, FirmwareYearAt);
    signature.firmwareMonth = word(page, FirmwareMonthAt);
    signature.firmwareDay = word(page, FirmwareDayAt);
    // A format 1 page has no extra word, so the field stays 0.
    signature.extraWord = format == 2 ? word(page, ExtraWordAt) : 0;
    // Set for both formats, even when the serial check below fails.
    signature.formatFlag = 1;
    signature.valid = isSerialNumberValid(signature.serialNumber, format);
    return signature;
}

QByteArray ProductSignature::toPage(int pageSize) const
{
    // At least ContentsSize bytes, so every write below stays in range; for example, toPage(64)
    // gives 76 bytes.
    QByteArray page(qMax(pageSize, int(ContentsSize)), char(0xFF));
    page.replace(MagicAt, sizeof Magic, Magic, sizeof Magic);
    // Always the format that carries the extra word, so the extra word written below is read back
    // by fromPage.
    page[FormatAt] = char(WrittenFormat);
    putText(page, DescriptionAt, DescriptionSize, description, DescriptionSize - 1);
    putText(page, SerialNumberAt, SerialNumberSize, serialNumber, SerialNumberSize - 1);
    putWord(page, DeviceIdAt, deviceId);
    putWord(page, DeviceVersionAt, deviceVersion);
    putWord(page, FirmwareMajorAt, firmwareMajor);
    putWord(page, FirmwareMinorAt, firmwareMinor);
    putWord(page, FirmwareYearAt, firmwareYear);
    putWord(page, FirmwareMonthAt, firmwareMonth);
    putWord(page, FirmwareDayAt, firmwareDay);
    // The quint16 cast in putWord keeps only the low 16 bits; for example, 70000 is stored as
    // 4464.
    putWord(page, ExtraWordAt, extraWord);
    return page;
}

bool ProductSignature::isSerialNumberValid(const QString& serialNumber, int pageFormat)
{
    const QString lower = serialNumber.toLower();
    if (lower.size() < 5)
        return false;
    // Any format other than 1 takes the shorter prefix. "QXAH1" passes for format 1, while "qx7p1"
    // passes only for format 2, because its third character is not 'a'.
    const QLatin1String prefix = pageFormat == 1 ? QLatin1String("qxa") : QLatin1String("qx");
    if (!lower.startsWith(prefix))
        return false;
    const QChar fourth = lower.at(3);
    return fourth == QLatin1Char('h') || fourth == QLatin1Char('p');
}
