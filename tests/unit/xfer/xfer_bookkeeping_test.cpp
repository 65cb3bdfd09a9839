// Transfer bookkeeping: the diagnostic rows and their claims, the counted retry, the prerequisite and storage waits.
#include "core/vyrn_config.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "db/vyrn_server_instance.h"
#include "support/ended_process.h"
#include "support/template_db.h"
#include "support/test_sql.h"
#include "xfer/vyrn_xfer_service.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QCoreApplication>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

namespace {

// Builds the settings shared by the template database and each test's own copy. The node id has to
// stay node-b: addTask stores it as local_node, and the owner strings and server_instance rows in
// the claim tests name it as this node. Both paths hang off root, so tests with separate temporary
// directories share no files.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-b");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

// The function-local static keeps one template for the whole test process, built with baseConfig
// for whatever root the helper supplies. Tests copy the resulting file and must not open or change
// it in place, because later tests start from the same file.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

// Whole seconds, the unit of the time columns these tests write and compare. Two calls in one test
// can differ by a second or more, so assertions on a time the service wrote bracket it between a
// reading before and one after, rather than expecting one exact value.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Gives each test a private database file holding one tenant, one task in status W and one file in
// status W. No xfer_diagnostic row is inserted here, so the tests can check when the service
// creates one and count rows from zero.
class XferBookkeeping : public ::testing::Test {
protected:
    // The steps depend on each other: the template must exist before it is copied, the copy before
    // VyrnDb opens it, and the tenant before addTask, which stores tenantId. A failed ASSERT here
    // ends SetUp and googletest skips the test body, so tests may rely on db, taskPk and filePk.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        // QFile::copy does not create missing directories, so the db directory that baseConfig
        // names has to be made first.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        db = handle->database();
        tenantId = sql(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('corp-a', 'A', 1, 1)")).toLongLong();
        taskPk = addTask(QStringLiteral("W"));
        filePk = addFile(taskPk, QStringLiteral("W"));
    }

    // Lets go of the database object while the temporary directory still exists. The directory is
    // removed later, by the destructor of dir.
    void TearDown() override { handle.reset(); }

    // Runs one statement with positional binds and returns the first column of the first result
    // row, or the last inserted id when there is no result row. A failure marks the test as failed
    // but does not stop it. Statements that are expected to fail need a QSqlQuery of their own, as
    // the duplicate insert in the visible-state test has.
    QVariant sql(const QString& text, const QVariantList& binds = {})
    {
        QSqlQuery q(db);
        EXPECT_TRUE(q.prepare(text)) << q.lastError().text().toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << " " << text.toStdString();
        if (q.next())
            return q.value(0);
        // A SELECT that matches nothing ends here as well, so its result is not a reliable null.
        // To test that a row is absent, select COUNT(*), which yields a row either way.
        return q.lastInsertId();
    }

    // Inserts a task whose local and source node are node-b and whose destination is node-c, which
    // makes node-c the peer the service is expected to record. Returns the numeric key, not the
    // text task_id.
    qint64 addTask(const QString& status, int retryCount = 0)
    {
        // Counts on across tests in the process, so a test that adds a second task gets a fresh
        // task_id without choosing one.
        static int n = 0;
        return sql(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                  "stage, status, retry_count, created_at, updated_at) "
                                  "VALUES(?, 'corp-a', ?, 'node-b', 'node-b', 'node-c', 'X', ?, ?, 1, 1)"),
                   {QStringLiteral("T%1").arg(++n), tenantId, status, retryCount})
            .toLongLong();
    }

    // Adds a file of one 10-byte chunk, with a single zero byte as its bitmap. It adds no
    // xfer_diagnostic row, which the prerequisite-wait test relies on when it needs a file without
    // one.
    qint64 addFile(qint64 task, const QString& status)
    {
        static int n = 0;
        return sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                  "chunk_bitmap, stage, status, created_at, updated_at) "
                                  "VALUES(?, ?, 'a.bin', 10, 10, 1, x'00', 'X', ?, 1, 1)"),
                   {task, QStringLiteral("F%1").arg(++n), status})
            .toLongLong();
    }

    // One column of the task-level row (filePk 0) or a file row.
    QVariant row(const char* column, qint64 file = 0, qint64 task = 0)
    {
        const qint64 t = task ? task : taskPk;
        if (file < 1)
            return sql(QStringLiteral("SELECT %1 FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL")
                           .arg(QLatin1String(column)),
                       {t});
        return sql(QStringLiteral("SELECT %1 FROM xfer_diagnostic WHERE task_pk=? AND file_pk=?")
                       .arg(QLatin1String(column)),
                   {t, file});
    }
    // Reads one column of a task; a key of 0 stands for the fixture's task. Tests with a second
    // task must pass its key, or they would silently read the first one.
    QVariant task(const char* column, qint64 task = 0)
    {
        return sql(QStringLiteral("SELECT %1 FROM task WHERE id=?").arg(QLatin1String(column)),
                   {task ? task : taskPk});
    }

    // Claims a row of the fixture's task and returns whether the owner got it. A refusal is not an
    // error: the service call must still return true, and only the claimed flag tells the two
    // outcomes apart.
    bool claim(qint64 file, const QString& owner, QString* err = nullptr)
    {
        // Starts as true so that a refusal has to be written by the service; a call that left the
        // flag alone would fail the tests that expect false.
        bool claimed = true;
        QString e;
        EXPECT_TRUE(VyrnXferService::claimXferDiagnostic(db, taskPk, file, QStringLiteral("node-c"),
                                                         QStringLiteral("chunk_pull_claimed"), owner, &claimed, &e))
            << e.toStdString();
        if (err)
            *err = e;
        return claimed;
    }

    // Declared before the other members and therefore destroyed after them, so the directory
    // outlives everything that refers to files inside it.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    // Refers to the connection that handle opened. The raw statements of the tests and the service
    // calls share it, so a transaction begun by one is seen by the other.
    QSqlDatabase db;
    qint64 tenantId = 0;
    qint64 taskPk = 0;
    qint64 filePk = 0;
};

// ---- claims ----------------------------------------------------------------------------------------------------

