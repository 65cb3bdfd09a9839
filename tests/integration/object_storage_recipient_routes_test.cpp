// The real zulvas-drogon with object-storage recipients: the recipient routes through the real gate, login,
// permission check and audit, against literal-address and "localhost" endpoints (no outside resolver needed).
#include "objstore/vyrn_object_storage_endpoint.h"
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <future>
#include <string>

namespace object_storage_recipient_routes_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
const std::string kRecipients = "/api/v2/files/object-storage-recipients/";

// One server, one database and three sessions serve the whole suite, and rows made by one test
// stay for the next. A recipient name can be used once: "Local", "Deliveries" and "Race" each
// belong to one test, and a second create under a taken name is answered 409. The search for "Loc"
// also expects a single hit, so no other test may create a name it matches.
class ObjectStorageRecipientRoutes : public ::testing::Test
{
  protected:
    // The order matters: the config file exists after initialise(), it is edited and the users are
    // added before start(), and the logins need the running server. An early return leaves its
    // reason in failure_ and the token pointers null, which SetUp() turns into a failure of the
    // test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!server_->initialise(QStringLiteral("single"), failure_))
            return;
        // The endpoints the tests use: a listed private address, and localhost with both of its addresses listed.
        QFile file(server_->configPath());
        if (!file.open(QIODevice::ReadOnly)) {
            *failure_ = "config unreadable";
            return;
        }
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        // QFile::open() fails on a file that is already open, so it is closed here before the same
        // object reopens it for writing.
        file.close();
        config.insert(
            QStringLiteral("objectStorageRecipients"),
            QJsonObject{{QStringLiteral("allowedEndpointOrigins"),
                         QJsonArray{QStringLiteral("https://10.0.0.5"), QStringLiteral("https://localhost:9443/"),
                                    QStringLiteral("https://10.0.0.6")}},
                        {QStringLiteral("allowedPrivateIps"),
                         QJsonArray{QStringLiteral("10.0.0.5"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")}},
                        // The delivery worker passes once at start only: the route test steers its job by hand.
                        {QStringLiteral("pollIntervalMs"), 3600000}});
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *failure_ = "config not writable";
            return;
        }
        file.write(QJsonDocument(config).toJson());
        // QFile buffers its writes, so the file is closed before the server is started on it.
        file.close();
        sam_ = server_->addUser(QStringLiteral("sam"), QStringLiteral("Sam-pass1"));
        pat_ = server_->addUser(QStringLiteral("pat"), QStringLiteral("Pat-pass1"));
        // This grant is what sets sam, who may send, apart from pat, who gets no role here. INSERT
        // ... SELECT adds no row and raises no error when the role is not found, so a renamed role
        // would show up only later, as a 403 on sam's requests.
        scalar(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                              "WHERE role_key='user' AND scope='builtin'"),
               {sam_});
        if (!server_->start(failure_))
            return;
        // login() gives an empty string when no token comes back, which the isEmpty() checks in
        // SetUp() catch.
        admin_ = new QString(login("boot-admin", LoginServer::kBootstrapPassword));
        sender_ = new QString(login("sam", "Sam-pass1"));
        plain_ = new QString(login("pat", "Pat-pass1"));
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        delete sender_;
        delete plain_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // This check has to come first: after an early return in SetUpTestSuite() the token
        // pointers are still null, and the lines below dereference them. A fatal failure here also
        // keeps the test body from running.
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(sender_->isEmpty());
        ASSERT_FALSE(plain_->isEmpty());
    }

