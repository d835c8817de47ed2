#include "document/VelmoraDocument.h"

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVariantReader.h"
#include "StreamableVersionException.h"
#include "device/VelmoraDriverCommRequest.h"
#include "stream/VelmoraRequestDispatcher.h"

#include <memory>

namespace {

QString unexpectedHeader()
{
    return QStringLiteral(
        "Unexpected file header. The file is corrupted or not a configuration file.");
}

void requireIntact(QDataStream& in)
{
    if (in.status() != QDataStream::Ok)
        throw StreamableUnexpectedContentsException(StreamableVariantReader::damagedMessage());
}

// The header is a QString in Qt's stream encoding. Read it by hand: Qt's own reader allocates
// from the length field before looking at the data, and a file's first bytes are anybody's.
QString readHeader(QDataStream& in)
{
    quint32 byteLength = 0;
    in >> byteLength;
    const int expected = VelmoraDocument::headerString().size() * 2;
    if (in.status() != QDataStream::Ok || byteLength != quint32(expected))
        throw StreamableUnexpectedContentsException(unexpectedHeader());
    QByteArray bytes(expected, Qt::Uninitialized);
    if (in.readRawData(bytes.data(), expected) != expected)
        throw StreamableUnexpectedContentsException(unexpectedHeader());
    QString header(expected / 2, Qt::Uninitialized);
    for (int i = 0; i < header.size(); ++i)
        header[i] = QChar(ushort(uchar(bytes[2 * i]) << 8 | uchar(bytes[2 * i + 1])));
    return header;
}

} // namespace

VelmoraDocument::VelmoraDocument(QObject* parent)
    : QObject(parent)
{
}

VelmoraDocument::~VelmoraDocument() = default;

void VelmoraDocument::write(QDataStream& out) const
{
    out << headerString() << FormatVersion;
    m_inputInterface.write(out);
    m_voltageRange.write(out);
    m_analogMux.write(out);
    m_sampling.write(out);
    m_pwm.write(out);
    m_dac.write(out);
    m_plotSettings.write(out);
}

void VelmoraDocument::read(QDataStream& in)
{
    if (readHeader(in) != headerString())
        throw StreamableUnexpectedContentsException(unexpectedHeader());
    qint32 version = 0;
    in >> version;
    requireIntact(in);
    if (version != FormatVersion)
        throw StreamableVersionException(QStringLiteral("src\\VelmoraDocument"), 171, version);

    // Each block checks its own version; the status check after it catches a file that ends
    // early or is damaged inside the block.
    m_inputInterface.read(in);
    requireIntact(in);
    m_voltageRange.read(in);
    requireIntact(in);
    m_analogMux.read(in);
    requireIntact(in);
    m_sampling.read(in);
    requireIntact(in);
    m_pwm.read(in);
    requireIntact(in);
    m_dac.read(in);
    requireIntact(in);
    m_plotSettings.read(in);
    requireIntact(in);
}

void VelmoraDocument::assign(const VelmoraDocument& other)
{
    m_globalSettings.assign(other.m_globalSettings);
    m_plotSettings.assign(other.m_plotSettings);
    m_inputInterface.assign(other.m_inputInterface);
    m_voltageRange.assign(other.m_voltageRange);
    m_sampling.assign(other.m_sampling);
    m_analogMux.assign(other.m_analogMux);
    m_pwm.assign(other.m_pwm);
    m_dac.assign(other.m_dac);
}

QVector<std::shared_ptr<VelmoraDriverCommRequest>> VelmoraDocument::uploadRequests() const
{
    using R = VelmoraDriverCommRequest;
    const QPair<int, QByteArray> writes[] = {
        {R::WriteInputInterface, m_inputInterface.toBytes()},
        {R::WriteAnalogVoltageRange, m_voltageRange.toBytes()},
        {R::WriteAnalogMux, m_analogMux.toBytes()},
        {R::WritePwm, m_pwm.toBytes()},
        {R::WriteDac, m_dac.toBytes()},
    };
    QVector<std::shared_ptr<VelmoraDriverCommRequest>> requests;
    for (const auto& write : writes) {
        auto request = std::make_shared<R>(write.first);
        request->setData(write.second);
        requests.append(request);
    }
    return requests;
}

QVector<int> VelmoraDocument::readBackInstructions()
{
    using R = VelmoraDriverCommRequest;
    return {R::ReadDac,       R::ReadPwm,
            R::ReadAnalogMux, R::ReadInputInterface,
            R::ReadSampling,  R::ReadAnalogVoltageRange,
            R::ReadUserData,  R::ReadExtModules};
}

void VelmoraDocument::upload(VelmoraRequestDispatcher& dispatcher)
{
    // No originator: a write is never held back as a duplicate.
    for (const auto& request : uploadRequests())
        dispatcher.send(request, nullptr, QString());
    readBack(dispatcher);
}

void VelmoraDocument::readBack(VelmoraRequestDispatcher& dispatcher)
{
    for (const int instruction : readBackInstructions())
        dispatcher.send(std::make_shared<VelmoraDriverCommRequest>(instruction), this, QString());
}
