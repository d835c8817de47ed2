#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The record that the instrument's bus test sends back: a result word and a short text. Only
// written to the debug log.
class VelmoraDriverEBITest
{
public:
    static constexpr int ByteCount = 24;
    static constexpr int TextByteCount = 20;

    VelmoraDriverEBITest() = default;
    VelmoraDriverEBITest(quint32 result, const QByteArray& textBytes);

    // Decodes an instrument reply; nothing when it does not have the record's length.
    static std::optional<VelmoraDriverEBITest> fromBytes(const QByteArray& data);
    // The reply layout; the text is cut or padded with zeros to its 20 bytes.
    QByteArray toBytes() const;

    quint32 result() const { return m_result; }
    // The raw 20 bytes of the text field.
    QByteArray textBytes() const { return m_textBytes; }
    // The text up to its first zero byte, one character per byte (Latin-1), so that toLatin1()
    // gives the instrument's bytes back.
    QString text() const;

private:
    quint32 m_result = 0;
    QByteArray m_textBytes = QByteArray(TextByteCount, '\0');
};
