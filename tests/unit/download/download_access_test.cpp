// Whether a task file can be downloaded, as the state route answers it (status 200 for every condition of the task
// or file), as the authorization route refuses it (the file-channel decision's codes and statuses, an extract code
// verified on the way), and as the file check of a download operation records it.
#include "download_fixture.h"

#include "jobs/vyrn_job_service.h"
#include "library/vyrn_file_policy.h"
#include "policy/vyrn_file_policy.h"
#include "support/test_sql.h"
#include "task/vyrn_download_preparation.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <vector>

namespace {

// The fixture adds two users to the base fixture: bob, whom the files are sent to, and carol, who
// is neither their sender nor their recipient. The tests change rows directly through exec and
// then ask again through the helpers, so the answers have to come from what the database and the
// disk hold at that moment.
class AccessTest : public DownloadTest {
protected:
    void SetUp() override
    {
        // The base goes first because addUser writes through conn() with the corpId and tenantId
        // that the base fixture supplies.
        DownloadTest::SetUp();
        installExtractCodeVerifier(libraryExtractCodeVerifier());  // as start-up installs it
        bobId = addUser(QStringLiteral("bob"));
        carolId = addUser(QStringLiteral("carol"));
    }
    void TearDown() override
    {
        // The rules that tests install are lambdas holding references to their local variables,
        // and they live outside the fixture object. They are replaced with empty functions here so
        // that none is called after its test has returned.
        setShareDownloadRuleForTesting({});
        VyrnFilePolicyService::setExtractVerifyRuleForTesting({});
        installExtractCodeVerifier({});
        DownloadTest::TearDown();
    }

    // Inserts a user in the fixture's corp and tenant and returns the new row's id. A failed
    // insert is a non-fatal expectation, so the id is still returned and the test goes on with it.
    qint64 addUser(const QString& name)
    {
        QString err;
        const qint64 id = zulvas_test::insertTestRow(conn(), QStringLiteral("app_user"),
                                                     {{QStringLiteral("corp_id"), corpId},
                                                      {QStringLiteral("tenant_id"), tenantId},
                                                      {QStringLiteral("username"), name},
                                                      {QStringLiteral("created_at"), 1000},
                                                      {QStringLiteral("updated_at"), 1000}},
                                                     &err);
        EXPECT_GT(id, 0) << err.toStdString();
        return id;
    }
    // Builds the caller by hand, without a login. The session id follows from the name, for
    // example "S-bob", and fileCheck copies it into the operation identity so that the caller and
    // the identity agree.
    AuthUser user(qint64 id, const QString& name) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenantId;
        u.corpId = corpId;
        u.username = name;
        u.role = QStringLiteral("user");
        u.sessionId = QStringLiteral("S-") + name;
        return u;
    }
    AuthUser bob() const { return user(bobId, QStringLiteral("bob")); }
    AuthUser carol() const { return user(carolId, QStringLiteral("carol")); }

    // A file sent to bob, with the clean scan its finalize would have recorded.
    StoredTestFile delivered(bool encrypted)
    {
        // The 4000 plain bytes matter to the encrypted-file test, which expects that same number
        // back as workTotal.
        return addDeliveredToBob(testBytes(4000, 7), encrypted);
    }

