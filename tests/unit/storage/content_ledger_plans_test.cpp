// Cleanup plans on real files: scope and bounds of building, the high-water id, the summary and its digest, the
// active-plan rules, and execution with its revalidation, interrupted deletes and the process-wide execution lock.
#include "reclaim_fixture.h"

#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/qstring_print.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <ostream>
#include <thread>

namespace content_ledger_plans_test {

using Scene = ReclaimTest::Scene;

namespace
{

// QByteArray::toHex gives lower-case digits, so the result can be compared as text with the
// digests the ledger returns.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The candidateDigest a plan must report when no candidate went into it.
const QString kEmptyDigest = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

}  // namespace

// The tests drive the ledger through build and execute, then compare the returned JSON with what
// the tables and the disk hold. Where a test needs a state that calls alone would not give at the
// right moment, it writes the row with SQL.
class CleanupPlanTest : public ReclaimTest
{
  protected:
    void TearDown() override
    {
        // The hook is set through a free function, not on the fixture, so it would outlive the
        // test. Several tests install lambdas that capture their own locals by reference; clearing
        // it here, even after an ASSERT has left the test early, keeps a later test from calling
        // into a dead stack frame.
        setCleanupPlanStepHookForTesting(nullptr);
        ReclaimTest::TearDown();
    }
    QJsonObject build(const QString& origin, int pageSize, int pages, qint64 tenant, const QString& corp)
    {
        // Cleared first, so a code found in lastError afterwards belongs to this call and a
        // successful call can be checked by comparing with an empty string.
        lastError.clear();
        return ledger().buildCleanupPlan(origin, pageSize, pages, QStringLiteral("ops"), tenant, corp, &lastError);
    }
    QJsonObject buildTenant(int pageSize = 1000, int pages = 5, const QString& origin = QStringLiteral("manual"))
    {
        return build(origin, pageSize, pages, tenantId, corpId);
    }
    // Tenant 0 together with an empty corp is the platform-wide scope. The default origin differs
    // from buildTenant's, which matters because a second build with another origin is refused
    // while a plan of the same scope is active.
    QJsonObject buildPlatform(int pageSize = 1000, int pages = 5, const QString& origin = QStringLiteral("background"))
    {
        return build(origin, pageSize, pages, 0, QString());
    }
    // A negative tenant stands for "the fixture's own tenant", and the fixture's corp is filled in
    // only when the tenant was left out too. So execute(id, 100, 5, 0, QString()) really passes
    // tenant 0 and no corp, while a negative tenant cannot be handed to the ledger through this
    // helper.
    QJsonObject execute(const QString& planId, int pageSize = 100, int pages = 5, qint64 tenant = -1,
                        const QString& corp = QString())
    {
        lastError.clear();
        return ledger().executeCleanupPlan(planId, pageSize, pages, QStringLiteral("ops"),
                                           tenant < 0 ? tenantId : tenant, corp.isNull() && tenant < 0 ? corpId : corp,
                                           &lastError);
    }
    // An artifact that reclaim may take: the merged file of a finished file, on disk.
    qint64 candidate(const Scene& s, const QVariantMap& fields = {})
    {
        // Durable state with a committed manifest is what makes the artifact eligible; with a
        // manifest still in "building" it ends up protected, as the last test shows. Without a
        // physical_size in fields a candidate counts 10 bytes, so five of them add up to 50.
        const qint64 id =
            artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"), fields);
        materialize(id);
        return id;
    }
    // Folds status and error into one string for a single comparison. A NULL error shows as "-",
    // so an untouched candidate reads "pending|-", while a failed one reads "failed|" followed by
    // its code.
    QString itemOf(const QString& planId, qint64 artifactId)
    {
        return value(QStringLiteral("SELECT execution_status||'|'||COALESCE(execution_error,'-') FROM "
                                    "maintenance_cleanup_plan_item WHERE plan_id=? AND artifact_id=?"),
                     {planId, artifactId})
            .toString();
    }
    // Sorted by the item's own id and not by artifact id, so the list shows the order in which the
    // build stored its items.
    QList<qint64> itemArtifacts(const QString& planId)
    {
        QList<qint64> out;
        QSqlQuery q(conn());
        q.prepare(QStringLiteral("SELECT artifact_id FROM maintenance_cleanup_plan_item WHERE plan_id=? ORDER BY id"));
        q.addBindValue(planId);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a list. After a failed query the loop does not run
        // and the list is empty.
        EXPECT_TRUE(q.exec());
        while (q.next())
            out << q.value(0).toLongLong();
        return out;
    }
    // Ends every plan directly in the table, whatever its state or scope. Tests call it between
    // builds, because an active plan would be returned or would cause a refusal instead of a new
    // plan being created. An ASSERT failing here leaves this helper, not the test that called it.
    void finishPlans()
    {
        ASSERT_EQ(exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='completed'")), QString());
    }
    qint64 planCount()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan"));
    }
    static QString id(const QJsonObject& plan)
    {
        return plan.value(QStringLiteral("planId")).toString();
    }
    // Declaring this overload hides the fixture's state(artifactId) by C++ name lookup; the using
    // declaration below brings that one back, so both can be called by the same name.
    static QString state(const QJsonObject& plan)
    {
        return plan.value(QStringLiteral("state")).toString();
    }
    using ReclaimTest::state;