    // The body is joined as plain text without JSON escaping, so a user name or password with a
    // quote or backslash would break it. A reply without data.token yields an empty string, not an
    // error.
    static QString login(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    // An empty token stands for a request without a session; RouteRules expects 401 for it.
    static httptest::ApiReply call(const std::string& op, const QJsonObject& body, const QString& token)
    {
        return httptest::apiCall(server_->port(), "POST", kRecipients + op,
                                 QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), token);
    }
    // Goes to the server's database directly, past the routes, with a connection of its own for
    // each call. For an INSERT the delivery test uses the returned value as the new row's id. An
    // SQL error is a non-fatal failure, so the caller carries on with whatever value came back.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString() << " " << sql.toStdString();
        return v;
    }
    // Counts over the whole database, not over one test. A caller either compares with a count
    // taken earlier or uses an action that no other test here triggers.
    static qint64 events(const QString& action)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key=?"), {action}).toLongLong();
    }
    static QString errOf(const httptest::ApiReply& r)
    {
        return r.body.value("err").toString();
    }
    static QJsonObject dataOf(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject();
    }
    // Only the name and the endpoint vary, so when a create is refused in these tests one of those
    // two is the cause.
    static QJsonObject createBody(const QString& name, const QString& endpoint)
    {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("endpoint"), endpoint},
                           {QStringLiteral("region"), QStringLiteral("us-east-1")},
                           {QStringLiteral("bucket"), QStringLiteral("exchange")},
                           {QStringLiteral("accessKeyId"), QStringLiteral("AKIAROUTE")},
                           {QStringLiteral("secretAccessKey"), QStringLiteral("route-secret")}};
    }

    // Static because googletest builds a new fixture object for each test, while the server and
    // the sessions must outlive them all.
    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* sender_;
    static QString* plain_;
    static qint64 sam_, pat_;
};

LoginServer* ObjectStorageRecipientRoutes::server_ = nullptr;
std::string* ObjectStorageRecipientRoutes::failure_ = nullptr;
QString* ObjectStorageRecipientRoutes::admin_ = nullptr;
QString* ObjectStorageRecipientRoutes::sender_ = nullptr;
QString* ObjectStorageRecipientRoutes::plain_ = nullptr;
qint64 ObjectStorageRecipientRoutes::sam_ = 0;
qint64 ObjectStorageRecipientRoutes::pat_ = 0;

