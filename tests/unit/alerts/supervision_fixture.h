// A supervision test database: a copy of one schema per test process, node "P" configured as a park of a
// single-tenant node with tenant "C", and helpers that write tasks, registry rows, peer rows and cache rows by SQL.
#pragma once

#include "admin/vyrn_peer_address_policy.h"
#include "alerts/vyrn_supervision_service.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/template_db.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <memory>

// Gives each supervision test its own database file and a service that runs on it. SetUp copies a
// template, opens the copy, installs the test clock and host resolver, and adds tenant "C";
// TearDown undoes the static hooks and releases the connections. The same config function shapes
// the template and the copy, differing only in the root directory. Tests then write rows through
// the helpers and call `service()`, which reads `config` as it is at that moment.
inline VyrnConfig supervisionTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("P");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("C");
    c.supervision.role = QStringLiteral("park");
    return c;
}

// Compact, so a request fits on one line of a failure message.
inline std::string jsonText(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The hooks set here are static and shared by the whole process, while the database, config and
// rows belong to one test. A subclass that overrides SetUp or TearDown has to call these.
class SupervisionTest : public ::testing::Test
{
  protected:
    static constexpr qint64 kNow = 1800000000;

    void SetUp() override
    {
        // Built once per process, by the first test that gets here; later tests only pay for a
        // file copy.
        static zulvas_test::TemplateDatabase templateDb;
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDb.path(supervisionTestConfig);
        ASSERT_FALSE(source.isEmpty());
        config = supervisionTestConfig(dir.path());
        // QFile::copy creates no directories, so the db folder must exist before the copy.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        // Created after the copy, so that it opens a file which already holds the schema.
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        VyrnSupervisionService::setClockForTesting(kNow);
        // Child host names resolve to a public address unless a test says otherwise.
        setPeerNodeHostResolverForTesting([this](const QString& host, QList<QHostAddress>* addresses) {
            *addresses = resolved.value(host, {QHostAddress(QStringLiteral("93.184.216.34"))});
            // Reports success even for a name mapped to an empty list; a test that needs a failed
            // lookup has to install its own resolver.
            return true;
        });
        // Needs the open database. The id becomes the default tenant of addTask and the tenant of
        // admin().
        tenantC = addTenant(QStringLiteral("C"));
    }
    // Also runs after a SetUp that stopped at a failed ASSERT, when `handle` may still be null;
    // resetting it is harmless then.
    void TearDown() override
    {
        // The resolver captured `this`, so it must go before the fixture object is destroyed.
        setPeerNodeHostResolverForTesting({});
        VyrnSupervisionService::setClockForTesting(0);
        VyrnSupervisionService::setPullTimeoutForTesting(0);
        VyrnSupervisionService::setPullReplyLimitForTesting(0);
        handle.reset();
        // Follows the handle's reset and comes before the temporary directory removes the file in
        // its destructor.
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    QSqlDatabase db() const
    {
        return handle->database();
    }
    // Made from the current `config` on each call, so a test can switch the role to "regulator"
    // first and have it take effect.
    VyrnSupervisionService service() const
    {
        return VyrnSupervisionService(config, db());
    }

    // Binds the values to the question marks in order. A failed statement is recorded with its SQL
    // but doesn't stop the test, and the returned query then has no rows.
    QSqlQuery run(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    // First column of the first row. No row and an SQL NULL both give a null variant, which
    // toLongLong turns into 0; rowText tells the two apart.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }
    // Table and condition are pasted into the SQL, which lets a caller pass an alias such as
    // "supervision_log_cache c"; only `values` are bound.
    qint64 count(const QString& table, const QString& where = QStringLiteral("1=1"), const QVariantList& values = {})
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values).toLongLong();
    }
    // One row of a query as "a|b|c" (NULL as "<null>").
    QString rowText(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        if (!q.next())
            return QStringLiteral("<none>");
        QStringList parts;
        for (int i = 0; i < q.record().count(); ++i)
            parts << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
        return parts.join(QLatin1Char('|'));
    }
    // A typed null that the helpers bind to store SQL NULL rather than an empty string.
    static QVariant null()
    {
        return QVariant(QMetaType::fromType<QString>());
    }

    qint64 addTenant(const QString& corp, int status = 0)
    {
        run(QStringLiteral(
                "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?, ?, ?, 1, 1)"),
            {corp, corp, status});
        return scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corp}).toLongLong();
    }
    // The default parent is the configured node "P", so the child belongs to the node under test
    // unless another parent is given. Without a corp the column is NULL, and an empty name falls
    // back to the node id.
    void addChild(const QString& nodeId, const QString& type, const QVariant& corp = QVariant(), int enabled = 1,
                  const QString& parent = QStringLiteral("P"), const QString& name = QString())
    {
        run(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, display_name, "
                           "enabled, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 1, 1)"),
            {nodeId, type, parent, corp.isValid() ? corp : null(), name.isEmpty() ? nodeId : name, enabled});
    }
    // One base serves as both API and file address; an empty fingerprint or peer name is stored as
    // NULL.
    void addPeer(const QString& nodeId, const QString& base, int enabled, const QString& fingerprint = QString(),
                 const QString& peerName = QString())
    {
        run(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                           "enabled, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 1, 1)"),
            {nodeId, base, base, peerName.isEmpty() ? null() : QVariant(peerName),
             fingerprint.isEmpty() ? null() : QVariant(fingerprint), enabled});
    }
    // A task of tenant `tenant` created at `createdAt`; the task row id.
    qint64 addTask(const QString& taskId, qint64 createdAt, qint64 tenant = 0, const QVariantMap& extra = {})
    {
        const qint64 t = tenant ? tenant : tenantC;
        // The corp is looked up from the tenant id, so the two always agree, but the tenant has to
        // exist first.
        run(QStringLiteral("INSERT INTO task(task_id, display_no, src_node, dst_node, corp_id, tenant_id, src_user, "
                           "dst_user, stage, status, subject, file_cnt, total_size, created_at, updated_at) "
                           "VALUES(?, ?, 'E', 'X', (SELECT corp_id FROM tenant_corp WHERE id=?), ?, 'alice', 'bob', "
                           "'F', 'F', ?, 1, 10, ?, ?)"),
            {taskId, QStringLiteral("No.") + taskId, t, t, QStringLiteral("subject ") + taskId, createdAt, createdAt});
        const qint64 pk = scalar(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
        // Keys are column names and go into the SQL as text. Running after the insert, they can
        // override any default above, such as the status.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            run(QStringLiteral("UPDATE task SET %1=? WHERE id=?").arg(it.key()), {it.value(), pk});
        return pk;
    }
    void addFile(qint64 taskPk, const QString& fileId, const QString& name, const QVariant& client,
                 const QVariant& server)
    {
        // The chunk count fits the size: 5 bytes in chunks of 4 make 2.
        run(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, "
                           "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, "
                           "updated_at) VALUES(?, ?, ?, 5, ?, ?, 4, 2, 1, X'00', 'F', 'F', 1, 1)"),
            {taskPk, fileId, name, client.isValid() ? client : null(), server.isValid() ? server : null()});
    }
    // A cached task row as a park (enterprise `ent`, corp `corp`) or a regulator (park `park`) stores it.
    qint64 addCached(const QString& taskId, const QString& ent, const QString& corp, qint64 createdAt,
                     const QString& park = QString(), const QVariantMap& extra = {})
    {
        // A row without a park gets NULL for both the park id and its name, as a park node stores
        // it.
        run(QStringLiteral("INSERT INTO supervision_log_cache(source_park_node_id, source_park_name, "
                           "source_enterprise_node_id, corp_id, source_task_id, display_no, created_at, updated_at, "
                           "subject, file_cnt, total_size, last_pulled_at, first_seen_at, last_seen_at) VALUES(?, ?, "
                           "?, ?, ?, ?, ?, ?, ?, 1, 10, 5, 5, 5)"),
            {park.isEmpty() ? null() : QVariant(park), park.isEmpty() ? null() : QVariant(park + "-name"), ent, corp,
             taskId, taskId, createdAt, createdAt, QStringLiteral("subject ") + taskId});
        // Found by task and enterprise without the corp, so a test that uses the id or `extra`
        // should keep that pair unique.
        const qint64 id = scalar(QStringLiteral("SELECT id FROM supervision_log_cache WHERE source_task_id=? AND "
                                                "source_enterprise_node_id=?"),
                                 {taskId, ent})
                              .toLongLong();
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            run(QStringLiteral("UPDATE supervision_log_cache SET %1=? WHERE id=?").arg(it.key()), {it.value(), id});
        return id;
    }
    void addCachedFile(qint64 cacheId, const QString& fileId, const QString& name, const QVariant& hex,
                       const QVariant& base58 = QVariant())
    {
        // Copies the task's identity from its cache row, so file and task can't disagree. An
        // unknown cacheId selects nothing and inserts nothing, without an error.
        run(QStringLiteral("INSERT INTO supervision_log_file_cache(task_cache_id, source_enterprise_node_id, "
                           "corp_id, source_task_id, source_file_id, name, sha256_hex, hash_base58, created_at, "
                           "updated_at, last_pulled_at) SELECT id, source_enterprise_node_id, corp_id, "
                           "source_task_id, ?, ?, ?, ?, 1, 1, 1 FROM supervision_log_cache WHERE id=?"),
            {fileId, name, hex.isValid() ? hex : null(), base58.isValid() ? base58 : null(), cacheId});
    }

    // A tenant administrator of the single-tenant node (holds the supervision keys on a supervising node).
    AuthUser admin() const
    {
        // Valid only after SetUp, which fills tenantC. No user row is written for id 7.
        AuthUser u;
        u.userId = 7;
        u.tenantId = tenantC;
        u.corpId = QStringLiteral("C");
        u.username = QStringLiteral("root");
        u.role = QStringLiteral("admin");
        return u;
    }

    // One text per row in page order, so tests can check sorting as well as content; a missing key
    // gives an empty string and numbers become text.
    static QStringList field(const QJsonObject& page, const char* key)
    {
        QStringList out;
        for (const QJsonValue& row : page.value(QStringLiteral("rows")).toArray())
            out << row.toObject().value(QLatin1String(key)).toVariant().toString();
        return out;
    }
    static QStringList nodeIds(const QJsonArray& nodes)
    {
        QStringList out;
        for (const QJsonValue& n : nodes)
            out << n.toObject().value(QStringLiteral("nodeId")).toString();
        return out;
    }

    // Declared first and so destroyed last, after the handle that uses the file inside it.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    qint64 tenantC = 0;
    QHash<QString, QList<QHostAddress>> resolved;  // what a child host name stands for, by name
};
