#pragma once

#include "StreamableUnexpectedContentsException.h"
#include "StreamableVariantReader.h"
#include "StreamableVersionException.h"

#include <QDataStream>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>

#include <cmath>
#include <limits>

// Truncates toward zero like a cast, but total: NaN gives 0 and values beyond the int range give
// its nearest end, where a plain cast would be undefined.
inline int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

namespace PropertiesDetail {
// Users type thousands apart ("1 000"), and some locales group digits with a no-break space.
inline QString withoutSpaces(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            result.append(c);
    }
    return result;
}
} // namespace PropertiesDetail

// The integer that a stored value stands for when it goes to the instrument: a string is parsed
// with the default locale after removing its spaces (0 if that fails), anything else is taken as a
// number and truncated toward zero. Callers keep the low 8 or 16 bits their field has room for.
inline int propertyToInt(const QVariant& value)
{
    if (value.userType() == QMetaType::QString) {
        bool ok = false;
        const int parsed = QLocale().toInt(PropertiesDetail::withoutSpaces(value.toString()), &ok);
        return ok ? parsed : 0;
    }
    return truncateToInt(value.toDouble());
}

// The companion of propertyToInt for values with a fraction (voltages).
inline double propertyToDouble(const QVariant& value)
{
    if (value.userType() == QMetaType::QString) {
        bool ok = false;
        const double parsed =
            QLocale().toDouble(PropertiesDetail::withoutSpaces(value.toString()), &ok);
        return ok ? parsed : 0.0;
    }
    return value.toDouble();
}

// A keyed set of configuration values that tells its observers about every write and serialises
// itself with a format version. Traits names the key set; it carries no data.
template <class Traits> class Properties
{
public:
    class IChangeObserver
    {
    public:
        virtual ~IChangeObserver() = default;
        // Called for every write, also when the value did not change.
        virtual void propertyChanged(int key, const QVariant& value) = 0;
        // validate() had to correct the value of key; message tells the user why.
        virtual void propertyAdjusted(int key, const QString& message) = 0;
        virtual void propertiesDestroyed(Properties* container) = 0;
    };

    using ValueMap = QMap<int, QVariant>;
    // (message, key), one for each value that validate() corrected.
    using Adjustments = QList<QPair<QString, int>>;

    static constexpr qint32 FormatVersion = 1;

    Properties() = default;
    // A copy takes the values only: observers stay registered with the object they chose.
    Properties(const Properties& other)
        : m_values(other.m_values)
    {
    }
    // Replacing all values goes through assign(), which notifies.
    Properties& operator=(const Properties&) = delete;

    virtual ~Properties()
    {
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers) {
            if (m_observers.contains(observer))
                observer->propertiesDestroyed(this);
        }
    }

    virtual Adjustments validate() { return Adjustments(); }

    virtual void write(QDataStream& out) const { out << FormatVersion << m_values; }

    // Replaces all values by those in the stream, without notifying. Damaged or short data throws
    // StreamableUnexpectedContentsException and leaves the values as they were.
    virtual void read(QDataStream& in)
    {
        qint32 version = 0;
        in >> version;
        if (in.status() != QDataStream::Ok)
            throw StreamableUnexpectedContentsException(StreamableVariantReader::damagedMessage());
        if (version != FormatVersion)
            throw StreamableVersionException(
                QStringLiteral("..\\..\\utils\\core\\include\\Properties"), 112, version);
        m_values = StreamableVariantReader::readIntMap(in);
    }

    // An absent key gives an invalid QVariant; nothing is inserted.
    QVariant value(int key) const { return m_values.value(key); }

    void setValue(int key, const QVariant& value)
    {
        m_values.insert(key, value);
        notifyChanged(key, value);
        propertySet(key, false);
    }

    // Takes all values of other. Every key that either side had is notified; a key that only this
    // side had is kept with an invalid value, so that whoever shows it learns that it is gone.
    void assign(const Properties& other)
    {
        QList<int> keys = m_values.keys();
        for (auto it = other.m_values.cbegin(); it != other.m_values.cend(); ++it) {
            if (!m_values.contains(it.key()))
                keys.append(it.key());
        }
        m_values = other.m_values;
        for (int key : qAsConst(keys)) {
            const QVariant value = m_values[key];
            notifyChanged(key, value);
            propertySet(key, true);
        }
    }

    const ValueMap& values() const { return m_values; }

    // Each observer is held once and not owned.
    void addObserver(IChangeObserver* observer) { m_observers.insert(observer); }
    void removeObserver(IChangeObserver* observer) { m_observers.remove(observer); }

protected:
    // Runs after each write of key; bulk is true while assign() replaces everything.
    virtual void propertySet(int key, bool bulk) {}

    void notifyAdjusted(int key, const QString& message)
    {
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers) {
            if (m_observers.contains(observer))
                observer->propertyAdjusted(key, message);
        }
    }

    // For containers that put a version of their own in front of the values.
    static void readBlockVersion(QDataStream& in, qint32 expected, const QString& sourceFile,
                                 int line)
    {
        qint32 version = 0;
        in >> version;
        if (in.status() != QDataStream::Ok)
            throw StreamableUnexpectedContentsException(StreamableVariantReader::damagedMessage());
        if (version != expected)
            throw StreamableVersionException(sourceFile, line, version);
    }

private:
    void notifyChanged(int key, const QVariant& value)
    {
        // Observers may register or unregister during the call: walk a copy, and skip one that
        // another observer has removed meanwhile (it may be gone).
        const QSet<IChangeObserver*> observers = m_observers;
        for (IChangeObserver* observer : observers) {
            if (m_observers.contains(observer))
                observer->propertyChanged(key, value);
        }
    }

    ValueMap m_values;
    QSet<IChangeObserver*> m_observers;
};
