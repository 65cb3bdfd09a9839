/*
 * Checks how stored stage facts, a file's frozen plan and its archive record become the steps and
 * the summary that users see. The fixture writes rows straight into the tables and reads them back
 * through pipeline(), either as persistedSteps for stored facts or as pipelineSummary for the
 * whole picture. Two plain functions are tested without a database: publicSecurityStep, which
 * strips private fields, and archiveMergeRule, which settles conflicts between a stored step and
 * an archive record. The fixture helpers work on taskPk and filePk, so a test has to set these,
 * usually through plannedFile, before it calls setFact, setAll or summary.
 */
#include "security_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

class SecuritySummaryTest : public SecurityTest {
protected:
    // A raw fact row; the views read whatever is stored.
    qint64 addFact(qint64 taskPk, qint64 filePk, const QString& step, const QString& status,
                   const QVariantMap& fields = {})
    {
        QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                      {QStringLiteral("file_pk"), filePk},
                      {QStringLiteral("step_key"), step},
                      {QStringLiteral("status"), status}};
        // QVariantMap::insert replaces an existing key, so a caller can add columns and also
        // override the four defaults above.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insert(QStringLiteral("task_security_processing"), f);
    }
    // Returns the first match. An absent key gives an empty object whose values read as "" or 0,
    // so a missing step shows up as a failed value check.
    QJsonObject stepOf(const QJsonArray& steps, const QString& key)
    {
        for (const QJsonValue& v : steps) {
            if (v.toObject().value(QStringLiteral("key")).toString() == key)
                return v.toObject();
        }
        return {};
    }
    // Keeps array order and duplicates, so comparing the result with a list checks both the order
    // of the steps and that each one appears once.
    QStringList keysOf(const QJsonArray& steps)
    {
        QStringList out;
        for (const QJsonValue& v : steps)
            out << v.toObject().value(QStringLiteral("key")).toString();
        return out;
    }
    // A local file of a tenant that archives local sends: seven applicable stages with waiting facts.
    void plannedFile()
    {
        // The policy comes before the file because the stages are fixed when its plan is frozen.
        // Set afterwards, it would come too late for the archive stage.
        setArchivePolicy(true, true, true);
        frozenFile(&taskPk, &filePk);
    }
    // Only changes a row that already exists: for a step without a fact the UPDATE matches nothing
    // and still succeeds. Columns not named here, such as message and started_at, keep their
    // values. A failed ASSERT leaves this helper but not the test that called it.
    void setFact(const QString& step, const QString& status, const QString& reason = QString(),
                 qint64 updatedAt = 50)
    {
        // An empty reason is bound as SQL NULL. This also covers QString::fromLatin1(""), which is
        // empty but not null and would otherwise be stored as an empty text.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status=?, reason_code=?, updated_at=? "
                                      "WHERE file_pk=? AND step_key=?"),
                       {status, reason.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(reason),
                        updatedAt, filePk, step}),
                  QString());
    }
    void setAll(const QString& status)
    {
        // Walks the whole step table and relies on setFact doing nothing for steps that have no
        // row for this file.
        for (const SecurityStepDefinition& d : securityStepTable())
            setFact(d.key, status);
    }
    // Reads the tables again on each call, so a test can change rows and compare the summaries
    // before and after.
    QJsonObject summary() { return pipeline().pipelineSummary(taskPk, filePk); }

    // GoogleTest builds a new fixture object for each test, so both ids start at 0 and nothing
    // carries over from another test.
    qint64 taskPk = 0;
    qint64 filePk = 0;
};

