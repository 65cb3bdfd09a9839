// The four download operation routes over real task files: request parsing, create with reuse and new
// generations, polling with a fresh file check, cancel, and authorize with the delivery path or a refused
// authorization recorded in the operation; a changed content version turns an operation stale.
#include "download_fixture.h"

#include "policy/vyrn_file_policy.h"
#include "support/test_sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace {

// Calls the four download operation routes of VyrnTaskService directly, with no HTTP layer,
// against real rows and files on disk. SetUp adds bob to the base fixture; a test then delivers a
// file to him, creates an operation and hands the returned id and generation to the state, cancel
// or authorize route. call() and opBody() carry that loop: one turns a reply into JSON body, error
// text and status, the other builds the next request from that body. Tests change rows or files
// between two calls to see what the next call notices.
class OperationRoutesTest : public DownloadTest {
protected:
    // The base SetUp has to run first, because addBob() inserts into the database and the tenant
    // prepared there.
    void SetUp() override
    {
        DownloadTest::SetUp();
        bob = addBob();
        // addBob() reports a failed insert through a user id of 0. The fatal assertion makes
        // googletest skip the test body, so no test runs for a caller without a row.
        ASSERT_GT(bob.userId, 0);
        bobId = bob.userId;
    }
    void TearDown() override
    {
        // The rule is set through a free function and not a member, so it would outlive this test
        // object. googletest also runs TearDown after a failed assertion, so the reset happens on
        // that path too.
        setShareDownloadRuleForTesting({});
        DownloadTest::TearDown();
    }

    StoredTestFile delivered(bool encrypted = false)
    {
        return addDeliveredToBob(testBytes(3000, 3), encrypted);
    }

    // status starts at 0, which is no HTTP status, so a route that left it untouched would fail
    // the comparison with 200.
    struct Answer {
        QJsonObject body;
        QString err;
        int status = 0;
        // An empty body prints as {}, so a create that finds no file reads {}file_not_found in a
        // failure message.
        QString text() const { return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)) + err; }
    };
    using Op = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
    // A new service is built for each call, so nothing kept in a service object can carry over
    // from one request to the next. Without who the caller is bob.
    Answer call(Op op, const QJsonObject& body, const AuthUser* who = nullptr)
    {
        VyrnTaskService service(config(), conn());
        Answer a;
        // The parentheses are needed because a function call binds tighter than the .* operator.
        a.body = (service.*op)(who ? *who : bob, body, &a.err, &a.status);
        return a;
    }
    // These two ids are enough for a create; without a platform the operation is made for web.
    static QJsonObject fileBody(const StoredTestFile& f)
    {
        return {{QStringLiteral("taskId"), f.taskId}, {QStringLiteral("fileId"), f.fileId}};
    }
    // Id and generation are copied as JSON values from an earlier reply, so the generation stays a
    // number. The routes insist on that: "1" as text is refused.
    static QJsonObject opBody(const StoredTestFile& f, const QJsonObject& op)
    {
        QJsonObject b = fileBody(f);
        b.insert(QStringLiteral("operationId"), op.value(QStringLiteral("operationId")));
        b.insert(QStringLiteral("generation"), op.value(QStringLiteral("generation")));
        return b;
    }
    Answer create(const StoredTestFile& f) { return call(&VyrnTaskService::taskFileDownloadOperationCreate, fileBody(f)); }
    // Keeps the order of the array, so comparisons depend on it. A body without allowedActions
    // gives an empty list.
    static QStringList actions(const QJsonObject& op)
    {
        QStringList out;
        for (const QJsonValue& v : op.value(QStringLiteral("allowedActions")).toArray())
            out << v.toString();
        return out;
    }

    qint64 bobId = 0;
    AuthUser bob;
};

