// Library file deletion: the shares that name the file, the four kinds of references through which it holds its
// content, the artifacts nothing else holds, its workspace resources and its event; all or nothing.
#include "lifecycle_fixture.h"

#include "db/vyrn_sql_forms.h"
#include "storage/vyrn_content_access.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QDateTime>
#include <QSqlError>

namespace lifecycle_library_test {

namespace {

// Stands in for the caller's clock. The rows the fixture builds carry 1000 in updated_at, so a
// later check can tell a row the deletion wrote (1800000000) from one it left alone (1000).
constexpr qint64 kNow = 1800000000;

// Spells out NULL, because a null QVariant turns into an empty string or 0 and would otherwise
// look the same as a stored blank or zero.
QString text(const QVariant& v)
{
    return v.isNull() ? QStringLiteral("<null>") : v.toString();
}

// One deletion runs against rows that nearly match as well as rows that do. Each row carries its
// own expected outcome, so a condition that is too wide fails just as one that is too narrow does.
// The call is checked in order: library row, shares, references, workspace resources.
TEST_F(LifecycleTest, DeletionWithdrawsTheSharesAndReferencesThatNameTheFile)
{
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-other"}});
    const QVariantMap foreign{{"tenant_id", otherTenant}, {"corp_id", "corp-other"}};
    const qint64 co = addContentObject();
    const qint64 lib = addLibraryFile(QStringLiteral("LF1"), {{"content_object_id", co}});

    struct Share {
        const char* id;
        QVariantMap fields;
        // Expected outcome: true means revoked_at and updated_at both become kNow, false means the
        // row keeps a NULL revoked_at and its old updated_at.
        bool withdrawn;
    };
    // A share names the file either through file_id or through the libraryFileIds array in
    // recipient_scope. SC lists LF10 and LF, which a substring or prefix match on LF1 would
    // confuse; SI names the same file id but belongs to another tenant, so the tenant has to be
    // part of the match.
    const Share shares[] = {
        {"SA", {{"file_id", "LF1"}}, true},
        {"SB", {{"recipient_scope", R"({"libraryFileIds":["LX","LF1"]})"}}, true},
        {"SC", {{"recipient_scope", R"({"libraryFileIds":["LF10","LF"]})"}}, false},  // whole ids only
        {"SD", {{"file_id", "LF1"}, {"recipient_scope", "{broken"}}, true},              // malformed: file_id counts
        {"SF", {{"file_id", "LX"}, {"recipient_scope", "{broken"}}, false},             // malformed names nothing
        {"SG", {{"recipient_scope", R"({"libraryFileIds":"LF1"})"}}, false},          // not an array
        {"SH", {{"task_id", "T-9"}, {"file_id", "LF1"}}, false},                        // not a library share
        {"SI", {{"file_id", "LF1"}, {"tenant_id", otherTenant}, {"corp_id", "corp-other"}}, false},
    };
    // Kept parallel to shares: the check loop pairs sharePks[i] with shares[i], so a new entry
    // needs nothing more than its line in the table.
    std::vector<qint64> sharePks;
    for (const Share& s : shares)
        sharePks.push_back(addPolicy(QString::fromUtf8(s.id), s.fields));
    // Withdrawn earlier: keeps its time, and its reference to the file still goes.
    const qint64 earlierShare = addPolicy(QStringLiteral("SE"), {{"file_id", "LF1"}, {"revoked_at", 33}});

    // Four resources in workspace W1, of which only this one may go: the others differ from it in
    // one respect each, the file, the resource type or the tenant. Their primary keys are needed
    // below, since a group reference key contains the resource's key.
    const qint64 res = addResource(QStringLiteral("W1"), {{"file_id", "LF1"}});
    const qint64 resOther = addResource(QStringLiteral("W1"), {{"file_id", "LF2"}});
    const qint64 resTask = addResource(QStringLiteral("W1"), {{"resource_type", "task"}, {"file_id", "LF1"}});
    const qint64 resForeign = addResource(QStringLiteral("W1"), {{"file_id", "LF1"}, {"tenant_id", otherTenant},
                                                                 {"corp_id", "corp-other"}});
    // A sender or receiver reference does not carry the file id in its key. It is tied to the file
    // through its task, whose destination is library:LF1; the second task, bound for LF2, shows
    // that the address is really compared.
    const qint64 intake = addTask({{"dst_type", "library"}, {"dst_address", "library:LF1"}});
    const qint64 otherIntake = addTask({{"dst_type", "library"}, {"dst_address", "library:LF2"}});

    struct Ref {
        const char* type;
        QString key;
        // Owning task, or 0 for the reference kinds that are found by their key alone.
        qint64 task;
        bool revoked;
    };
    // The keys follow the kind: the file id for library, share:file for share,
    // workspace:resource:file for group. Both parts must fit: SA:LX has a withdrawn share but
    // another file, while SF:LF1 has the right file but a share that does not name it. SE:LF1 goes
    // even though its share was withdrawn earlier.
    const Ref refs[] = {
        {"library", QStringLiteral("LF1"), 0, true},
        {"library", QStringLiteral("LF2"), 0, false},
        {"share", QStringLiteral("SA:LF1"), 0, true},
        {"share", QStringLiteral("SB:LF1"), 0, true},
        {"share", QStringLiteral("SD:LF1"), 0, true},
        {"share", QStringLiteral("SE:LF1"), 0, true},
        {"share", QStringLiteral("SA:LX"), 0, false},
        {"share", QStringLiteral("SF:LF1"), 0, false},
        {"share", QStringLiteral("SH:LF1"), 0, false},
        {"group", QStringLiteral("W1:%1:LF1").arg(res), 0, true},
        {"group", QStringLiteral("W1:%1:LF1").arg(resTask), 0, false},
        {"group", QStringLiteral("W1:%1:LF1").arg(resForeign), 0, false},
        {"sender", QStringLiteral("s1"), intake, true},
        {"receiver", QStringLiteral("r1"), intake, true},
        {"sender", QStringLiteral("s2"), otherIntake, false},
        {"archive", QStringLiteral("LF1"), 0, false},
    };
    // Every row here points at the same content object, so the object alone cannot decide which
    // references go; revoking by object would wrongly take the archive row and the LF2 rows too.
    std::vector<qint64> refPks;
    for (const Ref& r : refs)
        refPks.push_back(addContentReference(r.task, QString::fromUtf8(r.type), r.key, {{"content_object_id", co}}));
    // The same key on another content object is not this file's.
    const qint64 elsewhere = addContentReference(0, QStringLiteral("library"), QStringLiteral("LF1"),
                                                 {{"content_object_id", addContentObject()}});

    StatementCounter counter(conn());
    // The two watched entries belong to a share and a resource that this deletion does take away.
    // If the service ended access to them itself, the probe would record a hit.
    RevocationProbe probe(counter);
    probe.watch(tenantId, QStringLiteral("share:SA"));
    probe.watch(tenantId, QStringLiteral("group:W1:%1").arg(res));
    // Starts at a value the call cannot report, so reading 1 afterwards proves that the count was
    // written.
    int deleted = -1;
    QString err;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LF1"), kNow, &deleted, &err))
        << err.toStdString();
    // The count covers the library row alone. Three shares and several references change in the
    // same call and do not add to it.
    EXPECT_EQ(deleted, 1);

    const QVariantMap f = row(QStringLiteral("file_library"), lib);
    EXPECT_EQ(f.value("status").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(f.value("updated_at").toLongLong(), kNow);

    for (size_t i = 0; i < sharePks.size(); ++i) {
        const QVariantMap p = row(QStringLiteral("file_outbound_policy"), sharePks[i]);
        // Compared as text so that an untouched share must still hold NULL; a stored 0 would fail.
        EXPECT_EQ(text(p.value("revoked_at")), shares[i].withdrawn ? QString::number(kNow) : QStringLiteral("<null>"))
            << shares[i].id;
        // An untouched row must also keep its old updated_at, which catches an UPDATE that matches
        // too many rows but happens to write the same revoked_at.
        EXPECT_EQ(p.value("updated_at").toLongLong(), shares[i].withdrawn ? kNow : 1000) << shares[i].id;
    }
    EXPECT_EQ(row(QStringLiteral("file_outbound_policy"), earlierShare).value("revoked_at").toLongLong(), 33);

    for (size_t i = 0; i < refPks.size(); ++i) {
        const QVariantMap r = row(QStringLiteral("content_reference"), refPks[i]);
        const std::string label = std::string(refs[i].type) + " " + refs[i].key.toStdString();
        EXPECT_EQ(r.value("active").toInt(), refs[i].revoked ? 0 : 1) << label;
        // The reason and times are checked only where a revocation is expected; for the other rows
        // the active flag staying 1 is the whole check.
        if (refs[i].revoked) {
            EXPECT_EQ(r.value("revoked_at").toLongLong(), kNow) << label;
            EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("library_file_deleted")) << label;
            EXPECT_EQ(r.value("updated_at").toLongLong(), kNow) << label;
        }
    }
    EXPECT_EQ(row(QStringLiteral("content_reference"), elsewhere).value("active").toInt(), 1);

    // The file leaves its workspaces; other resources stay.
    EXPECT_TRUE(row(QStringLiteral("project_workspace_resource"), res).isEmpty());
    for (qint64 kept : {resOther, resTask, resForeign})
        EXPECT_FALSE(row(QStringLiteral("project_workspace_resource"), kept).isEmpty()) << kept;

    // Open downloads are the caller's to end, after its commit.
    EXPECT_TRUE(probe.hits.empty());
}

// File ids are strings, but a JSON array may hold numbers. The listed value has to be turned into
// text before it is compared, and then compared whole.
TEST_F(LifecycleTest, DeletionComparesListedFileIdsAsText)
{
    // A scope written by another client may hold the id as a JSON number; it still names the file "42".
    addLibraryFile(QStringLiteral("42"));
    const qint64 number = addPolicy(QStringLiteral("SN"), {{"recipient_scope", R"({"libraryFileIds":[42]})"}});
    // Neither 420 nor 4.2 equals 42 as text. A prefix match would accept the first, and a cast to
    // an integer could bring the second close to a false match.
    const qint64 longer = addPolicy(QStringLiteral("SL"), {{"recipient_scope", R"({"libraryFileIds":[420,4.2]})"}});
    QString err;
    // The count pointer is optional: a caller that passes nullptr still gets the deletion and the
    // error text.
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("42"), kNow, nullptr, &err)) << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("file_outbound_policy"), number).value("revoked_at").toLongLong(), kNow);
    EXPECT_TRUE(row(QStringLiteral("file_outbound_policy"), longer).value("revoked_at").isNull());
}

