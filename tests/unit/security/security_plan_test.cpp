/*
 * Checks what freezing a file's security plan stores and what the pipeline reads back from it.
 * Tests build tasks and files with the fixture, freeze them inside a transaction, and compare the
 * plan, stage and waiting fact rows with literals or with the rows of another way of freezing. Two
 * text dumps serve those comparisons, leaving out row keys and exact times, which differ between
 * equal freezes. Other tests change the frozen rows by SQL and check how loading and the archive
 * decision respond. The service is mostly built anew for each call, so the state that carries over
 * is in the database and, where a test passes one, in the shared task plan.
 */
#include "security_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Keeps applicable as the stored integer and the dependencies as the stored text, so a change of
// their storage form shows; only the configuration is parsed.
struct StageRow {
    QString key;
    int ordinal = 0;
    int applicable = 0;
    QString dependencies;
    QJsonObject configuration;
};

// Reads the plan tables with SQL of its own, so what a freeze wrote is checked independently of
// loadFrozenPlan.
class SecurityPlanTest : public SecurityTest {
protected:
    // Stages carry no file key in this query, so they are reached through their plan. The order by
    // ordinal is what lets callers take back() as the archive stage. Without a plan, or when the
    // query fails, the result is empty, and back() or [0] must not be used on it.
    std::vector<StageRow> stageRows(qint64 filePk)
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT s.step_key, s.ordinal, s.applicable, s.dependencies_json, "
                                 "s.stage_configuration_json FROM file_security_processing_plan_stage s JOIN "
                                 "file_security_processing_plan p ON p.id=s.plan_pk WHERE p.file_pk=? ORDER BY "
                                 "s.ordinal"));
        q.addBindValue(filePk);
        std::vector<StageRow> out;
        if (q.exec()) {
            // Configuration text that is not a JSON object parses to an empty object here, so an
            // empty configuration does not by itself prove that {} was stored.
            while (q.next())
                out.push_back({q.value(0).toString(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toString(),
                               QJsonDocument::fromJson(q.value(4).toByteArray()).object()});
        }
        return out;
    }
    // Puts the whole plan in one line to compare at once, each stage as
    // key:ordinal:applicable:dependencies. The second stage, for example, reads
    // hash:2:1:["transfer"].
    QString chain(qint64 filePk)
    {
        QStringList parts;
        for (const StageRow& s : stageRows(filePk))
            parts << QStringLiteral("%1:%2:%3:%4").arg(s.key).arg(s.ordinal).arg(s.applicable).arg(s.dependencies);
        return parts.join(' ');
    }
    // Gives an empty string when the file has no plan.
    QString epoch(qint64 filePk)
    {
        return value(QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?"),
                     {filePk})
            .toString();
    }
    // Runs one freeze in its own transaction, so the caller must not have one open. A refusal is
    // rolled back, because rows written before the failing statement would otherwise remain; a
    // success is committed, and the file then stays frozen for the rest of the test.
    QString freezeError(qint64 taskPk, qint64 filePk, qint64 tenant)
    {
        QString err;
        begin();
        const bool ok = pipeline().freezeFilePlan(taskPk, filePk, tenant, &err);
        if (ok)
            commit();
        else
            rollback();
        return ok ? QString() : err;
    }
};

