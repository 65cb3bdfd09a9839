/*
 * Checks how a file's security plan and step facts are carried over to a file of another task. The
 * fixture builds a source file with known facts and an empty target, runs the clone in one
 * transaction, and reads the stored rows back as short texts that can be compared whole. The ids
 * of both sides live in the fixture, so the source has to be built before cloning, and a test
 * changes the archive policy in between when the target should differ. The last part breaks the
 * database or the target in one way per row, and checks the error code and that a rollback
 * restores the row counts.
 */
#include "security_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

class SecurityCloneTest : public SecurityTest {
protected:
    // A finished source file: transfer and hash done (hash with its own times, provider and message), virus done,
    // crypto active, integrity still waiting, the ledger recorded.
    void sourceWithFacts(bool withPlan)
    {
        sourceTask = addTask();
        sourceFile = addFile(sourceTask);
        if (withPlan) {
            // Freezing runs in a transaction opened by the caller. The step calls below come after
            // the commit, since they work on the plan it stored.
            begin();
            QString err;
            ASSERT_TRUE(pipeline().freezeFilePlan(sourceTask, sourceFile, tenantId, &err)) << err.toStdString();
            commit();
            ASSERT_TRUE(pipeline().markStepDone(sourceTask, sourceFile, QStringLiteral("transfer"),
                                                QStringLiteral("all_chunks_received"), {}));
            // These details come back in the clone: provider and note must survive, while
            // planVersion 1 has to be replaced.
            ASSERT_TRUE(pipeline().markStepDone(sourceTask, sourceFile, QStringLiteral("hash"),
                                                QStringLiteral("hash_verified"),
                                                {{QStringLiteral("provider"), QStringLiteral("sha256")},
                                                 {QStringLiteral("planVersion"), 1},
                                                 {QStringLiteral("note"), QStringLiteral("kept")}}));
            ASSERT_TRUE(pipeline().markStepDone(sourceTask, sourceFile, QStringLiteral("virus"),
                                                QStringLiteral("virus_scan_clean"), {{QStringLiteral("scanId"), 3}}));
            ASSERT_TRUE(pipeline().markStepActive(sourceTask, sourceFile, QStringLiteral("crypto"),
                                                  QStringLiteral("crypto_started"), {}));
            ASSERT_TRUE(pipeline().recordLocalLedgerFact(sourceTask, sourceFile, QStringLiteral("abc")));
        } else {
            // Without a plan the facts are written straight into the table. Virus and ledger are
            // among them so that a test can see that their "done" is not taken over.
            for (const char* step : {"hash", "virus", "ledger"})
                insert(QStringLiteral("task_security_processing"),
                       {{QStringLiteral("task_pk"), sourceTask},
                        {QStringLiteral("file_pk"), sourceFile},
                        {QStringLiteral("step_key"), QString::fromLatin1(step)},
                        {QStringLiteral("status"), QStringLiteral("done")},
                        {QStringLiteral("details_json"), QStringLiteral("{}")},
                        {QStringLiteral("updated_at"), 150}});
        }
        // Fixed times and a message of its own make the copied row recognisable: values taken from
        // the clock or from the text table while cloning would differ.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET started_at=100, finished_at=150, "
                                      "updated_at=150, message='源文件说明' WHERE file_pk=? AND step_key='hash'"),
                       {sourceFile}),
                  QString());
        targetTask = addTask({{QStringLiteral("status"), QStringLiteral("F")}});
        targetFile = addFile(targetTask);
    }
    // Returns an empty text on success and the error otherwise. The caller owns the transaction:
    // clonePlanToDelivery neither commits nor rolls back for it, so a failure has to be rolled
    // back here.
    QString clone()
    {
        QString err;
        begin();
        const bool ok = pipeline().clonePlanToDelivery(sourceTask, sourceFile, targetTask, targetFile, &err);
        if (ok)
            commit();
        else
            rollback();
        return ok ? QString() : err;
    }
    QString snapshotText(qint64 filePk)
    {
        return value(QStringLiteral("SELECT configuration_snapshot_json FROM file_security_processing_plan WHERE "
                                    "file_pk=?"),
                     {filePk})
            .toString();
    }
    QString epoch(qint64 filePk)
    {
        return value(QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?"),
                     {filePk})
            .toString();
    }
    // Lists the stages in ordinal order as key:applicable:dependencies, separated by spaces, for
    // example hash:1:["transfer"]. The inner query does the sorting, so that group_concat receives
    // the rows in order. The dependency lists contain no spaces, so section(' ', 6) picks out the
    // seventh stage, the archive.
    QString chain(qint64 filePk)
    {
        return value(QStringLiteral("SELECT group_concat(step_key || ':' || applicable || ':' || dependencies_json, ' ') "
                                    "FROM (SELECT s.* FROM file_security_processing_plan_stage s JOIN "
                                    "file_security_processing_plan p ON p.id=s.plan_pk WHERE p.file_pk=? "
                                    "ORDER BY s.ordinal)"),
                     {filePk})
            .toString();
    }
    // Step keys in the order in which the rows were inserted. A file without facts gives a list
    // holding one empty text, not an empty list.
    QStringList factKeys(qint64 filePk)
    {
        return value(QStringLiteral("SELECT group_concat(step_key, ',') FROM (SELECT step_key FROM "
                                    "task_security_processing WHERE file_pk=? ORDER BY id)"),
                     {filePk})
            .toString()
            .split(',');
    }

    qint64 sourceTask = 0;
    qint64 sourceFile = 0;
    qint64 targetTask = 0;
    qint64 targetFile = 0;
};

