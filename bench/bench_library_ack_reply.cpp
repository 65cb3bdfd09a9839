// The reply of one library chunk acknowledgement for a session of 163,840 chunks (10 GiB at the 64 KiB pacing
// floor) with half of them received: the library row object with its upload state (the missing indexes among
// them), the acknowledgement keys, and the compact JSON text. The reference serialises a prebuilt array of the same
// missing indexes, in the same run. Two layouts: the first half received (an upload in order) and every other
// chunk received (the scan's worst case). Prints reference time / ours per reply (target >= 0.5).
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_records.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

// 163,840 chunks of 65,536 bytes make 10,737,418,240 bytes. Keep the count a multiple of 16: the
// bitmap takes kChunks / 8 = 20,480 bytes, and the first layout fills exactly half of those bytes
// to mark kChunks / 2 chunks.
constexpr qint64 kChunks = 163840;
// An odd count gives the median a single middle sample, index 7 of 15.
constexpr int kRounds = 15;

// Binds are positional, so their order must follow the question marks in the SQL. A failure is
// printed here and returned as false, with *id left as it was.
bool exec(QSqlDatabase db, const QString& sql, const QVariantList& binds, qint64* id = nullptr)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    if (id)
        *id = q.lastInsertId().toLongLong();
    return true;
}

// The callable returns nothing, so callers pass sizes out through captured variables that each
// round overwrites.
double medianSeconds(const std::function<void()>& run)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted times is used rather than the mean, so one round slowed by the
    // system does not shift the result.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database handle: locals are destroyed in reverse order, so the handle
    // goes first and the directory is removed after it.
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb db(config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 tenant = 0;
    if (!exec(c,
              QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                             "VALUES('corp-bench','Bench',0,?,?)"),
              {now, now}, &tenant))
        return 1;

    // The bitmap holds one bit per chunk, and a set bit means received.
    struct Layout {
        const char* name;
        QByteArray bitmap;
    };
    QByteArray firstHalf(kChunks / 8, char(0));
    // 10,240 bytes of 0xff mark chunks 0 to 81,919 as received; the other 10,240 bytes stay zero.
    // The second layout sets four alternating bits in each byte (0x55), so it also has 81,920
    // received chunks and only their placement differs.
    std::fill(firstHalf.begin(), firstHalf.begin() + firstHalf.size() / 2, char(0xff));
    const Layout layouts[] = {{"first half received", firstHalf},
                              {"every other chunk received", QByteArray(kChunks / 8, char(0x55))}};

    int layoutIndex = 0;
    bool ok = true;
    for (const Layout& layout : layouts) {
        // The counter advances here and is reused for the task id, giving FL1 with T1 and then FL2
        // with T2, so both layouts can live in one database.
        const QString fileId = QStringLiteral("FL%1").arg(++layoutIndex);
        const QString taskId = QStringLiteral("T%1").arg(layoutIndex);
        qint64 rowId = 0, taskPk = 0;
        // Each insert runs only if the ones before it succeeded, because the later rows need the
        // ids these return.
        ok = ok && exec(c,
                        QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                       "owner_username, name, size, status, created_at, updated_at) "
                                       "VALUES('corp-bench',?,?,1,'alice','big.bin',?,'uploading',?,?)"),
                        {tenant, fileId, kChunks * 65536, now, now}, &rowId);
        // The address "library:" plus the file id ties the task to its library file; taskPk then
        // links the task_file row to this task.
        ok = ok && exec(c,
                        QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, dst_type, dst_address, "
                                       "stage, status, created_at, updated_at) "
                                       "VALUES(?,'corp-bench',?,'bench','library',?,'U','W',?,?)"),
                        {taskId, tenant, QStringLiteral("library:") + fileId, now, now}, &taskPk);
        // chunk_fin_cnt is kChunks / 2 and has to agree with the number of set bits in the
        // layout's bitmap.
        ok = ok && exec(c,
                        QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                       "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                       "VALUES(?,?,'big.bin',?,65536,?,?,?,'U','W',?,?)"),
                        {taskPk, fileId, kChunks * 65536, kChunks, kChunks / 2, layout.bitmap, now, now});
        if (!ok)
            return 1;
        // Built outside the timed code, so the reference pays for wrapping and serialising the
        // array but not for scanning the bitmap.
        const QJsonArray prebuilt = missingChunkIndexes(layout.bitmap, kChunks);

        qint64 referenceBytes = 0, ourBytes = 0;
        const double reference = medianSeconds([&] {
            referenceBytes = QJsonDocument(QJsonObject{{QStringLiteral("missingChunks"), prebuilt}})
                                 .toJson(QJsonDocument::Compact)
                                 .size();
        });
        // The service is constructed in every round, so its construction, the row read and the
        // serialising all count towards the measured time.
        const double ours = medianSeconds([&] {
            VyrnFileStoreService service(config, c);
            QString rowErr;
            int status = 200;
            QJsonObject reply = service.libraryFileRow(rowId, &rowErr, &status);
            if (!rowErr.isEmpty()) {
                std::printf("row failed: %s\n", qPrintable(rowErr));
                return;
            }
            // The acknowledgement keys go on top of the row object; insert replaces the value of a
            // key that is already there.
            reply.insert(QStringLiteral("taskId"), taskId);
            reply.insert(QStringLiteral("fileId"), fileId);
            reply.insert(QStringLiteral("chunkIdx"), 0);
            reply.insert(QStringLiteral("chunkFinCnt"), QJsonValue(kChunks / 2));
            reply.insert(QStringLiteral("chunkCnt"), QJsonValue(kChunks));
            reply.insert(QStringLiteral("chunksVerified"), false);
            reply.insert(QStringLiteral("fileDone"), false);
            ourBytes = QJsonDocument(reply).toJson(QJsonDocument::Compact).size();
        });
        // Medians are in seconds and are multiplied by 1000 for milliseconds. A ratio of 0.5 means
        // the full reply takes twice as long as the bare array.
        std::printf("ack reply, %lld chunks, %s (%lld missing): reference %.2f ms (%lld bytes), ours %.2f ms "
                    "(%lld bytes), ratio reference/ours %.2f (target >= 0.5)\n",
                    static_cast<long long>(kChunks), layout.name, static_cast<long long>(prebuilt.size()),
                    reference * 1000, static_cast<long long>(referenceBytes), ours * 1000,
                    static_cast<long long>(ourBytes), reference / ours);
    }
    return 0;
}