// The tenant has no archive policy row here. The archive stage is still written, as not
// applicable, and gets no waiting fact, which is why seven stages go with six facts.
TEST_F(SecurityPlanTest, LocalTaskWithoutPolicyFreezesSevenStagesAndSixWaitingFacts)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // Each applicable stage after the first depends on the one before it. The archive stage does
    // not apply, so its list is empty although ledger precedes it.
    EXPECT_EQ(chain(filePk), QStringLiteral("transfer:1:1:[] hash:2:1:[\"transfer\"] virus:3:1:[\"hash\"] "
                                            "crypto:4:1:[\"virus\"] integrity:5:1:[\"crypto\"] "
                                            "ledger:6:1:[\"integrity\"] archive:7:0:[]"));
    // A missing policy row is frozen as explicit values: policy off, both kinds of send on, time
    // 0. The switched-off policy alone keeps the stage from applying, since the module's own
    // effectiveState is enabled.
    const QJsonObject archive = stageRows(filePk).back().configuration;
    EXPECT_EQ(archive.value(QStringLiteral("archivePolicyRowPresent")), QJsonValue(false));
    EXPECT_EQ(archive.value(QStringLiteral("archivePolicyEnabled")), QJsonValue(false));
    EXPECT_EQ(archive.value(QStringLiteral("archiveLocalSends")), QJsonValue(true));
    EXPECT_EQ(archive.value(QStringLiteral("archiveCrossNodeSends")), QJsonValue(true));
    EXPECT_EQ(archive.value(QStringLiteral("taskCrossNode")), QJsonValue(false));
    // The default of -1 tells a missing key from a stored 0.
    EXPECT_EQ(archive.value(QStringLiteral("archivePolicyUpdatedAt")).toInteger(-1), 0);
    EXPECT_EQ(archive.value(QStringLiteral("moduleKey")).toString(), QStringLiteral("archive"));
    EXPECT_EQ(archive.value(QStringLiteral("effectiveState")).toString(), QStringLiteral("enabled"));
    EXPECT_TRUE(stageRows(filePk)[0].configuration.isEmpty());

    // The epoch is the hash of exactly the stored snapshot text, which is canonical.
    const QString snapshotText =
        value(QStringLiteral("SELECT configuration_snapshot_json FROM file_security_processing_plan WHERE file_pk=?"),
              {filePk})
            .toString();
    const QJsonObject snapshot = QJsonDocument::fromJson(snapshotText.toUtf8()).object();
    // Parsing and writing again must give the same bytes. Otherwise a hash taken over the parsed
    // snapshot would differ from the stored epoch.
    EXPECT_EQ(compactText(snapshot), snapshotText);
    // The comma ends the number, so neither 20 nor a quoted "2" would match.
    EXPECT_TRUE(snapshotText.contains(QStringLiteral("\"planVersion\":2,")));
    EXPECT_EQ(epoch(filePk),
              QString::fromLatin1(
                  QCryptographicHash::hash(snapshotText.toUtf8(), QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(value(QStringLiteral("SELECT plan_version FROM file_security_processing_plan WHERE file_pk=?"), {filePk})
                  .toInt(),
              2);
    QStringList moduleKeys;
    // The order matters as well as the content: the array is part of the hashed text, so the same
    // modules in another order would give another epoch.
    for (const QJsonValue& m : snapshot.value(QStringLiteral("modules")).toArray())
        moduleKeys << m.toObject().value(QStringLiteral("moduleKey")).toString();
    EXPECT_EQ(moduleKeys.join(','), QStringLiteral("antivirus,quantum_crypto,blockchain_log,archive"));

    QSqlQuery q(db_);
    // No file filter is needed, as the database is new and holds one frozen file. The order by id
    // shows that the facts were inserted in stage order.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT step_key, status, reason_code, details_json, started_at FROM "
                                      "task_security_processing ORDER BY id")));
    QStringList keys;
    // Each fact names the plan it came from by epoch and version. The expected text has sorted
    // keys and no spaces, because it is compared with the stored string as it is.
    const QString details = QStringLiteral(R"({"configurationEpoch":"%1","factSource":"file_security_processing_plan",)"
                                           R"("planVersion":2})")
                                .arg(epoch(filePk));
    while (q.next()) {
        keys << q.value(0).toString();
        EXPECT_EQ(q.value(1).toString(), QStringLiteral("waiting"));
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("security_stage_waiting"));
        EXPECT_EQ(q.value(3).toString(), details);
        EXPECT_TRUE(q.value(4).isNull());
    }
    EXPECT_EQ(keys.join(','), QStringLiteral("transfer,hash,virus,crypto,integrity,ledger"));

    // Loaded form.
    const QJsonObject plan = pipeline().loadFrozenPlan(taskPk, filePk);
    EXPECT_EQ(plan.value(QStringLiteral("configurationSnapshot")).toObject(), snapshot);
    // Loading returns the archive stage too, although it does not apply.
    EXPECT_EQ(plan.value(QStringLiteral("stages")).toArray().size(), 7);
    const QJsonObject virus = pipeline().frozenStage(taskPk, filePk, QStringLiteral("virus"));
    // Comparing whole objects makes an extra or missing key fail. The expected configuration comes
    // from index 2 of the snapshot's stages, the place of ordinal 3, so the stage row and the
    // snapshot must hold the same configuration.
    EXPECT_EQ(virus, (QJsonObject{{QStringLiteral("applicable"), true},
                                      {QStringLiteral("configuration"),
                                       snapshot.value(QStringLiteral("stages")).toArray()[2].toObject().value(
                                           QStringLiteral("configuration"))},
                                      {QStringLiteral("dependencies"), QJsonArray{QStringLiteral("hash")}},
                                      {QStringLiteral("dependenciesValid"), true},
                                      {QStringLiteral("key"), QStringLiteral("virus")},
                                      {QStringLiteral("ordinal"), 3},
                                      {QStringLiteral("planVersion"), 2}}));
    // Stage keys are matched with their case, and an unknown key gives an empty object.
    EXPECT_TRUE(pipeline().frozenStage(taskPk, filePk, QStringLiteral("Virus")).isEmpty());
    EXPECT_FALSE(pipeline().isStageApplicable(taskPk, filePk, QStringLiteral("archive")));
}