// The reference is still active but already has a reason and a time. Deletion must switch it off
// without replacing either, so the first recorded revocation wins: active goes from 1 to 0 while
// "older" and 21 stay.
TEST_F(LifecycleTest, DeletionKeepsAnEarlierRevocationReason)
{
    const qint64 co = addContentObject();
    addLibraryFile(QStringLiteral("LR"), {{"content_object_id", co}});
    const qint64 ref = addContentReference(0, QStringLiteral("library"), QStringLiteral("LR"),
                                           {{"content_object_id", co}, {"revoke_reason", "older"}, {"revoked_at", 21}});
    QString err;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LR"), kNow, nullptr, &err)) << err.toStdString();
    const QVariantMap r = row(QStringLiteral("content_reference"), ref);
    EXPECT_EQ(r.value("active").toInt(), 0);
    EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("older"));
    EXPECT_EQ(r.value("revoked_at").toLongLong(), 21);
}

// The event must report the status the file had before the deletion. Starting from quarantined
// instead of the fixture's usual ready shows that from_state is read from the row and is not a
// constant.
TEST_F(LifecycleTest, DeletionRecordsTheLibraryEvent)
{
    addLibraryFile(QStringLiteral("LE"), {{"status", "quarantined"}});
    QString err;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LE"), kNow, nullptr, &err)) << err.toStdString();
    QSqlQuery q(conn());
    // No WHERE clause: the table must hold this one event and nothing else, which the final next()
    // confirms.
    ASSERT_TRUE(q.exec(QStringLiteral(
        "SELECT tenant_id, corp_id, file_id, actor_type, actor_id, event_type, from_state, to_state, reason_code, "
        "message, details_json, created_at FROM file_library_event")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), tenantId);
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("corp-lc"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("LE"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("system"));
    // The actor is the system, so its id has to be NULL and not an empty string.
    EXPECT_TRUE(q.value(4).isNull());
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("file_library.deleted"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("quarantined"));
    EXPECT_EQ(q.value(7).toString(), QStringLiteral("deleted"));
    EXPECT_EQ(q.value(8).toString(), QStringLiteral("user_delete"));
    EXPECT_EQ(q.value(9).toString(), QStringLiteral("library file deleted"));
    EXPECT_EQ(q.value(10).toString(), QStringLiteral("{}"));
    // The database clock, not the caller's.
    EXPECT_NEAR(q.value(11).toLongLong(), QDateTime::currentSecsSinceEpoch(), 60);
    EXPECT_FALSE(q.next());
}

// ---- artifacts ------------------------------------------------------------------------------------------------

struct ArtifactCase {
    const char* name;
    const char* otherRefType;  // another holder of the content object, nullptr for none
    // Read only when otherRefType is set, as is the expiry below it.
    int otherRefActive;
    qint64 otherRefExpires;   // 0: NULL
    int leaseOn;              // 0: no lease, 1: the staging artifact, 2: the whole object
    // State and expiry both matter: a lease holds an artifact only while it is active and its
    // expiry lies after the caller's clock.
    const char* leaseState;
    qint64 leaseExpires;
    // Kept apart from the other two artifacts because a lease can name the staging artifact alone,
    // which then stays while its siblings are released.
    bool stagingReleased;
    bool othersReleased;  // the durable and verified artifacts
};

// Each case builds a file with its own content object, adds at most one other holder and deletes
// the file. All cases share one database, so the ids are numbered to keep them from touching each
// other's rows.
TEST_F(LifecycleTest, ArtifactsBecomeReclaimableOnlyWhenNothingElseHoldsThem)
{
    // The boundaries are exact: a reference expiring at kNow + 1 still holds the content, one
    // expiring at kNow no longer does, and the lease cases use the same rule with kNow + 60 and
    // kNow. A NULL expiry never runs out, as the task file case shows.
    const ArtifactCase cases[] = {
        {"nothing else", nullptr, 0, 0, 0, nullptr, 0, true, true},
        {"task file holds it", "sender", 1, 0, 0, nullptr, 0, false, false},
        {"other library row, unexpired", "library", 1, kNow + 1, 0, nullptr, 0, false, false},
        {"other reference expired", "receiver", 1, kNow, 0, nullptr, 0, true, true},
        {"other reference inactive", "sender", 0, 0, 0, nullptr, 0, true, true},
        {"archive reference never holds", "archive", 1, 0, 0, nullptr, 0, true, true},
        {"lease on one artifact", nullptr, 0, 0, 1, "active", kNow + 60, false, true},
        {"lease on the object", nullptr, 0, 0, 2, "active", kNow + 60, false, false},
        {"lease expired", nullptr, 0, 0, 2, "active", kNow, true, true},
        {"lease released", nullptr, 0, 0, 2, "released", kNow + 60, true, true},
    };
    int n = 0;
    for (const ArtifactCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = QStringLiteral("LA%1").arg(++n);
        const qint64 co = addContentObject();
        addLibraryFile(fileId, {{"content_object_id", co}});
        // The file's own reference is active when the call starts, yet "nothing else" expects a
        // release. The deletion therefore has to revoke this row before it looks for holders, or
        // the file would keep its own artifacts alive.
        addContentReference(0, QStringLiteral("library"), fileId, {{"content_object_id", co}});
        // The three states from which an artifact can become reclaimable, spread over two artifact
        // kinds so that the rule is not tied to one of them.
        const qint64 staging = addArtifact(co, QStringLiteral("stored"), QStringLiteral("staging"));
        const qint64 durable = addArtifact(co, QStringLiteral("stored"), QStringLiteral("durable"));
        const qint64 verified = addArtifact(co, QStringLiteral("preview"), QStringLiteral("verified"));
        // Never touched here: archive copies, and what is already on its way out.
        std::vector<qint64> untouched{addArtifact(co, QStringLiteral("archive"), QStringLiteral("durable"))};
        for (const char* state : {"reclaimable", "deleting", "deleted"})
            untouched.push_back(addArtifact(co, QStringLiteral("stored"), QString::fromUtf8(state)));
        if (c.otherRefType) {
            // The other holder gets a fresh task in every case, even where its type is library, so
            // that nothing links it to the file being deleted.
            const qint64 holder = addTask();
            addContentReference(holder, QString::fromUtf8(c.otherRefType), QStringLiteral("other-%1").arg(n),
                                {{"content_object_id", co},
                                 {"active", c.otherRefActive},
                                 {"expires_at", c.otherRefExpires ? QVariant(c.otherRefExpires) : QVariant()}});
        }
        if (c.leaseOn)
            addLease(co, c.leaseOn == 1 ? QVariant(staging) : QVariant(), QString::fromUtf8(c.leaseState),
                     c.leaseExpires);

        QString err;
        ASSERT_TRUE(service().deleteLibraryFile(tenantId, fileId, kNow, nullptr, &err)) << err.toStdString();
        // The fixture starts artifacts at version 3, so 4 means exactly one update and 3 means
        // none. Anyone relying on the version to notice a change depends on this single step.
        const auto check = [&](qint64 id, bool released, const char* originalState) {
            const QVariantMap a = row(QStringLiteral("content_artifact"), id);
            EXPECT_EQ(a.value("state").toString().toStdString(), released ? "reclaimable" : originalState) << id;
            EXPECT_EQ(a.value("version").toInt(), released ? 4 : 3) << id;
            EXPECT_EQ(a.value("updated_at").toLongLong(), released ? kNow : 1000) << id;
        };
        check(staging, c.stagingReleased, "staging");
        check(durable, c.othersReleased, "durable");
        check(verified, c.othersReleased, "verified");
        for (qint64 id : untouched) {
            const QVariantMap a = row(QStringLiteral("content_artifact"), id);
            // Version and time together show that the row was not written at all, whatever its
            // state is.
            EXPECT_EQ(a.value("version").toInt(), 3) << id;
            EXPECT_EQ(a.value("updated_at").toLongLong(), 1000) << id;
        }
    }
}

// ---- without content, missing, twice --------------------------------------------------------------------------

TEST_F(LifecycleTest, DeletionWithoutContentObjectSkipsReferencesAndArtifacts)
{
    // Content object 0 exists only so that the foreign key admits a 0 on the library row.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                  "origin_key, created_at, updated_at) "
                                  "VALUES(0, 'zero', 'corp-lc', ?, 'x', 'x', 1, 1)"),
                   {tenantId}),
              QString());
    // NULL and 0 both mean that the file has no content object. Each must skip the content steps
    // and still carry out the rest: status, shares, workspace resource and event.
    for (const QVariant& none : {QVariant(), QVariant(0)}) {
        const QString fileId = none.isNull() ? QStringLiteral("LN-null") : QStringLiteral("LN-0");
        SCOPED_TRACE(fileId.toStdString());
        const qint64 lib = addLibraryFile(fileId, {{"content_object_id", none}});
        const qint64 share = addPolicy(QStringLiteral("S-") + fileId, {{"file_id", fileId}});
        const qint64 res = addResource(QStringLiteral("W1"), {{"file_id", fileId}});
        const qint64 co = addContentObject();
        // The key names the file, but the library row does not point at this object. It must stay
        // active, since a reference is matched by object as well as by key.
        const qint64 ref = addContentReference(0, QStringLiteral("library"), fileId, {{"content_object_id", co}});
        const qint64 art = addArtifact(co, QStringLiteral("stored"), QStringLiteral("durable"));
        int deleted = -1;
        QString err;
        ASSERT_TRUE(service().deleteLibraryFile(tenantId, fileId, kNow, &deleted, &err)) << err.toStdString();
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(row(QStringLiteral("file_library"), lib).value("status").toString(), QStringLiteral("deleted"));
        EXPECT_EQ(row(QStringLiteral("file_outbound_policy"), share).value("revoked_at").toLongLong(), kNow);
        EXPECT_TRUE(row(QStringLiteral("project_workspace_resource"), res).isEmpty());
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_library_event WHERE file_id=?"), {fileId}), 1);
        EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("active").toInt(), 1);
        EXPECT_EQ(row(QStringLiteral("content_artifact"), art).value("state").toString(), QStringLiteral("durable"));
    }
}