// Follows one recipient through its versions: create gives 1, set-enabled makes it 2,
// replace-credentials makes it 3. Each change sends the version the step before left behind, so
// adding or moving a step means renumbering those after it.
TEST_F(ObjectStorageRecipientRoutes, AdministrationRoadAndSenderOptions)
{
    // The other tests create recipients through the same route, so the count is compared with this
    // starting value and the test does not depend on the order they run in.
    const qint64 routeCreates = events(QStringLiteral("object_storage.recipient.create"));
    auto r = call("create", createBody(QStringLiteral("Local"), QStringLiteral("https://LOCALHOST:9443/")), *admin_);
    ASSERT_EQ(r.status, 201) << r.raw;
    QJsonObject rec = dataOf(r);
    const QString id = rec.value("recipientId").toString();
    EXPECT_EQ(rec.value("endpoint").toString(), QStringLiteral("https://localhost:9443"));
    // What localhost resolves to on this machine, canonical, distinct and sorted, is what the server stored.
    QStringList local;
    for (const QHostAddress& a : QHostInfo::fromName(QStringLiteral("localhost")).addresses()) {
        if (!local.contains(objectStorageAddressText(a)))
            local.append(objectStorageAddressText(a));
    }
    local.sort();
    // With no address at all, an empty stored list would match an empty expected one and prove
    // nothing.
    ASSERT_FALSE(local.isEmpty());
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT resolved_addresses_json FROM object_storage_recipient WHERE recipient_id=?"),
               {id})
            .toString(),
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(local)).toJson(QJsonDocument::Compact)));
    // One create leaves two audit records under similar keys: the route's
    // "object_storage.recipient.create", and "object_storage_recipient.created", whose details
    // carry the recipient id.
    EXPECT_EQ(events(QStringLiteral("object_storage.recipient.create")), routeCreates + 1);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='object_storage_recipient.created' "
                              "AND details_json LIKE ?"),
               {QStringLiteral("%") + id + QStringLiteral("%")})
            .toLongLong(),
        1);

    r = call("read", QJsonObject{{"recipientId", id}}, *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("hasCredentials").toBool());

    // A new recipient starts disabled, so the sender must not be offered it yet. The rows are
    // compared by id, so recipients of other tests do not disturb the check.
    r = call("enabled-options", QJsonObject{}, *sender_);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const QJsonValue& row : dataOf(r).value("rows").toArray())
        EXPECT_NE(row["recipientId"].toString(), id);

    r = call("set-enabled", QJsonObject{{"recipientId", id}, {"expectedVersion", 1}, {"enabled", true}}, *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("configVersion").toInt(), 2);

    r = call("enabled-options", QJsonObject{}, *sender_);
    ASSERT_EQ(r.status, 200) << r.raw;
    bool listed = false;
    for (const QJsonValue& row : dataOf(r).value("rows").toArray())
        listed = listed || row["recipientId"].toString() == id;
    EXPECT_TRUE(listed);

    // This body names the recipient "id" and sends the version as the string "2", while
    // set-enabled above used "recipientId" and a number. The expected 200 holds the route to
    // accepting both forms.
    r = call("replace-credentials",
             QJsonObject{{"id", id},
                         {"expectedVersion", "2"},
                         {"credentials", QJsonObject{{"accessKeyId", "AKIA2"}, {"secretAccessKey", "s2"}}}},
             *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("credentialsReplaced").toBool());
    // The secret's key version is counted apart from the recipient's config version: after this
    // one replacement it is 2, while the search below reports config version 3.
    EXPECT_EQ(scalar(QStringLiteral("SELECT s.key_version FROM object_storage_recipient_secret s "
                                    "JOIN object_storage_recipient r ON r.id = s.recipient_pk WHERE r.recipient_id=?"),
                     {id})
                  .toInt(),
              2);

    r = call("search", QJsonObject{{"keyword", "Loc"}}, *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("total").toInt(), 1);
    EXPECT_EQ(dataOf(r).value("rows").toArray().first()["configVersion"].toInt(), 3);

    // Refusals travel with their codes.
    r = call("create", createBody(QStringLiteral("Local"), QStringLiteral("https://10.0.0.5")), *admin_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("object_storage_recipient_name_conflict"));
    r = call("create", createBody(QStringLiteral("Private"), QStringLiteral("https://10.0.0.6")), *admin_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("object_storage_endpoint_address_forbidden"));
    r = call("create", createBody(QStringLiteral("Plain"), QStringLiteral("http://10.0.0.5")), *admin_);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("object_storage_endpoint_https_origin_required"));
}

TEST_F(ObjectStorageRecipientRoutes, RouteRules)
{
    // enabled-options needs the send permission at the gate; the other routes need the manage permission.
    auto r = call("enabled-options", QJsonObject{}, *plain_);
    EXPECT_EQ(r.status, 403) << r.raw;
    r = call("search", QJsonObject{}, *sender_);
    EXPECT_EQ(r.status, 403) << r.raw;
    // 401 means no session at all; the two 403 answers above come from valid sessions that lack
    // the permission.
    r = call("search", QJsonObject{}, QString());
    EXPECT_EQ(r.status, 401) << r.raw;

    // A body that is not a JSON object is refused before the operation, and the route audit is not written.
    const qint64 before = events(QStringLiteral("object_storage.recipient.create"));
    // "[]" is valid JSON but not an object, and the empty string is not JSON; both must end in the
    // same code. call() can only send objects, so the raw request is made here.
    for (const std::string& body : {std::string("[]"), std::string()}) {
        const auto bad = httptest::apiCall(server_->port(), "POST", kRecipients + "create", body, *admin_);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_EQ(errOf(bad), QStringLiteral("bad_json")) << body;
    }
    EXPECT_EQ(events(QStringLiteral("object_storage.recipient.create")), before);

    // POST only.
    const auto get = httptest::apiCall(server_->port(), "GET", kRecipients + "search", std::string(), *admin_);
    // Either status will do for a wrong method; what counts is that the search does not run, hence
    // the check for rows below.
    EXPECT_TRUE(get.status == 404 || get.status == 405) << get.raw;
    EXPECT_FALSE(get.body.value("data").toObject().contains("rows")) << get.raw;

    // The account-storage rows of the same group are routed.
    const auto self = httptest::apiCall(server_->port(), "POST",
                                        "/api/v2/organization-access/account-storage/read-self", "{}", *sender_);
    EXPECT_EQ(self.status, 200) << self.raw;
}

