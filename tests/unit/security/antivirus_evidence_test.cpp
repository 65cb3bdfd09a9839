// Scan evidence and the access checks: which record decides, identity and shared-content rules, completion with
// terminal conflicts, the decision table and settledness.
#include "security/vyrn_antivirus.h"
#include "security/vyrn_antivirus_task_scan.h"
#include "security_fixture.h"

#include <QJsonDocument>

namespace {

// Drives the antivirus access checks against rows written straight into antivirus_scan_record, and
// pins which row decides, what error and status the caller gets, and when a verdict counts as
// settled. Test bodies write rows through record(), where a shared counter makes each later
// default row newer, and then ask about a task file, a library file, a storage key or an approval
// material. checkFile() puts one question three ways, with evidence, without it and through the
// task-wide read, and expects them to agree. The closing table feeds isScanEvidenceSettled
// hand-made evidence and needs no database.
const QString kSha = QStringLiteral("cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc");

class AntivirusEvidenceTest : public SecurityTest {
protected:
    // Builds a new service for each call, so nothing held in a service object carries over from
    // one check to the next; what the checks share is the database.
    VyrnAntivirusService av() const { return VyrnAntivirusService(config_, db_); }

    void SetUp() override
    {
        SecurityTest::SetUp();
        taskPk = addTask();
        // The file's client hash equals the default hash in record(), so a default record
        // describes the very content this file claims to hold.
        filePk = addFile(taskPk, {{QStringLiteral("sha256_client"), kSha}});
    }

    // A finished record of the fixture's file; fields override the defaults.
    qint64 record(const QVariantMap& fields = {}, qint64 forFile = 0)
    {
        // Zero stands for the fixture's own file, so a caller passes an id only for a sibling or
        // for a file of another task.
        const qint64 file = forFile ? forFile : filePk;
        // The defaults form a record that passes: target id, file_pk and task_pk all name the same
        // file, and the engine, signature and database time are filled in. The task is looked up
        // from the file's row rather than taken from taskPk, so a record for a file of another
        // task still has a consistent identity. Default update times follow insertion order: the
        // first record of a test gets 2001, the next 2002.
        QVariantMap f{{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("target_type"), QStringLiteral("task_file")},
                      {QStringLiteral("target_id"), QString::number(file)},
                      {QStringLiteral("task_pk"), value(QStringLiteral("SELECT task_pk FROM task_file WHERE id=?"), {file})},
                      {QStringLiteral("file_pk"), file},
                      {QStringLiteral("storage_key"), QStringLiteral("key-1")},
                      {QStringLiteral("file_size"), 10},
                      {QStringLiteral("sha256"), kSha},
                      {QStringLiteral("status"), QStringLiteral("clean")},
                      {QStringLiteral("reason_code"), QStringLiteral("virus_scan_clean")},
                      {QStringLiteral("engine_version"), QStringLiteral("1.4.6")},
                      {QStringLiteral("signature_version"), QStringLiteral("4242")},
                      {QStringLiteral("signature_db_updated_at"), 1700000000},
                      {QStringLiteral("policy_fingerprint"), QStringLiteral("epoch-1")},
                      {QStringLiteral("executor_node_id"), QStringLiteral("node-a")},
                      {QStringLiteral("updated_at"), 2000 + (++stamp_)}};
        // Overrides go in last and replace a default of the same key. A null QVariant therefore
        // stores NULL in that column instead of leaving the default in place.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        // The returned row id is what the evidence reports as scanId, which lets a test prove
        // which record decided.
        return insert(QStringLiteral("antivirus_scan_record"), f);
    }

