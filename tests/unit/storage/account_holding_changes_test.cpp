// The tenant reconciliation skips the holdings of a tenant where nothing they are derived from has changed since
// the last one. These tests change each source after a reconciliation and check that the next one still sees it,
// and that an unchanged tenant costs neither writes nor a walk over its references.
#include "account_quota_fixture.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>

#include <sqlite3.h>

namespace {

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

const QString kActive = QStringLiteral("active/");
const QString kReleased = QStringLiteral("released/");

int countInstruction(void* counter)
{
    ++*static_cast<qint64*>(counter);
    return 0;
}

class HoldingChangesTest : public QuotaTest {
protected:
    void reconcile()
    {
        QString err;
        EXPECT_TRUE(quota().reconcileTenant(tenantId, &err)) << err.toStdString();
    }
    bool marked(qint64 tenant = 0)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM account_holding_tenant_reconciled WHERE tenant_id=?"),
                     {tenant ? tenant : tenantId}) == 1;
    }
    // Something is left for the tenant's next reconciliation: no mark, or listed changes.
    bool pending(qint64 tenant = 0)
    {
        return !marked(tenant) ||
               count(QStringLiteral("SELECT COUNT(*) FROM account_holding_change WHERE tenant_id=?"),
                     {tenant ? tenant : tenantId}) > 0;
    }
    // "state/size" of the user's holding of the object, empty when none.
    QString holding(qint64 user, qint64 object)
    {
        return value(QStringLiteral("SELECT state || '/' || logical_size FROM account_content_holding "
                                    "WHERE user_id=? AND content_object_id=?"),
                     {user, object})
            .toString();
    }
    qint64 libraryEntry(qint64 object, const QString& key, const QString& status)
    {
        return insertRow(QStringLiteral("file_library"), {{QStringLiteral("corp_id"), corpId},
                                                          {QStringLiteral("tenant_id"), tenantId},
                                                          {QStringLiteral("file_id"), key},
                                                          {QStringLiteral("owner_user_id"), aliceId},
                                                          {QStringLiteral("owner_username"), QStringLiteral("alice")},
                                                          {QStringLiteral("name"), QStringLiteral("x")},
                                                          {QStringLiteral("size"), 42},
                                                          {QStringLiteral("status"), status},
                                                          {QStringLiteral("content_object_id"), object},
                                                          {QStringLiteral("created_at"), 1},
                                                          {QStringLiteral("updated_at"), 1}});
    }
    qint64 otherTenant()
    {
        return insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                                                         {QStringLiteral("name"), QStringLiteral("Other")},
                                                         {QStringLiteral("created_at"), 1},
                                                         {QStringLiteral("updated_at"), 1}});
    }
    // Progress callbacks SQLite makes during work with the callback asked for at every virtual-machine step: a count
// that grows with the rows the statements visit.
    qint64 instructions(const std::function<void()>& work)
    {
        const QVariant v = conn().driver()->handle();
        if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0) {
            ADD_FAILURE() << "no SQLite handle";
            return -1;
        }
        sqlite3* h = *static_cast<sqlite3* const*>(v.constData());
        qint64 counter = 0;
        sqlite3_progress_handler(h, 1, countInstruction, &counter);
        work();
        sqlite3_progress_handler(h, 0, nullptr, nullptr);
        return counter;
    }
};

