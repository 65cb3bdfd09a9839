/*
 * Prepares the tenant, users and endpoint settings the recipient tests start from, and answers
 * their host lookups from a fixed list. created() builds a body with createBody() and passes it to
 * call(), which runs the chosen operation on a new service object. The installed resolver lasts
 * beyond a single call, so teardown has to remove it.
 */
#include "recipient_fixture.h"

// The base setup comes first because the inherited directory, configuration and seeding helper are
// used right after it.
void RecipientTest::SetUp()
{
    OrgDbTest::SetUp();
    config.objectStorageRecipients.credentialKeyPath =
        dir.path() + QStringLiteral("/data/node-a/secrets/object-storage-recipient.key");
    config.objectStorageRecipients.allowedEndpointOrigins = {QStringLiteral("https://s3.example.com"),
                                                             QStringLiteral("https://10.0.0.5")};
    config.objectStorageRecipients.allowedPrivateIps = {QStringLiteral("10.0.0.5")};
    resolvesTo(QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")});

    tenantId = seed.tenant(QStringLiteral("C1"));
    const auto member = [this](const QString& name, const QString& role) {
        AuthUser u;
        u.userId = seed.user(tenantId, QStringLiteral("C1"), name, role);
        u.tenantId = tenantId;
        u.corpId = QStringLiteral("C1");
        u.username = name;
        u.role = role;
        return u;
    };
    admin = member(QStringLiteral("alice"), QStringLiteral("admin"));
    sender = member(QStringLiteral("sam"), QStringLiteral("user"));
    // The sender and the plain user both carry the role text "user", but only the sender gets a
    // role assignment; this is what sets them apart.
    seed.assign(sender.userId, seed.builtinRole(QStringLiteral("user")));
    plain = member(QStringLiteral("pat"), QStringLiteral("user"));
    // Checked once after the seeding. A fatal failure in SetUp keeps GoogleTest from running the
    // test body on half-filled data.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
}

void RecipientTest::TearDown()
{
    setObjectStorageHostResolverForTesting({});
    OrgDbTest::TearDown();
}

void RecipientTest::resolvesTo(std::optional<QStringList> addresses)
{
    setObjectStorageHostResolverForTesting([addresses](const QString& host, QList<QHostAddress>* out) {
        // The comparison is exact, so the "S3" in createBody() resolves only once the host has
        // been lower-cased. Other hosts fail.
        if (!addresses || host != QLatin1String("s3.example.com"))
            return false;
        for (const QString& a : *addresses)
            out->append(QHostAddress(a));
        return true;
    });
}

QJsonObject RecipientTest::createBody(const QString& name, const QJsonObject& extra) const
{
    // Endpoint, bucket and prefix are deliberately not in normalised form, so a successful create
    // also exercises the clean-up.
    QJsonObject body{{QStringLiteral("name"), name},
                     {QStringLiteral("endpoint"), QStringLiteral("https://S3.example.com/")},
                     {QStringLiteral("region"), QStringLiteral("eu-west-1")},
                     {QStringLiteral("bucket"), QStringLiteral("Exchange.Out")},
                     {QStringLiteral("prefix"), QStringLiteral("/in/")},
                     {QStringLiteral("credentials"),
                      QJsonObject{{QStringLiteral("accessKeyId"), QStringLiteral("AKIAEXAMPLE")},
                                  {QStringLiteral("secretAccessKey"), QStringLiteral("top-secret-value")}}}};
    // Replaces whole members without merging: an extra "credentials" object must bring both keys
    // itself.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
    return body;
}

QJsonObject RecipientTest::created(const QString& name, const QJsonObject& extra)
{
    const Answer a = call(&VyrnObjectStorageService::create, createBody(name, extra));
    // Not fatal, as ASSERT can't be used in a function that returns a value; after a failure the
    // test goes on with the reply it got.
    EXPECT_EQ(a.status, 201) << a.err.toStdString();
    return a.reply;
}

RecipientTest::Answer RecipientTest::call(Operation op, const QJsonObject& body, const AuthUser* as)
{
    Answer a;
    // Built anew from the current configuration, so a test can change settings between two calls.
    VyrnObjectStorageService s = service();
    a.reply = (s.*op)(as ? *as : admin, body, &a.err, &a.status);
    return a;
}
