#pragma once

#include <QObject>

// Something a UISignalRelay does after emitting its signal, besides the signal's connections.
class UISignalRelayCall : public QObject
{
    Q_OBJECT

public:
    explicit UISignalRelayCall(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

    virtual void invoke() = 0;
};
