// Anonymous downloads of task shares: the JSON form (which counts nothing), the byte check (which takes the rate
// limit, the grant use and the count only after every other check passed), the refusal order, the download URL,
// and the revocation generation a stream is tied to.
#include "download_fixture.h"

#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_library_download.h"
#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_storage_error.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace
{

// Sends anonymous requests to VyrnFilePolicyService and compares the answers with what they leave
// in the usage and rate limit tables. SetUp stores a file, shares it under a code and trades that
// code for a grant, which later requests carry in their body. From there asJson() takes the path
// that answers with a description and a link, while bytes() takes the one that fills a record with
// the content path and the access generation. Tests change rows directly between requests to bring
// about a refusal, so the order of changes and requests matters.
class TaskExtractDownloadTest : public DownloadTest
{
  protected:
    // The steps depend on each other: the share needs the file's task id, and the grant needs the
    // share to be stored.
    void SetUp() override
    {
        DownloadTest::SetUp();
        // Set before the first code is hashed and verified, so both happen under the same pepper.
        config().auth.sessionPepper = QByteArrayLiteral("download-test-pepper");
        now = QDateTime::currentSecsSinceEpoch();
        file = sharedFile(QByteArrayLiteral("hello"));
        // Gives the file a fixed name that the JSON test can expect in the reply.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET name='one.txt' WHERE id=?"), {file.filePk}), QString());
        // A second file of the same task that the share below does not name. It lets a test tell a
        // file outside the share from a file that does not exist.
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                      "chunk_bitmap, stage, status, created_at, updated_at) "
                                      "VALUES(?, 'F000002', 'two.txt', 3, 1048576, 1, x'01', 'F', 'F', 1, 1)"),
                       {file.taskPk}),
                  QString());
        // The code has to be the one verified() sends, and the limit of 2 leaves room for a
        // counted download.
        share(QStringLiteral("FOPCODE1"), file.taskId, QStringLiteral("F000001"), QStringLiteral("Ab12"), 2);
        grantId = verified(QStringLiteral("FOPCODE1"));
    }

    // Built anew for each call, so a change a test makes to config() or to the rows reaches the
    // next request.
    VyrnFilePolicyService service()
    {
        return VyrnFilePolicyService(config(), conn());
    }
    // A finished, approved task file stored plain, with the clean scan its finalize would have recorded.
    StoredTestFile sharedFile(const QByteArray& plain)
    {
        // EXPECT is used in this helper because a fatal ASSERT cannot stand in a function that
        // returns a value.
        StoredTestFile f = addPlainFile(plain);
        EXPECT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {f.taskPk}), QString());
        // Size and SHA-256 are taken from the same bytes that were stored, so the record describes
        // this very content.
        EXPECT_EQ(
            exec(
                QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                               "file_pk, file_size, sha256, status, engine_version, signature_version, "
                               "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                               "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                {corpId, tenantId, QString::number(f.filePk), f.taskPk, f.filePk, plain.size(), sha256Hex(plain)}),
            QString());
        return f;
    }
    // An empty fileId is stored as NULL and makes the share cover the whole task. An empty code
    // leaves both code columns NULL, so no grant is asked for. A limit of 0 does not stop
    // downloads. The share is approved and valid for an hour from now, so a refusal comes from
    // what the test changes.
    void share(const QString& policyId, const QString& taskId, const QString& fileId, const QString& code, qint64 limit,
               const QString& mode = QStringLiteral("download"))
    {
        // One service makes both forms of the code: the hash and the sealed display form, which is
        // bound to the tenant and policy id.
        VyrnFilePolicyService s = service();
        EXPECT_EQ(
            exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
                                "valid_until, created_by, created_at, updated_at, approval_status) "
                                "VALUES(?,?,?,?,?,?,?,?,?,?,?,1,1,'approved')"),
                 {corpId, tenantId, policyId, taskId, fileId.isEmpty() ? QVariant() : QVariant(fileId), mode,
                  code.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(s.extractCodeHash(code)),
                  code.isEmpty() ? QVariant() : QVariant(sealExtractCodeDisplay(s, tenantId, policyId, code)), limit,
                  now + 3600, userId}),
            QString());
    }
    // Trades the code Ab12 for a grant id, so it works for shares created with that code. A failed
    // verification is reported but does not stop the test; the id returned is then empty.
    QString verified(const QString& policyId)
    {
        QString err;
        int status = 0;
        const QJsonObject reply = service().extractVerifyCodePublic(
            QJsonObject{{QStringLiteral("policyId"), policyId},
                        {QStringLiteral("code"), QStringLiteral("Ab12")},
                        {QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7")}},
            &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
        return reply.value(QStringLiteral("grantId")).toString();
    }
    // Holds the result of either request form: bytes() fills record, asJson() fills reply, and the
    // other member keeps its default.
    struct Answer {
        bool ok = false;
        VyrnTaskExtractDownload record;
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    // Takes the body by value, so the added keys stay out of the caller's object and a test can
    // send the same body again.
    Answer bytes(QJsonObject body)
    {
        Answer a;
        // This asks for the download to be counted; the address added next becomes part of the
        // rate limit key.
        body.insert(QStringLiteral("consume"), true);
        body.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        a.ok = service().taskExtractDownloadFilePublic(body, &a.record, &a.err, &a.status);
        return a;
    }
    Answer asJson(QJsonObject body)
    {
        Answer a;
        body.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        a.reply = service().taskExtractDownloadPublic(body, &a.err, &a.status);
        // This form returns an object and no success flag, so an empty object is taken as the
        // refusal.
        a.ok = !a.reply.isEmpty();
        return a;
    }
    // Adds up all shares and files. SUM over no rows is NULL, which COALESCE turns into 0.
    qint64 counted()
    {
        return count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage"));
    }
    // The event is the end of the policy id: "bytes" reads the rows stored under
    // public_extract:bytes.
    qint64 rateHits(const QString& event)
    {
        return count(QStringLiteral("SELECT COALESCE(SUM(request_count), 0) FROM rate_limit_runtime WHERE policy_id=?"),
                     {QStringLiteral("public_extract:") + event});
    }

    // One clock reading for the whole test; share validity and the rate limit windows are both
    // worked out from it.
    qint64 now = 0;
    StoredTestFile file;
    QString grantId;
};

TEST_F(TaskExtractDownloadTest, TheJsonFormAnswersTheFileAndItsUrlAndCountsNothing)
{
    // The file is named but the grant is missing, and this share has a code. The answer is the
    // same code that a missing file id gets.
    Answer a = asJson(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
                                  {QStringLiteral("fileId"), QStringLiteral("F000001")}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.err, QStringLiteral("missing_extract_download_id"));

    a = asJson(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
                           {QStringLiteral("fileId"), QStringLiteral("F000001")},
                           {QStringLiteral("grantId"), grantId}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // The whole object is compared, so an extra field in the reply, such as a storage path, would
    // fail the test. The size is 5 for "hello", and the link is given up to where the ticket
    // begins.
    const QJsonObject expected{
        {QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
        {QStringLiteral("taskId"), file.taskId},
        {QStringLiteral("fileId"), QStringLiteral("F000001")},
        {QStringLiteral("fileName"), QStringLiteral("one.txt")},
        {QStringLiteral("size"), 5},
        {QStringLiteral("sha256"), sha256Hex(QByteArrayLiteral("hello"))},
        {QStringLiteral("mimeType"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("downloadUrl"), QStringLiteral("/public/extract/task/FOPCODE1/F000001?ticket=")},
        {QStringLiteral("grantId"), grantId}};
    // The link carries a single-use ticket for this file and grant, not the grant.
    QJsonObject shown = a.reply;
    const QString url = shown.value(QStringLiteral("downloadUrl")).toString();
    // Checking the length first makes sure that cutting 43 characters removes the ticket and
    // nothing else, so the rest can be compared with fixed text.
    EXPECT_EQ(url.size(), expected.value(QStringLiteral("downloadUrl")).toString().size() + 43) << url.toStdString();
    shown.insert(QStringLiteral("downloadUrl"), url.left(url.size() - 43));
    EXPECT_EQ(shown, expected);
    VyrnDownloadTicketGrant ticket;
    QString ticketErr;
    int ticketStatus = 0;
    // Redeeming with the share's and file's ids gives back the grant id, so the grant need not be
    // written in the link.
    EXPECT_TRUE(redeemDownloadTicket(conn(), url.right(43), QStringLiteral("share"), QString(),
                                     QStringLiteral("FOPCODE1"), QStringLiteral("F000001"), &ticket, &ticketErr,
                                     &ticketStatus))
        << ticketErr.toStdString();
    EXPECT_EQ(ticket.grantId, grantId);
    // Read after the ticket was redeemed, so neither making the link nor redeeming its ticket
    // counts as a download.
    EXPECT_EQ(counted(), 0);
    EXPECT_EQ(rateHits(QStringLiteral("bytes")), 0);

    // The grant is good and the file belongs to the task, but the share names F000001 alone. The
    // answer is therefore 403 and not file_not_found.
    a = asJson(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
                           {QStringLiteral("fileId"), QStringLiteral("F000002")},
                           {QStringLiteral("grantId"), grantId}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("file_not_in_extract_policy"));
}

// The share is found by its id alone, across tenants and both kinds of share, as the anonymous actor is: refusals
// in that resolver's order, then the file's; a share seen in another tenant than before is read again under the
// generation of the tenant it now names.
TEST_F(TaskExtractDownloadTest, TheShareIsFoundByItsIdAloneAsTheAnonymousActorIs)
{
    // These shares have no code, so the cases below are decided by the lookup and the file, not by
    // a missing grant.
    share(QStringLiteral("FOPFREE"), file.taskId, QString(), QString(), 0);
    share(QStringLiteral("FOPTWICE"), file.taskId, QString(), QString(), 0);
    share(QStringLiteral("FOPLIB"), QStringLiteral("__library__"), QString(), QString(), 0);
    share(QStringLiteral("FOPMOVE"), file.taskId, QString(), QString(), 0);
    const qint64 otherTenant = 9077;
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                  "VALUES(?, 'other-corp', 'Other', 0, 1, 1)"),
                   {otherTenant}),
              QString());
    // The same policy id in another corp and tenant. The id alone now matches two rows, and the
    // request is refused as ambiguous instead of one being picked.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                  "permission_mode, created_by, created_at, updated_at, approval_status) "
                                  "VALUES('other-corp', ?, 'FOPTWICE', ?, 'download', 1, 1, 1, 'approved')"),
                   {otherTenant, file.taskId}),
              QString());
    struct Case {
        const char* body;
        int status;
        const char* err;
    };
    // The key "id" stands in for a missing policyId, but policyId wins when both are sent: FOPFREE
    // is found although id names FOPNONE. The two FOPLIB rows show the order: without a file id
    // the answer is 400, and with one the library share is not found as a task share.
    const std::vector<Case> cases = {
        {R"({"fileId":"F000001"})", 400, "missing_policy_id"},
        {R"({"id":"FOPFREE","fileId":"F000001"})", 200, ""},
        {R"({"policyId":"FOPFREE","id":"FOPNONE","fileId":"F000001"})", 200, ""},
        {R"({"policyId":"FOPNONE","fileId":"F000001"})", 404, "policy_not_found"},
        {R"({"policyId":"FOPTWICE","fileId":"F000001"})", 409, "policy_ambiguous"},
        {R"({"policyId":"FOPLIB"})", 400, "missing_extract_download_id"},
        {R"({"policyId":"FOPLIB","fileId":"F000001"})", 404, "policy_not_found"},
        {R"({"policyId":"FOPFREE"})", 400, "missing_extract_download_id"},
        {R"({"policyId":"FOPFREE","fileId":"F000009"})", 404, "file_not_found"},
    };
    for (const Case& c : cases) {
        const Answer a = asJson(QJsonDocument::fromJson(c.body).object());
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(a.ok, c.status == 200) << c.body;
    }

    const QJsonObject moving{{QStringLiteral("policyId"), QStringLiteral("FOPMOVE")},
                             {QStringLiteral("fileId"), QStringLiteral("F000001")}};
    // Unlike bytes(), this sends neither consume nor an address, so the share can be checked
    // repeatedly without counting. The record is filled all the same.
    const auto check = [&](Answer* a) {
        a->ok = service().taskExtractDownloadFilePublic(moving, &a->record, &a->err, &a->status);
    };
    Answer first;
    check(&first);
    ASSERT_TRUE(first.ok) << first.err.toStdString();
    EXPECT_EQ(first.record.tenantId, tenantId);
    // Now in a tenant without the task: that tenant's row decides.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_outbound_policy SET tenant_id=?, corp_id='other-corp' "
                                  "WHERE policy_id='FOPMOVE'"),
                   {otherTenant}),
              QString());
    Answer moved;
    check(&moved);
    EXPECT_EQ(moved.status, 404);
    EXPECT_EQ(moved.err, QStringLiteral("file_not_found"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_outbound_policy SET tenant_id=?, corp_id=? WHERE policy_id='FOPMOVE'"),
                   {tenantId, corpId}),
              QString());
    // The policy row itself is not revoked, so the next check still succeeds. A generation
    // remembered from the first check would now be out of date.
    revokeEntryAccess(tenantId, QStringLiteral("share:FOPMOVE"));  // moves this tenant's generation on
    Answer back;
    check(&back);
    ASSERT_TRUE(back.ok) << back.err.toStdString();
    EXPECT_EQ(back.record.tenantId, tenantId);
    // The record has to carry the generation as it stands after the move; with the older one a
    // stream would count as revoked from its start.
    EXPECT_EQ(back.record.entryAccessGeneration,
              currentEntryAccessGeneration(tenantId, QStringLiteral("share:FOPMOVE")));
    EXPECT_TRUE(entryAccessGenerationUnchanged(tenantId, back.record.referenceKey, back.record.entryAccessGeneration));
}