// One change per source the holdings or policies are derived from, made after a reconciliation: the change is
// listed (or removes the tenant's mark), and the next reconciliation applies it.
TEST_F(HoldingChangesTest, EveryTrackedChangeReachesTheNextReconciliation)
{
    struct Case {
        const char* what;
        // Rows made before the first reconciliation; returns the object whose holding is checked.
        std::function<qint64()> before;
        std::function<void(qint64 object)> change;
        QString after;  // the holding's "state/size" prefix after the second reconciliation
    };
    static qint64 fileOf = 0, libraryOf = 0, taskOf = 0;
    auto approval = [this]() {
        const qint64 object = this->addObject(40);
        this->addReference(object, QStringLiteral("approval"), this->aliceId);
        return object;
    };
    auto sender = [this](const char* fileStatus) {
        return [this, fileStatus]() {
            taskOf = this->addTask();
            const qint64 object = this->addObject(40);
            fileOf = this->addFile(taskOf, {{QStringLiteral("status"), QLatin1String(fileStatus)},
                                        {QStringLiteral("content_object_id"), object}});
            this->addReference(object, QStringLiteral("sender"), this->aliceId,
                           {{QStringLiteral("file_pk"), fileOf}, {QStringLiteral("task_pk"), taskOf}});
            return object;
        };
    };
    auto library = [this](const char* status) {
        return [this, status]() {
            const qint64 object = this->addObject(40);
            this->addReference(object, QStringLiteral("library"), this->aliceId,
                           {{QStringLiteral("reference_key"), QStringLiteral("LIB-%1").arg(object)}});
            libraryOf = this->libraryEntry(object, QStringLiteral("LIB-%1").arg(object), QLatin1String(status));
            return object;
        };
    };
    auto run = [this](const char* sql, const QVariantList& binds = {}) {
        return [this, sql, binds](qint64 object) {
            QVariantList b;
            for (const QVariant& v : binds)
                b << (v.toString() == QLatin1String("object") ? QVariant(object) : v);
            ASSERT_EQ(this->exec(QLatin1String(sql), b), QString()) << sql;
        };
    };
    const QVariant object = QStringLiteral("object");
    const Case cases[] = {
        {"reference inserted", [this]() { return this->addObject(40); },
         [this](qint64 o) { this->addReference(o, QStringLiteral("approval"), this->aliceId); }, kActive},
        {"reference deactivated", approval, run("UPDATE content_reference SET active=0 WHERE content_object_id=?", {object}),
         kReleased},
        {"reference expired", approval,
         run("UPDATE content_reference SET expires_at=1 WHERE content_object_id=?", {object}), kReleased},
        {"reference deleted", approval, run("DELETE FROM content_reference WHERE content_object_id=?", {object}),
         kReleased},
        {"reference of another type", approval,
         run("UPDATE content_reference SET reference_type='share' WHERE content_object_id=?", {object}), kReleased},
        {"reference given to another owner", approval,
         [this](qint64 o) {
             ASSERT_EQ(this->exec(QStringLiteral("UPDATE content_reference SET owner_user_id=? WHERE content_object_id=?"),
                              {this->bobId, o}),
                       QString());
         },
         kReleased},
        {"library entry ready", library("uploading"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("UPDATE file_library SET status='ready' WHERE id=?"), {libraryOf}),
                       QString());
         },
         kActive},
        {"library entry no longer ready", library("ready"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("UPDATE file_library SET status='deleted' WHERE id=?"), {libraryOf}),
                       QString());
         },
         kReleased},
        {"library entry deleted", library("ready"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("DELETE FROM file_library WHERE id=?"), {libraryOf}), QString());
         },
         kReleased},
        {"task file finished", sender("W"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("UPDATE task_file SET status='F' WHERE id=?"), {fileOf}), QString());
         },
         kActive},
        {"finished task file reopened", sender("F"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("UPDATE task_file SET status='W' WHERE id=?"), {fileOf}), QString());
         },
         kReleased},
        {"finished task file deleted", sender("F"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("DELETE FROM task_file WHERE id=?"), {fileOf}), QString());
         },
         kReleased},
        {"task deleted with its finished files", sender("F"),
         [this](qint64) {
             ASSERT_EQ(this->exec(QStringLiteral("DELETE FROM task WHERE id=?"), {taskOf}), QString());
         },
         kReleased},
        {"object resized", approval, run("UPDATE content_object SET logical_size=77 WHERE id=?", {object}),
         QStringLiteral("active/77")},
        {"holding deleted behind the reconciliation's back", approval,
         run("DELETE FROM account_content_holding WHERE content_object_id=?", {object}), kActive},
        {"holding altered behind the reconciliation's back", approval,
         run("UPDATE account_content_holding SET logical_size=5, state='released' WHERE content_object_id=?", {object}),
         QStringLiteral("active/40")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 o = c.before();
        reconcile();
        ASSERT_FALSE(pending());
        c.change(o);
        EXPECT_TRUE(pending()) << "the change left nothing for the next reconciliation";
        reconcile();
        EXPECT_FALSE(pending());
        EXPECT_TRUE(holding(aliceId, o).startsWith(c.after)) << holding(aliceId, o).toStdString();
    }
}

