// The audit dashboards: the readiness envelope, each dashboard's counts limited to the caller's tenant, the flow
// groups, and failures that answer no figures at all.
#include "alert_fixture.h"

#include "alerts/vyrn_dashboard_service.h"

#include <QJsonArray>

// Checks the six audit dashboards by writing rows with SQL, calling the service and comparing its
// JSON with exact figures. The first test needs no database: it passes hand-made data to the
// envelope builder. The others use the Dashboards fixture, whose add helpers insert rows, while
// `call` runs a dashboard through a member pointer and `data` adds the checks of a successful
// answer. Both kinds freeze the service's static clock, which supplies generatedAt and the end of
// the 24-hour window, and set it back to 0 afterwards.
TEST(DashboardEnvelope, OnlyNonZeroNumbersAndNonEmptyContainersMakeItReady)
{
    VyrnDashboardService::setClockForTesting(1234);
    const struct {
        const char* name;
        QJsonObject data;
        const char* status;
    } cases[] = {
        {"nothing", {}, "empty"},
        {"zeros", {{"a", 0}, {"b", 0.0}}, "empty"},
        {"strings, booleans and nulls", {{"a", "x"}, {"b", true}, {"c", QJsonValue()}, {"d", 0}}, "empty"},
        {"empty containers", {{"a", QJsonArray()}, {"b", QJsonObject()}}, "empty"},
        {"a number", {{"a", 0}, {"z", 3}}, "ready"},
        {"a negative number", {{"a", -1}}, "ready"},
        {"an array", {{"rows", QJsonArray{1}}}, "ready"},
        {"an object", {{"o", QJsonObject{{"k", 0}}}}, "ready"},
    };
    for (const auto& c : cases) {
        const QJsonObject envelope = dashboardEnvelope(c.data);
        // Comparing the whole object also shows that the data comes back unchanged, with its zeros
        // and nulls, and that no further key is added, even when the status is "empty".
        EXPECT_EQ(envelope, (QJsonObject{{"status", c.status}, {"generatedAt", 1234}, {"data", c.data}})) << c.name;
    }
    // The clock is static and outlives this test, which has no TearDown to reset it.
    VyrnDashboardService::setClockForTesting(0);
}

// Freezes the dashboard clock at kNow and clears the policy tables, so each figure a test reads
// comes from rows it inserted itself.
class Dashboards : public AlertTest
{
  protected:
    void SetUp() override
    {
        // The base comes first because the DELETEs below need its open database.
        AlertTest::SetUp();
        VyrnDashboardService::setClockForTesting(kNow);
        // Retention rules and access policies a fresh tenant may have been given by the schema are not under test.
        run(QStringLiteral("DELETE FROM audit_retention_policy"));
        // Without these two deletes the compliance dashboard could count rows that no test wrote,
        // and an untouched tenant would not be "empty".
        run(QStringLiteral("DELETE FROM access_policy"));
    }
    void TearDown() override
    {
        VyrnDashboardService::setClockForTesting(0);
        AlertTest::TearDown();
    }
    // Built anew for each call from the current config and connection, so nothing is carried over
    // between two dashboard calls.
    VyrnDashboardService dashboards() const
    {
        return VyrnDashboardService(config, db());
    }