// One row of the table: the task's two nodes, the two policy switches, and the crossing and
// archive results expected from them. A null dst and an empty one are separate cases.
struct CrossingCase {
    const char* src;
    const char* dst;  // nullptr: NULL
    bool policyLocal;
    bool policyCross;
    bool crossNode;
    bool archiveApplies;
};

// Adds only WithParamInterface, because the fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class TaskCrossing : public SecurityPlanTest, public ::testing::WithParamInterface<CrossingCase> {};

// The policy itself is on in each case, so only the switches decide. A local task follows the
// local one and a crossing task the cross-node one, while the other switch has no effect.
TEST_P(TaskCrossing, DecidesWhichPolicySwitchAppliesToTheArchiveStage)
{
    const CrossingCase& c = GetParam();
    setArchivePolicy(true, c.policyLocal, c.policyCross);
    qint64 taskPk = 0;
    qint64 filePk = 0;
    // A null dst is bound as a typed null and stored as SQL NULL, while "" is stored as empty
    // text. Both have to count as no destination.
    frozenFile(&taskPk, &filePk,
               {{QStringLiteral("src_node"), QString::fromLatin1(c.src)},
                {QStringLiteral("dst_node"),
                 c.dst ? QVariant(QString::fromLatin1(c.dst)) : QVariant(QMetaType::fromType<QString>())}});
    const StageRow archive = stageRows(filePk).back();
    EXPECT_EQ(archive.configuration.value(QStringLiteral("taskCrossNode")).toBool(), c.crossNode);
    EXPECT_EQ(archive.applicable, c.archiveApplies ? 1 : 0);
    EXPECT_EQ(archive.dependencies, c.archiveApplies ? QStringLiteral("[\"ledger\"]") : QStringLiteral("[]"));
    EXPECT_EQ(archive.configuration.value(QStringLiteral("archivePolicyRowPresent")).toBool(), true);
    EXPECT_EQ(archive.configuration.value(QStringLiteral("archivePolicyUpdatedAt")).toInteger(), 500);
    // A waiting fact exists exactly when the stage applies.
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("archive")).isEmpty(), !c.archiveApplies);
}

// The configured node is node-a. A task from node-b therefore crosses even without a destination,
// and with only the local switch on it is not archived. A task from node-a to node-b is archived
// once the cross-node switch is on, and the last row shows that this switch does nothing for a
// local task.
INSTANTIATE_TEST_SUITE_P(Table, TaskCrossing,
                         ::testing::Values(CrossingCase{"node-a", nullptr, true, false, false, true},
                                           CrossingCase{"node-a", "", true, false, false, true},
                                           CrossingCase{"node-a", "node-a", true, false, false, true},
                                           CrossingCase{"node-b", nullptr, true, false, true, false},
                                           CrossingCase{"node-a", "node-b", true, false, true, false},
                                           CrossingCase{"node-a", "node-b", false, true, true, true},
                                           CrossingCase{"node-a", nullptr, false, true, false, false}));

// Calls the step functions directly with a hand-made capability map, so no rows are needed.
TEST_F(SecurityPlanTest, ModuleOnOffAndSnapshotsFollowTheCapabilityMap)
{
    const SecurityStepDefinition& virus = *findSecurityStep(QStringLiteral("virus"));
    const SecurityStepDefinition& hash = *findSecurityStep(QStringLiteral("hash"));
    QHash<QString, QJsonObject> caps{{QStringLiteral("antivirus"),
                                      {{QStringLiteral("effectiveState"), QStringLiteral("disabled")},
                                       {QStringLiteral("providerKey"), QStringLiteral("clamav")},
                                       {QStringLiteral("extra"), 1}}}};
    // Of the states tried here, only disabled turns the step off. A step without a module of its
    // own, a module absent from the map and a misconfigured one all count as on.
    EXPECT_FALSE(isStepModuleOn(virus, caps));
    EXPECT_TRUE(isStepModuleOn(hash, caps));
    EXPECT_TRUE(isStepModuleOn(virus, {}));
    // Changes this one field in place; providerKey and extra keep their values for the snapshot
    // check below.
    caps[QStringLiteral("antivirus")][QStringLiteral("effectiveState")] = QStringLiteral("misconfigured");
    EXPECT_TRUE(isStepModuleOn(virus, caps));
    EXPECT_TRUE(moduleSnapshot(hash, caps).isEmpty());
    // The snapshot takes a fixed set of keys: extra is dropped, and those absent from the map are
    // filled with {} or an empty string. A field outside the set therefore cannot change the
    // epoch.
    EXPECT_EQ(compactText(moduleSnapshot(virus, caps)),
              QStringLiteral(R"({"configSummary":{},"effectiveReason":"","effectiveState":"misconfigured",)"
                             R"("moduleKey":"antivirus","providerKey":"clamav","providerStatus":""})"));
}