// Many pairs changed between two reconciliations, of both users and in every direction, are applied by one: each
// holding ends as a reconciliation of that pair alone would leave it, and the pairs left alone keep theirs.
TEST_F(HoldingChangesTest, ManyChangedPairsReachOneReconciliation)
{
    const qint64 shared = addObject(40);
    const qint64 dropped = addObject(41);
    const qint64 retyped = addObject(42);
    const qint64 moved = addObject(43);
    const qint64 untouched = addObject(44);
    const qint64 altered = addObject(45);
    qint64 refs[6] = {};
    int i = 0;
    for (qint64 object : {shared, dropped, retyped, moved, untouched, altered})
        refs[i++] = addReference(object, QStringLiteral("approval"), aliceId);
    reconcile();
    ASSERT_FALSE(pending());
    const QString untouchedBefore =
        value(QStringLiteral("SELECT updated_at || '/' || id FROM account_content_holding WHERE content_object_id=?"),
              {untouched})
            .toString();

    const qint64 added = addObject(46);
    addReference(added, QStringLiteral("approval"), aliceId);
    addReference(shared, QStringLiteral("approval"), bobId);
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE id=?"), {refs[1]}), QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET reference_type='share' WHERE id=?"), {refs[2]}),
              QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET owner_user_id=? WHERE id=?"), {bobId, refs[3]}),
              QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE account_content_holding SET logical_size=5, state='released' "
                                  "WHERE content_object_id=?"),
                   {altered}),
              QString());
    ASSERT_TRUE(marked());
    ASSERT_GE(count(QStringLiteral("SELECT COUNT(DISTINCT user_id || ':' || content_object_id) FROM "
                                   "account_holding_change WHERE tenant_id=? AND content_object_id IS NOT NULL"),
                    {tenantId}),
              6);
    reconcile();
    EXPECT_FALSE(pending());

    const struct {
        qint64 user, object;
        QString state;
    } expected[] = {
        {aliceId, shared, QStringLiteral("active/40")},    {bobId, shared, QStringLiteral("active/40")},
        {aliceId, dropped, QStringLiteral("released/41")}, {aliceId, retyped, QStringLiteral("released/42")},
        {aliceId, moved, QStringLiteral("released/43")},   {bobId, moved, QStringLiteral("active/43")},
        {aliceId, untouched, QStringLiteral("active/44")}, {aliceId, altered, QStringLiteral("active/45")},
        {aliceId, added, QStringLiteral("active/46")},
    };
    for (const auto& e : expected)
        EXPECT_EQ(holding(e.user, e.object), e.state) << e.user << " " << e.object;
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE tenant_id=?"), {tenantId}), 9);
    EXPECT_EQ(value(QStringLiteral("SELECT updated_at || '/' || id FROM account_content_holding "
                                   "WHERE content_object_id=?"),
                    {untouched})
                  .toString(),
              untouchedBefore);
}

// Users and their policy rows: a new user, a deleted policy row and a user moved between tenants are seeded again.
TEST_F(HoldingChangesTest, PolicySourcesReachTheNextReconciliation)
{
    const qint64 other = otherTenant();
    const struct {
        const char* what;
        std::function<qint64()> change;  // returns the user who must have a policy row here
    } cases[] = {
        {"user added",
         [this]() {
             const qint64 u = this->addUser(QStringLiteral("newcomer"));
             EXPECT_TRUE(this->pending());
             // The insert trigger seeds at once; the reconciliation's own seeding is what is tested.
             this->exec(QStringLiteral("DELETE FROM account_storage_policy WHERE user_id=?"), {u});
             return u;
         }},
        {"policy row deleted",
         [this]() {
             this->exec(QStringLiteral("DELETE FROM account_storage_policy WHERE user_id=?"), {this->bobId});
             return this->bobId;
         }},
        {"user moved into the tenant",
         [this, other]() {
             const qint64 u = this->addUser(QStringLiteral("mover"), other);
             this->reconcile();  // the tenant is reconciled before the move
             this->exec(QStringLiteral("UPDATE app_user SET tenant_id=?, corp_id=? WHERE id=?"), {this->tenantId, this->corpId, u});
             return u;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reconcile();
        ASSERT_FALSE(pending());
        const qint64 user = c.change();
        EXPECT_TRUE(pending());
        reconcile();
        EXPECT_FALSE(pending());
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy WHERE tenant_id=? AND user_id=?"),
                        {tenantId, user}),
                  1);
    }
}