// Where a body holds two mistakes, the expected error shows which check comes first: the file id
// before the platform, and the operation id before the generation.
TEST_F(OperationRoutesTest, RequestsAreParsedInOrder)
{
    const StoredTestFile f = delivered();
    struct Case {
        const char* name;
        // Create is tested for the platform and the other three routes for operation id and
        // generation, so a row has to name its route.
        Op op;
        QJsonObject body;
        const char* err;  // null: accepted
    };
    const QJsonObject ids = fileBody(f);
    // Works on a copy, so one row's extra fields do not reach the next. insert() replaces an
    // existing key.
    auto with = [&ids](const QJsonObject& extra) {
        QJsonObject b = ids;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            b.insert(it.key(), it.value());
        return b;
    };
    // An empty platform is refused although a missing one means web. Letter case does not matter
    // for the accepted names. A generation has to be a JSON number, whole and at least 1, so "1",
    // 0 and 1.5 all fail.
    const std::vector<Case> cases = {
        {"no file id before a bad platform", &VyrnTaskService::taskFileDownloadOperationCreate,
         {{"taskId", f.taskId}, {"platform", "tv"}}, "missing_file_id"},
        {"tv", &VyrnTaskService::taskFileDownloadOperationCreate, with({{"platform", "tv"}}), "bad_download_platform"},
        {"empty platform", &VyrnTaskService::taskFileDownloadOperationCreate, with({{"platform", ""}}),
         "bad_download_platform"},
        {"BROWSER", &VyrnTaskService::taskFileDownloadOperationCreate, with({{"platform", "BROWSER"}}), nullptr},
        {"Electron", &VyrnTaskService::taskFileDownloadOperationCreate, with({{"platform", "Electron"}}), nullptr},
        {"empty operation id before a bad generation", &VyrnTaskService::taskFileDownloadOperationState,
         with({{"operationId", ""}, {"generation", "x"}}), "missing_operation_id"},
        {"generation as text", &VyrnTaskService::taskFileDownloadOperationState,
         with({{"operationId", "op"}, {"generation", "1"}}), "missing_operation_generation"},
        {"generation 0", &VyrnTaskService::taskFileDownloadOperationCancel,
         with({{"operationId", "op"}, {"generation", 0}}), "missing_operation_generation"},
        {"generation 1.5", &VyrnTaskService::taskFileDownloadOperationAuthorize,
         with({{"operationId", "op"}, {"generation", 1.5}}), "missing_operation_generation"},
    };
    for (const Case& c : cases) {
        // The operation id "op" belongs to no operation, so the 400 on its rows, where a lookup
        // would give 404, shows that the body is checked before the lookup.
        const Answer a = call(c.op, c.body);
        if (c.err) {
            EXPECT_EQ(a.status, 400) << c.name;
            EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.name;
        } else {
            EXPECT_EQ(a.status, 200) << c.name << " " << a.text().toStdString();
            EXPECT_EQ(a.err, QString()) << c.name;
        }
    }
    // BROWSER was stored under the name web. The web and electron operations of one file and
    // session exist side by side, because the platform is part of the group.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE platform='web'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE platform='electron'")), 1);
}

