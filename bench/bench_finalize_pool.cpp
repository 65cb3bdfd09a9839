// Many committed sends finalized by the finalize pool against the pace the node could keep, in the same run: 1,000
// sends of one 64 KiB file each and 200 of one 4 MiB file each, committed by 64 client threads while the pool
// finalizes them (encryption on, OpenSSL bulk provider, a private clamd with the stack's MaxThreads 4).
// Each send is committed as its upload leaves it: the chunk written, then in one transaction the task and its file
// as send creation stores them (the frozen processing plan and the content ledger's records) with every chunk in.
// The pool's passes follow one another as the finalize worker's wake-ups would while files are committed.
//   T_ready   from the first commit until the last file is "F" (files ready per second = files / T_ready);
//   T_commit  the commits' own time, from the first to the last;
//   T_scan    clamd INSTREAM of the same files' bytes by 8 parallel clients on the same clamd, after the run.
// ratio = max(T_commit, T_scan) / T_ready (target >= 0.7), printed per run with the load average, and the median of
// the runs per size. Options: ZULVAS_BENCH_POOL_RUNS (5), ZULVAS_BENCH_POOL_WORKERS (the pool's own sizing),
// ZULVAS_BENCH_POOL_ONLY=64KiB|4MiB; ZULVAS_BENCH_POOL_TRACE=1 prints every run's write transactions per file (which
// statement begins each, its hold of the write lock, whether it synced).
#include "bench_clamd_raw.h"
#include "bench_finalize_config.h"
#include "bench_sqlite_trace.h"
#include "bench_timing.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_ledger.h"
#include "support/clamd_fixture.h"
#include "support/temp_config.h"
#include "task/vyrn_task_finalize.h"
#include "task/vyrn_task_finalize_pool.h"
#include "zulvas_test_paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// At most 64 sends are in flight at once, since each client works on one send at a time. The 8
// scan clients outnumber the 4 clamd threads named above, so a thread that finishes a scan can
// find another request waiting while files last.
constexpr int kClients = 64;
constexpr int kScanClients = 8;

// Filled once in main, before any client thread starts, then handed to the clients as a const
// reference, so they read it without a lock.
struct Identity {
    qint64 tenantId = 0;
    qint64 userId = 0;
    QString corpId;
};