// The four freezes run in one database, and what changes between them is only the health record
// and then the policy row.
TEST_F(SecurityPlanTest, EpochIsEqualForEqualConfigurationsAndMovesWithModulesAndPolicy)
{
    qint64 t1 = 0, f1 = 0, t2 = 0, f2 = 0, t3 = 0, f3 = 0, t4 = 0, f4 = 0;
    frozenFile(&t1, &f1);
    frozenFile(&t2, &f2);
    // The two files differ in task, file and text ids, so equal epochs show that no such key
    // enters the snapshot.
    EXPECT_EQ(epoch(f1), epoch(f2));
    // A SHA-256 digest has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(epoch(f1).size(), 64);
    // The configuration is unchanged; the health record alone has to reach the antivirus part of
    // the snapshot.
    addHealth(QStringLiteral("antivirus"), QStringLiteral("degraded"));
    frozenFile(&t3, &f3);
    EXPECT_NE(epoch(f3), epoch(f1));
    // Policy off, both sends on and time 0 are the values frozen for a missing row, so only
    // archivePolicyRowPresent goes from false to true.
    setArchivePolicy(false, true, true, 0);  // a row that changes nothing but its presence
    frozenFile(&t4, &f4);
    EXPECT_NE(epoch(f4), epoch(f3));
    // Plans already frozen stay as they were.
    EXPECT_EQ(epoch(f1), epoch(f2));
}

// Each refusal is provoked in turn on a file that stays unfrozen, so the last freeze can show that
// none of them left anything behind.
TEST_F(SecurityPlanTest, FreezeFailuresLeaveTheirCodes)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // A file can be frozen once; the second try fails at the insert of the plan. Only the start is
    // compared because the database's own message follows the colon.
    EXPECT_TRUE(freezeError(taskPk, filePk, tenantId).startsWith(QStringLiteral("security_plan_insert_failed:")));
    // A key of 0 is refused with a code of its own, not reported as a task that was not found.
    EXPECT_EQ(freezeError(taskPk, 0, tenantId), QStringLiteral("security_plan_bad_file_identity"));
    EXPECT_EQ(freezeError(taskPk, filePk, 0), QStringLiteral("security_plan_bad_file_identity"));
    // The first file already has its plan, so the later steps need one that can get past the plan
    // insert.
    const qint64 other = addFile(taskPk);
    // The task exists, but under another tenant, and the answer is the same as for a task that
    // does not exist.
    EXPECT_EQ(freezeError(taskPk, other, tenantId + 1), QStringLiteral("security_plan_task_not_found"));
    // A TEMP trigger lives in the connection's temp schema and leaves the main schema as it was;
    // main. names the table it watches. The refusal comes at crypto, the fourth of seven stages,
    // when the plan row is already in.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER no_stages BEFORE INSERT ON main.file_security_processing_plan_stage "
                                  "WHEN new.step_key='crypto' BEGIN SELECT RAISE(ABORT,'stage refused'); END")),
              QString());
    EXPECT_TRUE(freezeError(taskPk, other, tenantId)
                    .startsWith(QStringLiteral("security_plan_stage_insert_failed:")));
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.no_stages")), QString());
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER no_facts BEFORE INSERT ON main.task_security_processing "
                                  "WHEN new.step_key='ledger' BEGIN SELECT RAISE(ABORT,'fact refused'); END")),
              QString());
    // This code has no database message after it, so the whole string is compared.
    EXPECT_EQ(freezeError(taskPk, other, tenantId), QStringLiteral("security_plan_waiting_fact_insert_failed"));
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.no_facts")), QString());
    // SQLite undoes schema changes with the transaction, so the rollback brings the column back.
    // The rename and the freeze have to share that transaction, which is why freezeError, with its
    // own BEGIN, is not used.
    begin();
    // With the column gone the policy query fails outright. That must not be taken for a tenant
    // without a policy row, which would freeze the defaults.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE file_archive_policy RENAME COLUMN archive_local_sends TO x")), QString());
    QString err;
    EXPECT_FALSE(pipeline().freezeFilePlan(taskPk, other, tenantId, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("security_plan_archive_policy_query_failed:"))) << err.toStdString();
    rollback();
    // Nothing of the refused freezes stayed.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_security_processing_plan")).toInt(), 1);
    // The same file now freezes, which a leftover plan row would prevent.
    EXPECT_EQ(freezeError(taskPk, other, tenantId), QString());
}

