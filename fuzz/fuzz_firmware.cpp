// Hex image text, firmware package bytes and product signature pages into their readers: nothing
// may crash, assert, read out of bounds or allocate from an unchecked length.

#include "firmware/BootloaderCrypto.h"
#include "firmware/BootloaderHexData.h"
#include "firmware/FirmwarePackageReader.h"
#include "firmware/ProductSignature.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(silence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    const BootloaderHexData image(bytes);
    const int pages = image.pageCount(256);
    for (int i = 0; i < pages && i < 300; ++i)
        (void)image.page(256, i);
    (void)image.page(7, 3);
    (void)image.matches(bytes);
    (void)image.writeRefusal(256);

    FirmwarePackage package;
    if (readFirmwarePackage(bytes, &package).isSuccess()) {
        const BootloaderHexData packaged(package.imageText);
        (void)packaged.pageCount(256);
    }
    (void)readFirmwarePackage(firmwarePackageFromFileBytes(bytes), &package);

    BootloaderCrypto crypto = BootloaderCrypto::withPackageKey();
    (void)crypto.decryptToByteArray(bytes);
    (void)BootloaderCrypto::boundedUncompress(bytes);

    (void)ProductSignature::fromPage(bytes);
    return 0;
}