TEST_F(SecurityCloneTest, TargetInheritsFactsAndRecomputesItsArchiveStage)
{
    sourceWithFacts(true);  // frozen while the tenant had no archive policy
    // The policy is switched on only after the source was frozen, so the source plan and the
    // target's policy disagree about the archive.
    setArchivePolicy(true, true, true);
    ASSERT_EQ(clone(), QString());

    // Cloning must leave the source plan as it was frozen: archive not applicable and without
    // dependencies.
    EXPECT_EQ(chain(sourceFile).section(' ', 6), QStringLiteral("archive:0:[]"));
    // Six stages are taken over; only the archive is worked out again, and now applies and waits
    // for the ledger.
    EXPECT_EQ(chain(targetFile),
              QStringLiteral("transfer:1:[] hash:1:[\"transfer\"] virus:1:[\"hash\"] crypto:1:[\"virus\"] "
                             "integrity:1:[\"crypto\"] ledger:1:[\"integrity\"] archive:1:[\"ledger\"]"));
    EXPECT_NE(epoch(targetFile), epoch(sourceFile));
    const QJsonObject snapshot = QJsonDocument::fromJson(snapshotText(targetFile).toUtf8()).object();
    // The epoch is the hash of the snapshot. Parsing the stored text and hashing it again gives
    // the same value because jsonSha256Hex works on compact JSON with sorted keys.
    EXPECT_EQ(jsonSha256Hex(snapshot), epoch(targetFile));
    const QJsonArray modules = snapshot.value(QStringLiteral("modules")).toArray();
    // Four modules for seven steps, as three steps have no module. The archive is the last, at
    // index 3, and the check is fatal to protect that access.
    ASSERT_EQ(modules.size(), 4);
    EXPECT_TRUE(modules[3].toObject().value(QStringLiteral("archivePolicyEnabled")).toBool());

    // Virus and ledger are missing although both were done at the source: those two facts are not
    // inherited. The archive comes last because its waiting fact is written for the target, after
    // the inherited rows.
    EXPECT_EQ(factKeys(targetFile), (QStringList{QStringLiteral("transfer"), QStringLiteral("hash"),
                                                 QStringLiteral("crypto"), QStringLiteral("integrity"),
                                                 QStringLiteral("archive")}));
    const QVariantMap hash = fact(targetTask, targetFile, QStringLiteral("hash"));
    EXPECT_EQ(hash.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(hash.value(QStringLiteral("provider")).toString(), QStringLiteral("sha256"));
    EXPECT_EQ(hash.value(QStringLiteral("reason_code")).toString(), QStringLiteral("hash_verified"));
    EXPECT_EQ(hash.value(QStringLiteral("message")).toString(), QStringLiteral("源文件说明"));
    // The times are the source's 100 and 150, not the time of the clone.
    EXPECT_EQ(hash.value(QStringLiteral("started_at")).toLongLong(), 100);
    EXPECT_EQ(hash.value(QStringLiteral("finished_at")).toLongLong(), 150);
    EXPECT_EQ(hash.value(QStringLiteral("updated_at")).toLongLong(), 150);
    // The details are merged, not copied. The note and provider stay, planVersion goes from 1 to
    // 2, the epoch is the target's, and inheritedFrom names the source row with its ids as
    // strings. The comparison of the whole text relies on the sorted keys.
    EXPECT_EQ(hash.value(QStringLiteral("details_json")).toString(),
              QStringLiteral(R"({"configurationEpoch":"%1","inheritedFrom":{"filePk":"%2","taskPk":"%3"},)"
                             R"("note":"kept","planVersion":2,"provider":"sha256"})")
                  .arg(epoch(targetFile))
                  .arg(sourceFile)
                  .arg(sourceTask));
    // A step still in progress at the source is inherited as it stands, not set back to waiting.
    EXPECT_EQ(fact(targetTask, targetFile, QStringLiteral("crypto")).value(QStringLiteral("status")).toString(),
              QStringLiteral("active"));
    const QVariantMap archive = fact(targetTask, targetFile, QStringLiteral("archive"));
    EXPECT_EQ(archive.value(QStringLiteral("status")).toString(), QStringLiteral("waiting"));
    // This fact belongs to the target alone, so it has a factSource in place of inheritedFrom.
    EXPECT_EQ(archive.value(QStringLiteral("details_json")).toString(),
              QStringLiteral(R"({"configurationEpoch":"%1","factSource":"clone_target_archive_plan","planVersion":2})")
                  .arg(epoch(targetFile)));
    // Cloning into the same file again is refused by the plan's unique file.
    EXPECT_TRUE(clone().startsWith(QStringLiteral("clone_security_plan_insert_failed:")));
}

TEST_F(SecurityCloneTest, SamePolicyAndCrossingGiveTheSourceSnapshotAndEpoch)
{
    sourceWithFacts(true);
    ASSERT_EQ(clone(), QString());
    // With an unchanged policy the archive stage works out the same, so the snapshot must match to
    // the byte and with it the epoch.
    EXPECT_EQ(snapshotText(targetFile), snapshotText(sourceFile));
    EXPECT_EQ(epoch(targetFile), epoch(sourceFile));
    // The archive does not apply here, so no waiting fact is written for it.
    EXPECT_FALSE(factKeys(targetFile).contains(QStringLiteral("archive")));
}

TEST_F(SecurityCloneTest, SourceModulesWithoutArchiveGainItAtTheEnd)
{
    sourceWithFacts(true);
    // JSON array paths count from zero, so this removes the fourth module, the archive, and leaves
    // a source snapshot with three.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan SET configuration_snapshot_json="
                                  "json_remove(configuration_snapshot_json,'$.modules[3]') WHERE file_pk=?"),
                   {sourceFile}),
              QString());
    ASSERT_EQ(clone(), QString());
    QStringList keys;
    for (const QJsonValue& m : QJsonDocument::fromJson(snapshotText(targetFile).toUtf8())
                                   .object()
                                   .value(QStringLiteral("modules"))
                                   .toArray())
        keys << m.toObject().value(QStringLiteral("moduleKey")).toString();
    EXPECT_EQ(keys.join(','), QStringLiteral("antivirus,quantum_crypto,blockchain_log,archive"));
}

