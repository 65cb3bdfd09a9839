// Send tasks with their files, recipients, steps, approvals, events, archive and audit rows written in SQL on the
// administration test database, for the task-side operations (hiding, file search, ledger, searches). Tenant
// "corp-a" with its administrator "ta" and two plain users; the node is "node-a".
#pragma once

#include "admin_fixture.h"

#include <QJsonArray>
#include <QVariant>

namespace admin_test
{

// A row for task(). The defaults describe a finished task that alice of node-a sent to bob, so a
// test sets just the fields its case is about. The fields are independent of one another: fileCnt
// and totalSize, for example, do not follow from files added later.
struct TaskRow {
    QString taskId = QStringLiteral("T1");
    // May repeat between tasks. SeveralMatchesTakeTheNewestTask relies on two tasks that share
    // this default.
    QString displayNo = QStringLiteral("000001");
    QString localNode = QStringLiteral("node-a");
    QString srcNode = QStringLiteral("node-a");
    // The QVariant fields are for columns that may be NULL: one left unset is bound as NULL, which
    // is not the same as an empty string. By default a task thus names a user, bob, but no
    // destination node.
    QVariant dstNode;
    QString corpId = QStringLiteral("corp-a");
    qint64 tenantId = 0;  // 0: the fixture's tenant
    // 0 stands for alice, filled in by task(), because her id is not known until SetUp has run.
    qint64 creator = 0;
    QString srcUser = QStringLiteral("alice");
    QVariant dstUser = QStringLiteral("bob");
    QVariant dstType;
    QVariant dstAddress;
    QVariant subject = QStringLiteral("Plans");
    QString stage = QStringLiteral("D");
    QString status = QStringLiteral("F");
    qint64 fileCnt = 0;
    qint64 totalSize = 0;
    qint64 createdAt = 1714550400;  // 2024-05-01T08:00:00Z
    QVariant finishedAt;
    QVariant approvalRequestId;
    QVariant errorCode;
    qint64 retryCount = 0;
    QVariant nextRetryAt;
};

// A row for file(), by default a finished file with both of its chunks received. Two files of one
// test should be given their own fileId and createdAt when the test tells them apart or checks
// their order.
struct FileRow {
    QString fileId = QStringLiteral("F000001");
    QString name = QStringLiteral("a.bin");
    qint64 size = 100;
    QVariant sha256Client;
    QVariant sha256Server;
    QString status = QStringLiteral("F");
    // Set freely and not worked out from size: 100 bytes would fit in a single chunk of the
    // 4194304 bytes that file() writes as chunk_size.
    qint64 chunkCnt = 2;
    qint64 chunkFinCnt = 2;
    qint64 createdAt = 1714550400;
    qint64 updatedAt = 1714550400;
    QVariant finishedAt;
};

class TaskAdminTest : public AdminDbTest
{
  protected:
    // Tenants come first because each user row needs its tenant's id. corp-b gets a tenant but no
    // users; it is there to own tasks that corp-a must not see.
    void SetUp() override
    {
        AdminDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("corp-a"));
        otherTenant = seed.tenant(QStringLiteral("corp-b"));
        admin = seed.user(tenant, QStringLiteral("corp-a"), QStringLiteral("ta"), QStringLiteral("admin"));
        alice = seed.user(tenant, QStringLiteral("corp-a"), QStringLiteral("alice"));
        bob = seed.user(tenant, QStringLiteral("corp-a"), QStringLiteral("bob"));
        carol = seed.user(tenant, QStringLiteral("corp-a"), QStringLiteral("carol"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // tenantCaller() without a role is used for the administrator. Its user id is replaced by that
    // of the seeded "ta", so what the service stores or compares by id refers to an existing user.
    AuthUser adminCaller() const
    {
        AuthUser u = tenantCaller(tenant, QStringLiteral("corp-a"));
        u.userId = admin;
        return u;
    }
    // id and name must belong to the same user, because tasks refer to people in both ways:
    // creator_user_id holds an id, while dst_user and task_recipient.username hold names. A
    // mismatched pair would be one user as creator and another as recipient.
    AuthUser user(qint64 id, const char* name) const
    {
        AuthUser u = tenantCaller(tenant, QStringLiteral("corp-a"), QStringLiteral("user"));
        u.userId = id;
        u.username = QString::fromLatin1(name);
        return u;
    }

    // Inserts the task and returns its primary key, which file() and recipient() take as taskPk.
    // The row is passed by value, so filling in the zeros does not change the caller's copy, and
    // that copy can be used again.
    qint64 task(TaskRow row)
    {
        // The tenant follows the corp: a row with corpId "corp-b" gets otherTenant, and other
        // corps get tenant. Setting corpId alone is therefore enough to make a foreign task. The
        // creator is still alice, even for corp-b, unless the test names another.
        if (row.tenantId == 0)
            row.tenantId = row.corpId == QLatin1String("corp-b") ? otherTenant : tenant;
        if (row.creator == 0)
            row.creator = alice;
        // The bound values must stay in the order of the column list, 24 of each. createdAt is
        // bound twice, for created_at and updated_at.
        const qint64 id =
            scalar(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                                  "display_no, creator_user_id, src_user, dst_user, dst_type, dst_address, subject, "
                                  "stage, status, file_cnt, total_size, created_at, updated_at, finished_at, "
                                  "approval_request_id, error_code, retry_count, next_retry_at) "
                                  "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                   {row.taskId,    row.localNode,  row.srcNode,
                    row.dstNode,   row.corpId,     row.tenantId,
                    row.displayNo, row.creator,    row.srcUser,
                    row.dstUser,   row.dstType,    row.dstAddress,
                    row.subject,   row.stage,      row.status,
                    row.fileCnt,   row.totalSize,  row.createdAt,
                    row.createdAt, row.finishedAt, row.approvalRequestId,
                    row.errorCode, row.retryCount, row.nextRetryAt})
                .toLongLong();
        // Non-fatal because gtest's ASSERT macros work only in functions that return void. After a
        // failure the returned id is not usable, but the message shows the cause.
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return id;
    }

    // Adds a file to the task with key taskPk. The task row is not touched, so its file_cnt and
    // total_size stay as task() wrote them.
    qint64 file(qint64 taskPk, FileRow row)
    {
        // status is bound twice, for stage and for status. The chunk bitmap is an empty blob
        // whatever chunkFinCnt says, so a test that reads the bitmap must write it itself.
        const qint64 id =
            scalar(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, "
                                  "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, "
                                  "updated_at, finished_at) VALUES(?,?,?,?,?,?,4194304,?,?,x'',?,?,?,?,?)"),
                   {taskPk, row.fileId, row.name, row.size, row.sha256Client, row.sha256Server, row.chunkCnt,
                    row.chunkFinCnt, row.status, row.status, row.createdAt, row.updatedAt, row.finishedAt})
                .toLongLong();
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return id;
    }