// A create names a file the caller may download, or it is not found: made-up ids and a file of a task the caller
// is no party to get the same 404, and nothing is written for them.
TEST_F(OperationRoutesTest, CreateForAFileTheCallerCannotSeeIsNotFoundAndWritesNothing)
{
    const StoredTestFile f = delivered();
    QString err;
    // carol gets a real row with bob's tenant_id and corp_id, so her 404 comes from having no part
    // in the task and not from an unknown account or another tenant.
    const qint64 carolId = zulvas_test::insertTestRow(conn(), QStringLiteral("app_user"),
                                                      {{QStringLiteral("corp_id"), corpId},
                                                       {QStringLiteral("tenant_id"), tenantId},
                                                       {QStringLiteral("username"), QStringLiteral("carol")},
                                                       {QStringLiteral("created_at"), 1000},
                                                       {QStringLiteral("updated_at"), 1000}},
                                                      &err);
    ASSERT_GT(carolId, 0) << err.toStdString();
    AuthUser carol = bob;
    carol.userId = carolId;
    carol.username = QStringLiteral("carol");
    carol.sessionId = QStringLiteral("S-carol");
    struct Case {
        const char* name;
        QJsonObject body;
        const AuthUser* who;
    };
    // The third row pairs a real file id with a wrong task id; a lookup by file id alone would
    // find it.
    const std::vector<Case> cases = {
        {"made-up task and file", {{"taskId", "T-NONE"}, {"fileId", "F-NONE"}}, &bob},
        {"made-up file of a real task", {{"taskId", f.taskId}, {"fileId", "F-NONE"}}, &bob},
        {"real file under another task id", {{"taskId", "T-NONE"}, {"fileId", f.fileId}}, &bob},
        {"a task the caller is no party to", fileBody(f), &carol},
    };
    // The count is compared with its value before the loop, so the test does not depend on jobs
    // the fixture may have queued.
    const qint64 jobsBefore = count(QStringLiteral("SELECT COUNT(*) FROM backend_job"));
    for (const Case& c : cases) {
        const Answer a = call(&VyrnTaskService::taskFileDownloadOperationCreate, c.body, c.who);
        EXPECT_EQ(a.status, 404) << c.name << " " << a.text().toStdString();
        EXPECT_EQ(a.err, QStringLiteral("file_not_found")) << c.name;
        // With the same status, error and empty body in each case, the caller cannot tell which of
        // the ids was real.
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job")), jobsBefore);
    // The file's own parties still get their operation.
    EXPECT_EQ(create(f).status, 200);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation")), 1);
}

// The route checks the file within create, so its reply is already ready, while a bare operation
// row starts as checking.
TEST_F(OperationRoutesTest, CreateReusesTheActiveOperationAndDescribesIt)
{
    const StoredTestFile f = delivered();
    const Answer first = create(f);
    ASSERT_EQ(first.status, 200) << first.text().toStdString();
    const QJsonObject& op = first.body;
    EXPECT_EQ(op.value(QStringLiteral("generation")).toInt(), 1);
    // toBool(true) yields true for a missing key, so only a real false passes.
    EXPECT_FALSE(op.value(QStringLiteral("reused")).toBool(true));
    // 36 characters is a UUID with hyphens and without braces: 32 digits and 4 hyphens.
    EXPECT_EQ(op.value(QStringLiteral("operationId")).toString().size(), 36);
    EXPECT_EQ(op.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(actions(op), (QStringList{"authorize", "cancel"}));
    const QJsonObject identity = op.value(QStringLiteral("identity")).toObject();
    EXPECT_TRUE(identity.value(QStringLiteral("sessionScoped")).toBool());
    // The tenant id travels as text. toString() on a JSON number would give an empty string, so
    // this check tells a wrong type from a wrong value.
    EXPECT_TRUE(identity.value(QStringLiteral("tenantId")).isString());
    EXPECT_EQ(identity.value(QStringLiteral("tenantId")).toString(), QString::number(tenantId));
    EXPECT_EQ(identity.value(QStringLiteral("platform")).toString(), QStringLiteral("web"));
    EXPECT_EQ(op.value(QStringLiteral("preparation")).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("ready"));
    EXPECT_EQ(op.value(QStringLiteral("contentVersion")).toString().size(), 64);

    // The first operation is still active for the same session, file and platform, so it is
    // returned with its own id and generation and no generation 2 is started.
    const Answer second = create(f);
    EXPECT_TRUE(second.body.value(QStringLiteral("reused")).toBool());
    EXPECT_EQ(second.body.value(QStringLiteral("operationId")), op.value(QStringLiteral("operationId")));
    EXPECT_EQ(second.body.value(QStringLiteral("generation")).toInt(), 1);
}

TEST_F(OperationRoutesTest, LookupsOfAnotherGenerationUserOrSessionAreNotFound)
{
    const StoredTestFile f = delivered();
    const QJsonObject op = create(f).body;
    QJsonObject wrongGeneration = opBody(f, op);
    // Generation 2 is well formed but does not exist, so it passes the parsing and fails in the
    // lookup, with 404 and not 400.
    wrongGeneration.insert(QStringLiteral("generation"), 2);
    // The braced list works because the three routes share one signature; a route with another one
    // would need its own call.
    for (Op route : {&VyrnTaskService::taskFileDownloadOperationState, &VyrnTaskService::taskFileDownloadOperationCancel,
                     &VyrnTaskService::taskFileDownloadOperationAuthorize}) {
        const Answer a = call(route, wrongGeneration);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.err, QStringLiteral("download_operation_not_found"));
    }
    // The session id stays bob's and the user id is that of a real user, so a match by session
    // alone would wrongly find the operation.
    AuthUser alice = bob;
    alice.userId = userId;
    alice.username = QStringLiteral("alice");
    EXPECT_EQ(call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, op), &alice).status, 404);
    // The reverse case: the right user under another session. A second login of bob does not see
    // the operations of the first.
    AuthUser otherSession = bob;
    otherSession.sessionId = QStringLiteral("S-other");
    EXPECT_EQ(call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, op), &otherSession).status, 404);
}