    // Inserts one task and returns its row id, which addFile and addDiagnostic take as taskPk. An
    // omitted dstType or nextRetry is stored as NULL, and the tests depend on that: flow has a
    // rule for a missing type, and only a task with a retry time is pending.
    qint64 addTask(qint64 tenant, const QString& status, const QVariant& dstType = QVariant(), qint64 size = 0,
                   const QVariant& nextRetry = QVariant())
    {
        // Keeps counting across all tests of the process, so task ids stay distinct but a test
        // can't predict the "T" number it gets.
        static int n = 0;
        ++n;
        QSqlQuery q = run(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, status, dst_type, total_size, "
                                         "next_retry_at, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 1, 1)"),
                          {QStringLiteral("T%1").arg(n), corpOf(tenant), tenant, status,
                           dstType.isValid() ? dstType : QVariant(QMetaType::fromType<QString>()), size,
                           nextRetry.isValid() ? nextRetry : QVariant(QMetaType::fromType<qint64>())});
        return q.lastInsertId().toLongLong();
    }
    void addFile(qint64 taskPk, int n)
    {
        run(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, created_at, updated_at) VALUES(?, ?, 'f', 1, 1, 1, x'00', 'U', 'W', 1, 1)"),
            {taskPk, QStringLiteral("F%1").arg(n)});
    }
    // A filePk of 0 means no file and is stored as NULL. State and error code are bound as given,
    // so a null QVariant and an empty string remain two different cases.
    void addDiagnostic(qint64 taskPk, const QVariant& state, const QVariant& errorCode, int filePk = 0)
    {
        run(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, worker_state, last_error_code, updated_at) "
                           "VALUES(?, ?, ?, ?, 1)"),
            {taskPk, filePk ? QVariant(filePk) : QVariant(QMetaType::fromType<qint64>()), state, errorCode});
    }
    // createdAt is the one time that matters to a figure here, because last24hEvents compares it
    // with the frozen clock.
    void addAudit(qint64 tenant, const QString& type, const QString& severity, qint64 createdAt)
    {
        run(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, created_at) "
                           "VALUES(?, ?, ?, ?, 'node-a', ?)"),
            {type, severity, corpOf(tenant), tenant, createdAt});
    }
    // Returns the raw answer without checking it, so that refusals and failures can be tested too.
    // Without a caller it runs as the tenant administrator.
    QJsonObject call(DashboardCall dashboard, QString* err, int* status, const AuthUser* caller = nullptr)
    {
        VyrnDashboardService service = dashboards();
        return (service.*dashboard)(caller ? *caller : tenantAdmin(), err, status);
    }
    // Runs a dashboard that must succeed and returns its inner data object. The checks are not
    // fatal, so a wrong status still lets the caller compare figures; callers that only care about
    // the status drop the result.
    QJsonObject data(DashboardCall dashboard, const char* expectStatus)
    {
        QString err;
        int status = 0;
        const QJsonObject envelope = call(dashboard, &err, &status);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(envelope.value("status").toString(), QString::fromLatin1(expectStatus));
        EXPECT_EQ(envelope.value("generatedAt"), QJsonValue(kNow));
        return envelope.value("data").toObject();
    }
};

TEST_F(Dashboards, AnEmptyTenantIsEmptyEverywhere)
{
    using D = VyrnDashboardService;
    // Another tenant's rows never count.
    const qint64 other = addTask(tenant2, "E", "node", 50);
    // The foreign rows are picked to show up if the tenant filter were lost: an error task with a
    // size, a file, an open diagnostic with an error code, and a denied warning event.
    addFile(other, 1);
    addDiagnostic(other, "running", "boom");
    addAudit(tenant2, "policy.denied", "warning", kNow);

    EXPECT_EQ(data(&D::summary, "empty"), (QJsonObject{{"tasksTotal", 0},
                                                       {"tasksRunning", 0},
                                                       {"tasksFinished", 0},
                                                       {"tasksError", 0},
                                                       {"filesTotal", 0},
                                                       {"auditEvents", 0}}));
    EXPECT_EQ(data(&D::flow, "empty"), (QJsonObject{{"rows", QJsonArray()}}));
    EXPECT_EQ(data(&D::risk, "empty"),
              (QJsonObject{{"errorTasks", 0}, {"warningAudits", 0}, {"policyDenials", 0}, {"xferFailures", 0}}));
    EXPECT_EQ(data(&D::compliance, "empty"),
              (QJsonObject{{"accessPolicies", 0}, {"outboundPolicies", 0}, {"auditRetentionPolicies", 0}}));
    EXPECT_EQ(data(&D::remediation, "empty"),
              (QJsonObject{{"retryPending", 0}, {"cancelled", 0}, {"diagnosticsOpen", 0}}));
    EXPECT_EQ(data(&D::reports, "empty"), (QJsonObject{{"auditRowsAvailable", 0}, {"last24hEvents", 0}}));
}