TEST_F(XferBookkeeping, ClaimIsHeldByOneOwnerUntilItLapses)
{
    const QString mine = VyrnXferService(config, db).claimOwner();
    EXPECT_EQ(mine, vyrnThisProcess().instanceId) << "claims name this process's server instance, never its pid";

    // File 0 stands for the task-level row and filePk for the file's row. Each is a separate claim
    // with its own attempt count, so the second round starts at 1 again although the first row has
    // reached 3.
    for (const qint64 file : {qint64(0), filePk}) {
        SCOPED_TRACE(file);
        // The clock is read on both sides of the claim: a stall between the claim and a later reading passes
        // seconds the claim never saw.
        const qint64 before = now();
        EXPECT_TRUE(claim(file, mine));
        const qint64 after = now();
        EXPECT_EQ(row("claim_attempt_count", file).toInt(), 1) << "the row's creation counts the claim once";
        EXPECT_EQ(row("claim_owner", file).toString(), mine);
        const qint64 expires = row("claim_expires_at", file).toLongLong();
        // A claim lasts 180 seconds from the moment the service reads its clock, which lies
        // between the two readings. With before = 1000 and after = 1002, an expiry from 1180 to
        // 1182 is accepted.
        EXPECT_GE(expires, before + 180);
        EXPECT_LE(expires, after + 180);

        EXPECT_TRUE(claim(file, mine)) << "the same process retakes its own claim";
        EXPECT_EQ(row("claim_attempt_count", file).toInt(), 2);

        // The refused claim must leave the row as it was: the owner stays and the count remains 2,
        // so claim_attempt_count counts granted claims and not tries.
        EXPECT_FALSE(claim(file, QStringLiteral("node-x:1")));
        EXPECT_EQ(row("claim_owner", file).toString(), mine);
        EXPECT_EQ(row("claim_attempt_count", file).toInt(), 2);

        // Sets the expiry to the current second rather than a past one, which pins the boundary: a
        // claim whose expiry equals now has already lapsed.
        sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=? WHERE task_pk=?"), {now(), taskPk});
        EXPECT_TRUE(claim(file, QStringLiteral("node-x:1"))) << "a lapsed claim is anyone's";
        EXPECT_EQ(row("claim_owner", file).toString(), QStringLiteral("node-x:1"));
        EXPECT_EQ(row("claim_attempt_count", file).toInt(), 3);
    }
    // Six successful claims and two refusals have left one row for the task and one for the file,
    // so claiming again reuses the existing row.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic")).toInt(), 2);
}

// One state of the task and its file, with the expected answer to a claim. The initializers below
// are positional, so a new field has to go at the end or be added to each of them.
struct LivenessCase {
    const char* name;
    const char* taskStatus;
    bool taskCancelledAt;
    const char* fileStatus;
    // True claims the file's row, false the task-level row. The file's status is written in both
    // cases, but it can matter only when its own row is claimed.
    bool fileRow;
    bool claimed;
    bool acknowledged;  // the task's acknowledgement recorded (xfer_ack_at)
};

// Combines the database fixture with a parameter, so each case runs against a fresh copy of the
// template.
class ClaimLiveness : public XferBookkeeping, public ::testing::WithParamInterface<LivenessCase> {};

// Puts the task and file into the given state and tries one claim by an owner with no earlier
// claim, so a refusal can come only from the state of the work. The row is created even then, with
// an attempt count of 0.
TEST_P(ClaimLiveness, CancelledWorkGetsTheRowButNotTheClaim)
{
    const LivenessCase& c = GetParam();
    // A null QVariant binds as SQL NULL, so the two time columns are really unset when their flags
    // are false. The time alone is enough to refuse: task_with_cancel_time has status R and is
    // refused because cancelled_at is set.
    sql(QStringLiteral("UPDATE task SET status=?, cancelled_at=?, xfer_ack_at=? WHERE id=?"),
        {QString::fromLatin1(c.taskStatus), c.taskCancelledAt ? QVariant(now()) : QVariant(),
         c.acknowledged ? QVariant(now()) : QVariant(), taskPk});
    sql(QStringLiteral("UPDATE task_file SET status=? WHERE id=?"), {QString::fromLatin1(c.fileStatus), filePk});
    const qint64 file = c.fileRow ? filePk : 0;
    EXPECT_EQ(claim(file, QStringLiteral("node-b:1")), c.claimed);
    EXPECT_EQ(row("COUNT(*)", file).toInt(), 1) << "the row exists either way";
    EXPECT_EQ(row("claim_attempt_count", file).toInt(), c.claimed ? 1 : 0);
}

// Status C on either the task or the file refuses the claim of a file row. Status F does not
// refuse by itself: the two F tasks with xfer_ack_at set are refused, while the one without it can
// be claimed, since its acknowledgement is still to be sent.
const LivenessCase kLivenessCases[] = {
    {"live_task", "W", false, "W", false, true, false},
    {"cancelled_task", "C", false, "W", false, false, false},
    {"task_with_cancel_time", "R", true, "W", false, false, false},
    {"live_file", "R", false, "R", true, true, false},
    {"cancelled_file", "R", false, "C", true, false, false},
    {"file_of_a_cancelled_task", "C", false, "R", true, false, false},
    // A failed task is not cancelled: its row can still be claimed (the worker queries decide what is due).
    {"failed_task", "E", false, "W", false, true, false},
    // A delivered task has no transfer work left; a finished one whose acknowledgement is still to be sent has.
    {"delivered_task", "F", false, "F", false, false, true},
    {"file_of_a_delivered_task", "F", false, "F", true, false, true},
    {"finished_task_before_its_acknowledgement", "F", false, "F", false, true, false},
};

// The name field becomes part of the test name, so it must be unique in the table and consist of
// characters googletest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ClaimLiveness, ::testing::ValuesIn(kLivenessCases),
                         [](const ::testing::TestParamInfo<LivenessCase>& info) { return std::string(info.param.name); });

// Start-up lets go of the claims whose owner is an earlier process of this node: one that ended, or one whose pid is
// now held by a process that started after the claim (this one included). A live owner, another node's owner and a
// claim that lapsed already are left as they are.
enum class ClaimPid { Ended, This, LiveOlder };
// Describes a claim held under a node:pid owner. Whether it is released depends on node, pid,
// start time and expiry together, so most cases differ from a neighbour in one or two of these. In
// the table, startedAgo 5 and expiresIn 175 add up to the 180 seconds of a normal claim.
struct HeldClaimCase {
    const char* name;
    const char* node;
    ClaimPid pid;
    qint64 startedAgo;  // seconds before now the claim was taken
    qint64 expiresIn;   // seconds from now
    bool released;
};

