#pragma once

#include "Properties.h"
#include "device/VelmoraDriverIBlockObserver.h"

#include <QDebug>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// Type and value; doubles in full precision, so that 1.2345 and 1.2344999 differ.
inline QString dumpVariant(const QVariant& value)
{
    if (value.userType() == QMetaType::Double)
        return QStringLiteral("QVariant(double, %1)").arg(value.toDouble(), 0, 'g', 17);
    QString text;
    QDebug(&text).nospace() << value;
    return text;
}

// One line per value: key, type and value, so that a comparison shows which key differs and also
// catches a value stored with the wrong type (an int where a double belongs changes the file).
inline QString dumpValues(const QMap<int, QVariant>& values)
{
    QString text;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text += QString::number(it.key()) + "=" + dumpVariant(it.value()) + "\n";
    return text;
}

// Writes every notification it gets into a shared log, in the order they arrive.
template <class Traits> class RecordingChangeObserver : public Properties<Traits>::IChangeObserver
{
public:
    RecordingChangeObserver(QStringList* pLog, const QString& name)
        : m_pLog(pLog)
        , m_name(name)
    {
    }

    void propertyChanged(int key, const QVariant& value) override
    {
        m_pLog->append(
            QStringLiteral("%1 changed %2 %3").arg(m_name).arg(key).arg(dumpVariant(value)));
        if (m_onChanged)
            m_onChanged(key);
    }
    void propertyAdjusted(int key, const QString& message) override
    {
        m_pLog->append(QStringLiteral("%1 adjusted %2 %3").arg(m_name).arg(key).arg(message));
    }
    void propertiesDestroyed(Properties<Traits>* container) override
    {
        m_pLog->append(QStringLiteral("%1 destroyed").arg(m_name));
        m_pDestroyed = container;
    }

    // Runs inside propertyChanged, after the entry is logged.
    std::function<void(int key)> m_onChanged;
    Properties<Traits>* m_pDestroyed = nullptr;

private:
    QStringList* m_pLog;
    QString m_name;
};

template <class Block> class RecordingBlockObserver : public VelmoraDriverIBlockObserver<Block>
{
public:
    RecordingBlockObserver(QStringList* pLog, const QString& name)
        : m_pLog(pLog)
        , m_name(name)
    {
    }

    void blockChanged(Block* block) override
    {
        m_pLog->append(QStringLiteral("%1 blockChanged").arg(m_name));
        m_pChanged = block;
    }
    void blockDestroyed(Block* block) override
    {
        m_pLog->append(QStringLiteral("%1 blockDestroyed").arg(m_name));
        m_pDestroyed = block;
    }

    Block* m_pChanged = nullptr;
    Block* m_pDestroyed = nullptr;

private:
    QStringList* m_pLog;
    QString m_name;
};