    // Holds the error of the latest build or execute call. Tests that call the ledger directly
    // pass a string of their own or none, and leave this one as it was.
    QString lastError;
};

TEST_F(CleanupPlanTest, BuildRefusesBadOriginsAndScopes)
{
    // The rows cover an origin with the wrong letter case, a tenant with an empty corp, a tenant
    // with a corp of blanks, a corp without a tenant, and a negative tenant that does have a corp.
    const struct {
        const char* origin;
        qint64 tenant;
        const char* corp;
        const char* code;
    } cases[] = {
        {"Manual", 1, "corp-l", "bad_cleanup_plan_origin"}, {"manual", 5, "", "bad_cleanup_scope"},
        {"manual", 5, "   ", "bad_cleanup_scope"},          {"background", 0, "c", "bad_cleanup_scope"},
        {"background", -1, "corp-l", "bad_cleanup_scope"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(build(QLatin1String(c.origin), 10, 1, c.tenant, QLatin1String(c.corp)).isEmpty());
        EXPECT_EQ(lastError, QLatin1String(c.code)) << c.origin << " " << c.tenant;
    }
    // A refusal must come before anything is written: neither a plan nor the inventory scan that
    // opens a tenant build may be left behind.
    EXPECT_EQ(planCount(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")), 0);
}

TEST_F(CleanupPlanTest, AScopeWithoutLiveArtifactsCompletesInOneCall)
{
    const QJsonObject plan = buildTenant();
    ASSERT_EQ(lastError, QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^CLP[0-9A-F]{32}$")).match(id(plan)).hasMatch());
    EXPECT_EQ(plan.value(QStringLiteral("jobKey")).toString(),
              QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId));
    // Ids and byte totals are returned as decimal strings, counts and times as JSON numbers. A
    // JSON number is held as a double by many readers and is exact only up to 2^53, so changing
    // one kind into the other would be visible to callers.
    EXPECT_EQ(plan.value(QStringLiteral("tenantId")), QJsonValue(QString::number(tenantId)));
    EXPECT_EQ(state(plan), QStringLiteral("completed"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(0));
    EXPECT_EQ(plan.value(QStringLiteral("candidateBytes")), QJsonValue(QStringLiteral("0")));
    EXPECT_EQ(plan.value(QStringLiteral("candidateDigest")).toString(), kEmptyDigest);
    EXPECT_EQ(plan.value(QStringLiteral("finishedAt")), QJsonValue(double(kNow)));
    // The plan goes straight to completed without being executed, so finishedAt is set while
    // startedAt stays 0.
    EXPECT_EQ(plan.value(QStringLiteral("startedAt")), QJsonValue(0));
    EXPECT_EQ(plan.value(QStringLiteral("protectedReasons")), QJsonValue(QJsonObject()));
    EXPECT_EQ(plan.value(QStringLiteral("errorCode")), QJsonValue(QStringLiteral("")));
    // The actor is stored in the row but kept out of the returned object. The exact size below
    // makes the test fail when a field is added to the result or dropped from it, the actor
    // included.
    EXPECT_FALSE(plan.contains(QStringLiteral("actor")));
    EXPECT_EQ(plan.size(), 27);
    EXPECT_EQ(value(QStringLiteral("SELECT actor FROM maintenance_cleanup_plan")), QStringLiteral("ops"));
    // A tenant plan starts with an inventory scan of the tenant.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan WHERE state='ready'")), 1);

    // Only deleted artifacts: nothing to walk, completed at once; the platform-wide plan scans nothing.
    const Scene s = scene();
    artifact(s, QStringLiteral("final"), QStringLiteral("deleted"), QStringLiteral("committed"));
    const QJsonObject platform = buildPlatform();
    EXPECT_EQ(state(platform), QStringLiteral("completed"));
    EXPECT_EQ(platform.value(QStringLiteral("jobKey")).toString(), QStringLiteral("content_lifecycle"));
    // The high-water id comes from the deleted artifact as well, so it is not 0 although no row is
    // walked. The plan completes because the scope has no live artifact, not because its
    // high-water id is 0.
    EXPECT_NE(platform.value(QStringLiteral("artifactHighWaterId")), QJsonValue(QStringLiteral("0")));
    EXPECT_EQ(platform.value(QStringLiteral("rowsScanned")), QJsonValue(0));
    // Still the single scan made by the tenant build above.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")), 1);
}

TEST_F(CleanupPlanTest, PagesAreBoundedAndTheHighWaterIdIsFixed)
{
    const Scene s = scene();
    QList<qint64> ids;
    for (int i = 0; i < 5; ++i)
        ids << candidate(s);
    // Page size 0 works as 1 and 9 pages as 5: exactly five ids are walked and summarised in one call.
    QJsonObject plan = buildPlatform(0, 9);
    // Five pages of one row reach the high-water id exactly, and the same call also writes the
    // summary. No extra call is needed just to notice that nothing is left.
    EXPECT_EQ(state(plan), QStringLiteral("ready"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(5));
    EXPECT_EQ(plan.value(QStringLiteral("candidateCount")), QJsonValue(5));
    EXPECT_EQ(plan.value(QStringLiteral("candidateBytes")), QJsonValue(QStringLiteral("50")));
    // The same origin gets the ready plan back unchanged; the other origin is refused.
    EXPECT_EQ(buildPlatform(0, 9), plan);
    EXPECT_TRUE(buildPlatform(10, 1, QStringLiteral("manual")).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_already_running"));

    // The ready plan has to be ended first, or the next build would hand it back without looking
    // at the sixth candidate.
    finishPlans();
    ids << candidate(s);
    plan = buildPlatform(0, 9);
    EXPECT_EQ(state(plan), QStringLiteral("building"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(5));
    // Six ids at five per call: the first call stops with its cursor on the fifth, and the second
    // resumes behind it, adds the one left over and reaches rowsScanned 6.
    EXPECT_EQ(plan.value(QStringLiteral("scanCursorArtifactId")), QJsonValue(QString::number(ids[4])));
    plan = buildPlatform(0, 9);
    EXPECT_EQ(state(plan), QStringLiteral("ready"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(6));

    // -3 pages work as one. Later artifacts stay out; one deleted before its page is skipped.
    finishPlans();
    plan = buildPlatform(1, -3);
    EXPECT_EQ(state(plan), QStringLiteral("building"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(1));
    // Created after the plan fixed its high-water id, so it lies above that bound even though the
    // plan is still building.
    const qint64 later = candidate(s);
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE id=?"), {ids[2]}), QString());
    // A building manual dry run blocks the other origin until it is finished.
    EXPECT_TRUE(buildPlatform(1, 5, QStringLiteral("manual")).isEmpty());
    // Here the plan being built is the background one and the manual request is refused. It is the
    // same answer a ready plan gave above, so both states count as active.
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_already_running"));
    const QString planId = id(plan);
    // The first call stored ids[0]. Of the five ids left, ids[2] is now deleted, so four pages of
    // one row finish the walk within the five allowed, and the plan ends with five items, not six.
    plan = buildPlatform(1, 5);
    EXPECT_EQ(id(plan), planId);
    EXPECT_EQ(state(plan), QStringLiteral("ready"));
    EXPECT_EQ(itemArtifacts(planId), (QList<qint64>{ids[0], ids[1], ids[3], ids[4], ids[5]}));
    EXPECT_FALSE(itemArtifacts(planId).contains(later));

    // Page size 5000 works as 1000.
    finishPlans();
    // One transaction around the thousand inserts, since SQLite would otherwise commit each of
    // them separately. These artifacts get no file; a platform build makes no inventory scan, and
    // this test does not execute the plan.
    ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
    for (int i = 0; i < 1000; ++i)
        artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
    ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
    // Six live artifacts remain from above, so there are 1006 to walk. One page limited to 1000
    // leaves six and the plan stays in building; an unlimited page of 5000 would have taken them
    // all and made it ready.
    plan = buildPlatform(5000, 1);
    EXPECT_EQ(state(plan), QStringLiteral("building"));
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(1000));
}

// Each candidate adds one line of id, version, type, locator digest, size and action, joined by
// colons and ended by a newline, the last line included. The digest is the SHA-256 of these lines,
// so a change of order, separator or field changes it.
TEST_F(CleanupPlanTest, TheDigestCoversTheCandidatesInIdOrder)
{
    // The documented line: 42:3:final:<digest>:1048576:delete_path.
    EXPECT_EQ(sha256Hex("42:3:final:c4a815c3974fe437ae05701275c1ecef10b40681e774f2176224b56689374c44:1048576:"
                        "delete_path\n"),
              QStringLiteral("88d568253002d7e358764b506c76dce98107f528a16302274bd118b82262abd8"));

    const Scene s = scene();
    // The higher id is inserted first on purpose: a digest built in insertion order would put 90
    // before 42 and not match.
    const qint64 high = candidate(s, {{QStringLiteral("id"), 90}, {QStringLiteral("physical_size"), 7}});
    const qint64 low = candidate(s, {{QStringLiteral("id"), 42}, {QStringLiteral("physical_size"), 1048576}});
    const qint64 held = candidate(s, {{QStringLiteral("id"), 60}});
    // The lease protects the artifact whose id lies between the two candidates. It must add no
    // line to the digest and no bytes to candidateBytes, which is 1048576 + 7 = 1048583, and is
    // counted under protected instead.
    lease(s.objectId, held, kNow + 600);
    const QJsonObject plan = buildPlatform();
    ASSERT_EQ(state(plan), QStringLiteral("ready")) << lastError.toStdString();
    QByteArray lines;
    for (const qint64 a : {low, high}) {
        const QString digest = ledger().artifactLocatorDigest(a);
        lines +=
            QStringLiteral("%1:3:final:%2:%3:delete_path\n").arg(a).arg(digest).arg(a == low ? 1048576 : 7).toUtf8();
    }
    EXPECT_EQ(plan.value(QStringLiteral("candidateDigest")).toString(), sha256Hex(lines));
    EXPECT_EQ(plan.value(QStringLiteral("candidateBytes")), QJsonValue(QStringLiteral("1048583")));
    EXPECT_EQ(plan.value(QStringLiteral("protectedCount")), QJsonValue(1));
    EXPECT_EQ(plan.value(QStringLiteral("protectedBytes")), QJsonValue(QStringLiteral("10")));
    // The expected reasons are read from the stored item and not spelled out here, so this test
    // checks how they are totalled, not which reasons a lease gives. With a single protected item
    // each reason must be counted once.
    const QJsonArray reasons =
        QJsonDocument::fromJson(value(QStringLiteral("SELECT protected_reasons_json FROM maintenance_cleanup_plan_item "
                                                     "WHERE artifact_id=?"),
                                      {held})
                                    .toString()
                                    .toUtf8())
            .array();
    // Without this check an item stored with no reasons would match an empty summary and the
    // comparison below would prove nothing.
    ASSERT_FALSE(reasons.isEmpty());
    QJsonObject expected;
    for (const QJsonValue& r : reasons)
        expected.insert(r.toString(), 1);
    EXPECT_EQ(plan.value(QStringLiteral("protectedReasons")).toObject(), expected);
    EXPECT_EQ(itemOf(id(plan), held), QStringLiteral("protected|-"));
    EXPECT_EQ(itemOf(id(plan), low), QStringLiteral("pending|-"));
}

// Plan, items and scans are inserted by hand, so markCleanupPlanReady is tested on its own, with
// sizes and reasons that a normal build would not produce.
TEST_F(CleanupPlanTest, TheSummaryCountsStoredItemsAndTheLatestReadyInventory)
{
    const Scene s = scene();
    QList<qint64> a;
    for (int i = 0; i < 4; ++i)
        a << artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
    const QString planId = QStringLiteral("CLP00000000000000000000000000000001");
    insertRow(QStringLiteral("maintenance_cleanup_plan"), {{QStringLiteral("plan_id"), planId},
                                                           {QStringLiteral("job_key"), QStringLiteral("j")},
                                                           {QStringLiteral("corp_id"), corpId},
                                                           {QStringLiteral("tenant_id"), tenantId},
                                                           {QStringLiteral("origin"), QStringLiteral("manual")},
                                                           {QStringLiteral("state"), QStringLiteral("building")},
                                                           {QStringLiteral("created_at"), 1},
                                                           {QStringLiteral("updated_at"), 1}});
    // One text per item. The first two give a twice and b once; the text that is not JSON adds no
    // reason and does not make the summary fail, though its bytes still count. The fourth item is
    // the sole candidate, so protected bytes are 10 + 11 + 12 = 33 and candidate bytes 13.
    const char* reasons[] = {"[\"a\",\"b\"]", "[\"a\"]", "not json", "[]"};
    for (int i = 0; i < 4; ++i)
        insertRow(
            QStringLiteral("maintenance_cleanup_plan_item"),
            {{QStringLiteral("plan_id"), planId},
             {QStringLiteral("artifact_id"), a[i]},
             {QStringLiteral("artifact_version"), 3},
             {QStringLiteral("artifact_type"), QStringLiteral("final")},
             {QStringLiteral("locator_digest"), QStringLiteral("d")},
             {QStringLiteral("candidate_bytes"), 10 + i},
             {QStringLiteral("eligible"), i == 3 ? 1 : 0},
             {QStringLiteral("protected_reasons_json"), QLatin1String(reasons[i])},
             {QStringLiteral("reclaim_action"), QStringLiteral("delete_path")},
             {QStringLiteral("execution_status"), i == 3 ? QStringLiteral("pending") : QStringLiteral("protected")},
             {QStringLiteral("created_at"), 1},
             {QStringLiteral("updated_at"), 1}});
    // Scans: an older ready one, the newest ready one, and a failed one after it.
    const auto scanRow = [&](const QString& scanId, const QString& st) {
        // The scans all carry the same created_at and updated_at, so these times cannot tell which
        // one is the newest.
        insertRow(QStringLiteral("storage_inventory_scan"), {{QStringLiteral("scan_id"), scanId},
                                                             {QStringLiteral("job_key"), QStringLiteral("k")},
                                                             {QStringLiteral("corp_id"), corpId},
                                                             {QStringLiteral("tenant_id"), tenantId},
                                                             {QStringLiteral("state"), st},
                                                             {QStringLiteral("created_at"), 1},
                                                             {QStringLiteral("updated_at"), 1}});
    };
    const auto entry = [&](const QString& scanId, const QString& locator, const QString& cls, qint64 size) {
        // In a lambda an ASSERT returns from the lambda alone: a failed insert is reported, but
        // the test goes on.
        ASSERT_TRUE(ledger().upsertInventoryEntry(scanId, corpId, tenantId, QStringLiteral("data"), locator,
                                                  QStringLiteral("d"), 0, cls, size, 1, QString(), 0));
    };
    scanRow(QStringLiteral("S1"), QStringLiteral("ready"));
    entry(QStringLiteral("S1"), QStringLiteral("x"), QStringLiteral("untracked_protected"), 100);
    scanRow(QStringLiteral("S2"), QStringLiteral("ready"));
    entry(QStringLiteral("S2"), QStringLiteral("u"), QStringLiteral("untracked_protected"), 5);
    entry(QStringLiteral("S2"), QStringLiteral("c"), QStringLiteral("conflict"), 7);
    entry(QStringLiteral("S2"), QStringLiteral("t"), QStringLiteral("tracked"), 11);
    entry(QStringLiteral("S2"), QStringLiteral("gone"), QStringLiteral("untracked_protected"), 13);
    ASSERT_EQ(exec(QStringLiteral("UPDATE storage_inventory_entry SET exists_now=0 WHERE relative_locator='gone'")),
              QString());
    scanRow(QStringLiteral("S3"), QStringLiteral("failed"));
    entry(QStringLiteral("S3"), QStringLiteral("y"), QStringLiteral("untracked_protected"), 1000);

    QString err;
    ASSERT_TRUE(ledger().markCleanupPlanReady(planId, &err)) << err.toStdString();
    // The blanks around the corp are there on purpose: reading trims the corp before it compares.
    QJsonObject plan = ledger().readCleanupPlan(planId, tenantId, QStringLiteral(" corp-l "), &err);
    EXPECT_EQ(state(plan), QStringLiteral("ready"));
    EXPECT_EQ(plan.value(QStringLiteral("protectedReasons")).toObject(),
              (QJsonObject{{QStringLiteral("a"), 2}, {QStringLiteral("b"), 1}}));
    // From the newest ready scan: 5 untracked + 7 in conflict = 12. The tracked 11 and the 13 of
    // the entry that no longer exists are left out, as are the 100 of the older scan and the 1000
    // of the failed one.
    EXPECT_EQ(plan.value(QStringLiteral("untrackedProtectedBytes")), QJsonValue(QStringLiteral("12")));
    EXPECT_EQ(plan.value(QStringLiteral("protectedBytes")), QJsonValue(QStringLiteral("33")));
    EXPECT_EQ(plan.value(QStringLiteral("candidateBytes")), QJsonValue(QStringLiteral("13")));
    // The plan row was inserted without progress numbers, so the 4 comes from counting the stored
    // items.
    EXPECT_EQ(plan.value(QStringLiteral("rowsScanned")), QJsonValue(4));
    EXPECT_EQ(plan.value(QStringLiteral("readyAt")), QJsonValue(double(kNow)));
    EXPECT_EQ(plan.value(QStringLiteral("finishedAt")), QJsonValue(0));

    // The summary is written only while the plan is building.
    ASSERT_EQ(exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='executing', "
                                  "protected_reasons_json='[1]'")),
              QString());
    // Marking a plan that is already past building reports success but changes nothing. Had the
    // summary been written again, the reasons checked below would be a and b; the stored array is
    // not an object and therefore reads back as an empty one.
    EXPECT_TRUE(ledger().markCleanupPlanReady(planId, &err)) << err.toStdString();
    plan = ledger().readCleanupPlan(QString(), tenantId, corpId, &err);
    EXPECT_EQ(state(plan), QStringLiteral("executing"));
    EXPECT_EQ(plan.value(QStringLiteral("protectedReasons")), QJsonValue(QJsonObject()));

    // Reading: the newest plan of the scope; another scope's id is not found.
    finishPlans();
    const QJsonObject newer = buildTenant();
    // An id of blanks counts as no id and selects the newest plan of the scope. The build just
    // above has made a newer one than the hand-made plan.
    EXPECT_EQ(id(ledger().readCleanupPlan(QStringLiteral("  "), tenantId, corpId, &err)), id(newer));
    err.clear();
    // Reading with the wrong tenant says "not found", whereas executing with the wrong tenant says
    // "tenant mismatch". Callers that branch on the code must not expect the same one from both.
    EXPECT_TRUE(ledger().readCleanupPlan(planId, tenantId + 1, corpId, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("cleanup_plan_not_found"));
}

TEST_F(CleanupPlanTest, ConcurrentCreationAndAFailingScanLeaveNoPlanOfTheirOwn)
{
    // The scan fails: its own code, no plan.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER no_scans BEFORE INSERT ON storage_inventory_scan "
                                  "BEGIN SELECT RAISE(ABORT,'no_scans'); END")),
              QString());
    EXPECT_TRUE(buildTenant().isEmpty());
    // Compared by prefix, because more text follows the code after the colon.
    EXPECT_TRUE(lastError.startsWith(QStringLiteral("storage_inventory_begin_failed:"))) << lastError.toStdString();
    EXPECT_EQ(planCount(), 0);
    // The trigger has to go before the second half, which needs its scan to succeed.
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER no_scans")), QString());

    // Another caller creates the active plan while this one scans: the unique index refuses the second insert.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER rival AFTER UPDATE OF state ON storage_inventory_scan "
                                  "WHEN NEW.state='ready' BEGIN INSERT INTO maintenance_cleanup_plan(plan_id, job_key, "
                                  "corp_id, tenant_id, origin, state, created_at, updated_at) VALUES('CLPRIVAL', "
                                  "'content_lifecycle:tenant:' || NEW.tenant_id, NEW.corp_id, NEW.tenant_id, "
                                  "'background', 'building', 1, 1); END")),
              QString());
    // The trigger fires when the scan turns ready, which is after the build has started and before
    // it inserts its plan. The rival row uses the same job key as a tenant plan, so the insert
    // that follows collides with it and is reported as a plan already running.
    EXPECT_TRUE(buildTenant().isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_already_running"));
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(plan_id) FROM maintenance_cleanup_plan")),
              QStringLiteral("CLPRIVAL"));
}

TEST_F(CleanupPlanTest, ExecutionRefusesWhatItMustNotRun)
{
    const Scene s = scene();
    candidate(s);
    const QJsonObject ready = buildTenant();
    ASSERT_EQ(state(ready), QStringLiteral("ready"));
    const QString planId = id(ready);
    EXPECT_TRUE(execute(QStringLiteral("   ")).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_id_required"));
    EXPECT_TRUE(execute(QStringLiteral("CLPNOPE")).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_not_found"));
    EXPECT_TRUE(execute(planId, 100, 5, tenantId + 1, corpId).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_tenant_mismatch"));
    EXPECT_TRUE(execute(planId, 100, 5, tenantId, QStringLiteral("corp-x")).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_tenant_mismatch"));
    // A building plan can still become ready, so it gets a code of its own; failed and superseded
    // share the one that says the plan cannot be executed.
    for (const char* st : {"building", "failed", "superseded"}) {
        ASSERT_EQ(exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state=?"), {QLatin1String(st)}), QString());
        EXPECT_TRUE(execute(planId).isEmpty());
        EXPECT_EQ(lastError, QLatin1String(st) == QLatin1String("building")
                                 ? QStringLiteral("cleanup_plan_not_ready")
                                 : QStringLiteral("cleanup_plan_not_executable"));
    }
    ASSERT_EQ(exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='completed'")), QString());
    const QJsonObject completed = ledger().readCleanupPlan(planId, tenantId, corpId);
    // Executing a completed plan is no error: the stored plan comes back as it is. The item that
    // is still pending, counted below, shows that no work was done for it.
    EXPECT_EQ(execute(planId), completed);
    EXPECT_EQ(lastError, QString());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan_item WHERE "
                                   "execution_status='pending'")),
              1);
}

// Five candidates are planned and four are then given an obstacle, so one run shows each outcome:
// released, stale, protected, released without any work, and failed.
TEST_F(CleanupPlanTest, EachCandidateIsRevalidatedBeforeItIsDeleted)
{
    const Scene s = scene();
    const qint64 plain = candidate(s);
    const qint64 bumped = candidate(s);
    const qint64 leased = candidate(s);
    const qint64 gone = candidate(s);
    const qint64 stuck = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
    // A path that cannot be removed as a file: a directory with something in it.
    ASSERT_TRUE(QDir().mkpath(absolutePath(stuck) + QStringLiteral("/inside")));
    const QJsonObject ready = buildTenant();
    ASSERT_EQ(state(ready), QStringLiteral("ready")) << lastError.toStdString();
    ASSERT_EQ(ready.value(QStringLiteral("candidateCount")), QJsonValue(5));
    const QString planId = id(ready);
    // Read after the build and before the execution, as the base for the version steps checked
    // further down.
    const int stuckVersion = version(stuck);

    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET version=version+1 WHERE id=?"), {bumped}), QString());
    lease(s.objectId, leased, kNow + 600);
    // Deleted by someone else, with its size set to 0 and its version left alone. The item still
    // holds the size from planning time, and that is what the released bytes are counted from.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0 WHERE id=?"), {gone}),
              QString());
    const QVariantMap goneBefore = row(QStringLiteral("content_artifact"), gone);

    // Page size 0 works as one item per page; 9 pages as 5: the five items take the whole call.
    QJsonObject plan = execute(planId, 0, 9);
    ASSERT_EQ(lastError, QString());
    EXPECT_EQ(state(plan), QStringLiteral("executing"));
    EXPECT_EQ(plan.value(QStringLiteral("startedAt")), QJsonValue(double(kNow)));
    plan = execute(planId, 1000, 1);
    EXPECT_EQ(state(plan), QStringLiteral("completed_with_failures"));

    EXPECT_EQ(itemOf(planId, plain), QStringLiteral("released|-"));
    EXPECT_EQ(state(plain), QStringLiteral("deleted"));
    // The version rises by one when the artifact is marked deleting and by one more when it is
    // recorded as deleted: 3, 4, 5.
    EXPECT_EQ(version(plain), 5);
    EXPECT_FALSE(QFileInfo::exists(absolutePath(plain)));

    EXPECT_EQ(itemOf(planId, bumped), QStringLiteral("stale|artifact_version_changed_since_plan"));
    EXPECT_TRUE(QFileInfo::exists(absolutePath(bumped)));

    // Evaluated again after the run to obtain the expected text. The lease still holds at the
    // test's clock, so the reasons are those the execution met.
    const ContentReclaimCheck now = ledger().evaluateReclaim(leased);
    EXPECT_EQ(itemOf(planId, leased), QStringLiteral("protected|") + now.protectedReasons.join(QLatin1Char(',')));
    EXPECT_TRUE(QFileInfo::exists(absolutePath(leased)));

    EXPECT_EQ(itemOf(planId, gone), QStringLiteral("released|-"));
    // An artifact that is already deleted counts as released, but its row must stay exactly as the
    // other writer left it.
    EXPECT_EQ(row(QStringLiteral("content_artifact"), gone), goneBefore);

    EXPECT_EQ(itemOf(planId, stuck), QStringLiteral("failed|artifact_file_delete_failed"));
    EXPECT_EQ(state(stuck), QStringLiteral("failed"));
    EXPECT_EQ(row(QStringLiteral("content_artifact"), stuck).value(QStringLiteral("error_code")).toString(),
              QStringLiteral("artifact_file_delete_failed"));
    // A failure takes two version steps as well, first to deleting and then to failed.
    EXPECT_EQ(version(stuck), stuckVersion + 2);

    // Two released (plain and gone), one stale and one failed make four; the leased fifth is
    // protected and appears in none of these counts. The released bytes are 10 + 10 from the
    // items, although the row of the artifact deleted elsewhere now says 0.
    EXPECT_EQ(plan.value(QStringLiteral("releasedCount")), QJsonValue(2));
    EXPECT_EQ(plan.value(QStringLiteral("releasedBytes")), QJsonValue(QStringLiteral("20")));
    EXPECT_EQ(plan.value(QStringLiteral("staleCount")), QJsonValue(1));
    EXPECT_EQ(plan.value(QStringLiteral("failedCount")), QJsonValue(1));
    EXPECT_EQ(plan.value(QStringLiteral("finishedAt")), QJsonValue(double(kNow)));
}

TEST_F(CleanupPlanTest, PageSizeAboveOneHundredWorksAsOneHundred)
{
    const Scene s = scene();
    for (int i = 0; i < 101; ++i)
        candidate(s);
    const QString planId = id(buildTenant());
    // One page takes 100 of the 101 items and leaves one, which the second call releases before it
    // completes the plan. Had the 1000 been used as given, a single call would have released all
    // 101.
    const QJsonObject plan = execute(planId, 1000, 1);
    EXPECT_EQ(state(plan), QStringLiteral("executing"));
    EXPECT_EQ(plan.value(QStringLiteral("releasedCount")), QJsonValue(100));
    EXPECT_EQ(state(execute(planId)), QStringLiteral("completed"));
}

TEST_F(CleanupPlanTest, ADeleteInterruptedBeforeItsRecordIsFinishedByTheNextCall)
{
    const Scene s = scene();
    const qint64 a = candidate(s);
    const QString planId = id(buildTenant());
    const int planned = version(a);
    // A hook that returns false stops the call after the file is gone but before the outcome is
    // recorded, much like a process that dies at that point.
    setCleanupPlanStepHookForTesting([](const QString&) { return false; });
    EXPECT_TRUE(execute(planId).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_plan_stopped_for_testing"));
    EXPECT_EQ(state(a), QStringLiteral("deleting"));
    // The mark "deleting" is written before the file is touched, with its own version step. It is
    // the trace from which the next call can tell that this delete had begun.
    EXPECT_EQ(version(a), planned + 1);
    EXPECT_FALSE(QFileInfo::exists(absolutePath(a)));
    EXPECT_EQ(itemOf(planId, a), QStringLiteral("pending|-"));

    setCleanupPlanStepHookForTesting(nullptr);
    const QJsonObject plan = execute(planId);
    EXPECT_EQ(state(plan), QStringLiteral("completed"));
    // The version is now one above the planned one, which makes a durable artifact stale, yet here
    // the item is released. Execution has to recognise its own deleting mark and accept that the
    // file is already missing; otherwise an interrupted delete could not be finished.
    EXPECT_EQ(itemOf(planId, a), QStringLiteral("released|-"));
    EXPECT_EQ(state(a), QStringLiteral("deleted"));
    EXPECT_EQ(version(a), planned + 2);
}

// A platform-wide build lists artifacts of any tenant, but executing with tenant 0 does not delete
// one that belongs to a tenant. The item turns stale, file and row stay as they were, and the plan
// still ends as completed, since a stale item is not a failure.
TEST_F(CleanupPlanTest, APlatformPlanOnlyDeletesArtifactsWithoutTenant)
{
    const Scene s = scene();
    const qint64 a = candidate(s);
    const QString planId = id(buildPlatform());
    const QJsonObject plan = execute(planId, 100, 5, 0, QString());
    EXPECT_EQ(state(plan), QStringLiteral("completed"));
    EXPECT_EQ(itemOf(planId, a), QStringLiteral("stale|artifact_changed_during_revalidation"));
    EXPECT_TRUE(QFileInfo::exists(absolutePath(a)));
    EXPECT_EQ(state(a), QStringLiteral("durable"));
}

TEST_F(CleanupPlanTest, ExecutionsOfDifferentPlansNeverInterleave)
{
    // A second tenant with a plan of its own.
    const qint64 firstTenant = tenantId;
    const QString firstCorp = corpId;
    const Scene mine = scene();
    const qint64 a = candidate(mine);
    const QString planA = id(buildTenant());
    const qint64 otherTenant =
        insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-2")},
                                                  {QStringLiteral("name"), QStringLiteral("Two")},
                                                  {QStringLiteral("created_at"), 1000},
                                                  {QStringLiteral("updated_at"), 1000}});
    // buildTenant takes its scope from these two members, so they are switched to the second
    // tenant for its scene and plan and set back afterwards.
    tenantId = otherTenant;
    corpId = QStringLiteral("corp-2");
    const Scene theirs = scene();
    const qint64 b = candidate(theirs);
    const QString planB = id(buildTenant());
    tenantId = firstTenant;
    corpId = firstCorp;
    ASSERT_FALSE(planA.isEmpty());
    ASSERT_FALSE(planB.isEmpty());
    // Worked out before the threads start, so the hook, which runs on the first thread, needs
    // nothing but this string.
    const QString pathB = absolutePath(b);

    std::atomic<bool> inA{false};
    std::atomic<bool> bSeenDuringA{false};
    // Tells two failures apart: the second plan's file was already gone during the first
    // execution, or the hook did not get as far as looking.
    std::atomic<bool> bCheckedDuringA{false};
    // The hook runs for either plan and lets the second one pass at once. For the first it holds
    // the execution for about 20 x 10 = 200 ms and then checks that the other plan's file still
    // exists. A missing lock would let the second thread delete it within that time.
    setCleanupPlanStepHookForTesting([&](const QString& planId) {
        if (planId != planA)
            return true;
        inA = true;
        // Give the other execution every chance to run now; it must wait for this one.
        for (int i = 0; i < 20; ++i)
            QThread::msleep(10);
        bSeenDuringA = QFileInfo::exists(pathB);
        bCheckedDuringA = true;
        return true;
    });
    const VyrnConfig config = this->config();
    // Each thread opens a database handle of its own, because a Qt SQL connection may be used only
    // from the thread that created it. The config is captured by value, so the workers do not
    // reach into the fixture.
    const auto runPlan = [config](const QString& planId, qint64 tenant, const QString& corp, QString* state) {
        VyrnDb handle(config);
        QString err;
        if (handle.open(&err)) {
            VyrnContentLedgerService ledger(config, handle.database());
            *state = ledger.executeCleanupPlan(planId, 100, 5, QStringLiteral("ops"), tenant, corp, &err)
                         .value(QStringLiteral("state"))
                         .toString();
        }
        // With no state to report, the error text takes its place, so the comparison at the end
        // prints the reason.
        if (state->isEmpty())
            *state = err;
        // Called on the worker thread itself, before it ends, because it deals with the
        // connections of the calling thread.
        VyrnDb::releaseThreadConnections(config.dbPath);
    };
    QString stateA, stateB;
    std::thread first([&] { runPlan(planA, firstTenant, firstCorp, &stateA); });
    // The second thread may start only when the first is inside its execution. Started together,
    // the second could run first and delete its file, and the check in the hook would fail
    // although the lock works.
    while (!inA)
        QThread::msleep(1);
    std::thread second([&] { runPlan(planB, otherTenant, QStringLiteral("corp-2"), &stateB); });
    // Both results are plain strings written by the workers; joining first is what makes reading
    // them here free of a data race.
    first.join();
    second.join();
    EXPECT_TRUE(bCheckedDuringA);
    EXPECT_TRUE(bSeenDuringA);
    EXPECT_EQ(stateA, QStringLiteral("completed"));
    EXPECT_EQ(stateB, QStringLiteral("completed"));
    EXPECT_FALSE(QFileInfo::exists(absolutePath(a)));
    EXPECT_FALSE(QFileInfo::exists(pathB));
}

TEST_F(CleanupPlanTest, StoredProgressMatchesTheItemsAfterEveryPage)
{
    const Scene s = scene();
    // The plan's inventory scan sets each size from the disk.
    QList<qint64> candidates;
    // Candidates and protected artifacts alternate and have different sizes, 10 to 13 and 100 to
    // 103, so a page added to the wrong total or counted twice shows up in the numbers.
    for (int i = 0; i < 4; ++i) {
        candidates << artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
        materialize(candidates.last(), QByteArray(10 + i, 'c'));
        // Protected: its manifest never committed.
        materialize(artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("building")),
                    QByteArray(100 + i, 'p'));
    }
    // Reads the running totals kept in the plan row as one text; the lambda after it computes the
    // same text from the items. The column lists must name the same figures in the same order.
    const auto stored = [&](const QString& planId, const char* columns) {
        return value(QStringLiteral("SELECT %1 FROM maintenance_cleanup_plan WHERE plan_id=?")
                         .arg(QLatin1String(columns)),
                     {planId})
            .toString();
    };
    const auto counted = [&](const QString& planId, const char* columns) {
        return value(QStringLiteral("SELECT %1 FROM maintenance_cleanup_plan_item WHERE plan_id=?")
                         .arg(QLatin1String(columns)),
                     {planId})
            .toString();
    };
    const char* buildTotals = "rows_scanned||'/'||candidate_count||'/'||candidate_bytes||'/'||protected_count||'/'||"
                              "protected_bytes";
    // eligible is 0 or 1, so its sum is a count, and multiplying by it keeps the bytes of one
    // kind. A SUM over no rows is NULL and would turn the whole text into NULL, so the comparison
    // needs at least one stored item, which the first page provides.
    const char* buildCounts = "COUNT(*)||'/'||SUM(eligible)||'/'||SUM(eligible*candidate_bytes)||'/'||"
                              "SUM(1-eligible)||'/'||SUM((1-eligible)*candidate_bytes)";
    QJsonObject plan = buildTenant(1, 1);
    const QString planId = id(plan);
    int calls = 1;
    for (; state(plan) == QLatin1String("building"); ++calls) {
        EXPECT_EQ(stored(planId, buildTotals), counted(planId, buildCounts)) << "after build call " << calls;
        plan = buildTenant(1, 1);
    }
    // Eight artifacts at one per call need eight calls. The call that reads the last one also
    // makes the plan ready, so there is no ninth.
    EXPECT_EQ(calls, 8);
    ASSERT_EQ(state(plan), QStringLiteral("ready")) << lastError.toStdString();
    // Eight rows; four candidates with 10 + 11 + 12 + 13 = 46 bytes; four protected with 100 + 101
    // + 102 + 103 = 406 bytes.
    EXPECT_EQ(stored(planId, buildTotals), QStringLiteral("8/4/46/4/406"));

    // Execution outcomes of every kind, one item per page: stale, failed, released.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET version=version+1 WHERE id=?"), {candidates[1]}),
              QString());
    // The file has to go first so that a directory can take its path. Being non-empty, that
    // directory cannot be removed as a file, and its item will fail.
    ASSERT_TRUE(QFile::remove(absolutePath(candidates[2])));
    ASSERT_TRUE(QDir().mkpath(absolutePath(candidates[2]) + QStringLiteral("/inside")));
    // While the third page deletes, another writer moves the cursor and spoils the stored totals: that page counts
    // the totals afresh instead of adding its own outcome to them.
    int pageCalls = 0;
    setCleanupPlanStepHookForTesting([&](const QString&) {
        if (++pageCalls == 3) {
            EXPECT_EQ(exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET execution_cursor_item_id=0, "
                                          "released_count=99, released_bytes=99, stale_count=99, failed_count=99")),
                      QString());
        }
        return true;
    });
    const char* executeTotals = "released_count||'/'||released_bytes||'/'||stale_count||'/'||failed_count";
    // A comparison in SQLite yields 0 or 1, so each product keeps just the eligible items with
    // that outcome.
    const char* executeCounts = "SUM(eligible*(execution_status='released'))||'/'||"
                                "SUM(eligible*(execution_status='released')*candidate_bytes)||'/'||"
                                "SUM(eligible*(execution_status='stale'))||'/'||"
                                "SUM(eligible*(execution_status='failed'))";
    // The limit on calls ends the loop if the final state is not reached; the check after it then
    // fails instead of the test running on. The comparison follows every call, so wrong totals are
    // noticed at the page that caused them.
    for (calls = 1; state(plan) != QLatin1String("completed_with_failures") && calls < 10; ++calls) {
        plan = execute(planId, 1, 1);
        ASSERT_FALSE(plan.isEmpty()) << lastError.toStdString();
        EXPECT_EQ(stored(planId, executeTotals), counted(planId, executeCounts)) << "after execute call " << calls;
    }
    EXPECT_EQ(state(plan), QStringLiteral("completed_with_failures"));
    // The untouched candidates of 10 and 13 bytes are released, 23 in all; the one with the raised
    // version is stale and the one replaced by a directory failed. The cursor was set back to 0 on
    // the way, so this also shows that settled items are not counted a second time.
    EXPECT_EQ(stored(planId, executeTotals), QStringLiteral("2/23/1/1"));
}

}  // namespace content_ledger_plans_test