    // Adds a recipient row without looking at the task's own dst_user, so the two can disagree on
    // purpose. taskPk and taskId must name the same task, and the corp is fixed to corp-a.
    void recipient(qint64 taskPk, const QString& taskId, const QString& username, const QString& dstNode)
    {
        scalar(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                              "created_at) VALUES(?,'corp-a',?,?,?,?,1)"),
               {taskPk, tenant, taskId, username, dstNode});
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Refers to the task by its textual id, not by primary key. details has to be JSON text, as it
    // goes unchanged into details_json. username, sourceIp and status are NULL when left out.
    qint64 audit(const QString& taskId, const QString& type, qint64 createdAt, const QVariant& username = QVariant(),
                 const QVariant& sourceIp = QVariant(), const QString& details = QStringLiteral("{}"),
                 const QString& severity = QStringLiteral("info"), const QVariant& status = QVariant())
    {
        const qint64 id = scalar(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, "
                                                "username, source_ip, task_id, status, details_json, created_at) "
                                                "VALUES(?,?,'corp-a',?,?,?,?,?,?,?)"),
                                 {type, severity, tenant, username, sourceIp, taskId, status, details, createdAt})
                              .toLongLong();
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return id;
    }

    // Like audit(), tied to the task by its textual id and fixed to corp-a. toState stays NULL for
    // events that do not change the state.
    qint64 taskEvent(const QString& taskId, const QString& type, qint64 createdAt, const QVariant& toState = QVariant())
    {
        const qint64 id = scalar(QStringLiteral("INSERT INTO task_event(corp_id, tenant_id, task_id, event_type, "
                                                "to_state, created_at) VALUES('corp-a',?,?,?,?,?)"),
                                 {tenant, taskId, type, toState, createdAt})
                              .toLongLong();
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return id;
    }

    qint64 tenant = 0, otherTenant = 0, admin = 0, alice = 0, bob = 0, carol = 0;
};

}  // namespace admin_test