TEST_F(TaskExtractDownloadTest, TheByteCheckCountsTheDownloadUnderTheValidatedGrant)
{
    const Answer a = bytes(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
                                       {QStringLiteral("fileId"), QStringLiteral("F000001")},
                                       {QStringLiteral("grantId"), grantId}});
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    // The file is stored plain, so the record points at the stored file itself and no copy is
    // prepared.
    EXPECT_EQ(a.record.contentPath, file.storagePath);
    EXPECT_EQ(a.record.referenceKey, QStringLiteral("share:FOPCODE1"));
    EXPECT_EQ(a.record.tenantId, tenantId);
    EXPECT_GT(a.record.contentObjectId, 0);
    EXPECT_EQ(count(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE file_id='F000001'")), 1);
    // The key holds the grant id between "|session:" and the next bar. An id that was not
    // validated is counted under "session:none" instead.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key LIKE ?"),
                    {QStringLiteral("%|session:") + grantId + QStringLiteral("|%")}),
              1)
        << "a validated grant is counted under its own id";

    // A revocation after the check changes the generation the stream compares.
    EXPECT_TRUE(entryAccessGenerationUnchanged(tenantId, a.record.referenceKey, a.record.entryAccessGeneration));
    // The user who revokes is the one share() wrote into created_by.
    AuthUser creator;
    creator.userId = userId;
    creator.tenantId = tenantId;
    creator.corpId = corpId;
    QString err;
    int status = 0;
    service().policyRevoke(creator, QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")}}, &err,
                           &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // The record is the one taken before the revocation. A stream that holds it can notice the
    // change by comparing generations, without reading the policy again.
    EXPECT_FALSE(entryAccessGenerationUnchanged(tenantId, a.record.referenceKey, a.record.entryAccessGeneration));
    // The grant is the same as before, but a new request is already refused by the share itself.
    const Answer after = bytes(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPCODE1")},
                                           {QStringLiteral("fileId"), QStringLiteral("F000001")},
                                           {QStringLiteral("grantId"), grantId}});
    EXPECT_EQ(after.err, QStringLiteral("policy_revoked"));
}

