// Fixture of the task operations called by users and by the finalize tick: the lifecycle fixture's database with
// the configuration and callers of one enterprise, and builders of a sent task with its recipient rows.
#pragma once

#include "lifecycle_fixture.h"

#include "task/vyrn_task.h"

#include <QJsonObject>
#include <QStringList>

// Supplies a configuration, two users of one enterprise and a uniform way to call the task service
// on the base fixture's database. sendTask writes the task and recipient rows directly, so a test
// can start from a state of its choice, and call() then runs one operation and gathers its
// outputs. A new service is built from cfg for each call, so cfg can be changed between calls.
class TaskOpsTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        cfg = config();
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        bobId = addUser(QStringLiteral("bob"));
        alice = caller(userId, QStringLiteral("alice"));
        bob = caller(bobId, QStringLiteral("bob"));
    }

    AuthUser caller(qint64 id, const QString& name, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenantId;
        u.corpId = QStringLiteral("corp-lc");
        u.username = name;
        u.role = role;
        return u;
    }

    // A task alice sent to `to` on this node; `fields` overrides task columns.
    qint64 sendTask(const QString& taskId, const QVariantMap& fields = {}, const QStringList& to = {"bob"})
    {
        QVariantMap f{{"task_id", taskId},         {"display_no", ++displayNo}, {"creator_user_id", userId},
                      {"src_user", "alice"},       {"dst_user", to.value(0)},   {"dst_node", "node-a"},
                      {"subject", "s " + taskId}, {"file_cnt", 0}};
        // Overrides go in after the defaults, and inserting an existing key replaces its value, so
        // the caller's fields win. The recipient rows below do not follow such overrides.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        const qint64 pk = addTask(f);
        int ordinal = 0;
        for (const QString& name : to)
            insertRow(QStringLiteral("task_recipient"), {{"task_pk", pk},
                                                      {"corp_id", "corp-lc"},
                                                      {"tenant_id", tenantId},
                                                      {"task_id", taskId},
                                                      {"username", name},
                                                      {"dst_node", "node-a"},
                                                      {"ordinal", ordinal++},
                                                      {"created_at", 1000}});
        return pk;
    }

    struct Answer {
        QJsonObject body;
        QString err;
        // Stays 0 when an operation sets no status, which no expected HTTP status equals.
        int status = 0;
    };
    template <typename Op>
    Answer call(Op op, const AuthUser& who, const QJsonObject& body)
    {
        VyrnTaskService service(cfg, conn());
        Answer a;
        // Takes any member with this signature, so tests for different operations share one path
        // for body, error and status.
        a.body = (service.*op)(who, body, &a.err, &a.status);
        return a;
    }

    VyrnConfig cfg;
    AuthUser alice, bob;
    qint64 bobId = 0;
    // Counts up before use, so the first task gets 1 and tasks of one test have different numbers.
    int displayNo = 0;
};