// An operation cannot be stored without a session id, so a caller with an empty one gets a session
// derived from the user id: user 7 works under service-user:7.
TEST_F(OperationRoutesTest, ACallerWithoutASessionWorksUnderItsServiceSession)
{
    const StoredTestFile f = delivered();
    AuthUser service = bob;
    service.sessionId.clear();
    const Answer a = call(&VyrnTaskService::taskFileDownloadOperationCreate, fileBody(f), &service);
    ASSERT_EQ(a.status, 200) << a.text().toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE session_id=?"),
                    {QStringLiteral("service-user:%1").arg(bobId)}),
              1);
    // bob signed in as S-bob is another session than his service session, so the same user does
    // not find this operation.
    EXPECT_EQ(call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, a.body)).status, 404);
}

// Goes through two generations: the first is cancelled, cancelled again and polled, the second is
// authorized and can then no longer be cancelled.
TEST_F(OperationRoutesTest, CancelIsRetryableRepeatableAndRefusedOnceAuthorized)
{
    const StoredTestFile f = delivered();
    const QJsonObject op = create(f).body;
    const Answer cancelled = call(&VyrnTaskService::taskFileDownloadOperationCancel, opBody(f, op));
    ASSERT_EQ(cancelled.status, 200) << cancelled.text().toStdString();
    EXPECT_EQ(cancelled.body.value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(cancelled.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("user_cancelled"));
    EXPECT_TRUE(cancelled.body.value(QStringLiteral("retryable")).toBool());
    EXPECT_EQ(actions(cancelled.body), QStringList{"restart"});
    EXPECT_FALSE(cancelled.body.contains(QStringLiteral("preparation")));
    const Answer again = call(&VyrnTaskService::taskFileDownloadOperationCancel, opBody(f, op));
    EXPECT_EQ(again.status, 200);
    // Comparing whole bodies shows that the repeat changes no reported field, so a client that
    // lost the first reply can send the cancel again.
    EXPECT_EQ(again.body, cancelled.body);
    // The state of an ended operation is its JSON without a file check.
    const Answer polled = call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, op));
    EXPECT_EQ(polled.body, cancelled.body);

    // A cancelled operation is not active, so create does not reuse it and counts on from
    // generation 1 to 2.
    const Answer next = create(f);
    EXPECT_EQ(next.body.value(QStringLiteral("generation")).toInt(), 2);
    EXPECT_FALSE(next.body.value(QStringLiteral("reused")).toBool(true));
    const Answer authorized = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(f, next.body));
    ASSERT_EQ(authorized.body.value(QStringLiteral("state")).toString(), QStringLiteral("authorized"))
        << authorized.text().toStdString();
    // Authorization is an end too, but not one made by cancel, so the answer is 409 where a
    // repeated cancel gets 200.
    const Answer refused = call(&VyrnTaskService::taskFileDownloadOperationCancel, opBody(f, next.body));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.err, QStringLiteral("download_operation_terminal"));
}