TEST_F(SecuritySummaryTest, PersistedStepsKeepTheNewestRowOfEachStepInPipelineOrder)
{
    taskPk = addTask();
    const qint64 a = addFile(taskPk);
    const qint64 b = addFile(taskPk);
    addFact(taskPk, a, QStringLiteral("archive"), QStringLiteral("done"), {{QStringLiteral("updated_at"), 10}});
    // This key is absent from the expected lists below: a stored step that the pipeline does not
    // know is dropped even though its status is valid.
    addFact(taskPk, a, QStringLiteral("sanitize"), QStringLiteral("done"));
    addFact(taskPk, a, QStringLiteral("hash"), QStringLiteral("done"),
            {{QStringLiteral("updated_at"), 100}, {QStringLiteral("reason_code"), QStringLiteral("hash_verified")}});
    addFact(taskPk, b, QStringLiteral("hash"), QStringLiteral("failed"),
            {{QStringLiteral("updated_at"), 200}, {QStringLiteral("reason_code"), QStringLiteral("hash_mismatch")}});
    addFact(taskPk, a, QStringLiteral("transfer"), QStringLiteral("active"), {{QStringLiteral("updated_at"), 7}});
    addFact(taskPk, b, QStringLiteral("transfer"), QStringLiteral("done"), {{QStringLiteral("updated_at"), 7}});

    // File 0 asks for the whole task, so the rows of both files compete for each step. For hash,
    // b's row at 200 beats a's row at 100, and the step reports hash_mismatch.
    QJsonArray all = pipeline().persistedSteps(taskPk, 0);
    EXPECT_EQ(keysOf(all), (QStringList{QStringLiteral("transfer"), QStringLiteral("hash"), QStringLiteral("archive")}));
    EXPECT_EQ(stepOf(all, QStringLiteral("hash")).value(QStringLiteral("reasonCode")).toString(),
              QStringLiteral("hash_mismatch"));
    EXPECT_EQ(stepOf(all, QStringLiteral("transfer")).value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));  // equal times: the later row
    // Limited to file a, the newer row of b no longer counts and hash is done again.
    EXPECT_EQ(stepOf(pipeline().persistedSteps(taskPk, a), QStringLiteral("hash")).value(QStringLiteral("status")),
              QStringLiteral("done"));

    // A newest row that cannot be shown hides the older ones of its step.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA ignore_check_constraints=ON")), QString());
    // The check constraints are off only for this insert, as the table would refuse the status. At
    // 20 the row is newer than the archive row at 10, so the step disappears instead of falling
    // back to the older done.
    addFact(taskPk, b, QStringLiteral("archive"), QStringLiteral(" Pending "), {{QStringLiteral("updated_at"), 20}});
    ASSERT_EQ(exec(QStringLiteral("PRAGMA ignore_check_constraints=OFF")), QString());
    all = pipeline().persistedSteps(taskPk, 0);
    EXPECT_EQ(keysOf(all), (QStringList{QStringLiteral("transfer"), QStringLiteral("hash")}));
}

