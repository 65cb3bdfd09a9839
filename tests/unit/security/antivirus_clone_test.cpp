// Clone scan reuse: a cloned delivery takes its source's clean verdict only for the same content, tenant, node and
// virus policy, and only from a complete verdict; every refusal has a fixture that reaches it.
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"
#include "support/clamd_suite.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

#include <functional>

using zulvas_test::ClamdDaemon;

namespace {

// Builds a scanned source file and a target with the same bytes and a copied processing plan, then
// asks the antivirus service to carry the source's verdict over. The fixture leaves its keys in
// public fields, which the reuse call reads when it runs, so a test builds the fixture first,
// changes rows or keys second and calls reuse last. The success tests read the newest scan record
// back from the database. The refusal test compares error codes and record counts, and the failure
// test breaks a table or its writes and restores it before the next round.
class AntivirusCloneTest : public zulvas_test::ClamdSuite<SecurityTest>
{
  public:
    using SecurityTest::exec;

protected:
  // The settings only go into config_. av() builds a new service from config_ for each call, so
  // settings stored here apply from the next call on.
  void useClamd(const VyrnAntivirusConfig& settings) override
  {
      config_.antivirus = settings;
    }

    VyrnAntivirusService av() const { return VyrnAntivirusService(config_, db_); }

    // A source file scanned clean and a target that shares its content and has its plan copied. The source's
    // verdict comes from a live scan of its own content, or, when `sentBefore`, is the reuse of the clean verdict
    // an earlier file of the same bytes got.
    void cloneFixture(bool sentBefore = false)
    {
        // The counter makes the bytes differ from one fixture to the next. Without it, a second
        // call in the same test would find the clean verdict of the first and its source would be
        // a reuse instead of a live scan. If seq_ is 0 here, the content is 2049 bytes ending in
        // 1, and the object and the file on disk get the suffix 2.
        const QByteArray bytes = QByteArray(2048, 'k') + QByteArray::number(++seq_);
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        const qint64 content = insert(QStringLiteral("content_object"),
                                      {{QStringLiteral("object_id"), QStringLiteral("CO-%1").arg(++seq_)},
                                       {QStringLiteral("origin_kind"), QStringLiteral("task_file")},
                                       {QStringLiteral("origin_key"), QStringLiteral("k")}});
        const QString path = dir_.filePath(QStringLiteral("src-%1").arg(seq_));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        // Both the earlier file and the source go through this one path, with the same bytes,
        // digest and content object but their own storage keys. A failed ASSERT in here leaves
        // only the lambda, not cloneFixture, so the caller has to look for the failure itself.
        const auto scanned = [&](qint64* task, qint64* file, const QString& storageKey) {
            // Fills in the two keys, which the UPDATE and the scan below then use.
            frozenFile(task, file);
            ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=?, sha256_client=?, content_object_id=?, "
                                          "name='src.bin' WHERE id=?"),
                           {qint64(bytes.size()), sha, content, *file}),
                      QString());
            QString err;
            int status = 0;
            ASSERT_TRUE(av().scanTaskFile(*task, *file, path, storageKey, sha, &err, &status)) << err.toStdString();
        };
        if (sentBefore) {
            qint64 firstTask = 0, firstFile = 0;
            scanned(&firstTask, &firstFile, QStringLiteral("store/first"));
        }
        // Runs after the optional earlier scan, so with sentBefore the clean verdict for these
        // bytes is already on record when the source's turn comes.
        scanned(&srcTask, &srcFile, QStringLiteral("store/src"));
        // Covers both calls of the lambda. Going on after a failed scan would take some other
        // record, or none, as the source's verdict.
        if (HasFatalFailure())
            return;
        QString err;
        // The source's record is the newest only at this point, because a successful reuse adds a
        // later one. The tests compare reused_from_scan_id with this value.
        sourceScan = value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong();

        // The target is never scanned itself. Its digest is in upper case in sha256_server, while
        // the source was given the lower-case form in sha256_client, so a successful reuse also
        // shows that neither the case nor the column stands in the way. Its empty name lets a test
        // see where the file name in the new record comes from.
        dstTask = addTask();
        dstFile = addFile(dstTask, {{QStringLiteral("size"), qint64(bytes.size())},
                                    {QStringLiteral("sha256_server"), sha.toUpper()},
                                    {QStringLiteral("content_object_id"), content},
                                    {QStringLiteral("name"), QStringLiteral("")}});
        // The plan copy runs inside a transaction opened here. It gives the target the same virus
        // stage as the source, which is the state the policy cases later disturb.
        begin();
        ASSERT_TRUE(pipeline().clonePlanToDelivery(srcTask, srcFile, dstTask, dstFile, &err)) << err.toStdString();
        commit();
    }

    // Takes the keys from the fields at the moment of the call, so a case can change the request
    // just by changing srcTask or dstFile beforehand.
    bool reuse(QString* err) { return av().reuseCloneScan(srcTask, srcFile, dstTask, dstFile, err); }

    // Returns the whole row keyed by column name. A failed query or an unknown id gives an empty
    // map, whose values read as empty text or 0, so comparisons with real values then fail.
    QVariantMap record(qint64 id)
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT * FROM antivirus_scan_record WHERE id=?"));
        q.addBindValue(id);
        QVariantMap out;
        if (q.exec() && q.next()) {
            const QSqlRecord r = q.record();
            for (int i = 0; i < r.count(); ++i)
                out.insert(r.fieldName(i), r.value(i));
        }
        return out;
    }