TEST_F(OperationRoutesTest, AuthorizingAReadyOperationHandsOutTheDeliveryPathOnce)
{
    const StoredTestFile f = delivered();
    // Ids that need escaping reach the path percent-encoded.
    const QString taskId = QStringLiteral("T x é");
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET task_id=? WHERE id=?"), {taskId, f.taskPk}), QString());
    // The path is derived from the task id, so after the rename the service looks in another
    // directory and the file has to be there as well.
    const QString moved = taskFinalPath(config(), srcNode, tenantKey(tenantId), taskId, f.fileId);
    // QFile::copy does not create directories, so the parent has to exist before the copy.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(moved).path()));
    ASSERT_TRUE(QFile::copy(f.storagePath, moved));
    // Request bodies are built from this struct, so it has to carry the new task id.
    StoredTestFile renamed = f;
    renamed.taskId = taskId;
    const QJsonObject op = create(renamed).body;
    ASSERT_EQ(op.value(QStringLiteral("state")).toString(), QStringLiteral("ready")) << op.size();
    const Answer a = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(renamed, op));
    ASSERT_EQ(a.status, 200) << a.text().toStdString();
    EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QStringLiteral("authorized"));
    // Restart is offered although the operation is not retryable: nothing failed, but a further
    // download needs a new operation.
    EXPECT_EQ(actions(a.body), QStringList{"restart"});
    EXPECT_FALSE(a.body.value(QStringLiteral("retryable")).toBool(true));
    // The space is %20, and é is the two UTF-8 bytes C3 A9. The two-argument arg() fills the two
    // lowest markers, %1 and %2. %20 also has the form of a marker and stays only because there is
    // no third argument.
    EXPECT_EQ(a.body.value(QStringLiteral("deliveryUrl")).toString(),
              QStringLiteral("/file-channel/v1/task-download/%1/T%20x%20%C3%A9/%2").arg(corpId, f.fileId));
    // Only the path is escaped; the authorization part names the task id as it is stored.
    const QJsonObject authorization = a.body.value(QStringLiteral("authorization")).toObject();
    EXPECT_TRUE(authorization.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(authorization.value(QStringLiteral("taskId")).toString(), taskId);
    // Ended: asking again changes nothing and hands out nothing.
    const Answer again = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(renamed, op));
    EXPECT_EQ(again.status, 200);
    // The path was in the first reply alone, so a client that lost it has to start a new
    // operation.
    EXPECT_FALSE(again.body.contains(QStringLiteral("deliveryUrl")));
    EXPECT_EQ(again.body.value(QStringLiteral("state")).toString(), QStringLiteral("authorized"));
}

// Whether a refusal is retryable depends on its reason: a caller can come back with the extract
// code, but a name that cannot be served stays as it is.
TEST_F(OperationRoutesTest, ARefusedAuthorizationFailsTheOperationRetryableOnlyForAMissingExtractCode)
{
    const StoredTestFile f = delivered();
    setShareDownloadRuleForTesting(
        [](const AuthUser&, const QString&, const QString&, bool, QString* err, int* status) {
            *err = QStringLiteral("extract_code_required");
            *status = 403;
            return false;
        });
    // The refusing rule is already installed here and the operation still becomes ready, so the
    // rule takes effect at authorization and not at create.
    const QJsonObject op = create(f).body;
    ASSERT_EQ(op.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    const Answer a = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(f, op));
    // The rule's 403 does not become the status of the route. The request itself worked, and the
    // refusal is reported as state and reasonCode.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(a.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("extract_code_required"));
    EXPECT_TRUE(a.body.value(QStringLiteral("retryable")).toBool());
    EXPECT_EQ(actions(a.body), QStringList{"restart"});
    EXPECT_FALSE(a.body.contains(QStringLiteral("deliveryUrl")));

    // Any other refusal is final: a name the file channel will not serve.
    setShareDownloadRuleForTesting({});
    // A new file has an operation group of its own, apart from the failed operation of f.
    const StoredTestFile g = delivered();
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET name='a/b' WHERE id=?"), {g.filePk}), QString());
    const QJsonObject op2 = create(g).body;
    const Answer b = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(g, op2));
    EXPECT_EQ(b.body.value(QStringLiteral("state")).toString(), QStringLiteral("failed")) << b.text().toStdString();
    EXPECT_FALSE(b.body.value(QStringLiteral("retryable")).toBool(true));
    // No restart is offered here, unlike after the retryable failure above.
    EXPECT_EQ(actions(b.body), QStringList{});
}