    struct Check {
        bool allowed = false;
        QString err;
        int status = 0;
        QJsonObject evidence;
    };
    // Asks for the decision on a file and cross-checks it before returning, so every test that
    // uses this helper also covers the call without evidence and the task-wide read. Zero again
    // means the fixture's file.
    Check checkFile(qint64 file = 0)
    {
        Check c;
        // Starts at the value the tests expect on a pass, so a status other than 200 afterwards
        // was set by the check.
        c.status = 200;
        c.allowed = av().checkTaskFileScanAllowed(file ? file : filePk, &c.err, &c.status, &c.evidence);
        // Without a caller for the evidence the check reads only what it decides on: the same decision.
        QString leanErr;
        int leanStatus = 200;
        EXPECT_EQ(av().checkTaskFileScanAllowed(file ? file : filePk, &leanErr, &leanStatus), c.allowed);
        EXPECT_EQ(leanErr, c.err);
        EXPECT_EQ(leanStatus, c.status);
        // The task-wide read never lets through a file the check refuses.
        QSet<qint64> passing;
        // The task comes from the file's own row, because some tests check files that live outside
        // the fixture's task.
        const qint64 task =
            value(QStringLiteral("SELECT task_pk FROM task_file WHERE id=?"), {file ? file : filePk}).toLongLong();
        EXPECT_TRUE(taskFilesPassingOwnScan(db_, task, &passing));
        // The implication runs one way only. A file in the set must be allowed, but an allowed
        // file may be absent: a skip under a frozen plan or a scan lent by a sibling is accepted
        // by the single check without being the file's own clean scan.
        if (passing.contains(file ? file : filePk)) {
            EXPECT_TRUE(c.allowed && c.status == 200) << c.err.toStdString();
        }
        return c;
    }

    // Shares the counter with record() to keep object ids distinct. Taking a number here only
    // leaves a gap in the later update times, which matter by their order and not by their values.
    qint64 contentObject()
    {
        return insert(QStringLiteral("content_object"), {{QStringLiteral("object_id"), QStringLiteral("CO%1").arg(++stamp_)},
                                                         {QStringLiteral("origin_kind"), QStringLiteral("task_file")},
                                                         {QStringLiteral("origin_key"), QStringLiteral("k")}});
    }

