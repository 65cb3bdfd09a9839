// 500 workspace applications with 5 members each (the applicant and 4 named users) and no attachments through the
// workspace service (no HTTP): approver check, reservation check, BEGIN IMMEDIATE, workspace and member rows, the
// approval submission with its snapshots and workflow, COMMIT and the detail reply. The reference in the same run
// writes the same rows (workspace, 5 members, approval request, node, step, event) with statements prepared once,
// in one BEGIN IMMEDIATE each. Prints reference time / service time (target >= 0.3) and the longest time the
// service held the write lock (BEGIN IMMEDIATE to COMMIT), which every other writer of the server waits for.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "workspace/vyrn_workspace_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

// Both timings are divided by this count, and the final check expects the service and the
// reference to reach it.
constexpr int kApplications = 500;

// QSqlDatabase is a handle to a shared connection, so passing it by value costs little, and a
// BEGIN or COMMIT sent through here governs the prepared statements of Reference as well.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1: the applicant (user 1), members user2..user5 with profiles in a department, the auditor (user 6).
bool populate(QSqlDatabase db)
{
    // Order matters: the profile insert selects from app_user and so yields six profiles, one for
    // each user inserted before it. The auditor's role id is looked up among the roles the schema
    // already holds. ANALYZE comes last so that the planner statistics cover the rows just
    // written.
    const QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'user1','User 1','user',0,1,1), (2,'corp-bench',1,'user2','User 2','user',0,1,1), "
        "(3,'corp-bench',1,'user3','User 3','user',0,1,1), (4,'corp-bench',1,'user4','User 4','user',0,1,1), "
        "(5,'corp-bench',1,'user5','User 5','user',0,1,1), (6,'corp-bench',1,'aud','Auditor','user',0,1,1)",
        "INSERT INTO user_role(user_id, role_id) SELECT 6, id FROM role WHERE role_key='auditor' AND "
        "scope IN ('builtin','platform') LIMIT 1",
        "INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, status, created_at, "
        "updated_at) VALUES('corp-bench', 1, 'dept1', 'code1', 'Department 1', 0, 1, 1)",
        "INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, status, created_at, "
        "updated_at) SELECT 'corp-bench', 1, id, 'dept1', 'Title', 0, 1, 1 FROM app_user",
        "ANALYZE",
    };
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    return true;
}

