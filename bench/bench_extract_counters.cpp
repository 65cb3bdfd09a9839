// 16 threads, each on its own connection, take downloads of one file of one share (limit 1,000) under their own
// anonymous grants through consumeExtractGrant, until the limit refuses them. Exactly 1,000 must succeed (the rest
// "extract_count_exhausted") and fewer than 1 % of the transactions may have to be begun again. The reference, in
// the same process, runs the same number of single conditional UPDATEs in BEGIN IMMEDIATE on 16 threads of its
// own connections with the server's durability settings. Prints reference time / service time (target >= 0.3); fails
// when a count is wrong.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "policy/vyrn_extract_grant.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

// Compares the service's download counting with a bare SQLite update under the same contention.
// Main seeds a policy, a reference counter and one grant per thread for each round, then runs the
// reference and the service in turn on the same database file. In both, the threads open their own
// connections and report through atomics, and the measured time covers starting threads, opening
// connections and joining. A wrong count ends the program at once, while the time ratios are
// collected for a median.
constexpr int kThreads = 16;
// The reference statement spells out the same 1000 in its SQL, so the two must change together or
// the count check fails.
constexpr int kLimit = 1000;
constexpr int kPerThread = 80;  // 1,280 attempts against a limit of 1,000
constexpr int kRounds = 5;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Shared by the threads of one round, hence the atomics. In a good round ok is 1,000, exhausted is
// 280 and other is 0.
struct Tally {
    std::atomic<int> ok{0};
    std::atomic<int> exhausted{0};
    std::atomic<int> other{0};
};

double serviceRound(const VyrnConfig& config, int round, Tally* tally)
{
    const QString policy = QStringLiteral("FOP%1").arg(round);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are starting. The other
        // captures are references to locals, which stay valid because the threads are joined
        // before the function returns.
        threads.emplace_back([&, t] {
            // Created inside the thread because a Qt SQL connection may only be used by the thread
            // that created it.
            VyrnDb own(config);
            QString err;
            if (!own.open(&err)) {
                // One increment stands for all 80 attempts this thread will not make, which is
                // enough to fail the round.
                ++tally->other;
                return;
            }
            const QString grant = QStringLiteral("FEG-%1-%2").arg(round).arg(t);
            for (int i = 0; i < kPerThread; ++i) {
                int status = 0;
                err.clear();
                // The policy, grant, user 0, task and file must match the rows main seeded for
                // this round.
                if (consumeExtractGrant(own.database(), 1, policy, grant, 0, QStringLiteral("T1"),
                                        QStringLiteral("F000001"), 1800000000, &err, &status))
                    ++tally->ok;
                else if (err == QLatin1String("extract_count_exhausted"))
                    ++tally->exhausted;
                else
                    ++tally->other;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    return seconds(std::chrono::steady_clock::now() - start);
}

double referenceRound(const QString& path, int round, std::atomic<int>* ok)
{
    const std::string policy = QStringLiteral("REF%1").arg(round).toStdString();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            sqlite3* db = nullptr;
            sqlite3_stmt* update = nullptr;
            if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                return;
            // Lets BEGIN IMMEDIATE wait up to 15 s for the write lock instead of failing as soon
            // as another thread holds it.
            sqlite3_busy_timeout(db, 15000);
            // The limit sits in the WHERE clause, so test and increment are one statement. At 999
            // the row goes to 1000; after that no row matches.
            sqlite3_prepare_v2(db,
                               "UPDATE file_extract_download_usage SET used_count=used_count+1, updated_at=1 "
                               "WHERE tenant_id=1 AND policy_id=? AND file_id='F000001' AND used_count<1000",
                               -1, &update, nullptr);
            for (int i = 0; i < kPerThread; ++i) {
                if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                    continue;
                sqlite3_bind_text(update, 1, policy.c_str(), -1, SQLITE_STATIC);
                // An update that matches no row also ends in SQLITE_DONE, so only the change count
                // tells a counted download from a refused one.
                if (sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1)
                    ++*ok;
                // The statement must be reset before the next pass can bind to it again.
                sqlite3_reset(update);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
            // Finalized first, because sqlite3_close refuses to close a connection that still has
            // prepared statements.
            sqlite3_finalize(update);
            sqlite3_close(db);
        });
    }
    for (std::thread& t : threads)
        t.join();
    return seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    {
        VyrnDb handle(config);
        if (!benchInitFreshSchema(handle))
            return 1;
        QSqlDatabase db = handle.database();
        if (!run(db, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                    "VALUES(1,'corp-bench','B',0,1,1)")))
            return 1;
        for (int round = 0; round < kRounds; ++round) {
            // Separate policy ids per round let each round start from an unused counter. The
            // reference row is inserted with used_count 0 because its UPDATE needs an existing
            // row.
            if (!run(db, QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                        "file_id, extract_code_hash, extract_count_limit, created_at, updated_at) "
                                        "VALUES('corp-bench', 1, 'FOP%1', 'T1', 'F000001', randomblob(32), %2, 1, 1)")
                             .arg(round)
                             .arg(kLimit)) ||
                !run(db, QStringLiteral("INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, "
                                        "file_id, used_count, created_at, updated_at) "
                                        "VALUES('corp-bench', 1, 'REF%1', 'F000001', 0, 1, 1)")
                             .arg(round)))
                return 1;
            for (int t = 0; t < kThreads; ++t) {
                if (!run(db, QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, "
                                            "user_id, task_id, file_id, remaining_count, created_at) "
                                            "VALUES('corp-bench', 1, 'FEG-%1-%2', 'FOP%1', 0, 'T1', 'F000001', -1, 1)")
                                 .arg(round)
                                 .arg(t)))
                    return 1;
            }
        }
    }

    std::vector<double> ratios;
    // The counter is read before and after the rounds, so only the difference is charged to them.
    const quint64 retriesBefore = extractGrantBeginRetryCount();
    int attempts = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> referenceOk{0};
        const double reference = referenceRound(config.dbPath, round, &referenceOk);
        Tally tally;
        const double service = serviceRound(config, round, &tally);
        attempts += kThreads * kPerThread;
        std::printf("round %d: reference %.3f s (%d counted), service %.3f s (%d counted, %d exhausted, %d other)\n",
                    round, reference, referenceOk.load(), service, tally.ok.load(), tally.exhausted.load(),
                    tally.other.load());
        // Exhausted needs no check of its own: with 1,000 successes and no other result, the
        // remaining 280 attempts were refused by the limit.
        if (tally.ok.load() != kLimit || tally.other.load() != 0 || referenceOk.load() != kLimit) {
            std::printf("wrong count\n");
            return 1;
        }
        ratios.push_back(reference / service);
    }
    const quint64 retries = extractGrantBeginRetryCount() - retriesBefore;
    // Sorting puts the median at index 2 of the five ratios, so one slow round does not decide the
    // printed figure.
    std::sort(ratios.begin(), ratios.end());
    std::printf("begin retries: %llu of %d begins (%.2f %%; target < 1 %%)\n", static_cast<unsigned long long>(retries),
                attempts, 100.0 * double(retries) / attempts);
    std::printf("extract counters: reference/service = %.3f (median of %d; target >= 0.3)\n", ratios[ratios.size() / 2],
                kRounds);
    // Tests the 1 % bound in whole numbers. With 6,400 attempts, 63 retries pass and 64 fail. The
    // time ratio does not affect the exit code.
    return retries * 100 < quint64(attempts) ? 0 : 1;
}