TEST_F(SecurityCloneTest, SourceWithoutPlanFreezesTheTargetAfresh)
{
    sourceWithFacts(false);
    ASSERT_EQ(clone(), QString());
    // The fresh plan follows the target's present policy, and none has been set in this test.
    EXPECT_EQ(chain(targetFile).section(' ', 6), QStringLiteral("archive:0:[]"));
    const QVariantMap hash = fact(targetTask, targetFile, QStringLiteral("hash"));
    EXPECT_EQ(hash.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    // The inherited fact keeps the 150 written by hand in the source row, although the plan itself
    // is new.
    EXPECT_EQ(hash.value(QStringLiteral("updated_at")).toLongLong(), 150);
    EXPECT_TRUE(hash.value(QStringLiteral("details_json")).toString().contains(QStringLiteral("inheritedFrom")));
    // Freezing writes waiting rows for the applicable steps, so virus and ledger have a row here,
    // unlike after cloning a planned source. The source's "done" must not overwrite them.
    for (const char* step : {"virus", "ledger"}) {
        const QVariantMap row = fact(targetTask, targetFile, QString::fromLatin1(step));
        EXPECT_EQ(row.value(QStringLiteral("status")).toString(), QStringLiteral("waiting")) << step;
    }
}

// Source files with the same plan share one built copy, a file whose plan differs gets its own: with the copies of
// one request sharing their work, every target file stores what a copy of its source file alone stores.
TEST_F(SecurityCloneTest, SharedCopiesStoreWhatEachFileAloneStores)
{
    sourceTask = addTask();
    QList<qint64> sources;
    begin();
    for (int i = 0; i < 3; ++i) {
        sources << addFile(sourceTask);
        QString err;
        ASSERT_TRUE(pipeline().freezeFilePlan(sourceTask, sources.last(), tenantId, &err)) << err.toStdString();
    }
    commit();
    // Gives the third file alone a different hash stage after freezing, so a copy built for the
    // first file would be wrong for it.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET stage_configuration_json="
                                  "'{\"own\":true}' WHERE step_key='hash' AND plan_pk=(SELECT id FROM "
                                  "file_security_processing_plan WHERE file_pk=?)"),
                   {sources.at(2)}),
              QString());
    setArchivePolicy(true, true, true);
    // Makes one task with a target file per source. It is called twice, for two sets that differ
    // only in how their clones share work.
    const auto targets = [&] {
        const qint64 task = addTask({{QStringLiteral("status"), QStringLiteral("F")}});
        QList<qint64> files;
        for (int i = 0; i < sources.size(); ++i)
            files << addFile(task);
        return std::make_pair(task, files);
    };
    const auto [sharedTask, sharedFiles] = targets();
    const auto [aloneTask, aloneFiles] = targets();
    begin();
    // Lives across the whole loop, so later files can reuse what was built for earlier ones.
    ClonePlanShared shared;
    for (int i = 0; i < sources.size(); ++i) {
        QString err;
        ASSERT_TRUE(
            pipeline().clonePlanToDelivery(sourceTask, sources.at(i), sharedTask, sharedFiles.at(i), &shared, &err))
            << err.toStdString();
        // Created anew for each file, so nothing can carry over. These rows are the reference for
        // the shared ones.
        ClonePlanShared own;
        ASSERT_TRUE(pipeline().clonePlanToDelivery(sourceTask, sources.at(i), aloneTask, aloneFiles.at(i), &own, &err))
            << err.toStdString();
    }
    commit();
    for (int i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(i);
        // If the shared object confused two source plans, the snapshot or the stages would differ
        // here for the third file.
        EXPECT_EQ(snapshotText(sharedFiles.at(i)), snapshotText(aloneFiles.at(i)));
        EXPECT_EQ(epoch(sharedFiles.at(i)), epoch(aloneFiles.at(i)));
        EXPECT_EQ(chain(sharedFiles.at(i)), chain(aloneFiles.at(i)));
        EXPECT_EQ(factKeys(sharedFiles.at(i)), factKeys(aloneFiles.at(i)));
    }
    EXPECT_EQ(epoch(sharedFiles.at(1)), epoch(sharedFiles.at(0)));
    // The changed stage setting is part of the snapshot, so it also changes the hash taken from
    // it.
    EXPECT_NE(epoch(sharedFiles.at(2)), epoch(sharedFiles.at(0)));
    // The setting is embedded as an object. Inside a JSON string its quotes would be escaped and
    // this text would not be found.
    EXPECT_TRUE(snapshotText(sharedFiles.at(2)).contains(QStringLiteral("{\"own\":true}")));
    // The archive stage is the target's: the policy came after the sources were frozen.
    EXPECT_EQ(chain(sources.at(0)).section(' ', 6), QStringLiteral("archive:0:[]"));
    EXPECT_EQ(chain(sharedFiles.at(0)).section(' ', 6), QStringLiteral("archive:1:[\"ledger\"]"));
}