// Everything a freeze leaves for one file, in one text: snapshot, epoch, stage rows and waiting facts.
QString frozenDump(QSqlDatabase& db, qint64 filePk)
{
    QStringList out;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT plan_version, configuration_epoch, configuration_snapshot_json FROM "
                             "file_security_processing_plan WHERE file_pk=?"));
    q.addBindValue(filePk);
    // A file without a plan adds nothing here, and with no stages or facts either the dump is
    // empty, which is how a refused file is recognised.
    if (q.exec() && q.next())
        out << q.value(0).toString() << q.value(1).toString() << q.value(2).toString();
    q.prepare(QStringLiteral("SELECT s.step_key, s.ordinal, s.applicable, s.dependencies_json, "
                             "s.stage_configuration_json FROM file_security_processing_plan_stage s JOIN "
                             "file_security_processing_plan p ON p.id=s.plan_pk WHERE p.file_pk=? ORDER BY s.ordinal"));
    q.addBindValue(filePk);
    if (q.exec()) {
        // The values go to arg() in one call, which substitutes in a single pass, so a per cent
        // sign inside the stored JSON stays as it is.
        while (q.next())
            out << QStringLiteral("%1|%2|%3|%4|%5")
                       .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                            q.value(4).toString());
    }
    // The provider and the times are reduced to null or ?, so freezes made at different moments
    // still compare equal while a value in place of NULL shows.
    q.prepare(QStringLiteral("SELECT step_key, status, reason_code, details_json, provider, started_at, finished_at "
                             "FROM task_security_processing WHERE file_pk=? ORDER BY id"));
    q.addBindValue(filePk);
    if (q.exec()) {
        while (q.next())
            out << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                       .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                            q.value(4).isNull() ? QStringLiteral("null") : QStringLiteral("?"),
                            q.value(5).isNull() ? QStringLiteral("null") : QStringLiteral("?"),
                            q.value(6).isNull() ? QStringLiteral("null") : QStringLiteral("?"));
    }
    return out.join('\n');
}

TEST_F(SecurityPlanTest, FreezesSharingTheTaskPlanLeaveWhatSingleFreezesLeave)
{
    // Local sends archive, cross-node sends do not: the two tasks freeze different archive stages.
    setArchivePolicy(true, true, false);
    // Local, since addTask sets src_node to node-a and gives no destination.
    const qint64 local = addTask();
    const qint64 cross = addTask({{QStringLiteral("src_node"), QStringLiteral("node-b")}});
    const qint64 singleLocal = addFile(local);
    const qint64 singleCross = addFile(cross);
    // These two freezes use no shared plan and serve as the reference for those that follow.
    begin();
    ASSERT_TRUE(pipeline().freezeFilePlan(local, singleLocal, tenantId));
    ASSERT_TRUE(pipeline().freezeFilePlan(cross, singleCross, tenantId));
    commit();
    // The references must differ. If they were equal, a shared plan wrongly reused for the other
    // task would go unnoticed in the final comparison.
    ASSERT_NE(frozenDump(db_, singleLocal), frozenDump(db_, singleCross));

    // Starts empty and is passed to each freeze below; a call may reuse it only for the same task
    // and tenant.
    TaskPlanTemplate shared;
    VyrnSecurityPipelineService freezer = pipeline();
    std::vector<std::pair<qint64, qint64>> frozen;  // (file, the single freeze it must equal)
    QString err;
    begin();
    // The first round has nothing to reuse; the next two can take the plan built for the same
    // task.
    for (int i = 0; i < 3; ++i) {
        const qint64 filePk = addFile(local);
        ASSERT_TRUE(freezer.freezeFilePlan(local, filePk, tenantId, &shared, &err)) << err.toStdString();
        frozen.push_back({filePk, singleLocal});
    }
    // Another task, then a tenant the task does not belong to: the shared plan is not reused for either.
    const qint64 crossFile = addFile(cross);
    ASSERT_TRUE(freezer.freezeFilePlan(cross, crossFile, tenantId, &shared, &err)) << err.toStdString();
    frozen.push_back({crossFile, singleCross});
    const qint64 refused = addFile(cross);
    EXPECT_FALSE(freezer.freezeFilePlan(cross, refused, tenantId + 1, &shared, &err));
    EXPECT_EQ(err, QStringLiteral("security_plan_task_not_found"));
    // Asked a second time, because the first refusal must not leave anything in the shared plan
    // that lets the same request through.
    EXPECT_FALSE(freezer.freezeFilePlan(cross, refused, tenantId + 1, &shared, &err));
    EXPECT_EQ(err, QStringLiteral("security_plan_task_not_found"));
    // Returns to the first task after the shared plan has served another task and a refusal; the
    // result must again be the local plan.
    const qint64 again = addFile(local);
    ASSERT_TRUE(freezer.freezeFilePlan(local, again, tenantId, &shared, &err)) << err.toStdString();
    frozen.push_back({again, singleLocal});
    // Commits although two freezes were refused, so the check on the refused file also covers rows
    // they might have written before failing.
    commit();

    for (const auto& [filePk, single] : frozen)
        EXPECT_EQ(frozenDump(db_, filePk), frozenDump(db_, single)) << "file " << filePk;
    EXPECT_TRUE(frozenDump(db_, refused).isEmpty());
}