// One committed send of one single-chunk file: the chunk on disk first, then the rows in one transaction, as the
// upload's last acknowledgement leaves them. The chunk is also linked under `keep` for the reference scan.
bool commitSend(const VyrnConfig& config, QSqlDatabase& db, const Identity& who, int n, qint64 size,
                const QString& keep, QString* taskDir, QString* err)
{
    // Random bytes give each send its own SHA-256, so one send's content does not repeat
    // another's. The cast to int below holds because the largest size is 4 MiB.
    QByteArray content(size, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), int(size));
    const QString taskId = newTimeOrderedId();
    const QString fileId = fileDisplayId(1);
    const QString tenant = tenantKey(who.tenantId);
    *taskDir = taskStorageDir(config, config.nodeId, tenant, taskId);
    // Chunk index 0 is the file's whole content. The task directory has been handed to the caller
    // by now, before the first step that can fail, so the caller can also remove what a failed
    // send leaves on disk.
    const QString chunk = taskChunkPath(config, config.nodeId, tenant, taskId, fileId, 0);
    QDir().mkpath(QFileInfo(chunk).absolutePath());
    {
        // The inner block closes the file, and so flushes it, before any row is committed. A pass
        // that sees the file as ready then finds the chunk at its full length.
        QFile f(chunk);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != size) {
            *err = QStringLiteral("chunk write failed");
            return false;
        }
    }
    // A hard link adds a second name for the same bytes without writing them again, and the bytes
    // stay readable if the chunk's own name is removed. It needs both paths on one filesystem and
    // a `keep` name not yet taken. Both lie under the bench's temporary directory, and main
    // numbers the names without repeating one.
    if (::link(QFile::encodeName(chunk).constData(), QFile::encodeName(keep).constData()) != 0) {
        *err = QStringLiteral("chunk link failed");
        return false;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    if (!db.transaction()) {
        *err = db.lastError().text();
        return false;
    }
    // Every error after the transaction has begun leaves through here, so no half-made send stays
    // in the database. Callers pass the error text as an argument, so it is read before the
    // rollback can change the connection's last error.
    const auto fail = [&](const QString& text) {
        db.rollback();
        *err = text;
        return false;
    };
    QSqlQuery task(db);
    // Values are bound by position: nine placeholders, nine values in the list below, in the same
    // order. The file count is the literal 1, so total_size is simply the file's size.
    task.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, creator_user_id, src_user, "
        "dst_type, subject, stage, status, file_cnt, total_size, storage_reservation_id, approval_status, "
        "created_at, updated_at) VALUES(?,?,'',?,?,?,?,'bench','user','','U','W',1,?,NULL,'approved',?,?)"));
    for (const QVariant& v : QVariantList{config.nodeId, config.nodeId, who.corpId, who.tenantId, taskId, who.userId,
                                          size, now, now})
        task.addBindValue(v);
    if (!task.exec())
        return fail(task.lastError().text());
    const qint64 taskPk = task.lastInsertId().toLongLong();
    QSqlQuery file(db);
    // chunk_size is bound to the file's own size, which is what makes chunk_cnt 1 right. The row
    // starts with no chunk in: count 0 and a one-byte bitmap of zeros. Changing the file to
    // several chunks would mean changing the size, both counts and the bitmap together.
    file.prepare(QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
        "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,1,0,zeroblob(1),'whole-sha256-v0','legacy','U','W',?,?)"));
    for (const QVariant& v :
         QVariantList{taskPk, fileId, QStringLiteral("f%1.bin").arg(n), size, sha, size, now, now})
        file.addBindValue(v);
    if (!file.exec())
        return fail(file.lastError().text());
    const qint64 filePk = file.lastInsertId().toLongLong();
    QString e;
    // Both services take the primary keys of the rows just inserted and work on the same
    // connection, so they can see those uncommitted rows. If the plan fails, the || skips the
    // ledger call and `e` holds the plan's error.
    if (!VyrnSecurityPipelineService(config, db).freezeFilePlan(taskPk, filePk, who.tenantId, &e) ||
        !VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, filePk, &e))
        return fail(e);
    QSqlQuery ready(db);
    // X'01' sets the lowest bit of the one-byte bitmap, for chunk 0, matching chunk_fin_cnt 1 of
    // chunk_cnt 1. This happens in the inserting transaction, so other connections first see the
    // file as "R" with its chunk in, and not in the "W" state it was inserted with.
    ready.prepare(QStringLiteral("UPDATE task_file SET chunk_bitmap=X'01', chunk_fin_cnt=1, status='R' WHERE id=?"));
    ready.addBindValue(filePk);
    QSqlQuery artifact(db);
    artifact.prepare(QStringLiteral("UPDATE content_artifact SET physical_size=?, manifest_state='committed' "
                                    "WHERE file_pk=? AND artifact_type='chunk' AND state<>'deleted'"));
    artifact.addBindValue(size);
    artifact.addBindValue(filePk);
    if (!ready.exec() || !artifact.exec())
        return fail(QStringLiteral("ready mark failed"));
    if (!db.commit())
        return fail(db.lastError().text());
    return true;
}

// T_scan: the kept files' bytes through INSTREAM, 8 clients at once.
bool referenceScan(const QString& socket, const QStringList& paths, double* elapsed)
{
    // A shared counter hands out the files: each next++ gives one index to one thread. With 200
    // paths the threads share 0 to 199, then each of the 8 draws one index past the end and stops,
    // leaving the counter at 208. A `continue` also draws the next index, so a file that cannot be
    // read fails the scan without ending the thread.
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < kScanClients; ++c) {
        // The threads use this function's locals by reference, so they have to be joined before it
        // returns.
        clients.emplace_back([&] {
            for (int i = next++; i < paths.size(); i = next++) {
                const int fd = ::open(QFile::encodeName(paths.at(i)).constData(), O_RDONLY);
                if (fd < 0) {
                    ok = false;
                    continue;
                }
                // Seeking to the end yields the size. The moved file position does not matter,
                // because the mapping names its own offset 0, and the mapping stays valid after
                // the descriptor is closed.
                const off_t size = ::lseek(fd, 0, SEEK_END);
                void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
                ::close(fd);
                if (map == MAP_FAILED) {
                    ok = false;
                    continue;
                }
                const QByteArray reply = bench_clamd::instream(socket, static_cast<const char*>(map), size);
                ::munmap(map, size_t(size));
                if (!reply.contains("OK"))
                    ok = false;
            }
        });
    }
    for (std::thread& c : clients)
        c.join();
    *elapsed = benchSeconds(t);
    // The elapsed time is set even when a file failed. It counts only together with a true result,
    // and main drops the run otherwise.
    return ok;
}