    qint64 taskPk = 0;
    qint64 filePk = 0;
    // Only ever rises within a test. If it were reset between two records, the later one could
    // stop being the newest and another row would decide.
    int stamp_ = 0;
};

// Each row of the table becomes the file's only record, so the outcome follows from its fields
// alone. Status outranks the reason code: the pending row keeps the default virus_scan_clean
// reason and is still refused. Infected answers 403, the other refusals 409. A skip passes only
// when the details say policyApplicable is false and name one of two sources; leaving
// policyApplicable out is not the same as false.
TEST_F(AntivirusEvidenceTest, DecisionOfTheNewestOwnRecord)
{
    // record fields, allowed, err, status
    const std::vector<std::tuple<const char*, QVariantMap, bool, QString, int>> cases{
        {"clean with versions", {}, true, "", 200},
        {"clean without database time", {{"signature_db_updated_at", QVariant()}}, false, "virus_scan_error", 409},
        {"clean without engine", {{"engine_version", QStringLiteral(" ")}}, false, "virus_scan_error", 409},
        {"infected",
         {{"status", "infected"}, {"reason_code", "virus_signature_detected"}, {"safe_user_reason", "virus_scan_blocked"}},
         false, "virus_scan_blocked", 403},
        {"infected without stored reason", {{"status", "infected"}, {"reason_code", QVariant()}}, false,
         "virus_scan_blocked", 403},
        {"timeout", {{"status", "timeout"}, {"reason_code", "clamav_response_timeout"}}, false, "virus_scan_timeout", 409},
        {"pending", {{"status", "pending"}}, false, "virus_scan_error", 409},
        {"pre-scan",
         {{"status", "error"}, {"reason_code", "virus_scan_pre_scan_content_unavailable"}}, false,
         "virus_scan_pre_scan_content_unavailable", 409},
        {"stored reason wins", {{"status", "unavailable"}, {"safe_user_reason", "custom_reason"}}, false, "custom_reason",
         409},
        {"skipped under a frozen plan",
         {{"status", "skipped"},
          {"details_json", R"({"policyFrozen":true,"policyApplicable":false,"policySource":"file_security_processing_plan"})"}},
         true, "", 200},
        {"skipped at material creation",
         {{"status", "skipped"},
          {"details_json", R"({"policyFrozen":true,"policyApplicable":false,"policySource":"approval_material_creation"})"}},
         true, "", 200},
        {"skipped from elsewhere",
         {{"status", "skipped"},
          {"details_json", R"({"policyFrozen":true,"policyApplicable":false,"policySource":"operator"})"}},
         false, "virus_scan_skipped", 409},
        {"skipped without applicability",
         {{"status", "skipped"},
          {"details_json", R"({"policyFrozen":true,"policySource":"file_security_processing_plan"})"}},
         false, "virus_scan_skipped", 409}};
    for (const auto& [what, fields, allowed, err, status] : cases) {
        // Without this the earlier rows would stay as history, and an infected one with the same
        // hash would turn a later clean case into a terminal conflict.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record")), QString());
        record(fields);
        const Check c = checkFile();
        EXPECT_EQ(c.allowed, allowed) << what;
        EXPECT_EQ(c.err, err) << what;
        EXPECT_EQ(c.status, status) << what;
        // A decision backed by a record returns the wide evidence object whether it allows or
        // refuses; with no record at all the object has just 5 members.
        EXPECT_EQ(c.evidence.size() >= 36, true) << what;
    }
}

// All cases are files of one task and share one hash, and they are read in a single call. The
// clean files must pass although other files in the task carry infected records of that same hash,
// so a conflict counts only within a file's own records.
TEST_F(AntivirusEvidenceTest, TaskWideReadPassesExactlyTheFilesWithTheirOwnCleanScan)
{
    // file fields, records (oldest first), passes at once
    struct Case {
        const char* what;
        std::vector<QVariantMap> records;
        bool passes;
    };
    // In the records column, a list holding one empty map means one record with all defaults,
    // while an empty list means no record. The skipped case is refused here although the single
    // check allows it, since this read accepts nothing but a clean scan.
    const std::vector<Case> cases{
        {"clean with versions", {{}}, true},
        {"clean over an older infected one of other content",
         {{{"status", "infected"}, {"sha256", QVariant()}}, {}},
         true},
        {"nothing recorded", {}, false},
        {"infected", {{{"status", "infected"}}}, false},
        {"clean without signature version", {{{"signature_version", QStringLiteral(" ")}}}, false},
        {"clean without database time", {{{"signature_db_updated_at", 0}}}, false},
        {"newest is pending", {{}, {{"status", "pending"}}}, false},
        {"opposite verdict on the same content", {{{"status", "infected"}}, {}}, false},
        {"a record of another file's target", {{{"target_id", "999"}}, {}}, false},
        {"skipped under a frozen plan",
         {{{"status", "skipped"},
           {"details_json",
            R"({"policyFrozen":true,"policyApplicable":false,"policySource":"file_security_processing_plan"})"}}},
         false}};
    const qint64 task = addTask();
    std::vector<qint64> files;
    // Every file gets its records before the read below, so a mix-up between files would show as a
    // wrong entry in the set.
    for (const Case& c : cases) {
        const qint64 file = addFile(task, {{QStringLiteral("sha256_client"), kSha}});
        files.push_back(file);
        for (const QVariantMap& fields : c.records)
            record(fields, file);
    }
    QSet<qint64> passing;
    QString err;
    ASSERT_TRUE(taskFilesPassingOwnScan(db_, task, &passing, &err)) << err.toStdString();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(passing.contains(files[i]), cases[i].passes) << cases[i].what;
        // Only the passing cases go through the single check; for the others the two may rightly
        // differ, as with the skipped file.
        if (cases[i].passes) {
            EXPECT_TRUE(checkFile(files[i]).allowed) << cases[i].what;
        }
    }
    // The size catches ids that belong to no case, which the lookups by file id above would miss.
    EXPECT_EQ(passing.size(), 2);
    // Files of other tasks are never among them, and a failed read passes nothing.
    EXPECT_TRUE(taskFilesPassingOwnScan(db_, taskPk, &passing));
    EXPECT_TRUE(passing.isEmpty());
    // Renaming a column the read depends on makes the query itself fail, which must be told apart
    // from a read that finds nothing.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE antivirus_scan_record RENAME COLUMN engine_version TO engine")),
              QString());
    // Plants an id so that the emptiness expected after the failure shows the set was cleared; it
    // was already empty from the call before.
    passing.insert(files[0]);
    EXPECT_FALSE(taskFilesPassingOwnScan(db_, task, &passing, &err));
    EXPECT_TRUE(passing.isEmpty());
    EXPECT_TRUE(err.startsWith(QStringLiteral("antivirus_scan_identity_lookup_failed:"))) << err.toStdString();
}

