/*
 * Reads a zip archive from a seekable device and writes its stored or deflated entries into a
 * directory, with UnZip forwarding every call to one UnzipPrivate that holds the device, the entry
 * map, the password, the size cap and the I/O buffers. Opening finds the end record, parses the
 * central directory into UnzipEntry values, has checkEntries vet them against their local headers
 * and only then fills the map. Extraction re-reads an entry's local header, decrypts it if
 * flagged, inflates with zlib into a file and checks length and CRC, deleting the file on any
 * failure. An archive must be opened before extraction, and setMaxTotalSize only affects later
 * opens.
 */
#include "update/UnZip.h"
#include "update/UnzipPrivate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>

#include <zlib.h>

#include <cstring>

namespace {

// Little-endian record signatures of the zip format, compared against read32 of a record's first
// four bytes.
constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 EndRecordSignature = 0x06054b50;
// Fixed parts of the three records; names, extra fields and comments follow these bytes.
constexpr int LocalHeaderSize = 30;
constexpr int CentralHeaderSize = 46;
constexpr int EndRecordSize = 22;
// The end record's comment length is 16 bits, so the end record lies within the last 22 + 65535
// bytes.
constexpr int MaxCommentSize = 0xffff;
// Traditional encryption prefixes each entry's data with 12 encrypted bytes, counted in
// compressedSize.
constexpr int EncryptionHeaderSize = 12;
// Read and inflate in 64 KiB pieces so that memory use does not grow with entry size.
constexpr int ChunkSize = 64 * 1024;
// The newest format feature this reader understands (2.0: deflate, traditional encryption).
constexpr int SupportedVersion = 20;

// Zip fields are little-endian; qFromLittleEndian gives the same value on any host. p must have 2
// readable bytes.
quint16 read16(const char* p)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(p));
}

// As read16, for 4 bytes.
quint32 read32(const char* p)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(p));
}

void warn(const QString& message)
{
    // Every diagnostic goes through qWarning with one fixed prefix.
    qWarning("src\\unzip: %s", qUtf8Printable(message));
}

// The traditional PKWARE stream cipher.
class PkwareKeys
{
public:
    // The three keys start from fixed values and are stirred by each password byte; an empty
    // password leaves the starting keys.
    explicit PkwareKeys(const QByteArray& password)
        : m_table(get_crc_table())
    {
        for (char c : password)
            update(static_cast<quint8>(c));
    }

    // The keystream byte comes from the low 16 bits of key 2; the keys are then updated with the
    // decrypted byte, so bytes must be decrypted strictly in stream order with one object per
    // entry.
    quint8 decrypt(quint8 c)
    {
        const quint32 temp = (m_keys[2] & 0xffff) | 2;
        c ^= static_cast<quint8>((temp * (temp ^ 1)) >> 8);
        update(c);
        return c;
    }

    // Decrypts in place; the state carries over between calls, so the 12-byte header and then the
    // data chunks continue one stream.
    void decrypt(char* data, int size)
    {
        for (int i = 0; i < size; ++i)
            data[i] = static_cast<char>(decrypt(static_cast<quint8>(data[i])));
    }

private:
    // One step of the byte-wise CRC-32 table update, using zlib's table.
    quint32 crc(quint32 value, quint8 c) const
    {
        return m_table[(value ^ c) & 0xff] ^ (value >> 8);
    }

    void update(quint8 c)
    {
        m_keys[0] = crc(m_keys[0], c);
        // Unsigned 32-bit arithmetic wraps, which the cipher relies on.
        m_keys[1] = (m_keys[1] + (m_keys[0] & 0xff)) * 134775813u + 1;
        m_keys[2] = crc(m_keys[2], static_cast<quint8>(m_keys[1] >> 24));
    }

    const z_crc_t* m_table;
    quint32 m_keys[3] = {0x12345678, 0x23456789, 0x34567890};
};