struct CloneFailure {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // Chooses the path under test: true copies the source's stored plan, false leaves the source
    // without one so that the target is frozen afresh.
    bool sourcePlan;
    const char* sabotage;  // statements separated by '|'; %T the target task, %S a spare file of the target task
    const char* target;    // "", "missing task", "foreign file", "planned"
    const char* code;      // the error starts with it
};

class CloneFailures : public SecurityCloneTest, public ::testing::WithParamInterface<CloneFailure> {};

TEST_P(CloneFailures, ReportTheirCodeAndLeaveNothingBehindAfterRollback)
{
    const CloneFailure& c = GetParam();
    sourceWithFacts(c.sourcePlan);
    setArchivePolicy(true, true, true);
    // Created while targetTask is still the real task, before the missing-task case replaces it.
    // One trigger moves a plan to this file.
    const qint64 spare = addFile(targetTask);
    // As a QByteArray the text is compared by content; comparing the bare pointers would not do
    // that.
    const QByteArray target(c.target);
    if (target == "missing task")
        targetTask = 999999;
    else if (target == "foreign file")
        targetFile = sourceFile;
    else if (target == "planned") {
        // The plan is committed first, so the later rollback does not remove it and it counts in
        // plansBefore.
        begin();
        QString err;
        ASSERT_TRUE(pipeline().freezeFilePlan(targetTask, targetFile, tenantId, &err));
        commit();
    }
    const qint64 plansBefore = value(QStringLiteral("SELECT COUNT(*) FROM file_security_processing_plan")).toLongLong();
    const qint64 factsBefore = value(QStringLiteral("SELECT COUNT(*) FROM task_security_processing")).toLongLong();
    QString err;
    // The sabotage runs in the same transaction as the clone. SQLite also rolls back renamed
    // columns and temporary triggers, so afterwards the counts are read from the original schema.
    begin();
    // The separator is '|' because trigger bodies contain semicolons. For the same reason no
    // sabotage statement may use the SQL operator ||.
    for (QString sql : QString::fromLatin1(c.sabotage).split('|', Qt::SkipEmptyParts)) {
        // Filled in after the target was chosen, so %T is the id the clone is really called with.
        sql.replace(QStringLiteral("%T"), QString::number(targetTask)).replace(QStringLiteral("%S"),
                                                                               QString::number(spare));
        ASSERT_EQ(exec(sql), QString()) << sql.toStdString();
    }
    EXPECT_FALSE(pipeline().clonePlanToDelivery(sourceTask, sourceFile, targetTask, targetFile, &err));
    rollback();
    EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.code))) << err.toStdString();
    // Equal counts show that neither a half-written plan nor single facts outlive the rollback.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_security_processing_plan")).toLongLong(), plansBefore);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_security_processing")).toLongLong(), factsBefore);
}