// The rows of every table a freeze writes for one task, in id order, with each value's storage type; the task's
// own keys replaced by their rank, so that two tasks compare.
QStringList taskFreezeRows(QSqlDatabase& db, qint64 taskPk)
{
    QStringList out;
    // The first column counts the task's files up to this one: files 1, 3, 5 of one task and 2, 4,
    // 6 of another both give 1, 2, 3. typeof() tells the number 1 from the text '1', which print
    // alike, and stands in for times whose values may differ.
    const char* queries[] = {
        "SELECT (SELECT COUNT(*) FROM task_file x WHERE x.task_pk=p.task_pk AND x.id<=p.file_pk), plan_version, "
        "typeof(plan_version), configuration_epoch, configuration_snapshot_json, typeof(created_at) FROM "
        "file_security_processing_plan p WHERE task_pk=? ORDER BY id",
        "SELECT (SELECT COUNT(*) FROM task_file x WHERE x.task_pk=p.task_pk AND x.id<=p.file_pk), s.step_key, "
        "s.ordinal, typeof(s.ordinal), s.applicable, typeof(s.applicable), s.dependencies_json, "
        "s.stage_configuration_json, typeof(s.created_at) FROM file_security_processing_plan_stage s JOIN "
        "file_security_processing_plan p ON p.id=s.plan_pk WHERE p.task_pk=? ORDER BY s.id",
        "SELECT (SELECT COUNT(*) FROM task_file x WHERE x.task_pk=f.task_pk AND x.id<=f.file_pk), step_key, status, "
        "typeof(provider), reason_code, typeof(message), details_json, typeof(started_at), typeof(finished_at), "
        "typeof(updated_at) FROM task_security_processing f WHERE task_pk=? ORDER BY id",
    };
    for (const char* text : queries) {
        QSqlQuery q(db);
        q.prepare(QString::fromLatin1(text));
        q.addBindValue(taskPk);
        if (!q.exec()) {
            // A failed query adds its error as a line instead of leaving no rows, so it shows up
            // in the comparison and the row count.
            out << q.lastError().text();
            continue;
        }
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i).toString();
            out << row.join('|');
        }
    }
    return out;
}