// Deleting is repeatable: a file that is missing, already deleted or owned by another tenant gives
// success with a count of 0, not an error. The caller has to read the count to tell "nothing to
// do" from a real deletion.
TEST_F(LifecycleTest, DeletingAMissingOrDeletedFileDoesNothing)
{
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-other"}});
    addLibraryFile(QStringLiteral("LD"));
    addLibraryFile(QStringLiteral("LO"), {{"tenant_id", otherTenant}, {"corp_id", "corp-other"}});
    addLibraryFile(QStringLiteral("LG"), {{"status", "deleted"}});
    // This share still names a file that was marked deleted before. The call must stop after
    // reading the status and not withdraw it.
    addPolicy(QStringLiteral("S-LG"), {{"file_id", "LG"}});
    QString err;
    int deleted = -1;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LD"), kNow, &deleted, &err));
    EXPECT_EQ(deleted, 1);

    // Taken after the first real deletion, so that only the repeated calls are measured.
    const QString before = snapshot();
    for (const char* id : {"LD", "LO", "LG", "missing"}) {
        deleted = -1;
        // The later clock matters: if a repeat wrote the rows again, their times would move to
        // kNow + 5 and the snapshots would differ.
        EXPECT_TRUE(service().deleteLibraryFile(tenantId, QString::fromUtf8(id), kNow + 5, &deleted, &err)) << id;
        EXPECT_EQ(deleted, 0) << id;
    }
    EXPECT_EQ(snapshot(), before);
    // Nothing is left open.
    EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    // SQLite refuses a BEGIN inside an open transaction, so the BEGIN before this line succeeds
    // only if the service closed its own. This ROLLBACK then tidies up after the probe.
    EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
}