// The argument must be a string literal, as it is joined to its neighbours: REFUSE("hash") yields
// WHEN new.step_key='hash'. Only inserts of that step are aborted, so the clone gets as far as
// this one fact before it fails.
#define REFUSE(step) \
    "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.task_security_processing WHEN new.step_key='" step \
    "' BEGIN SELECT RAISE(ABORT,'refused'); END"
// Renaming a column breaks the queries that name it, which singles out one read of the clone.
// Triggers fail or alter one write instead. The two that watch for the target's archive fact use
// it as a signal that the fresh plan is already stored, then delete its archive stage or move the
// plan to the spare file; the policy set by the test is what makes that fact appear. An already
// planned target gives a different code on each path: clone_security_plan_insert_failed when
// copying, security_plan_insert_failed when freezing afresh.
INSTANTIATE_TEST_SUITE_P(
    Table, CloneFailures,
    ::testing::Values(
        CloneFailure{"SourceQuery", true, "ALTER TABLE file_security_processing_plan RENAME COLUMN created_at TO c", "",
                     "clone_security_plan_source_query_failed:"},
        CloneFailure{"TargetTaskQuery", true, "ALTER TABLE task RENAME COLUMN tenant_id TO t", "",
                     "clone_security_plan_target_task_query_failed:"},
        CloneFailure{"TargetTaskMissing", true, "", "missing task", "clone_security_plan_target_task_missing"},
        CloneFailure{"TargetNodesQuery", true, "ALTER TABLE task RENAME COLUMN local_node TO l", "",
                     "security_plan_task_query_failed:"},
        CloneFailure{"TargetTaskOutsideItsTenant", true, "UPDATE task SET corp_id='', tenant_id=NULL WHERE id=%T", "",
                     "security_plan_task_not_found"},
        CloneFailure{"PolicyQuery", true, "ALTER TABLE file_archive_policy RENAME COLUMN archive_local_sends TO a", "",
                     "security_plan_archive_policy_query_failed:"},
        CloneFailure{"StageQuery", true,
                     "ALTER TABLE file_security_processing_plan_stage RENAME COLUMN stage_configuration_json TO s", "",
                     "clone_security_plan_stage_query_failed:"},
        CloneFailure{"SourceWithoutArchiveStage", true,
                     "DELETE FROM file_security_processing_plan_stage WHERE step_key='archive'", "",
                     "clone_security_plan_archive_stage_missing"},
        CloneFailure{"FreshTargetWithoutArchiveStage", false,
                     "CREATE TEMP TRIGGER drop_archive AFTER INSERT ON main.task_security_processing "
                     "WHEN new.step_key='archive' AND new.task_pk=%T BEGIN DELETE FROM "
                     "file_security_processing_plan_stage WHERE step_key='archive' AND plan_pk=(SELECT id FROM "
                     "file_security_processing_plan WHERE file_pk=new.file_pk); END",
                     "", "clone_security_plan_archive_stage_missing"},
        CloneFailure{"TargetAlreadyPlanned", true, "", "planned", "clone_security_plan_insert_failed:"},
        CloneFailure{"TargetStageInsert", true,
                     "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.file_security_processing_plan_stage "
                     "BEGIN SELECT RAISE(ABORT,'refused'); END",
                     "", "clone_security_plan_stage_insert_failed:"},
        CloneFailure{"TargetFileQuery", false, "ALTER TABLE task_file RENAME COLUMN task_pk TO t", "",
                     "clone_security_plan_target_file_query_failed:"},
        CloneFailure{"TargetFileOfAnotherTask", false, "", "foreign file", "clone_security_plan_target_file_missing"},
        CloneFailure{"FreshTargetAlreadyPlanned", false, "", "planned", "security_plan_insert_failed:"},
        CloneFailure{"FreshTargetPlanVanishes", false,
                     "CREATE TEMP TRIGGER move_plan AFTER INSERT ON main.task_security_processing "
                     "WHEN new.step_key='archive' AND new.task_pk=%T BEGIN UPDATE file_security_processing_plan "
                     "SET file_pk=%S WHERE file_pk=new.file_pk; END",
                     "", "clone_security_plan_target_materialize_missing"},
        CloneFailure{"SourceFactsQuery", true, "ALTER TABLE task_security_processing RENAME COLUMN message TO m", "",
                     "clone_security_fact_source_query_failed:"},
        CloneFailure{"InheritedFactInsert", true, REFUSE("hash"), "", "clone_security_fact_insert_failed:"},
        CloneFailure{"WaitingArchiveFact", true, REFUSE("archive"), "",
                     "clone_security_archive_waiting_fact_insert_failed"}),
    [](const ::testing::TestParamInfo<CloneFailure>& info) { return std::string(info.param.name); });

}  // namespace