public:
    // Picks out the virus stage of one file's plan, for use after WHERE. It is public because the
    // case lambdas reach it through a reference to the base fixture, where protected access from a
    // derived test class is not allowed.
    QString stageWhere(qint64 file) const
    {
        return QStringLiteral("step_key='virus' AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE "
                              "file_pk=%1)")
            .arg(file);
    }

    // Each cloneFixture call sets these again, so a key that one case has altered does not carry
    // over into the next.
    qint64 srcTask = 0, srcFile = 0, dstTask = 0, dstFile = 0, sourceScan = 0;

  protected:
};

// Establishes that the unmodified fixture is accepted, which the refusal cases rely on: there, one
// change has to be what turns acceptance into refusal.
TEST_F(AntivirusCloneTest, CompatibleCleanSourceIsReused)
{
    cloneFixture();
    // The target's stage is equal to the source's but frozen at another epoch: reuse still applies.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan SET configuration_epoch='epoch-target' "
                                  "WHERE file_pk=?"),
                   {dstFile}),
              QString());
    QString err;
    ASSERT_TRUE(reuse(&err)) << err.toStdString();
    const qint64 id = value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong();
    const QVariantMap r = record(id);
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("virus_scan_reused"));
    // The new record belongs to the target but points back to the source's scan, so the verdict
    // can be traced to where it came from.
    EXPECT_EQ(r.value(QStringLiteral("reused_from_scan_id")).toLongLong(), sourceScan);
    EXPECT_EQ(r.value(QStringLiteral("target_id")).toString(), QString::number(dstFile));
    // The fingerprint is the epoch just written to the target's plan, not the one the source was
    // scanned under.
    EXPECT_EQ(r.value(QStringLiteral("policy_fingerprint")).toString(), QStringLiteral("epoch-target"));
    // The target row has an empty name, so src.bin has to come from the source's side.
    EXPECT_EQ(r.value(QStringLiteral("file_name")).toString(), QStringLiteral("src.bin"));
    EXPECT_EQ(r.value(QStringLiteral("attempt_no")).toLongLong(), 1);
    EXPECT_EQ(r.value(QStringLiteral("actor_type")).toString(), QStringLiteral("system"));
    // The actor is the target's own task and file, written as their text ids joined by a colon,
    // not as the numeric primary keys.
    EXPECT_EQ(r.value(QStringLiteral("actor_id")).toString(),
              value(QStringLiteral("SELECT t.task_id || ':' || f.file_id FROM task t JOIN task_file f ON "
                                   "f.task_pk=t.id WHERE f.id=?"),
                    {dstFile})
                  .toString());
    const QJsonObject d = QJsonDocument::fromJson(r.value(QStringLiteral("details_json")).toString().toUtf8()).object();
    EXPECT_EQ(d.value(QStringLiteral("reuseReason")).toString(), QStringLiteral("clone_content_identity"));
    // The details carry the id of the new record itself; the source's id is checked separately
    // above.
    EXPECT_EQ(d.value(QStringLiteral("scanId")).toInteger(), id);
    EXPECT_EQ(d.value(QStringLiteral("targetVirusPlanEpoch")).toString(), QStringLiteral("epoch-target"));
    EXPECT_EQ(fact(dstTask, dstFile, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));
    // The download gate is asked last: a record and a finished virus fact matter only if the
    // target then passes it without a scan of its own.
    int status = 200;
    EXPECT_TRUE(av().checkTaskFileScanAllowed(dstFile, &err, &status)) << err.toStdString();
}

