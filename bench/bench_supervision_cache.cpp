// Storing a synchronised pass in the supervision log cache: 2000 pulled rows with 3 files each through
// VyrnSupervisionService::upsertLogCache, against a reference in the same run that inserts the same rows and files
// with statements prepared once, one transaction per row (ratio = reference time / service time, target >= 0.7).
// Also prints the time of the same statements in autocommit mode, one commit per statement, for comparison.
// Each variant writes into a fresh database of its own with the server's connection settings.
#include "alerts/vyrn_supervision_service.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

constexpr int kRows = 2000;
constexpr int kFiles = 3;

// Builds the input once, before any timer starts, so that all variants store the same rows and the
// cost of making the JSON stays out of the figures.
QJsonArray pulledRows()
{
    QJsonArray rows;
    for (int i = 0; i < kRows; ++i) {
        QJsonArray files;
        for (int f = 0; f < kFiles; ++f) {
            // The hash is one hex digit repeated 64 times, picked by (i + f) % 16: row 15, file 1
            // gives index 0 and so 64 zeros. File ids carry both numbers, as in F15-1, so no two
            // files share one.
            files.append(QJsonObject{{"fileId", QStringLiteral("F%1-%2").arg(i).arg(f)},
                                     {"name", QStringLiteral("file-%1-%2.pdf").arg(i).arg(f)},
                                     {"size", 1000 + f},
                                     {"chunkSize", 4194304},
                                     {"chunkCnt", 1},
                                     {"chunkFinCnt", 1},
                                     {"status", "F"},
                                     {"sha256", QString(64, QLatin1Char("0123456789abcdef"[(i + f) % 16]))}});
        }
        // Zero padding to eight digits keeps the ids at one length: row 42 becomes TASK00000042.
        const QString id = QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0'));
        // The totals have to agree with the file list above: three files of 1000, 1001 and 1002
        // bytes make 3003, so a change to kFiles or to the sizes needs a new totalSize here and in
        // the reference.
        rows.append(QJsonObject{{"id", id},
                                {"taskId", id},
                                {"displayNo", id},
                                {"createdAt", 1'700'000'000 + i},
                                {"stage", "F"},
                                {"status", "F"},
                                {"srcAddress", "alice@E"},
                                {"dstAddress", "bob@N"},
                                {"receiverParty", "N"},
                                {"dstType", "user"},
                                {"subject", QStringLiteral("report %1").arg(i)},
                                {"fileCnt", kFiles},
                                {"totalSize", 3003},
                                {"srcNode", "E"},
                                {"dstNode", "N"},
                                {"corpId", "C"},
                                {"fileList", files}});
    }
    return rows;
}

// One throwaway database. Members are destroyed in reverse order, so the handle goes before the
// temporary directory that holds its file; keep dir declared first.
struct Db {
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    // Returns false on the first failure, and handle may be used only after it has returned true.
    bool open()
    {
        benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
        {
            // The schema is created through a separate instance whose scope ends before the
            // measured handle is opened.
            VyrnDb init(config);
            if (!benchInitFreshSchema(init))
                return false;
        }
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        if (!handle->open(&err)) {
            std::printf("open: %s\n", qPrintable(err));
            return false;
        }
        return true;
    }
};

// The same rows and files with statements prepared once; `perRow` wraps each row in a transaction.
bool referenceStore(QSqlDatabase db, const QJsonArray& rows, bool perRow)
{
    QSqlQuery task(db);
    QSqlQuery id(db);
    QSqlQuery del(db);
    QSqlQuery file(db);
    // Placeholders are positional: the 22 columns here and the value list in the loop must stay in
    // the same order.
    task.prepare("INSERT INTO supervision_log_cache(source_enterprise_node_id, source_enterprise_name, corp_id, "
                 "source_task_id, display_no, created_at, updated_at, stage, status, src_node, dst_node, dst_type, "
                 "src_address, dst_address, receiver_party, subject, file_cnt, total_size, last_pulled_at, "
                 "first_seen_at, last_seen_at, raw_json) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                 "?, ?, ?, ?)");
    id.prepare("SELECT id FROM supervision_log_cache WHERE source_enterprise_node_id=? AND corp_id=? AND "
               "source_task_id=?");
    del.prepare("DELETE FROM supervision_log_file_cache WHERE task_cache_id=?");
    file.prepare("INSERT INTO supervision_log_file_cache(task_cache_id, source_enterprise_node_id, corp_id, "
                 "source_task_id, source_file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                 "sha256_hex, hash_base58, created_at, updated_at, last_pulled_at, raw_json) VALUES(?, ?, ?, ?, ?, ?, "
                 "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const QJsonValue& v : rows) {
        const QJsonObject r = v.toObject();
        // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. It is
        // sent as plain SQL, and db.commit() below ends the transaction.
        if (perRow && !QSqlQuery(db).exec("BEGIN IMMEDIATE"))
            return false;
        const QString taskId = r.value("taskId").toString();
        // addBindValue fills the placeholders from left to right, and exec() sets the position
        // back to the first one, which lets the same prepared query serve the next row. createdAt
        // appears twice because it also fills updated_at.
        for (const QVariant& x : QVariantList{"E",
                                              "E name",
                                              "C",
                                              taskId,
                                              taskId,
                                              r.value("createdAt").toInteger(),
                                              r.value("createdAt").toInteger(),
                                              "F",
                                              "F",
                                              "E",
                                              "N",
                                              "user",
                                              "alice@E",
                                              "bob@N",
                                              "N",
                                              r.value("subject").toString(),
                                              kFiles,
                                              3003,
                                              1,
                                              1,
                                              1,
                                              QStringLiteral("{}")})
            task.addBindValue(x);
        if (!task.exec()) {
            std::printf("reference: %s\n", qPrintable(task.lastError().text()));
            return false;
        }
        // Looks the new row up by node, corp and task id, since the file rows need its id as their
        // task_cache_id.
        id.addBindValue("E");
        id.addBindValue("C");
        id.addBindValue(taskId);
        if (!id.exec() || !id.next())
            return false;
        const qint64 cacheId = id.value(0).toLongLong();
        // Ends the SELECT, which has been stepped to its row but not to its end; otherwise it
        // would keep a read open during the writes that follow.
        id.finish();
        // In a fresh database with distinct task ids this finds nothing to delete, yet it is run
        // for each row so that its cost is part of the reference.
        del.addBindValue(cacheId);
        if (!del.exec())
            return false;
        for (const QJsonValue& fv : r.value("fileList").toArray()) {
            const QJsonObject f = fv.toObject();
            // Seventeen values in the column order of the file INSERT; the ids, the name and the
            // hash vary, the rest is constant.
            for (const QVariant& x : QVariantList{
                     cacheId, "E", "C", taskId, f.value("fileId").toString(), f.value("name").toString(), 1000, 4194304,
                     1, 1, "F", f.value("sha256").toString(), QStringLiteral("b58"), 1, 1, 1, QStringLiteral("{}")})
                file.addBindValue(x);
            if (!file.exec())
                return false;
        }
        if (perRow && !db.commit())
            return false;
    }
    return true;
}

// Wall time of one run in seconds. A failed run gives -1, which no real measurement can produce.
double seconds(const std::function<bool()>& run)
{
    QElapsedTimer timer;
    timer.start();
    if (!run())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QJsonArray rows = pulledRows();
    std::printf("storing %d pulled rows with %d files each, three runs of each variant\n", kRows, kFiles);
    std::vector<double> ours, reference, autocommit;
    for (int round = 0; round < 3; ++round) {
        // Declared inside the loop, so each round starts with three empty databases and removes
        // them at its end. Opening them and building the service come before the timers.
        Db a, b, c;
        if (!a.open() || !b.open() || !c.open())
            return 1;
        VyrnSupervisionService service(a.config, a.handle->database());
        ours.push_back(seconds([&] {
            for (const QJsonValue& v : rows) {
                QString err;
                int status = 0;
                // The node, name and corp passed here are the same constants that referenceStore
                // binds, so both sides write under the same key.
                if (!service.upsertLogCache(v.toObject(), QString(), QString(), "E", "E name", "C", &err, &status)) {
                    std::printf("upsert: %s\n", qPrintable(err));
                    return false;
                }
            }
            return true;
        }));
        // The last argument is the only difference between these two runs: true for one
        // transaction per row, false for autocommit.
        reference.push_back(seconds([&] { return referenceStore(b.handle->database(), rows, true); }));
        autocommit.push_back(seconds([&] { return referenceStore(c.handle->database(), rows, false); }));
    }
    // After sorting, index 1 of the three times is the median: 0.9, 0.7 and 0.8 s become 0.7, 0.8
    // and 0.9, and 0.8 is reported.
    for (auto* v : {&ours, &reference, &autocommit})
        std::sort(v->begin(), v->end());
    const double o = ours[1];
    const double r = reference[1];
    const double a = autocommit[1];
    if (o <= 0 || r <= 0 || a <= 0) {
        std::printf("a run failed\n");
        return 1;
    }
    std::printf("upsertLogCache (one transaction per row): %.3f s median\n", o);
    std::printf("reference, prepared, one transaction per row: %.3f s median\n", r);
    std::printf("as written, one commit per statement: %.3f s median (%.1fx the service)\n", a, a / o);
    // Above 1 the service is faster than the reference: 0.8 s against 1.0 s for the service prints
    // 0.80. The target is only printed; the exit code does not depend on it.
    std::printf("ratio reference/service: %.2f (target >= 0.7)\n", r / o);
    return 0;
}
