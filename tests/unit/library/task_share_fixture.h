// Task shares on the library fixture: admin's finished task "T4" with three files, the first two with stored
// content ("F000001", "F000002") and one without ("F000003"); bob's finished task "T5" with one file with content;
// "carol", an auditor, whom the sets name as their approver.
// Writers for share rows and share references in SQL, and readers of a share's columns.
#pragma once

#include "library_fixture.h"

#include "library/vyrn_file_policy.h"

#include <QDateTime>
#include <QSqlQuery>

namespace library_test
{

struct ShareRow {
    QString policyId;
    QString taskId = QStringLiteral("T4");
    QString fileId;  // empty: the whole task
    QString mode = QStringLiteral("download");
    QVariant approval = QStringLiteral("pending");
    QVariant requestId;
    QVariant validUntil;
    QVariant revokedAt;
    QVariant pendingChange;
    QVariant pendingRequest;
    qint64 createdBy = 0;   // 0: admin
    QVariant tenantId;      // null: the fixture's tenant
    bool noTenant = false;  // written before tenants were recorded
    QString corpId;         // empty: the tenant's
    QString scope = QStringLiteral("{}");
    qint64 updatedAt = 10;
};

class TaskShareTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        config.auth.sessionPepper = QByteArrayLiteral("share-test-pepper");
        now = QDateTime::currentSecsSinceEpoch();
        const qint64 t4 = task(QStringLiteral("T4"), adminId);
        f1 = taskFile(t4, QStringLiteral("F000001"), QStringLiteral("Report-Q1.pdf"), 101);
        f2 = taskFile(t4, QStringLiteral("F000002"), QStringLiteral("minutes.txt"), 102);
        f3 = taskFile(t4, QStringLiteral("F000003"), QStringLiteral("draft.doc"), 0);
        const qint64 t5 = task(QStringLiteral("T5"), bobId);
        taskFile(t5, QStringLiteral("F000009"), QStringLiteral("bob-notes.txt"), 109);
        carolId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("carol"));
        seed.assign(carolId, seed.builtinRole(QStringLiteral("auditor")));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    AuthUser carol() const
    {
        AuthUser u = caller(carolId, QStringLiteral("user"));
        u.username = QStringLiteral("carol");
        return u;
    }

    VyrnFilePolicyService service()
    {
        return VyrnFilePolicyService(config, db());
    }

    qint64 task(const QString& taskId, qint64 creator, const QString& status = QStringLiteral("F"),
                const QVariant& approval = QStringLiteral("approved"), const QVariant& cancelledAt = QVariant())
    {
        return sql(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, creator_user_id, status, "
                                  "approval_status, cancelled_at, created_at, updated_at) "
                                  "VALUES(?,'1001',?,?,?,?,?,1,1)"),
                   {taskId, tenant, creator, status, approval, cancelledAt})
            .toLongLong();
    }
    // A task file; contentId above 0 also makes its content object with that id.
    qint64 taskFile(qint64 taskPk, const QString& fileId, const QString& name, qint64 contentId)
    {
        if (contentId > 0)
            sql(QStringLiteral("INSERT INTO content_object(id, corp_id, tenant_id, object_id, origin_kind, "
                               "origin_key, created_at, updated_at) VALUES(?, '1001', ?, ?, 'task_file', ?, 1, 1)"),
                {contentId, tenant, QStringLiteral("CO%1").arg(contentId), QStringLiteral("k%1").arg(contentId)});
        return sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                  "chunk_cnt, chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                                  "VALUES(?,?,?,5,'abc',1048576,1,x'01','F','F',?,1,1)"),
                   {taskPk, fileId, name,
                    contentId > 0 ? QVariant(contentId) : QVariant(QMetaType(QMetaType::LongLong))})
            .toLongLong();
    }
    void shareRow(const ShareRow& r)
    {
        sql(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_count_limit, valid_until, recipient_scope, created_by, "
                           "created_at, updated_at, revoked_at, approval_status, approval_request_id, "
                           "pending_change_json, pending_approval_request_id) "
                           "VALUES(?,?,?,?,?,?,3,?,?,?,5,?,?,?,?,?,?)"),
            {!r.corpId.isEmpty()                                              ? r.corpId
             : !r.tenantId.isNull() && r.tenantId.toLongLong() == otherTenant ? QStringLiteral("2002")
                                                                              : QStringLiteral("1001"),
             r.noTenant            ? QVariant(QMetaType(QMetaType::LongLong))
             : r.tenantId.isNull() ? QVariant(tenant)
                                   : r.tenantId,
             r.policyId, r.taskId, r.fileId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(r.fileId),
             r.mode, r.validUntil, r.scope, r.createdBy ? r.createdBy : adminId, r.updatedAt, r.revokedAt, r.approval,
             r.requestId, r.pendingChange, r.pendingRequest});
    }
    // An active share reference on a content object.
    void shareReference(const QString& key, qint64 contentId)
    {
        sql(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                           "reference_type, reference_key, active, created_at, updated_at) "
                           "VALUES(?, ?, '1001', ?, 'share', ?, 1, 1, 1)"),
            {QStringLiteral("CR-") + key, contentId, tenant, key});
    }
    // "key=active/reason" of the tenant's share references of the policy, by key.
    QString references(const QString& policyId)
    {
        return sql(QStringLiteral("SELECT COALESCE(group_concat(s, ' '), '') FROM (SELECT reference_key || '=' || "
                                  "active || '/' || COALESCE(revoke_reason, '-') AS s FROM content_reference "
                                  "WHERE reference_type='share' AND reference_key LIKE ? || ':%' "
                                  "ORDER BY reference_key)"),
                   {policyId})
            .toString();
    }
    // One column of the share as text ("NULL" for none).
    QString column(const QString& policyId, const QString& name)
    {
        return sql(QStringLiteral("SELECT COALESCE(CAST(%1 AS TEXT), 'NULL') FROM file_outbound_policy "
                                  "WHERE policy_id=?")
                       .arg(name),
                   {policyId})
            .toString();
    }
    qint64 count(const QString& table, const QString& where = QStringLiteral("1"), const QVariantList& values = {})
    {
        return sql(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values).toLongLong();
    }

    qint64 now = 0;
    qint64 carolId = 0;  // names the approver of the requests the sets open
    qint64 f1 = 0;
    qint64 f2 = 0;
    qint64 f3 = 0;
};

}  // namespace library_test