// Changes in one tenant leave nothing for the other tenant; references that cannot back a holding leave nothing
// for any tenant.
TEST_F(HoldingChangesTest, ChangesMarkOnlyTheTenantsTheyTouch)
{
    const qint64 other = otherTenant();
    const qint64 carl = addUser(QStringLiteral("carl"), other);
    const qint64 foreign = insertRow(QStringLiteral("content_object"),
                                     {{QStringLiteral("object_id"), QStringLiteral("other-object")},
                                      {QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                                      {QStringLiteral("tenant_id"), other},
                                      {QStringLiteral("logical_size"), 9},
                                      {QStringLiteral("origin_kind"), QStringLiteral("test")},
                                      {QStringLiteral("origin_key"), QStringLiteral("o")},
                                      {QStringLiteral("created_at"), 1},
                                      {QStringLiteral("updated_at"), 1}});
    const qint64 mine = addObject(10);
    reconcile();
    QString err;
    ASSERT_TRUE(quota().reconcileTenant(other, &err)) << err.toStdString();
    ASSERT_FALSE(pending() || pending(other));

    addReference(foreign, QStringLiteral("approval"), carl,
                 {{QStringLiteral("tenant_id"), other}, {QStringLiteral("corp_id"), QStringLiteral("corp-o")}});
    EXPECT_FALSE(pending());
    EXPECT_TRUE(pending(other));

    ASSERT_TRUE(quota().reconcileTenant(other, &err)) << err.toStdString();
    addReference(mine, QStringLiteral("approval"), aliceId, {{QStringLiteral("active"), 0}});
    addReference(mine, QStringLiteral("share"), aliceId);
    addReference(mine, QStringLiteral("approval"), 0, {{QStringLiteral("owner_user_id"), QVariant()}});
    exec(QStringLiteral("UPDATE content_reference SET updated_at=updated_at+1, revoke_reason='x'"));
    const qint64 task = addTask();
    const qint64 file = addFile(task, {{QStringLiteral("status"), QStringLiteral("W")}});
    exec(QStringLiteral("UPDATE task_file SET status='U' WHERE id=?"), {file});
    EXPECT_FALSE(pending()) << "writes that cannot change a holding";
    EXPECT_FALSE(pending(other));
}

// A reference that expires ends the mark at its expiry: the earliest one of the tenant is recorded, and a mark
// whose time has come no longer counts.
TEST_F(HoldingChangesTest, TheEarliestReferenceExpiryEndsTheMark)
{
    const qint64 now = nowSecs();
    const qint64 object = addObject(10);
    addReference(object, QStringLiteral("approval"), aliceId, {{QStringLiteral("expires_at"), now + 900}});
    addReference(object, QStringLiteral("approval"), aliceId, {{QStringLiteral("expires_at"), now + 600}});
    addReference(object, QStringLiteral("approval"), aliceId,
                 {{QStringLiteral("expires_at"), now + 300}, {QStringLiteral("active"), 0}});
    addReference(object, QStringLiteral("approval"), aliceId, {{QStringLiteral("expires_at"), now - 5}});
    const qint64 other = otherTenant();
    const qint64 carl = addUser(QStringLiteral("carl"), other);
    addReference(object, QStringLiteral("approval"), carl,
                 {{QStringLiteral("tenant_id"), other}, {QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                  {QStringLiteral("expires_at"), now + 100}});
    reconcile();
    const QString recheck = QStringLiteral("SELECT recheck_at FROM account_holding_tenant_reconciled WHERE tenant_id=?");
    EXPECT_EQ(value(recheck, {tenantId}).toLongLong(), now + 600);

    // A mark still in force is left as it is; one whose time has come is replaced by a full reconciliation.
    exec(QStringLiteral("UPDATE account_holding_tenant_reconciled SET recheck_at=?"), {now + 5000});
    reconcile();
    EXPECT_EQ(value(recheck, {tenantId}).toLongLong(), now + 5000);
    exec(QStringLiteral("UPDATE account_holding_tenant_reconciled SET recheck_at=?"), {now - 1});
    reconcile();
    EXPECT_EQ(value(recheck, {tenantId}).toLongLong(), now + 600);

    // A reference that expires sooner, written after the reconciliation, brings the end forward.
    addReference(object, QStringLiteral("approval"), aliceId, {{QStringLiteral("expires_at"), now + 400}});
    EXPECT_EQ(value(recheck, {tenantId}).toLongLong(), now + 400);
    exec(QStringLiteral("UPDATE content_reference SET expires_at=? WHERE expires_at=?"), {now + 200, now + 600});
    EXPECT_EQ(value(recheck, {tenantId}).toLongLong(), now + 200);

    // Without expiring references a whole reconciliation leaves a mark without end.
    exec(QStringLiteral("UPDATE content_reference SET expires_at=NULL"));
    exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled"));
    reconcile();
    EXPECT_TRUE(value(recheck, {tenantId}).isNull());
    EXPECT_TRUE(marked());
}

// Reconciling an unchanged tenant writes no row and does not walk its references or holdings: it executes as many
// steps with 400 backed objects as with 4, and so do the maintenance pass and a reconciliation after one new
// reference; overdue reservations are still expired.
TEST_F(HoldingChangesTest, AnUnchangedTenantWritesNothingAndReadsLittle)
{
    for (int i = 0; i < 4; ++i)
        addReference(addObject(10), QStringLiteral("approval"), i % 2 ? aliceId : bobId);
    reconcile();
    const qint64 small = instructions([&] { reconcile(); });
    addReference(addObject(10), QStringLiteral("approval"), aliceId);
    const qint64 smallChange = instructions([&] { reconcile(); });
    QString err;
    const qint64 smallPass = instructions([&] { EXPECT_EQ(quota().runMaintenance(10, &err), 0) << err.toStdString(); });

    for (int i = 0; i < 394; ++i)
        addReference(addObject(10), QStringLiteral("approval"), i % 2 ? aliceId : bobId);
    exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled"));
    const qint64 full = instructions([&] { reconcile(); });
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE state='active'")), 399);
    // One new reference of a user who holds 200 objects costs what it costs for a user who holds 3.
    const qint64 object = addObject(10);
    addReference(object, QStringLiteral("approval"), aliceId);
    const qint64 largeChange = instructions([&] { reconcile(); });
    EXPECT_TRUE(holding(aliceId, object).startsWith(kActive));
    EXPECT_LE(largeChange, smallChange + 16) << "small " << smallChange << ", large " << largeChange;
    const qint64 before = totalChanges();
    const qint64 large = instructions([&] { reconcile(); });
    EXPECT_EQ(totalChanges(), before);
    EXPECT_GT(small, 0);
    EXPECT_LE(large, small + 8) << "small " << small << ", large " << large;
    EXPECT_GT(full, 20 * large) << "full " << full << ", unchanged " << large;
    // The maintenance pass does not look into the references of a tenant whose mark is in force either.
    const qint64 largePass = instructions([&] { EXPECT_EQ(quota().runMaintenance(10, &err), 0) << err.toStdString(); });
    EXPECT_LE(largePass, smallPass + 8) << "small " << smallPass << ", large " << largePass;
    exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled"));
    const qint64 unmarkedPass = instructions([&] { EXPECT_EQ(quota().runMaintenance(10, &err), 0) << err.toStdString(); });
    EXPECT_GT(unmarkedPass, 20 * largePass) << "unmarked " << unmarkedPass << ", marked " << largePass;
    reconcile();

    // The reservations are not tracked: an overdue one is expired by the next reconciliation all the same.
    const qint64 due = addReservation(aliceId, 10, {{QStringLiteral("expires_at"), nowSecs()}});
    ASSERT_TRUE(marked());
    reconcile();
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), due).value(QStringLiteral("state")).toString(),
              QStringLiteral("expired"));
}