// Holds six statements prepared once in the constructor; apply() re-binds them for each workspace,
// so preparation is paid once rather than 500 times.
struct Reference {
    explicit Reference(QSqlDatabase db) : db(db), workspace(db), member(db), request(db), node(db), step(db), event(db)
    {
        workspace.prepare(QStringLiteral(
            "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, description, owner_user_id, "
            "leader_user_id, status, created_at, updated_at) VALUES(?,?,?,?,?,?,?,'pendingApproval',?,?)"));
        member.prepare(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                      "member_role, status, created_at, updated_at) VALUES(?,?,?,?,?,'pending',?,?)"));
        request.prepare(QStringLiteral(
            "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id,"
            " requester_user_id, requester_username_snapshot, requester_name_snapshot, requester_display_snapshot,"
            " requester_department_snapshot, requester_title_snapshot, requester_organization_info_source,"
            " approval_scenario, policy_snapshot_json, status, payload_json, created_at, updated_at)"
            " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
        node.prepare(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                    "workflow_version, created_at, updated_at) VALUES(?,?,?,?,?,1,?,?)"));
        // Bindings are positional, and the display snapshot stands after department and title
        // here, while approval_request and approval_event take it before them. The value lists in
        // apply() follow these differing orders.
        step.prepare(QStringLiteral(
            "INSERT INTO approval_step(request_id, level, node_id, participant_order, source, actor_type, actor_ref,"
            " actor_user_id, actor_username_snapshot, actor_name_snapshot, actor_department_snapshot,"
            " actor_title_snapshot, actor_display_snapshot, actor_organization_info_source, status)"
            " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
        event.prepare(QStringLiteral(
            "INSERT INTO approval_event(request_id, event_type, actor_user_id, actor_username_snapshot,"
            " actor_name_snapshot, actor_display_snapshot, actor_department_snapshot, actor_title_snapshot,"
            " actor_organization_info_source, comment, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)"));
    }
    // Placeholders count from 0, so values must hold one entry for each question mark, in the
    // order of the statement. Values written as literals in the SQL, such as 'pendingApproval',
    // take no entry.
    static void bind(QSqlQuery& q, const QVariantList& values)
    {
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values.at(i));
        if (!q.exec())
            std::printf("reference statement failed: %s\n", qPrintable(q.lastError().text()));
    }
    // Writes ten rows in one transaction: a workspace, five members, a request, a node, a step and
    // an event. The payload is handed in so that the request row carries the same JSON the service
    // stored.
    bool apply(const QString& ws, const QString& payload)
    {
        // One timestamp serves all the rows of the application. It and the request id are made
        // before BEGIN IMMEDIATE, which keeps that work out of the locked stretch.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString corp = QStringLiteral("corp-bench");
        const QString requestId = newTimeOrderedId();
        // IMMEDIATE takes SQLite's write lock at once instead of at the first INSERT. When it
        // fails nothing has been written and there is nothing to roll back.
        if (!run(db, QStringLiteral("BEGIN IMMEDIATE")))
            return false;
        // The variant built from the QString type alone is a typed null, so description is stored
        // as NULL. User 1 is both owner and leader.
        bind(workspace,
             {corp, 1, ws, QStringLiteral("Proj"), QVariant(QMetaType::fromType<QString>()), 1, 1, now, now});
        // User 1 becomes the leader and users 2 to 5 plain members, the same five people the
        // service gets from the applicant and the four names in its body.
        for (int user = 1; user <= 5; ++user)
            bind(member,
                 {corp, 1, ws, user, user == 1 ? QStringLiteral("leader") : QStringLiteral("member"), now, now});
        // target_id carries the workspace id, which ties the request to the workspace row written
        // above.
        bind(request,
             {corp, 1, requestId, QStringLiteral("group.create"), QStringLiteral("group"), ws, 1,
              QStringLiteral("user1"), QStringLiteral("User 1"), QStringLiteral("User 1 (user1)"),
              QStringLiteral("Department 1"), QStringLiteral("Title"), QStringLiteral("snapshot"),
              QStringLiteral("group.create"), QStringLiteral("{}"), QStringLiteral("pending"), payload, now, now});
        bind(node, {requestId, 1000, QStringLiteral("approval"), QStringLiteral("policy"), QStringLiteral("pending"),
                    now, now});
        // SQLite keeps the last row id per connection, so this must be read before the step is
        // inserted; afterwards it would be the id of the step.
        const qint64 nodeId = node.lastInsertId().toLongLong();
        // The step uses level 1000, the node_order of its node, and names user 6, the auditor
        // populate() created, both by username and by id.
        bind(step,
             {requestId, 1000, nodeId, 1, QStringLiteral("policy"), QStringLiteral("user"), QStringLiteral("aud"), 6,
              QStringLiteral("aud"), QStringLiteral("Auditor"), QStringLiteral("Department 1"), QStringLiteral("Title"),
              QStringLiteral("Auditor (aud)"), QStringLiteral("snapshot"), QStringLiteral("pending")});
        bind(event, {requestId, QStringLiteral("submitted"), 1, QStringLiteral("user1"), QStringLiteral("User 1"),
                     QStringLiteral("User 1 (user1)"), QStringLiteral("Department 1"), QStringLiteral("Title"),
                     QStringLiteral("snapshot"), QString(), now});
        // The commit is part of the measured work, as it is for the service, so the cost of making
        // the rows durable weighs on both sides.
        return run(db, QStringLiteral("COMMIT"));
    }

    QSqlDatabase db;
    QSqlQuery workspace, member, request, node, step, event;
};

// Converts to fractional seconds; the callers multiply by 1000 to print milliseconds.
double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs an application object before it loads SQL driver plugins, so this precedes the
    // database.
    QCoreApplication app(argc, argv);
    // Locals are destroyed in reverse order: the database handle goes first and the directory is
    // removed after it.
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // These fields repeat the app_user row with id 1; they have to be changed together with
    // populate().
    AuthUser applicant;
    applicant.userId = 1;
    applicant.tenantId = 1;
    applicant.corpId = QStringLiteral("corp-bench");
    applicant.username = QStringLiteral("user1");
    applicant.role = QStringLiteral("user");