TEST_F(SecuritySummaryTest, PersistedStepsShowOnlyWhatMayBeShown)
{
    taskPk = addTask();
    filePk = addFile(taskPk);
    // This row combines several cases: an old status, a scan status with spaces and capitals,
    // detail keys that must not be shown, and a finish time before the start time.
    addFact(taskPk, filePk, QStringLiteral("virus"), QStringLiteral("history_pending"),
            {{QStringLiteral("message"), QStringLiteral("旧的说明")},
             {QStringLiteral("details_json"),
              QStringLiteral(R"({"scanStatus":" SERVICE_UNAVAILABLE ","signature":"Eicar","scanId":4,)"
                             R"("reusedFromScanId":2,"publicReasonCode":"virus_scan_clean","engine":"x"})")},
             {QStringLiteral("provider"), QStringLiteral("clamav")},
             {QStringLiteral("started_at"), 60},
             {QStringLiteral("finished_at"), 50}});
    // A failure with a reason code that has no public form, no message and no start time.
    addFact(taskPk, filePk, QStringLiteral("crypto"), QStringLiteral("failed"),
            {{QStringLiteral("reason_code"), QStringLiteral("xqm_client_failed")},
             {QStringLiteral("finished_at"), 50}});
    // The details are deliberately not JSON. The reader has to leave them out and still return the
    // step.
    addFact(taskPk, filePk, QStringLiteral("transfer"), QStringLiteral("waiting"),
            {{QStringLiteral("reason_code"), QStringLiteral("security_stage_waiting")},
             {QStringLiteral("details_json"), QStringLiteral("not json")}});
    addFact(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("done"),
            {{QStringLiteral("started_at"), 10}, {QStringLiteral("finished_at"), 50},
             {QStringLiteral("details_json"), QStringLiteral(R"({"algorithm":"sha256"})")}});
    const QJsonArray steps = pipeline().persistedSteps(taskPk, filePk);

    const QJsonObject virus = stepOf(steps, QStringLiteral("virus"));
    // history_pending is not shown as it is: the step becomes failed with history_unscanned, and a
    // fixed text replaces the stored message.
    EXPECT_EQ(virus.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(virus.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("history_unscanned"));
    EXPECT_EQ(virus.value(QStringLiteral("message")).toString(), QStringLiteral("无可验证的病毒检查记录"));
    // The scan status is trimmed, compared without regard to case and mapped: "
    // SERVICE_UNAVAILABLE " becomes unavailable. canonicalResult repeats the same value.
    EXPECT_EQ(virus.value(QStringLiteral("scanStatus")).toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(virus.value(QStringLiteral("canonicalResult")).toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(virus.value(QStringLiteral("scanId")).toInt(), 4);
    EXPECT_EQ(virus.value(QStringLiteral("reusedFromScanId")).toInt(), 2);
    // Details pass through a list of allowed keys, which removes signature and engine.
    // QJsonObject::keys() returns sorted keys, so the expected list is alphabetical.
    EXPECT_EQ(virus.value(QStringLiteral("details")).toObject().keys(),
              (QStringList{QStringLiteral("publicReasonCode"), QStringLiteral("reusedFromScanId"),
                           QStringLiteral("scanId"), QStringLiteral("scanStatus")}));
    EXPECT_EQ(virus.value(QStringLiteral("provider")).toString(), QStringLiteral("clamav"));
    EXPECT_EQ(virus.value(QStringLiteral("startedAt")).toInt(), 60);
    EXPECT_EQ(virus.value(QStringLiteral("finishedAt")).toInt(), 50);
    // The duration would be 50 - 60 = -10, so it is left out, while both times are still reported.
    EXPECT_FALSE(virus.contains(QStringLiteral("durationSeconds")));

    const QJsonObject crypto = stepOf(steps, QStringLiteral("crypto"));
    // The internal code is withheld, and because the step failed without a stored message, the
    // generic failure text takes its place.
    EXPECT_FALSE(crypto.contains(QStringLiteral("reasonCode")));
    EXPECT_EQ(crypto.value(QStringLiteral("message")).toString(), QString::fromUtf8(kSecurityGenericFailureText));
    EXPECT_FALSE(crypto.contains(QStringLiteral("startedAt")));
    EXPECT_EQ(crypto.value(QStringLiteral("finishedAt")).toInt(), 50);
    // Once a message is stored it is preferred to the generic text. The virus row above differs,
    // since its old status forces a fixed text.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET message='加密服务稍后重试' "
                                  "WHERE step_key='crypto'")),
              QString());
    EXPECT_EQ(stepOf(pipeline().persistedSteps(taskPk, filePk), QStringLiteral("crypto"))
                  .value(QStringLiteral("message"))
                  .toString(),
              QStringLiteral("加密服务稍后重试"));

    const QJsonObject transfer = stepOf(steps, QStringLiteral("transfer"));
    // The waiting code is not passed on, and no failure text is added because the step has not
    // failed.
    EXPECT_FALSE(transfer.contains(QStringLiteral("reasonCode")));
    EXPECT_FALSE(transfer.contains(QStringLiteral("message")));
    EXPECT_FALSE(transfer.contains(QStringLiteral("details")));
    // The test stores no updated_at for this row, so 1000 is the default that a new fact row gets.
    EXPECT_EQ(transfer.value(QStringLiteral("updatedAt")).toInt(), 1000);

    const QJsonObject hash = stepOf(steps, QStringLiteral("hash"));
    // Both times are present and in order, which gives 50 - 10 = 40.
    EXPECT_EQ(hash.value(QStringLiteral("durationSeconds")).toInt(), 40);
    EXPECT_EQ(hash.value(QStringLiteral("details")).toObject().value(QStringLiteral("algorithm")).toString(),
              QStringLiteral("sha256"));
    EXPECT_EQ(hash.value(QStringLiteral("message")).toString(), QString());

    // Details without scanStatus fall back to canonicalResult.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET details_json='{\"canonicalResult\":\"disabled\"}' "
                                  "WHERE step_key='virus'")),
              QString());
    // The stored canonicalResult goes through the same mapping as a scan status, so disabled comes
    // out as skipped.
    EXPECT_EQ(stepOf(pipeline().persistedSteps(taskPk, filePk), QStringLiteral("virus"))
                  .value(QStringLiteral("scanStatus"))
                  .toString(),
              QStringLiteral("skipped"));
}

