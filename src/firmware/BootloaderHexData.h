#pragma once

#include "firmware/BootloaderIData.h"

#include <QByteArray>
#include <QString>

// The image text of a firmware package (hex records) as a flat byte image: byte k at
// address k, 0xFF in the gaps. Data records are placed at their offset plus the base of the last
// extended segment or linear address record; every record's checksum must match, and a byte
// beyond the flash makes the image invalid instead of landing somewhere else.
class BootloaderHexData : public BootloaderIData
{
public:
    // The instrument's flash: 256 pages of 256 bytes.
    static constexpr int FlashSize = 0x10000;

    explicit BootloaderHexData(const QByteArray& imageText);
    ~BootloaderHexData() override;

    bool isValid() const override;
    QString errorString() const override;
    int pageCount(int pageSize) const override;
    QByteArray page(int pageSize, int index) const override;
    bool matches(const QByteArray& readBack) const override;

    // The flat image (byte k at address k).
    const QByteArray& data() const { return m_data; }

private:
    void parse(const QByteArray& imageText);
    void store(int address, char byte);
    void fail(const QString& message, int row);

    QByteArray m_data;
    bool m_valid = true;
    QString m_errorString;
};
