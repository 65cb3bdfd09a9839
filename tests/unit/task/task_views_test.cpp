// The per-task views of the task lists: recipients, files with their policy, upload progress, the security flow
// completion, the transfer diagnostic and the rewriting of key-service error codes.
#include "lifecycle_fixture.h"

#include "task/vyrn_task.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iterator>
#include <tuple>
#include <vector>

namespace {

// Qt keeps the keys of a QJsonObject sorted, so an expected text must list them alphabetically
// ("active" before "applicableFileCount"), whatever order the code under test inserted them in.
std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Gives each test one task, TV1, as the owner of the recipients, files, policies, jobs and
// diagnostics it then writes straight into the tables before calling the view functions on the
// same connection.
class TaskViewsTest : public LifecycleTest {
protected:
    // The id TV1 is written out again in addRecipient, in the policies and in the subject ids of
    // the jobs, so it cannot be changed here alone.
    void SetUp() override
    {
        LifecycleTest::SetUp();
        taskPk = addTask({{QStringLiteral("task_id"), QStringLiteral("TV1")}});
    }

    // Starts from a complete row for TV1 and lays the caller's fields over it, so a test names
    // just the columns it is about. Without a dst_node of its own a recipient sits on node-a,
    // which is where the "@node-a" in the expected addresses comes from.
    qint64 addRecipient(const QVariantMap& fields)
    {
        QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                      {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("task_id"), QStringLiteral("TV1")},
                      {QStringLiteral("dst_node"), QStringLiteral("node-a")},
                      {QStringLiteral("created_at"), 1000}};
        // QVariantMap::insert replaces the value of a key that is already there, so {"dst_node",
        // ""} really clears the default node instead of being ignored.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insertRow(QStringLiteral("task_recipient"), f);
    }