// DOS date packs year-1980 in bits 9-15, month in 5-8, day in 0-4; time packs hours in 11-15,
// minutes in 5-10 and seconds halved in 0-4. Date 20687 gives 40+1980=2020, month 6, day 15; time
// 29642 gives 14:30:20. Out-of-range fields such as month 0 yield an invalid QDateTime, which
// extractEntry only warns about.
QDateTime dosDateTime(quint16 time, quint16 date)
{
    const QDate d(((date >> 9) & 0x7f) + 1980, (date >> 5) & 0x0f, date & 0x1f);
    const QTime t((time >> 11) & 0x1f, (time >> 5) & 0x3f, (time & 0x1f) * 2);
    return QDateTime(d, t, Qt::LocalTime);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// UnzipPrivate

UnzipPrivate::UnzipPrivate() = default;

// Deletes the device if owned, so UnZip's destructor releases everything.
UnzipPrivate::~UnzipPrivate()
{
    closeArchive();
}

// Runs when a device is destroyed while connected; the QPointer has already become null, so isOpen
// reports false.
void UnzipPrivate::onDeviceDestroyed()
{
    // A non-empty map means the archive was still open when its device vanished.
    if (!m_entries.isEmpty())
        warn(QStringLiteral("Unexpected device destruction detected."));
    // Prevents a later closeArchive from deleting a device that no longer exists.
    m_ownsDevice = false;
    m_entries.clear();
}

UnZip::ErrorCode UnzipPrivate::openArchive(QIODevice* device, bool owned)
{
    // Any previous archive is released first, so a failed open also leaves nothing open.
    closeArchive();
    if (!device) {
        if (owned)
            delete device;
        return UnZip::InvalidDevice;
    }
    m_pDevice = device;
    m_ownsDevice = owned;
    // An already open device is used as it is; otherwise it is opened read-only.
    if (!device->isOpen() && !device->open(QIODevice::ReadOnly)) {
        warn(QStringLiteral("Unable to open device for reading"));
        closeArchive();
        return UnZip::OpenFailed;
    }
    // Sequential devices are refused because reading needs seeks to the tail, the directory and
    // each local header.
    if (!device->isReadable() || device->isSequential()) {
        closeArchive();
        return UnZip::InvalidDevice;
    }
    // Lets the reader notice a device destroyed by its owner while the archive is open.
    connect(device, &QObject::destroyed, this, &UnzipPrivate::onDeviceDestroyed);
    const UnZip::ErrorCode code = readCentralDirectory();
    // PartiallyCorrupted keeps the archive open with the entries read before the damage.
    if (code != UnZip::Ok && code != UnZip::PartiallyCorrupted)
        closeArchive();
    return code;
}

void UnzipPrivate::closeArchive()
{
    if (m_pDevice) {
        // Disconnecting before deleting stops the device's destroyed signal from reaching
        // onDeviceDestroyed, which would warn since entries are still listed.
        disconnect(m_pDevice, nullptr, this, nullptr);
        if (m_ownsDevice)
            delete m_pDevice.data();
    }
    m_pDevice = nullptr;
    m_ownsDevice = false;
    m_entries.clear();
    m_skipAllEncrypted = false;
}

UnZip::ErrorCode UnzipPrivate::readCentralDirectory()
{
    QIODevice* device = m_pDevice;
    const qint64 size = device->size();
    if (size < EndRecordSize)
        return UnZip::InvalidArchive;

    // The end record is the last 22 bytes unless the archive carries a comment: then search
    // backwards through the tail that a comment can fill.
    const qint64 tailSize = qMin<qint64>(size, EndRecordSize + MaxCommentSize);
    // For a 100-byte file tailSize is 100 and the scan starts at offset 78; for a large file it
    // covers the last 65557 bytes.
    if (!device->seek(size - tailSize))
        return UnZip::SeekFailed;
    const QByteArray tail = device->read(tailSize);
    if (tail.size() != tailSize)
        return UnZip::ReadFailed;
    int endPos = -1;
    // Searching backwards finds the last signature, the one nearest the file end, so a comment
    // containing those bytes is skipped over.
    for (int i = int(tailSize) - EndRecordSize; i >= 0; --i) {
        if (read32(tail.constData() + i) == EndRecordSignature) {
            endPos = i;
            break;
        }
    }
    if (endPos < 0)
        return UnZip::InvalidArchive;

    const char* end = tail.constData() + endPos;
    // Entry count, directory size and directory offset sit at offsets 10, 12 and 16 of the end
    // record.
    const quint16 entryCount = read16(end + 10);
    const quint32 directorySize = read32(end + 12);
    const quint32 directoryOffset = read32(end + 16);
    const qint64 endRecordOffset = size - tailSize + endPos;
    // The directory must end at or before the end record itself, or the sizes cannot be trusted.
    if (qint64(directoryOffset) + directorySize > endRecordOffset) {
        warn(QStringLiteral("Corrupted or invalid zip archive. Closing."));
        return UnZip::Corrupted;
    }
    if (!device->seek(directoryOffset))
        return UnZip::SeekFailed;
    const QByteArray directory = device->read(directorySize);
    // A short read means the file ends before the directory the end record describes.
    if (directory.size() != int(directorySize))
        return UnZip::ReadFailed;

    int pos = 0;
    QList<UnzipEntry> entries;
    UnZip::ErrorCode code = UnZip::Ok;
    for (int i = 0; i < entryCount; ++i) {
        const char* p = directory.constData() + pos;
        bool valid =
            directory.size() - pos >= CentralHeaderSize && read32(p) == CentralHeaderSignature;
        int recordSize = 0;
        if (valid) {
            // A record is 46 bytes plus name, extra and comment lengths at offsets 28, 30 and 32;
            // with a 10-byte name, 4 extra bytes and no comment, recordSize is 60 and the next
            // record starts 60 bytes on.
            recordSize = CentralHeaderSize + read16(p + 28) + read16(p + 30) + read16(p + 32);
            // Checks the variable part fits before any field or the name is read from it.
            valid = directory.size() - pos >= recordSize;
        }
        UnzipEntry entry;
        if (valid) {
            entry.versionNeeded = read16(p + 6);
            entry.flags = read16(p + 8);
            entry.method = read16(p + 10);
            entry.modTime = read16(p + 12);
            entry.modDate = read16(p + 14);
            entry.crc = read32(p + 16);
            entry.compressedSize = read32(p + 20);
            entry.uncompressedSize = read32(p + 24);
            // Offset 42 is where the local header of this entry starts in the file.
            entry.localHeaderOffset = read32(p + 42);
            entry.rawName = QByteArray(p + CentralHeaderSize, read16(p + 28));
            // Bit 11: the name is UTF-8; older archives use the DOS code page, of which the
            // ASCII part is what matters here.
            entry.name = (entry.flags & 0x0800) ? QString::fromUtf8(entry.rawName)
                                                : QString::fromLatin1(entry.rawName);
            // An entry with an empty name cannot be looked up or placed on disk, so it counts as
            // damage.
            valid = !entry.name.isEmpty();
        }
        if (!valid) {
            // Damage at the first record leaves nothing usable and rejects the archive; later
            // damage keeps the records already parsed and stops.
            if (entries.isEmpty()) {
                warn(QStringLiteral("Corrupted or invalid zip archive. Closing."));
                return UnZip::Corrupted;
            }
            warn(QStringLiteral("Corrupted zip archive. Some files might be extracted."));
            code = UnZip::PartiallyCorrupted;
            break;
        }
        entries.append(entry);
        pos += recordSize;
    }
    // Entries are vetted before any reach m_entries, so a refused archive leaves the map empty and
    // openArchive closes it.
    const UnZip::ErrorCode refused = checkEntries(entries, directoryOffset);
    if (refused != UnZip::Ok)
        return refused;
    for (const UnzipEntry& entry : qAsConst(entries))
        m_entries.insert(entry.name, entry);
    return code;
}

namespace {

// The path an entry names, as extraction resolves it: "\" and "/" alike, no empty or "." parts.
QString normalisedName(const QString& name)
{
    // "a\\.\\b" and "a//b/" both become "a/b"; ".." parts are kept so safeRelativePath can reject
    // them.
    QString normalised = name;
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts = normalised.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts.join(QLatin1Char('/'));
}

} // namespace

UnZip::ErrorCode UnzipPrivate::checkEntries(const QList<UnzipEntry>& entries,
                                            qint64 directoryOffset)
{
    // Every refusal logs its reason and maps to Corrupted.
    auto refuse = [](const QString& why) {
        warn(QStringLiteral("Corrupted or invalid zip archive. Closing. (%1)").arg(why));
        return UnZip::Corrupted;
    };
    QIODevice* device = m_pDevice;
    QSet<QString> paths;
    // Each entry's bytes from its local header to the end of its data, by start.
    QMap<qint64, qint64> ranges;
    qint64 total = 0;
    for (const UnzipEntry& entry : entries) {
        // A NUL in the raw bytes could cut a name short on disk, making it differ from the listed
        // name.
        if (entry.rawName.contains('\0'))
            return refuse(QStringLiteral("NUL in a name"));
        const QString path = normalisedName(entry.name);
        // Empty normalised paths are not tracked, so several entries such as "/" or "./" pass this
        // test.
        if (!path.isEmpty() && paths.contains(path))
            return refuse(QStringLiteral("two entries for %1").arg(entry.name));
        paths.insert(path);
        total += entry.uncompressedSize;
        // The sum uses declared uncompressed sizes; extraction later stops any entry from writing
        // past its declared size, so the cap bounds the total output.
        if (total > m_maxTotalSize)
            return refuse(QStringLiteral("more than %1 bytes in all").arg(m_maxTotalSize));

        QByteArray header;
        if (device->seek(entry.localHeaderOffset))
            header = device->read(LocalHeaderSize);
        if (header.size() != LocalHeaderSize || read32(header.constData()) != LocalHeaderSignature)
            return refuse(QStringLiteral("no local header for %1").arg(entry.name));
        const int nameSize = read16(header.constData() + 26);
        const int extraSize = read16(header.constData() + 28);
        // The local header's name must match the directory's byte for byte, so both views name the
        // same file.
        if (nameSize != entry.rawName.size() || device->read(nameSize) != entry.rawName)
            return refuse(QStringLiteral("local name differs for %1").arg(entry.name));
        const qint64 start = entry.localHeaderOffset;
        // A range covers header, local name and extra, and compressed data, and must lie before
        // the central directory.
        const qint64 end = start + LocalHeaderSize + nameSize + extraSize + entry.compressedSize;
        // Two entries starting at one offset are caught here because the map holds one value per
        // key.
        if (end > directoryOffset || ranges.contains(start))
            return refuse(QStringLiteral("data of %1 overlaps").arg(entry.name));
        ranges.insert(start, end);
    }
    qint64 previousEnd = 0;
    // The map iterates by start offset, so each range must begin at or after the previous end;
    // ranges 0-50 and 40-90 are refused because 40 < 50.
    for (auto it = ranges.constBegin(); it != ranges.constEnd(); ++it) {
        if (it.key() < previousEnd)
            return refuse(QStringLiteral("entries share data"));
        previousEnd = it.value();
    }
    return UnZip::Ok;
}

// On success the device is left positioned at the data, which extractEntry reads next without
// seeking.
qint64 UnzipPrivate::dataOffset(const UnzipEntry& entry, UnZip::ErrorCode* error)
{
    QIODevice* device = m_pDevice;
    if (!device->seek(entry.localHeaderOffset)) {
        *error = UnZip::SeekFailed;
        return -1;
    }
    const QByteArray header = device->read(LocalHeaderSize);
    if (header.size() != LocalHeaderSize || read32(header.constData()) != LocalHeaderSignature) {
        *error = UnZip::HeaderConsistencyError;
        return -1;
    }
    // The local extra field may differ in length from the central one, so the offset uses the
    // local header's lengths at 26 and 28; an entry at 100 with an 8-byte name and no extra gives
    // data at 138.
    const qint64 offset = qint64(entry.localHeaderOffset) + LocalHeaderSize +
                          read16(header.constData() + 26) + read16(header.constData() + 28);
    // Refuses data that would run past the end of the device.
    if (offset + entry.compressedSize > device->size()) {
        *error = UnZip::Corrupted;
        return -1;
    }
    if (!device->seek(offset)) {
        *error = UnZip::SeekFailed;
        return -1;
    }
    return offset;
}

QString UnzipPrivate::safeRelativePath(const UnzipEntry& entry,
                                       UnZip::ExtractionOptions options) const
{
    const QString& name = entry.name;
    // Rejects names rooted at "/" or "\\" and drive-prefixed names such as "C:x".
    if (name.contains(QChar(0)) || name.startsWith(QLatin1Char('/')) ||
        name.startsWith(QLatin1Char('\\')) || (name.size() >= 2 && name.at(1) == QLatin1Char(':')))
        return QString();
    const QString normalised = normalisedName(name);
    const QStringList parts = normalised.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "a/../b" and "..\\x" both hold a ".." part after normalising and are refused, as is a name
    // with no parts left.
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")))
        return QString();
    // With SkipPaths, "a/b/c.txt" becomes "c.txt".
    if (options.testFlag(UnZip::SkipPaths))
        return parts.last();
    return normalised;
}

bool UnzipPrivate::createParentDirectory(const QString& dirName, const QString& filePath,
                                         UnZip::ErrorCode* error) const
{
    // For a directory entry the caller passes "path/." so that absolutePath yields the directory
    // itself.
    const QString parent = QFileInfo(filePath).absolutePath();
    if (!QDir().mkpath(parent)) {
        warn(QStringLiteral("Unable to create directory: %1").arg(parent));
        *error = UnZip::CreateDirFailed;
        return false;
    }
    // A link already in the target could lead the entry elsewhere.
    const QString root = QFileInfo(dirName).canonicalFilePath();
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    // Appending "/" to the root keeps a sibling such as "/out2" from passing as inside "/out".
    if (root.isEmpty() || canonicalParent.isEmpty() ||
        (canonicalParent != root && !canonicalParent.startsWith(root + QLatin1Char('/')))) {
        *error = UnZip::Corrupted;
        return false;
    }
    return true;
}

UnZip::ErrorCode UnzipPrivate::extractEntry(const UnzipEntry& entry, const QString& dirName,
                                            UnZip::ExtractionOptions options)
{
    // versionNeeded above 20 may require features this reader does not implement, so the entry is
    // skipped rather than failed.
    if (entry.versionNeeded > SupportedVersion) {
        warn(QStringLiteral("Unsupported PKZip version (%1). Skipping file: %2")
                 .arg(entry.versionNeeded)
                 .arg(entry.name));
        return UnZip::Skip;
    }
    // Only method 0 (stored) and 8 (deflate) are decoded.
    if (entry.method != 0 && entry.method != 8) {
        warn(QStringLiteral("Unsupported compression method (%1). Skipping file: %2")
                 .arg(entry.method)
                 .arg(entry.name));
        return UnZip::Skip;
    }

    const QString relative = safeRelativePath(entry, options);
    if (relative.isEmpty()) {
        warn(QStringLiteral("Refusing to extract outside the target: %1").arg(entry.name));
        return UnZip::Corrupted;
    }
    // The target must exist before createParentDirectory can canonicalise it as the root.
    if (!QDir().mkpath(dirName)) {
        warn(QStringLiteral("Unable to create output directory %1").arg(dirName));
        return UnZip::CreateDirFailed;
    }
    const QString outPath = QStringLiteral("%1/%2").arg(dirName, relative);
    if (entry.isDirectory()) {
        // With SkipPaths, directory entries produce nothing since files go straight into the
        // target.
        if (options.testFlag(UnZip::SkipPaths))
            return UnZip::Ok;
        UnZip::ErrorCode error = UnZip::Ok;
        if (!createParentDirectory(dirName, outPath + QStringLiteral("/."), &error))
            return error;
        return UnZip::Ok;
    }

    UnZip::ErrorCode error = UnZip::Ok;
    const qint64 offset = dataOffset(entry, &error);
    if (offset < 0)
        return error;
    qint64 remaining = entry.compressedSize;

    // Built for every entry but used only when the entry is encrypted.
    PkwareKeys keys(m_password);
    if (entry.isEncrypted()) {
        if (remaining < EncryptionHeaderSize)
            return UnZip::Corrupted;
        QByteArray header = m_pDevice->read(EncryptionHeaderSize);
        if (header.size() != EncryptionHeaderSize)
            return UnZip::Corrupted;
        keys.decrypt(header.data(), header.size());
        // The last header byte must equal the high byte of the CRC, or of the modification time
        // when bit 3 defers the CRC to a data descriptor.
        const quint8 check =
            entry.hasDataDescriptor() ? quint8(entry.modTime >> 8) : quint8(entry.crc >> 24);
        if (quint8(header.at(EncryptionHeaderSize - 1)) != check) {
            warn(QStringLiteral("Unable to decrypt %1").arg(entry.name));
            return UnZip::Skip;
        }
        remaining -= EncryptionHeaderSize;
    }
    // A stored entry's data length must equal its declared size once the encryption header is
    // removed.
    if (entry.method == 0 && remaining != entry.uncompressedSize)
        return UnZip::Corrupted;

    if (!createParentDirectory(dirName, outPath, &error))
        return error;
    // A directory already at the output path cannot be opened as a file.
    if (QFileInfo(outPath).isDir()) {
        warn(QStringLiteral("Unable to open %1 for writing").arg(outPath));
        return UnZip::OpenFailed;
    }
    // Never write through a link left at the output path.
    if (QFileInfo(outPath).isSymLink())
        QFile::remove(outPath);
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        warn(QStringLiteral("Unable to open %1 for writing").arg(outPath));
        return UnZip::OpenFailed;
    }

    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    bool inflating = false;
    if (entry.method == 8) {
        // Negative window bits tell zlib to expect raw deflate data with no zlib header, as zip
        // stores it.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            error = UnZip::ZlibInit;
        else
            inflating = true;
    }

    m_inBuffer.resize(ChunkSize);
    m_outBuffer.resize(ChunkSize);
    qint64 written = 0;
    quint32 crc = crc32(0L, Z_NULL, 0);
    // Stored data has no end marker, so it counts as ended from the start; deflated data must
    // reach Z_STREAM_END.
    bool streamEnded = entry.method == 0;
    // Bounded by the declared size: a lying header cannot make an entry fill the disk.
    auto store = [&](const char* data, qint64 size) {
        // Any output beyond the declared size marks the entry corrupted and stops the write.
        if (written + size > entry.uncompressedSize) {
            error = UnZip::Corrupted;
            return false;
        }
        if (out.write(data, size) != size) {
            error = UnZip::WriteFailed;
            return false;
        }
        // The CRC is accumulated over exactly what is written, for the comparison after the loop.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(size));
        written += size;
        return true;
    };

    while (error == UnZip::Ok && remaining > 0) {
        const int want = int(qMin<qint64>(remaining, ChunkSize));
        const qint64 got = m_pDevice->read(m_inBuffer.data(), want);
        // A short read means the archive ends inside the entry's data.
        if (got != want) {
            error = UnZip::ReadFailed;
            break;
        }
        remaining -= got;
        if (entry.isEncrypted())
            keys.decrypt(m_inBuffer.data(), int(got));
        if (entry.method == 0) {
            // A failed store sets error, which ends the loop at its next test.
            store(m_inBuffer.constData(), got);
            continue;
        }
        // Input arriving after Z_STREAM_END means the compressed size covers more than the stream.
        if (streamEnded) {
            // Data past the end of the deflate stream.
            error = UnZip::Corrupted;
            break;
        }
        zs.next_in = reinterpret_cast<Bytef*>(m_inBuffer.data());
        zs.avail_in = uInt(got);
        // Repeat while input remains or the output buffer came back full, since a full buffer may
        // mean more output is pending.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(m_outBuffer.data());
            zs.avail_out = uInt(m_outBuffer.size());
            const int z = inflate(&zs, Z_NO_FLUSH);
            if (z == Z_DATA_ERROR || z == Z_NEED_DICT) {
                error = UnZip::Corrupted;
                break;
            }
            if (z == Z_MEM_ERROR || z == Z_STREAM_ERROR) {
                error = UnZip::ZlibError;
                break;
            }
            // Bytes inflate wrote into this round's buffer.
            const qint64 produced = m_outBuffer.size() - zs.avail_out;
            if (produced > 0 && !store(m_outBuffer.constData(), produced))
                break;
            if (z == Z_STREAM_END) {
                streamEnded = true;
                break;
            }
            // Z_BUF_ERROR with no output means this chunk is used up and the next one must be
            // read.
            if (z == Z_BUF_ERROR && produced == 0)
                break;
        } while (zs.avail_in > 0 || zs.avail_out == 0);
        // Bytes left over after the stream ended in this chunk are trailing data.
        if (streamEnded && zs.avail_in > 0 && error == UnZip::Ok)
            error = UnZip::Corrupted;
    }
    // Releases zlib's state on every path once inflateInit2 succeeded.
    if (inflating)
        inflateEnd(&zs);

    // A stream that stops early, a length other than the declared one or a CRC mismatch all count
    // as damage.
    if (error == UnZip::Ok &&
        (!streamEnded || written != entry.uncompressedSize || crc != entry.crc))
        error = UnZip::Corrupted;

    if (error != UnZip::Ok) {
        // Closing before removing lets the partial file be deleted.
        out.close();
        if (!out.remove())
            warn(QStringLiteral("Unable to remove corrupted file: %1").arg(outPath));
        // The one-byte check above lets one wrong password in 256 through; what it decrypts
        // then fails here, and that is a wrong password, not a damaged archive.
        if (entry.isEncrypted() && error == UnZip::Corrupted) {
            warn(QStringLiteral("Unable to decrypt %1").arg(entry.name));
            return UnZip::Skip;
        }
        return error;
    }

    // Flushed before the time is set so later buffered writes do not alter the modification time.
    if (!out.flush()) {
        out.close();
        out.remove();
        return UnZip::WriteFailed;
    }
    const QDateTime modified = dosDateTime(entry.modTime, entry.modDate);
    if (!modified.isValid() || !out.setFileTime(modified, QFileDevice::FileModificationTime))
        warn(QStringLiteral("Unable to set last modified time on file: %1").arg(outPath));
    out.close();
    // A write error raised while closing also discards the file.
    if (out.error() != QFileDevice::NoError) {
        out.remove();
        return UnZip::WriteFailed;
    }
    return UnZip::Ok;
}