// Compares freezeNewTaskFilePlans, which takes a whole task, with a loop of single freezes over an
// equal task, for a local and a crossing one.
TEST_F(SecurityPlanTest, FreezingANewTasksFilesAtOnceWritesWhatFreezingThemOneByOneWrites)
{
    // Local sends archive, cross-node sends do not: both kinds of archive stage are compared.
    setArchivePolicy(true, true, false);
    for (const bool crossNode : {false, true}) {
        const QVariantMap fields =
            crossNode ? QVariantMap{{QStringLiteral("src_node"), QStringLiteral("node-b")}} : QVariantMap{};
        const qint64 single = addTask(fields);
        const qint64 batch = addTask(fields);
        // The files are added in turn, so the keys of the two tasks interleave. A batch that took
        // a range of keys instead of the task's own files would touch the other task.
        for (int i = 0; i < 3; ++i) {
            addFile(single);
            addFile(batch);
        }
        // Remembers the highest fact id, 0 in an empty table, so the count below leaves out facts
        // of an earlier round.
        const qint64 before =
            value(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM task_security_processing")).toLongLong();
        begin();
        TaskPlanTemplate shared;
        QString err;
        QSqlQuery files(db_);
        // Goes through the files by id, so the single freezes write their rows in the order of the
        // file ranks.
        files.prepare(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
        files.addBindValue(single);
        ASSERT_TRUE(files.exec());
        while (files.next())
            ASSERT_TRUE(pipeline().freezeFilePlan(single, files.value(0).toLongLong(), tenantId, &shared, &err))
                << err.toStdString();
        ASSERT_TRUE(pipeline().freezeNewTaskFilePlans(batch, tenantId, &err)) << err.toStdString();
        commit();
        const QStringList expected = taskFreezeRows(db_, single);
        // Each file has 1 plan, 7 stages and 7 facts, so 45 rows for three files. With a crossing
        // task the archive stage stays but has no fact, which makes 3 * 14 = 42.
        ASSERT_EQ(expected.size(), 3 * (1 + 7 + (crossNode ? 6 : 7))) << expected.join('\n').toStdString();
        EXPECT_EQ(taskFreezeRows(db_, batch), expected) << "cross node " << crossNode;
        // The batch's facts follow the single freezes' ones: nothing was written twice or out of turn.
        EXPECT_EQ(
            value(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE id>?"), {before}).toLongLong(),
            2 * 3 * (crossNode ? 6 : 7));
    }

    // A task without files freezes nothing; an unknown task is refused with the single freeze's code.
    QString err;
    // A task without files is a success, not an error, and has to stay apart from the unknown task
    // tried next.
    const qint64 empty = addTask();
    begin();
    EXPECT_TRUE(pipeline().freezeNewTaskFilePlans(empty, tenantId, &err)) << err.toStdString();
    // A key 1000 above the newest task's belongs to no row.
    EXPECT_FALSE(pipeline().freezeNewTaskFilePlans(empty + 1000, tenantId, &err));
    commit();
    EXPECT_EQ(err, QStringLiteral("security_plan_task_not_found"));
    // Empty also means that none of the three queries failed, as an error would appear as a line.
    EXPECT_TRUE(taskFreezeRows(db_, empty).isEmpty());
}

// The frozen rows are changed by SQL without a file filter, which is enough because the test has a
// single plan.
TEST_F(SecurityPlanTest, PlanWithoutStagesOrWithBadDependenciesLoadsAsTheRulesSay)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // Valid JSON, but an object where a list is expected.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET dependencies_json='{\"a\":1}' "
                                  "WHERE step_key='hash'")),
              QString());
    // Not JSON at all, and together with it a configuration that is an array instead of an object.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET dependencies_json='nope', "
                                  "stage_configuration_json='[]' WHERE step_key='virus'")),
              QString());
    const QJsonArray stages = pipeline().loadFrozenPlan(taskPk, filePk).value(QStringLiteral("stages")).toArray();
    ASSERT_EQ(stages.size(), 7);
    // Indices 1 and 2 are hash and virus. Such stages still load, with an empty list, so
    // dependenciesValid is what tells them from a stage that really has no dependencies, as
    // transfer at index 0 does.
    for (int i : {1, 2}) {
        EXPECT_FALSE(stages[i].toObject().value(QStringLiteral("dependenciesValid")).toBool());
        EXPECT_EQ(stages[i].toObject().value(QStringLiteral("dependencies")).toArray(), QJsonArray());
    }
    EXPECT_TRUE(stages[2].toObject().value(QStringLiteral("configuration")).toObject().isEmpty());
    EXPECT_TRUE(stages[0].toObject().value(QStringLiteral("dependenciesValid")).toBool());

    // The plan row itself remains, but without stages it loads as if there were no plan, and a
    // step of that file can no longer be marked done.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_security_processing_plan_stage")), QString());
    EXPECT_TRUE(pipeline().loadFrozenPlan(taskPk, filePk).isEmpty());
    EXPECT_FALSE(pipeline().markStepDone(taskPk, filePk, QStringLiteral("hash"), QString(), {}));
}

// The text in setup is cut at each semicolon and run piece by piece, so a statement must not
// contain one inside a literal. An empty setup leaves the plan as frozen, and an empty error means
// that none is expected.
struct ArchivePlanCase {
    const char* name;
    const char* setup;  // SQL run on the frozen plan of a local task whose tenant archives local sends
    ArchivePlanDecision decision;
    const char* error;
    bool hasConfiguration;
};

class ArchivePlanForFile : public SecurityPlanTest, public ::testing::WithParamInterface<ArchivePlanCase> {};

// Each case starts from the same frozen plan, damages it with its setup, and then asks for the
// archive decision.
TEST_P(ArchivePlanForFile, ReadsTheFrozenDecisionOrSaysWhyNot)
{
    const ArchivePlanCase& c = GetParam();
    // Local sends are archived and the task is local, so the stage applies until the setup changes
    // it.
    setArchivePolicy(true, true, false);
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // "no plan" is a marker, not SQL. QByteArray compares the characters, where == on two char
    // pointers would compare addresses.
    if (QByteArray(c.setup) == "no plan")
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_security_processing_plan")), QString());
    else
        for (const QString& sql : QString::fromLatin1(c.setup).split(';', Qt::SkipEmptyParts))
            ASSERT_EQ(exec(sql), QString()) << sql.toStdString();
    const SecurityArchivePlan plan = pipeline().archivePlanForFile(taskPk, filePk, tenantId);
    // Compared as int, so a failure prints the numbers of the two decisions.
    EXPECT_EQ(int(plan.decision), int(c.decision));
    EXPECT_EQ(plan.error, QString::fromLatin1(c.error));
    // The configuration is handed out only with a decision taken from the frozen stage; errors and
    // a fall back to the current policy leave it empty.
    EXPECT_EQ(plan.configuration.isEmpty(), !c.hasConfiguration);
    if (c.hasConfiguration) {
        EXPECT_EQ(plan.configuration.value(QStringLiteral("moduleKey")).toString(), QStringLiteral("archive"));
    }
}