    // The error is checked with EXPECT because gtest's ASSERT macros need a function that returns
    // void; after an error the caller therefore still goes on with whatever object came back.
    QJsonObject policyFor(const QString& fileId)
    {
        QString err;
        const QJsonObject p = taskFileOutboundPolicyJson(conn(), taskPk, fileId, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return p;
    }

    // Row key of the task, set by SetUp. The views take this number, while policies and jobs refer
    // to the task by its text id TV1.
    qint64 taskPk = 0;
};

// Pins three fallback chains. The address is dst_address, else username@dst_node, else the bare
// user name when the node is empty. The display text is display_text, else the user name, else the
// address. The organisation info counts as a snapshot when the row says so or when a snapshot
// column holds more than blanks.
TEST_F(TaskViewsTest, RecipientAddressDisplayAndOrganisationFallbacks)
{
    // Inserted out of order: the view follows ordinal, then row id.
    addRecipient({{"username", "carol"}, {"dst_node", ""}, {"ordinal", 3}});
    // A department of two blanks and an empty title are no snapshot, so bob reads not_retained
    // with an empty department.
    addRecipient({{"username", "bob"}, {"ordinal", 1}, {"department_snapshot", "  "}, {"title_snapshot", ""}});
    // The source column alone is enough here: dave has no department or title and still reads as
    // snapshot and available.
    addRecipient({{"username", "dave"}, {"ordinal", 2}, {"display_text", "Dave D"}, {"organization_info_source", "snapshot"}});
    // This row inherits node-a from the defaults, yet its expected address is plain bucket-1: an
    // object storage target gets no node appended.
    addRecipient({{"username", "bucket-1"}, {"ordinal", 4}, {"dst_type", "object_storage"}});
    // The explicit address wins over erin@node-a, and the padded " Sales " is expected back
    // trimmed. No source is given, so the snapshot follows from the filled columns.
    addRecipient({{"username", "erin"}, {"ordinal", 5}, {"dst_address", "erin@elsewhere"}, {"department_snapshot", " Sales "},
                  {"title_snapshot", "Lead"}});
    QString err;
    const QJsonArray list = taskRecipientsJson(conn(), taskPk, tenantId, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Fatal on purpose: the loop below reads five fixed positions, and QJsonArray::at must not be
    // called past the end.
    ASSERT_EQ(list.size(), 5);

    // One row per recipient in the order of ordinal 1 to 5, not in the order of insertion; the
    // loop compares by position, so a new recipient needs its row at the matching place.
    struct Expect {
        const char* username;
        const char* address;
        const char* display;
        const char* orgSource;
        const char* department;
    };
    const Expect expected[] = {{"bob", "bob@node-a", "bob", "not_retained", ""},
                               {"dave", "dave@node-a", "Dave D", "snapshot", ""},
                               {"carol", "carol", "carol", "not_retained", ""},
                               {"bucket-1", "bucket-1", "bucket-1", "not_retained", ""},
                               {"erin", "erin@elsewhere", "erin", "snapshot", "Sales"}};
    for (int i = 0; i < 5; ++i) {
        const QJsonObject r = list.at(i).toObject();
        SCOPED_TRACE(expected[i].username);
        EXPECT_EQ(r.value("username").toString(), QLatin1String(expected[i].username));
        EXPECT_EQ(r.value("dstAddress").toString(), QLatin1String(expected[i].address));
        EXPECT_EQ(r.value("displayText").toString(), QLatin1String(expected[i].display));
        const QJsonObject info = r.value("organizationInfo").toObject();
        EXPECT_EQ(info.value("source").toString(), QLatin1String(expected[i].orgSource));
        // The status is expected to follow from the source: snapshot gives available, and
        // not_retained is repeated as it stands.
        EXPECT_EQ(info.value("status").toString(),
                  QLatin1String(QLatin1String(expected[i].orgSource) == QLatin1String("snapshot") ? "available"
                                                                                                    : "not_retained"));
        EXPECT_EQ(r.value("department").toString(), QLatin1String(expected[i].department));
    }
    // Index 4 is erin (ordinal 5) and index 3 is bucket-1 (ordinal 4), although carol with ordinal
    // 3 was inserted first.
    EXPECT_EQ(list.at(4).toObject().value("title").toString(), QStringLiteral("Lead"));
    EXPECT_EQ(list.at(3).toObject().value("dstType").toString(), QStringLiteral("object_storage"));

    // A row without user name shows its address.
    exec(QStringLiteral("UPDATE task_recipient SET username='' WHERE username='erin'"));
    // With the user name emptied, the last step of the display chain applies. The text is
    // dst_address as stored, because erin has an address of her own.
    EXPECT_EQ(taskRecipientsJson(conn(), taskPk, tenantId, &err).at(4).toObject().value("displayText").toString(),
              QStringLiteral("erin@elsewhere"));
    // Another tenant's rows are not the task's recipients.
    EXPECT_TRUE(taskRecipientsJson(conn(), taskPk, tenantId + 1, &err).isEmpty());
}

// The first five files vary status and expiry and have no crypto row; the sixth has one, and that
// row is what turns plain into encrypted.
TEST_F(TaskViewsTest, FileHashCryptoAndAvailability)
{
    // Taken before the views run. The clock can only reach or pass this value by then, so a file
    // that expires at now is already expired when it is read, and one hour ahead is far enough to
    // stay valid.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* status;
        QVariant expiresAt;
        const char* availability;
        bool expired;
    };
    // Expiry decides before status. Without an expiry, F is available and W pending; with one
    // still ahead even W is available; with one reached or passed the file is expired whatever its
    // status.
    const Case cases[] = {{"F", QVariant(), "available", false},
                          {"W", QVariant(), "pending", false},
                          {"F", now, "expired", true},  // equal to now counts as passed
                          {"W", now + 3600, "available", false},
                          {"F", now - 1, "expired", true}};
    // The server hash is filled for F files alone, so the expected sha256 shows the preference:
    // "ss" where the server has one, the client's "cc" where the server's is empty.
    for (const Case& c : cases)
        addFile(taskPk, {{"status", c.status}, {"expires_at", c.expiresAt}, {"sha256_client", "cc"},
                         {"sha256_server", QString::fromLatin1(c.status) == QLatin1String("F") ? "ss" : ""}});
    // Sets first_downloadable_at as well, which the five files before it leave out, so the test
    // sees that key both present and absent.
    const qint64 cipherFile = addFile(taskPk, {{"sha256_client", "cc"}, {"first_downloadable_at", 77}});
    insert(QStringLiteral("task_file_crypto"), {{"file_pk", cipherFile}, {"provider", "yvok"},
                                                {"cipher_rel_path", "x.enc"}, {"updated_at", 4242}});

    VyrnTaskService service(config(), conn());
    QString err;
    const QJsonArray files = taskFileListJson(service, taskPk, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(files.size(), 6);
    // The list is expected in the order of insertion, which lets index i stand for cases[i]; the
    // encrypted file at index 5 is checked on its own below.
    for (int i = 0; i < 5; ++i) {
        const QJsonObject f = files.at(i).toObject();
        SCOPED_TRACE(i);
        EXPECT_EQ(f.value("fileAvailability").toString(), QLatin1String(cases[i].availability));
        EXPECT_EQ(f.value("expired").toBool(), cases[i].expired);
        // An unset expiry must leave the key out altogether rather than send null or 0, which a
        // client could take for a time.
        EXPECT_EQ(f.contains("expiresAt"), !cases[i].expiresAt.isNull());
        EXPECT_EQ(f.value("sha256").toString(), QLatin1String(QLatin1String(cases[i].status) == QLatin1String("F") ? "ss" : "cc"));
        EXPECT_EQ(f.value("cryptoStatus").toString(), QStringLiteral("plain"));
        EXPECT_FALSE(f.value("cryptoEnabled").toBool());
        EXPECT_FALSE(f.contains("firstDownloadableAt"));
        EXPECT_FALSE(f.contains("outboundPolicy"));
        // Unlike the optional keys above, the pipeline summary is present even for a file without
        // a plan, and its source says that the plan is missing.
        EXPECT_EQ(f.value("securityPipeline").toObject().value("source").toString(), QStringLiteral("missing_file_plan"));
    }
    const QJsonObject cipher = files.at(5).toObject();
    EXPECT_TRUE(cipher.value("cryptoEnabled").toBool());
    EXPECT_EQ(cipher.value("cryptoStatus").toString(), QStringLiteral("encrypted"));
    // The time comes from updated_at of the task_file_crypto row, not from the file's own row.
    EXPECT_EQ(cipher.value("cryptoUpdatedAt").toInteger(), 4242);
    EXPECT_EQ(cipher.value("firstDownloadableAt").toInteger(), 77);
    // The row key is sent as text, so it is compared with the number's decimal form.
    EXPECT_EQ(cipher.value("taskFilePk").toString(), QString::number(cipherFile));
}

TEST_F(TaskViewsTest, EachFileRowListsTheChunksStillToAcknowledge)
{
    // Worked through: 05 has bits 0 and 2 set, so of three chunks just 1 is missing. In ff01 the
    // first byte covers chunks 0 to 7 and the second adds 8, which leaves 9. fe03 lacks bit 0
    // alone. ff is one byte for twelve chunks, so 8 to 11 are missing.
    struct Case {
        int chunks;
        const char* bitmapHex;
        const char* missing;
    };
    // Bit i%8 of byte i/8, least significant first, marks chunk i acknowledged; a short bitmap leaves the chunks
    // past its end missing.
    const Case cases[] = {{3, "00", "[0,1,2]"},
                          {3, "05", "[1]"},
                          {3, "07", "[]"},
                          {10, "ff01", "[9]"},
                          {10, "fe03", "[0]"},
                          {12, "ff", "[8,9,10,11]"},
                          {0, "", "[]"}};
    // The rows give no chunk_fin_cnt, so the expected lists rest on the chunk count and the
    // bitmap, not on the counter of finished chunks.
    for (const Case& c : cases)
        addFile(taskPk, {{"chunk_cnt", c.chunks}, {"size", c.chunks * 1024},
                         {"chunk_bitmap", QByteArray::fromHex(c.bitmapHex)}});
    VyrnTaskService service(config(), conn());
    QString err;
    const QJsonArray files = taskFileListJson(service, taskPk, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Guards the loop, which runs to files.size() and uses the same index in cases.
    ASSERT_EQ(files.size(), int(std::size(cases)));
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].bitmapHex);
        const QJsonValue missing = files.at(i).toObject().value("missingChunkIndexes");
        // Needed because toArray() on an absent value also gives an empty array; without this
        // check a missing key would pass for the two cases that expect "[]".
        ASSERT_TRUE(missing.isArray());
        EXPECT_EQ(QJsonDocument(missing.toArray()).toJson(QJsonDocument::Compact).toStdString(), cases[i].missing);
    }
}

