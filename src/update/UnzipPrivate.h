#pragma once

#include "update/UnZip.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <array>

class QIODevice;

// One central-directory record: what extraction needs of an entry.
struct UnzipEntry {
    quint16 versionNeeded = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 modTime = 0;
    quint16 modDate = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint32 localHeaderOffset = 0;
    QByteArray rawName;
    QString name;

    bool isEncrypted() const { return flags & 0x0001; }
    bool hasDataDescriptor() const { return flags & 0x0008; }
    bool isDirectory() const { return name.endsWith(QLatin1Char('/')); }
};

// The reader's state. A QObject so that it notices when a device given to it is destroyed while
// the archive is open.
class UnzipPrivate : public QObject
{
    Q_OBJECT

public:
    UnzipPrivate();
    ~UnzipPrivate() override;

    UnZip::ErrorCode openArchive(QIODevice* device, bool owned);
    void closeArchive();
    UnZip::ErrorCode extractEntry(const UnzipEntry& entry, const QString& dirName,
                                  UnZip::ExtractionOptions options);

    QPointer<QIODevice> m_pDevice;
    bool m_ownsDevice = false;
    QByteArray m_password;
    qint64 m_maxTotalSize = UnZip::DefaultMaxTotalSize;
    // Name order is the order extractAll visits the entries in.
    QMap<QString, UnzipEntry> m_entries;
    bool m_skipAllEncrypted = false;
    QByteArray m_inBuffer;
    QByteArray m_outBuffer;

private slots:
    void onDeviceDestroyed();

private:
    UnZip::ErrorCode readCentralDirectory();
    // Refuses archives that could write more than they hold or something else than they list:
    // data ranges that overlap, local names that differ from the directory's, names with NUL
    // bytes, two entries for one path, a total beyond the cap.
    UnZip::ErrorCode checkEntries(const QList<UnzipEntry>& entries, qint64 directoryOffset);
    // Where the entry's data starts, after checking its local header; -1 with *error set.
    qint64 dataOffset(const UnzipEntry& entry, UnZip::ErrorCode* error);
    // The path below dirName an entry may be written to; empty when its name could escape it.
    QString safeRelativePath(const UnzipEntry& entry, UnZip::ExtractionOptions options) const;
    bool createParentDirectory(const QString& dirName, const QString& filePath,
                               UnZip::ErrorCode* error) const;
};
