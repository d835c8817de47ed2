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

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// Whether a value read from a file can stand where the block keeps reference. Numbers may have
// any numeric type and may be text (a line edit stores its text; the blocks parse it); a flag
// may be a number; a list must be a list of the same length whose items fit.
bool fits(const QVariant& value, const QVariant& reference)
{
    if (!value.isValid())
        return false;
    const int type = reference.userType();
    if (type == QMetaType::QVariantList) {
        if (value.userType() != QMetaType::QVariantList)
            return false;
        const QVariantList items = value.toList();
        const QVariantList referenceItems = reference.toList();
        if (items.size() != referenceItems.size())
            return false;
        for (int i = 0; i < items.size(); ++i) {
            if (!fits(items.at(i), referenceItems.at(i)))
                return false;
        }
        return true;
    }
    if (type == QMetaType::Bool)
        return value.userType() == QMetaType::Bool || isNumber(value);
    if (isNumber(reference))
        return isNumber(value) || value.userType() == QMetaType::QString;
    return value.userType() == type;
}

// A block read from a file must hold every key of a fresh block, each with a value that fits.
template <class Traits>
void requireComplete(const Properties<Traits>& read, const Properties<Traits>& fresh)
{
    const auto& values = read.values();
    const auto& expected = fresh.values();
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const auto found = values.constFind(it.key());
        if (found == values.cend() || !fits(found.value(), it.value()))
            throw StreamableUnexpectedContentsException(StreamableVariantReader::damagedMessage());
    }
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
    // early or is damaged inside the block, the comparison with a fresh block one that is
    // well-formed but lacks keys or holds values of the wrong shape.
    m_inputInterface.read(in);
    requireIntact(in);
    requireComplete(m_inputInterface, VelmoraDriverInputInterface());
    m_voltageRange.read(in);
    requireIntact(in);
    requireComplete(m_voltageRange, VelmoraDriverAnalogVoltageRange());
    m_analogMux.read(in);
    requireIntact(in);
    requireComplete(m_analogMux, VelmoraDriverAnalogMUX());
    m_sampling.read(in);
    requireIntact(in);
    requireComplete(m_sampling, VelmoraDriverSampling());
    m_pwm.read(in);
    requireIntact(in);
    requireComplete(m_pwm, VelmoraDriverPWM());
    m_dac.read(in);
    requireIntact(in);
    requireComplete(m_dac, VelmoraDriverDAC());
    m_plotSettings.read(in);
    requireIntact(in);
    requireComplete(m_plotSettings, VelmoraPlotSettings());
}

void VelmoraDocument::assign(const VelmoraDocument& other)
{
    m_globalSettings.assign(other.m_globalSettings);
    assignConfiguration(other);
}

void VelmoraDocument::assignConfiguration(const VelmoraDocument& other)
{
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

USBResult VelmoraDocument::upload(VelmoraRequestDispatcher& dispatcher, QObject* writeOriginator)
{
    // No originator, or one of this upload only: a write is never held back as a duplicate.
    for (const auto& request : uploadRequests()) {
        const USBResult result = dispatcher.send(request, writeOriginator, QString());
        if (!result.isSuccess() && !result.isWarning())
            return result;
    }
    // The instrument learns a sampling only with a start: it still holds its last run's, which
    // would replace the one just loaded.
    return readBack(dispatcher, WithoutSampling);
}

USBResult VelmoraDocument::readBack(VelmoraRequestDispatcher& dispatcher, ReadBackScope scope)
{
    for (const int instruction : readBackInstructions()) {
        if (scope == WithoutSampling && instruction == VelmoraDriverCommRequest::ReadSampling)
            continue;
        const USBResult result = dispatcher.send(
            std::make_shared<VelmoraDriverCommRequest>(instruction), this, QString());
        if (!result.isSuccess() && !result.isWarning())
            return result;
    }
    return USBResult();
}