TEST_F(AntivirusEvidenceTest, NothingRecordedIsUnscannedAndUnsettled)
{
    const Check c = checkFile();
    EXPECT_FALSE(c.allowed);
    EXPECT_EQ(c.err, QStringLiteral("history_unscanned"));
    EXPECT_EQ(c.status, 409);
    EXPECT_EQ(c.evidence.value(QStringLiteral("adminReasonCode")).toString(), QStringLiteral("missing_scan_evidence"));
    // This is the short form of the evidence, given when there is no record to describe.
    EXPECT_EQ(c.evidence.size(), 5);
    // Unsettled although refused: a missing scan is not a final answer about the file.
    EXPECT_FALSE(isScanEvidenceSettled(c.evidence));
}

// Each foreign row keeps the file's file_pk but disagrees in tenant, task or target. One such row
// anywhere in the history is enough to refuse, even when it is neither the newest nor a bad
// verdict.
TEST_F(AntivirusEvidenceTest, ForeignRecordsOnTheFileBreakItsIdentity)
{
    const qint64 otherTask = addTask();
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-x")},
                                                                     {QStringLiteral("name"), QStringLiteral("X")}});
    const std::vector<std::pair<const char*, QVariantMap>> foreign{
        {"another tenant", {{"tenant_id", otherTenant}, {"corp_id", "corp-x"}}},
        {"no tenant", {{"tenant_id", QVariant()}}},
        {"another task", {{"task_pk", otherTask}}},
        {"another file's target", {{"target_id", "999"}}},
        {"library target of a user task", {{"target_type", "library_file"}, {"target_id", "F000001"}}}};
    for (const auto& [what, fields] : foreign) {
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record")), QString());
        // Own clean records stand on both sides of the foreign one, so neither being the oldest
        // nor being the newest explains the refusal.
        record();
        record(fields);
        record();  // the newest record is clean and the file's own
        const Check c = checkFile();
        EXPECT_FALSE(c.allowed) << what;
        EXPECT_EQ(c.err, QStringLiteral("virus_scan_error")) << what;
        EXPECT_EQ(c.status, 409) << what;
        EXPECT_TRUE(c.evidence.value(QStringLiteral("evidence")).toObject().value(QStringLiteral("identityConflict")).toBool())
            << what;
        EXPECT_EQ(c.evidence.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("virus_scan_identity_conflict"));
    }
}

// The newest record is clean, yet an older infected verdict on the same hash from the same node
// blocks it. The evidence still points at the clean record and adds the earlier status to its
// facts.
TEST_F(AntivirusEvidenceTest, OppositeVerdictOnIdenticalContentIsATerminalConflict)
{
    // The upper-case hash proves that content is compared without regard to case; a plain text
    // comparison would miss the conflict and allow the file.
    record({{"status", "infected"}, {"sha256", kSha.toUpper()}});
    const qint64 clean = record();
    Check c = checkFile();
    EXPECT_FALSE(c.allowed);
    EXPECT_EQ(c.status, 409);
    EXPECT_EQ(c.err, QStringLiteral("virus_scan_error"));
    EXPECT_EQ(c.evidence.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("virus_scan_terminal_conflict"));
    EXPECT_EQ(c.evidence.value(QStringLiteral("scanId")).toInteger(), clean);
    const QJsonObject facts = c.evidence.value(QStringLiteral("evidence")).toObject();
    EXPECT_EQ(facts.value(QStringLiteral("previousStatus")).toString(), QStringLiteral("infected"));
    EXPECT_EQ(facts.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("clean"));
    // Settled, unlike a missing scan: both verdicts are in, even though the reported error is the
    // general virus_scan_error.
    EXPECT_TRUE(isScanEvidenceSettled(c.evidence));

    // Without a content hash there is nothing to conflict with; another node's verdict never conflicts.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record")), QString());
    record({{"status", "infected"}, {"sha256", QVariant()}});
    // Both hashes are null, so they do not count as equal content, and the newer clean record
    // decides alone.
    record({{"sha256", QVariant()}});
    EXPECT_TRUE(checkFile().allowed);
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record")), QString());
    record({{"status", "infected"}, {"executor_node_id", "node-b"}});
    record();
    EXPECT_TRUE(checkFile().allowed);
}