// ---- failures -------------------------------------------------------------------------------------------------

struct LibraryFailureCase {
    // Every trigger has the same name, so a single DROP removes whichever one the case created.
    const char* trigger;
    const char* codePrefix;
    // The count is set as soon as the library row is updated and is not taken back by the
    // rollback. After a failure in a later step it reads 1 although nothing was deleted, so the
    // return value has to be checked first.
    int countAfter;  // what the deleted count reads after the failure
};

// Each case breaks one step of the deletion with a trigger, in the order in which the steps run,
// and the last one breaks the commit. Every time the database must look as it did before the call,
// and the error must name the step that failed.
TEST_F(LifecycleTest, DeletionFailureRollsBackEveryStep)
{
    const LibraryFailureCase cases[] = {
        {"CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON file_library BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_delete_failed:", 0},
        {"CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON file_outbound_policy BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_delete_share_revoke_failed:", 1},
        {"CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_delete_reference_revoke_failed:", 1},
        {"CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON content_artifact BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_delete_artifact_release_failed:", 1},
        {"CREATE TEMP TRIGGER lc_fail BEFORE DELETE ON project_workspace_resource BEGIN SELECT RAISE(ABORT,'boom'); "
         "END",
         "file_delete_group_revoke_failed:", 1},
        {"CREATE TEMP TRIGGER lc_fail BEFORE INSERT ON file_library_event BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_library_event_insert_failed:", 1},
        {"CREATE TEMP TRIGGER lc_fail AFTER INSERT ON file_library_event "
         "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END",
         "file_delete_tx_commit_failed:", 1},
    };
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_parent(id INTEGER PRIMARY KEY)")), QString());
    // Needed for the commit case. The check is deferred, so inserting 987654, which has no parent
    // row, is accepted at once and rejected only by COMMIT, after every step has succeeded.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_child(pid INTEGER REFERENCES lc_parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)")),
              QString());
    const qint64 co = addContentObject();
    // The file has a row for every step to act on. Without one of them, that step's row trigger
    // would never fire and its case would not fail as expected.
    addLibraryFile(QStringLiteral("LX"), {{"content_object_id", co}});
    addPolicy(QStringLiteral("S-LX"), {{"file_id", "LX"}});
    addContentReference(0, QStringLiteral("library"), QStringLiteral("LX"), {{"content_object_id", co}});
    addArtifact(co, QStringLiteral("stored"), QStringLiteral("durable"));
    addResource(QStringLiteral("W1"), {{"file_id", "LX"}});
    for (const LibraryFailureCase& c : cases) {
        SCOPED_TRACE(c.codePrefix);
        ASSERT_EQ(exec(QString::fromUtf8(c.trigger)), QString());
        const QString before = snapshot();
        int deleted = -1;
        QString err;
        EXPECT_FALSE(service().deleteLibraryFile(tenantId, QStringLiteral("LX"), kNow, &deleted, &err));
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(c.codePrefix))) << err.toStdString();
        // After the step's code the error carries SQLite's own text: boom from the trigger, or
        // FOREIGN KEY from the failed commit.
        EXPECT_TRUE(err.contains(QStringLiteral("boom")) || err.contains(QStringLiteral("FOREIGN KEY")))
            << err.toStdString();
        // A database fault is not a state conflict, so the mapping must give back the 500 it was
        // handed.
        EXPECT_EQ(stateConflictStatus(err, 500), 500);
        EXPECT_EQ(deleted, c.countAfter);
        EXPECT_EQ(snapshot(), before);
        ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER lc_fail")), QString());
        // SQLite keeps the transaction open when COMMIT fails on a deferred foreign key. The
        // service has to roll back explicitly in that case, or this BEGIN would be refused.
        EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
        EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    }
    // With the faults gone the same file is deleted.
    int deleted = 0;
    QString err;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LX"), kNow, &deleted, &err))
        << err.toStdString();
    EXPECT_EQ(deleted, 1);
}