// Three files share the bytes here: the first is scanned live, the source reuses that verdict and
// the clone reuses the source's.
TEST_F(AntivirusCloneTest, AVerdictReusedFromAnEarlierSendIsReusedByTheClone)
{
    cloneFixture(true);
    ASSERT_FALSE(HasFatalFailure());
    // Checks the premise. If the source had been scanned live, the test would pass without
    // covering a chain of reuses.
    ASSERT_EQ(record(sourceScan).value(QStringLiteral("reason_code")).toString(), QStringLiteral("virus_scan_reused"));
    QString err;
    ASSERT_TRUE(reuse(&err)) << err.toStdString();
    const QVariantMap r = record(value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong());
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    // The link goes to the source's own record, one step back, and not to the live scan at the
    // start of the chain.
    EXPECT_EQ(r.value(QStringLiteral("reused_from_scan_id")).toLongLong(), sourceScan);
    EXPECT_EQ(r.value(QStringLiteral("target_id")).toString(), QString::number(dstFile));
    int status = 200;
    EXPECT_TRUE(av().checkTaskFileScanAllowed(dstFile, &err, &status)) << err.toStdString();
}

TEST_F(AntivirusCloneTest, EveryRefusalIsReachable)
{
    using Mutation = std::function<void(AntivirusCloneTest&)>;
    // Turns a statement into a mutation, with %1 as the source file and %2 as the target file.
    // Plain replacement lets a statement name one or both in any order. The captured text is const
    // inside the lambda, so it is copied before being edited.
    const auto sql = [](const QString& text) {
        return [text](AntivirusCloneTest& t) {
            ASSERT_EQ(t.exec(QString(text)
                                 .replace(QStringLiteral("%1"), QString::number(t.srcFile))
                                 .replace(QStringLiteral("%2"), QString::number(t.dstFile))),
                      QString());
        };
    };
    // Each row holds a label, one change and the exact code expected. The node case moves both
    // tasks to node-b, so the two agreeing with each other is not enough. The source's scan has to
    // be present, made on this node, dated by its signature database and clean; the last three
    // conditions share one code.
    const std::vector<std::tuple<const char*, Mutation, QString>> cases{
        {"a key below one", [](AntivirusCloneTest& t) { t.srcTask = 0; }, "clone_scan_reuse_identity_invalid"},
        {"no such target", [](AntivirusCloneTest& t) { t.dstFile += 1000; }, "clone_scan_reuse_identity_missing"},
        {"other content",
         [](AntivirusCloneTest& t) {
             // A well-formed digest that is not the content's. The target keeps the shared content
             // object, so that link alone must not be enough for reuse.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE task_file SET sha256_server=? WHERE id=?"),
                              {QString(64, QLatin1Char('f')), t.dstFile}),
                       QString());
         },
         "clone_scan_reuse_content_identity_mismatch"},
        {"target on another node", sql("UPDATE task SET local_node='node-b' WHERE id=(SELECT task_pk FROM task_file "
                                       "WHERE id=%2) OR id=(SELECT task_pk FROM task_file WHERE id=%1)"),
         "clone_scan_reuse_content_identity_mismatch"},
        {"no target plan stage",
         [](AntivirusCloneTest& t) {
             // Only the stage row goes and the plan row stays, so a plan without a virus stage
             // counts as missing.
             ASSERT_EQ(t.exec(QStringLiteral("DELETE FROM file_security_processing_plan_stage WHERE ") +
                              t.stageWhere(t.dstFile)),
                       QString());
         },
         "clone_scan_reuse_plan_missing"},
        {"different virus stage",
         [](AntivirusCloneTest& t) {
             // Changes the target's stage alone, leaving the source's as it was, so the two
             // configurations differ.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET "
                                             "stage_configuration_json='{\"x\":1}' WHERE ") +
                              t.stageWhere(t.dstFile)),
                       QString());
         },
         "clone_scan_reuse_virus_policy_incompatible"},
        {"source never scanned", sql("DELETE FROM antivirus_scan_record WHERE file_pk=%1"),
         "clone_scan_reuse_source_missing"},
        {"scanned on another node", sql("UPDATE antivirus_scan_record SET executor_node_id='node-b' WHERE file_pk=%1"),
         "clone_scan_reuse_source_evidence_incomplete"},
        {"no database time", sql("UPDATE antivirus_scan_record SET signature_db_updated_at=NULL WHERE file_pk=%1"),
         "clone_scan_reuse_source_evidence_incomplete"},
        {"infected source", sql("UPDATE antivirus_scan_record SET status='infected' WHERE file_pk=%1"),
         "clone_scan_reuse_source_evidence_incomplete"},
        {"other provider in both stages",
         [](AntivirusCloneTest& t) {
             // Both stages get the same change, so they still equal each other and the policy
             // comparison passes. Changing only one would stop at the policy code, as in the case
             // above, and never reach the provider check.
             for (qint64 file : {t.srcFile, t.dstFile})
                 ASSERT_EQ(t.exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET stage_configuration_json="
                                                 "json_set(stage_configuration_json,'$.providerKey','other') WHERE ") +
                                  t.stageWhere(file)),
                           QString());
         },
         "clone_scan_reuse_provider_incompatible"}};
    for (const auto& [what, mutate, code] : cases) {
        cloneFixture();
        mutate(*this);
        // Counted after the mutation, because one case deletes the source's records. A refusal
        // must leave this number as it is.
        const int before = value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record")).toInt();
        QString err;
        EXPECT_FALSE(reuse(&err)) << what;
        EXPECT_EQ(err, code) << what << " " << err.toStdString();
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record")).toInt(), before) << what;
    }
}

}  // namespace