// The three delivery routes over a delivery job of the sender's object-storage task: the creator reads and steers
// it, another user of the tenant may not, and each route writes its own audit record beside the service's.
TEST_F(ObjectStorageRecipientRoutes, DeliveryReadRetryAndCancel)
{
    // The job is written straight into the tables as failed, so no upload has to run first. The
    // steps then build on each other: retry needs the failed job, the refused retry and the cancel
    // need the queued one.
    auto r = call("create", createBody(QStringLiteral("Deliveries"), QStringLiteral("https://10.0.0.5")), *admin_);
    ASSERT_EQ(r.status, 201) << r.raw;
    const QString recipient = dataOf(r).value("recipientId").toString();
    const qint64 recipientPk =
        scalar(QStringLiteral("SELECT id FROM object_storage_recipient WHERE recipient_id=?"), {recipient})
            .toLongLong();
    const QVariant tenant = scalar(QStringLiteral("SELECT tenant_id FROM app_user WHERE id=?"), {sam_});
    const QString corp = server_->corpId();
    // The task and the job carry the same snapshot. Its bucket is what the read route must return
    // under "target".
    const QString snapshot = QStringLiteral("{\"recipientId\":\"%1\",\"bucket\":\"exchange\",\"prefix\":\"\","
                                            "\"configVersion\":1,\"nodeId\":\"x\"}")
                                 .arg(recipient);
    const qint64 task =
        scalar(QStringLiteral("INSERT INTO task(task_id, src_node, corp_id, tenant_id, creator_user_id, "
                              "src_user, dst_type, stage, status, approval_status, "
                              "object_storage_recipient_id, object_storage_recipient_version, "
                              "object_storage_recipient_snapshot_json, created_at, updated_at) "
                              "VALUES('T-ROUTE','node-a',?,?,?,'sam','object_storage','O','E',"
                              "'approved',?,1,?,1,1)"),
               {corp, tenant, sam_, recipient, snapshot})
            .toLongLong();
    const qint64 job = scalar(QStringLiteral("INSERT INTO object_delivery_job(job_id, corp_id, tenant_id, task_pk, "
                                             "recipient_pk, recipient_id, recipient_version, target_snapshot_json, "
                                             "status, error_code, finished_at, created_at, updated_at) "
                                             "VALUES('ODJROUTE',?,?,?,?,?,1,?,'failed','boom',5,1,1)"),
                              {corp, tenant, task, recipientPk, recipient, snapshot})
                           .toLongLong();
    // scalar() does not stop the test on an SQL error, and an invalid value converts to 0, so a
    // failed insert is caught here.
    ASSERT_GT(job, 0);
    const std::string base = "/api/v2/files/object-storage-deliveries/";
    const auto delivery = [&](const char* op, const QJsonObject& body, const QString& token) {
        return httptest::apiCall(server_->port(), "POST", base + op,
                                 QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), token);
    };

    // A job can be named by its task, as here, by its job id, as in the retry, or by both, as in
    // the cancel. With neither, the route answers 400.
    r = delivery("read", {{"taskId", "T-ROUTE"}}, *sender_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("jobId").toString(), QStringLiteral("ODJROUTE"));
    EXPECT_EQ(dataOf(r).value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(dataOf(r).value("target").toObject().value("bucket").toString(), QStringLiteral("exchange"));
    r = delivery("read", {{"taskId", "T-ROUTE"}}, *plain_);
    EXPECT_EQ(r.status, 403) << r.raw;
    r = delivery("read", {}, *sender_);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("object_storage_delivery_identity_missing"));

    // Retry: the job queued again, the task back at "O"/"W", two audit records.
    r = delivery("retry", {{"jobId", "ODJROUTE"}}, *sender_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("status").toString(), QStringLiteral("queued"));
    // The two columns are joined in SQL, so stage "O" and status "W" are compared as "OW".
    EXPECT_EQ(scalar(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {task}).toString(),
              QStringLiteral("OW"));
    // These counts are absolute because no other test in this suite calls the delivery routes.
    // Another test that did would need a starting count, as the create counts have.
    EXPECT_EQ(events(QStringLiteral("object_storage_delivery.retry_requested")), 1);
    EXPECT_EQ(events(QStringLiteral("object_storage.delivery.retry")), 1);

    // A refused retry leaves only the route's record, with the refusal.
    r = delivery("retry", {{"jobId", "ODJROUTE"}}, *sender_);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("object_storage_delivery_retry_state_conflict"));
    EXPECT_EQ(events(QStringLiteral("object_storage_delivery.retry_requested")), 1);
    EXPECT_EQ(events(QStringLiteral("object_storage.delivery.retry")), 2);
    // Both retries share this action key, so the newest row is picked to get the refused one.
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE action_key='object_storage.delivery.retry' "
                              "ORDER BY id DESC LIMIT 1"))
            .toString(),
        QStringLiteral("object_storage_delivery_retry_state_conflict"));

    // Cancel of the queued job: marked, still queued.
    r = delivery("cancel", {{"taskId", "T-ROUTE"}, {"jobId", "ODJROUTE"}}, *sender_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("cancelRequested").toBool());
    // A cancel request only sets the mark here; the status is unchanged.
    EXPECT_EQ(dataOf(r).value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(events(QStringLiteral("object_storage_delivery.cancel_requested")), 1);
    EXPECT_EQ(events(QStringLiteral("object_storage.delivery.cancel")), 1);

    // POST only.
    const auto get = httptest::apiCall(server_->port(), "GET", base + "read", std::string(), *sender_);
    EXPECT_TRUE(get.status == 404 || get.status == 405) << get.raw;
}