// A reconciliation rolled back with its caller's transaction leaves no mark behind.
TEST_F(HoldingChangesTest, TheMarkGoesWithItsTransaction)
{
    const qint64 object = addObject(10);
    addReference(object, QStringLiteral("approval"), aliceId);
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    QString err;
    ASSERT_TRUE(quota().reconcileTenantHoldings(tenantId, &err)) << err.toStdString();
    EXPECT_TRUE(marked());
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_FALSE(marked());
    EXPECT_EQ(holding(aliceId, object), QString());
    reconcile();
    EXPECT_TRUE(holding(aliceId, object).startsWith(kActive));
}

// A changed (user, object) pair is derived from that user's references of the object alone: an object that another
// user holds through hundreds of references costs what an object with two costs, whether the pair is added, listed
// with another pair, or released.
TEST_F(HoldingChangesTest, AChangedPairCostsTheSameHoweverManyOthersHoldItsObject)
{
    const int kCrowd = 100;
    const auto objectHeldByBob = [&](int references) {
        const qint64 object = addObject(30);
        for (int i = 0; i < references; ++i)
            addReference(object, QStringLiteral("approval"), bobId, {{QStringLiteral("active"), i % 7 ? 1 : 0}});
        return object;
    };
    struct Case {
        const char* name;
        int pairs;
        bool release;
    };
    const Case cases[] = {
        {"one pair added", 1, false},
        {"two pairs added", 2, false},
        {"one pair released", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 cost[2] = {};
        for (int crowded = 0; crowded < 2; ++crowded) {
            QList<qint64> objects;
            QList<qint64> aliceRefs;
            for (int i = 0; i < c.pairs; ++i) {
                objects << objectHeldByBob(crowded ? kCrowd : 2);
                if (c.release)
                    aliceRefs << addReference(objects.last(), QStringLiteral("approval"), aliceId);
            }
            reconcile();
            ASSERT_FALSE(pending());
            for (int i = 0; i < c.pairs; ++i) {
                if (c.release)
                    ASSERT_EQ(
                        exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE id=?"), {aliceRefs.at(i)}),
                        QString());
                else
                    addReference(objects.at(i), QStringLiteral("approval"), aliceId);
            }
            cost[crowded] = instructions([&] { reconcile(); });
            EXPECT_FALSE(pending());
            for (const qint64 object : objects) {
                EXPECT_EQ(holding(aliceId, object),
                          c.release ? kReleased + QStringLiteral("30") : kActive + QStringLiteral("30"));
                EXPECT_EQ(holding(bobId, object), kActive + QStringLiteral("30"));
            }
        }
        EXPECT_GT(cost[0], 0);
        EXPECT_LE(cost[1], cost[0] + 64) << "two references " << cost[0] << ", " << kCrowd << ": " << cost[1];
    }
}

}  // namespace