    // One route call's result. status starts at 0, so a call that leaves it untouched cannot pass
    // for a 200.
    struct Answer {
        QJsonObject body;
        QString err;
        int status = 0;
    };
    using Op = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
    // Takes the route as a member pointer so that the state and authorization routes share one
    // path. A new service is built for every call, so nothing kept in a service object carries
    // over from one answer to the next.
    Answer call(Op op, const AuthUser& who, const QJsonObject& body)
    {
        VyrnTaskService service(config(), conn());
        Answer a;
        a.body = (service.*op)(who, body, &a.err, &a.status);
        return a;
    }
    Answer state(const StoredTestFile& f, const AuthUser& who)
    {
        return call(&VyrnTaskService::taskFileDownloadState, who,
                    {{QStringLiteral("taskId"), f.taskId}, {QStringLiteral("fileId"), f.fileId}});
    }
    // Asks as bob in every case; a test that needs another caller goes through call directly. The
    // extra members are inserted last, so one named taskId or fileId would replace the value taken
    // from the file.
    Answer authorize(const StoredTestFile& f, const QJsonObject& extra = {})
    {
        QJsonObject body{{QStringLiteral("taskId"), f.taskId}, {QStringLiteral("fileId"), f.fileId}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return call(&VyrnTaskService::taskFileDownloadAuthorize, bob(), body);
    }
    // Runs the check with an identity made from the caller and the file. There are two separate
    // results: the returned state is the verdict on the file, while ok tells whether the check
    // could reach a verdict at all. A refused file therefore gives ok true with a state of
    // "failed".
    VyrnFilePreparationState fileCheck(const StoredTestFile& f, const AuthUser& who, bool* ok = nullptr,
                                       QString* err = nullptr)
    {
        VyrnDownloadOperationIdentity identity;
        identity.sessionId = who.sessionId;
        identity.tenantId = tenantId;
        identity.corpId = corpId;
        identity.nodeId = config().nodeId;
        identity.userId = who.userId;
        identity.taskId = f.taskId;
        identity.fileId = f.fileId;
        identity.platform = QStringLiteral("web");
        VyrnFilePreparationState s;
        QString e;
        const bool r = tasks().downloadOperationFileCheck(who, identity, true, &s, &e);
        if (ok)
            *ok = r;
        if (err)
            *err = e;
        return s;
    }
    int runDecrypt()
    {
        QString err;
        const int n = tasks().processPendingDownloadDecryptJobs(QString(), 5, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return n;
    }

    qint64 bobId = 0;
    qint64 carolId = 0;
};

// These requests get an error status and an empty body, in contrast to the conditions of a task or
// file, which the state route reports in a 200 body.
TEST_F(AccessTest, StateRefusalsComeBeforeAnyConditionOfTheFile)
{
    const StoredTestFile f = delivered(false);
    struct Case {
        const char* name;
        QJsonObject body;
        bool asCarol;
        int status;
        const char* err;
    };
    // All rows share one file, since none of them changes it. A taskId that is present but empty
    // gives 400 even though "id" holds a valid one: the fallback depends on the key being absent,
    // not on its value. The number 12 counts as a given id, so it ends in 404 and not in 400. In
    // the last row bob may see the file, but the corpId in the body is not his own.
    const std::vector<Case> cases = {
        {"no task id", {{"fileId", f.fileId}}, false, 400, "missing_file_id"},
        {"no file id", {{"taskId", f.taskId}}, false, 400, "missing_file_id"},
        {"empty taskId is not replaced by id", {{"taskId", ""}, {"id", f.taskId}, {"fileId", f.fileId}}, false, 400,
         "missing_file_id"},
        {"unknown file", {{"taskId", f.taskId}, {"fileId", "F-none"}}, false, 404, "file_not_found"},
        {"numeric task id of another task", {{"taskId", 12}, {"fileId", f.fileId}}, false, 404, "file_not_found"},
        {"not visible", {{"taskId", f.taskId}, {"fileId", f.fileId}}, true, 403, "forbidden"},
        {"other corp", {{"taskId", f.taskId}, {"fileId", f.fileId}, {"corpId", "corp-x"}}, false, 403, "forbidden"},
    };
    for (const Case& c : cases) {
        const Answer a = call(&VyrnTaskService::taskFileDownloadState, c.asCarol ? carol() : bob(), c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }
    // "id" stands in for a missing "taskId".
    const Answer byId = call(&VyrnTaskService::taskFileDownloadState, bob(),
                             {{QStringLiteral("id"), f.taskId}, {QStringLiteral("fileId"), f.fileId}});
    EXPECT_EQ(byId.status, 200);
    EXPECT_EQ(byId.body.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
}

TEST_F(AccessTest, StateReportsEveryConditionOfTheTaskOrFileWithStatus200)
{
    struct Case {
        const char* name;
        const char* sql;  // file pk bound, or task pk for task columns
        bool onTask;
        const char* state;
        const char* reason;
    };
    // A row's own error_code is passed on as the reason, and NULL falls back to "file_error".
    // Expiry has two independent sources, the expires_at column and a recorded event, and both
    // give the same answer. A null reason in a row means that the test asks only for some
    // non-empty reason.
    const std::vector<Case> cases = {
        {"cancelled", "UPDATE task SET status='C' WHERE id=?", true, "unavailable", "state_conflict"},
        {"cancelled_at", "UPDATE task SET cancelled_at=5 WHERE id=?", true, "unavailable", "state_conflict"},
        {"awaiting approval", "UPDATE task SET approval_status='pending' WHERE id=?", true, "unavailable",
         "state_conflict"},
        {"failed with code", "UPDATE task_file SET status='E', error_code='virus_found' WHERE id=?", false,
         "unavailable", "virus_found"},
        {"failed without code", "UPDATE task_file SET status='E', error_code=NULL WHERE id=?", false, "unavailable",
         "file_error"},
        {"not finalized", "UPDATE task_file SET status='U' WHERE id=?", false, "unavailable", "file_not_ready"},
        {"expired", "UPDATE task_file SET expires_at=1 WHERE id=?", false, "expired", "download_cache_expired"},
        {"expired by event",
         "INSERT INTO task_event(task_pk, file_pk, event_type, created_at) SELECT task_pk, id, "
         "'file.cache.download_expired', 1 FROM task_file WHERE id=?",
         false, "expired", "download_cache_expired"},
        {"scan not settled", "DELETE FROM antivirus_scan_record WHERE file_pk=?", false, "unavailable", nullptr},
    };
    for (const Case& c : cases) {
        // Every case gets its own file, because the statements are not undone and a second
        // condition on the same file could hide the first.
        const StoredTestFile f = delivered(false);
        // Each statement has a single placeholder, bound to the task's key or the file's. The
        // event insert manages with the file key alone because it reads task_pk from the file's
        // row. exec returns the error text, so an empty string means success.
        ASSERT_EQ(exec(QString::fromLatin1(c.sql), {c.onTask ? f.taskPk : f.filePk}), QString()) << c.name;
        const Answer a = state(f, bob());
        EXPECT_EQ(a.status, 200) << c.name << " " << a.err.toStdString();
        EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QString::fromLatin1(c.state)) << c.name;
        // The default of true makes a missing "ready" member fail here, where a plain toBool()
        // would read it as false and pass.
        EXPECT_FALSE(a.body.value(QStringLiteral("ready")).toBool(true)) << c.name;
        if (c.reason)
            EXPECT_EQ(a.body.value(QStringLiteral("reason")).toString(), QString::fromLatin1(c.reason)) << c.name;
        else
            EXPECT_FALSE(a.body.value(QStringLiteral("reason")).toString().isEmpty()) << c.name;
        // state, ready and reason have each been shown to be present above, so a size of 3 also
        // proves that nothing else is sent.
        EXPECT_EQ(a.body.size(), 3) << c.name;  // the short shape
    }
}

// The route sends the reply text the service writes itself: it must be exactly the compact JSON of the same
// answer inside its envelope, in every shape.
TEST_F(AccessTest, TheStateReplyTextIsTheCompactJsonOfItsAnswerInEveryShape)
{
    struct Case {
        const char* name;
        bool encrypted;
        std::function<void(const StoredTestFile&)> setUp;
        int members;  // 3: the short shape, 11: the preparation shape
    };
    const std::vector<Case> cases = {
        {"plain ready", false, [](const StoredTestFile&) {}, 11},
        {"encrypted ready", true, [](const StoredTestFile&) {}, 11},
        {"encrypted with its cipher file cut short", true,
         [](const StoredTestFile& f) {
             // Cutting one byte leaves the file in place but damaged. The answer still has 11
             // members, because a damaged cipher file is a result of the preparation and not one
             // of the short-shape conditions.
             QFile cipher(f.storagePath);
             ASSERT_TRUE(cipher.open(QIODevice::ReadWrite));
             ASSERT_TRUE(cipher.resize(cipher.size() - 1));
         },
         11},
        {"failed with a code that needs escaping", false,
         [this](const StoredTestFile& f) {
             // The code holds a quote, a backslash, two non-ASCII letters, a newline, a tab and a
             // control character, so a writer that copies it out raw, or escapes it differently
             // from QJsonDocument, fails the byte comparison.
             ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET status='E', error_code=? WHERE id=?"),
                            {QStringLiteral("bad \"x\"\\ \u00e9\u4e2d\n\t\x01"), f.filePk}),
                       QString());
         },
         3},
        {"preparation failed before an outcome", true,
         [this](const StoredTestFile&) {
             // Neither statement has a WHERE clause, so the files of the earlier cases change as
             // well. That does no harm here because this case comes last and those files are not
             // asked about again.
             ASSERT_EQ(exec(QStringLiteral("DELETE FROM task_file_crypto")), QString());
             ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET status='F'")), QString());
         },
         11},
    };
    for (const Case& c : cases) {
        const StoredTestFile f = delivered(c.encrypted);
        // ASSERT macros need a function returning void and leave only that function. One that
        // fails inside setUp ends the lambda, and the case still runs on to the checks below.
        c.setUp(f);
        VyrnTaskService service(config(), conn());
        QString err;
        int status = 0;
        const QByteArray text = service.taskFileDownloadStateText(
            bob(), {{QStringLiteral("taskId"), f.taskId}, {QStringLiteral("fileId"), f.fileId}}, &err, &status);
        ASSERT_EQ(status, 200) << c.name << " " << err.toStdString();
        const QJsonObject data = QJsonDocument::fromJson(text).object().value(QStringLiteral("data")).toObject();
        // Text that does not parse, or that lacks the "data" envelope, yields an empty object and
        // so fails here with a size of 0.
        EXPECT_EQ(data.size(), c.members) << c.name << ": " << text.toStdString();
        // The expected text is made by parsing the reply and writing it out again. QJsonObject
        // keeps its keys sorted, so the service has to write its members in key order, without
        // spaces and without repeating a key. A new member put in the wrong place breaks this even
        // though the JSON would still be valid.
        EXPECT_EQ(text, QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact))
            << c.name;
    }
    // A refusal writes no text.
    VyrnTaskService service(config(), conn());
    QString err;
    int status = 0;
    EXPECT_TRUE(service
                    .taskFileDownloadStateText(bob(),
                                               {{QStringLiteral("taskId"), QStringLiteral("T-none")},
                                                {QStringLiteral("fileId"), QStringLiteral("F")}},
                                               &err, &status)
                    .isEmpty());
    EXPECT_EQ(status, 404);
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
}