TEST_F(TaskExtractDownloadTest, RefusalsComeInOrderAndCountNothing)
{
    struct Case {
        const char* name;
        const char* change;  // bound to the task pk, then the file pk
        int status;
        const char* err;
    };
    // Both ids are bound to each statement, so the one it has no use for goes into the always true
    // "?>0". Task changes use the first value as the id, file changes the second. A virus is a 409
    // when the file's own status tells of it and a 403 when the scan record does.
    const std::vector<Case> cases = {
        {"cancelled task", "UPDATE task SET cancelled_at=5 WHERE id=? AND ?>0", 409, "state_conflict:task_closed"},
        {"failed task", "UPDATE task SET status='E' WHERE id=? AND ?>0", 409, "state_conflict:task_closed"},
        {"task refused", "UPDATE task SET approval_status='rejected' WHERE id=? AND ?>0", 409,
         "state_conflict:task_closed"},
        {"task not approved", "UPDATE task SET approval_status='pending' WHERE id=? AND ?>0", 409, "state_conflict"},
        {"virus found", "UPDATE task_file SET status='E', error_code='virus_signature_detected' WHERE ?>0 AND id=?",
         409, "virus_scan_blocked"},
        {"other file error", "UPDATE task_file SET status='E', error_code='merge_failed' WHERE ?>0 AND id=?", 409,
         "file_error"},
        {"file still uploading", "UPDATE task_file SET status='U' WHERE ?>0 AND id=?", 409, "file_not_ready"},
        {"no content object", "UPDATE task_file SET content_object_id=NULL WHERE ?>0 AND id=?", 500,
         "storage_metadata_unavailable"},
        {"infected scan record", "UPDATE antivirus_scan_record SET status='infected' WHERE ?>0 AND file_pk=?", 403,
         "virus_scan_blocked"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file and share, because its change stays in the database and
        // would otherwise decide the cases after it.
        const StoredTestFile f = sharedFile(QByteArrayLiteral("abc"));
        const QString policy = QStringLiteral("FOPR%1").arg(++n);
        // The limit of 5 is not reached, so a download that got through would be counted and seen
        // at the end.
        share(policy, f.taskId, QString(), QString(), 5);
        ASSERT_EQ(exec(QString::fromLatin1(c.change), {f.taskPk, f.filePk}), QString()) << c.name;
        const Answer a = bytes(QJsonObject{{QStringLiteral("policyId"), policy}, {QStringLiteral("fileId"), f.fileId}});
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.name;
    }
    // The stored content is missing and there is nothing to prepare it from.
    const StoredTestFile gone = sharedFile(QByteArrayLiteral("abc"));
    // The rows stay as they were; the check has to look at the disk to notice this one.
    ASSERT_TRUE(QFile::remove(gone.storagePath));
    share(QStringLiteral("FOPGONE"), gone.taskId, QString(), QString(), 5);
    const Answer a = bytes(
        QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPGONE")}, {QStringLiteral("fileId"), gone.fileId}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, 409) << a.err.toStdString();
    // Covers the nine cases and the missing file together. The rate limit is untouched too, so
    // these refusals all come before it.
    EXPECT_EQ(counted(), 0);
    EXPECT_EQ(rateHits(QStringLiteral("bytes")), 0);
}

// An encrypted shared file whose plain copy finds no room: the byte check answers 507 with the storage code, the
// caller may try again, nothing is counted; once space returns the copy is made by itself and the download counts.
TEST_F(TaskExtractDownloadTest, ACopyWaitingForStorageIsARetryable507)
{
    // The size and digest in the scan record are those of the plain bytes, not of the encrypted
    // file that is stored.
    const QByteArray plain = testBytes(7000, 8);
    const StoredTestFile f = addEncryptedFile(plain);
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {f.taskPk}), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                  "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                  "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                   {corpId, tenantId, QString::number(f.filePk), f.taskPk, f.filePk, plain.size(), sha256Hex(plain)}),
              QString());
    share(QStringLiteral("FOPENC"), f.taskId, f.fileId, QStringLiteral("Ab12"), 2);
    // The code is verified once and the same grant goes with all three requests, so a refusal that
    // spent it would show in a later one.
    const QJsonObject body{{QStringLiteral("policyId"), QStringLiteral("FOPENC")},
                           {QStringLiteral("fileId"), f.fileId},
                           {QStringLiteral("grantId"), verified(QStringLiteral("FOPENC"))}};
    // The first request finds no plain copy and leaves a job to make one, which the test runs by
    // hand further down.
    Answer a = bytes(body);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, 409) << "the copy is only queued";

    config().storage.admissionEnabled = true;
    // Answers a reservation with a storage error, so the job finds no room without a disk having
    // to be filled. The hook is static and outlives this service call, so it is cleared again
    // below.
    VyrnStorageControlService::setReserveHookForTesting([](qint64, const QString&, const QString&, const QString&,
                                                           const QString&, const QString&, const StorageRequirements&,
                                                           qint64) {
        StorageReservationResult r;
        r.error = makeStorageError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"), 7000,
                                   0, true, 0);
        return r;
    });
    QString err;
    // The job counts as processed even though its copy fails; the failure shows in the next
    // request, not here.
    ASSERT_GE(tasks().processPendingDownloadDecryptJobs(QString(), 5, &err), 1) << err.toStdString();
    // The result is dropped, so that the error taken after the next request is the one that
    // request left.
    takeLastStorageError(QStringLiteral("download_preparation_storage_insufficient"));
    a = bytes(body);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, 507);
    // The job failed with source_storage_space_insufficient, but the caller is told what it means
    // for the download.
    EXPECT_EQ(a.err, QStringLiteral("download_preparation_storage_insufficient"));
    const std::optional<StorageError> refusal = takeLastStorageError(a.err);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->retryable);
    EXPECT_EQ(count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage "
                                   "WHERE policy_id='FOPENC'")),
              0);

    // The hook and the admission setting are both undone before the job runs again.
    VyrnStorageControlService::setReserveHookForTesting({});
    config().storage.admissionEnabled = false;
    // Makes the waiting job due at once, so the test need not wait for its next run time.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=0")), QString());
    ASSERT_GE(tasks().processPendingDownloadDecryptJobs(QString(), 5, &err), 1) << err.toStdString();
    // Succeeds with the grant and body of the two refused requests, so neither of them used
    // anything up.
    a = bytes(body);
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    // The record's path must lead to the decrypted copy, which is read back and compared with the
    // original bytes.
    QFile copy(a.record.contentPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), plain);
}

