// A time budget for the database work of one thread, for a read that may be given up and done again elsewhere.
#pragma once

#include <chrono>
#include <vector>

struct sqlite3;

// While it lives, every connection the calling thread opens through VyrnDb never waits for a lock (a locked
// database answers SQLITE_BUSY at once) and has its running statement interrupted (SQLITE_INTERRUPT) once the
// budget, counted from construction, is spent. Each connection gets its usual busy timeout back, and loses the
// progress handler, when its VyrnDb handle ends, or at the latest when the budget ends. Whatever was read under a
// budget that was spent or met a lock is incomplete: the caller throws it away. One budget per thread at a time;
// the thread must not hand the connections on while it lives.
class VyrnDbReadBudget
{
  public:
    explicit VyrnDbReadBudget(std::chrono::nanoseconds budget);
    ~VyrnDbReadBudget();
    VyrnDbReadBudget(const VyrnDbReadBudget&) = delete;
    VyrnDbReadBudget& operator=(const VyrnDbReadBudget&) = delete;

    // A statement was interrupted because the time ran out.
    bool spent() const
    {
        return spent_;
    }
    // A statement found the database locked.
    bool metBusy() const
    {
        return busy_;
    }

    // VyrnDb: a connection was opened, or is about to be handed back, on this thread.
    static void connectionOpened(sqlite3* h);
    static void connectionEnding(sqlite3* h);
    // VyrnDb: whether a budget is in force on this thread (a fresh connection then opens without lock waits).
    static bool active();

  private:
    static int onProgress(void* budget);
    static int onBusy(void* budget, int tries);
    void release(sqlite3* h);

    std::chrono::steady_clock::time_point deadline_;
    std::vector<sqlite3*> limited_;
    VyrnDbReadBudget* outer_ = nullptr;
    bool spent_ = false;
    bool busy_ = false;
};
