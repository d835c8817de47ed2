#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class UISignalRelayCall;

// One kind of change of an input: widget signals go to slot(), which emits signal() and then runs
// the registered calls. Blocking the relay's signals silences both, so that a blocked relay also
// keeps a binding from writing.
class UISignalRelay : public QObject
{
    Q_OBJECT

public:
    explicit UISignalRelay(QObject* parent = nullptr);

    // The relay takes ownership of call.
    void addCall(UISignalRelayCall* call);

signals:
    void signal();

public slots:
    void slot();

private:
    QList<QPointer<UISignalRelayCall>> m_calls;
};