// Both records carry time 5000, so only the id can order them. The hashes are null to keep the
// older infected row from raising a conflict, which would hide which record was picked.
TEST_F(AntivirusEvidenceTest, EqualUpdateTimesAreBrokenByTheLargerId)
{
    record({{"updated_at", 5000}, {"status", "infected"}, {"sha256", QVariant()}});
    const qint64 later = record({{"updated_at", 5000}, {"sha256", QVariant()}});
    const Check c = checkFile();
    EXPECT_TRUE(c.allowed);
    EXPECT_EQ(c.evidence.value(QStringLiteral("scanId")).toInteger(), later);
}

// The file has no record of its own; its scan can only come from another file with the same
// content object. The sibling's records are added one at a time: right epoch but another node,
// right node but another epoch, then both right, and only the last one is lent.
TEST_F(AntivirusEvidenceTest, SiblingOfTheSameContentLendsItsScanOnlyFromThisNodeAndEpoch)
{
    const qint64 content = contentObject();
    qint64 task = 0, file = 0;
    frozenFile(&task, &file);
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET content_object_id=?, sha256_client=? WHERE id=?"),
                   {content, kSha, file}),
              QString());
    // The epoch is read from the file's own frozen plan, since a sibling's policy_fingerprint has
    // to match that value.
    const QString epoch =
        value(QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?"), {file})
            .toString();
    ASSERT_FALSE(epoch.isEmpty());
    const qint64 sibling = addFile(task, {{QStringLiteral("content_object_id"), content}});

    record({{"executor_node_id", "node-b"}, {"policy_fingerprint", epoch}, {"sha256", kSha.toUpper()}}, sibling);
    EXPECT_EQ(checkFile(file).err, QStringLiteral("history_unscanned"));
    record({{"policy_fingerprint", "another-epoch"}}, sibling);
    EXPECT_EQ(checkFile(file).err, QStringLiteral("history_unscanned"));
    const qint64 lent = record({{"policy_fingerprint", epoch}, {"sha256", kSha.toUpper()}}, sibling);
    const Check c = checkFile(file);
    EXPECT_TRUE(c.allowed) << c.err.toStdString();
    // The evidence names the sibling's record, so the loan is visible to the caller and is not
    // presented as a scan of this file.
    EXPECT_EQ(c.evidence.value(QStringLiteral("scanId")).toInteger(), lent);

    // The matching sibling record stays in place; only the virus stage of this file's plan stops
    // being applicable. The loan ends with it and the file is unscanned again.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='virus' "
                                  "AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE file_pk=?)"),
                   {file}),
              QString());
    EXPECT_EQ(checkFile(file).err, QStringLiteral("history_unscanned"));
}