TEST(PublicSecurityStep, CarriesNoProviderDetailsStoredMessageOrScanIds)
{
    // The pointer is dereferenced at once, so the key has to be in the step table.
    const SecurityStepDefinition& virus = *findSecurityStep(QStringLiteral("virus"));
    // An empty step is valid input and yields just the four descriptive keys of the definition,
    // with no status.
    EXPECT_EQ(publicSecurityStep(virus, {}).keys(),
              (QStringList{QStringLiteral("activeText"), QStringLiteral("doneText"), QStringLiteral("key"),
                           QStringLiteral("label")}));
    // Contains private fields next to public ones, plus two values that count as unset: a finish
    // time of 0 and a nonBlocking of false.
    const QJsonObject full{{QStringLiteral("status"), QStringLiteral("done")},
                           {QStringLiteral("reasonCode"), QStringLiteral("virus_scan_clean")},
                           {QStringLiteral("message"), QStringLiteral("stored text")},
                           {QStringLiteral("provider"), QStringLiteral("clamav")},
                           {QStringLiteral("details"), QJsonObject{{QStringLiteral("a"), 1}}},
                           {QStringLiteral("scanId"), 5},
                           {QStringLiteral("reusedFromScanId"), 4},
                           {QStringLiteral("scanStatus"), QStringLiteral(" CLEAN")},
                           {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                           {QStringLiteral("startedAt"), 10},
                           {QStringLiteral("finishedAt"), 0},
                           {QStringLiteral("nonBlocking"), false}};
    const QJsonObject out = publicSecurityStep(virus, full);
    // The first four are withheld as private. finishedAt and nonBlocking are missing because of
    // their values, 0 and false, as startedAt with 10 is kept below.
    for (const char* absent : {"provider", "details", "scanId", "reusedFromScanId", "finishedAt", "nonBlocking"})
        EXPECT_FALSE(out.contains(QLatin1String(absent))) << absent;
    // The text is chosen from the public reason code, so "stored text" never reaches the output.
    EXPECT_EQ(out.value(QStringLiteral("message")).toString(), QStringLiteral("病毒查杀完成，未发现风险"));
    EXPECT_EQ(out.value(QStringLiteral("scanStatus")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(out.value(QStringLiteral("canonicalResult")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(out.value(QStringLiteral("publicReasonCode")).toString(), QStringLiteral("virus_scan_clean"));
    EXPECT_EQ(out.value(QStringLiteral("startedAt")).toInt(), 10);

    // Same step with a scan status and codes outside the public sets. They are left out rather
    // than passed through, and the failed status then selects the generic text.
    QJsonObject odd = full;
    odd.insert(QStringLiteral("scanStatus"), QStringLiteral("quarantined"));
    odd.insert(QStringLiteral("publicReasonCode"), QStringLiteral("clamav_connect_failed"));
    odd.insert(QStringLiteral("reasonCode"), QStringLiteral("clamav_connect_failed"));
    odd.insert(QStringLiteral("status"), QStringLiteral("failed"));
    const QJsonObject refused = publicSecurityStep(virus, odd);
    for (const char* absent : {"scanStatus", "canonicalResult", "publicReasonCode", "reasonCode"})
        EXPECT_FALSE(refused.contains(QLatin1String(absent))) << absent;
    EXPECT_EQ(refused.value(QStringLiteral("message")).toString(), QString::fromUtf8(kSecurityGenericFailureText));
    // Scan fields belong to the virus step only.
    EXPECT_FALSE(publicSecurityStep(*findSecurityStep(QStringLiteral("hash")), full).contains(QStringLiteral("scanStatus")));
}

// One row of the merge table: status and time of the stored step, status and time of the archive
// record, then the expected decision. The rows are filled by position, so the order of the fields
// matters.
struct MergeCase {
    const char* persisted;
    qint64 persistedAt;
    const char* record;
    qint64 recordAt;
    ArchiveMerge outcome;
};

// The rule takes only statuses and times, so this fixture stays apart from SecuritySummaryTest and
// sets up no database.
class ArchiveMergeRule : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ArchiveMergeRule, DecidesBetweenThePersistedStepAndTheArchiveRecord)
{
    const MergeCase& c = GetParam();
    // The enum values are cast to int so that a mismatch prints as a readable number.
    EXPECT_EQ(int(archiveMergeRule(QString::fromLatin1(c.persisted), c.persistedAt, QString::fromLatin1(c.record),
                                   c.recordAt)),
              int(c.outcome));
}

// Negative times count as 0. In the row active at -4 against done at 0 the two are therefore tied
// and the result is KeepPersistedInvalid, whereas comparing the raw numbers would make the record
// newer and take it. KeepPersistedInvalid marks a contradiction, while KeepPersisted means the
// stored step simply wins.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveMergeRule,
    ::testing::Values(
        // Either status not canonical.
        MergeCase{"pending", 100, "done", 200, ArchiveMerge::KeepPersistedInvalid},
        MergeCase{"done", 100, "Done", 200, ArchiveMerge::KeepPersistedInvalid},
        // Same status: the newer wins, a tie goes to the record.
        MergeCase{"active", 200, "active", 100, ArchiveMerge::KeepPersisted},
        MergeCase{"active", 100, "active", 100, ArchiveMerge::TakeRecord},
        MergeCase{"done", 5, "done", -3, ArchiveMerge::KeepPersisted},
        MergeCase{"done", -5, "done", -3, ArchiveMerge::TakeRecord},
        // A record that moves a started or finished step back.
        MergeCase{"active", 100, "waiting", 200, ArchiveMerge::KeepPersistedInvalid},
        MergeCase{"done", 100, "active", 200, ArchiveMerge::KeepPersistedInvalid},
        MergeCase{"failed", 100, "active", 200, ArchiveMerge::KeepPersistedInvalid},
        // An older record.
        MergeCase{"waiting", 200, "done", 100, ArchiveMerge::KeepPersisted},
        MergeCase{"active", 200, "done", -1, ArchiveMerge::KeepPersisted},
        // A record no newer than a step it does not advance.
        MergeCase{"done", 100, "failed", 100, ArchiveMerge::KeepPersistedInvalid},
        MergeCase{"active", -4, "done", 0, ArchiveMerge::KeepPersistedInvalid},
        // ... unless the step was only waiting.
        MergeCase{"waiting", 100, "active", 100, ArchiveMerge::TakeRecord},
        MergeCase{"waiting", 100, "failed", 100, ArchiveMerge::TakeRecord},
        // A newer record that moves the step on.
        MergeCase{"waiting", 100, "done", 200, ArchiveMerge::TakeRecord},
        MergeCase{"active", 100, "done", 200, ArchiveMerge::TakeRecord},
        MergeCase{"done", 100, "failed", 200, ArchiveMerge::TakeRecord}));

TEST_F(SecuritySummaryTest, AllStagesDoneMakeAReadyDoneSummary)
{
    plannedFile();
    // No archive record exists here, so the archive stage rests on its stored fact alone.
    setAll(QStringLiteral("done"));
    const QJsonObject s = summary();
    EXPECT_TRUE(s.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(s.value(QStringLiteral("message")).toString(), QStringLiteral("全部适用安全处理阶段已完成"));
    EXPECT_EQ(s.value(QStringLiteral("completedStageCount")).toInt(), 7);
    EXPECT_EQ(s.value(QStringLiteral("totalStageCount")).toInt(), 7);
    // Comparing QJsonValue objects also checks the type: filePk has to be a string, not a number,
    // and completeText has to be present as "", because a missing key would be undefined.
    EXPECT_EQ(s.value(QStringLiteral("filePk")), QJsonValue(QString::number(filePk)));
    EXPECT_EQ(s.value(QStringLiteral("completeText")), QJsonValue(QString()));
    EXPECT_TRUE(s.value(QStringLiteral("includeTransfer")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("source")).toString(), QStringLiteral("file_frozen_plan"));
    EXPECT_EQ(s.value(QStringLiteral("planVersion")).toInt(), 2);
    // The reason code appears only when a summary is not ready, so its absence is part of the
    // ready form.
    EXPECT_FALSE(s.contains(QStringLiteral("readinessReasonCode")));
    const QJsonArray steps = s.value(QStringLiteral("steps")).toArray();
    ASSERT_EQ(steps.size(), 7);
    // Steps are ordered by ordinal, which starts at 1, so index 6 holds ordinal 7.
    const QJsonObject archive = steps[6].toObject();
    EXPECT_EQ(archive.value(QStringLiteral("ordinal")).toInt(), 7);
    EXPECT_EQ(archive.value(QStringLiteral("dependencies")).toArray(), QJsonArray{QStringLiteral("ledger")});
    EXPECT_EQ(archive.value(QStringLiteral("planVersion")), QJsonValue(2));
    // Plan version and epoch are repeated in the step and have to agree with the summary's own
    // values.
    EXPECT_EQ(archive.value(QStringLiteral("configurationEpoch")), s.value(QStringLiteral("configurationEpoch")));
    for (const QJsonValue& v : steps) {
        for (const char* absent : {"provider", "details", "scanId", "reusedFromScanId"})
            EXPECT_FALSE(v.toObject().contains(QLatin1String(absent))) << absent;
    }
}

// Stages not listed in facts keep the waiting status they got from plannedFile. An empty reason is
// stored as NULL by setFact.
struct OverallCase {
    const char* name;
    std::vector<std::array<const char*, 3>> facts;  // step, status, reason
    const char* status;
    const char* message;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SecuritySummaryTest.
class OverallStatus : public SecuritySummaryTest, public ::testing::WithParamInterface<OverallCase> {};

// A failed stage outranks an active one. With hash failed and crypto active the summary is failed
// and carries the text of hash. Without a failure an active stage gives processing, otherwise
// unfinished stages give waiting.
TEST_P(OverallStatus, FollowsTheFirstFailedThenActiveStage)
{
    plannedFile();
    for (const auto& [step, status, reason] : GetParam().facts)
        setFact(QString::fromLatin1(step), QString::fromLatin1(status), QString::fromLatin1(reason));
    const QJsonObject s = summary();
    // Ready means that plan and facts fit together, not that the work is finished: the AllWaiting
    // case is ready too. The summary is printed on failure to show which check refused it.
    ASSERT_TRUE(s.value(QStringLiteral("ready")).toBool()) << compactText(s).toStdString();
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QString::fromLatin1(GetParam().status));
    // The messages are not ASCII and need fromUtf8. Reading them as Latin-1 would garble them.
    EXPECT_EQ(s.value(QStringLiteral("message")).toString(), QString::fromUtf8(GetParam().message));
}

// clamav_scan_started and download_chmod_failed have no public text, so the first case shows the
// active text of the virus stage and the second the generic failure text. The function at the end
// names the tests, so each name must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, OverallStatus,
    ::testing::Values(
        OverallCase{"AllWaiting", {}, "waiting", "等待后续安全处理"},
        OverallCase{"SomeDone", {{"transfer", "done", ""}, {"hash", "done", "hash_verified"}}, "waiting",
                    "等待后续安全处理"},
        OverallCase{"VirusActiveWithoutCode", {{"transfer", "done", ""}, {"virus", "active", "clamav_scan_started"}},
                    "processing", "正在扫描威胁特征"},
        OverallCase{"ActiveWithPublicCode", {{"crypto", "active", "crypto_started"}}, "processing",
                    "正在执行量子加密"},
        OverallCase{"HashMismatchBeforeALaterActiveStage",
                    {{"hash", "failed", "hash_mismatch"}, {"crypto", "active", ""}}, "failed",
                    "文件完整性校验失败，哈希不一致"},
        OverallCase{"FailedWithoutPublicCode", {{"integrity", "failed", "download_chmod_failed"}}, "failed",
                    "处理未完成，请稍后重试或联系管理员"}),
    [](const ::testing::TestParamInfo<OverallCase>& info) { return std::string(info.param.name); });

TEST_F(SecuritySummaryTest, BrokenPlansAndMissingFactsAreNotReady)
{
    plannedFile();
    // The plan stays complete and just one fact is gone, which separates a missing fact from a
    // broken plan.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM task_security_processing WHERE step_key='crypto'")), QString());
    QJsonObject s = summary();
    EXPECT_FALSE(s.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_fact_missing"));
    // A summary that is not ready still lists its stages but has no overall status.
    EXPECT_EQ(s.value(QStringLiteral("steps")).toArray().size(), 7);
    EXPECT_FALSE(s.contains(QStringLiteral("status")));
    // Index 3 is crypto, the stage without a fact. Its keys are activeText, doneText, key and
    // label from the definition, plus ordinal, dependencies, planVersion and configurationEpoch
    // from the plan: 4 + 4 = 8.
    EXPECT_EQ(s.value(QStringLiteral("steps")).toArray()[3].toObject().keys().size(), 8);  // labels and plan keys

    // Each entry breaks one rule of a frozen plan. The swap of the first two stages passes through
    // negative ordinals, so that a new number cannot meet one still in use: 1 becomes -1 and then
    // 2, while 2 becomes -2 and then 1.
    const std::vector<const char*> breakages{
        "UPDATE file_security_processing_plan_stage SET ordinal=10 WHERE step_key='virus'",
        "UPDATE file_security_processing_plan_stage SET ordinal=-ordinal; "
        "UPDATE file_security_processing_plan_stage SET ordinal=CASE -ordinal WHEN 1 THEN 2 WHEN 2 THEN 1 "
        "ELSE -ordinal END",
        "UPDATE file_security_processing_plan_stage SET dependencies_json='[]' WHERE step_key='integrity'",
        "UPDATE file_security_processing_plan_stage SET dependencies_json='{}' WHERE step_key='transfer'",
        "UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='hash'",
        "UPDATE file_security_processing_plan SET configuration_epoch='  '",
        "DELETE FROM file_security_processing_plan_stage WHERE step_key='ledger'",
    };
    for (const char* sql : breakages) {
        // Each breakage is rolled back so that the next one starts from the intact plan. The
        // summary has to be read before the rollback.
        begin();
        // Statements are run one at a time, so the text is split at semicolons. A breakage must
        // not contain one inside a string literal.
        for (const QString& part : QString::fromLatin1(sql).split(';', Qt::SkipEmptyParts))
            ASSERT_EQ(exec(part), QString()) << part.toStdString();
        s = summary();
        rollback();
        // The crypto fact is still missing at this point, so this also shows that an invalid plan
        // is reported ahead of a missing fact.
        EXPECT_EQ(s.value(QStringLiteral("readinessReasonCode")).toString(),
                  QStringLiteral("security_processing_plan_invalid"))
            << sql;
        EXPECT_FALSE(s.value(QStringLiteral("steps")).toArray().isEmpty()) << sql;
    }

    ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_security_processing_plan")), QString());
    s = summary();
    EXPECT_EQ(s.value(QStringLiteral("source")).toString(), QStringLiteral("missing_file_plan"));
    EXPECT_EQ(s.value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_plan_missing"));
    EXPECT_FALSE(s.value(QStringLiteral("includeTransfer")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("filePk")), QJsonValue(QString::number(filePk)));
    // The exact size keeps this reduced form fixed. A key added to the summary of a file without a
    // plan has to be counted here.
    EXPECT_EQ(s.size(), 7);
}

TEST_F(SecuritySummaryTest, ArchiveRecordStandsInForOrUpdatesTheArchiveStage)
{
    plannedFile();
    for (const char* step : {"transfer", "hash", "virus", "crypto", "integrity", "ledger"})
        setFact(QString::fromLatin1(step), QStringLiteral("done"));
    setFact(QStringLiteral("archive"), QStringLiteral("waiting"));  // updated at 50
    // A captured record counts as waiting, the same status as the stored fact. Its time of 950 is
    // later than 50, so the record wins and supplies the reason, the nonBlocking flag and the
    // capture time, which the fact does not have.
    const qint64 record = addArchiveRecord(taskPk, filePk, QStringLiteral("captured"),
                                           {{QStringLiteral("captured_at"), 900}, {QStringLiteral("updated_at"), 950}});
    QJsonObject s = summary();
    QJsonObject archive = s.value(QStringLiteral("steps")).toArray()[6].toObject();
    EXPECT_EQ(archive.value(QStringLiteral("status")).toString(), QStringLiteral("waiting"));
    EXPECT_EQ(archive.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("archive_waiting_for_approval"));
    EXPECT_TRUE(archive.value(QStringLiteral("nonBlocking")).toBool());
    EXPECT_EQ(archive.value(QStringLiteral("sourceCapturedAt")).toInt(), 900);
    // A stage marked nonBlocking still counts here: six stages are done, yet the summary stays
    // waiting until the archive is finished.
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("waiting"));
    EXPECT_EQ(s.value(QStringLiteral("message")).toString(), QStringLiteral("等待后续安全处理"));

    // The record now moves the stage from waiting to done at a later time, so it is taken. The
    // duration runs from archive_started_at to archived_at: 990 - 960 = 30.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET status='success', archive_started_at=960, "
                                  "archived_at=990, updated_at=990 WHERE id=?"),
                   {record}),
              QString());
    s = summary();
    archive = s.value(QStringLiteral("steps")).toArray()[6].toObject();
    EXPECT_EQ(archive.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(archive.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("archive_success"));
    EXPECT_EQ(archive.value(QStringLiteral("durationSeconds")).toInt(), 30);
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("done"));

    // A persisted done step against a record that runs again.
    setFact(QStringLiteral("archive"), QStringLiteral("done"), QString(), 2000);
    // The record's time, 990, is older than the stored 2000, yet the result is invalid instead of
    // the stored step quietly winning. A step back is refused before the times are compared.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET status='running' WHERE id=?"), {record}), QString());
    EXPECT_EQ(summary().value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_fact_invalid"));

    // An unmapped record status, even for a file whose archive stage does not apply.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET status='deleted' WHERE id=?"), {record}), QString());
    EXPECT_EQ(summary().value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_fact_invalid"));
    // The dependencies are cleared together with the flag to keep the plan valid, so the refusal
    // below can only come from the record.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0, dependencies_json='[]' "
                                  "WHERE step_key='archive'")),
              QString());
    EXPECT_EQ(summary().value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_fact_invalid"));
    // With the record gone the same plan is ready. The archive fact is still stored but no longer
    // counts, which leaves 7 - 1 = 6 stages.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_archive_record")), QString());
    s = summary();
    EXPECT_TRUE(s.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("totalStageCount")).toInt(), 6);
}

