// Workspace transitions: the states each accepts, what happens to the members, the group references withdrawn and
// the downloads ended after the release, in ascending resource id; and the removal of one member.
#include "lifecycle_fixture.h"

#include "storage/vyrn_content_access.h"

namespace lifecycle_workspace_test {

namespace {

// Each service call gets this as its time, most calls as it is, so a column stamped by the service
// can be compared for equality. It must differ from the times already in the rows (44, 66, and the
// 1000 an untouched member keeps), or an unwanted write would go unseen.
constexpr qint64 kNow = 1800000000;

enum class Op { Activate, Reject, Cancel, Close };

// The word is more than trace text: WorkspaceTransitions puts it into the expected conflict code,
// so Op::Reject must give "reject" to match workspace_reject_state_conflict.
const char* opName(Op op)
{
    switch (op) {
    case Op::Activate:
        return "activate";
    case Op::Reject:
        return "reject";
    case Op::Cancel:
        return "cancel";
    case Op::Close:
        return "close";
    }
    // Reached only with a value outside the four enumerators; it gives the function a result on
    // that path too.
    return "";
}

// Lets the table-driven tests treat the four service methods alike: the same tenant, workspace and
// error pointer go in with kNow, and the service's own result comes back unchanged.
bool run(const VyrnLifecycleService& s, Op op, qint64 tenant, const QString& ws, QString* err)
{
    switch (op) {
    case Op::Activate:
        return s.activateWorkspace(tenant, ws, kNow, err);
    case Op::Reject:
        return s.rejectWorkspace(tenant, ws, kNow, err);
    case Op::Cancel:
        return s.cancelWorkspace(tenant, ws, kNow, err);
    case Op::Close:
        return s.closeWorkspace(tenant, ws, kNow, err);
    }
    return false;
}

// One row of the transition table. When statusAfter is nullptr the loop leaves the case after the
// conflict checks, so pendingAfter, activeAfter and ends are not read and may hold nullptr and
// false.
struct WorkspaceCase {
    Op op;
    const char* status;       // workspace status before
    const char* statusAfter;  // nullptr: conflict
    const char* pendingAfter;  // a "pending" member afterwards
    const char* activeAfter;   // an "active" member afterwards
    bool ends;                 // references and downloads withdrawn
};

// The cases share one database but each builds its own pair of workspaces, so no case depends on
// the state an earlier one left. A failed ASSERT ends the whole test, not just the case at hand.
TEST_F(LifecycleTest, WorkspaceTransitions)
{
    // The first four rows are the accepted transitions, one for each operation; the other nine are
    // conflicts, among them repeats of a transition already made.
    const WorkspaceCase cases[] = {
        {Op::Activate, "pendingApproval", "active", "active", "active", false},
        {Op::Reject, "pendingApproval", "rejected_terminal", "removed", "removed", true},
        {Op::Cancel, "pendingApproval", "canceled_terminal", "removed", "removed", true},
        // Closing leaves open invitations as they are.
        {Op::Close, "active", "closed", "pending", "removed", true},
        {Op::Activate, "active", nullptr, nullptr, nullptr, false},
        {Op::Activate, "closed", nullptr, nullptr, nullptr, false},
        {Op::Reject, "active", nullptr, nullptr, nullptr, false},
        {Op::Reject, "rejected_terminal", nullptr, nullptr, nullptr, false},
        {Op::Cancel, "canceled_terminal", nullptr, nullptr, nullptr, false},
        {Op::Cancel, "closed", nullptr, nullptr, nullptr, false},
        {Op::Close, "pendingApproval", nullptr, nullptr, nullptr, false},
        {Op::Close, "closed", nullptr, nullptr, nullptr, false},
        {Op::Close, "rejected_terminal", nullptr, nullptr, nullptr, false},
    };
    const qint64 bob = addUser(QStringLiteral("bob"));
    const qint64 carol = addUser(QStringLiteral("carol"));
    int n = 0;
    for (const WorkspaceCase& c : cases) {
        SCOPED_TRACE(std::string(opName(c.op)) + " " + c.status);
        // "W_n" and "WXn": an id holding '_' must reach its own references only.
        const QString ws = QStringLiteral("W_%1").arg(++n);
        // In SQL LIKE an underscore matches any single character, so an unescaped pattern built
        // from "W_1" would also match keys starting with "WX1". The lookalike shares the status
        // and the number, which leaves the id alone to tell the two apart.
        const QString lookalike = QStringLiteral("WX%1").arg(n);
        const qint64 wsPk = addWorkspace(ws, QString::fromUtf8(c.status));
        addWorkspace(lookalike, QString::fromUtf8(c.status));
        // The four members cover the choices an update has to make: a pending and an active one
        // that the operation may change, one already removed that must not be written again, and
        // one in the lookalike workspace.
        const qint64 pending = addMember(ws, bob, QStringLiteral("pending"));
        const qint64 active = addMember(ws, carol, QStringLiteral("active"));
        const qint64 removed = addMember(ws, userId, QStringLiteral("removed"));
        const qint64 elsewhere = addMember(lookalike, carol, QStringLiteral("active"));
        const qint64 res = addResource(ws, {{"file_id", "F1"}});
        // A group reference is keyed by workspace, resource id and file id, while the download
        // entry below is "group:" with the workspace and resource id and has no file part. The two
        // must name the same resource for the checks to hang together.
        const QString resKey = QStringLiteral("%1:%2:F1").arg(ws).arg(res);
        const qint64 ref = addContentReference(0, QStringLiteral("group"), resKey);
        // This row is still active although it already carries a revocation time and reason.
        // Ending the workspace must switch it off without overwriting 66 and "older", and
        // activating must leave it active.
        const qint64 earlier = addContentReference(0, QStringLiteral("group"), ws + QStringLiteral(":999:F2"),
                                                   {{"revoked_at", 66}, {"revoke_reason", "older"}});
        const qint64 foreign = addContentReference(0, QStringLiteral("group"), lookalike + QStringLiteral(":1:F1"));
        const QString entry = QStringLiteral("group:%1:%2").arg(ws).arg(res);

        // The probe is built from the counter, so the counter comes first. Each hit records the
        // last statement seen, which is how the test can tell whether a download was ended before
        // or after the commit.
        StatementCounter counter(conn());
        RevocationProbe probe(counter);
        probe.watch(tenantId, entry);
        // The lookalike's entry is watched too, so that ending its download by mistake would add a
        // second hit and fail the size check below.
        probe.watch(tenantId, QStringLiteral("group:%1:1").arg(lookalike));
        // Taken after the seeding and right before the call, so any difference afterwards comes
        // from the service.
        const QString before = snapshot();
        QString err;
        const bool ok = run(service(), c.op, tenantId, ws, &err);
        // A conflict must be reported with its own code, map to 409 in place of the 500 passed in,
        // change no data and end no download.
        if (!c.statusAfter) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), QStringLiteral("workspace_%1_state_conflict").arg(opName(c.op)).toStdString());
            EXPECT_EQ(stateConflictStatus(err, 500), 409);
            EXPECT_EQ(snapshot(), before);
            EXPECT_TRUE(probe.hits.empty());
            continue;
        }
        ASSERT_TRUE(ok) << err.toStdString();
        const QVariantMap w = row(QStringLiteral("project_workspace"), wsPk);
        EXPECT_EQ(w.value("status").toString().toStdString(), c.statusAfter);
        EXPECT_EQ(w.value("updated_at").toLongLong(), kNow);
        // Activation sets approved_at and leaves closed_at null; reject, cancel and close do the
        // reverse. Comparing isNull() with the operation checks both directions in one line.
        EXPECT_EQ(w.value("approved_at").isNull(), c.op != Op::Activate);
        EXPECT_EQ(w.value("closed_at").isNull(), c.op == Op::Activate);
        EXPECT_EQ(row(QStringLiteral("project_workspace_member"), pending).value("status").toString().toStdString(),
                  c.pendingAfter);
        EXPECT_EQ(row(QStringLiteral("project_workspace_member"), active).value("status").toString().toStdString(),
                  c.activeAfter);
        // The value 1000 instead of kNow shows that the update skipped the member who was already
        // removed.
        EXPECT_EQ(row(QStringLiteral("project_workspace_member"), removed).value("updated_at").toLongLong(), 1000);
        EXPECT_EQ(row(QStringLiteral("project_workspace_member"), elsewhere).value("status").toString(),
                  QStringLiteral("active"));
        EXPECT_EQ(row(QStringLiteral("content_reference"), foreign).value("active").toInt(), 1);

