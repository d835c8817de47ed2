#pragma once

#include "ui/UISignalRelayCall.h"

#include <QPointer>

// Calls a member operation of a target that is not necessarily a QObject. When the target lives
// inside a QObject, that object is given as guard: once it is gone, the call does nothing.
template <class Target> class UISignalRelayMethodCall : public UISignalRelayCall
{
public:
    using Method = void (Target::*)();

    UISignalRelayMethodCall(Target* target, Method method, QObject* guard = nullptr)
        : m_pTarget(target)
        , m_method(method)
        , m_pGuard(guard)
        , m_guarded(guard != nullptr)
    {
    }

    void invoke() override
    {
        if (!m_pTarget || !m_method || (m_guarded && !m_pGuard))
            return;
        (m_pTarget->*m_method)();
    }

private:
    Target* m_pTarget;
    Method m_method;
    QPointer<QObject> m_pGuard;
    bool m_guarded;
};