// After representative changes, a reconciliation of the listed pairs leaves every holding exactly as a full
// recount from the references leaves it, no listed change behind and the tenant's mark as it found it, and writes
// only the holdings it changes and the listed rows it clears: its own holding writes list nothing.
TEST_F(HoldingChangesTest, ListedPairsEndAsAFullRecountLeavesThem)
{
    const qint64 now = nowSecs();
    // Every column of the tenant's holdings, one text per row in id order.
    auto holdingRows = [this]() {
        QSqlQuery q(conn());
        q.prepare(QStringLiteral(
            "SELECT id || '|' || user_id || '|' || content_object_id || '|' || logical_size || '|' || state || '|' || "
            "source_summary_json || '|' || first_held_at || '|' || updated_at || '|' || COALESCE(released_at, '-') "
            "FROM account_content_holding WHERE tenant_id=? ORDER BY id"));
        q.addBindValue(tenantId);
        QStringList rows;
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        while (q.next())
            rows << q.value(0).toString();
        return rows;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    qint64 objects[6] = {};
    qint64 files[6] = {};
    qint64 task = 0;
    auto setUpTenant = [&]() {
        task = addTask();
        for (int i = 0; i < 6; ++i) {
            objects[i] = addObject(10 + i);
            files[i] = addFile(task, {{QStringLiteral("status"), QStringLiteral("F")},
                                      {QStringLiteral("content_object_id"), objects[i]}});
            addReference(objects[i], QStringLiteral("sender"), aliceId,
                         {{QStringLiteral("file_pk"), files[i]}, {QStringLiteral("task_pk"), task}});
            if (i % 2 == 0)
                addReference(objects[i], QStringLiteral("receiver"), bobId,
                             {{QStringLiteral("file_pk"), files[i]}, {QStringLiteral("task_pk"), task}});
        }
        addReference(objects[5], QStringLiteral("approval"), bobId, {{QStringLiteral("expires_at"), now + 5000}});
    };
    auto sql = [this](const char* text, const QVariantList& binds = {}) {
        ASSERT_EQ(this->exec(QLatin1String(text), binds), QString()) << text;
    };
    const Case cases[] = {
        {"more references of held pairs and a new pair",
         [&]() {
             for (int i = 0; i < 6; ++i)
                 addReference(objects[i], QStringLiteral("receiver"), bobId,
                              {{QStringLiteral("file_pk"), files[i]}, {QStringLiteral("task_pk"), task}});
         }},
        {"a reference deactivated and one deleted",
         [&]() {
             sql("UPDATE content_reference SET active=0 WHERE content_object_id=? AND owner_user_id=?",
                 {objects[0], bobId});
             sql("DELETE FROM content_reference WHERE content_object_id=? AND owner_user_id=?", {objects[1], aliceId});
         }},
        {"a finished file reopened", [&]() { sql("UPDATE task_file SET status='W' WHERE id=?", {files[2]}); }},
        {"a released holding backed again",
         [&]() {
             sql("UPDATE content_reference SET active=0 WHERE content_object_id=? AND owner_user_id=?",
                 {objects[3], aliceId});
             this->reconcile();
             sql("UPDATE content_reference SET active=1 WHERE content_object_id=? AND owner_user_id=?",
                 {objects[3], aliceId});
         }},
        {"a holding altered and one deleted behind the reconciliation's back",
         [&]() {
             sql("UPDATE account_content_holding SET logical_size=1, state='released', released_at=7 "
                 "WHERE content_object_id=? AND user_id=?",
                 {objects[4], aliceId});
             sql("DELETE FROM account_content_holding WHERE content_object_id=? AND user_id=?", {objects[5], bobId});
         }},
        {"a user's policy deleted", [&]() { sql("DELETE FROM account_storage_policy WHERE user_id=?", {bobId}); }},
        {"the task deleted with its files", [&]() { sql("DELETE FROM task WHERE id=?", {task}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM task");
        sql("DELETE FROM content_reference");
        sql("DELETE FROM account_content_holding");
        sql("DELETE FROM account_holding_tenant_reconciled");
        setUpTenant();
        reconcile();
        ASSERT_FALSE(pending());
        // A recognisable mark: the listed pairs' reconciliation leaves it as it is.
        sql("UPDATE account_holding_tenant_reconciled SET reconciled_at=123, recheck_at=? WHERE tenant_id=?",
            {now + 4000, tenantId});
        c.change();
        ASSERT_TRUE(marked());
        const qint64 listed =
            count(QStringLiteral("SELECT COUNT(*) FROM account_holding_change WHERE tenant_id=?"), {tenantId});
        ASSERT_GT(listed, 0);
        const QStringList before = holdingRows();
        const qint64 written = totalChanges();
        reconcile();
        const qint64 writes = totalChanges() - written;
        const QStringList listedResult = holdingRows();
        EXPECT_FALSE(pending());
        EXPECT_EQ(value(QStringLiteral("SELECT reconciled_at || '/' || recheck_at FROM "
                                       "account_holding_tenant_reconciled WHERE tenant_id=?"),
                        {tenantId})
                      .toString(),
                  QStringLiteral("123/%1").arg(now + 4000));
        // Holdings written: rows that are new or differ from before.
        qint64 holdingWrites = 0;
        for (const QString& r : listedResult)
            holdingWrites += before.contains(r) ? 0 : 1;
        // Besides the holdings and the listed rows, at most the mark set aside and put back, and a policy row.
        EXPECT_LE(writes, holdingWrites + listed + 3) << "holdings " << holdingWrites << ", listed " << listed;

        // The full recount from the references finds nothing to change.
        sql("DELETE FROM account_holding_tenant_reconciled");
        reconcile();
        EXPECT_EQ(holdingRows(), listedResult);
        EXPECT_FALSE(pending());
    }
}