        const QVariantMap r = row(QStringLiteral("content_reference"), ref);
        const QVariantMap e = row(QStringLiteral("content_reference"), earlier);
        // Activation is the accepted transition that ends nothing, so both references stay active,
        // the one with the older revocation data included.
        if (!c.ends) {
            EXPECT_EQ(r.value("active").toInt(), 1);
            EXPECT_EQ(e.value("active").toInt(), 1);
            EXPECT_TRUE(probe.hits.empty());
            continue;
        }
        EXPECT_EQ(r.value("active").toInt(), 0);
        EXPECT_EQ(r.value("revoked_at").toLongLong(), kNow);
        // The reason is the same for reject, cancel and close; it does not tell which operation
        // ended the workspace.
        EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("workspace_closed"));
        // An earlier revocation keeps its time and reason.
        EXPECT_EQ(e.value("active").toInt(), 0);
        EXPECT_EQ(e.value("revoked_at").toLongLong(), 66);
        EXPECT_EQ(e.value("revoke_reason").toString(), QStringLiteral("older"));
        // Asserted and not just expected, because the next lines index hits[0].
        ASSERT_EQ(probe.hits.size(), 1u);
        EXPECT_EQ(probe.hits[0].key, entry);
        // Ending a download cannot be rolled back with the database, so it has to wait until the
        // release is committed.
        EXPECT_EQ(probe.hits[0].lastStatement, QStringLiteral("COMMIT"));
    }
    // No workspace transition, accepted or refused, writes a task event.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), 0);
}