TEST_F(AccessTest, APlainFileIsReadyInTheReadyShape)
{
    const StoredTestFile f = delivered(false);
    const Answer a = state(f, bob());
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QJsonObject& r = a.body;
    EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    EXPECT_TRUE(r.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(r.value(QStringLiteral("reason")).toString(), QString());
    EXPECT_EQ(r.value(QStringLiteral("reasonCode")).toString(), QString());
    EXPECT_EQ(r.value(QStringLiteral("phase")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(r.value(QStringLiteral("progressMode")).toString(), QStringLiteral("determinate"));
    EXPECT_FALSE(r.value(QStringLiteral("retryable")).toBool(true));
    EXPECT_FALSE(r.value(QStringLiteral("terminal")).toBool(true));
    // A ready file has no work left, so done and total are equal under the determinate mode
    // checked above.
    EXPECT_EQ(r.value(QStringLiteral("workDone")).toInteger(), r.value(QStringLiteral("workTotal")).toInteger());
    EXPECT_EQ(r.value(QStringLiteral("contentVersion")).toString().size(), 64);
    // The creator sees it too.
    EXPECT_EQ(state(f, user(userId, QStringLiteral("alice"))).status, 200);
    // A stored file gone from disk is a failed preparation, in the preparation shape.
    QFile::remove(f.storagePath);
    // Only the file on disk is gone and its rows are unchanged, so the answer shows that the state
    // route looks at the disk on every poll. The state is "failed" here, while conditions read
    // from the rows give "unavailable" or "expired".
    const Answer gone = state(f, bob());
    EXPECT_EQ(gone.body.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_FALSE(gone.body.value(QStringLiteral("ready")).toBool(true));
    EXPECT_EQ(gone.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("file_content_unavailable"));
}

TEST_F(AccessTest, AnEncryptedFileIsReadyOnTheFirstPollWithoutADecryption)
{
    // A download decrypts the file from its cipher file as it is sent: nothing to wait for, no job, no copy.
    const StoredTestFile f = delivered(true);
    const Answer first = state(f, bob());
    ASSERT_EQ(first.status, 200) << first.err.toStdString();
    EXPECT_TRUE(first.body.value(QStringLiteral("ready")).toBool()) << QJsonDocument(first.body).toJson().toStdString();
    EXPECT_EQ(first.body.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(first.body.value(QStringLiteral("reasonCode")).toString(), QString());
    // The total counts plain bytes, the 4000 that delivered() stores, although the file on disk is
    // the encrypted one.
    EXPECT_EQ(first.body.value(QStringLiteral("workTotal")).toInteger(), 4000);
    EXPECT_EQ(first.body.value(QStringLiteral("contentVersion")).toString().size(), 64);
    // Counted after the poll and again after the authorization, so neither of the two routes may
    // queue a decrypt job for this file.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'")), 0);
    // The authorization grants what the state route reports.
    const Answer granted = authorize(f);
    EXPECT_EQ(granted.status, 200) << granted.err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'")), 0);

    // A cipher file whose size its frames cannot give is no longer ready, and never will be.
    {
        // The inner block closes the file, and so flushes the new size, before the state route
        // opens it. ReadWrite keeps the existing content, so only the tail is lost.
        QFile cipher(f.storagePath);
        ASSERT_TRUE(cipher.open(QIODevice::ReadWrite));
        ASSERT_TRUE(cipher.resize(cipher.size() - 16));
    }
    const Answer cut = state(f, bob());
    ASSERT_EQ(cut.status, 200) << cut.err.toStdString();
    EXPECT_FALSE(cut.body.value(QStringLiteral("ready")).toBool(true));
    EXPECT_EQ(cut.body.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(cut.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("crypto_integrity_failed"));
    // Terminal without retryable tells the client to stop polling and not to ask again. Compare
    // the wholly missing file below, which is reported under a different code.
    EXPECT_TRUE(cut.body.value(QStringLiteral("terminal")).toBool());
    EXPECT_FALSE(cut.body.value(QStringLiteral("retryable")).toBool(true));
    const Answer refused = authorize(f);
    // The same condition that the state route reports with status 200 is a refusal here: 409, with
    // the reason code as the error.
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.err, QStringLiteral("crypto_integrity_failed"));
    // Gone altogether: unavailable, as a plain file without its final is.
    QFile::remove(f.storagePath);
    EXPECT_EQ(state(f, bob()).body.value(QStringLiteral("reasonCode")).toString(),
              QStringLiteral("file_content_unavailable"));
}

TEST_F(AccessTest, TheStateReportsTheSameContentVersionAsTheDecryptWorkerComputes)
{
    // The state route hands the rows and copies it read to the preparation; the version made from them must be the
    // one the decrypt worker computes on its own, or a prepared copy would never be found again.
    const struct {
        const char* name;
        bool encrypted;
        // Each statement takes the file's key as its one parameter, and null leaves the rows as
        // they were delivered.
        const char* change;  // applied to the stored file's rows before the state is asked
    } cases[] = {
        {"plain, ledger copy", false, nullptr},
        {"encrypted, ledger copy", true, nullptr},
        {"plain, no ledger copy", false, "UPDATE content_artifact SET state='deleted' WHERE file_pk=?"},
        {"encrypted, no ledger copy", true, "UPDATE content_artifact SET state='deleted' WHERE file_pk=?"},
        {"client digest only", false, "UPDATE task_file SET sha256_client=sha256_server, sha256_server='' WHERE id=?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredTestFile f = delivered(c.encrypted);
        if (c.change) {
            // In the client-digest case both right-hand sides read the row as it was before the
            // update, so sha256_client receives the old server digest while sha256_server becomes
            // empty. The digest itself survives, only in the other column.
            ASSERT_EQ(exec(QString::fromLatin1(c.change), {f.filePk}), QString());
        }
        const Answer a = state(f, bob());
        ASSERT_EQ(a.status, 200) << a.err.toStdString();
        QString expected;
        QString err;
        // This call is given the keys and ids but none of the rows the state route has read, so it
        // works the version out independently. Any change to how one side derives it has to be
        // made on the other as well.
        ASSERT_TRUE(tasks().fileContentVersion(f.filePk, srcNode, tenantId, f.taskId, f.fileId, &expected, nullptr,
                                               nullptr, nullptr, &err))
            << err.toStdString();
        EXPECT_EQ(a.body.value(QStringLiteral("contentVersion")).toString(), expected);
    }
}

TEST_F(AccessTest, APreparationThatFailsBeforeAnOutcomeIsUnavailableNotReady)
{
    const StoredTestFile f = delivered(true);
    // With the table gone the lookup itself fails, so nothing is learned about the file. The
    // answer is still a 200, but with "unavailable" instead of the "failed" that a damaged cipher
    // file gets.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE task_file_crypto")), QString());
    const Answer a = state(f, bob());
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QStringLiteral("unavailable"));
    EXPECT_FALSE(a.body.value(QStringLiteral("ready")).toBool(true));
    EXPECT_EQ(a.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("crypto_decrypt_failed"));
    EXPECT_FALSE(a.body.value(QStringLiteral("reason")).toString().isEmpty());
    EXPECT_EQ(a.body.value(QStringLiteral("progressMode")).toString(), QStringLiteral("indeterminate"));
}

TEST_F(AccessTest, AuthorizationGrantsAReadyFileAndRefusesWithTheDecisionsCodes)
{
    const StoredTestFile f = delivered(false);
    // No rule asks for a code here, so the one supplied is not verified. The whole-object
    // comparison below shows this through the empty policyId and grantId.
    const Answer granted = authorize(f, {{QStringLiteral("extractCode"), QStringLiteral("ignored")}});
    ASSERT_EQ(granted.status, 200) << granted.err.toStdString();
    EXPECT_EQ(granted.body, (QJsonObject{{QStringLiteral("ready"), true},
                                         {QStringLiteral("state"), QStringLiteral("ready")},
                                         {QStringLiteral("taskId"), f.taskId},
                                         {QStringLiteral("fileId"), f.fileId},
                                         {QStringLiteral("policyId"), QString()},
                                         {QStringLiteral("grantId"), QString()}}));

    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET expires_at=1 WHERE id=?"), {f.filePk}), QString());
    const Answer expired = authorize(f);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.err, QStringLiteral("download_cache_expired"));

    // The file has already expired at this point, yet carol gets 403 and not 410: visibility is
    // decided before the condition of the file, so a stranger does not learn that it expired.
    const Answer stranger = call(&VyrnTaskService::taskFileDownloadAuthorize, carol(),
                                 {{QStringLiteral("taskId"), f.taskId}, {QStringLiteral("fileId"), f.fileId}});
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.err, QStringLiteral("forbidden"));
}

TEST_F(AccessTest, AnExtractCodeIsVerifiedAgainstTheSharePolicyAndTheDecisionAsksAgain)
{
    const StoredTestFile f = delivered(false);
    // Links the two rules below. The download rule refuses until the verify rule has accepted a
    // code, so a 200 is possible only if the decision is asked a second time after the
    // verification.
    bool verified = false;
    setShareDownloadRuleForTesting(
        [&verified](const AuthUser&, const QString&, const QString&, bool, QString* err, int* status) {
            if (verified)
                return true;
            *err = QStringLiteral("extract_code_required");
            *status = 403;
            return false;
        });
    QJsonObject seenBody;
    VyrnFilePolicyService::setExtractVerifyRuleForTesting(
        [&](const AuthUser&, const QJsonObject& body, QString* err, int* status) {
            // Stored before the code is compared, so that the body of a rejected attempt can be
            // examined too.
            seenBody = body;
            if (body.value(QStringLiteral("extractCode")).toString() != QStringLiteral("1234")) {
                *err = QStringLiteral("extract_code_invalid");
                *status = 403;
                return QJsonObject();
            }
            verified = true;
            return QJsonObject{{QStringLiteral("grantId"), QStringLiteral("G-1")}};
        });

    const Answer without = authorize(f);
    EXPECT_EQ(without.status, 403);
    EXPECT_EQ(without.err, QStringLiteral("extract_code_required"));

    // The code is right, but there is no share row to verify it against. The verify rule must not
    // run in this case: it would set verified, and the wrong code tried further down would then be
    // granted.
    const Answer noPolicy = authorize(f, {{QStringLiteral("code"), QStringLiteral("1234")}});
    EXPECT_EQ(noPolicy.status, 404);
    EXPECT_EQ(noPolicy.err, QStringLiteral("policy_not_found"));

    // A task-wide share and a newer one for this very file: the file's own share is the one verified.
    const QString insert = QStringLiteral(
        "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, 1, ?)");
    // The null file_id makes this row task-wide. Its updated_at is 9 and that of the file's row is
    // 5, so choosing by the latest update alone would pick P-task. The match on the file has to
    // count before the time does.
    ASSERT_EQ(exec(insert, {corpId, tenantId, QStringLiteral("P-task"), f.taskId, QVariant(), 9}), QString());
    ASSERT_EQ(exec(insert, {corpId, tenantId, QStringLiteral("P-file"), f.taskId, f.fileId, 5}), QString());

    // "extract_code" is the third accepted spelling, besides "extractCode" and "code". The
    // policyId seen by the rule was added by the service, since the request does not carry one.
    const Answer wrong = authorize(f, {{QStringLiteral("extract_code"), QStringLiteral("0000")}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.err, QStringLiteral("extract_code_invalid"));
    EXPECT_EQ(seenBody.value(QStringLiteral("policyId")).toString(), QStringLiteral("P-file"));

    // "extractCode" comes before "code".
    const Answer right = authorize(f, {{QStringLiteral("extractCode"), QStringLiteral(" 1234 ")},
                                       {QStringLiteral("code"), QStringLiteral("0000")}});
    ASSERT_EQ(right.status, 200) << right.err.toStdString();
    EXPECT_EQ(right.body.value(QStringLiteral("policyId")).toString(), QStringLiteral("P-file"));
    EXPECT_EQ(right.body.value(QStringLiteral("grantId")).toString(), QStringLiteral("G-1"));
}

TEST_F(AccessTest, TheFileCheckRecordsEachConditionAsAVerdictWithItsRetryFlag)
{
    struct Case {
        const char* name;
        const char* sql;
        bool onTask;
        bool asCarol;
        const char* reason;
        bool retryable;
    };
    // Cancelled and awaiting approval share the code "state_conflict" but differ in the retry
    // flag, since an approval can still arrive. The flag therefore cannot be derived from the
    // reason code alone. An empty error_code falls back to "file_error", as NULL does in the state
    // route.
    const std::vector<Case> cases = {
        {"not visible", nullptr, false, true, "forbidden", false},
        {"cancelled", "UPDATE task SET status='C' WHERE id=?", true, false, "state_conflict", false},
        {"awaiting approval", "UPDATE task SET approval_status='pending' WHERE id=?", true, false, "state_conflict",
         true},
        {"failed", "UPDATE task_file SET status='E', error_code='' WHERE id=?", false, false, "file_error", false},
        {"not finalized", "UPDATE task_file SET status='U' WHERE id=?", false, false, "file_not_ready", true},
        {"expired", "UPDATE task_file SET expires_at=1 WHERE id=?", false, false, "download_cache_expired", false},
    };
    for (const Case& c : cases) {
        const StoredTestFile f = delivered(false);
        if (c.sql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.sql), {c.onTask ? f.taskPk : f.filePk}), QString()) << c.name;
        }
        bool ok = false;
        QString err;
        const VyrnFilePreparationState s = fileCheck(f, c.asCarol ? carol() : bob(), &ok, &err);
        // A refused file is a successful check. ok is false only when no verdict could be reached,
        // as the last test shows.
        EXPECT_TRUE(ok) << c.name << " " << err.toStdString();
        EXPECT_EQ(s.state, QStringLiteral("failed")) << c.name;
        // terminal is set for the retryable rows too, so the two flags do not exclude each other.
        EXPECT_TRUE(s.terminal) << c.name;
        EXPECT_EQ(s.reasonCode, QString::fromLatin1(c.reason)) << c.name;
        EXPECT_EQ(s.retryable, c.retryable) << c.name;
    }
    // A scan that is not settled is retryable when its code says pending or unavailable.
    const StoredTestFile unscanned = delivered(false);
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record WHERE file_pk=?"), {unscanned.filePk}),
              QString());
    const VyrnFilePreparationState scan = fileCheck(unscanned, bob());
    EXPECT_EQ(scan.state, QStringLiteral("failed"));
    // The flag is compared with the wording of the reason code, so the test holds for whichever
    // code the scan decision gives, as long as its name follows this rule.
    EXPECT_EQ(scan.retryable, scan.reasonCode.contains(QLatin1String("pending")) ||
                                  scan.reasonCode.contains(QLatin1String("unavailable")))
        << scan.reasonCode.toStdString();
    // An unknown file.
    StoredTestFile none = unscanned;
    // Only the file id is changed and the task id stays valid, so it is the file lookup that
    // fails. The missing scan of the copied entry does not come into play.
    none.fileId = QStringLiteral("F-none");
    EXPECT_EQ(fileCheck(none, bob()).reasonCode, QStringLiteral("file_not_found"));
}