TEST_F(TaskExtractDownloadTest, APreviewOnlyShareAnswersThePreviewButRefusesTheBytes)
{
    const StoredTestFile f = sharedFile(QByteArrayLiteral("abc"));
    // Without a code and with limit 0, the mode is left as the one reason to refuse the bytes.
    share(QStringLiteral("FOPVIEW"), f.taskId, QString(), QString(), 0, QStringLiteral("previewOnly"));
    const QJsonObject body{{QStringLiteral("policyId"), QStringLiteral("FOPVIEW")},
                           {QStringLiteral("fileId"), f.fileId}};
    QJsonObject preview = body;
    preview.insert(QStringLiteral("preview"), true);
    const Answer json = asJson(preview);
    EXPECT_EQ(json.status, 200) << json.err.toStdString();
    // The link ends at the file id here; unlike the link for a share that may be downloaded, it
    // carries no ticket.
    EXPECT_EQ(json.reply.value(QStringLiteral("downloadUrl")).toString(),
              QStringLiteral("/public/extract/task/FOPVIEW/") + f.fileId);
    const Answer b = bytes(body);
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(b.err, QStringLiteral("preview_only_download_denied"));
}

TEST_F(TaskExtractDownloadTest, TheDownloadUrlEncodesEveryByteOutsideTheUnreservedSet)
{
    const StoredTestFile f = sharedFile(QByteArrayLiteral("abc"));
    // A space, a slash and a tilde in one id: the space becomes %20 and the slash %2F, which keeps
    // the id a single path segment, while the tilde is unreserved and stays.
    share(QStringLiteral("FOP A/1~"), f.taskId, QString(), QString(), 0);
    // The grant id is made up, which a share without a code accepts. Its characters must not turn
    // up in the link, where a ticket stands instead.
    const Answer a = asJson(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOP A/1~")},
                                        {QStringLiteral("fileId"), f.fileId},
                                        {QStringLiteral("grantId"), QStringLiteral("g 1&x=2")}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QString prefix = QStringLiteral("/public/extract/task/FOP%20A%2F1~/") + f.fileId + QStringLiteral("?ticket=");
    // Compared up to "ticket=" because the ticket after it is not known beforehand.
    EXPECT_EQ(a.reply.value(QStringLiteral("downloadUrl")).toString().left(prefix.size()), prefix);
}

TEST_F(TaskExtractDownloadTest, MadeUpGrantIdsShareOneByteBudgetOnAShareWithoutACode)
{
    const StoredTestFile f = sharedFile(QByteArrayLiteral("abc"));
    share(QStringLiteral("FOPOPEN"), f.taskId, QString(), QString(), 0);
    const Answer first = bytes(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPOPEN")},
                                           {QStringLiteral("fileId"), f.fileId},
                                           {QStringLiteral("grantId"), QStringLiteral("invented-1")}});
    ASSERT_TRUE(first.ok) << first.err.toStdString();
    // The invented id was dropped from the key: the request is counted for the share and address
    // under "session:none".
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key=?"),
                    {QStringLiteral("extract:FOPOPEN|ip:198.51.100.7|session:none|event:bytes")}),
              1);
    // The budget of this address is used up (in this window and the next, so the clock cannot reset it).
    const qint64 windowStart = now - now % 60;
    // Fills the row the first request made; the inserts below add the windows that have no row
    // yet, and OR IGNORE passes over one that exists.
    ASSERT_EQ(
        exec(QStringLiteral("UPDATE rate_limit_runtime SET request_count=60 WHERE policy_id='public_extract:bytes'")),
        QString());
    // The clock has moved on since SetUp read it, so the request below may fall into a later
    // window than windowStart.
    for (const qint64 start : {windowStart, windowStart + 60, windowStart + 120})
        ASSERT_EQ(
            exec(QStringLiteral("INSERT OR IGNORE INTO rate_limit_runtime(corp_id, tenant_id, policy_id, "
                                "subject_key, window_start, request_count, bytes_used, updated_at) "
                                "VALUES(?, ?, 'public_extract:bytes', ?, ?, 60, 60, 1)"),
                 {corpId, tenantId, QStringLiteral("extract:FOPOPEN|ip:198.51.100.7|session:none|event:bytes"), start}),
            QString());
    // If made-up ids had budgets of their own, this new one would start at zero and pass. The 429
    // shows that it shares the one used up above.
    const Answer a = bytes(QJsonObject{{QStringLiteral("policyId"), QStringLiteral("FOPOPEN")},
                                       {QStringLiteral("fileId"), f.fileId},
                                       {QStringLiteral("grantId"), QStringLiteral("invented-fresh")}});
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.err, QStringLiteral("rate_limited"));
}

}  // namespace