TEST_F(LifecycleTest, EndedWorkspaceKeepsItsFirstClosingTime)
{
    // The workspace is active yet already has a closing time. Closing it at kNow must keep the 44
    // and not stamp over it.
    addWorkspace(QStringLiteral("WC"), QStringLiteral("active"), {{"closed_at", 44}});
    QString err;
    ASSERT_TRUE(service().closeWorkspace(tenantId, QStringLiteral("WC"), kNow, &err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT closed_at FROM project_workspace WHERE workspace_id='WC'")).toLongLong(),
              44);
}

// The member update then matches no row, which must count as success and not as a failed
// activation.
TEST_F(LifecycleTest, ActivatingAWorkspaceWithoutMembersSucceeds)
{
    addWorkspace(QStringLiteral("WA"), QStringLiteral("pendingApproval"));
    QString err;
    ASSERT_TRUE(service().activateWorkspace(tenantId, QStringLiteral("WA"), kNow, &err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT approved_at FROM project_workspace WHERE workspace_id='WA'")).toLongLong(),
              kNow);
}

TEST_F(LifecycleTest, ClosingEndsEachResourcesDownloadsInAscendingIdAfterTheRelease)
{
    addWorkspace(QStringLiteral("WR"), QStringLiteral("active"));
    // Inserted out of order: the revocations follow the resource id, not the insertion.
    for (int id : {30, 10, 20})
        addResource(QStringLiteral("WR"), {{"id", id}, {"file_id", QStringLiteral("F%1").arg(id)}});
    // Id 15 lies between 10 and 20 and belongs to a workspace whose id starts with "WR", so a
    // prefix match would show up in the middle of the expected list.
    addResource(QStringLiteral("WR-other"), {{"id", 15}});
    StatementCounter counter(conn());
    RevocationProbe probe(counter);
    // The watch order differs from the expected order, so the ascending result cannot come from
    // the order of registration.
    for (const char* key : {"group:WR:20", "group:WR:30", "group:WR:10", "group:WR-other:15"})
        probe.watch(tenantId, QString::fromUtf8(key));
    QString err;
    ASSERT_TRUE(service().closeWorkspace(tenantId, QStringLiteral("WR"), kNow, &err)) << err.toStdString();
    EXPECT_EQ(probe.keys(), (QStringList{QStringLiteral("group:WR:10"), QStringLiteral("group:WR:20"),
                                         QStringLiteral("group:WR:30")}));
    for (const RevocationProbe::Hit& h : probe.hits)
        EXPECT_EQ(h.lastStatement, QStringLiteral("COMMIT")) << h.key.toStdString();
}

TEST_F(LifecycleTest, WorkspaceReferenceKeysListsOnlyThatWorkspace)
{
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-other"}});
    addResource(QStringLiteral("WK"), {{"id", 7}});
    addResource(QStringLiteral("WK"), {{"id", 3}});
    addResource(QStringLiteral("WK2"), {{"id", 5}});
    // The same workspace id under another tenant: resource 9 must stay out of the result, which
    // shows that the lookup filters by tenant as well as by workspace.
    addResource(QStringLiteral("WK"), {{"id", 9}, {"tenant_id", otherTenant}, {"corp_id", "corp-other"}});
    // The list starts with an old entry to show that the function replaces its contents and does
    // not append to them.
    QStringList keys{QStringLiteral("stale")};
    QString err;
    ASSERT_TRUE(workspaceReferenceKeys(conn(), tenantId, QStringLiteral("WK"), &keys, &err)) << err.toStdString();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("group:WK:3"), QStringLiteral("group:WK:7")}));
    // An unknown workspace is no error: the call succeeds and empties the list, which still held
    // the two keys of the call before.
    ASSERT_TRUE(workspaceReferenceKeys(conn(), tenantId, QStringLiteral("none"), &keys, &err));
    EXPECT_TRUE(keys.isEmpty());

    // With the table renamed the query cannot run. The function must then return false and still
    // clear the list, so that a caller cannot act on stale keys.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE project_workspace_resource RENAME TO lc_moved")), QString());
    keys = QStringList{QStringLiteral("stale")};
    EXPECT_FALSE(workspaceReferenceKeys(conn(), tenantId, QStringLiteral("WK"), &keys, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_download_entry_lookup_failed:"))) << err.toStdString();
    EXPECT_TRUE(keys.isEmpty());
}

TEST_F(LifecycleTest, ClosingWithoutResourcesEndsNoDownload)
{
    addWorkspace(QStringLiteral("WE"), QStringLiteral("active"));
    // The only resource belongs to "WE2", whose id starts with "WE"; its download must survive the
    // closing of WE.
    addResource(QStringLiteral("WE2"), {{"id", 1}});
    StatementCounter counter(conn());
    RevocationProbe probe(counter);
    probe.watch(tenantId, QStringLiteral("group:WE2:1"));
    QString err;
    ASSERT_TRUE(service().closeWorkspace(tenantId, QStringLiteral("WE"), kNow, &err)) << err.toStdString();
    EXPECT_TRUE(probe.hits.empty());
}

// The trigger breaks one step of the operation, and codePrefix names the step expected to report
// it. It is a prefix because the database's own error text follows the colon.
struct WorkspaceFailureCase {
    Op op;
    const char* trigger;
    const char* codePrefix;
};

TEST_F(LifecycleTest, WorkspaceFailureRollsBackAndEndsNoDownload)
{
    // The first six triggers abort an update of the workspace, its members or its references. The
    // last two let the statements pass and make the commit itself fail.
    const WorkspaceFailureCase cases[] = {
        {Op::Activate,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace BEGIN SELECT RAISE(ABORT,'boom'); END",
         "workspace_activate_failed:"},
        {Op::Activate,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace_member BEGIN SELECT RAISE(ABORT,'boom'); "
         "END",
         "workspace_activate_members_failed:"},
        {Op::Close,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace BEGIN SELECT RAISE(ABORT,'boom'); END",
         "workspace_close_failed:"},
        {Op::Reject,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace_member BEGIN SELECT RAISE(ABORT,'boom'); "
         "END",
         "workspace_reject_members_failed:"},
        {Op::Cancel,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace_member BEGIN SELECT RAISE(ABORT,'boom'); "
         "END",
         "workspace_cancel_members_failed:"},
        {Op::Close,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); END",
         "workspace_reference_revoke_failed:"},
        {Op::Close,
         "CREATE TEMP TRIGGER lc_fail AFTER UPDATE ON project_workspace "
         "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END",
         "workspace_close_tx_commit_failed:"},
        {Op::Reject,
         "CREATE TEMP TRIGGER lc_fail AFTER UPDATE ON project_workspace "
         "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END",
         "workspace_reject_tx_commit_failed:"},
    };
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_parent(id INTEGER PRIMARY KEY)")), QString());
    // A deferred foreign key is checked at COMMIT and not at the insert. A child row pointing at
    // the missing parent 987654 is therefore accepted inside the transaction and fails its commit,
    // provided the connection enforces foreign keys.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_child(pid INTEGER REFERENCES lc_parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)")),
              QString());
    const qint64 member = addUser(QStringLiteral("dave"));
    int n = 0;
    for (const WorkspaceFailureCase& c : cases) {
        SCOPED_TRACE(std::string(opName(c.op)) + " " + c.codePrefix);
        const QString ws = QStringLiteral("WF%1").arg(++n);
        // The workspace starts in a state its operation accepts, so the failure comes from the
        // trigger and not from a state conflict.
        addWorkspace(ws, c.op == Op::Close ? QStringLiteral("active") : QStringLiteral("pendingApproval"));
        // SQLite fires these triggers once per changed row. Without members and a reference to
        // update, the triggers on those tables would never fire and the operation would succeed.
        addMember(ws, member, QStringLiteral("pending"));
        addMember(ws, userId, QStringLiteral("active"));
        const qint64 res = addResource(ws);
        addContentReference(0, QStringLiteral("group"), QStringLiteral("%1:%2:F").arg(ws).arg(res));
        // Created after the seeding, so that it can only hit the service's own statements.
        ASSERT_EQ(exec(QString::fromUtf8(c.trigger)), QString());
        StatementCounter counter(conn());
        RevocationProbe probe(counter);
        probe.watch(tenantId, QStringLiteral("group:%1:%2").arg(ws).arg(res));
        const QString before = snapshot();
        QString err;
        EXPECT_FALSE(run(service(), c.op, tenantId, ws, &err));
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(c.codePrefix))) << err.toStdString();
        // Unlike a state conflict, a failed statement or commit keeps the fallback status passed
        // in.
        EXPECT_EQ(stateConflictStatus(err, 500), 500);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(probe.hits.empty());
        // The cases reuse one trigger name, so the next CREATE would fail if this one stayed.
        ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER lc_fail")), QString());
        // SQLite refuses BEGIN inside an open transaction, and a failed COMMIT can leave one open.
        // Success here shows that the service rolled back fully.
        EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
        EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    }
}