// File FA has two policies of its own and FB has none, so one test shows both the choice of a
// file's own policy and the fall back to the task's.
TEST_F(TaskViewsTest, FileSpecificPolicyBeatsNewerTaskWidePolicyAndCountsItsDownloads)
{
    addFile(taskPk, {{"file_id", "FA"}});
    addFile(taskPk, {{"file_id", "FB"}});
    // The NULL file_id makes this policy task-wide. Its time of 9000 beats the 100 of the file's
    // policies, so choosing by time alone would wrongly give it to FA.
    addPolicy(QStringLiteral("P-task"), {{"task_id", "TV1"}, {"file_id", QVariant()}, {"updated_at", 9000},
                                         {"extract_count_limit", 0}, {"extract_count_used", 4},
                                         {"approval_status", QVariant()}, {"permission_mode", "preview"}});
    // Carries the fields that P-file-tie leaves out (valid_from, revoked_at, encryption_required),
    // so any of them in the first answer would show that two rows had been mixed.
    addPolicy(QStringLiteral("P-file-old"), {{"task_id", "TV1"}, {"file_id", "FA"}, {"updated_at", 100},
                                             {"extract_count_limit", 3}, {"valid_from", 1700000000},
                                             {"revoked_at", 5}, {"encryption_required", 1}});
    // Same file and same updated_at as P-file-old but inserted after it, so the row id is all that
    // tells the two apart.
    addPolicy(QStringLiteral("P-file-tie"), {{"task_id", "TV1"}, {"file_id", "FA"}, {"updated_at", 100},
                                             {"extract_count_limit", 3}});
    // Five recorded downloads against a limit of 3: the remaining count must stop at 0 instead of
    // becoming -2, and the policy counts as exhausted.
    insert(QStringLiteral("file_extract_download_usage"),
           {{"corp_id", "corp-lc"}, {"tenant_id", tenantId}, {"policy_id", "P-file-tie"}, {"file_id", "FA"},
            {"used_count", 5}});

    // The file's own rows win over the newer task-wide one; their tie goes to the higher row id.
    const QJsonObject a = policyFor(QStringLiteral("FA"));
    EXPECT_EQ(a.value("policyId").toString(), QStringLiteral("P-file-tie"));
    EXPECT_EQ(a.value("downloadCountUsed").toInt(), 5);
    EXPECT_EQ(a.value("downloadCountRemaining").toInt(), 0);
    EXPECT_TRUE(a.value("countExhausted").toBool());
    EXPECT_EQ(a.value("approvalStatus").toString(), QStringLiteral("pending"));
    // P-file-old has a valid_from and the chosen P-file-tie has none: the answer is built from the
    // one chosen row, and gaps are not filled from the other.
    EXPECT_FALSE(a.contains("validFrom"));

    // Limit 0: unlimited, the row's own count, NULL approval reads approved.
    const QJsonObject b = policyFor(QStringLiteral("FB"));
    // FB has no policy of its own and takes the task's. A remaining count of -1 stands for
    // unlimited, so a reader must not treat it as less than 0 downloads left; the 4 uses are the
    // row's extract_count_used.
    EXPECT_EQ(b.value("policyId").toString(), QStringLiteral("P-task"));
    EXPECT_EQ(b.value("downloadCountRemaining").toInt(), -1);
    EXPECT_EQ(b.value("extractCountUsed").toInt(), 4);
    EXPECT_FALSE(b.value("countExhausted").toBool());
    EXPECT_EQ(b.value("approvalStatus").toString(), QStringLiteral("approved"));
    EXPECT_EQ(b.value("mode").toString(), QStringLiteral("preview"));

    // Without usage rows a limited policy counts 0 downloads; times are local texts, only when set.
    exec(QStringLiteral("DELETE FROM file_outbound_policy WHERE policy_id='P-file-tie'"));
    // P-file-old now wins for FA although P-task is far newer. The five downloads were recorded
    // under P-file-tie and do not count against this policy, hence 3 of 3 remaining.
    const QJsonObject old = policyFor(QStringLiteral("FA"));
    EXPECT_EQ(old.value("policyId").toString(), QStringLiteral("P-file-old"));
    EXPECT_EQ(old.value("downloadCountRemaining").toInt(), 3);
    // The expected text is made by the same formatter, so the check holds in whatever time zone
    // the test runs.
    EXPECT_EQ(old.value("validFrom").toString(), formatEpochSeconds(1700000000));
    EXPECT_FALSE(old.contains("validUntil"));
    // The flag is derived from revoked_at being set; the row has no column of its own for it in
    // this test.
    EXPECT_TRUE(old.value("revoked").toBool());
    EXPECT_TRUE(old.value("encryptionRequired").toBool());

    VyrnTaskService service(config(), conn());
    QString err;
    const QJsonArray files = taskFileListJson(service, taskPk, &err);
    ASSERT_EQ(files.size(), 2);
    // Index 1 is FB, added second. The file list passes on the mode of the policy that policyFor
    // found for it above.
    EXPECT_EQ(files.at(1).toObject().value("outboundPolicyMode").toString(), QStringLiteral("preview"));

    // A policy query that fails drops the whole list.
    exec(QStringLiteral("ALTER TABLE file_outbound_policy RENAME TO file_outbound_policy_gone"));
    // Renaming the table makes the policy query fail while the files themselves can still be read.
    // The list must come back empty with an error, so that a file is not shown as if it had no
    // policy. Just the prefix is compared, as the database's own message follows it.
    EXPECT_TRUE(taskFileListJson(service, taskPk, &err).isEmpty());
    EXPECT_TRUE(err.startsWith(QStringLiteral("task_file_policy_query_failed:"))) << err.toStdString();
}