TEST_F(SecuritySummaryTest, ArchiveRecordWithoutPersistedStepBecomesTheStep)
{
    plannedFile();
    // With neither a fact nor a record the stage has no source at all, and the summary reports the
    // missing fact.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM task_security_processing WHERE step_key='archive'")), QString());
    EXPECT_EQ(summary().value(QStringLiteral("readinessReasonCode")).toString(),
              QStringLiteral("security_processing_fact_missing"));
    // There is no stored step to merge with, so the record alone supplies the stage. Queued counts
    // as active, which makes the summary processing although the other six stages are waiting.
    addArchiveRecord(taskPk, filePk, QStringLiteral("queued"), {{QStringLiteral("archive_started_at"), 5}});
    const QJsonObject s = summary();
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("processing"));
    EXPECT_EQ(s.value(QStringLiteral("message")).toString(), QStringLiteral("全链路日志归档已进入后台队列"));
    const QJsonObject archive = s.value(QStringLiteral("steps")).toArray()[6].toObject();
    // The start time comes from archive_started_at of the record.
    EXPECT_EQ(archive.value(QStringLiteral("startedAt")).toInt(), 5);
    // The flag is left out when it does not apply, unlike for the captured record that waits for
    // approval.
    EXPECT_FALSE(archive.contains(QStringLiteral("nonBlocking")));
}

}  // namespace
