#include "ui/UISignalRelay.h"

#include "ui/UISignalRelayCall.h"

UISignalRelay::UISignalRelay(QObject* parent)
    : QObject(parent)
{
}

void UISignalRelay::addCall(UISignalRelayCall* call)
{
    if (!call)
        return;
    call->setParent(this);
    m_calls.append(call);
}

void UISignalRelay::slot()
{
    if (signalsBlocked())
        return;
    // A receiver may delete this relay or one of its calls (closing the widget, say).
    const QPointer<UISignalRelay> self(this);
    emit signal();
    if (!self)
        return;
    const QList<QPointer<UISignalRelayCall>> calls = m_calls;
    for (const QPointer<UISignalRelayCall>& call : calls) {
        if (!self)
            return;
        if (call)
            call->invoke();
    }
}