TEST_F(ObjectStorageRecipientRoutes, ConcurrentUpdatesOfOneVersionOneWins)
{
    auto r = call("create", createBody(QStringLiteral("Race"), QStringLiteral("https://10.0.0.5")), *admin_);
    ASSERT_EQ(r.status, 201) << r.raw;
    const QString id = dataOf(r).value("recipientId").toString();
    for (int round = 0; round < 3; ++round) {
        // The version left by one round is the one both updates of the next expect: the rounds
        // send 1, 2 and 3, and the recipient ends at 4.
        const int version = round + 1;
        // Captures by reference, which holds because both futures are waited for before the
        // round's variables go away.
        auto update = [&](const char* name) {
            return call("update", QJsonObject{{"recipientId", id}, {"expectedVersion", version}, {"name", name}},
                        *admin_);
        };
        // std::launch::async gives each update its own thread. The default policy could put both
        // off until get(), and they would then run one after the other without competing.
        auto first = std::async(std::launch::async, update, "Race-a");
        auto second = std::async(std::launch::async, update, "Race-b");
        const auto a = first.get();
        const auto b = second.get();
        // A sum of 2 would mean that one update silently overwrote the other, 0 that neither got
        // through. Either one may win, so the test does not look at which name was kept.
        EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.raw << " / " << b.raw;
        const auto& loser = a.status == 200 ? b : a;
        EXPECT_EQ(loser.status, 409) << loser.raw;
        EXPECT_EQ(errOf(loser), QStringLiteral("object_storage_recipient_revision_conflict"));
        // Exactly one step up shows that the refused update did not touch the version.
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT config_version FROM object_storage_recipient WHERE recipient_id=?"), {id})
                .toInt(),
            version + 1);
    }
}

}  // namespace

}  // namespace object_storage_recipient_routes_test