TEST_F(LifecycleTest, RemovingAMemberNeverConflicts)
{
    const qint64 bob = addUser(QStringLiteral("bob"));
    addWorkspace(QStringLiteral("WM"), QStringLiteral("active"));
    const qint64 active = addMember(QStringLiteral("WM"), bob, QStringLiteral("active"));
    const qint64 invited = addMember(QStringLiteral("WM"), userId, QStringLiteral("pending"));
    // The same user in another workspace, to show that the removal is limited by workspace and not
    // by user alone.
    const qint64 elsewhere = addMember(QStringLiteral("WM2"), bob, QStringLiteral("active"));
    const qint64 res = addResource(QStringLiteral("WM"));
    const qint64 ref = addContentReference(0, QStringLiteral("group"), QStringLiteral("WM:%1:F").arg(res));
    StatementCounter counter(conn());
    RevocationProbe probe(counter);
    probe.watch(tenantId, QStringLiteral("group:WM:%1").arg(res));

    QString err;
    ASSERT_TRUE(service().removeWorkspaceMember(tenantId, QStringLiteral("WM"), bob, kNow, &err)) << err.toStdString();
    const QVariantMap m = row(QStringLiteral("project_workspace_member"), active);
    EXPECT_EQ(m.value("status").toString(), QStringLiteral("removed"));
    EXPECT_EQ(m.value("updated_at").toLongLong(), kNow);

    // Again, a pending member, a stranger, a missing workspace: all succeed and change nothing.
    const QString before = snapshot();
    // The later time makes a needless write visible: if the second removal touched the row again,
    // updated_at would become kNow + 1 and the snapshots would differ.
    EXPECT_TRUE(service().removeWorkspaceMember(tenantId, QStringLiteral("WM"), bob, kNow + 1, &err));
    EXPECT_TRUE(service().removeWorkspaceMember(tenantId, QStringLiteral("WM"), userId, kNow + 1, &err));
    EXPECT_TRUE(service().removeWorkspaceMember(tenantId, QStringLiteral("WM"), 424242, kNow + 1, &err));
    EXPECT_TRUE(service().removeWorkspaceMember(tenantId, QStringLiteral("nope"), bob, kNow + 1, &err));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(row(QStringLiteral("project_workspace_member"), invited).value("status").toString(),
              QStringLiteral("pending"));
    EXPECT_EQ(row(QStringLiteral("project_workspace_member"), elsewhere).value("status").toString(),
              QStringLiteral("active"));
    // The workspace's resources stay shared with the others.
    EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("active").toInt(), 1);
    EXPECT_TRUE(probe.hits.empty());
}

TEST_F(LifecycleTest, RemovingAMemberReportsAStatementFailure)
{
    const qint64 bob = addUser(QStringLiteral("bob"));
    // The member row is needed for the trigger to fire; with nothing to update, the removal would
    // succeed as it does for a stranger.
    addMember(QStringLiteral("WM"), bob, QStringLiteral("active"));
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON project_workspace_member "
                                  "BEGIN SELECT RAISE(ABORT,'boom'); END")),
              QString());
    QString err;
    EXPECT_FALSE(service().removeWorkspaceMember(tenantId, QStringLiteral("WM"), bob, kNow, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_member_remove_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("boom")));
}

} // namespace

}  // namespace lifecycle_workspace_test