// ---------------------------------------------------------------------------------------------
// UnZip

UnZip::UnZip()
    : d(new UnzipPrivate)
{
}

UnZip::~UnZip()
{
    delete d;
}

UnZip::ErrorCode UnZip::openArchive(const QString& fileName)
{
    // closeArchive runs here too, so a failed open never leaves an earlier archive open.
    if (!QFile::exists(fileName)) {
        d->closeArchive();
        return FileNotFound;
    }
    // The reader owns this QFile and deletes it on close or failure.
    return d->openArchive(new QFile(fileName), true);
}

UnZip::ErrorCode UnZip::openArchive(QIODevice* device)
{
    // The caller keeps ownership; the destroyed connection notices if it is deleted early.
    return d->openArchive(device, false);
}

void UnZip::closeArchive()
{
    d->closeArchive();
}

bool UnZip::isOpen() const
{
    // Also false after an open device is destroyed, because the QPointer clears itself.
    return d->m_pDevice != nullptr;
}

void UnZip::setPassword(const QString& password)
{
    // Passwords are used as their UTF-8 bytes.
    d->m_password = password.toUtf8();
}

void UnZip::setMaxTotalSize(qint64 bytes)
{
    // Read only by checkEntries, during the next openArchive.
    d->m_maxTotalSize = bytes;
}