class XferClaimRelease : public XferBookkeeping, public ::testing::WithParamInterface<HeldClaimCase> {};

// Writes a foreign claim on the file's row and a claim of this process on the task-level row, then
// runs the start-up release once. The list must name just the released claim, and the second claim
// shows that the release does not clear the whole task.
TEST_P(XferClaimRelease, StartUpReleasesOnlyClaimsOfEndedProcessesOfThisNode)
{
    const HeldClaimCase& c = GetParam();
    qint64 pid = 0;
    switch (c.pid) {
    case ClaimPid::Ended:
        // The helpers supply real process ids, because the service's answer depends on whether
        // such a process exists and when it started. A made-up number could belong to a running
        // process.
        pid = zulvas_test::endedProcessId();
        break;
    case ClaimPid::This:
        pid = QCoreApplication::applicationPid();
        break;
    case ClaimPid::LiveOlder:
        pid = zulvas_test::liveOlderProcessId();
        break;
    }
    ASSERT_GT(pid, 0);
    const QString owner = QStringLiteral("%1:%2").arg(QLatin1String(c.node)).arg(pid);
    const qint64 started = now() - c.startedAgo;
    // Inserted directly because the claim call takes no start or expiry time, and these cases need
    // claims that began in the past or have already run out.
    sql(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, claim_owner, "
                       "claim_started_at, claim_expires_at, updated_at) VALUES(?, ?, 'node-c', 'chunk_pull_claimed', "
                       "?, ?, ?, 1)"),
        {taskPk, filePk, owner, started, now() + c.expiresIn});
    // A claim of this very process beside it, always kept.
    const QString mine = VyrnXferService(config, db).claimOwner();
    ASSERT_TRUE(claim(0, mine));

    QStringList released;
    QString err;
    ASSERT_TRUE(VyrnXferService(config, db).releaseClaimsOfEndedProcesses(&released, &err)) << err.toStdString();
    if (c.released) {
        EXPECT_EQ(released, QStringList{QStringLiteral("task:%1/file:%2").arg(taskPk).arg(filePk)});
        EXPECT_TRUE(row("claim_owner", filePk).isNull());
        EXPECT_TRUE(row("claim_expires_at", filePk).isNull());
        // The next tick's claim takes the file at once.
        EXPECT_TRUE(claim(filePk, mine));
    } else {
        EXPECT_TRUE(released.isEmpty()) << released.join(' ').toStdString();
        EXPECT_EQ(row("claim_owner", filePk).toString(), owner);
        // A claim that is kept must keep its start time too, since the start time is what
        // separates a live owner from an earlier process with the same pid.
        EXPECT_EQ(row("claim_started_at", filePk).toLongLong(), started);
    }
    EXPECT_EQ(row("claim_owner").toString(), mine);
}

// The start time decides between cases with the same pid. LiveOlder with a claim 1000000000
// seconds old, over 31 years, predates the running process, so the pid was reused and the claim
// goes; with 0 seconds the process is the owner and it stays. EarlierProcessWithThisPid relies on
// the test process being less than 3600 seconds old.
INSTANTIATE_TEST_SUITE_P(
    Owners, XferClaimRelease,
    ::testing::Values(HeldClaimCase{"EndedProcess", "node-b", ClaimPid::Ended, 5, 175, true},
                      HeldClaimCase{"EarlierProcessWithThisPid", "node-b", ClaimPid::This, 3600, 175, true},
                      HeldClaimCase{"PidReusedByALiveProcess", "node-b", ClaimPid::LiveOlder, 1000000000, 175, true},
                      HeldClaimCase{"LiveOtherProcess", "node-b", ClaimPid::LiveOlder, 0, 175, false},
                      HeldClaimCase{"ThisProcessUnderItsOwnName", "node-b", ClaimPid::This, 0, 175, false},
                      HeldClaimCase{"AnotherNodesProcess", "node-c", ClaimPid::Ended, 5, 175, false},
                      HeldClaimCase{"LapsedAlready", "node-b", ClaimPid::Ended, 200, -20, false}),
    [](const ::testing::TestParamInfo<HeldClaimCase>& info) { return std::string(info.param.name); });

// Two servers as pid 1 of their own pid namespaces share one database: their claims name their instances, so neither
// takes the other's for its own, and neither lets the other's go at start-up while it lives. An instance the
// registry has ended frees its claims for anyone.
enum class Holder { LiveSamePid, LiveOtherHost, MarkedEnded, SilentPastTimeout, Unregistered };
// Two separate expectations, because claiming and the start-up release judge the holder
// differently. MarkedEnded gives true then false: the second instance takes the claim over, and
// being alive it keeps it at start-up.
struct InstanceClaimCase {
    const char* name;
    Holder holder;
    bool takenByAnother;  // a claim of another instance while the holder's has not lapsed
    bool released;        // at start-up, whichever instance holds the claim then
};

class XferInstanceClaims : public XferBookkeeping, public ::testing::WithParamInterface<InstanceClaimCase> {
protected:
    // The view is published through a free function and not held by the fixture, so it would
    // outlast this test and affect later ones in the same process. It is withdrawn before the base
    // class closes the database.
    void TearDown() override
    {
        vyrnPublishServerInstanceView(nullptr);
        XferBookkeeping::TearDown();
    }
    // Registers an instance of node-b that started an hour ago. The pid is 1 for all of them, so a
    // pid comparison cannot tell them apart; the instance id, host and namespace have to. An ended
    // instance also gets ended_at and a reason.
    void instance(const QString& id, const QString& host, const QString& pidNamespace, qint64 heartbeatAgo,
                  bool ended)
    {
        sql(QStringLiteral("INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, "
                           "process_start, started_at, heartbeat_at, ended_at, ended_reason) VALUES(?, 'node-b', ?, "
                           "'h', ?, 1, '', ?, ?, ?, ?)"),
            {id, host, pidNamespace, now() - 3600, now() - heartbeatAgo, ended ? QVariant(now()) : QVariant(),
             ended ? QVariant(QStringLiteral("heartbeat_timeout")) : QVariant()});
    }
};

