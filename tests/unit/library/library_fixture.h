// A project-schema database with one tenant ("1001") and its callers: "admin" (role "admin") and "bob" (role
// "user"), with short writers for library rows, hidden library tasks and scan records in SQL.
#pragma once

#include "core/vyrn_common.h"
#include "support/org_support.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>

#include <string>

namespace library_test
{

// Parse errors are not reported: malformed text, or a top-level array, gives an empty object, so a
// typo in a test literal shows up only as missing keys.
inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Gives a JSON value one text form for string comparison. QJsonObject keeps its keys sorted, so
// the order in which they were inserted does not matter.
inline std::string compact(const QJsonValue& v)
{
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // A QJsonDocument holds only an object or an array at the top, so a scalar is wrapped first: 3
    // comes out as [3].
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

// Keeps page order and duplicates, so a test can check sorting as well as content. A row without a
// fileId adds an empty string, and a page without rows gives an empty list.
inline QStringList fileIds(const QJsonObject& page)
{
    QStringList ids;
    for (const QJsonValue& row : page.value(QStringLiteral("rows")).toArray())
        ids << row.toObject().value(QStringLiteral("fileId")).toString();
    return ids;
}

struct Reply {
    QJsonObject data;
    QString err;
    int status = 0;
};

struct LibraryRow {
    QString fileId;
    qint64 owner = 0;
    QString ownerName;
    QString name = QStringLiteral("f.txt");
    qint64 size = 3;
    // These three stay invalid QVariants until a test sets them, which keeps "no value" distinct
    // from an empty string.
    QVariant sha256;
    QVariant mimeType;
    QVariant storageKey;
    QString status = QStringLiteral("ready");
    qint64 createdAt = 100;
    qint64 tenantId = 0;  // 0: the fixture's tenant
};

struct LibraryTask {
    QString taskId;
    QString fileId;
    qint64 createdAt = 100;
    qint64 chunkCnt = 0;
    qint64 chunkFinCnt = 0;
    QByteArray bitmap;
    QString hashScheme = QStringLiteral("whole-sha256-v0");
    QString manifestState = QStringLiteral("legacy");
    QString fileStatus = QStringLiteral("W");
    QString dstType = QStringLiteral("library");
    // 0 selects the fixture's tenant, as in LibraryRow.
    qint64 tenantId = 0;
};

class LibraryDbTest : public zulvas_test::OrgDbTest
{
  protected:
    void SetUp() override
    {
        // The base set-up runs first, and the tenants come before the users because each user is
        // seeded with its tenant's id.
        OrgDbTest::SetUp();
        config.tenant.mode = QStringLiteral("multi");
        config.tenant.corpId = QStringLiteral("1001");
        tenant = seed.tenant(QStringLiteral("1001"));
        otherTenant = seed.tenant(QStringLiteral("2002"));
        adminId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("admin"), QStringLiteral("admin"));
        bobId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("bob"), QStringLiteral("user"));
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a
        // half-seeded database.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Builds the caller in memory without reading the user row, so a test may pair an id with a
    // role other than the seeded one. Any id but adminId gets the name "bob", whatever the role.
    AuthUser caller(qint64 userId, const QString& role) const
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("1001");
        u.username = userId == adminId ? QStringLiteral("admin") : QStringLiteral("bob");
        u.role = role;
        return u;
    }
    AuthUser admin() const
    {
        return caller(adminId, QStringLiteral("admin"));
    }
    AuthUser bob() const
    {
        return caller(bobId, QStringLiteral("user"));
    }

    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        const QVariant v = seed.exec(text, values);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed
        // statement marks the test as failed, but the test goes on with whatever value came back.
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return v;
    }

    qint64 libraryRow(LibraryRow row)
    {
        const qint64 tenantId = row.tenantId ? row.tenantId : tenant;
        // Any tenant other than the fixture's is written with corp "2002", so a non-zero
        // row.tenantId should be tenant or otherTenant. updated_at is one past created_at, 101 for
        // the default 100, so the two columns can be told apart.
        return sql(QStringLiteral(
                       "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, "
                       "name, size, sha256, mime_type, storage_key, status, created_at, updated_at) "
                       "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                   {tenantId == tenant ? QStringLiteral("1001") : QStringLiteral("2002"), tenantId, row.fileId,
                    row.owner, row.ownerName, row.name, row.size, row.sha256, row.mimeType, row.storageKey, row.status,
                    row.createdAt, row.createdAt + 1})
            .toLongLong();
    }

    // The hidden task of a library upload with its one task file; answers the task file pk.
    qint64 libraryTask(const LibraryTask& t, qint64* taskPk = nullptr)
    {
        const qint64 tenantId = t.tenantId ? t.tenantId : tenant;
        // The task goes in first because its key links the task_file row below.
        const qint64 pk =
            sql(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, dst_type, dst_address, created_at, "
                               "updated_at) VALUES(?,?,?,?,?,?,?)"),
                {t.taskId, tenantId == tenant ? QStringLiteral("1001") : QStringLiteral("2002"), tenantId, t.dstType,
                 QStringLiteral("library:") + t.fileId, t.createdAt, t.createdAt})
                .toLongLong();
        if (taskPk)
            *taskPk = pk;
        // Size, chunk size and both timestamps are fixed here; chunkCnt is stored as given, not
        // worked out from the size, and t.createdAt reaches only the task row. A null bitmap is
        // swapped for an empty, non-null one, since Qt SQL binds a null QByteArray as NULL.
        return sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                  "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, stage, status, "
                                  "created_at, updated_at) VALUES(?,?,'f',10,1048576,?,?,?,?,?,'U',?,1,1)"),
                   {pk, t.fileId, t.chunkCnt, t.chunkFinCnt, t.bitmap.isNull() ? QByteArray("") : t.bitmap,
                    t.hashScheme, t.manifestState, t.fileStatus})
            .toLongLong();
    }

    // Takes the key libraryTask returns, not the one it writes to taskPk. That key is stored
    // twice: 7 becomes the text "7" in target_id and the number 7 in file_pk. The user-facing
    // reason is derived, so "x" is stored with "x text".
    void scanRecord(qint64 taskFilePk, const QString& status, const QString& reason, qint64 updatedAt)
    {
        sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, file_pk, "
                           "status, reason_code, safe_user_reason, updated_at) "
                           "VALUES('1001', ?, 'task_file', ?, ?, ?, ?, ?, ?)"),
            {tenant, QString::number(taskFilePk), taskFilePk, status, reason, reason + QStringLiteral(" text"),
             updatedAt});
    }

    // The ids are filled by SetUp, and the helpers above read them on each call, so they are
    // usable only after it has run.
    qint64 tenant = 0;
    qint64 otherTenant = 0;
    qint64 adminId = 0;
    qint64 bobId = 0;
};

}  // namespace library_test
