// The preview benchmarks' world: a fresh database with one tenant (id 1) and its user "bench-user" (id 1) with a
// session, task files of that user with their plain final on disk, registered content and a clean scan, and an
// in-process server with the health and preview routes.
#pragma once

#include "bench_http_client.h"
#include "bench_schema.h"

#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <thread>

namespace benchpreview
{

inline bool exec(const QSqlDatabase& db, const QString& sql, const QVariantList& binds, QString* err)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (q.exec())
        return true;
    *err = sql + QStringLiteral(": ") + q.lastError().text();
    return false;
}

// Tenant 1, user 1 and a session of that user; answers the "Authorization" header line.
inline bool seedTenant(const VyrnConfig& config, const QSqlDatabase& db, std::string* bearer, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString corp = config.tenant.corpId;
    if (!exec(db,
              QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                             "VALUES(1, ?, 'b', 0, ?, ?)"),
              {corp, now, now}, err) ||
        !exec(db,
              QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, "
                             "updated_at) VALUES(1, ?, 1, 'bench-user', 'user', 0, ?, ?)"),
              {corp, now, now}, err))
        return false;
    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = corp;
    user.username = QStringLiteral("bench-user");
    VyrnIssuedSession session;
    if (!VyrnAuth(config, db).issueSession(user, &session, err))
        return false;
    *bearer = "Authorization: Bearer " + session.token.toStdString() + "\r\n";
    return true;
}

// A finished task of the bench user with one file "F1" named `name` whose plain final holds `size` bytes starting
// with `head`; with `content` false only the task and file rows are written (filler tasks).
inline bool addTaskFile(const VyrnConfig& config, const QSqlDatabase& db, const QString& taskId, const QString& name,
                        const QByteArray& head, qint64 size, bool content, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString corp = config.tenant.corpId;
    QSqlQuery task(db);
    task.prepare(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                "creator_user_id, src_user, dst_user, status, approval_status, incomplete_upload_days, "
                                "pending_approval_file_days, completed_file_days, created_at, updated_at) "
                                "VALUES(?, ?, 1, ?, ?, ?, 1, 'bench-user', 'bench-user', 'F', 'approved', 1, 7, 7, ?, "
                                "?)"));
    for (const QVariant& v : QVariantList{taskId, corp, config.nodeId, config.nodeId, config.nodeId, now, now})
        task.addBindValue(v);
    if (!task.exec()) {
        *err = task.lastError().text();
        return false;
    }
    const qint64 taskPk = task.lastInsertId().toLongLong();
    QSqlQuery file(db);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?, 'F1', ?, ?, '', 1048576, 1, x'01', 'U', 'F', ?, ?)"));
    for (const QVariant& v : QVariantList{taskPk, name, size, now, now})
        file.addBindValue(v);
    if (!file.exec()) {
        *err = file.lastError().text();
        return false;
    }
    if (!content)
        return true;
    const qint64 filePk = file.lastInsertId().toLongLong();
    const QString path = taskFinalPath(config, config.nodeId, tenantKey(1), taskId, QStringLiteral("F1"));
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        *err = QStringLiteral("cannot write ") + path;
        return false;
    }
    out.write(head);
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char('a' + (i * 7) % 26);
    for (qint64 left = size - head.size(); left > 0; left -= block.size())
        out.write(block.constData(), std::min<qint64>(left, block.size()));
    out.close();
    if (!VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, filePk, err))
        return false;
    return exec(db,
                QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                               "file_pk, file_size, sha256, status, engine_version, signature_version, "
                               "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                               "VALUES(?, 1, 'task_file', ?, ?, ?, ?, '', 'clean', 'e', 's', 1, 1, 1, 1)"),
                {corp, QString::number(filePk), taskPk, filePk, size}, err);
}

// The in-process server with the health and preview routes on a free loopback port.
class Server
{
  public:
    Server(const VyrnConfig& config, int threads)
    {
        vyrnDrogonSetHttpApp(&app_);
        registerVyrnDrogonHealthStaticErrorRoutes(config);
        registerVyrnDrogonPreviewRoutes(config);
        app_.setThreadNum(threads);
        port_ = benchhttp::freePort();
    }
    ~Server()
    {
        if (serving_.joinable()) {
            app_.stop();
            serving_.join();
        }
        vyrnDrogonSetHttpApp(nullptr);
    }
    bool start(QString* err)
    {
        if (!app_.addListener(QStringLiteral("127.0.0.1"), port_, err))
            return false;
        serving_ = std::thread([this] { app_.run(); });
        QThread::msleep(200);
        return true;
    }
    quint16 port() const
    {
        return port_;
    }

  private:
    zhttp::HttpApp app_;
    quint16 port_ = 0;
    std::thread serving_;
};

// The request that opens a preview of the task's file "F1".
inline std::string openRequest(const std::string& bearer, const std::string& taskId)
{
    const std::string body = R"({"sourceType":"task","taskId":")" + taskId + R"(","fileId":"F1"})";
    return "POST /api/v2/file-access/preview/open HTTP/1.1\r\nHost: b\r\n" + bearer +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The preview identifier of an open answer, empty when the answer was not a ready preview.
inline std::string previewIdOf(const std::string& body)
{
    const QJsonObject data =
        QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QStringLiteral("data")).toObject();
    if (data.value(QStringLiteral("state")).toString() != QLatin1String("ready"))
        return {};
    return data.value(QStringLiteral("previewId")).toString().toStdString();
}

}  // namespace benchpreview
