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
    // One document for all inputs, set back to a fresh one's configuration before each: building
    // a document (its global settings read from the settings store, the calibration tables of its
    // user data) costs many times the reading and is not what is under test.
    static const VelmoraDocument fresh;
    static VelmoraDocument document;
    document.assignConfiguration(fresh);
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QDataStream in(bytes);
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
