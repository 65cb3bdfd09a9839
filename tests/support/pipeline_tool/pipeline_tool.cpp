// pipeline_tool -c CONFIG COMMAND ['JSON']: opens the configured database as a worker tick does, runs one security
// pipeline operation on the real services and prints {"ok":bool,"err":text,"status":int,"data":object}. Exit code
// 0 whenever the operation ran, 2 on a usage error. Test use only.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <functional>

namespace {

struct Outcome {
    bool ok = false;
    QString err;
    int status = 0;
    QJsonObject data;
};

int usage(const char* why)
{
    std::fprintf(stderr, "usage: pipeline_tool -c CONFIG COMMAND ['JSON'] (%s)\n", why);
    return 2;
}

qint64 id(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toLongLong() : v.toInteger();
}

QString text(const QJsonObject& o, const char* key, const QString& def = QString())
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : def;
}

bool execOk(QSqlDatabase& db, const char* sql)
{
    QSqlQuery q(db);
    return q.exec(QString::fromLatin1(sql));
}

// Runs the operation inside one write transaction, rolled back when it answers false.
Outcome inTransaction(QSqlDatabase& db, const std::function<Outcome()>& operation)
{
    QString err;
    if (!beginImmediateTransaction(db, &err, QStringLiteral("pipeline_tool_tx_begin_failed"), 20))
        return Outcome{false, err, 0, {}};
    Outcome out = operation();
    if (!out.ok) {
        execOk(db, "ROLLBACK");
        return out;
    }
    if (!execOk(db, "COMMIT")) {
        execOk(db, "ROLLBACK");
        return Outcome{false, QStringLiteral("pipeline_tool_tx_commit_failed"), 0, {}};
    }
    return out;
}