qint64 UnZip::maxTotalSize() const
{
    return d->m_maxTotalSize;
}

QStringList UnZip::fileList() const
{
    // QMap keys come back in sorted order.
    return d->m_entries.keys();
}

bool UnZip::contains(const QString& entryName) const
{
    return d->m_entries.contains(entryName);
}

UnZip::ErrorCode UnZip::extractFile(const QString& entryName, const QString& dirName,
                                    ExtractionOptions options)
{
    if (!d->m_pDevice)
        return NoOpenArchive;
    // Lookup is by exact decoded name, as fileList returns it.
    const auto it = d->m_entries.constFind(entryName);
    if (it == d->m_entries.constEnd())
        return FileNotFound;
    return d->extractEntry(it.value(), dirName, options);
}

UnZip::ErrorCode UnZip::extractAll(const QString& dirName, ExtractionOptions options)
{
    if (!d->m_pDevice)
        return NoOpenArchive;
    // A copy: the device may go away during extraction, which empties the map.
    const QMap<QString, UnzipEntry> entries = d->m_entries;
    // Checked before each entry because a destroyed device clears m_pDevice mid-loop.
    for (const UnzipEntry& entry : entries) {
        if (!d->m_pDevice)
            return NoOpenArchive;
        if (entry.isEncrypted() && d->m_skipAllEncrypted)
            continue;
        const ErrorCode code = d->extractEntry(entry, dirName, options);
        // A corrupted entry, including one refused for escaping the target, aborts the whole run;
        // earlier entries stay written.
        if (code == Corrupted) {
            warn(QStringLiteral("Corrupted entry: %1").arg(entry.name));
            return code;
        }
        // Skipped entries, such as unsupported or undecryptable ones, let the remaining entries
        // extract.
        if (code == Skip)
            continue;
        if (code == SkipAll) {
            d->m_skipAllEncrypted = true;
            continue;
        }
        if (code != Ok)
            return code;
    }
    return Ok;
}

