#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// Builds acquisition blocks the way the instrument lays them out, from the layout rather than
// from the interpreter's code, so that a misread on one side shows.
namespace testblock {

constexpr quint8 Wide = 0x80;

struct Section {
    quint8 descriptor = 0; // channel mask, Wide for 32-bit samples
    QVector<quint32> raw;
};

inline void appendLittleEndian(QByteArray& bytes, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

// A sound block: every section holds the same number of samples.
inline QByteArray block(const QVector<Section>& sections, bool finished = false,
                        int periodIndex = 8, int averaging = 1)
{
    const int samples = sections.isEmpty() ? 0 : sections.first().raw.size();
    int words = 0;
    QByteArray area;
    for (const Section& section : sections) {
        const int width = (section.descriptor & Wide) ? 4 : 2;
        words += samples * width / 2;
        for (quint32 raw : section.raw)
            appendLittleEndian(area, raw, width);
    }
    QByteArray bytes;
    bytes.append(char(words));
    bytes.append(char(samples));
    bytes.append(char(finished ? 1 : 0));
    bytes.append(char(periodIndex));
    appendLittleEndian(bytes, quint32(averaging), 2);
    bytes.append(char(sections.size()));
    for (int i = 0; i < 4; ++i)
        bytes.append(char(i < sections.size() ? sections.at(i).descriptor : 0));
    return bytes + area;
}

// A header with any field values, followed by the given sample area.
inline QByteArray raw(int size, int samples, int sectionCount, const QByteArray& descriptors,
                      const QByteArray& area, int averaging = 1, bool finished = false)
{
    QByteArray bytes;
    bytes.append(char(size));
    bytes.append(char(samples));
    bytes.append(char(finished ? 1 : 0));
    bytes.append(char(8));
    appendLittleEndian(bytes, quint32(averaging), 2);
    bytes.append(char(sectionCount));
    bytes.append(descriptors.leftJustified(4, '\0', true));
    return bytes + area;
}

} // namespace testblock