TEST_F(OperationRoutesTest, AnEncryptedFilesOperationIsReadyAtOnceAndAuthorizedWithoutADecryption)
{
    // The download decrypts the file as it is sent: nothing to prepare, no job, the same road as a plain file.
    const StoredTestFile f = delivered(true);
    const QJsonObject op = create(f).body;
    ASSERT_EQ(op.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    // Counted after the create, so a decryption job queued by it would show up.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'")), 0);
    const Answer a = call(&VyrnTaskService::taskFileDownloadOperationAuthorize, opBody(f, op));
    ASSERT_EQ(a.status, 200) << a.text().toStdString();
    EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QStringLiteral("authorized"));
    // The path has the same form as that of a plain file; nothing in it depends on how the file is
    // stored.
    EXPECT_EQ(a.body.value(QStringLiteral("deliveryUrl")).toString(),
              QStringLiteral("/file-channel/v1/task-download/%1/%2/%3").arg(corpId, f.taskId, f.fileId));
    EXPECT_TRUE(a.body.value(QStringLiteral("authorization")).toObject().value(QStringLiteral("ready")).toBool());
}

TEST_F(OperationRoutesTest, AFileCancelledMeanwhileFailsTheOperationOnTheNextPoll)
{
    const StoredTestFile f = delivered();
    const QJsonObject op = create(f).body;
    // Written straight to the task row, past the service, so the operation still counts as ready
    // until the poll checks the file again.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='C' WHERE id=?"), {f.taskPk}), QString());
    const Answer a = call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, op));
    // The poll itself succeeds. That the file can no longer be downloaded is told by the
    // operation's state, not by an HTTP error.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(a.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("state_conflict"));
    // The defaults of toBool here and in the next line are the opposite of the expected values, so
    // a missing key fails the check.
    EXPECT_FALSE(a.body.value(QStringLiteral("active")).toBool(true));
    EXPECT_TRUE(a.body.value(QStringLiteral("terminal")).toBool());
    EXPECT_EQ(actions(a.body), QStringList{});
}

// An operation is bound to the content version found at its create. When a poll meets another
// version, the operation ends and the caller has to start again.
TEST_F(OperationRoutesTest, AChangedContentVersionMakesTheOperationStaleAndCreateStartsANewGeneration)
{
    const StoredTestFile f = delivered();
    const QJsonObject op = create(f).body;
    const QString before = op.value(QStringLiteral("contentVersion")).toString();
    ASSERT_EQ(before.size(), 64);
    // New content of another size: another version.
    QFile file(f.storagePath);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("more");
    // QFile buffers writes; closing brings the bytes to the file before the service looks at it.
    file.close();
    // The file grew from 3000 to 3004 bytes, and the row has to follow, so that file and row agree
    // and the version is the only thing that changed.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=size+4 WHERE id=?"), {f.filePk}), QString());

    const Answer polled = call(&VyrnTaskService::taskFileDownloadOperationState, opBody(f, op));
    EXPECT_EQ(polled.body.value(QStringLiteral("state")).toString(), QStringLiteral("stale")) << polled.text().toStdString();
    EXPECT_EQ(polled.body.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("prepared_content_changed"));
    EXPECT_EQ(actions(polled.body), QStringList{"restart"});

    // The stale operation is no longer active, so this create starts generation 2, bound to the
    // version of the 3004 bytes.
    const Answer next = create(f);
    EXPECT_EQ(next.body.value(QStringLiteral("generation")).toInt(), 2);
    EXPECT_FALSE(next.body.value(QStringLiteral("reused")).toBool(true));
    EXPECT_NE(next.body.value(QStringLiteral("contentVersion")).toString(), before);
}

// Here no poll comes between the change and the create. The create itself meets the active
// operation, sees the new version, ends the old operation as stale and goes on to a new one within
// the same call.
TEST_F(OperationRoutesTest, ACreateThatFindsItsReusedOperationStaleReplacesIt)
{
    const StoredTestFile f = delivered();
    const QJsonObject op = create(f).body;
    QFile file(f.storagePath);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=size+1 WHERE id=?"), {f.filePk}), QString());
    const Answer again = create(f);
    ASSERT_EQ(again.status, 200) << again.text().toStdString();
    // The reply describes the replacement, so reused is false although an active operation existed
    // when the call began.
    EXPECT_FALSE(again.body.value(QStringLiteral("reused")).toBool(true));
    EXPECT_EQ(again.body.value(QStringLiteral("generation")).toInt(), 2);
    EXPECT_NE(again.body.value(QStringLiteral("operationId")), op.value(QStringLiteral("operationId")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE state='stale'")), 1);
    // A single active row shows that the old operation was ended and not left active beside its
    // replacement.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE active=1")), 1);
}

}  // namespace
