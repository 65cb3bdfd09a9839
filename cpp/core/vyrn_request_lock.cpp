#include "core/vyrn_request_lock.h"

namespace {

thread_local bool t_holdsSharedSide = false;

} // namespace

QReadWriteLock& vyrnDrogonRequestLock()
{
    // Never destroyed, like the pool whose threads take it: a guarded request still releasing its shared side while
    // the process exits must not find the lock gone.
    static QReadWriteLock* lock = new QReadWriteLock(QReadWriteLock::NonRecursive);
    return *lock;
}

VyrnSharedRequestLockMark::VyrnSharedRequestLockMark()
{
    t_holdsSharedSide = true;
}

VyrnSharedRequestLockMark::~VyrnSharedRequestLockMark()
{
    t_holdsSharedSide = false;
}

bool vyrnHoldsSharedRequestLock()
{
    return t_holdsSharedSide;
}

VyrnRequestLockYield::VyrnRequestLockYield()
{
    if (!t_holdsSharedSide)
        return;
    vyrnDrogonRequestLock().unlock();
    t_holdsSharedSide = false;
    released_ = true;
}

VyrnRequestLockYield::~VyrnRequestLockYield()
{
    if (!released_)
        return;
    vyrnDrogonRequestLock().lockForRead();
    t_holdsSharedSide = true;
}