TEST_P(XferInstanceClaims, AClaimIsTheHoldingInstancesWhileItLives)
{
    const InstanceClaimCase& c = GetParam();
    const QString first = QStringLiteral("SI00000000000000000000000000000001");
    const QString second = QStringLiteral("SI00000000000000000000000000000002");
    const QString host = vyrnThisProcess().hostId;
    switch (c.holder) {
    case Holder::LiveSamePid:
        instance(first, host, QStringLiteral("pid:[11]"), 1, false);
        break;
    case Holder::LiveOtherHost:
        instance(first, QStringLiteral("another-host"), QStringLiteral("pid:[11]"), 1, false);
        break;
    case Holder::MarkedEnded:
        // The ended_at value is what counts here. The case below is silent for longer, 120 seconds
        // against 40, yet has no ended_at, and its claim cannot be taken over by another instance.
        instance(first, host, QStringLiteral("pid:[11]"), 40, true);
        break;
    case Holder::SilentPastTimeout:
        instance(first, host, QStringLiteral("pid:[11]"), 120, false);
        break;
    case Holder::Unregistered:
        // The holder's id is left out of the registry on purpose. Its unexpired claim still
        // refuses a second claimant, but start-up releases it because no instance has that name.
        break;
    }
    instance(second, host, QStringLiteral("pid:[12]"), 1, false);
    ASSERT_TRUE(claim(filePk, first));
    // Taken a while ago, as a claim the holder renews.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_started_at=? WHERE file_pk=?"), {now() - 600, filePk});
    const qint64 started = row("claim_started_at", filePk).toLongLong();

    // This test has published no view yet, so the outcome here rests on the rows in the database.
    // The expiry is still about 180 seconds away, which rules out a takeover through lapse.
    EXPECT_EQ(claim(filePk, second), c.takenByAnother);
    const QString holder = c.takenByAnother ? second : first;
    EXPECT_EQ(row("claim_owner", filePk).toString(), holder);
    EXPECT_TRUE(claim(filePk, holder)) << "the holder retakes its own claim";

    auto view = std::make_shared<VyrnServerInstanceView>();
    QString err;
    // Reads the registry with a timeout of 30 seconds. The silent holder's last heartbeat is 120
    // seconds old and falls outside it, while the live ones, at 1 second, fall inside.
    ASSERT_TRUE(VyrnServerInstances::readView(db, 30, view.get(), &err)) << err.toStdString();
    vyrnPublishServerInstanceView(view);
    // The claims above may have moved the start time to now, so it is set back before the release
    // judges the claim's age.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_started_at=? WHERE file_pk=?"), {started, filePk});
    QStringList released;
    ASSERT_TRUE(VyrnXferService(config, db).releaseClaimsOfEndedProcesses(&released, &err)) << err.toStdString();
    EXPECT_EQ(!released.isEmpty(), c.released) << released.join(' ').toStdString();
    EXPECT_EQ(row("claim_owner", filePk).isNull(), c.released);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, XferInstanceClaims,
    ::testing::Values(InstanceClaimCase{"LiveWithTheSamePid", Holder::LiveSamePid, false, false},
                      InstanceClaimCase{"LiveOnAnotherHost", Holder::LiveOtherHost, false, false},
                      InstanceClaimCase{"MarkedEnded", Holder::MarkedEnded, true, false},
                      // Free once an instance's refresh marks it ended; start-up's refresh does so first.
                      InstanceClaimCase{"SilentPastTheTimeout", Holder::SilentPastTimeout, false, true},
                      InstanceClaimCase{"NoInstanceByThatName", Holder::Unregistered, false, true}),
    [](const ::testing::TestParamInfo<InstanceClaimCase>& info) { return std::string(info.param.name); });

// SQLite does not nest BEGIN on one connection, so the claim cannot open its own transaction while
// the caller holds one. It must fail at that step, set claimed to false and leave the caller's
// pending update alone. A rollback in its error path would discard that update and make the COMMIT
// fail.
TEST_F(XferBookkeeping, ClaimRefusesToRunInsideTheCallersTransaction)
{
    ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN")));
    sql(QStringLiteral("UPDATE task SET error_code='mine' WHERE id=?"), {taskPk});
    bool claimed = true;
    QString err;
    EXPECT_FALSE(VyrnXferService::claimXferDiagnostic(db, taskPk, 0, QStringLiteral("node-c"),
                                                      QStringLiteral("xfer_req_claimed"), QStringLiteral("o:1"),
                                                      &claimed, &err));
    EXPECT_FALSE(claimed);
    EXPECT_TRUE(err.startsWith(QStringLiteral("xfer_claim_tx_begin_failed:"))) << err.toStdString();
    // The caller's transaction is still its own to commit.
    EXPECT_TRUE(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
    EXPECT_EQ(task("error_code").toString(), QStringLiteral("mine"));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic")).toInt(), 0);
}

// Walks one claim through the states a running download can meet. The variable last is both input
// and output: it holds the time of the previous renewal, limits how often the database is touched
// and moves on when a renewal succeeds.
TEST_F(XferBookkeeping, RenewalKeepsOnlyAHeldUnexpiredClaimOfLiveWork)
{
    VyrnXferService service(config, db);
    ASSERT_TRUE(claim(filePk, service.claimOwner()));
    const qint64 base = now();
    // An expiry 50 seconds ahead is told apart easily from a renewed one, which lies at least 180
    // seconds ahead. The skipped renewal must leave it at base + 50.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=? WHERE file_pk=?"), {base + 50, filePk});

    qint64 last = base - 10;  // renewed 10 s ago: nothing to do yet
    QString err;
    EXPECT_TRUE(service.renewFileClaim(taskPk, filePk, &last, &err));
    EXPECT_EQ(last, base - 10);
    EXPECT_EQ(row("claim_expires_at", filePk).toLongLong(), base + 50);

    // 31 seconds since the last renewal is enough to make one due, where 10 seconds were not.
    // Success moves last to the current time and sets a full 180 seconds from now instead of
    // adding to the old expiry.
    last = base - 31;
    EXPECT_TRUE(service.renewFileClaim(taskPk, filePk, &last, &err)) << err.toStdString();
    EXPECT_GE(last, base);
    EXPECT_GE(row("claim_expires_at", filePk).toLongLong(), base + 180);

    // A lapsed claim is never renewed.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=? WHERE file_pk=?"), {now(), filePk});
    // A last of 0 makes the renewal due, so the call has to look at the row. On failure last stays
    // 0, and the next call checks again instead of reporting success from the interval.
    last = 0;
    EXPECT_FALSE(service.renewFileClaim(taskPk, filePk, &last, &err));
    EXPECT_EQ(last, 0);

    // Nor one that another process took over.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=?, claim_owner='node-x:1' WHERE file_pk=?"),
        {now() + 100, filePk});
    EXPECT_FALSE(service.renewFileClaim(taskPk, filePk, &last, &err));

    // Cancelled work stops the download even with the claim in hand.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_owner=? WHERE file_pk=?"), {service.claimOwner(), filePk});
    // The renewal works again once the owner is put back, with the expiry still in the future.
    // This shows that the refusal below comes from the file's status and not from the claim.
    EXPECT_TRUE(service.renewFileClaim(taskPk, filePk, &last, &err));
    // The successful renewal above moved last to now. Without this reset the next call would
    // return true for being too early and never see the cancelled file.
    last = 0;
    sql(QStringLiteral("UPDATE task_file SET status='C' WHERE id=?"), {filePk});
    EXPECT_FALSE(service.renewFileClaim(taskPk, filePk, &last, &err));
}

