#include "app/VelmoraModalGuard.h"

#include <QObject>

QList<VelmoraModalGuard*> VelmoraModalGuard::s_active;
QList<QPointer<QObject>> VelmoraModalGuard::s_pendingDeletes;

VelmoraModalGuard::VelmoraModalGuard(QObject* owner)
    : m_pOwner(owner)
{
    s_active.append(this);
}

VelmoraModalGuard::~VelmoraModalGuard()
{
    s_active.removeOne(this);
    releaseIdle();
}

bool VelmoraModalGuard::isBusy(const QObject* object)
{
    if (!object)
        return false;
    for (const VelmoraModalGuard* guard : qAsConst(s_active)) {
        for (const QObject* o = guard->m_pOwner; o; o = o->parent()) {
            if (o == object)
                return true;
        }
    }
    return false;
}

void VelmoraModalGuard::deleteWhenIdle(QObject* object)
{
    if (!object)
        return;
    if (!isBusy(object)) {
        object->deleteLater();
        return;
    }
    if (!s_pendingDeletes.contains(object))
        s_pendingDeletes.append(object);
}

void VelmoraModalGuard::releaseIdle()
{
    // Called as a loop has returned: deleteLater() from here is carried out by the loop that is
    // running now, after the guarded caller has finished with its object.
    const QList<QPointer<QObject>> pending = s_pendingDeletes;
    for (const QPointer<QObject>& object : pending) {
        if (!object) {
            s_pendingDeletes.removeAll(object);
        } else if (!isBusy(object)) {
            s_pendingDeletes.removeAll(object);
            object->deleteLater();
        }
    }
}
