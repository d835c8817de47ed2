#pragma once

#include <QList>
#include <QPointer>

class QObject;

// Keeps a widget alive while a modal loop that it started (a file dialog, a message box, a
// dialog's exec()) runs. Events that arrive inside such a loop, such as the bus poll finding the
// instrument gone, may decide to delete the widget; deleted there, it would take the dialog on its
// caller's stack with it and return into a destroyed object. Whoever removes pages therefore asks
// deleteWhenIdle(): the page goes at once when nothing runs a loop on its behalf, else as soon as
// the last such loop has returned.
//
//     VelmoraModalGuard guard(this);
//     const QString name = QFileDialog::getSaveFileName(this, ...);
//     // this is still alive here, though it may have been detached meanwhile.
class VelmoraModalGuard
{
public:
    explicit VelmoraModalGuard(QObject* owner);
    ~VelmoraModalGuard();
    VelmoraModalGuard(const VelmoraModalGuard&) = delete;
    VelmoraModalGuard& operator=(const VelmoraModalGuard&) = delete;

    // True while a guard is held by object or by one of its descendants.
    static bool isBusy(const QObject* object);
    // deleteLater() now, or once every guard of object and its descendants has ended.
    static void deleteWhenIdle(QObject* object);

private:
    static void releaseIdle();

    QPointer<QObject> m_pOwner;
    static QList<VelmoraModalGuard*> s_active;
    static QList<QPointer<QObject>> s_pendingDeletes;
};
