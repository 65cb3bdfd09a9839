// An administrator's workspace search page of 100 workspaces, each with 20 active members (with profiles and
// departments) and a pending approval request of 3 "role" steps whose role 50 accounts hold, through the workspace
// service (no HTTP). The reference executes exactly the same SELECTs in the same order, each statement prepared once
// per page and re-bound per row, and only reads the values. Prints reference time / service time (target >= 0.6);
// the program fails when the two disagree on the page.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "workspace/vyrn_workspace_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

namespace
{

// Counts the timed rounds; one more untimed page for each side comes before them.
constexpr int kRounds = 10;
// Sets the seeded rows, the page size asked of the service and the LIMIT of the reference
// together, so a single page always covers the whole set.
constexpr int kWorkspaces = 100;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Builds a recursive CTE prefix that yields 1 to n in column i: for n=3 it starts with 1 and adds
// 2 and 3, then stops because i<3 no longer holds. The first row comes without a test, so n must
// be at least 1. The trailing space lets an INSERT be appended directly.
QString series(int n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Tenant 1: root (user 1, administrator), 2,000 members (users 2..2001, 20 per workspace), 50 approvers holding
// the role "reviewer" (users 2002..2051), every user with a profile in one of 20 departments.
bool populate(QSqlDatabase db)
{
    // Row i of the large user insert gets id i+1. Member row i goes to workspace 1+(i-1)/20 by
    // integer division and to user 1+i, and is the leader when (i-1)%20 is 1: row 2 is user 3 in
    // WS1, row 22 is user 23 in WS2. The workspace insert computes leader 3+(i-1)*20, which gives
    // the same 3 and 23, so both formulas must change together. Steps spread likewise: row 4
    // becomes level 1 of REQ2.
    const QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'root','Root','admin',0,1,1)",
        series(2050) + "INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                       "created_at, updated_at) SELECT i+1, 'corp-bench', 1, 'user'||i, 'User '||i, 'user', 0, 1, 1 "
                       "FROM n",
        "INSERT INTO role(id, role_key, name, scope, corp_id, tenant_id, status, created_at, updated_at) "
        "VALUES(900,'reviewer','Reviewer','tenant','corp-bench',1,0,1,1)",
        "INSERT INTO user_role(user_id, role_id) SELECT id, 900 FROM app_user WHERE id BETWEEN 2002 AND 2051",
        series(20) + "INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, status, "
                     "created_at, updated_at) SELECT 'corp-bench', 1, 'dept'||i, 'code'||i, 'Department '||i, 0, 1, 1 "
                     "FROM n",
        "INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, status, created_at, "
        "updated_at) SELECT 'corp-bench', 1, id, 'dept'||(1+id%20), 'Title '||(id%7), 0, 1, 1 FROM app_user",
        series(kWorkspaces) +
            "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, leader_user_id, "
            "status, created_at, updated_at, approved_at) SELECT 'corp-bench', 1, 'WS'||i, 'Workspace '||i, "
            "2+(i-1)*20, 3+(i-1)*20, 'active', 1000+i, 1000+i, 1000+i FROM n",
        series(kWorkspaces * 20) +
            "INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, member_role, status, "
            "created_at, updated_at) SELECT 'corp-bench', 1, 'WS'||(1+(i-1)/20), 1+i, CASE WHEN (i-1)%20=1 THEN "
            "'leader' ELSE 'member' END, 'active', 1, 1 FROM n",
        series(kWorkspaces) +
            "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
            "status, payload_json, created_at, updated_at) SELECT 'corp-bench', 1, 'REQ'||i, 'group.member.add', "
            "'group', 'WS'||i, 'pending', '{\"memberUserId\":5}', 2000+i, 2000+i FROM n",
        series(kWorkspaces * 3) + "INSERT INTO approval_step(request_id, level, actor_type, actor_ref, status) SELECT "
                                  "'REQ'||(1+(i-1)/3), 1+(i-1)%3, 'role', 'reviewer', 'pending' FROM n",
        "ANALYZE",
    };
    // Runs the list in order, since user_role and the profiles select from the users inserted
    // before them, and stops at the first failure.
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    return true;
}

// The statements of one page, prepared on first use; the same texts the service runs.
class Reference
{
  public:
    explicit Reference(QSqlDatabase db) : db_(db)
    {
    }