    using Clock = std::chrono::steady_clock;
    Clock::time_point lockedAt;
    // Starts at zero, so the first begun/ended pair already replaces it.
    Clock::duration longestLock{};
    // Point names are compared by content, not by pointer. A "sequence.begun" stores the start and
    // the next "sequence.ended" keeps the longer of the old and the new span: spans of 2, 5 and 3
    // ms leave 5 ms. Both variables are captured by reference, so the observer must be replaced
    // while they are still alive.
    setWorkspaceObserverForTesting([&](const char* point) {
        if (QLatin1String(point) == QLatin1String("sequence.begun"))
            lockedAt = Clock::now();
        else if (QLatin1String(point) == QLatin1String("sequence.ended"))
            longestLock = std::max(longestLock, Clock::now() - lockedAt);
    });

    QString err;
    int applied = 0;
    const auto t0 = Clock::now();
    // The loop ends at the first error, which leaves applied below 500 and makes the final check
    // fail. The service object is built anew for each application, so its construction counts as
    // service time.
    for (int i = 0; i < kApplications && err.isEmpty(); ++i) {
        VyrnWorkspaceService workspaces(config, db);
        int status = 200;
        // Ids run from S0 to S499 and the reference uses R0 to R499, so the two sides never write
        // the same workspace id although they share the tables.
        const QJsonObject body{{"name", "Proj"},
                               {"groupId", QStringLiteral("S%1").arg(i)},
                               {"approverUsernames", QJsonArray{"aud"}},
                               {"memberUsernames", QJsonArray{"user2", "user3", "user4", "user5"}}};
        // A non-empty reply counts as an application.
        if (!workspaces.workspaceApply(applicant, body, &err, &status).isEmpty())
            ++applied;
    }
    const auto t1 = Clock::now();
    // Replaced after t1 is taken, so this call is outside the service time.
    setWorkspaceObserverForTesting({});
    QString payload;
    {
        // The inner block destroys the query, and with it the open SELECT, before the reference
        // begins to write.
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT payload_json FROM approval_request LIMIT 1"));
        payload = q.next() ? q.value(0).toString() : QString();
    }
    // The span from t1 to t2 takes in the payload read, the six prepares and the 500 transactions.
    Reference reference(db);
    int written = 0;
    for (int i = 0; i < kApplications; ++i)
        written += reference.apply(QStringLiteral("R%1").arg(i), payload) ? 1 : 0;
    const auto t2 = Clock::now();

    // Total seconds times 1000 over 500 gives the mean: 2.5 s in total prints as 5.000 ms. The
    // lock time is a maximum and is not divided.
    std::printf("%d applications of 5 members: service %.3f ms, reference %.3f ms per application; longest write "
                "lock held by the service %.3f ms\n",
                kApplications, seconds(t1 - t0) * 1000 / kApplications, seconds(t2 - t1) * 1000 / kApplications,
                seconds(longestLock) * 1000);
    // A reference total of 0.6 s against 1.5 s for the service prints 0.400, which meets the
    // target. The ratio is only printed; the exit code depends on the check below.
    std::printf("bench_workspace_apply ratio (reference / service, target >= 0.3): %.3f\n",
                seconds(t2 - t1) / seconds(t1 - t0));
    const bool agree = err.isEmpty() && applied == kApplications && written == kApplications;
    if (!agree)
        std::printf("service and reference disagree (err \"%s\", %d vs %d applications)\n", qPrintable(err), applied,
                    written);
    return agree ? 0 : 1;
}
