// The real zulvas-drogon with object-storage recipients: the recipient routes through the real gate, login,
// permission check and audit, against literal-address and "localhost" endpoints (no outside resolver needed).
#include "objstore/vyrn_object_storage_endpoint.h"
#include "support/login_support.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <future>
#include <string>

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

constexpr char kLogin[] = "/api/public/v2/identity-session/sessions/login";
const std::string kRecipients = "/api/v2/files/object-storage-recipients/";

class ObjectStorageRecipientRoutes : public ::testing::Test
{
  protected:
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
        file.close();
        config.insert(
            QStringLiteral("objectStorageRecipients"),
            QJsonObject{{QStringLiteral("allowedEndpointOrigins"),
                         QJsonArray{QStringLiteral("https://10.0.0.5"), QStringLiteral("https://localhost:9443/"),
                                    QStringLiteral("https://10.0.0.6")}},
                        {QStringLiteral("allowedPrivateIps"),
                         QJsonArray{QStringLiteral("10.0.0.5"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")}}});
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *failure_ = "config not writable";
            return;
        }
        file.write(QJsonDocument(config).toJson());
        file.close();
        sam_ = server_->addUser(QStringLiteral("sam"), QStringLiteral("Sam-pass1"));
        pat_ = server_->addUser(QStringLiteral("pat"), QStringLiteral("Pat-pass1"));
        scalar(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                              "WHERE role_key='user' AND scope='builtin'"),
               {sam_});
        if (!server_->start(failure_))
            return;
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
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(sender_->isEmpty());
        ASSERT_FALSE(plain_->isEmpty());
    }

    static QString login(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    static httptest::ApiReply call(const std::string& op, const QJsonObject& body, const QString& token)
    {
        return httptest::apiCall(server_->port(), "POST", kRecipients + op,
                                 QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), token);
    }
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString() << " " << sql.toStdString();
        return v;
    }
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
    static QJsonObject createBody(const QString& name, const QString& endpoint)
    {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("endpoint"), endpoint},
                           {QStringLiteral("region"), QStringLiteral("us-east-1")},
                           {QStringLiteral("bucket"), QStringLiteral("exchange")},
                           {QStringLiteral("accessKeyId"), QStringLiteral("AKIAROUTE")},
                           {QStringLiteral("secretAccessKey"), QStringLiteral("route-secret")}};
    }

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

TEST_F(ObjectStorageRecipientRoutes, AdministrationRoadAndSenderOptions)
{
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
    ASSERT_FALSE(local.isEmpty());
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT resolved_addresses_json FROM object_storage_recipient WHERE recipient_id=?"),
               {id})
            .toString(),
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(local)).toJson(QJsonDocument::Compact)));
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

    r = call("replace-credentials",
             QJsonObject{{"id", id},
                         {"expectedVersion", "2"},
                         {"credentials", QJsonObject{{"accessKeyId", "AKIA2"}, {"secretAccessKey", "s2"}}}},
             *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("credentialsReplaced").toBool());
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
    r = call("search", QJsonObject{}, QString());
    EXPECT_EQ(r.status, 401) << r.raw;

    // A body that is not a JSON object is refused before the operation, and the route audit is not written.
    const qint64 before = events(QStringLiteral("object_storage.recipient.create"));
    for (const std::string body : {std::string("[]"), std::string()}) {
        const auto bad = httptest::apiCall(server_->port(), "POST", kRecipients + "create", body, *admin_);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_EQ(errOf(bad), QStringLiteral("bad_json")) << body;
    }
    EXPECT_EQ(events(QStringLiteral("object_storage.recipient.create")), before);

    // POST only.
    const auto get = httptest::apiCall(server_->port(), "GET", kRecipients + "search", std::string(), *admin_);
    EXPECT_TRUE(get.status == 404 || get.status == 405) << get.raw;
    EXPECT_FALSE(get.body.value("data").toObject().contains("rows")) << get.raw;

    // Delivery control is not part of this build: a clear error, never a fake success.
    for (const char* op : {"read", "retry", "cancel"}) {
        const auto d =
            httptest::apiCall(server_->port(), "POST", std::string("/api/v2/files/object-storage-deliveries/") + op,
                              R"({"taskId":"T1"})", *admin_);
        EXPECT_EQ(d.status, 500) << op;
        EXPECT_EQ(errOf(d), QStringLiteral("not_implemented")) << op;
    }
    // The account-storage rows of the same group are routed.
    const auto self = httptest::apiCall(server_->port(), "POST",
                                        "/api/v2/organization-access/account-storage/read-self", "{}", *sender_);
    EXPECT_EQ(self.status, 200) << self.raw;
}

TEST_F(ObjectStorageRecipientRoutes, ConcurrentUpdatesOfOneVersionOneWins)
{
    auto r = call("create", createBody(QStringLiteral("Race"), QStringLiteral("https://10.0.0.5")), *admin_);
    ASSERT_EQ(r.status, 201) << r.raw;
    const QString id = dataOf(r).value("recipientId").toString();
    for (int round = 0; round < 3; ++round) {
        const int version = round + 1;
        auto update = [&](const char* name) {
            return call("update", QJsonObject{{"recipientId", id}, {"expectedVersion", version}, {"name", name}},
                        *admin_);
        };
        auto first = std::async(std::launch::async, update, "Race-a");
        auto second = std::async(std::launch::async, update, "Race-b");
        const auto a = first.get();
        const auto b = second.get();
        EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.raw << " / " << b.raw;
        const auto& loser = a.status == 200 ? b : a;
        EXPECT_EQ(loser.status, 409) << loser.raw;
        EXPECT_EQ(errOf(loser), QStringLiteral("object_storage_recipient_revision_conflict"));
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT config_version FROM object_storage_recipient WHERE recipient_id=?"), {id})
                .toInt(),
            version + 1);
    }
}

}  // namespace