// One row of the benchmark: the label that is printed, the number of sends per run and the size of
// each send's file.
struct Load {
    const char* name;
    int files;
    qint64 bytes;
};

}  // namespace

// Set-up errors end the program at once with 1. A run that goes wrong later is counted and left
// out of the ratios while the remaining runs go on, and the exit code is 0 only if no run failed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Unset, zero, negative and non-numeric values all give the default of 5 runs.
    const int runs = std::max(1, qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_RUNS") > 0
                                     ? qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_RUNS")
                                     : 5);
    // Compared exactly, case included, with the two load names below.
    const QByteArray only = qgetenv("ZULVAS_BENCH_POOL_ONLY");
    const bool seedFirst = qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_SEED_FIRST") == 1;
    const bool trace = qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_TRACE") == 1;
    if (trace && !bench_sqlite_trace::install()) {
        std::fprintf(stderr, "the write transactions' trace could not be installed\n");
        return 1;
    }
    // This thread runs the passes, so it takes the role "pass"; each client thread names itself
    // "client" when it starts.
    bench_sqlite_trace::t_role = "pass";
    // ZULVAS_BENCH_POOL_FILES=N: N files of each size instead (a quick look, not the target's run).
    const int filesOverride = qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_FILES");
    std::vector<Load> loads;
    if (only.isEmpty() || only == "64KiB")
        loads.push_back({"64KiB", filesOverride > 0 ? filesOverride : 1000, 64 << 10});
    if (only.isEmpty() || only == "4MiB")
        loads.push_back({"4MiB", filesOverride > 0 ? filesOverride : 200, 4 << 20});

    // Declared before the daemon, the database handle and the pool, so it is destroyed after them
    // and the directory is not deleted under anything still using it.
    QTemporaryDir dir;
    // Set before the init-db process is started, since a child process inherits the environment as
    // it is at that moment.
    qputenv("ZULVA_LOG_DIR", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
    // The limits lie far above the 4 MiB files, so none is cut short or refused for its size. The
    // cache is off because the reference scan sends bytes clamd has already seen during the pool's
    // run: remembered results would make T_scan far too short.
    zulvas_test::ClamdDaemon clamd({QStringLiteral("StreamMaxLength 100M"), QStringLiteral("MaxFileSize 100M"),
                                    QStringLiteral("MaxScanSize 100M"), QStringLiteral("DisableCache yes")});
    if (!dir.isValid() || !clamd.start()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(clamd.failure()));
        return 1;
    }
    const QString dataRoot = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(dataRoot);
    QJsonObject json =
        finalizeBenchConfig(dataRoot, dir.filePath(QStringLiteral("keys/m.json")), clamd.socketPath());
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.timeoutMs"), 600000);
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.clamdMaxThreads"), 4);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                dir.filePath(QStringLiteral("state.json")));
    const QString configPath = zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("config.json")), json);
    QString err;
    const VyrnConfig config = loadConfig(configPath, &err);
    if (!err.isEmpty()) {
        std::fprintf(stderr, "configuration: %s\n", qPrintable(err));
        return 1;
    }
    {
        // The schema is created by the server binary in a process of its own, which must have
        // exited before the handle below opens the database. It gets 300,000 ms, five minutes.
        QProcess init;
        init.start(QStringLiteral(ZULVAS_BINARY), {QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.waitForFinished(300000) || init.exitCode() != 0) {
            std::fprintf(stderr, "init-db failed: %s\n", init.readAllStandardError().constData());
            return 1;
        }
    }
    Identity who;
    who.corpId = config.tenant.corpId;
    VyrnDb handle(config);
    if (!handle.open(&err)) {
        std::fprintf(stderr, "database: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    {
        QSqlQuery q(db);
        // The tenant goes in first because the user's row needs its id.
        q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('%1','B',1,1)")
                   .arg(who.corpId));
        who.tenantId = q.lastInsertId().toLongLong();
        q.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                              "VALUES('%1',%2,'bench',1,1)")
                   .arg(who.corpId)
                   .arg(who.tenantId));
        who.userId = q.lastInsertId().toLongLong();
    }
    const int workers = qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_WORKERS") > 0
                            ? qEnvironmentVariableIntValue("ZULVAS_BENCH_POOL_WORKERS")
                            : VyrnFinalizePool::workersFor(config);
    VyrnFinalizePool pool(config, workers);
    std::printf("pool of %d workers, %d committing clients, %d scanning clients, %u cores\n", pool.workers(),
                kClients, kScanClients, std::thread::hardware_concurrency());

    std::map<std::string, double> stageSeconds;
    std::mutex stageMutex;
    // The callback adds up time per stage under a lock, so several threads may report at once.
    // Work done in parallel is added together, so a stage's sum can exceed the run's wall time. It
    // refers to the two locals above, which are destroyed before the pool, so it has to be taken
    // off again before main ends.
    setFinalizeStageTimerForTesting([&](const char* stage, qint64 ns) {
        const std::lock_guard<std::mutex> lock(stageMutex);
        stageSeconds[stage] += ns / 1e9;
    });
    int failures = 0;
    int serial = 0;
    for (const Load& load : loads) {
        std::vector<double> ratios;
        for (int run = 1; run <= runs; ++run) {
            const std::string loadBefore = benchLoadAverage();
            stageSeconds.clear();
            bench_sqlite_trace::reset();
            const QString keep = dir.filePath(QStringLiteral("keep"));
            QDir().mkpath(keep);
            QStringList kept;
            // The serial number runs on across runs and sizes, so no link name comes up twice. The
            // list is complete before the clients start, and they only read from it.
            for (int i = 0; i < load.files; ++i)
                kept << QDir(keep).filePath(QString::number(++serial));
            // Rows of earlier runs stay in the database, so progress is measured from this
            // baseline. If 1,000 files were "F" before the run and 1,400 are now, this run has 400
            // ready.
            const qint64 readyBefore = [&] {
                QSqlQuery q(db);
                q.exec(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE status='F'"));
                return q.next() ? q.value(0).toLongLong() : 0;
            }();

            // The commits, and the pool's passes beside them until every file of the run is "F".
            std::atomic<int> next{0};
            std::atomic<int> commitFailures{0};
            std::atomic<bool> committing{true};
            // Sized up front and never resized while the clients run, so each can write the
            // element of its own send without a lock.
            std::vector<QString> taskDirs(size_t(load.files));
            QElapsedTimer t;
            t.start();
            double tCommit = 0;
            // The commits get a thread of their own so that this one is free to run the passes
            // beside them. It writes tCommit, a plain double, which may be read only after the
            // join.
            std::thread committer([&] {
                std::vector<std::thread> clients;
                for (int c = 0; c < kClients; ++c) {
                    clients.emplace_back([&] {
                        bench_sqlite_trace::t_role = "client";
                        {
                            // Each client opens its own connection, because a Qt SQL connection
                            // may be used only in the thread that created it. If one cannot open,
                            // the others take over its share of the sends, but the counted failure
                            // still keeps the run out of the ratios.
                            VyrnDb conn(config);
                            QString e;
                            if (!conn.open(&e)) {
                                ++commitFailures;
                                return;
                            }
                            QSqlDatabase cdb = conn.database();
                            for (int i = next++; i < load.files; i = next++) {
                                if (!commitSend(config, cdb, who, i, load.bytes, kept.at(i), &taskDirs[size_t(i)],
                                                &e)) {
                                    std::fprintf(stderr, "commit failed: %s\n", qPrintable(e));
                                    ++commitFailures;
                                }
                            }
                        }
                        // Placed after the inner block, so that the client's handle and its
                        // QSqlDatabase copy are gone before the thread's connections are released.
                        VyrnDb::releaseThreadConnections();
                    });
                }
                for (std::thread& c : clients)
                    c.join();
                // Read from the same clock as T_ready, so the two times share one starting point,
                // set before the client threads were created.
                tCommit = benchSeconds(t);
                committing = false;
            });
            // ZULVAS_BENCH_POOL_SEED_FIRST=1: every commit first, then the pool alone (where the time goes).
            if (seedFirst)
                committer.join();
            // With the commits done first, T_ready still includes them, as its clock started
            // earlier; this second clock times the passes alone.
            QElapsedTimer poolClock;
            poolClock.start();
            qint64 ready = 0;
            int passes = 0;
            int idleAfterCommits = 0;
            for (;;) {
                // Read before the pass, not after it. If the last commit lands while a pass is
                // under way, that pass may have missed the file, so it must not count as an idle
                // one.
                const bool stillCommitting = committing.load();
                bool more = false;
                QString passErr;
                // A failed pass is reported but does not end the loop. Once the commits are over,
                // passes that keep failing make no file ready and run into the idle limit below.
                if (!pool.runPass(db, nullptr, &more, &passErr))
                    std::fprintf(stderr, "%s run %d: pass failed: %s\n", load.name, run, qPrintable(passErr));
                ++passes;
                QSqlQuery q(db);
                q.exec(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE status='F'"));
                const qint64 now = (q.next() ? q.value(0).toLongLong() : 0) - readyBefore;
                // Once every commit is in, passes that make no file ready end the run (a failed file never will).
                idleAfterCommits = !stillCommitting && now == ready ? idleAfterCommits + 1 : 0;
                ready = now;
                // Three idle passes in a row are needed, as any progress sets the count back to 0.
                // If 2 of 1,000 files fail, ready stops at 998, three more passes find 998 again,
                // and the loop ends with a run that is reported as failed.
                if (ready >= load.files || idleAfterCommits >= 3)
                    break;
                // Nothing left for now: the next commit's wake-up.
                if (!more)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Taken before the join, so winding down the client threads is not charged to the
            // pool.
            const double tReady = benchSeconds(t);
            const double tPool = benchSeconds(poolClock);
            if (!seedFirst)
                committer.join();
            const std::string loadAfter = benchLoadAverage();
            if (trace)
                bench_sqlite_trace::print(load.files, tReady);
            double tScan = 0;
            // By now the committer has been joined and the passes have ended, so the reference has
            // the daemon to itself. The kept links can be removed only after it.
            const bool scanOk = referenceScan(clamd.socketPath(), kept, &tScan);
            for (const QString& path : kept)
                QFile::remove(path);
            // Frees the disk for the next run; the rows stay. An entry is empty if no client took
            // that send, as when no connection could be opened.
            for (const QString& taskDir : taskDirs) {
                if (!taskDir.isEmpty())
                    QDir(taskDir).removeRecursively();
            }
            // All three conditions have to hold for a ratio to mean anything: missing files,
            // missing commits or a broken scan would each distort one of the times.
            if (ready < load.files || commitFailures > 0 || !scanOk) {
                std::fprintf(stderr, "%s run %d: %lld of %d files ready, %d commit failures, reference scan %s\n",
                             load.name, run, ready, load.files, commitFailures.load(), scanOk ? "ok" : "failed");
                QSqlQuery q(db);
                // Counts the files of the whole database, earlier runs included. COALESCE is
                // needed because joining a NULL error code would turn the whole label into NULL.
                q.exec(QStringLiteral("SELECT status || '/' || COALESCE(error_code,''), COUNT(*) FROM task_file "
                                      "GROUP BY 1"));
                while (q.next())
                    std::fprintf(stderr, "    %s: %lld\n", qPrintable(q.value(0).toString()), q.value(1).toLongLong());
                ++failures;
                continue;
            }
            // The slower of the two is the best pace the node could have kept. With commits of 4
            // s, a scan of 8 s and T_ready of 10 s, the ratio is 8 / 10 = 0.8, which meets the
            // target.
            const double reference = std::max(tCommit, tScan);
            const double ratio = reference / tReady;
            ratios.push_back(ratio);
            std::printf("%-6s run %d: %d files ready in %.3f s (%.1f files/s); commits %.3f s, clamd 8 clients %.3f s "
                        "(%.1f files/s); ratio = max / T_ready = %.3f (target >= 0.7); %d passes, the pool's own "
                        "%.3f s; "
                        "load %s -> %s\n",
                        load.name, run, load.files, tReady, load.files / tReady, tCommit, tScan,
                        load.files / reference, ratio, passes, tPool, loadBefore.c_str(), loadAfter.c_str());
            std::printf("        stage seconds summed over the runs:");
            // The list fixes the printing order; a stage that was never reported is created by the
            // lookup and prints 0.00.
            for (const char* stage : {"prepare", "assemble", "hash", "scan", "encrypt", "commit", "follow_up"})
                std::printf(" %s %.2f", stage, stageSeconds[stage]);
            std::printf("\n");
            // Output to a pipe or a file is held in a buffer, so without this a long benchmark
            // would show its finished runs late.
            std::fflush(stdout);
        }
        // The median covers the runs that succeeded; if none did, there is nothing to take it of
        // and the line is left out.
        if (!ratios.empty())
            std::printf("%-6s median of %zu runs: ratio %.3f (target >= 0.7)\n", load.name, ratios.size(),
                        benchMedian(ratios));
    }
    setFinalizeStageTimerForTesting({});
    return failures == 0 ? 0 : 1;
}