// The rows are written directly with step, reason and details, so the choice between two waits of
// one file can be tested without running a pipeline.
TEST_F(TaskViewsTest, AFileThatWaitsSaysForWhatAndSinceWhen)
{
    const qint64 waiting = addFile(taskPk, {{"file_id", "FW"}});
    const qint64 other = addFile(taskPk, {{"file_id", "FO"}});
    // Two waits of one file: the first in pipeline order is shown; a planned stage's own waiting is no wait.
    for (const auto& [file, step, reason, details] :
         std::vector<std::tuple<qint64, const char*, const char*, const char*>>{
             {waiting, "crypto", "waiting_for_storage", R"({"waitSince":1700})"},
             {waiting, "virus", "waiting_for_virus_scanner", R"({"waitSince":1800})"},
             {other, "hash", "security_stage_waiting", "{}"}}) {
        // The exec helper gives back the error text, so an empty string means that the row was
        // written. A failed insert stops the test here instead of surfacing later as a missing
        // wait.
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, "
                                      "reason_code, details_json, updated_at) VALUES (?, ?, ?, 'waiting', ?, ?, 9)"),
                       {taskPk, file, QString::fromLatin1(step), QString::fromLatin1(reason),
                        QString::fromLatin1(details)}),
                  QString());
    }
    VyrnTaskService service(config(), conn());
    QString err;
    const QJsonArray files = taskFileListJson(service, taskPk, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(files.size(), 2);
    const QJsonObject w = files.at(0).toObject();
    // The virus wait is shown although the crypto wait was inserted first and began earlier (1700
    // before 1800): neither row order nor age decides, but the place of the step in the pipeline.
    EXPECT_EQ(w.value("waitReason").toString(), QStringLiteral("waiting_for_virus_scanner"));
    EXPECT_EQ(w.value("waitMessage").toString(), QStringLiteral("Waiting for the virus scanner"));
    // The start is the waitSince of details_json; the updated_at of 9 on the same row is not used
    // for it.
    EXPECT_EQ(w.value("waitSince").toInteger(), 1800);
    EXPECT_EQ(w.value("waitStep").toString(), QStringLiteral("virus"));
    for (const char* key : {"waitReason", "waitMessage", "waitSince", "waitStep"})
        EXPECT_FALSE(files.at(1).toObject().contains(QLatin1String(key))) << key;
}

// A download preparation's decrypt job, as the file reads see it: a retry because the key service could not be
// reached waits for the key service until the job runs or ends; a job that is due and that no worker has taken (or
// whose claim ran out) waits for a worker once it has outlasted the grace; anything else waits for nothing.
struct JobWaitCase {
    const char* name;
    const char* status;
    // Decides between the two kinds of wait: a failed, retryable job with key_service_unavailable
    // waits for the key service, while other codes can at most lead to a wait for a worker.
    const char* reason;
    int retryable;
    // Read against max_attempts, which is 3 for each job of the table, so 3 means that no attempt
    // is left.
    int attempts;
    qint64 nextRunIn;      // relative to now; kNone for NULL
    qint64 createdAgo;
    qint64 updatedAgo;
    qint64 claimExpiresIn; // relative to now; kNone for NULL
    const char* waitReason; // "" for no wait
    // Expected waitSince as seconds before now; looked at only when waitReason is not empty, so
    // the 0 in the other rows has no meaning.
    qint64 sinceAgo;
    qint64 nextRetryIn;     // kNone: no nextRetryAt
};
// Lies far outside the offsets that are passed to at(), which run from -50 to 280, so it cannot be
// mistaken for a real time.
constexpr qint64 kNone = -999999;