TEST_F(AccessTest, TheFileCheckLetsAMissingExtractCodeThroughButNotOtherPolicyRefusals)
{
    const StoredTestFile f = delivered(false);
    // The rule reads code and status by reference, so assigning new values further down changes
    // its next answer without installing it again.
    QString code = QStringLiteral("extract_code_required");
    int status = 403;
    setShareDownloadRuleForTesting(
        [&](const AuthUser&, const QString&, const QString&, bool consume, QString* err, int* st) {
            // The check only asks whether the download would be allowed, so it must pass consume
            // as false on each call.
            EXPECT_FALSE(consume);
            *err = code;
            *st = status;
            return false;
        });
    VyrnFilePreparationState s = fileCheck(f, bob());
    // A missing code does not make the file fail the check. The code is asked for and verified by
    // the authorization route instead.
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.state, QStringLiteral("ready"));

    code = QStringLiteral("preview_only_download_denied");
    s = fileCheck(f, bob());
    EXPECT_EQ(s.state, QStringLiteral("failed"));
    EXPECT_EQ(s.reasonCode, code);
    EXPECT_FALSE(s.retryable);

    // A refusal without a code, with status 500, stands for a rule that could not decide. The
    // check then returns false and supplies its own error text, where a refusal with a code
    // becomes a verdict on the file.
    code = QString();
    status = 500;
    bool ok = true;
    QString err;
    fileCheck(f, bob(), &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("file_policy_check_failed"));
}

}  // namespace
