// The finalize pool: worker threads that finalize ready files side by side, each on a database connection of its own
// kept from pass to pass, so that many small files go at the pace of clamd and of the database rather than one after
// another. A pass hands every ready file to one worker at a time and goes on taking the next ones while any are
// left; the claim in the database (not this pool) keeps two runs, of this process or another, off one file. It owns
// no table: the files' rows are the finalize run's.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <memory>

class VyrnFinalizePool {
public:
    // `workers` threads (at least 1), started now and idle until a pass.
    VyrnFinalizePool(const VyrnConfig& config, int workers);
    ~VyrnFinalizePool();  // stops and joins the workers; a pass must not be running
    VyrnFinalizePool(const VyrnFinalizePool&) = delete;
    VyrnFinalizePool& operator=(const VyrnFinalizePool&) = delete;

    // The workers of a pool under this configuration: twice clamd's threads (antivirus.clamdMaxThreads), so that
    // clamd's threads stay busy while workers do the rest of their runs, and no more than the cores.
    static int workersFor(const VyrnConfig& config);
    int workers() const;

    // One pass, on the caller's thread (tickDb is its connection): the ready files are finalized on the workers until
    // none is left that this pass has not handed out, a run fails with its file still claimed (the first such error
    // into *err, false; the runs going on end first), *stop is raised (no file is handed out after it) or the pass has
    // run passBudgetMs (*more true: ready files may be left for the next pass at once). A file left unclaimed by its
    // run (a storage or scanner wait, a scan held elsewhere) is not handed out again in the same pass.
    // The runs share one registration in the running-expansion table; when the volume is under pressure, or that
    // registration is refused, the pass runs one file at a time, each run registering on its own as before. A pass
    // that finds a single ready file runs it that way on the caller's thread and connection, and takes no other: the
    // files made ready meanwhile are the next pass's. A pass that finds none returns at once.
    bool runPass(const QSqlDatabase& tickDb, const std::atomic<bool>* stop, bool* more, QString* err);

    // Tests, process-wide: the time budget of a pass in milliseconds (0 restores the usual one).
    static void setPassBudgetForTesting(int ms);

private:
    struct State;
    std::unique_ptr<State> state_;
};