// Each case becomes one file with one job, named alike, and the list is compared with the table by
// position. The rows bracket the grace from both sides: 10 seconds is still within it and 35 is
// past it.
TEST_F(TaskViewsTest, AFileWhoseBackendJobWaitsSaysForWhatAndSinceWhen)
{
    // The start of a wait depends on its kind. A key service retry counts from updated_at (20 and
    // 110 seconds ago), even once its next run is overdue. A due job counts from next_run_at: 45
    // rather than 105, and 35 rather than the 900 since creation. An expired claim counts from its
    // expiry, 40 and not 400. With three of three attempts used, an expired claim is no wait,
    // since nothing will take the job again.
    const JobWaitCase cases[] = {
        {"key_service_retry", "failed", "key_service_unavailable", 1, 1, 40, 300, 20, kNone,
         "waiting_for_key_service", 20, 40},
        {"key_service_retry_overdue", "failed", "key_service_unavailable", 1, 2, -50, 300, 110, kNone,
         "waiting_for_key_service", 110, -50},
        {"other_retry_not_yet_due", "failed", "storage_metadata_unavailable", 1, 1, 40, 300, 20, kNone, "", 0, kNone},
        {"other_retry_due_within_grace", "failed", "storage_metadata_unavailable", 1, 1, -10, 300, 70, kNone, "", 0,
         kNone},
        {"other_retry_due_past_grace", "failed", "storage_metadata_unavailable", 1, 1, -45, 300, 105, kNone,
         "waiting_for_worker", 45, kNone},
        {"ended_dead", "dead", "key_service_unavailable", 1, 3, 40, 300, 20, kNone, "", 0, kNone},
        {"ended_succeeded", "succeeded", "", 0, 1, kNone, 300, 20, kNone, "", 0, kNone},
        {"running", "running", "key_service_unavailable", 1, 2, kNone, 300, 5, 280, "", 0, kNone},
        {"queued_within_grace", "queued", "", 0, 0, kNone, 10, 10, kNone, "", 0, kNone},
        {"queued_past_grace", "queued", "", 0, 0, kNone, 45, 45, kNone, "waiting_for_worker", 45, kNone},
        {"requeued_due_past_grace", "queued", "", 0, 0, -35, 900, 95, kNone, "waiting_for_worker", 35, kNone},
        {"storage_wait_not_yet_due", "queued", "download_preparation_storage_insufficient", 1, 0, 50, 900, 10, kNone,
         "", 0, kNone},
        {"claim_expired_past_grace", "running", "", 0, 1, kNone, 900, 400, -40, "waiting_for_worker", 40, kNone},
        {"claim_expired_within_grace", "running", "", 0, 1, kNone, 900, 400, -10, "", 0, kNone},
        {"claim_expired_on_last_attempt", "running", "", 0, 3, kNone, 900, 400, -40, "", 0, kNone},
    };
    // One reading of the clock serves both the rows and the expectations. The expected starts and
    // retry times are stored values, so they match to the second even if the views run a little
    // later.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Turns an offset into an absolute time, or into a typed null QVariant, which is bound as SQL
    // NULL; a plain 0 would be a time long past and make the job look due.
    auto at = [now](qint64 rel) {
        return rel == kNone ? QVariant(QMetaType(QMetaType::LongLong)) : QVariant(now + rel);
    };
    std::vector<qint64> files;
    for (const JobWaitCase& c : cases) {
        const QString fileId = QString::fromLatin1(c.name);
        const qint64 filePk = addFile(taskPk, {{"file_id", fileId}});
        files.push_back(filePk);
        // The job is tied to its file twice: by subject_id, task id and file id joined by a colon,
        // and by filePk in the payload, which is written as text. The idempotency key carries the
        // file id so that the rows stay distinct.
        insertRow(QStringLiteral("backend_job"),
                  {{"job_id", QStringLiteral("job-") + fileId},
                   {"scope_type", "tenant"},
                   {"scope_key", QString::number(tenantId)},
                   {"job_type", "decrypt_on_download"},
                   {"tenant_id", tenantId},
                   {"corp_id", "corp-lc"},
                   {"idempotency_key", QStringLiteral("download-decrypt:") + fileId},
                   {"status", QString::fromLatin1(c.status)},
                   {"subject_type", "task_file"},
                   {"subject_id", QStringLiteral("TV1:") + fileId},
                   {"payload_json", QStringLiteral(R"({"filePk":"%1"})").arg(filePk)},
                   {"reason_code", QString::fromLatin1(c.reason)},
                   {"failure_retryable", c.retryable},
                   {"attempt_count", c.attempts},
                   {"max_attempts", 3},
                   {"next_run_at", at(c.nextRunIn)},
                   {"claim_expires_at", at(c.claimExpiresIn)},
                   {"created_at", now - c.createdAgo},
                   {"updated_at", now - c.updatedAgo}});
    }
    // A job of a task whose id this one is a prefix of shows on that task only.
    const qint64 neighbour = addTask({{QStringLiteral("task_id"), QStringLiteral("TV10")}});
    // "TV10:N" begins with "TV1" but not with "TV1:", so a match that left out the colon would
    // count this job among those of TV1.
    const qint64 neighbourFile = addFile(neighbour, {{"file_id", "N"}});
    // Queued for 600 seconds, well past the grace, so the job does have a wait to show; a wait too
    // short to be reported would prove nothing about which task it lands on.
    insertRow(QStringLiteral("backend_job"),
              {{"job_id", "job-n"}, {"scope_type", "tenant"}, {"scope_key", QString::number(tenantId)},
               {"job_type", "decrypt_on_download"}, {"tenant_id", tenantId}, {"corp_id", "corp-lc"},
               {"idempotency_key", "download-decrypt:n"}, {"status", "queued"}, {"subject_type", "task_file"},
               {"subject_id", "TV10:N"}, {"payload_json", QStringLiteral(R"({"filePk":"%1"})").arg(neighbourFile)},
               {"created_at", now - 600}, {"updated_at", now - 600}});

    VyrnTaskService service(config(), conn());
    QString err;
    const QJsonArray list = taskFileListJson(service, taskPk, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(list.size(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const JobWaitCase& c = cases[i];
        const QJsonObject f = list.at(int(i)).toObject();
        // Ties position i to its case before anything else is compared; if the order of the list
        // changed, the later checks would blame the wrong case.
        ASSERT_EQ(f.value("fileId").toString(), QString::fromLatin1(c.name));
        EXPECT_EQ(f.value("waitReason").toString().toStdString(), std::string(c.waitReason)) << c.name;
        // Without a reason the companion keys must be absent too, so a reader can rely on
        // waitReason alone to tell whether the file waits.
        if (*c.waitReason == 0) {
            for (const char* key : {"waitMessage", "waitSince", "waitStep", "nextRetryAt"})
                EXPECT_FALSE(f.contains(QLatin1String(key))) << c.name << " " << key;
            continue;
        }
        EXPECT_FALSE(f.value("waitMessage").toString().isEmpty()) << c.name;
        EXPECT_EQ(f.value("waitStep").toString(), QStringLiteral("download_preparation")) << c.name;
        EXPECT_EQ(f.value("waitSince").toInteger(), now - c.sinceAgo) << c.name;
        // The next retry is announced just for the key service waits and is the stored next_run_at
        // as it stands, so it may lie in the past: the overdue case expects now - 50.
        if (c.nextRetryIn == kNone)
            EXPECT_FALSE(f.contains(QLatin1String("nextRetryAt"))) << c.name;
        else
            EXPECT_EQ(f.value("nextRetryAt").toInteger(), now + c.nextRetryIn) << c.name;
    }
    const QJsonArray other = taskFileListJson(service, neighbour, &err);
    ASSERT_EQ(other.size(), 1);
    // The counterpart to the checks on TV1: the neighbour's job is not merely left out there but
    // is found under its own task.
    EXPECT_EQ(other.at(0).toObject().value("waitReason").toString(), QStringLiteral("waiting_for_worker"));

    // A pipeline wait of the same file comes first; the job's is shown once that is over.
    const qint64 keyFile = files.front();
    // files.front() is key_service_retry, whose job wait the loop above has already confirmed. The
    // job is left unchanged, so the new reason can come only from the pipeline row taking
    // precedence.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, "
                                  "reason_code, details_json, updated_at) VALUES (?, ?, 'virus', 'waiting', "
                                  "'waiting_for_virus_scanner', '{\"waitSince\":1800}', 9)"),
                   {taskPk, keyFile}),
              QString());
    EXPECT_EQ(taskFileListJson(service, taskPk, &err).at(0).toObject().value("waitReason").toString(),
              QStringLiteral("waiting_for_virus_scanner"));
}

// The inputs of uploadProgressSummary followed by the sums and flags expected of it.
struct ProgressCase {
    const char* name;
    QJsonArray files;
    bool sender;
    const char* stage;
    const char* status;
    // The first three count chunks over all files of the case; pending counts files.
    int chunks, finished, missing, pending;
    // No case expects both: an upload is either to be started again or can go on where it stopped,
    // and for many tasks it is neither.
    bool restart, resumable;
};

// Makes a file entry with the key names of the file list, holding just the fields these cases
// vary. It has no missingChunkIndexes, so the missing count has to come from the two counters.
QJsonObject file(int chunks, int finished, const char* status, const char* scheme, const char* manifest)
{
    return QJsonObject{{"chunkCnt", chunks}, {"chunkFinCnt", finished}, {"status", status}, {"hashScheme", scheme},
                       {"manifestState", manifest}};
}

class UploadProgressTest : public ::testing::TestWithParam<ProgressCase> {};

// The summary works on JSON that is already built, so these cases need neither a database nor the
// fixture.
TEST_P(UploadProgressTest, Summary)
{
    const ProgressCase& c = GetParam();
    const QJsonObject s = uploadProgressSummary(c.files, c.sender, QLatin1String(c.stage), QLatin1String(c.status));
    EXPECT_EQ(s.value("chunkCnt").toInt(), c.chunks);
    EXPECT_EQ(s.value("chunkFinCnt").toInt(), c.finished);
    EXPECT_EQ(s.value("missingChunkCnt").toInt(), c.missing);
    EXPECT_EQ(s.value("uploadPendingFileCnt").toInt(), c.pending);
    EXPECT_EQ(s.value("uploadRestartRequired").toBool(), c.restart);
    EXPECT_EQ(s.value("uploadResumable").toBool(), c.resumable);
}

