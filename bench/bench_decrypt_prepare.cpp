// Download preparation of an encrypted file, two figures from one run:
//  1. "prepare to ready": a file of ZULVAS_BENCH_PREPARE_MIB MiB (default 512) is encrypted with the OpenSSL bulk
//     provider, asked for once (which enqueues its decrypt job) and decrypted by one worker call. Prints MB/s of
//     the job (finished_at - started_at, whole seconds, and the wall time of the call) and its ratio to the decrypt
//     bound of the same machine, 1/(1/SM4-CBC-decrypt + 1/HMAC-SM3 + 1/SHA-256), taken from `openssl speed` with
//     4096-byte blocks in this run (target >= 0.75).
//  2. Idle cost: the time of an idle worker call (nothing due) with 10,000 succeeded decrypt jobs in the table
//     against the same call on an empty table, and the query plans of its two selections (target <= 1.5).
#include "bench_task_db.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The calling thread's time on a CPU and waiting in a run queue for one, in seconds (/proc schedstat);
// the rest of a call's wall time it was blocked (disk, sync). On a loaded machine the run-queue wait is
// what the job loses against `openssl speed`, which divides by CPU time.
struct ThreadTimes {
    // Running total since the thread started, so a single sample says little; prepareToReady
    // subtracts two of them.
    double onCpu = 0;
    double waitingForCpu = 0;
};

// Where the file cannot be opened or has fewer than two fields both values stay 0, and the report
// then shows the whole wall time as blocked.
ThreadTimes threadTimes()
{
    ThreadTimes t;
    // thread-self resolves to the thread that reads it, so the samples must be taken on the thread
    // that makes the worker call; CPU time spent on other threads is not counted.
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readAll().simplified().split(' ');
        if (parts.size() >= 2) {
            // The kernel reports nanoseconds: 2500000000 becomes 2.5 s.
            t.onCpu = parts[0].toDouble() / 1e9;
            t.waitingForCpu = parts[1].toDouble() / 1e9;
        }
    }
    return t;
}

// Runs the callable synchronously on the calling thread. The steady clock keeps a change of the
// system time out of the result.
double secondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second of one `openssl speed` line for 4096-byte blocks; 0 when it cannot be read.
double opensslSpeed(const QStringList& args)
{
    QProcess p;
    // A single block size makes openssl print one figure per algorithm, which is what the parsing
    // below relies on. The caller's arguments come last and choose the algorithm and direction.
    p.start(QStringLiteral("openssl"), QStringList{QStringLiteral("speed"), QStringLiteral("-seconds"),
                                                   QStringLiteral("2"), QStringLiteral("-bytes"),
                                                   QStringLiteral("4096")} + args);
    // False on a timeout of 60 s and also when the program could not be started. The resulting 0
    // makes prepareToReady leave out the ratio.
    if (!p.waitForFinished(60000))
        return 0;
    const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'),
                                                                                     Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return 0;
    // The figure is the last word of the last line: "sm4-cbc 150000.00k" gives "150000.00k".
    // Without the trailing k the line is not a result and counts as unreadable.
    QString last = lines.last().split(QLatin1Char(' '), Qt::SkipEmptyParts).last();
    if (!last.endsWith(QLatin1Char('k')))
        return 0;
    last.chop(1);
    // openssl's k means 1000 bytes, not 1024, so 150000.00k is 150,000,000 bytes per second.
    return last.toDouble() * 1000.0;
}