// One send task and its files as send creation stores them.
Outcome seedTask(const VyrnConfig& config, QSqlDatabase& db, const QJsonObject& in)
{
    const QString username = text(in, "username");
    qint64 userId = 0;
    qint64 tenantId = 0;
    QString corpId;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id, tenant_id, corp_id FROM app_user WHERE username=? LIMIT 1"));
        q.addBindValue(username);
        if (!q.exec() || !q.next())
            return Outcome{false, QStringLiteral("seed_user_not_found"), 0, {}};
        userId = q.value(0).toLongLong();
        tenantId = q.value(1).toLongLong();
        corpId = q.value(2).toString();
    }
    const QString srcNode = text(in, "srcNode", config.nodeId);
    const QString dstNode = text(in, "dstNode");
    const bool freeze = in.value(QStringLiteral("freeze")).toBool(true);
    const QString taskId = newTimeOrderedId();
    const QJsonArray files = in.value(QStringLiteral("files")).toArray();
    qint64 totalSize = 0;
    for (const QJsonValue& f : files)
        totalSize += id(f.toObject(), "size");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList chunkDirs;
    Outcome out = inTransaction(db, [&]() -> Outcome {
        QSqlQuery task(db);
        task.prepare(QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, creator_user_id, src_user, "
            "dst_type, subject, stage, status, file_cnt, total_size, storage_reservation_id, approval_status, "
            "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,'','U','W',?,?,NULL,?,?,?)"));
        for (const QVariant& v : QVariantList{config.nodeId, srcNode, dstNode, corpId, tenantId, taskId, userId,
                                              username, text(in, "dstType", QStringLiteral("user")),
                                              qint64(files.size()), totalSize,
                                              text(in, "approvalStatus", QStringLiteral("approved")), now, now})
            task.addBindValue(v);
        if (!task.exec())
            return Outcome{false, QStringLiteral("seed_task_insert_failed:%1").arg(sqliteErrorText(task.lastError())),
                           0, {}};
        const qint64 taskPk = task.lastInsertId().toLongLong();
        VyrnSecurityPipelineService pipeline(config, db);
        VyrnContentLedgerService ledger(config, db);
        QJsonArray seeded;
        for (int i = 0; i < files.size(); ++i) {
            const QJsonObject f = files.at(i).toObject();
            const qint64 size = id(f, "size");
            const qint64 chunkSize = id(f, "chunkSize") > 0 ? id(f, "chunkSize") : config.transfer.chunkSize;
            const qint64 chunkCnt = chunkSize > 0 ? (size + chunkSize - 1) / chunkSize : 0;
            const QString scheme = text(f, "hashScheme", QStringLiteral("whole-sha256-v0"));
            const QString fileId = fileDisplayId(i + 1);
            const QString sha = text(f, "sha256");
            QSqlQuery file(db);
            file.prepare(QStringLiteral(
                "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, "
                "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
                "VALUES(?,?,?,?,?,?,?,0,zeroblob(?),?,?,'U','W',?,?)"));
            for (const QVariant& v :
                 QVariantList{taskPk, fileId, text(f, "name"), size,
                              sha.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(sha), chunkSize,
                              chunkCnt, (chunkCnt + 7) / 8, scheme,
                              scheme == QLatin1String("chunk-merkle-v1") ? QStringLiteral("building")
                                                                         : QStringLiteral("legacy"),
                              now, now})
                file.addBindValue(v);
            if (!file.exec())
                return Outcome{false,
                               QStringLiteral("seed_file_insert_failed:%1").arg(sqliteErrorText(file.lastError())), 0,
                               {}};
            const qint64 filePk = file.lastInsertId().toLongLong();
            QString err;
            if (freeze && !pipeline.freezeFilePlan(taskPk, filePk, tenantId, &err))
                return Outcome{false, err, 0, {}};
            if (!ledger.registerTaskFileContent(taskPk, filePk, &err))
                return Outcome{false, err, 0, {}};
            chunkDirs << taskFileStorageDir(config, srcNode, tenantKey(tenantId), taskId, fileId) +
                             QStringLiteral("/chunk");
            seeded.append(QJsonObject{{QStringLiteral("filePk"), filePk},
                                      {QStringLiteral("fileId"), fileId},
                                      {QStringLiteral("chunkCnt"), chunkCnt}});
        }
        return Outcome{true, QString(), 0,
                       QJsonObject{{QStringLiteral("taskPk"), taskPk},
                                   {QStringLiteral("taskId"), taskId},
                                   {QStringLiteral("tenantId"), tenantId},
                                   {QStringLiteral("corpId"), corpId},
                                   {QStringLiteral("files"), seeded}}};
    });
    if (out.ok) {
        for (const QString& dir : chunkDirs) {
            if (!QDir().mkpath(dir))
                return Outcome{false, QStringLiteral("seed_chunk_dir_failed"), 0, out.data};
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || args.at(1) != QLatin1String("-c"))
        return usage("arguments");
    QJsonObject in;
    if (args.size() > 4) {
        const QJsonDocument doc = QJsonDocument::fromJson(args.at(4).toUtf8());
        if (!doc.isObject())
            return usage("JSON");
        in = doc.object();
    }
    QString err;
    const VyrnConfig config = loadConfig(args.at(2), &err);
    if (!err.isEmpty())
        return usage("configuration");
    VyrnDb handle(config);
    if (!handle.open(&err)) {
        std::fprintf(stderr, "%s\n", qPrintable(err));
        return usage("database");
    }
    QSqlDatabase db = handle.database();
    VyrnSecurityPipelineService pipeline(config, db);
    const QString command = args.at(3);
    Outcome out;
    if (command == QLatin1String("seed-task")) {
        out = seedTask(config, db, in);
    } else if (command == QLatin1String("freeze-plan")) {
        out = inTransaction(db, [&] {
            Outcome o;
            o.ok = pipeline.freezeFilePlan(id(in, "taskPk"), id(in, "filePk"), id(in, "tenantId"), &o.err);
            return o;
        });
    } else if (command == QLatin1String("clone-plan")) {
        out = inTransaction(db, [&] {
            Outcome o;
            o.ok = pipeline.clonePlanToDelivery(id(in, "srcTaskPk"), id(in, "srcFilePk"), id(in, "dstTaskPk"),
                                                id(in, "dstFilePk"), &o.err);
            return o;
        });
    } else if (command == QLatin1String("upsert-step")) {
        out.ok = pipeline.upsertStep(id(in, "taskPk"), id(in, "filePk"), text(in, "step"), text(in, "status"),
                                     text(in, "reason"), in.value(QStringLiteral("details")).toObject());
        out.data.insert(QStringLiteral("result"), out.ok);
    } else if (command == QLatin1String("ledger-fact")) {
        out.ok = pipeline.recordLocalLedgerFact(id(in, "taskPk"), id(in, "filePk"), text(in, "sha256"));
    } else if (command == QLatin1String("summary")) {
        out.ok = true;
        out.data = pipeline.pipelineSummary(id(in, "taskPk"), id(in, "filePk"));
    } else if (command == QLatin1String("skeleton")) {
        out.ok = true;
        out.data = pipeline.pipelineSkeleton();
    } else if (command == QLatin1String("archive-plan")) {
        const SecurityArchivePlan plan = pipeline.archivePlanForFile(id(in, "taskPk"), id(in, "filePk"),
                                                                     id(in, "tenantId"));
        out.ok = plan.decision != ArchivePlanDecision::Error;
        out.err = plan.decision == ArchivePlanDecision::Error ? plan.error : QString();
        out.data = QJsonObject{{QStringLiteral("decision"), int(plan.decision)},
                               {QStringLiteral("error"), plan.error},
                               {QStringLiteral("configuration"), plan.configuration}};
    } else {
        return usage("command");
    }
    const QJsonObject line{{QStringLiteral("ok"), out.ok},
                           {QStringLiteral("err"), out.err},
                           {QStringLiteral("status"), out.status},
                           {QStringLiteral("data"), out.data}};
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    return 0;
}