// An unfinished W file of a chunk-merkle-v1 upload needs a restart while its manifest is building
// and can be resumed once it is committed, but just for the sender and in stage U. In "clamped", 9
// of 4 counts as 4 and -2 of 5 as 0, giving 4 of 9 finished and 5 missing. Files that are C, F or
// E still add to the missing chunks but are not pending, and a building manifest on an F file asks
// for no restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadProgressTest,
    ::testing::Values(
        ProgressCase{"building", {file(10, 3, "W", "chunk-merkle-v1", "building")}, true, "U", "W", 10, 3, 7, 1, true, false},
        ProgressCase{"committed", {file(10, 3, "W", "chunk-merkle-v1", "committed")}, true, "U", "W", 10, 3, 7, 1, false, true},
        ProgressCase{"receiver", {file(10, 3, "W", "chunk-merkle-v1", "building")}, false, "U", "W", 10, 3, 7, 1, false, false},
        ProgressCase{"notUploadStage", {file(10, 3, "W", "whole-sha256-v0", "legacy")}, true, "X", "W", 10, 3, 7, 1, false, false},
        ProgressCase{"taskFailed", {file(10, 3, "E", "whole-sha256-v0", "legacy")}, true, "U", "E", 10, 3, 7, 0, false, false},
        ProgressCase{"clamped", {file(4, 9, "R", "whole-sha256-v0", "legacy"), file(5, -2, "W", "whole-sha256-v0", "legacy")},
                     true, "U", "R", 9, 4, 5, 1, false, true},
        ProgressCase{"endedFilesNotPending", {file(4, 1, "C", "whole-sha256-v0", "legacy"), file(4, 0, "F", "chunk-merkle-v1", "building")},
                     true, "U", "W", 8, 1, 7, 0, false, false},
        ProgressCase{"missingCounters", {QJsonObject{{"status", "W"}}}, true, "U", "W", 0, 0, 0, 0, false, false}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// One file's pipeline summary of a frozen plan with the given step statuses (keys A, B, C ... in order).
QJsonObject pipeline(const QStringList& statuses, const QString& summaryStatus = QString(),
                     const QStringList& labels = {})
{
    QJsonArray steps;
    int done = 0;
    bool failed = false, active = false;
    for (int i = 0; i < statuses.size(); ++i) {
        // One letter per step, so these keys work for up to 26 steps; the tests name the stages by
        // them, as in the dependency on "A".
        const QString key = QString(QChar('A' + i));
        // Each step after the first depends on exactly the one before it, and ordinals rise from
        // 1. That is the sound shape the not-ready cases break in one place at a time. Steps
        // without a given label are called "Stage A", "Stage B" and so on, so equal keys in two
        // files agree by default.
        steps.append(QJsonObject{{"key", key},
                                 {"label", i < labels.size() ? labels.at(i) : QStringLiteral("Stage ") + key},
                                 {"ordinal", i + 1},
                                 {"planVersion", 2},
                                 {"configurationEpoch", "e1"},
                                 {"dependencies", i == 0 ? QJsonArray() : QJsonArray{QString(QChar('A' + i - 1))}},
                                 {"status", statuses.at(i)}});
        // The comparison adds 1 or 0, which gives completedStageCount without a branch.
        done += statuses.at(i) == QLatin1String("done");
        failed = failed || statuses.at(i) == QLatin1String("failed");
        active = active || statuses.at(i) == QLatin1String("active");
    }
    // The order of the tests matters: one failed step outweighs an active one, and an active one
    // outweighs those that are done. {"done", "waiting"} is neither and gives "waiting". A caller
    // can pass summaryStatus to make the summary contradict its steps.
    const QString derived = failed ? "failed" : active ? "processing" : done == statuses.size() ? "done" : "waiting";
    // The summary's epoch has blanks around it while the steps say "e1". Flows built from this are
    // expected to be ready, so the comparison has to ignore the blanks.
    return QJsonObject{{"securityPipeline",
                        QJsonObject{{"source", "file_frozen_plan"},
                                    {"ready", true},
                                    {"planVersion", 2},
                                    {"configurationEpoch", " e1 "},
                                    {"steps", steps},
                                    {"totalStageCount", statuses.size()},
                                    {"completedStageCount", done},
                                    {"status", summaryStatus.isEmpty() ? derived : summaryStatus}}}};
}

// Changes one field of one step and returns the altered copy. Qt's JSON containers hand out
// values, not references, so the step must be put back into the array, the array into the summary
// and the summary into the file; leaving out one of these would lose the change and the case would
// test a sound plan.
QJsonObject withStep(QJsonObject file, int index, const char* key, const QJsonValue& value)
{
    QJsonObject summary = file.value("securityPipeline").toObject();
    QJsonArray steps = summary.value("steps").toArray();
    QJsonObject step = steps.at(index).toObject();
    step.insert(QLatin1String(key), value);
    steps.replace(index, step);
    summary.insert("steps", steps);
    file.insert("securityPipeline", summary);
    return file;
}

TEST(TaskSecurityFlow, CompleteFlowSumsStagesWithoutRounding)
{
    // Two files of two stages make 4 stages, of which 2 + 1 are done: 3 / 4 gives 75 percent. The
    // breakdown counts files per stage, so A has two done, and B one done and one active.
    const QJsonArray files{pipeline({"done", "done"}), pipeline({"done", "active"})};
    const QJsonObject flow = taskSecurityFlowJson(files, 2);
    // Prints the whole flow on failure, since its readinessReasonCode tells why it was not ready.
    ASSERT_TRUE(flow.value("ready").toBool()) << compact(flow);
    EXPECT_EQ(flow.value("source").toString(), QStringLiteral("file_stage_fact_aggregate"));
    EXPECT_EQ(flow.value("coveredFileCount").toInt(), 2);
    EXPECT_EQ(flow.value("totalStageCount").toInt(), 4);
    EXPECT_EQ(flow.value("completedStageCount").toInt(), 3);
    EXPECT_DOUBLE_EQ(flow.value("percent").toDouble(), 75.0);
    EXPECT_FALSE(flow.contains("readinessReasonCode"));
    const QJsonArray stages = flow.value("stageBreakdown").toArray();
    ASSERT_EQ(stages.size(), 2);
    // Comparing the whole text also catches a key that is added or dropped, which checks on single
    // fields would miss.
    EXPECT_EQ(compact(stages.at(0).toObject()),
              R"({"active":0,"applicableFileCount":2,"done":2,"failed":0,"key":"A","label":"Stage A","ordinal":1,"waiting":0})");
    EXPECT_EQ(compact(stages.at(1).toObject()),
              R"({"active":1,"applicableFileCount":2,"done":1,"failed":0,"key":"B","label":"Stage B","ordinal":2,"waiting":0})");

    // One third: not rounded.
    const QJsonObject third = taskSecurityFlowJson({pipeline({"done", "waiting", "waiting"})}, 1);
    EXPECT_DOUBLE_EQ(third.value("percent").toDouble(), 100.0 / 3.0);
}

// Both steps have ordinal 1, and the file with "Z" is passed first. M must still come out ahead,
// so the result does not hang on the order of the files.
TEST(TaskSecurityFlow, EqualOrdinalsInDifferentFilesSortByKey)
{
    QJsonObject second = pipeline({"done"});
    // The key can be changed without harm to the plan because a one-step file has no dependency
    // that names it.
    second = withStep(second, 0, "key", "Z");
    QJsonObject first = pipeline({"done"});
    first = withStep(first, 0, "key", "M");
    const QJsonObject flow = taskSecurityFlowJson({second, first}, 2);
    ASSERT_TRUE(flow.value("ready").toBool());
    const QJsonArray stages = flow.value("stageBreakdown").toArray();
    EXPECT_EQ(stages.at(0).toObject().value("key").toString(), QStringLiteral("M"));
    EXPECT_EQ(stages.at(1).toObject().value("key").toString(), QStringLiteral("Z"));
}

// One plan or task count for which no completion may be shown, with the reason code that must be
// given instead.
struct FlowCase {
    const char* name;
    QJsonArray files;
    // The number of files the task claims to have, which is held against the number of entries in
    // files.
    qint64 declared;
    const char* reason;
    // Expected expectedFileCount. It equals the declared number except where that is negative: -3
    // is reported as 0.
    int expected;
};

class TaskSecurityFlowNotReady : public ::testing::TestWithParam<FlowCase> {};

// The result is all or nothing. In "statusDisagrees" the second file is sound by itself, and still
// no file counts as covered and neither a breakdown nor a percentage is given, so a partial figure
// cannot be taken for progress.
TEST_P(TaskSecurityFlowNotReady, ReasonCode)
{
    const FlowCase& c = GetParam();
    const QJsonObject flow = taskSecurityFlowJson(c.files, c.declared);
    EXPECT_FALSE(flow.value("ready").toBool());
    EXPECT_EQ(flow.value("readinessReasonCode").toString(), QLatin1String(c.reason));
    EXPECT_EQ(flow.value("coveredFileCount").toInt(), 0);
    EXPECT_EQ(flow.value("expectedFileCount").toInt(), c.expected);
    EXPECT_FALSE(flow.contains("stageBreakdown"));
    EXPECT_FALSE(flow.contains("percent"));
}

// Like withStep, but for a field of the summary itself; the summary has to be written back into
// the file for the same reason.
QJsonObject withSummary(QJsonObject file, const char* key, const QJsonValue& value)
{
    QJsonObject summary = file.value("securityPipeline").toObject();
    summary.insert(QLatin1String(key), value);
    file.insert("securityPipeline", summary);
    return file;
}

// The number of files is judged first: with 0 declared, one sound file still gives
// no_expected_files and not a mismatch. In "labelConflict" both files are sound alone but name
// stage A differently, so their counts cannot be added up. "dependencyOnWrongStage" lets C depend
// on A: an earlier stage is not enough, it must be the one directly before. "totalDisagrees"
// claims 2 stages with one step listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskSecurityFlowNotReady,
    ::testing::Values(
        FlowCase{"noFilesDeclared", {pipeline({"done"})}, 0, "security_flow_no_expected_files", 0},
        FlowCase{"negativeDeclared", {}, -3, "security_flow_no_expected_files", 0},
        FlowCase{"countMismatch", {pipeline({"done"})}, 2, "security_flow_file_count_mismatch", 2},
        FlowCase{"labelConflict", {pipeline({"done"}, {}, {"Scan"}), pipeline({"done"}, {}, {"Virus scan"})}, 2,
                 "security_flow_stage_definition_conflict", 2},
        FlowCase{"statusDisagrees", {pipeline({"done", "waiting"}, "done"), pipeline({"done"})}, 2,
                 "security_flow_facts_incomplete", 2},
        FlowCase{"secondStepWithoutDependency", {withStep(pipeline({"done", "done"}), 1, "dependencies", QJsonArray())}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"dependencyOnWrongStage", {withStep(pipeline({"done", "done", "done"}), 2, "dependencies", QJsonArray{"A"})},
                 1, "security_flow_facts_incomplete", 1},
        FlowCase{"firstStepWithDependency", {withStep(pipeline({"done"}), 0, "dependencies", QJsonArray{"X"})}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"unknownStepStatus", {withStep(pipeline({"done"}), 0, "status", "skipped")}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"ordinalNotRising", {withStep(pipeline({"done", "done"}), 1, "ordinal", 1)}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"stepEpochDiffers", {withStep(pipeline({"done"}), 0, "configurationEpoch", "e2")}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"missingPlan", {withSummary(pipeline({"done"}), "source", "missing_file_plan")}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"notReadySummary", {withSummary(pipeline({"done"}), "ready", false)}, 1,
                 "security_flow_facts_incomplete", 1},
        FlowCase{"totalDisagrees", {withSummary(pipeline({"done"}), "totalStageCount", 2)}, 1,
                 "security_flow_facts_incomplete", 1}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST_F(TaskViewsTest, TransferDiagnosticTakesTheNewestTaskLevelRow)
{
    QString err;
    QJsonObject none = xferDiagnosticJson(conn(), taskPk, 2, QVariant(), QStringLiteral("E1"));
    // With no diagnostic row the answer holds just what the caller passed in, and the task's error
    // code doubles as the failure reason.
    EXPECT_EQ(compact(none), R"({"errorCode":"E1","failureReason":"E1","retryCount":2})");

    const qint64 filePk = addFile(taskPk);
    // Newer than the task's row by far (9999 against 500), so it would win if rows of single files
    // were not left out.
    insertRow(QStringLiteral("xfer_diagnostic"), {{"task_pk", taskPk}, {"file_pk", filePk}, {"worker_state", "file"},
                                                  {"last_error_code", "file_err"}, {"updated_at", 9999}});
    // Leaves the error code empty and last_error_at unset, to show how gaps in an existing row are
    // filled.
    insertRow(QStringLiteral("xfer_diagnostic"), {{"task_pk", taskPk}, {"worker_state", "sending"}, {"peer_node", "node-b"},
                                                  {"retry_count", 4}, {"next_retry_at", 3000}, {"last_error_code", ""},
                                                  {"updated_at", 500}});
    const QJsonObject d = xferDiagnosticJson(conn(), taskPk, 1, QVariant(qint64(1234)), QStringLiteral("E2"));
    EXPECT_EQ(d.value("workerState").toString(), QStringLiteral("sending"));
    EXPECT_EQ(d.value("peerNode").toString(), QStringLiteral("node-b"));
    // Two sets of retry figures stand side by side: the xfer ones, 4 and 3000, come from the row,
    // while nextRetryAt of 1234 is the value passed in by the caller.
    EXPECT_EQ(d.value("xferRetryCount").toInt(), 4);
    EXPECT_EQ(d.value("xferNextRetryAt").toInteger(), 3000);
    EXPECT_EQ(d.value("lastErrorAt").toInteger(), 0);
    EXPECT_EQ(d.value("nextRetryAt").toInteger(), 1234);
    EXPECT_EQ(d.value("diagnosticUpdatedAt").toInteger(), 500);
    EXPECT_EQ(d.value("failureReason").toString(), QStringLiteral("E2"));  // empty last error: the task's code

    // Gives the task's row an error of its own, which then outranks the E2 passed in. The file's
    // row keeps file_err, so that text would show if the wrong row were read.
    exec(QStringLiteral("UPDATE xfer_diagnostic SET last_error_code='peer_timeout' WHERE file_pk IS NULL"));
    EXPECT_EQ(xferDiagnosticJson(conn(), taskPk, 1, QVariant(), QStringLiteral("E2")).value("failureReason").toString(),
              QStringLiteral("peer_timeout"));
}

// A task that waits for its peer says since when: the start of the wait that nothing has ended since.
TEST_F(TaskViewsTest, TransferDiagnosticOfAWaitForThePeerSaysSinceWhen)
{
    // The state waiting_for_peer is the precondition for a start to be shown at all; the last step
    // of the test changes just this.
    insertRow(QStringLiteral("xfer_diagnostic"), {{"task_pk", taskPk}, {"worker_state", "waiting_for_peer"},
                                                  {"last_error_code", "chunk_pull_timeout"}, {"updated_at", 500}});
    // Writes one event with a chosen time. The link to the task is task_pk; the text id "T" is a
    // filler and not the task's TV1.
    const auto event = [&](const char* type, qint64 at) {
        insertRow(QStringLiteral("task_event"), {{"task_pk", taskPk}, {"tenant_id", 1}, {"task_id", "T"},
                                                 {"actor_type", "system"}, {"event_type", type}, {"to_state", "x"},
                                                 {"details_json", "{}"}, {"created_at", at}});
    };
    // The wait of 100 was ended at 150, so the one still open began at 200; taking the first wait
    // event would give 100.
    event("task.xfer_peer_wait", 100);
    event("task.xfer_retry_cleared", 150);
    event("task.xfer_peer_wait", 200);
    EXPECT_EQ(xferDiagnosticJson(conn(), taskPk, 0, QVariant(), QString()).value("waitSince").toInteger(), 200);
    // A pulled chunk ended it: no start to show.
    event("task.xfer_retry_cleared", 250);
    // Checks that the key is absent, because reading it with toInteger() would give 0 for an
    // absent key and a stored 0 alike.
    EXPECT_FALSE(xferDiagnosticJson(conn(), taskPk, 0, QVariant(), QString()).contains("waitSince"));
    // Another state shows none either.
    event("task.xfer_peer_wait", 300);
    // The wait begun at 300 is still open, so the worker's state is the one thing that can hide
    // the start here.
    exec(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='retry_wait'"));
    EXPECT_FALSE(xferDiagnosticJson(conn(), taskPk, 0, QVariant(), QString()).contains("waitSince"));
}

TEST(TaskFailureReason, KeyServiceCodesAreHiddenOthersKeptExactly)
{
    struct Case {
        const char* text;
        bool hidden;
    };
    // Matching ignores case and outer blanks and finds parts such as a key id inside a longer
    // code. The kept cases mark its limits: "receiver" alone is not enough in peer_receiver_gone,
    // and "crypto_" inside a word, as in decrypto_x, does not count.
    const Case cases[] = {{"xqm_unavailable", true},          {"KEY_FALLBACK_used", true},
                          {"  Receiver_Key_Missing ", true},  {"crypto_wrap_failed", true},
                          {"bad_wrapped_key", true},          {"missing keyid", true},
                          {"no_key_id", true},                {"peer_receiver_gone", false},
                          {"  peer_timeout ", false},         {"", false},
                          {"decrypto_x", false}};
    for (const Case& c : cases) {
        const QJsonObject in{{"errorCode", c.text}, {"lastErrorCode", c.text}, {"failureReason", c.text},
                             {"retryCount", 3}};
        const QJsonObject out = taskFailureReason(in);
        // Codes that are kept are compared with their blanks, so "  peer_timeout " must come back
        // untrimmed although trimming is used for the match.
        const QString want = c.hidden ? QStringLiteral("file_processing_unavailable") : QString::fromLatin1(c.text);
        for (const char* key : {"errorCode", "lastErrorCode", "failureReason"})
            EXPECT_EQ(out.value(QLatin1String(key)).toString(), want) << c.text << " " << key;
        // Fields other than the three codes pass through, even when the codes are replaced.
        EXPECT_EQ(out.value("retryCount").toInt(), 3);
    }
    // Absent keys stay absent.
    const QJsonObject partial = taskFailureReason(QJsonObject{{"errorCode", "xqm"}});
    // The replacement must not create keys: a hidden errorCode alone may not bring a failureReason
    // into the answer.
    EXPECT_FALSE(partial.contains("lastErrorCode"));
    EXPECT_FALSE(partial.contains("failureReason"));
}

}  // namespace