// Binds the values to the question marks in list order. A statement that failed to prepare is
// caught by the exec below, so the text and the error are printed in either case and callers just
// stop.
bool exec(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

void printPlan(QSqlDatabase db, const QString& sql)
{
    // A failing EXPLAIN prints nothing. That includes a statement whose INDEXED BY names an index
    // that is absent or cannot serve the query, so an empty plan in the output is itself a sign.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql))
        return;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the ones before it are node numbers.
    while (q.next())
        std::printf("    %s\n", qPrintable(q.value(3).toString()));
}

// Seeds one task with one encrypted file, then calls prepareDownloadPlain on both sides of a
// single worker call: the first call queues the work, the second confirms that the plain file is
// ready. Returns 1 when a step fails; a ratio below the target is printed but still returns 0.
int prepareToReady(const QString& root)
{
    // An unset, non-numeric, zero or negative variable falls back to 512.
    const qint64 mib = qMax(1, qEnvironmentVariableIntValue("ZULVAS_BENCH_PREPARE_MIB") > 0
                                   ? qEnvironmentVariableIntValue("ZULVAS_BENCH_PREPARE_MIB")
                                   : 512);
    const qint64 bytes = mib * 1024 * 1024;
    VyrnConfig config;
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    // The master key lives under the temporary directory and disappears with it.
    config.crypto.masterKeyPath = root + QStringLiteral("/keys/master.json");
    config.storage.controlStatePath = root + QStringLiteral("/state/control.json");
    std::unique_ptr<VyrnDb> db;
    QString err;
    if (!benchOpenTaskDatabase(&config, root, QStringLiteral("prepare.db"), &db, &err)) {
        std::printf("database: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase conn = db->database();
    QSqlQuery q(conn);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 taskPk = benchBeginTenantTask(q, now, false, &err);
    // The COMMIT has to succeed: it ends the transaction left open by the seeding before the file
    // work and the service calls start.
    if (taskPk <= 0 || !benchExec(q, QStringLiteral("COMMIT"), &err)) {
        std::printf("seed: %s\n", qPrintable(err));
        return 1;
    }
    const QString tenant = tenantKey(1);
    const QString plainPath = root + QStringLiteral("/source.bin");
    {
        QFile f(plainPath);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        // Takes the top byte of a 32-bit product that wraps around, giving varied bytes that are
        // the same in each run: i = 1 gives 158, i = 2 gives 60.
        for (int i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 2654435761u) >> 24);
        // Repeats the 1 MiB block, so the file is exactly mib * 1048576 bytes long, the size and
        // chunk count stored in task_file below.
        for (qint64 i = 0; i < mib; ++i)
            f.write(block);
    }
    // T1 and F000001 recur in the crypto context, the rows and the prepare calls; they have to
    // stay the same throughout.
    const QString cipherPath = taskCipherPath(config, config.nodeId, tenant, QStringLiteral("T1"),
                                              QStringLiteral("F000001"));
    QDir().mkpath(QFileInfo(cipherPath).absolutePath());
    VyrnCryptoFileMeta meta;
    {
        // The key store and the crypto service hold pointers to bulk, so it is loaded first and,
        // being declared first, destroyed last. The metadata is declared outside the block because
        // the inserts below need it.
        VyrnBulkCryptoProvider bulk;
        if (!bulk.load(config.crypto, &err))
            return 1;
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        crypto.setContext(config.nodeId, QStringLiteral("T1"), QStringLiteral("F000001"));
        if (!crypto.encryptFile(plainPath, cipherPath, config.crypto.masterKeyPath, 4096, &meta, &err)) {
            std::printf("encrypt: %s\n", qPrintable(err));
            return 1;
        }
    }
    // With the source gone, the cipher file is what the worker has left to produce the plain file
    // from.
    QFile::remove(plainPath);
    // With chunks of 1048576 bytes the chunk count equals the size in MiB: 512 MiB gives 512
    // chunks.
    if (!exec(conn, QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                   "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                   "VALUES(?, 'F000001', 'big.bin', ?, ?, 1048576, ?, x'', 'U', 'F', ?, ?)"),
              {taskPk, bytes, meta.plainSha256, mib, now, now}))
        return 1;
    QSqlQuery idQuery(QStringLiteral("SELECT id FROM task_file"), conn);
    // The query has no WHERE because the row just inserted is expected to be alone in the table. 0
    // means no row was found and is refused at the ledger step.
    const qint64 filePk = idQuery.next() ? idQuery.value(0).toLongLong() : 0;
    // The stored cipher path is derived from the final path by replacing "/final" with
    // "/cipher/final.yvok", and has to lead to the file written at cipherPath.
    if (!exec(conn, QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, mode, algorithm, frame_size, "
                                   "cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, wrapped_key, "
                                   "wrapped_key_mac, preferred_provider, actual_provider, fallback_provider, "
                                   "provider_status, local_wrap_node_id, created_at, updated_at) "
                                   "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
              {filePk, meta.provider, meta.mode, meta.algorithm, meta.frameSize,
               taskFinalRelPath(config.nodeId, tenant, QStringLiteral("T1"), QStringLiteral("F000001"))
                   .replace(QStringLiteral("/final"), QStringLiteral("/cipher/final.yvok")),
               meta.plainSha256, meta.cipherSha256, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac,
               meta.preferredProvider, meta.actualProvider, meta.fallbackProvider, meta.providerStatus,
               meta.localWrapNodeId, now, now}))
        return 1;
    VyrnContentLedgerService ledger(config, conn);
    if (filePk <= 0 || !ledger.registerTaskFileContent(taskPk, filePk, &err)) {
        std::printf("ledger: %s\n", qPrintable(err));
        return 1;
    }

    VyrnTaskService tasks(config, conn);
    VyrnFilePreparationState state;
    // Success here means the request was accepted; state.ready is not looked at until the worker
    // has run.
    if (!tasks.prepareDownloadPlain(filePk, config.nodeId, 1, QStringLiteral("C1"), QStringLiteral("T1"),
                                    QStringLiteral("F000001"), true, &state, &err)) {
        std::printf("prepare: %s\n", qPrintable(err));
        return 1;
    }
    int handled = 0;
    const ThreadTimes before = threadTimes();
    // The CPU samples enclose the timed call, so their difference covers the same work as the wall
    // time plus a little overhead.
    const double wall = secondsOf([&] { handled = tasks.processPendingDownloadDecryptJobs(QString(), 5, &err); });
    const ThreadTimes after = threadTimes();
    const double onCpu = after.onCpu - before.onCpu;
    const double waiting = after.waitingForCpu - before.waitingForCpu;
    // The order matters: the second prepare call runs only if exactly one job was handled, and it
    // refreshes state before state.ready is read.
    if (handled != 1 || !tasks.prepareDownloadPlain(filePk, config.nodeId, 1, QStringLiteral("C1"),
                                                    QStringLiteral("T1"), QStringLiteral("F000001"), true, &state,
                                                    &err) ||
        !state.ready) {
        std::printf("decrypt job did not publish: %s (state %s, %s)\n", qPrintable(err), qPrintable(state.state),
                    qPrintable(state.reasonCode));
        return 1;
    }
    QSqlQuery times(QStringLiteral("SELECT finished_at - started_at FROM backend_job"), conn);
    // Timestamps in whole seconds are too coarse for short jobs, a job of 0.4 s showing 0 or 1, so
    // the rate below uses the wall time.
    const qint64 jobSeconds = times.next() ? times.value(0).toLongLong() : 0;

    // The three speed runs start after the job has been timed, so they do not compete with it for
    // the CPU.
    const double sm4 = opensslSpeed({QStringLiteral("-evp"), QStringLiteral("sm4-cbc"), QStringLiteral("-decrypt")});
    const double hmac = opensslSpeed({QStringLiteral("-hmac"), QStringLiteral("sm3")});
    const double sha = opensslSpeed({QStringLiteral("-evp"), QStringLiteral("sha256")});
    // Decimal megabytes, matching openssl's unit: 512 MiB is 536.9 MB.
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("prepare to ready, %lld MiB\n", static_cast<long long>(mib));
    std::printf("  job finished_at - started_at: %lld s; worker call wall time: %.2f s -> %.1f MB/s\n",
                static_cast<long long>(jobSeconds), wall, mb / wall);
    // The samples span slightly more than the wall measurement, so the difference can fall just
    // below zero; it is then shown as 0.
    std::printf("  of the wall time: on a CPU %.2f s, waiting for a CPU %.2f s, blocked %.2f s\n", onCpu, waiting,
                qMax(0.0, wall - onCpu - waiting));
    if (sm4 > 0 && hmac > 0 && sha > 0) {
        // The times per byte add up because each byte passes through all three steps. Speeds of
        // 200, 300 and 600 MB/s give a bound of 100 MB/s, and a job at 80 MB/s then has a ratio of
        // 0.80.
        const double bound = 1.0 / (1.0 / sm4 + 1.0 / hmac + 1.0 / sha) / 1e6;
        std::printf("  openssl speed: SM4-CBC decrypt %.0f MB/s, HMAC-SM3 %.0f MB/s, SHA-256 %.0f MB/s -> bound "
                    "%.1f MB/s\n",
                    sm4 / 1e6, hmac / 1e6, sha / 1e6, bound);
        std::printf("  ratio (job rate / bound): %.2f (target >= 0.75)\n", (mb / wall) / bound);
    } else {
        std::printf("  openssl speed could not be read; no ratio\n");
    }
    return 0;
}

// Measures the same call on two separate databases, idle0.db without jobs and idle1.db with 10,000
// finished ones.
int idleCost(const QString& root)
{
    double times[2] = {0, 0};
    for (int withJobs = 0; withJobs < 2; ++withJobs) {
        VyrnConfig config;
        config.storage.controlStatePath = root + QStringLiteral("/state/idle.json");
        std::unique_ptr<VyrnDb> db;
        QString err;
        if (!benchOpenTaskDatabase(&config, root, QStringLiteral("idle%1.db").arg(withJobs), &db, &err)) {
            std::printf("database: %s\n", qPrintable(err));
            return 1;
        }
        QSqlDatabase conn = db->database();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (withJobs) {
            // One transaction around the inserts spares a commit, and its sync, for each of the
            // 10,000 rows.
            exec(conn, QStringLiteral("BEGIN"));
            for (int i = 0; i < 10000; ++i) {
                // The loop index keeps job_id and idempotency_key distinct: i = 7 gives a J
                // followed by 25 digits ending in 7, and k7. The status 'succeeded' keeps every
                // row out of both selections printed below.
                exec(conn, QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, "
                                          "corp_id, idempotency_key, status, attempt_count, max_attempts, "
                                          "next_run_at, created_at, updated_at, started_at, finished_at) "
                                          "VALUES(?, 'tenant', '1', 'decrypt_on_download', 1, 'C1', ?, 'succeeded', "
                                          "1, 3, ?, ?, ?, ?, ?)"),
                     {QStringLiteral("J%1").arg(i, 25, 10, QLatin1Char('0')), QStringLiteral("k%1").arg(i), now - i,
                      now, now, now, now});
            }
            exec(conn, QStringLiteral("COMMIT"));
            // Gives the planner statistics of the filled table, so its choices reflect the 10,000
            // rows.
            exec(conn, QStringLiteral("ANALYZE"));
        }
        VyrnTaskService tasks(config, conn);
        constexpr int kCalls = 2000;
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            // Each round times 2000 calls, as one is too short to measure well. The fastest of
            // three rounds is kept, which drops rounds disturbed by other load.
            best = std::min(best, secondsOf([&] {
                for (int i = 0; i < kCalls; ++i)
                    tasks.processPendingDownloadDecryptJobs(QString(), 5, &err);
            }));
        }
        times[withJobs] = best / kCalls;
        if (withJobs) {
            std::printf("  plan of the candidate selection:\n");
            // The plan shown is that of this literal text, with 1 in place of the current time. It
            // is not taken from the service, so a change to the worker's selection has to be
            // repeated here.
            printPlan(conn, QStringLiteral(
                "SELECT tenant_id, idempotency_key FROM backend_job INDEXED BY idx_backend_job_claim WHERE scope_type='tenant' "
                "AND job_type='decrypt_on_download' AND status IN ('queued','failed','running') "
                "AND (next_run_at IS NULL OR next_run_at<=1) "
                "AND attempt_count<max_attempts AND (status='queued' OR (status='failed' AND failure_retryable=1) "
                "OR (status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=1)) "
                "ORDER BY COALESCE(next_run_at, 0), id LIMIT 1"));
            std::printf("  plan of the ended-lease sweep:\n");
            printPlan(conn, QStringLiteral(
                "SELECT id FROM backend_job INDEXED BY idx_backend_job_claim WHERE job_type='decrypt_on_download' AND status='running' "
                "AND claim_expires_at IS NOT NULL AND claim_expires_at<=1 AND attempt_count>=max_attempts "
                "ORDER BY id LIMIT 5"));
        }
    }
    // Seconds become microseconds: 20 us on the empty table and 26 us on the filled one give a
    // ratio of 1.30. The target is printed, not enforced.
    std::printf("idle worker call: empty table %.1f us, 10,000 succeeded jobs %.1f us, ratio %.2f (target <= 1.5)\n",
                times[0] * 1e6, times[1] * 1e6, times[1] / times[0]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The idle measurement comes first, before the large file is written and decrypted; if it
    // fails, the second figure is not attempted.
    const int idle = idleCost(dir.path());
    if (idle != 0)
        return idle;
    return prepareToReady(dir.path());
}