TEST_F(Dashboards, OneAuditEventOrOnlyCancelledTasksMakeTheirDashboardsReady)
{
    using D = VyrnDashboardService;
    // One second older than the 24-hour window, so the event counts in the totals but not in
    // last24hEvents; one non-zero figure is enough for "ready".
    addAudit(tenant1, "x.event", "info", kNow - 86401);
    EXPECT_EQ(data(&D::summary, "ready").value("auditEvents"), QJsonValue(1));
    EXPECT_EQ(data(&D::reports, "ready"), (QJsonObject{{"auditRowsAvailable", 1}, {"last24hEvents", 0}}));
    data(&D::remediation, "empty");

    // With the event gone, only the cancelled tasks can make the summary ready.
    run(QStringLiteral("DELETE FROM audit_event"));
    addTask(tenant1, "C");
    addTask(tenant1, "C");
    EXPECT_EQ(data(&D::remediation, "ready").value("cancelled"), QJsonValue(2));
    EXPECT_EQ(data(&D::summary, "ready").value("tasksTotal"), QJsonValue(2));
    // A cancelled task is not an error, so all four risk figures stay 0.
    data(&D::risk, "empty");
}

// Each row sits on one side of some condition. The fifth task is created inside the last
// addDiagnostic call, so the running tasks are W, R and W, which makes 3.
TEST_F(Dashboards, CountsFollowTheirConditions)
{
    using D = VyrnDashboardService;
    // The only task with a retry time. It lies 60 s ahead, so a retry counts as pending before it
    // is due.
    const qint64 w = addTask(tenant1, "W", QVariant(), 10, kNow + 60);
    addTask(tenant1, "R");
    addTask(tenant1, "F");
    const qint64 e = addTask(tenant1, "E");
    addFile(w, 1);
    addFile(w, 2);
    addFile(e, 3);
    addDiagnostic(w, "running", QVariant());                // open, no error
    addDiagnostic(e, "done", "peer_refused");               // closed, failed
    addDiagnostic(e, "waiting", "", 3);                     // open, empty code
    addDiagnostic(addTask(tenant1, "W"), QVariant(), "x");  // no state: neither open nor done
    addAudit(tenant1, "policy.denied", "warning", kNow - 86400);
    addAudit(tenant1, "file.download.denied.policy", "error", kNow);
    // Outside the 24-hour window yet still one of the 3 policy denials, because the risk figures
    // have no time limit. It is also the one event missing from last24hEvents, 4 of 5.
    addAudit(tenant1, "policy.rate_limited", "info", kNow - 86401);
    addAudit(tenant1, "x.event", "critical", kNow);
    // Differs from "warning" only in case: warning, error and critical make the expected 3, and a
    // match that ignored case would give 4.
    addAudit(tenant1, "x.event", "Warning", kNow);

    EXPECT_EQ(data(&D::summary, "ready"), (QJsonObject{{"tasksTotal", 5},
                                                       {"tasksRunning", 3},
                                                       {"tasksFinished", 1},
                                                       {"tasksError", 1},
                                                       {"filesTotal", 3},
                                                       {"auditEvents", 5}}));
    // The two transfer failures are "peer_refused" and "x"; a NULL or empty code is no failure,
    // while a closed or missing state does not stop one from counting.
    EXPECT_EQ(data(&D::risk, "ready"),
              (QJsonObject{{"errorTasks", 1}, {"warningAudits", 3}, {"policyDenials", 3}, {"xferFailures", 2}}));
    EXPECT_EQ(data(&D::remediation, "ready"),
              (QJsonObject{{"retryPending", 1}, {"cancelled", 0}, {"diagnosticsOpen", 2}}));
    EXPECT_EQ(data(&D::reports, "ready"), (QJsonObject{{"auditRowsAvailable", 5}, {"last24hEvents", 4}}))
        << "an event exactly 86400 s old still counts";
}