    // One page: count, page ids, then per workspace its row, the manage check, the request, its steps, the
    // candidates of each step, owner, leader and members. Answers the number of values read and fills ids.
    qint64 page(QStringList* ids)
    {
        // Drops the statements of the previous page, so each page prepares them afresh. Without
        // this, pages after the first would skip the preparation and the reference would be
        // measured on less work.
        statements_.clear();
        qint64 values = 0;
        // The filter is shared by the count and the page query so that both see the same
        // workspaces; for this administrator it is the tenant alone.
        const QString visible = QStringLiteral("w.tenant_id=?");
        QSqlQuery count(db_);
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM project_workspace w WHERE ") + visible);
        count.bindValue(0, 1);
        count.exec();
        values += drain(count);
        // Newest first, with the row id breaking ties. The seed sets created_at to 1000+i, so
        // WS100 leads and WS1 comes last. The three bindings are tenant, limit and offset.
        QSqlQuery page(db_);
        page.prepare(QStringLiteral("SELECT w.workspace_id FROM project_workspace w WHERE ") + visible +
                     QStringLiteral(" ORDER BY w.created_at DESC, w.id DESC LIMIT ? OFFSET ?"));
        page.bindValue(0, 1);
        page.bindValue(1, kWorkspaces);
        page.bindValue(2, 0);
        page.exec();
        // The caller passes the same list for every page; without clearing it, the ids would pile
        // up and the comparison would fail.
        ids->clear();
        while (page.next())
            *ids << page.value(0).toString();
        for (const QString& ws : *ids) {
            // The returned reference points into the statement cache, already executed. The id
            // comes from the page query just above, so the row is there to step onto.
            QSqlQuery& row = bound(kRow, {1, ws});
            row.next();
            // Columns 2 and 3 of kRow are owner_user_id and leader_user_id, needed for the two
            // person lookups below. The 9 added next is the number of columns kRow selects.
            const qint64 owner = row.value(2).toLongLong();
            const qint64 leader = row.value(3).toLongLong();
            values += 9;
            // Ends the result so that no cursor stays open while the statement waits in the cache
            // for its next binding.
            row.finish();
            values += exec(kManage, {1, ws});
            QSqlQuery& request = bound(kRequest, {1, ws});
            QString requestId;
            // The id found here drives the step query below, so this lookup has to come first.
            if (request.next()) {
                requestId = request.value(0).toString();
                values += 6;
            }
            request.finish();
            // The steps are read to the end and counted before any candidate query runs. The seed
            // gives every step the actor type 'role', so each row counts as a role step, and 20 is
            // the column count of kSteps.
            QSqlQuery& steps = bound(kSteps, {requestId});
            int roleSteps = 0;
            while (steps.next()) {
                values += 20;
                ++roleSteps;
            }
            // The candidates are fetched again for each step even though the role is the same:
            // three runs per workspace, 300 per page. The role key is bound twice, once for the
            // account's own role and once for its granted roles.
            for (int i = 0; i < roleSteps; ++i)
                values += exec(kCandidates, {1, QStringLiteral("reviewer"), QStringLiteral("reviewer")});
            values += exec(kPerson, {1, owner});
            values += exec(kPerson, {1, leader});
            values += exec(kMembers, {1, ws});
        }
        return values;
    }

    // These pointers double as cache keys in bound(), so they must be passed as they are; a copy
    // of the text at another address would be prepared as a separate statement.
    static const char* const kRow;
    static const char* const kManage;
    static const char* const kRequest;
    static const char* const kSteps;
    static const char* const kCandidates;
    static const char* const kPerson;
    static const char* const kMembers;

  private:
    // Answers an executed statement positioned before its first row, preparing it if this page has
    // not used it yet. The reference holds until page() clears the cache, and another call with
    // the same sql restarts the result the caller may still be reading.
    QSqlQuery& bound(const char* sql, const QVariantList& values)
    {
        // The map compares addresses, not characters, so a lookup costs a few pointer comparisons.
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            auto q = std::make_unique<QSqlQuery>(db_);
            q->prepare(QString::fromUtf8(sql));
            it = statements_.emplace(sql, std::move(q)).first;
        }
        QSqlQuery& q = *it->second;
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values.at(i));
        if (!q.exec())
            std::printf("reference statement failed: %s\n", qPrintable(q.lastError().text()));
        return q;
    }
    qint64 exec(const char* sql, const QVariantList& values)
    {
        return drain(bound(sql, values));
    }
    // Steps through all remaining rows and reads every column, so the cost of fetching the values
    // is part of the floor. It counts those that are not NULL: the count query yields 1, and a
    // member row whose department name is missing yields 7 of its 8.
    static qint64 drain(QSqlQuery& q)
    {
        qint64 n = 0;
        const int columns = q.record().count();
        while (q.next()) {
            for (int c = 0; c < columns; ++c)
                n += q.value(c).isNull() ? 0 : 1;
        }
        return n;
    }

    QSqlDatabase db_;
    // Declared after db_, so the statements are destroyed before the connection handle.
    std::map<const char*, std::unique_ptr<QSqlQuery>> statements_;
};

// page() reads owner and leader by position, so a column inserted before them shifts the indexes
// there.
const char* const Reference::kRow =
    "SELECT name, description, owner_user_id, leader_user_id, status, created_at, updated_at, approved_at, "
    "closed_at FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1";
const char* const Reference::kManage = "SELECT status, leader_user_id, owner_user_id FROM project_workspace "
                                       "WHERE tenant_id=? AND workspace_id=? LIMIT 1";
// Takes the most recently updated request of the workspace; equal times fall back to the higher
// id, which keeps the choice definite.
const char* const Reference::kRequest =
    "SELECT request_id, approval_type, status, created_at, updated_at, payload_json FROM approval_request "
    "WHERE tenant_id=? AND target_type='group' AND target_id=? ORDER BY updated_at DESC, id DESC LIMIT 1";
