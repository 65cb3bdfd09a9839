// Stepping out of the process-wide request lock for a long wait on an outside service.
#pragma once

// While it lives, the calling thread does not hold the shared side of the request lock that the route guard took
// for it, so a waiting alert pass (and every request queued behind it) is not held up by this wait. The shared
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