TEST_F(AntivirusEvidenceTest, LibraryFilesFallBackToTheirStorageKey)
{
    insert(QStringLiteral("file_library"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                            {QStringLiteral("tenant_id"), tenantId},
                                            {QStringLiteral("file_id"), QStringLiteral("LIB1")},
                                            {QStringLiteral("owner_user_id"), 1},
                                            {QStringLiteral("owner_username"), QStringLiteral("alice")},
                                            {QStringLiteral("name"), QStringLiteral("l.txt")},
                                            {QStringLiteral("size"), 10},
                                            {QStringLiteral("storage_key"), QStringLiteral("lib-key")}});
    QString err;
    int status = 200;
    QJsonObject evidence;
    EXPECT_FALSE(av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB1"), &err, &status, &evidence));
    EXPECT_EQ(err, QStringLiteral("history_unscanned"));
    EXPECT_FALSE(isScanEvidenceSettled(evidence));

    // Neither the target nor the file columns mention LIB1; the storage key alone ties this record
    // to the library file.
    const qint64 byKey = record({{"target_type", "approval_material"}, {"target_id", "M1"}, {"task_pk", QVariant()},
                                 {"file_pk", QVariant()}, {"storage_key", "lib-key"}});
    // Reset before each call, so that the refusal's 409 is not mistaken for the result of the next
    // check.
    status = 200;
    EXPECT_TRUE(av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB1"), &err, &status, &evidence));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(evidence.value(QStringLiteral("scanId")).toInteger(), byKey);

    status = 200;
    EXPECT_TRUE(av().checkStorageKeyScanAllowed(tenantId, QStringLiteral("lib-key"), &err, &status, &evidence));

    QJsonObject untouched{{QStringLiteral("keep"), true}};
    err.clear();
    status = 200;
    // A missing key is refused before any record can be described: it has its own error, and the
    // caller's evidence object keeps its content.
    EXPECT_FALSE(av().checkStorageKeyScanAllowed(tenantId, QString(), &err, &status, &untouched));
    EXPECT_EQ(err, QStringLiteral("file_content_unavailable"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(untouched, (QJsonObject{{QStringLiteral("keep"), true}}));
}

// A file saved from a task into the library keeps the task file's final path without its leading '/', while the task
// file's scan is recorded under the path itself: the saved file is as scanned as its task file.
TEST_F(AntivirusEvidenceTest, ASavedLibraryFileFindsTheScanOfItsTaskFile)
{
    insert(QStringLiteral("file_library"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                            {QStringLiteral("tenant_id"), tenantId},
                                            {QStringLiteral("file_id"), QStringLiteral("LIB2")},
                                            {QStringLiteral("owner_user_id"), 1},
                                            {QStringLiteral("owner_username"), QStringLiteral("bob")},
                                            {QStringLiteral("name"), QStringLiteral("plans.bin")},
                                            {QStringLiteral("size"), 10},
                                            {QStringLiteral("storage_key"),
                                             QStringLiteral("task/node-a/tenant-1/T9/F000001/final")}});
    // The record belongs to the fixture's task file and differs from the library row's key only by
    // the leading slash, so an exact comparison of the two keys would find nothing.
    const qint64 taskScan = record({{"storage_key", "/task/node-a/tenant-1/T9/F000001/final"}});
    QString err;
    int status = 200;
    QJsonObject evidence;
    EXPECT_TRUE(av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB2"), &err, &status, &evidence)) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(evidence.value(QStringLiteral("scanId")).toInteger(), taskScan);
    status = 200;
    err.clear();
    // Repeated without evidence, because that call reads less and must still find the path with
    // its leading slash.
    EXPECT_TRUE(av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB2"), &err, &status)) << err.toStdString();
}

// Records reach the library check through target type and target id together. A record for LIB2,
// or one for LIB1 typed as a task file, leaves LIB1 unscanned rather than in an identity conflict.
TEST_F(AntivirusEvidenceTest, LibraryFileDecisionWithoutEvidenceMatchesTheFullRead)
{
    // Without a caller for the evidence the library check reads only what it decides on; with one, the whole record.
    // Both must decide alike, the terminal-conflict lookup included. Each case's records, oldest first.
    const QVariantMap library{
        {"target_type", "library_file"}, {"target_id", "LIB1"}, {"task_pk", QVariant()}, {"file_pk", QVariant()}};
    // Layers a case over the library target, and record() then layers the result over its
    // defaults. The case wins over both: a target_id of LIB2 replaces LIB1 while the type stays
    // library_file and the task and file columns stay NULL.
    const auto with = [&library](const QVariantMap& fields) {
        QVariantMap f = library;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return f;
    };
    struct Case {
        const char* name;
        std::vector<QVariantMap> records;
        bool allowed;
        QString err;
        int status;
    };
    const std::vector<Case> cases{
        {"clean", {with({})}, true, "", 200},
        {"clean without signature version",
         {with({{"signature_version", QVariant()}})},
         false,
         "virus_scan_error",
         409},
        {"infected",
         {with({{"status", "infected"}, {"reason_code", "virus_signature_detected"}})},
         false,
         "virus_scan_blocked",
         403},
        {"pending", {with({{"status", "pending"}})}, false, "virus_scan_error", 409},
        {"unreadable before its scan",
         {with({{"status", "error"}, {"reason_code", "virus_scan_pre_scan_content_unavailable"}})},
         false,
         "virus_scan_pre_scan_content_unavailable",
         409},
        {"skipped under a frozen plan",
         {with({{"status", "skipped"},
                {"details_json",
                 R"({"policyFrozen":true,"policyApplicable":false,"policySource":"file_security_processing_plan"})"}})},
         true,
         "",
         200},
        {"the newest record decides",
         {with({{"status", "infected"}, {"sha256", QVariant()}}), with({})},
         true,
         "",
         200},
        {"opposite verdict on the same content",
         {with({{"status", "infected"}}), with({})},
         false,
         "virus_scan_error",
         409},
        {"opposite verdict of another node",
         {with({{"status", "infected"}, {"executor_node_id", "node-b"}}), with({})},
         true,
         "",
         200},
        {"another file's record", {with({{"target_id", "LIB2"}})}, false, "history_unscanned", 409},
        {"a task file's record of the same id",
         {with({{"target_type", "task_file"}})},
         false,
         "history_unscanned",
         409}};
    for (const Case& c : cases) {
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record")), QString());
        // Insertion order sets the age, so the last record listed in a case is the newest.
        for (const QVariantMap& r : c.records)
            record(r);
        QString err, leanErr;
        int status = 200, leanStatus = 200;
        QJsonObject evidence;
        const bool allowed =
            av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB1"), &err, &status, &evidence);
        const bool lean = av().checkLibraryFileScanAllowed(tenantId, QStringLiteral("LIB1"), &leanErr, &leanStatus);
        EXPECT_EQ(allowed, c.allowed) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // The lean call is compared with the full call and not with the table, so a failure here
        // means the two reads differ whatever the table expects.
        EXPECT_EQ(lean, allowed) << c.name;
        EXPECT_EQ(leanErr, err) << c.name;
        EXPECT_EQ(leanStatus, status) << c.name;
    }
}

TEST_F(AntivirusEvidenceTest, ApprovalMaterialsAreFoundByMaterialId)
{
    // The record keeps the default reason virus_scan_clean, and the infected status still yields
    // the blocked error and 403.
    record({{"target_type", "approval_material"}, {"target_id", "M7"}, {"material_id", "M7"}, {"task_pk", QVariant()},
            {"file_pk", QVariant()}, {"status", "infected"}});
    QString err;
    int status = 200;
    QJsonObject evidence;
    EXPECT_FALSE(av().checkApprovalMaterialScanAllowed(tenantId, QStringLiteral("M7"), &err, &status, &evidence));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("virus_scan_blocked"));
    status = 200;
    // No record carries M8, and the infected record of M7 must not leak into its answer.
    EXPECT_FALSE(av().checkApprovalMaterialScanAllowed(tenantId, QStringLiteral("M8"), &err, &status, &evidence));
    EXPECT_EQ(err, QStringLiteral("history_unscanned"));
}

// An error status alone does not decide: it is unsettled when the reason says the content was
// never scanned, and settled for a terminal conflict. The same missing-scan reason also keeps
// evidence without a status unsettled. SCANNING in capitals shows that the status is matched
// without regard to case.
TEST(AntivirusEvidenceSettled, Table)
{
    const std::vector<std::tuple<QJsonValue, QString, bool>> cases{
        {QStringLiteral("pending"), "", false},
        {QStringLiteral("SCANNING"), "", false},
        {QStringLiteral("error"), "history_unscanned", false},
        {QStringLiteral("error"), "virus_scan_pre_scan_content_unavailable", false},
        {QStringLiteral("error"), "virus_scan_terminal_conflict", true},
        {QJsonValue(), "history_unscanned", false},
        {QJsonValue(), "", true},
        {QStringLiteral("clean"), "", true},
        {QStringLiteral("infected"), "", true},
        {QStringLiteral("unavailable"), "", true},
        {QStringLiteral("timeout"), "", true},
        {QStringLiteral("skipped"), "", true}};
    for (const auto& [status, reason, settled] : cases) {
        QJsonObject e{{QStringLiteral("reasonCode"), reason}};
        // A null in the table means the status key is left out altogether, as opposed to being
        // present with a null value.
        if (!status.isNull())
            e.insert(QStringLiteral("status"), status);
        EXPECT_EQ(isScanEvidenceSettled(e), settled) << status.toString().toStdString() << "/" << reason.toStdString();
    }
}

}  // namespace