// The visible state and the claim share a row but are written separately: upsertXferDiagnostic
// sets state, peer, error, count and next try, and must leave claim_owner alone. Otherwise
// recording a retry would free work that its owner still holds.
TEST_F(XferBookkeeping, VisibleStateKeepsTheClaimAndCutsLongCodes)
{
    ASSERT_TRUE(claim(0, QStringLiteral("node-b:7")));
    const QString longCode = QStringLiteral("x").repeated(200);
    QString err;
    ASSERT_TRUE(VyrnXferService::upsertXferDiagnostic(db, taskPk, 0, QStringLiteral("node-c"),
                                                      QStringLiteral("retry_wait"), longCode, 3, now() + 5, &err))
        << err.toStdString();
    // Codes are cut to their first 128 characters, so the 200-character code is stored without its
    // last 72.
    EXPECT_EQ(row("last_error_code").toString(), longCode.left(128));
    EXPECT_EQ(row("claim_owner").toString(), QStringLiteral("node-b:7"));
    EXPECT_EQ(row("retry_count").toInt(), 3);
    const qint64 errorAt = row("last_error_at").toLongLong();
    EXPECT_GT(errorAt, 0);

    // No code: the error time stays, a next try of 0 is stored as NULL.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET last_error_at=42"));
    ASSERT_TRUE(VyrnXferService::upsertXferDiagnostic(db, taskPk, 0, QString(), QStringLiteral("retry_cleared"),
                                                      QString(), 0, 0, &err));
    EXPECT_EQ(row("last_error_at").toLongLong(), 42);
    EXPECT_TRUE(row("next_retry_at").isNull());

    // A file row of its own beside the task row.
    ASSERT_TRUE(VyrnXferService::upsertXferDiagnostic(db, taskPk, filePk, QStringLiteral("node-c"),
                                                      QStringLiteral("chunk_pulled"), QString(), 0, -1, &err));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk=?"), {taskPk}).toInt(), 2);
    EXPECT_TRUE(row("last_error_at", filePk).isNull());
    // The schema keeps one task-level row per task.
    QSqlQuery dup(db);
    // Leaves file_pk out, so it is NULL. SQLite treats NULLs as distinct in a plain unique
    // constraint over both columns, so the schema needs a rule of its own for the task-level row,
    // and this insert checks that it holds.
    EXPECT_FALSE(dup.exec(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, updated_at) VALUES(%1, 1)").arg(taskPk)));
}

// ---- counted retry ---------------------------------------------------------------------------------------------

struct DelayCase {
    int delaySec;
    int multiplier;
    int retryCount;
    const char* code;
    qint64 expected;
};

class RetryDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RetryDelay, GrowsByTheMultiplierUpToOneDay)
{
    const DelayCase& c = GetParam();
    XferConfig xfer;
    xfer.retryDelaySec = c.delaySec;
    xfer.retryBackoffMultiplier = c.multiplier;
    EXPECT_EQ(VyrnXferService::retryDelaySeconds(xfer, c.retryCount, QString::fromLatin1(c.code)), c.expected);
}

// The delay is delaySec * multiplier^retryCount, capped at 86400: 30 * 3^2 = 270, while 30 * 3^8 =
// 196830 becomes 86400. The cap does not lower a configured delay above it, so 100000 stays. For
// the rate_limit_user code the starting delay is held between 1 and 2 seconds: 30 gives 2, 0 gives
// 1, and 2 * 2^2 = 8.
INSTANTIATE_TEST_SUITE_P(Rows, RetryDelay,
                         ::testing::Values(DelayCase{30, 1, 0, "peer_down", 30}, DelayCase{30, 1, 7, "peer_down", 30},
                                           DelayCase{30, 3, 2, "peer_down", 270},
                                           DelayCase{30, 3, 8, "peer_down", 86400},
                                           DelayCase{30, 2, 3, "peer_down", 240},
                                           DelayCase{30, 1000000, 2, "peer_down", 86400},
                                           DelayCase{100000, 1, 4, "peer_down", 100000},
                                           DelayCase{0, 5, 3, "peer_down", 0},
                                           DelayCase{30, 1, 0, "chunk_pull_http_500:rate_limit_user", 2},
                                           DelayCase{30, 2, 2, "chunk_pull_http_500:rate_limit_user", 8},
                                           DelayCase{1, 1, 0, "chunk_pull_http_500:rate_limit_user", 1},
                                           DelayCase{0, 1, 0, "chunk_pull_http_500:rate_limit_user", 1},
                                           DelayCase{30, 1, 0, "chunk_pull_http_500:other", 30}));

