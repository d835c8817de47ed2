#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class QIODevice;
class UnzipPrivate;

// Reads zip archives (stored and deflated entries, traditional PKWARE encryption) and extracts one
// entry or all of them into a directory. Only what the update archives need: no ZIP64, no other
// compression methods, no strong encryption.
//
// Extraction never writes outside the target directory: an entry whose name is absolute, holds a
// ".." component or resolves (through links) outside the target is refused as a corrupted archive.
// An entry never inflates past its declared size, and an entry that fails (CRC mismatch, damaged
// data, write error) leaves no output file behind. Opening refuses (Corrupted) an archive whose
// entries share data, whose local headers name other files than its directory, whose names hold
// a NUL byte or name one path twice (after turning "\" into "/" and dropping "." parts), or whose
// entries together would extract more than maxTotalSize().
class UnZip
{
    Q_DECLARE_TR_FUNCTIONS(UnZip)

public:
    enum ErrorCode {
        Ok = 0,
        ZlibInit = 1,
        ZlibError = 2,
        OpenFailed = 3,
        PartiallyCorrupted = 4,
        Corrupted = 5,
        WrongPassword = 6,
        NoOpenArchive = 7,
        FileNotFound = 8,
        ReadFailed = 9,
        WriteFailed = 10,
        SeekFailed = 11,
        CreateDirFailed = 12,
        InvalidDevice = 13,
        InvalidArchive = 14,
        HeaderConsistencyError = 15,
        // Steer extractAll: skip this entry / skip every encrypted entry from now on.
        Skip = 16,
        SkipAll = 17
    };

    enum ExtractionOption {
        // Write each entry at its relative path below the target, creating directories.
        ExtractPaths = 1,
        // Write every entry directly into the target, dropping its directories.
        SkipPaths = 2
    };
    Q_DECLARE_FLAGS(ExtractionOptions, ExtractionOption)

    // What one archive may extract at most unless told otherwise.
    static constexpr qint64 DefaultMaxTotalSize = 256 * 1024 * 1024;

    UnZip();
    ~UnZip();
    UnZip(const UnZip&) = delete;
    UnZip& operator=(const UnZip&) = delete;

    // Opens a file, or a device that the caller owns and keeps alive while the archive is open.
    ErrorCode openArchive(const QString& fileName);
    ErrorCode openArchive(QIODevice* device);
    void closeArchive();
    bool isOpen() const;

    void setPassword(const QString& password);
    // Applies to archives opened afterwards.
    void setMaxTotalSize(qint64 bytes);
    qint64 maxTotalSize() const;

    // Entry names in the order extractAll visits them.
    QStringList fileList() const;
    bool contains(const QString& entryName) const;

    ErrorCode extractFile(const QString& entryName, const QString& dirName,
                          ExtractionOptions options = ExtractPaths);
    ErrorCode extractAll(const QString& dirName, ExtractionOptions options = ExtractPaths);

    static QString formatError(int code);

private:
    UnzipPrivate* d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(UnZip::ExtractionOptions)