const char* const Reference::kSteps =
    "SELECT level, actor_type, actor_ref, status, actor_user_id, actor_username_snapshot, actor_name_snapshot, "
    "actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, actor_organization_info_source, "
    "decided_by, decided_by_username_snapshot, decided_by_name_snapshot, decided_by_display_snapshot, "
    "decided_by_department_snapshot, decided_by_title_snapshot, decided_by_organization_info_source, decided_at, "
    "comment FROM approval_step WHERE request_id=? ORDER BY level";
// The role is tested with EXISTS rather than a join, so an account holding it through several rows
// is still listed once. The LEFT JOINs keep accounts without an active profile or department, with
// NULL in those columns. The limit of 200 lies above the 50 seeded reviewers, so none is cut off
// and the expected candidate total holds.
const char* const Reference::kCandidates =
    "SELECT u.id, u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.status=0 AND (u.role=? OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
    "r.id=ur.role_id WHERE ur.user_id=u.id AND r.status=0 AND r.role_key=?)) ORDER BY u.username, u.id LIMIT 200";
const char* const Reference::kPerson =
    "SELECT u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.id=? LIMIT 1";
// Leaders sort before members, active before pending, then by row id. The LEFT JOIN on app_user
// keeps a membership whose account is not found. Status is filtered on the membership, not on the
// account.
const char* const Reference::kMembers =
    "SELECT m.user_id, m.member_role, m.status, u.id, u.username, u.display_name, d.name, p.title_name "
    "FROM project_workspace_member m "
    "LEFT JOIN app_user u ON u.tenant_id=m.tenant_id AND u.id=m.user_id "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE m.tenant_id=? AND m.workspace_id=? AND m.status IN ('active','pending') "
    "ORDER BY CASE WHEN m.member_role='leader' THEN 0 ELSE 1 END, CASE WHEN m.status='active' THEN 0 ELSE 1 END, "
    "m.id";

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // Matches the row of user 1 in populate(), including the role 'admin' that makes this an
    // administrator's search.
    AuthUser root;
    root.userId = 1;
    root.tenantId = 1;
    root.corpId = QStringLiteral("corp-bench");
    root.username = QStringLiteral("root");
    root.role = QStringLiteral("admin");
    const QJsonObject body{{"pageRow", kWorkspaces}};

    // Runs one search and boils the reply down to the ordered ids and the number of candidates.
    // The service is constructed inside, and the walk over the JSON belongs to the timed span as
    // well. Both results are reset first, so they describe the last page alone.
    const auto servicePage = [&](QStringList* ids, int* candidates, QString* err) {
        VyrnWorkspaceService service(config, db);
        int status = 200;
        const QJsonObject page = service.workspaceSrh(root, body, err, &status);
        ids->clear();
        *candidates = 0;
        for (const QJsonValue& row : page.value(QStringLiteral("rows")).toArray()) {
            *ids << row.toObject().value(QStringLiteral("groupId")).toString();
            for (const QJsonValue& step : row.toObject().value(QStringLiteral("approvalSteps")).toArray())
                *candidates += step.toObject().value(QStringLiteral("actorCandidates")).toArray().size();
        }
    };

    Reference reference(db);
    QStringList serviceIds;
    QStringList referenceIds;
    int candidates = 0;
    QString err;
    // One untimed page for each side, so that first-use costs such as filling SQLite's page cache
    // stay out of the sums.
    servicePage(&serviceIds, &candidates, &err);
    reference.page(&referenceIds);
    // Both sums must start at zero, which the braces ensure; the rounds only add to them.
    std::chrono::steady_clock::duration service{}, floor{};
    // The two sides alternate within each round, so a slow phase of the machine tends to hit both
    // rather than one. t1 ends the service span and starts the reference span.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        servicePage(&serviceIds, &candidates, &err);
        auto t1 = std::chrono::steady_clock::now();
        reference.page(&referenceIds);
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    // Qt's list sizes have a platform-dependent width, hence the casts to match %lld.
    std::printf("workspace search page of %lld workspaces (%d candidates listed): service %.2f ms, statement floor "
                "%.2f ms per page\n",
                static_cast<long long>(serviceIds.size()), candidates, seconds(service) * 1000 / kRounds,
                seconds(floor) * 1000 / kRounds);
    // Sums of 300 ms for the reference and 400 ms for the service print 0.750. Missing the target
    // does not change the exit code.
    std::printf("bench_workspace_search ratio (reference / service, target >= 0.6): %.3f\n",
                seconds(floor) / seconds(service));
    // The lists are compared element by element, so a different sort order fails as well as a
    // missing row. The candidates must come to 100 workspaces times 3 steps times 50 reviewers,
    // 15000, which shows that the service resolved the role for each step.
    const bool agree = err.isEmpty() && serviceIds == referenceIds && serviceIds.size() == kWorkspaces &&
                       candidates == kWorkspaces * 3 * 50;
    if (!agree)
        std::printf("service and reference disagree (err \"%s\", %lld vs %lld rows, %d candidates)\n", qPrintable(err),
                    static_cast<long long>(serviceIds.size()), static_cast<long long>(referenceIds.size()), candidates);
    return agree ? 0 : 1;
}