// With the table renamed, the first read of the deletion already fails. That failure needs its own
// code, so that it is not taken for a missing file, which would be a success with a count of 0.
TEST_F(LifecycleTest, DeletionReadFailureCarriesItsCode)
{
    ASSERT_EQ(exec(QStringLiteral("PRAGMA foreign_keys=OFF")), QString());
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE file_library RENAME TO lc_moved")), QString());
    int deleted = -1;
    QString err;
    EXPECT_FALSE(service().deleteLibraryFile(tenantId, QStringLiteral("LF"), kNow, &deleted, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("file_delete_read_failed:"))) << err.toStdString();
    // Set to 0 even though the call never got past its read, so the caller does not see its own
    // initial value.
    EXPECT_EQ(deleted, 0);
}

// Inside a transaction the caller opened, the service works within a savepoint and must not
// commit. The caller's later ROLLBACK therefore undoes a deletion that had already reported
// success.
TEST_F(LifecycleTest, DeletionInsideTheCallersTransactionIsTheCallersToKeep)
{
    const qint64 co = addContentObject();
    const qint64 lib = addLibraryFile(QStringLiteral("LT"), {{"content_object_id", co}});
    addPolicy(QStringLiteral("S-LT"), {{"file_id", "LT"}});
    // Read before the transaction starts; it must be the same after the rollback, because a share
    // that still exists must not have had its access generation moved on.
    const qint64 generation = currentEntryAccessGeneration(tenantId, QStringLiteral("share:S-LT"));
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    int deleted = 0;
    QString err;
    ASSERT_TRUE(service().deleteLibraryFile(tenantId, QStringLiteral("LT"), kNow, &deleted, &err))
        << err.toStdString();
    EXPECT_EQ(deleted, 1);
    // The caller answers "not found" and rolls back on a count below 1; here it changes its mind after a success.
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_EQ(row(QStringLiteral("file_library"), lib).value("status").toString(), QStringLiteral("ready"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_library_event")), 0);
    EXPECT_EQ(currentEntryAccessGeneration(tenantId, QStringLiteral("share:S-LT")), generation);
}

// ---- query plans ----------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, LibraryDeletionStatementsUseTheirIndexes)
{
    struct Plan {
        const char* name;
        const char* sql;
        // Number of placeholders in the statement; each one has to be bound before the plan can be
        // fetched.
        int binds;
        // SQLite prints a table's alias where the statement gives it one, hence the single
        // letters.
        QStringList searched;  // tables that must be searched through an index, never scanned
    };
    const Plan plans[] = {
        {"references", lifecycle_sql::kLibraryReferencesRevoke, 13,
         {QStringLiteral("content_reference"), QStringLiteral("p"), QStringLiteral("r"), QStringLiteral("t")}},
        {"artifacts", lifecycle_sql::kLibraryArtifactsRelease, 6,
         {QStringLiteral("content_artifact"), QStringLiteral("r"), QStringLiteral("l")}},
        {"shares", lifecycle_sql::kLibrarySharesWithdraw, 5, {QStringLiteral("file_outbound_policy")}},
        {"read", lifecycle_sql::kLibraryFileRead, 2, {QStringLiteral("file_library")}},
    };
    for (const Plan& p : plans) {
        // The text as the connection runs it, its engine forms expanded.
        QString sql;
        ASSERT_TRUE(vyrnExpandSqlForms(VyrnSqlEngine::Sqlite, QString::fromUtf8(p.sql), &sql)) << p.name;
        QSqlQuery q(conn());
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) << p.name;
        // EXPLAIN QUERY PLAN does not run the statement or touch a row, so one dummy text serves
        // for every placeholder.
        for (int i = 0; i < p.binds; ++i)
            q.addBindValue(QStringLiteral("1"));
        ASSERT_TRUE(q.exec()) << p.name << ": " << q.lastError().text().toStdString();
        QStringList lines;
        // Column 3 of the plan output is the readable detail, such as "SEARCH r USING INDEX ...".
        while (q.next())
            lines << q.value(3).toString();
        const QString plan = lines.join(u'\n');
        for (const QString& table : p.searched) {
            bool scanned = false, searched = false;
            for (const QString& line : lines) {
                // The name must end the line or be followed by a space; otherwise looking for r
                // would also match a scan of a table whose name merely begins with r. A full scan
                // through an index counts as a scan too.
                scanned |= line == QStringLiteral("SCAN ") + table ||
                           line.startsWith(QStringLiteral("SCAN %1 ").arg(table));
                searched |= line.startsWith(QStringLiteral("SEARCH %1 USING").arg(table));
            }
            EXPECT_FALSE(scanned) << p.name << " " << table.toStdString() << "\n" << plan.toStdString();
            // Both checks are needed. A table used twice may be searched once and scanned once,
            // and a name that is missing from the plan altogether would pass the scan check alone.
            EXPECT_TRUE(searched) << p.name << " " << table.toStdString() << "\n" << plan.toStdString();
        }
    }
}

} // namespace

}  // namespace lifecycle_library_test