// The limit counts attempts including the one being recorded. With a limit of 5 and a stored count
// of 3, the first call makes it 4 and schedules another try; the second makes it 5, reaches the
// limit and ends the task in status E.
TEST_F(XferBookkeeping, CountedRetryFailsTheTaskOnTheLastAttempt)
{
    config.xfer.maxRetryCount = 5;
    config.xfer.retryDelaySec = 30;
    sql(QStringLiteral("UPDATE task SET retry_count=3 WHERE id=?"), {taskPk});
    VyrnXferService service(config, db);
    QString err;
    const qint64 before = now();
    ASSERT_TRUE(service.scheduleXferRetry(taskPk, QStringLiteral("xfer_req_http_0"), &err)) << err.toStdString();
    EXPECT_EQ(task("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(task("retry_count").toInt(), 4);
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("retry_wait"));
    EXPECT_EQ(row("retry_count").toInt(), 4);
    // No earlier row exists to copy a peer from, so node-c must come from the task itself, as the
    // end that is not the local node.
    EXPECT_EQ(row("peer_node").toString(), QStringLiteral("node-c"));
    const qint64 next = row("next_retry_at").toLongLong();
    EXPECT_GE(next, before + 30);
    EXPECT_LE(next, now() + 30);
    // The task and its diagnostic row must carry the same time, not two separate clock readings,
    // so that the displayed next try is the one the task will follow.
    EXPECT_EQ(task("next_retry_at").toLongLong(), next);

    const QString longCode = QStringLiteral("y").repeated(200);
    ASSERT_TRUE(service.scheduleXferRetry(taskPk, longCode, &err)) << err.toStdString();
    EXPECT_EQ(task("status").toString(), QStringLiteral("E"));
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("failed"));
    EXPECT_EQ(row("retry_count").toInt(), 5);
    EXPECT_EQ(row("last_error_code").toString(), longCode.left(128));
    EXPECT_EQ(task("error_code").toString(), longCode.left(128));
}