namespace {

TEST_F(AntivirusCloneTest, DatabaseFailuresAreReportedWithTheirStep)
{
    // Trigger body that makes SQLite abort the write that fires it. Reads still work, so the
    // earlier steps of the reuse succeed and only the storing of the fact fails.
    const QString refuse = QStringLiteral("BEGIN SELECT RAISE(ABORT, 'no'); END");
    // statements that break one step, the statements that undo them, expected code prefix
    const std::vector<std::tuple<QStringList, QStringList, QString>> cases{
        {{"ALTER TABLE task_file RENAME TO task_file_gone"}, {"ALTER TABLE task_file_gone RENAME TO task_file"},
         "clone_scan_reuse_identity_query_failed:"},
        {{"ALTER TABLE file_security_processing_plan_stage RENAME TO stage_gone"},
         {"ALTER TABLE stage_gone RENAME TO file_security_processing_plan_stage"}, "clone_scan_reuse_plan_query_failed:"},
        {{"ALTER TABLE antivirus_scan_record RENAME TO scan_gone"}, {"ALTER TABLE scan_gone RENAME TO antivirus_scan_record"},
         "clone_scan_reuse_source_lookup_failed:"},
        {{"CREATE TRIGGER refuse_new_facts BEFORE INSERT ON task_security_processing " + refuse,
          "CREATE TRIGGER refuse_fact_updates BEFORE UPDATE ON task_security_processing " + refuse},
         {"DROP TRIGGER refuse_new_facts", "DROP TRIGGER refuse_fact_updates"}, "clone_scan_reuse_security_fact_failed"}};
    // The fixture is built before the break because it needs the same tables, and the undo has to
    // finish before the next round builds its own. The fact case blocks inserts and updates alike,
    // so it does not matter which one the service uses.
    for (const auto& [mutation, undo, code] : cases) {
        cloneFixture();
        for (const QString& sql : mutation)
            ASSERT_EQ(exec(sql), QString()) << sql.toStdString();
        QString err;
        EXPECT_FALSE(reuse(&err)) << mutation.first().toStdString();
        // Only the start is compared, since three of the codes end in a colon and leave room for
        // text after it.
        EXPECT_TRUE(err.startsWith(code)) << err.toStdString();
        for (const QString& sql : undo)
            ASSERT_EQ(exec(sql), QString()) << sql.toStdString();
    }
}

}  // namespace