// Takes an int so any value maps to text; unlisted codes, including Skip and SkipAll, give the
// default message.
QString UnZip::formatError(int code)
{
    switch (code) {
    case Ok:
        return tr("ZIP operation completed successfully.");
    case ZlibInit:
        return tr("Failed to initialize or load zlib library.");
    case ZlibError:
        return tr("zlib library error.");
    case OpenFailed:
        return tr("Unable to create or open file.");
    case PartiallyCorrupted:
        return tr("Partially corrupted archive. Some files might be extracted.");
    case Corrupted:
        return tr("Corrupted archive.");
    case WrongPassword:
        return tr("Wrong password.");
    case NoOpenArchive:
        return tr("No archive has been created yet.");
    case FileNotFound:
        return tr("File or directory does not exist.");
    case ReadFailed:
        return tr("File read error.");
    case WriteFailed:
        return tr("File write error.");
    case SeekFailed:
        return tr("File seek error.");
    case CreateDirFailed:
        return tr("Unable to create a directory.");
    case InvalidDevice:
        return tr("Invalid device.");
    case InvalidArchive:
        return tr("Invalid or incompatible zip archive.");
    case HeaderConsistencyError:
        return tr("Inconsistent headers. Archive might be corrupted.");
    default:
        return tr("Unknown error.");
    }
}