// Adjacent string literals are joined, so each use supplies the new value and its own WHERE
// clause.
#define STAGE_CONFIG "UPDATE file_security_processing_plan_stage SET stage_configuration_json="
// NotApplicable changes the local switch and applicable together, so they still agree; Conflict
// turns off only the policy and leaves applicable at 1, which is an error, not a choice between
// the two. Version 1 falls back to the current policy and says so in error, unless its archive
// stage is missing. json('false') stores a real boolean, while the plain 1 in NumberForBoolean is
// a number and counts as missing. The names become parts of test names, so they must be unique and
// purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchivePlanForFile,
    ::testing::Values(
        ArchivePlanCase{"Applicable", "", ArchivePlanDecision::Applicable, "", true},
        ArchivePlanCase{"NotApplicable",
                        STAGE_CONFIG "json_set(stage_configuration_json,'$.archiveLocalSends',json('false')), "
                                     "applicable=0 WHERE step_key='archive'",
                        ArchivePlanDecision::NotApplicable, "", true},
        ArchivePlanCase{"NoPlan", "no plan", ArchivePlanDecision::CurrentPolicy, "", false},
        ArchivePlanCase{"LegacyPlan", "UPDATE file_security_processing_plan SET plan_version=1",
                        ArchivePlanDecision::CurrentPolicy, "security_archive_plan_legacy_current_policy", false},
        ArchivePlanCase{"LegacyPlanWithoutArchiveStage",
                        "UPDATE file_security_processing_plan SET plan_version=1; "
                        "DELETE FROM file_security_processing_plan_stage WHERE step_key='archive'",
                        ArchivePlanDecision::Error, "security_archive_plan_stage_missing", false},
        ArchivePlanCase{"Conflict",
                        STAGE_CONFIG "json_set(stage_configuration_json,'$.archivePolicyEnabled',json('false')) "
                                     "WHERE step_key='archive'",
                        ArchivePlanDecision::Error, "security_archive_plan_configuration_conflict", false},
        ArchivePlanCase{"NumberForBoolean",
                        STAGE_CONFIG "json_set(stage_configuration_json,'$.archiveLocalSends',1) "
                                     "WHERE step_key='archive'",
                        ArchivePlanDecision::Error, "security_archive_plan_configuration_missing:archiveLocalSends",
                        false},
        ArchivePlanCase{"MissingUpdatedAt",
                        STAGE_CONFIG "json_remove(stage_configuration_json,'$.archivePolicyUpdatedAt') "
                                     "WHERE step_key='archive'",
                        ArchivePlanDecision::Error,
                        "security_archive_plan_configuration_missing:archivePolicyUpdatedAt", false},
        ArchivePlanCase{"MissingModuleSnapshot",
                        STAGE_CONFIG "json_remove(stage_configuration_json,'$.effectiveState') "
                                     "WHERE step_key='archive'",
                        ArchivePlanDecision::Error, "security_archive_plan_configuration_missing:moduleSnapshot",
                        false},
        ArchivePlanCase{"ConfigurationNotAnObject", STAGE_CONFIG "'[1]' WHERE step_key='archive'",
                        ArchivePlanDecision::Error, "security_archive_plan_configuration_invalid", false}),
    [](const ::testing::TestParamInfo<ArchivePlanCase>& info) { return std::string(info.param.name); });

TEST_F(SecurityPlanTest, ArchivePlanChecksTheKeysAndTheTenant)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // A zero task key is an error of its own and must not pass for a file without a plan, which
    // would lead to the current policy.
    SecurityArchivePlan plan = pipeline().archivePlanForFile(0, filePk, tenantId);
    EXPECT_EQ(plan.decision, ArchivePlanDecision::Error);
    EXPECT_EQ(plan.error, QStringLiteral("security_archive_plan_bad_file_identity"));
    // Another tenant's file counts as planless for this tenant.
    plan = pipeline().archivePlanForFile(taskPk, filePk, tenantId + 1);
    EXPECT_EQ(plan.decision, ArchivePlanDecision::CurrentPolicy);
    EXPECT_EQ(plan.error, QString());
    // The same file under its own tenant gives the frozen decision: no policy row existed at the
    // freeze, so the stage does not apply.
    plan = pipeline().archivePlanForFile(taskPk, filePk, tenantId);
    EXPECT_EQ(plan.decision, ArchivePlanDecision::NotApplicable);
}

}  // namespace
