// Zip archives into the archive reader and update information (plain and compressed) into its
// parser: nothing may crash, assert, read out of bounds, write outside the target folder, inflate
// past an entry's size or the archive's cap, or inflate compressed information past its bound.

#include "update/PackageRepository.h"
#include "update/PackageUpdateDownloader.h"
#include "update/UnZip.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

std::unique_ptr<QTemporaryDir> target;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(silence);
    target = std::make_unique<QTemporaryDir>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    PackageUpdaterResult result;
    (void)PackageUpdateDownloader::parseInformation(bytes, &result);
    const QByteArray text = PackageRepository::uncompressInformation(bytes);
    if (!text.isEmpty())
        (void)PackageUpdateDownloader::parseInformation(text, &result);

    QBuffer buffer(&bytes);
    UnZip archive;
    // Small enough that every input extracts quickly; the cap itself is under test.
    archive.setMaxTotalSize(8 * 1024 * 1024);
    if (archive.openArchive(&buffer) == UnZip::Ok || archive.isOpen()) {
        archive.setPassword(QStringLiteral("Kq7R2mW9xB4tL8s"));
        const QString out = target->filePath(QStringLiteral("out"));
        (void)archive.extractAll(out);
        QDir(out).removeRecursively();
    }
    archive.closeArchive();
    return 0;
}