// A finished task can still fail to deliver its acknowledgement. That retry is counted, but status
// F must stay, since W would put a completed transfer back to work. A cancelled task is refused
// before a row is written, and an unknown key is reported as a failed lookup.
TEST_F(XferBookkeeping, CountedRetryOfAFinishedTaskKeepsItFinishedAndRefusesCancelled)
{
    VyrnXferService service(config, db);
    QString err;
    sql(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {taskPk});
    ASSERT_TRUE(service.scheduleXferRetry(taskPk, QStringLiteral("xfer_ack_http_0"), &err)) << err.toStdString();
    EXPECT_EQ(task("status").toString(), QStringLiteral("F"));
    EXPECT_EQ(task("retry_count").toInt(), 1);

    const qint64 cancelled = addTask(QStringLiteral("C"));
    EXPECT_FALSE(service.scheduleXferRetry(cancelled, QStringLiteral("xfer_req_http_0"), &err));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk=?"), {cancelled}).toInt(), 0);
    EXPECT_FALSE(service.scheduleXferRetry(999999, QStringLiteral("x"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("xfer_retry_lookup_failed:"))) << err.toStdString();
}

// ---- prerequisite wait -----------------------------------------------------------------------------------------

TEST(PrerequisiteWait, WaitsWholeSecondsRoundedUpAtLeastOne)
{
    const std::pair<qint64, qint64> cases[] = {{-5, 1}, {0, 1}, {1000, 1}, {1001, 2}, {2500, 3}, {60000, 60}};
    for (const auto& [ms, seconds] : cases)
        EXPECT_EQ(VyrnXferService::prerequisiteWaitSeconds(ms), seconds) << ms;
}

// Tries an unsuitable code first and then a rate-limit code on the same claimed file. The first
// must be refused without letting go of the claim. The second writes the same next try to the task
// and the file's row and clears the claim, so the file can be claimed anew after the pause.
TEST_F(XferBookkeeping, PrerequisiteWaitPausesTheTaskAndReleasesTheFileClaim)
{
    ASSERT_TRUE(claim(filePk, QStringLiteral("node-b:1")));
    VyrnXferService service(config, db);
    VyrnChunkPullJob job;
    job.taskPk = taskPk;
    job.filePk = filePk;
    QString err;
    EXPECT_FALSE(service.beginPrerequisiteWait(job, QStringLiteral("chunk_pull_http_500:x"), 2500, &err));
    EXPECT_EQ(err, QStringLiteral("prerequisite_wait_invalid_error"));
    EXPECT_EQ(row("claim_owner", filePk).toString(), QStringLiteral("node-b:1"));

    const qint64 before = now();
    ASSERT_TRUE(service.beginPrerequisiteWait(job, QStringLiteral("policy_rate_limited:user"), 2500, &err))
        << err.toStdString();
    // 2500 ms rounds up to 3 seconds, counted from the service's own clock reading between before
    // and the later now().
    const qint64 next = task("next_retry_at").toLongLong();
    EXPECT_GE(next, before + 3);
    EXPECT_LE(next, now() + 3);
    EXPECT_EQ(task("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(task("retry_count").toInt(), 0) << "a wait is not an attempt";
    EXPECT_EQ(task("error_code").toString(), QStringLiteral("policy_rate_limited:user"));
    EXPECT_EQ(row("worker_state", filePk).toString(), QStringLiteral("rate_wait"));
    EXPECT_EQ(row("next_retry_at", filePk).toLongLong(), next);
    EXPECT_TRUE(row("claim_owner", filePk).isNull());
    EXPECT_TRUE(row("claim_expires_at", filePk).isNull());
}

// The wait updates the task and the file's row in one transaction, and either update can find
// nothing to change. The first half fails on the task, which is in status E; the second half fails
// on the row, after the task update has gone through.
TEST_F(XferBookkeeping, PrerequisiteWaitThatCannotApplyChangesNothing)
{
    ASSERT_TRUE(claim(filePk, QStringLiteral("node-b:1")));
    VyrnXferService service(config, db);
    VyrnChunkPullJob job;
    job.taskPk = taskPk;
    job.filePk = filePk;
    QString err;
    sql(QStringLiteral("UPDATE task SET status='E', next_retry_at=NULL, error_code='before' WHERE id=?"), {taskPk});
    EXPECT_FALSE(service.beginPrerequisiteWait(job, QStringLiteral("policy_rate_limited"), 100, &err));
    EXPECT_EQ(err, QStringLiteral("prerequisite_wait_state_conflict"));
    EXPECT_TRUE(task("next_retry_at").isNull());
    EXPECT_EQ(row("claim_owner", filePk).toString(), QStringLiteral("node-b:1"));

    // A live task without the file's row: the task update is rolled back with the missing row.
    sql(QStringLiteral("UPDATE task SET status='R' WHERE id=?"), {taskPk});
    // A new file has no diagnostic row because addFile does not make one and nothing has claimed
    // it. The task in status R accepts the wait, so the failure comes from the second update, and
    // the unchanged error_code shows that the first was undone.
    job.filePk = addFile(taskPk, QStringLiteral("R"));
    EXPECT_FALSE(service.beginPrerequisiteWait(job, QStringLiteral("policy_rate_limited"), 100, &err));
    EXPECT_EQ(err, QStringLiteral("prerequisite_wait_state_conflict"));
    EXPECT_TRUE(task("next_retry_at").isNull());
    EXPECT_EQ(task("error_code").toString(), QStringLiteral("before"));
    // And the connection is usable again (no transaction left open).
    EXPECT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN")));
    EXPECT_TRUE(QSqlQuery(db).exec(QStringLiteral("ROLLBACK")));
}

// ---- storage wait ----------------------------------------------------------------------------------------------

TEST(StorageWaitArithmetic, DeadlineTakesTheDaysWithinOneToThirty)
{
    const std::pair<qint64, qint64> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {7, 7}, {30, 30}, {45, 30}};
    for (const auto& [days, taken] : cases)
        EXPECT_EQ(VyrnXferService::storageWaitDeadline(1000, days), 1000 + taken * 86400) << days;
}

// Inputs of storageWaitDelay and the exact result. The spread is computed from the task key and
// the attempt, not drawn at random, so fixed expectations are possible.
struct SpreadCase {
    qint64 taskPk;
    qint64 attempt;
    qint64 retryAfter;
    qint64 expected;
};

class StorageWaitDelay : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(StorageWaitDelay, GrowsWithTheAttemptAndSpreadsByTask)
{
    const SpreadCase& c = GetParam();
    EXPECT_EQ(VyrnXferService::storageWaitDelay(c.taskPk, c.attempt, c.retryAfter), c.expected);
}

// Spread j = ((task * 1103515245 + (n + 1) * 12345) mod 2^64) mod 21 - 10, delay = base + base * j / 100.
INSTANTIATE_TEST_SUITE_P(
    Rows, StorageWaitDelay,
    ::testing::Values(SpreadCase{1, 0, 0, 324},                          // j = 8
                      SpreadCase{7, 1, 0, 945},                          // base 900, j = 5
                      SpreadCase{12345, 2, 0, 1836},                     // base 1800, j = 2
                      SpreadCase{Q_INT64_C(4611686018427387909), 0, 0, 273},   // the product wraps; j = -9
                      SpreadCase{Q_INT64_C(9223372036854775807), 3, 0, 3852},  // base 3600, j = 7
                      SpreadCase{1, 0, 5000, 5400},                      // retry-after above the base wins
                      SpreadCase{1, 0, 100, 324},                        // below the base it does not
                      SpreadCase{Q_INT64_C(4611686018427387909), 0, 5001, 4551}));  // truncated toward zero

// The first call starts the wait: it records when the task was first blocked, derives the deadline
// from the task's 2 days and schedules a check. The second call must reuse both times; if it set
// them anew, each check would push the deadline away and the wait would never end.
TEST_F(XferBookkeeping, StorageWaitBacksOffUntilTheDeadline)
{
    sql(QStringLiteral("UPDATE task SET cross_node_capacity_wait_days=2, retry_count=2 WHERE id=?"), {taskPk});
    VyrnXferService service(config, db);
    StorageError error;
    // The suffix after the colon checks that the code is recognised with detail attached and
    // stored without it, in both storage_block_code and error_code.
    error.code = QStringLiteral("target_storage_space_insufficient:detail");
    error.volumeRole = QStringLiteral("data");
    error.requiredBytes = 500;
    error.availableBytes = 100;
    ASSERT_TRUE(isStorageErrorCode(error.code)) << "the test needs a real storage code";
    QString err;
    const qint64 before = now();
    ASSERT_TRUE(service.scheduleStorageWait(taskPk, error, &err)) << err.toStdString();
    const qint64 first = task("storage_first_blocked_at").toLongLong();
    EXPECT_GE(first, before);
    EXPECT_EQ(task("storage_wait_deadline_at").toLongLong(), first + 2 * 86400);
    EXPECT_EQ(task("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(task("storage_wait_attempt").toInt(), 1);
    EXPECT_EQ(task("storage_block_code").toString(), QStringLiteral("target_storage_space_insufficient"));
    EXPECT_EQ(task("error_code").toString(), QStringLiteral("target_storage_space_insufficient"));
    EXPECT_EQ(task("storage_required_bytes").toLongLong(), 500);
    EXPECT_EQ(task("retry_count").toInt(), 2) << "storage waits are not counted attempts";
    const qint64 next = task("next_retry_at").toLongLong();
    EXPECT_EQ(task("storage_next_retry_at").toLongLong(), next);
    // Measured from the stored check time and not from now(), so the comparison is exact. The
    // delay belongs to attempt 0, the value before this call raised storage_wait_attempt to 1.
    EXPECT_EQ(next - task("storage_last_checked_at").toLongLong(), VyrnXferService::storageWaitDelay(taskPk, 0, 0));
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("waiting_for_storage"));
    // The row shows the storage wait's own attempt number, 1, and not the task's retry_count,
    // which is 2 throughout.
    EXPECT_EQ(row("retry_count").toInt(), 1);
    EXPECT_EQ(row("next_retry_at").toLongLong(), next);

    // The next check never lies after the deadline; the first-blocked time and the deadline stay.
    sql(QStringLiteral("UPDATE task SET storage_wait_deadline_at=? WHERE id=?"), {now() + 100, taskPk});
    const qint64 deadline = task("storage_wait_deadline_at").toLongLong();
    ASSERT_TRUE(service.scheduleStorageWait(taskPk, error, &err)) << err.toStdString();
    EXPECT_EQ(task("next_retry_at").toLongLong(), deadline);
    EXPECT_EQ(task("storage_first_blocked_at").toLongLong(), first);
    EXPECT_EQ(task("storage_wait_attempt").toInt(), 2);
}

// A deadline equal to the current second counts as reached, so the call ends the task instead of
// scheduling another check. The return value is still true, because ending the wait is a handled
// outcome and not an error.
TEST_F(XferBookkeeping, StorageWaitAtTheDeadlineEndsTheTransfer)
{
    VyrnXferService service(config, db);
    StorageError error;
    error.code = QStringLiteral("target_storage_space_insufficient");
    sql(QStringLiteral("UPDATE task SET storage_first_blocked_at=?, storage_wait_deadline_at=? WHERE id=?"),
        {now() - 86400, now(), taskPk});
    QString err;
    // The files' content is released after the task has ended (these files hold no ledger rows).
    EXPECT_TRUE(service.scheduleStorageWait(taskPk, error, &err)) << err.toStdString();
    EXPECT_EQ(task("status").toString(), QStringLiteral("E"));
    // Both next-try columns and the one on the diagnostic row have to be cleared, so that nothing
    // still announces a check for a task that has ended.
    EXPECT_TRUE(task("next_retry_at").isNull());
    EXPECT_TRUE(task("storage_next_retry_at").isNull());
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("failed"));
    EXPECT_TRUE(row("next_retry_at").isNull());

    // A task without files has nothing to release.
    const qint64 bare = addTask(QStringLiteral("R"));
    // Sets the deadline but no first-blocked time, so an existing deadline alone must be enough to
    // end the wait.
    sql(QStringLiteral("UPDATE task SET storage_wait_deadline_at=? WHERE id=?"), {now() - 1, bare});
    EXPECT_TRUE(service.scheduleStorageWait(bare, error, &err)) << err.toStdString();
    EXPECT_EQ(task("status", bare).toString(), QStringLiteral("E"));
}

// The two refusals have different causes: peer_down is not a storage code, and a cancelled task is
// treated as missing even though its row exists. Neither may raise the attempt count or create a
// diagnostic row.
TEST_F(XferBookkeeping, StorageWaitRefusesOtherErrorsAndCancelledTasks)
{
    VyrnXferService service(config, db);
    StorageError error;
    error.code = QStringLiteral("peer_down");
    QString err;
    EXPECT_FALSE(service.scheduleStorageWait(taskPk, error, &err));
    EXPECT_EQ(err, QStringLiteral("storage_wait_invalid_error"));
    error.code = QStringLiteral("target_storage_space_insufficient");
    sql(QStringLiteral("UPDATE task SET status='C' WHERE id=?"), {taskPk});
    EXPECT_FALSE(service.scheduleStorageWait(taskPk, error, &err));
    EXPECT_EQ(err, QStringLiteral("storage_wait_task_missing"));
    EXPECT_EQ(task("storage_wait_attempt").toInt(), 0);
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic")).toInt(), 0);
}

// ---- recording operations and the busy test --------------------------------------------------------------------

TEST_F(XferBookkeeping, RecordingOperationsPairTheLifecycleWithTheTaskRow)
{
    VyrnXferService service(config, db);
    QString err;
    sql(QStringLiteral("UPDATE task SET retry_count=2, error_code='x', next_retry_at=5 WHERE id=?"), {taskPk});
    // The task and its row change together or not at all.
    const int eventsBefore = sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=?"), {taskPk}).toInt();
    // Both kinds of write are blocked because the service may insert the row or update an existing
    // one. TEMP triggers belong to this connection, so the schema in the database file is not
    // altered.
    for (const char* op : {"INSERT", "UPDATE"})
        sql(QStringLiteral("CREATE TEMP TRIGGER refuse_%1 BEFORE %1 ON xfer_diagnostic BEGIN SELECT RAISE(ABORT, "
                           "'row refused'); END")
                .arg(QLatin1String(op)));
    EXPECT_FALSE(service.clearRetryAfterPull(taskPk, &err));
    EXPECT_TRUE(err.contains(QLatin1String("row refused"))) << err.toStdString();
    EXPECT_EQ(task("retry_count").toInt(), 2);
    // The unchanged event count matters as much as the retry count: an event left behind would
    // report a change that was rolled back.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=?"), {taskPk}).toInt(), eventsBefore);
    sql(QStringLiteral("DROP TRIGGER temp.refuse_INSERT"));
    sql(QStringLiteral("DROP TRIGGER temp.refuse_UPDATE"));
    ASSERT_TRUE(service.clearRetryAfterPull(taskPk, &err)) << err.toStdString();
    EXPECT_EQ(task("retry_count").toInt(), 0);
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("retry_cleared"));
    // No row existed before, so the empty peer shows that clearing a retry records no peer of its
    // own.
    EXPECT_EQ(row("peer_node").toString(), QString());

    // The lifecycle leaves an unfinished task unacknowledged; the row still records the accepted acknowledgement.
    ASSERT_TRUE(service.recordReceiveAcknowledged(taskPk, &err)) << err.toStdString();
    EXPECT_TRUE(task("xfer_ack_at").isNull());
    // With status F the same call now takes full effect. Both retry counts are set to 3 first, so
    // that the zeros below must come from the call and not from the earlier clearing.
    sql(QStringLiteral("UPDATE task SET status='F', retry_count=3 WHERE id=?"), {taskPk});
    sql(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='ack_claimed', retry_count=3"));
    ASSERT_TRUE(service.recordReceiveAcknowledged(taskPk, &err)) << err.toStdString();
    EXPECT_EQ(row("worker_state").toString(), QStringLiteral("ack_finished"));
    EXPECT_EQ(row("retry_count").toInt(), 0);
    EXPECT_EQ(task("retry_count").toInt(), 0);
    EXPECT_GT(task("xfer_ack_at").toLongLong(), 0);
}

// The match is a case-insensitive search inside the text, so a prefix such as
// xfer_claim_tx_begin_failed: or a trailing native code does not hide it. The name sqlite_locked
// is not one of the accepted texts, although the message "database table is locked" is, and an
// empty text is not busy.
TEST(XferBusyText, MatchesTheThreeBusyTextsInAnyCase)
{
    const std::pair<const char*, bool> cases[] = {
        {"database is locked", true},        {"Error: DATABASE TABLE IS LOCKED (6)", true},
        {"xfer_claim_tx_begin_failed:SQLITE_BUSY", true}, {"sqlite_busy(native=5):x", true},
        {"disk I/O error", false},            {"sqlite_locked", false},
        {"", false},
    };
    for (const auto& [text, busy] : cases)
        EXPECT_EQ(VyrnXferService::isSqliteBusyText(QString::fromLatin1(text)), busy) << text;
}

}  // namespace