TEST_F(Dashboards, ComplianceCountsPoliciesInForce)
{
    using D = VyrnDashboardService;
    // AP0 and AP1 are enabled and AP2 is not, so 2 of 3 count.
    for (int i = 0; i < 3; ++i)
        run(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, enabled, created_at, "
                           "updated_at) VALUES('C1', ?, ?, 'p', ?, 1, 1)"),
            {tenant1, QStringLiteral("AP%1").arg(i), i == 2 ? 0 : 1});
    // OP0 has a NULL revoked_at and is in force; OP1 was revoked at 5 and drops out, which leaves
    // 1.
    for (int i = 0; i < 2; ++i)
        run(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, revoked_at, "
                           "created_at, updated_at) VALUES('C1', ?, ?, 'T1', ?, 1, 1)"),
            {tenant1, QStringLiteral("OP%1").arg(i), i == 1 ? QVariant(5) : QVariant(QMetaType::fromType<qint64>())});
    run(QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, sensitivity_level, "
                       "retention_days, updated_at) VALUES('C1', ?, 'system', '*', '*', 365, 1)"),
        {tenant1});
    EXPECT_EQ(data(&D::compliance, "ready"),
              (QJsonObject{{"accessPolicies", 2}, {"outboundPolicies", 1}, {"auditRetentionPolicies", 1}}));
}

TEST_F(Dashboards, FlowGroupsByDestinationTypeLargestFirst)
{
    // Tasks without a destination type join the "user" group: 100 + 23 + 1 gives 3 tasks and 124
    // bytes.
    addTask(tenant1, "F", QVariant(), 100);
    addTask(tenant1, "F", QVariant(), 23);
    addTask(tenant1, "F", "user", 1);
    addTask(tenant1, "W", "node", 7);
    addTask(tenant1, "W", "email", 0);
    addTask(tenant1, "W", "email", 0);
    QString err;
    int status = 0;
    const QJsonObject envelope = call(&VyrnDashboardService::flow, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(envelope.value("status").toString(), "ready");
    const QJsonArray rows = envelope.value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).toObject(), (QJsonObject{{"targetType", "user"}, {"taskCount", 3}, {"totalSize", 124}}));
    // Largest means most tasks, not most bytes: email with 2 tasks and size 0 comes before node
    // with 1 task and size 7.
    EXPECT_EQ(rows.at(1).toObject(), (QJsonObject{{"targetType", "email"}, {"taskCount", 2}, {"totalSize", 0}}));
    EXPECT_EQ(rows.at(2).toObject(), (QJsonObject{{"targetType", "node"}, {"taskCount", 1}, {"totalSize", 7}}));
}

TEST_F(Dashboards, RefusalsAndFailuresAnswerNoFigures)
{
    using D = VyrnDashboardService;
    const AuthUser platform = platformAdmin();
    for (DashboardCall dashboard : {&D::summary, &D::flow, &D::risk, &D::compliance, &D::remediation, &D::reports}) {
        QString err;
        int status = 0;
        // A refusal returns an object with no keys at all, unlike a tenant without rows, which
        // gets an envelope with status "empty".
        EXPECT_TRUE(call(dashboard, &err, &status, &platform).isEmpty());
        EXPECT_EQ(status, 403);
        EXPECT_EQ(err, "permission_denied");
    }

    // Gives risk a warning to count, so the empty answer below shows that figures already found
    // are dropped when another count fails.
    addAudit(tenant1, "x.event", "warning", kNow);
    // Later counts run after a failed one, and the last failure is answered.
    run(QStringLiteral("ALTER TABLE xfer_diagnostic RENAME TO xfer_diagnostic_gone"));
    QString err;
    int status = 0;
    EXPECT_TRUE(call(&D::risk, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith("dashboard_count_failed:xfer_diagnostic:no such table")) << err.toStdString();
    // Two of the tables risk reads are now missing, and the diagnostics count, which runs after
    // the audit ones, decides the error. Summary doesn't read diagnostics, so it reports
    // audit_event.
    run(QStringLiteral("ALTER TABLE audit_event RENAME TO audit_event_gone"));
    EXPECT_TRUE(call(&D::risk, &err, &status).isEmpty());
    EXPECT_TRUE(err.startsWith("dashboard_count_failed:xfer_diagnostic:")) << "the last failing count wins";
    EXPECT_TRUE(call(&D::summary, &err, &status).isEmpty());
    EXPECT_TRUE(err.startsWith("dashboard_count_failed:audit_event:")) << err.toStdString();

    // Flow is a grouped query on task rather than a row of counts, and has its own error prefix.
    run(QStringLiteral("ALTER TABLE task RENAME TO task_gone"));
    EXPECT_TRUE(call(&D::flow, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith("dashboard_flow_failed:")) << err.toStdString();
}
