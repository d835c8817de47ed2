#pragma once

#include "StreamableUnexpectedContentsException.h"

#include <QDataStream>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

// Reads QVariant values and int-keyed QVariant maps in exactly the encoding that QDataStream
// writes, for data from outside (configuration files). Qt's own readers reserve memory from the
// element count of a list before reading any element and recurse without limit, so a few hostile
// bytes can exhaust memory or the stack. This reader allocates only for elements it has read,
// limits nesting, accepts only value types that a configuration holds, and throws
// StreamableUnexpectedContentsException at the first damaged, short or unexpected part.
class StreamableVariantReader
{
public:
    // Deeper nesting than any configuration value uses; stops stack exhaustion by nested lists.
    static constexpr int MaxNesting = 16;

    static QString damagedMessage()
    {
        return QStringLiteral("The configuration file is damaged or incomplete.");
    }

    static QMap<int, QVariant> readIntMap(QDataStream& in)
    {
        if (in.version() < QDataStream::Qt_5_0)
            return readIntMapWithQt(in);
        QMap<int, QVariant> map;
        const quint32 count = readCount(in);
        for (quint32 i = 0; i < count; ++i) {
            qint32 key = 0;
            in >> key;
            requireOk(in);
            // A repeated key replaces the earlier value instead of making the map a multi-map.
            map.insert(key, readVariant(in));
        }
        return map;
    }

    static QVariant readVariant(QDataStream& in, int nesting = 0)
    {
        if (in.version() < QDataStream::Qt_5_0) {
            // Older encodings number the types differently; only the program itself selects them.
            QVariant value;
            in >> value;
            requireOk(in);
            return value;
        }
        quint32 typeId = 0;
        qint8 isNull = 0;
        in >> typeId >> isNull;
        requireOk(in);
        if (typeId == QMetaType::UnknownType)
            return QVariant();
        if (nesting >= MaxNesting)
            throw StreamableUnexpectedContentsException(damagedMessage());
        // A type no configuration holds means the bytes are not what was written.
        if (!isSupportedType(typeId))
            throw StreamableUnexpectedContentsException(damagedMessage());

        // Constructed the way QVariant::load does it, so that the null flag survives a round trip.
        QVariant value = isNull ? QVariant(static_cast<QVariant::Type>(typeId))
                                : QVariant(static_cast<int>(typeId), nullptr);
        switch (typeId) {
        case QMetaType::QVariantList: {
            QVariantList list;
            const quint32 count = readCount(in);
            for (quint32 i = 0; i < count; ++i)
                list.append(readVariant(in, nesting + 1));
            *static_cast<QVariantList*>(value.data()) = list;
            break;
        }
        case QMetaType::QStringList: {
            QStringList list;
            const quint32 count = readCount(in);
            for (quint32 i = 0; i < count; ++i) {
                QString text;
                in >> text;
                requireOk(in);
                list.append(text);
            }
            *static_cast<QStringList*>(value.data()) = list;
            break;
        }
        case QMetaType::QVariantMap: {
            QVariantMap map;
            const quint32 count = readCount(in);
            for (quint32 i = 0; i < count; ++i) {
                QString key;
                in >> key;
                requireOk(in);
                map.insert(key, readVariant(in, nesting + 1));
            }
            *static_cast<QVariantMap*>(value.data()) = map;
            break;
        }
        default:
            // Fixed-size values, and strings and byte arrays, which Qt reads in bounded chunks.
            if (!QMetaType::load(in, static_cast<int>(typeId), value.data()))
                throw StreamableUnexpectedContentsException(damagedMessage());
            requireOk(in);
            break;
        }
        return value;
    }

private:
    static bool isSupportedType(quint32 typeId)
    {
        switch (typeId) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::QChar:
        case QMetaType::QString:
        case QMetaType::QByteArray:
        case QMetaType::QDate:
        case QMetaType::QTime:
        case QMetaType::QDateTime:
        case QMetaType::QPoint:
        case QMetaType::QPointF:
        case QMetaType::QSize:
        case QMetaType::QSizeF:
        case QMetaType::QRect:
        case QMetaType::QRectF:
        case QMetaType::QLine:
        case QMetaType::QLineF:
        case QMetaType::QUuid:
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
        case QMetaType::QVariantMap:
            return true;
        default:
            return false;
        }
    }

    static void requireOk(const QDataStream& in)
    {
        if (in.status() != QDataStream::Ok)
            throw StreamableUnexpectedContentsException(damagedMessage());
    }

    // The count is only a loop bound: nothing is allocated from it.
    static quint32 readCount(QDataStream& in)
    {
        quint32 count = 0;
        in >> count;
        requireOk(in);
        return count;
    }

    static QMap<int, QVariant> readIntMapWithQt(QDataStream& in)
    {
        QMap<int, QVariant> read;
        in >> read;
        requireOk(in);
        // Qt inserts every entry as a multi-map entry. Of equal keys the newest comes first; keep
        // that one, as value() would.
        QMap<int, QVariant> map;
        for (auto it = read.cbegin(); it != read.cend(); ++it) {
            if (!map.contains(it.key()))
                map.insert(it.key(), it.value());
        }
        return map;
    }
};
