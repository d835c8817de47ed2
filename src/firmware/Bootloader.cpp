/*
 * Runs the bootloader's request sequences through a USBDriver: each sequence builds
 * BootloaderCommRequest objects for the target chosen at construction, sends them one at a time
 * and returns the first failed result. Reading the page size comes first in the signature and
 * write sequences, because it fixes how many bytes ReadBuffer expects and how an image is cut into
 * pages. Writing an image clears memory, programs page 0, clears again and then programs every
 * page while reporting progress.
 */
#include "firmware/Bootloader.h"

#include "firmware/BootloaderIData.h"
#include "firmware/FirmwarePackageReader.h"
#include "usb/USBDriver.h"

const char Bootloader::UnlockKey[] = "3f9c2b71-5d8e-4a06-b7c4-1e2f90a6d358";

namespace {

USBResult failure(const QString& message)
{
    return USBResult(message, USBResult::Failure);
}

USBResult corruptData()
{
    return failure(QStringLiteral("Data from device is corrupt"));
}

USBResult invalidPageSize(int pageSize)
{
    return failure(QStringLiteral("The device reported an invalid page size (%1).").arg(pageSize));
}

} // namespace

// Only the two named targets have rows in the command table; any other value would give command
// byte 0 on every request.
Bootloader::Bootloader(BootloaderTarget target)
    : m_target(target)
{
    Q_ASSERT_X(target == BootloaderTarget::BootloaderMode ||
                   target == BootloaderTarget::ApplicationMode,
               "src\\Bootloader", "unknown target");
}

std::shared_ptr<BootloaderCommRequest> Bootloader::request(BootloaderAction action,
                                                           int argument) const
{
    return std::make_shared<BootloaderCommRequest>(m_target, action, argument);
}

USBResult Bootloader::readPageSize(USBDriver& driver, int* pageSize) const
{
    // The request object keeps the reply, so the page size is taken from it after sendRequest
    // returns.
    auto getPageSize = request(BootloaderAction::GetPageSize);
    const USBResult result = driver.sendRequest(getPageSize);
    if (!result.isSuccess())
        return result;
    *pageSize = getPageSize->pageSize();
    // Both protocols deliver exactly the expected two bytes; anything else is not a page size.
    if (*pageSize < 0)
        return corruptData();
    return USBResult();
}

USBResult Bootloader::readSignature(USBDriver& driver, ProductSignature* signature) const
{
    // The caller's record is reset first, so every early return below leaves a default record
    // behind.
    ProductSignature parsed;
    if (signature)
        *signature = parsed;

    int pageSize = 0;
    USBResult result = readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return result;
    result = driver.sendRequest(request(BootloaderAction::LoadSignature));
    if (!result.isSuccess())
        return result;
    // ReadBuffer takes the page size as its argument and so expects that many bytes plus two more;
    // for example, a page size of 128 expects a 130-byte reply.
    auto readBuffer = request(BootloaderAction::ReadBuffer, pageSize);
    result = driver.sendRequest(readBuffer);
    if (!result.isSuccess())
        return result;
    // isPageDataValid refuses a reply of the wrong length, one without the two trailing 0xFF
    // bytes, and a zero page size.
    if (!readBuffer->isPageDataValid())
        return corruptData();

    parsed = ProductSignature::fromPage(readBuffer->receivedData());
    if (signature)
        *signature = parsed;
    return USBResult();
}

USBResult Bootloader::enterBootloader(USBDriver& driver, bool withKey) const
{
    if (withKey) {
        auto unlock = request(BootloaderAction::Unlock);
        // The key goes out as one byte per character, with no terminating zero.
        const QString key = QString::fromLatin1(UnlockKey);
        QByteArray bytes(key.size(), '\0');
        for (int i = 0; i < key.size(); ++i) {
            const ushort c = key.at(i).unicode();
            bytes[i] = c > 0xFF ? '\0' : char(c);
        }
        unlock->setData(bytes);
        const USBResult result = driver.sendRequest(unlock);
        if (!result.isSuccess())
            return result;
    }
    // Without a key only EnterBootloader is sent; with one, a failed Unlock returns before
    // EnterBootloader is sent.
    return driver.sendRequest(request(BootloaderAction::EnterBootloader));
}

USBResult Bootloader::exitBootloader(USBDriver& driver) const
{
    return driver.sendRequest(request(BootloaderAction::ExitBootloader));
}

USBResult Bootloader::writeImage(USBDriver& driver, const BootloaderIData& image,
                                 const Progress& progress) const
{
    // Checked before the first Clear: a refused image leaves the instrument's firmware intact. An
    // image that did not parse needs no page size to be refused.
    if (!image.isValid())
        return failure(image.writeRefusal(0));
    int pageSize = 0;
    USBResult result = readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return result;
    // A valid image can still be refused once the real page size is known, such as one with more
    // pages than the page index addresses.
    const QString refusal = image.writeRefusal(pageSize);
    if (!refusal.isEmpty())
        return failure(refusal);
    const int pages = image.pageCount(pageSize);

    // Each page takes three requests: SetPage with the low byte of the index as its only data
    // byte, WriteBuffer with that page's bytes, then ProgramPage. The first of them to fail is
    // returned.
    auto writePage = [&](int index) {
        auto setPage = request(BootloaderAction::SetPage);
        setPage->setData(QByteArray(1, char(index & 0xFF)));
        USBResult step = driver.sendRequest(setPage);
        if (!step.isSuccess())
            return step;
        auto writeBuffer = request(BootloaderAction::WriteBuffer);
        writeBuffer->setData(image.page(pageSize, index));
        step = driver.sendRequest(writeBuffer);
        if (!step.isSuccess())
            return step;
        return driver.sendRequest(request(BootloaderAction::ProgramPage));
    };

    // Page 0 is programmed between two Clear requests before the full run; the loop then programs
    // page 0 again along with the rest.
    result = driver.sendRequest(request(BootloaderAction::Clear));
    if (!result.isSuccess())
        return result;
    result = writePage(0);
    if (!result.isSuccess())
        return result;
    result = driver.sendRequest(request(BootloaderAction::Clear));
    if (!result.isSuccess())
        return result;
    // Progress reports (0, pages) once the second Clear succeeded, then (i + 1, pages) after each
    // page; an image of 3 pages gives (0,3), (1,3), (2,3), (3,3).
    if (progress)
        progress(0, pages);
    for (int i = 0; i < pages; ++i) {
        result = writePage(i);
        if (!result.isSuccess())
            return result;
        if (progress)
            progress(i + 1, pages);
    }
    return USBResult();
}

USBResult Bootloader::writeSignature(USBDriver& driver, const ProductSignature& signature) const
{
    int pageSize = 0;
    USBResult result = readPageSize(driver, &pageSize);
    if (!result.isSuccess())
        return result;
    // The record would not fit: writing part of it would leave a broken signature.
    if (pageSize < ProductSignature::ContentsSize)
        return invalidPageSize(pageSize);

    auto writeBuffer = request(BootloaderAction::WriteBuffer);
    // The record is laid out for the page size the device reported, and StoreSignature is sent
    // only if this buffer write succeeded.
    writeBuffer->setData(signature.toPage(pageSize));
    result = driver.sendRequest(writeBuffer);
    if (!result.isSuccess())
        return result;
    return driver.sendRequest(request(BootloaderAction::StoreSignature));
}

USBResult Bootloader::readFirmwarePackage(const QByteArray& packageBytes, FirmwarePackage* package)
{
    // The leading :: calls the free function of the same name, not this static member.
    return ::readFirmwarePackage(packageBytes, package);
}
