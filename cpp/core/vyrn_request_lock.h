// The process-wide request lock: the gate runs every guarded request under its shared side. No pass of the server
// takes the exclusive side any more (the audit alert pass reads up to the committed watermark instead, which holds
// across servers as a process lock cannot); only tests and benches take it, to show which work runs outside it.
// Here so that a service can step out of it for a long wait on an outside service.
#pragma once

#include <QReadWriteLock>

// The lock. Not recursive and writer-preferring: a thread must never take the shared side twice, or a waiting
// writer deadlocks it.
QReadWriteLock& vyrnDrogonRequestLock();

// While it lives, the calling thread counts as holding the shared side, which it has taken (also when the work it
// runs throws), so that VyrnRequestLockYield can step out of it.
class VyrnSharedRequestLockMark
{
  public:
    VyrnSharedRequestLockMark();
    ~VyrnSharedRequestLockMark();
    VyrnSharedRequestLockMark(const VyrnSharedRequestLockMark&) = delete;
    VyrnSharedRequestLockMark& operator=(const VyrnSharedRequestLockMark&) = delete;
};

// While it lives, the calling thread does not hold the shared side of the request lock that the route guard took
// for it, so a waiting writer (and every request queued behind it) is not held up by this wait. The shared
// side is taken back when it ends. On a thread that holds no shared side (tests, workers) it does nothing. Use it
// only around work that reads and writes nothing the lock guards.
class VyrnRequestLockYield
{
  public:
    VyrnRequestLockYield();
    ~VyrnRequestLockYield();
    VyrnRequestLockYield(const VyrnRequestLockYield&) = delete;
    VyrnRequestLockYield& operator=(const VyrnRequestLockYield&) = delete;

  private:
    bool released_ = false;
};

// True on a guarded request's thread while it holds the shared side.
bool vyrnHoldsSharedRequestLock();
