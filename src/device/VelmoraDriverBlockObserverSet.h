#pragma once

#include "device/VelmoraDriverIBlockObserver.h"

#include <QSet>

// The block-level observers of one device block (not owned, each held once).
template <class Block> class VelmoraDriverBlockObserverSet
{
public:
    using IObserver = VelmoraDriverIBlockObserver<Block>;

    VelmoraDriverBlockObserverSet() = default;
    // Observers registered with one block; a copy of the block starts without any.
    VelmoraDriverBlockObserverSet(const VelmoraDriverBlockObserverSet&)
        : m_observers()
    {
    }
    VelmoraDriverBlockObserverSet& operator=(const VelmoraDriverBlockObserverSet&) { return *this; }

    void add(IObserver* observer) { m_observers.insert(observer); }
    void remove(IObserver* observer) { m_observers.remove(observer); }

    // Both walk a copy, so that an observer may register or unregister from inside its call, and
    // skip an observer that an earlier one removed meanwhile.
    void notifyChanged(Block* block) const
    {
        const QSet<IObserver*> observers = m_observers;
        for (IObserver* observer : observers) {
            if (m_observers.contains(observer))
                observer->blockChanged(block);
        }
    }

    void notifyDestroyed(Block* block) const
    {
        const QSet<IObserver*> observers = m_observers;
        for (IObserver* observer : observers) {
            if (m_observers.contains(observer))
                observer->blockDestroyed(block);
        }
    }

private:
    QSet<IObserver*> m_observers;
};
