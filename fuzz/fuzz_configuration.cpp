// Configuration file bytes into the document reader: a damaged or hostile file is rejected with
// an exception, never a crash, an assertion or an allocation from an unchecked length.

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVersionException.h"
#include "document/VelmoraDocument.h"

#include <QDataStream>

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
    QDataStream in(bytes);
    VelmoraDocument document;
    try {
        in >> document;
        // What was accepted must also encode without trouble.
        (void)document.inputInterface().toBytes();
        (void)document.sampling().toBytes();
        (void)document.dac().toBytes();
        (void)document.pwm().toBytes();
    } catch (const StreamableVersionException&) {
    } catch (const StreamableUnexpectedContentsException&) {
    }
    return 0;
}
