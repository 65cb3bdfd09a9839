// Loading the configuration file: defaults, the strict getters, the per-key reading rules, unknown-key refusal,
// the environment rules for secrets, and the one-error-text contract of a failed load.
#include "core/vyrn_config.h"
#include "zulvas_test_paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Builds the root object that the tests start from and parseConfig accepts as it stands. Most
// tests take a copy, add or replace members, and run it through parse or parseOk, which hand the
// object to the loader without a file; the ConfigFile tests write it to disk and go through
// loadConfig instead. A change can therefore never leak from one test to the next. A new mandatory
// key in the loader has to be added here too, or tests that have nothing to do with it start to
// fail.
QJsonObject minimalRoot()
{
    return QJsonObject{
        {QStringLiteral("nodeId"), QStringLiteral("node-a")},
        {QStringLiteral("dataRoot"), QStringLiteral("/srv/zulvas/data")},
        {QStringLiteral("dbPath"), QStringLiteral("/srv/zulvas/zulvas.db")},
        {QStringLiteral("listen"), QJsonObject{{QStringLiteral("port"), 18080}}},
        {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("corpId"), QStringLiteral("corp-a")}}},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("sp")},
                                             {QStringLiteral("passwordPepper"), QStringLiteral("pp")}}},
    };
}

// root with one section member set (creating the section when missing).
QJsonObject withMember(QJsonObject root, const QString& section, const QString& key, const QJsonValue& value)
{
    // value() hands out a copy, and a missing section converts to an empty object, so the changed
    // section must be inserted back into root. The function reaches one level down only: for a
    // nested object such as crypto.xqm the caller passes the whole inner object as value, which
    // replaces the one there. root itself is a copy, so callers have to take the return value.
    QJsonObject s = root.value(section).toObject();
    s.insert(key, value);
    root.insert(section, s);
    return root;
}

// The path is a plain label here: the settings come from root, and MinimalFileTakesLoaderDefaults
// expects the same text back in configPath. err may be null, which the last check on unknown keys
// uses.
VyrnConfig parse(const QJsonObject& root, QString* err)
{
    return parseConfig(QStringLiteral("/etc/zulvas/zulvas.json"), root, err);
}

// For roots that must load. A refusal is recorded as a failure showing the error text, but the
// function still returns, since ASSERT macros cannot be used in a function that returns a value.
// The caller's checks then run against a default-constructed value, so read the first failure and
// take the later ones as its consequence.
VyrnConfig parseOk(const QJsonObject& root)
{
    QString err;
    VyrnConfig c = parse(root, &err);
    EXPECT_EQ(err.toStdString(), "");
    return c;
}

// text has to be a complete JSON value, so a string case carries its own quotes. If it does not
// parse, the document is null, the expectation below names the text, and at(0) of the empty array
// gives an undefined value instead of crashing.
QJsonValue jsonOf(const char* text)
{
    // Wrap in an array so scalars and 30.0 keep their JSON form.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_TRUE(doc.isArray()) << text;
    return doc.array().at(0);
}

TEST(ConfigModel, DefaultConstructedValue)
{
    const VyrnConfig c;
    EXPECT_TRUE(c.listen.host.isEmpty());
    EXPECT_TRUE(c.tenant.mode.isEmpty());
    EXPECT_TRUE(c.peers.isEmpty());
    EXPECT_EQ(c.web.port, 19080);
    EXPECT_EQ(c.web.host, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(c.web.clientMaxBodySize, QStringLiteral("16m"));
    EXPECT_TRUE(c.web.metricsToken.isEmpty());
    EXPECT_EQ(c.nodeAuth.nodeListenerPort, 18443);
    EXPECT_EQ(c.nodeAuth.mode, QStringLiteral("disabled"));
    EXPECT_EQ(c.nodeAuth.peerAuthorizationSource, QStringLiteral("configuration"));
    EXPECT_EQ(c.transfer.chunkSize, 67108864);
    EXPECT_EQ(c.transfer.maxChunkCount, 1000000);
    EXPECT_TRUE(c.antivirus.enabled);
    EXPECT_EQ(c.antivirus.socketPath, QStringLiteral("/run/clamav/clamd.ctl"));
    EXPECT_EQ(c.antivirus.streamChunkBytes, 131072);
    EXPECT_EQ(c.antivirus.maxFileBytes, 0);
    EXPECT_EQ(c.antivirus.scanRetryAttempts, 10);
    EXPECT_EQ(c.antivirus.scanRetryMaxDelaySec, 60);
    EXPECT_EQ(c.crypto.provider, QStringLiteral("yvok"));
    EXPECT_EQ(c.crypto.mode, QStringLiteral("localSoftwareKey"));
    EXPECT_TRUE(c.crypto.decryptOnDownload);
    EXPECT_EQ(c.crypto.xqm.kvtType, 6);
    EXPECT_EQ(c.auth.sms.provider, QStringLiteral("devLog"));
    // Only the presence of a built-in endpoint is fixed here, not its text.
    EXPECT_FALSE(c.auth.sms.aliyun.endpoint.isEmpty());
    EXPECT_EQ(c.objectStorageRecipients.multipartPartBytes, 8388608);
    EXPECT_EQ(c.objectStorageRecipients.leaseSeconds, 120);
    EXPECT_EQ(c.supervision.role, QStringLiteral("none"));
    EXPECT_EQ(c.xfer.finalizeCommandTimeoutMs, 60000);
    EXPECT_EQ(c.xfer.peerWaitSec, 600);
    EXPECT_EQ(c.xfer.peerCheckSec, 300);
    EXPECT_EQ(c.xfer.pullSilenceSec, 60);
    // No secret is built in.
    EXPECT_TRUE(c.auth.sessionPepper.isEmpty());
    EXPECT_TRUE(c.auth.passwordPepper.isEmpty());
    EXPECT_TRUE(c.bootstrap.password.isEmpty());
    EXPECT_TRUE(c.crypto.xqm.orgKey.isEmpty());
    EXPECT_TRUE(c.auth.sms.aliyun.accessKeySecret.isEmpty());
}

// The rows show three conditions: the enabled flag comes first, the provider name must match
// exactly in case, and only aliyun needs further fields. So devLog passes with nothing else filled
// in, while devlog fails although it is enabled.
TEST(ConfigModel, SmsConfigured)
{
    struct Case {
        const char* name;
        bool enabled;
        const char* provider;
        bool aliyunComplete;
        bool templateMissing;
        bool expected;
    };
    const Case cases[] = {
        {"devLog without aliyun fields", true, "devLog", false, false, true},
        {"aliyun complete", true, "aliyun", true, false, true},
        {"aliyun without template", true, "aliyun", true, true, false},
        {"provider differs in case", true, "devlog", false, false, false},
        {"disabled devLog", false, "devLog", false, false, false},
        {"disabled aliyun", false, "aliyun", true, false, false},
    };
    for (const Case& tc : cases) {
        VyrnConfig c;
        c.auth.sms.enabled = tc.enabled;
        c.auth.sms.provider = QLatin1String(tc.provider);
        if (tc.aliyunComplete) {
            // The braces fill the members by position and the values are all strings, so
            // reordering members in the struct would still compile and quietly put them in the
            // wrong fields. The fifth value stays empty, and the complete row still expects true,
            // so it is not needed for being configured.
            c.auth.sms.aliyun = {QStringLiteral("id"), QStringLiteral("secret"), QStringLiteral("sign"),
                                 tc.templateMissing ? QString() : QStringLiteral("SMS_1"), QString()};
        }
        EXPECT_EQ(c.smsConfigured(), tc.expected) << tc.name;
        // The provider is reported as it was set, even when SMS is disabled or the name is not a
        // known one such as devlog.
        EXPECT_EQ(c.smsProvider(), QLatin1String(tc.provider)) << tc.name;
    }
}

TEST(ConfigModel, CopiesOutliveTheSource)
{
    QString err;
    QJsonObject root = minimalRoot();
    root.insert(QStringLiteral("peers"), QJsonArray{QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-b")},
                                                                {QStringLiteral("apiBase"), QStringLiteral("https://b:1")},
                                                                {QStringLiteral("fileBase"), QStringLiteral("https://b:2")},
                                                                {QStringLiteral("enabled"), false}}});
    // The source lives on the heap so that it can be destroyed before the copies are read. A copy
    // or a move that kept a pointer into the source would then read freed memory.
    auto* source = new VyrnConfig(parse(root, &err));
    ASSERT_EQ(err.toStdString(), "");
    VyrnConfig copy = *source;
    // The copy has to be taken first, because after the move the contents of the source are
    // unspecified. From here on it is only deleted.
    VyrnConfig moved = std::move(*source);
    delete source;
    EXPECT_EQ(copy.nodeId, QStringLiteral("node-a"));
    EXPECT_EQ(copy.auth.sessionPepper, QByteArray("sp"));
    ASSERT_EQ(copy.peers.size(), 1);
    EXPECT_EQ(copy.peers.first().nodeId, QStringLiteral("node-b"));
    EXPECT_EQ(moved.peers.first().fileBase, QStringLiteral("https://b:2"));
}

TEST(ConfigLoad, MinimalFileTakesLoaderDefaults)
{
    const VyrnConfig c = parseOk(minimalRoot());
    EXPECT_EQ(c.configPath, QStringLiteral("/etc/zulvas/zulvas.json"));
    EXPECT_EQ(c.listen.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c.listen.port, 18080);
    EXPECT_EQ(c.tenant.mode, QStringLiteral("single"));
    // The default is put together from two other settings: dataRoot /srv/zulvas/data, then nodeId
    // node-a, then the fixed tail secrets/object-storage-recipient.key. Changing either setting
    // moves the key file.
    EXPECT_EQ(c.objectStorageRecipients.credentialKeyPath,
              QStringLiteral("/srv/zulvas/data/node-a/secrets/object-storage-recipient.key"));
    EXPECT_EQ(c.web.port, 19080);
    EXPECT_TRUE(c.antivirus.enabled);
    EXPECT_EQ(c.storage.inodeReserveCount, 1024);
    EXPECT_EQ(c.storage.recoveryHoldSeconds, 60);
    EXPECT_EQ(c.archive.retryDelaySec, 60);
}

TEST(ConfigLoad, EmptyListenSectionIsRefused)
{
    QJsonObject root = minimalRoot();
    root.insert(QStringLiteral("listen"), QJsonObject());
    QString err;
    const VyrnConfig c = parse(root, &err);
    EXPECT_EQ(err.toStdString(), "bad_listen_port");
    // A failed load answers the default-constructed value.
    EXPECT_TRUE(c.configPath.isEmpty());
    EXPECT_TRUE(c.listen.host.isEmpty());
    EXPECT_TRUE(c.tenant.mode.isEmpty());
    // The root did carry a valid nodeId, so an empty one shows that values read before the refusal
    // are dropped as well, not handed back half filled.
    EXPECT_TRUE(c.nodeId.isEmpty());
}

// The two getters follow different rules. The int getter takes only a JSON number that is whole
// and fits an int, and answers the default for everything else. The int64 getter keeps the default
// only for null or a missing key and converts the rest, with 0 for what cannot be converted.
// Swapping one for the other in the loader changes how existing files are read.
TEST(ConfigLoad, StrictIntegerGetters)
{
    struct Case {
        const char* json;
        int intValue;       // jsonConfigInt with default 7
        qint64 int64Value;  // jsonConfigInt64 with default 7
    };
    // The default is 7 because no conversion in the table yields 7, so a 7 always means the
    // default was used. Fractions are cut toward zero: -30.9 gives -30, not -31. 2147483648 is one
    // above the int range, and 9007199254740993 is 2^53 + 1, which a double cannot hold, so that
    // row fails if the value passes through a double. The lowest int is written as -2147483647 - 1
    // because 2147483648 is not an int literal.
    const Case cases[] = {
        {"30", 30, 30},
        {"30.0", 30, 30},
        {"30.5", 7, 30},
        {"-30.9", 7, -30},
        {"\"30\"", 7, 30},
        {"\"abc\"", 7, 0},
        {"\"\"", 7, 0},
        {"null", 7, 7},
        {"true", 7, 1},
        {"false", 7, 0},
        {"[]", 7, 0},
        {"{}", 7, 0},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483647 - 1, -2147483648LL},
        {"2147483648", 7, 2147483648LL},
        {"9007199254740993", 7, 9007199254740993LL},
        {"\"9223372036854775807\"", 7, 9223372036854775807LL},
        {"1e300", 7, 0},
    };
    for (const Case& tc : cases) {
        const QJsonObject o{{QStringLiteral("k"), jsonOf(tc.json)}};
        EXPECT_EQ(jsonConfigInt(o, QStringLiteral("k"), 7), tc.intValue) << tc.json;
        EXPECT_EQ(jsonConfigInt64(o, QStringLiteral("k"), 7), tc.int64Value) << tc.json;
    }
    // A missing key gives the default in both getters, the same as the null row above.
    const QJsonObject empty;
    EXPECT_EQ(jsonConfigInt(empty, QStringLiteral("k"), 7), 7);
    EXPECT_EQ(jsonConfigInt64(empty, QStringLiteral("k"), 7), 7);
}

TEST(ConfigLoad, StrictFlagAndTextGetters)
{
    // Each value is tried with both defaults, because one alone could hide a conversion: if the
    // number 1 were read as true, the check with default true would still pass and only the one
    // with default false would fail.
    const char* notBool[] = {"\"true\"", "1", "\"yes\"", "null", "{}"};
    for (const char* j : notBool) {
        const QJsonObject o{{QStringLiteral("k"), jsonOf(j)}};
        EXPECT_TRUE(jsonConfigBool(o, QStringLiteral("k"), true)) << j;
        EXPECT_FALSE(jsonConfigBool(o, QStringLiteral("k"), false)) << j;
    }
    // A real false has to beat the default true; without this check a getter that always returned
    // its default would pass the loop above.
    const QJsonObject f{{QStringLiteral("k"), false}};
    EXPECT_FALSE(jsonConfigBool(f, QStringLiteral("k"), true));

    // A number is not turned into the text 5; a value of the wrong type gives the default.
    const QJsonObject num{{QStringLiteral("k"), 5}};
    EXPECT_EQ(jsonConfigString(num, QStringLiteral("k"), QStringLiteral("def")), QStringLiteral("def"));
    // The getter leaves blanks alone. Trimming is the loader's choice for each key, as
    // TrimmingIsPerKey shows.
    const QJsonObject text{{QStringLiteral("k"), QStringLiteral(" a ")}};
    EXPECT_EQ(jsonConfigString(text, QStringLiteral("k"), QStringLiteral("def")), QStringLiteral(" a "));
}

// Each member is given in a form that brings out one reading rule, and the expectations below
// follow the same order. The load must succeed as a whole: a value of the wrong type falls back or
// converts without raising an error.
TEST(ConfigLoad, ValuesInTheFileReachTheirFields)
{
    QJsonObject root = minimalRoot();
    root = withMember(root, QStringLiteral("web"), QStringLiteral("port"), 8443);
    root = withMember(root, QStringLiteral("tenant"), QStringLiteral("mode"), QStringLiteral("multi"));
    root = withMember(root, QStringLiteral("transfer"), QStringLiteral("chunkSize"), QStringLiteral("1048576"));
    root = withMember(root, QStringLiteral("xfer"), QStringLiteral("finalizeStaleSec"), 30.0);
    root = withMember(root, QStringLiteral("xfer"), QStringLiteral("retryDelaySec"), QStringLiteral("9"));
    root = withMember(root, QStringLiteral("xfer"), QStringLiteral("pullSilenceSec"), 10.0);
    root = withMember(root, QStringLiteral("storage"), QStringLiteral("dataStopLineBytes"), QStringLiteral("abc"));
    root = withMember(root, QStringLiteral("storage"), QStringLiteral("recoveryReserveBytes"), QJsonValue::Null);
    root = withMember(root, QStringLiteral("storage"), QStringLiteral("recoveryHoldSeconds"), 5);
    // Text instead of a flag. The quoted word false does not switch the scanner off, because only
    // a JSON true or false counts and the default is true.
    root = withMember(root, QStringLiteral("antivirus"), QStringLiteral("enabled"), QStringLiteral("false"));
    // The product is 8589934592, beyond the int range, so this shows that the field is read and
    // stored as 64 bits. The .0 makes the multiplication run in double; two int operands would
    // overflow.
    root = withMember(root, QStringLiteral("antivirus"), QStringLiteral("maxFileBytes"), 1073741824.0 * 8);
    root = withMember(root, QStringLiteral("antivirus"), QStringLiteral("scanRetryAttempts"), 3.0);
    // Zero is a setting of its own and must not be taken for a missing value, which would give the
    // default 60.
    root = withMember(root, QStringLiteral("antivirus"), QStringLiteral("scanRetryMaxDelaySec"), 0.0);
    root = withMember(root, QStringLiteral("archive"), QStringLiteral("rootDir"), QStringLiteral("  /srv/archive \n"));
    root = withMember(root, QStringLiteral("archive"), QStringLiteral("retryDelaySec"), 3);
    // The blanks around the password belong to it and must survive, whereas the role below loses
    // its blanks. Trimming the password on load would change the credential.
    root.insert(QStringLiteral("bootstrap"), QJsonObject{{QStringLiteral("enabled"), true},
                                                         {QStringLiteral("password"), QStringLiteral(" pw ")}});
    root.insert(QStringLiteral("supervision"),
                QJsonObject{{QStringLiteral("role"), QStringLiteral(" park ")},
                            {QStringLiteral("sync"), QJsonObject{{QStringLiteral("pageRow"), 250}}}});
    const VyrnConfig c = parseOk(root);
    EXPECT_EQ(c.web.port, 8443);
    EXPECT_EQ(c.tenant.mode, QStringLiteral("multi"));
    EXPECT_EQ(c.transfer.chunkSize, 1048576);   // int64 accepts decimal text
    EXPECT_EQ(c.xfer.finalizeStaleSec, 30);     // a whole-valued number
    EXPECT_EQ(c.xfer.retryDelaySec, 30);        // int ignores text: default
    EXPECT_EQ(c.xfer.pullSilenceSec, 10);
    EXPECT_EQ(c.storage.dataStopLineBytes, 0);  // text that is no number reads as 0
    EXPECT_EQ(c.storage.recoveryReserveBytes, 0);
    EXPECT_EQ(c.storage.recoveryHoldSeconds, 5);
    EXPECT_TRUE(c.antivirus.enabled);  // a flag given as text keeps its default
    EXPECT_EQ(c.antivirus.maxFileBytes, 8589934592LL);
    EXPECT_EQ(c.antivirus.scanRetryAttempts, 3);
    EXPECT_EQ(c.antivirus.scanRetryMaxDelaySec, 0);
    EXPECT_EQ(c.archive.rootDir, QStringLiteral("/srv/archive"));
    EXPECT_EQ(c.archive.retryDelaySec, 3);
    EXPECT_TRUE(c.bootstrap.enabled);
    EXPECT_EQ(c.bootstrap.password, QStringLiteral(" pw "));
    EXPECT_EQ(c.supervision.role, QStringLiteral("park"));
    EXPECT_EQ(c.supervision.sync.pageRow, 250);
}

// The failed sign-ins one client address may make: 30 in 10 minutes unless the auth section says otherwise.
TEST(ConfigLoad, LoginAddressFailureLimitDefaultsAndSettings)
{
    const VyrnConfig defaults = parseOk(minimalRoot());
    EXPECT_EQ(defaults.auth.loginAddressFailureLimit, 30);
    EXPECT_EQ(defaults.auth.loginAddressFailureWindowSeconds, 600);
    // The keys are added to the existing auth section. Inserting a fresh auth object would drop
    // the two peppers, and the load would then be refused.
    QJsonObject root = withMember(minimalRoot(), QStringLiteral("auth"), QStringLiteral("loginAddressFailureLimit"), 12);
    root = withMember(root, QStringLiteral("auth"), QStringLiteral("loginAddressFailureWindowSeconds"), 120);
    const VyrnConfig set = parseOk(root);
    EXPECT_EQ(set.auth.loginAddressFailureLimit, 12);
    EXPECT_EQ(set.auth.loginAddressFailureWindowSeconds, 120);
}

// The window of the four-eyes rule on account provenance: 30 days unless the approval section says otherwise.
TEST(ConfigLoad, ApprovalProvenanceDaysDefaultsAndSetting)
{
    EXPECT_EQ(parseOk(minimalRoot()).approval.provenanceDays, 30);
    // minimalRoot has no approval section, so the 30 above comes from a file without one, and
    // withMember creates the section for this case.
    const VyrnConfig set =
        parseOk(withMember(minimalRoot(), QStringLiteral("approval"), QStringLiteral("provenanceDays"), 7));
    EXPECT_EQ(set.approval.provenanceDays, 7);
}

TEST(ConfigLoad, WrongTypedSectionsAndListsReadAsEmpty)
{
    QJsonObject root = minimalRoot();
    root.insert(QStringLiteral("web"), QStringLiteral("0.0.0.0:80"));
    // The member name inside the array is a real one, yet its value 5 is not picked up: the
    // interval stays at 1000 because the section itself is not an object.
    root.insert(QStringLiteral("xfer"), QJsonArray{QJsonObject{{QStringLiteral("pollIntervalMs"), 5}}});
    root.insert(QStringLiteral("crypto"), QJsonObject{{QStringLiteral("xqm"), 42}});
    // A single address given as plain text does not become a list with one entry; the list stays
    // empty.
    root.insert(QStringLiteral("nodeAuth"), QJsonObject{{QStringLiteral("trustedProxyIps"), QStringLiteral("127.0.0.1")},
                                                        {QStringLiteral("peerCertificateSubjects"), QJsonArray{1}}});
    root.insert(QStringLiteral("peers"), QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-b")}});
    const VyrnConfig c = parseOk(root);
    EXPECT_EQ(c.web.port, 19080);
    EXPECT_EQ(c.web.host, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(c.xfer.pollIntervalMs, 1000);
    EXPECT_EQ(c.crypto.xqm.kvtType, 6);
    EXPECT_TRUE(c.nodeAuth.trustedProxyIps.isEmpty());
    EXPECT_TRUE(c.nodeAuth.peerCertificateSubjects.isEmpty());
    EXPECT_TRUE(c.peers.isEmpty());
}

// Trimming differs even between neighbouring keys: trustedCaPath keeps its blanks while
// clientCertificatePath loses them, and the SMS provider is trimmed while the aliyun key id and
// secret are not. Moving the trimming into a shared getter would change the keys that are kept as
// written, among them the node ids.
TEST(ConfigLoad, TrimmingIsPerKey)
{
    QJsonObject root = minimalRoot();
    root.insert(QStringLiteral("nodeAuth"),
                QJsonObject{{QStringLiteral("trustedCaPath"), QStringLiteral(" /ca.pem ")},
                            {QStringLiteral("clientCertificatePath"), QStringLiteral(" /node.pem ")},
                            {QStringLiteral("nodeListenerHost"), QStringLiteral("   ")}});
    root.insert(QStringLiteral("peers"),
                QJsonArray{QJsonObject{{QStringLiteral("nodeId"), QStringLiteral(" node-b ")},
                                       {QStringLiteral("apiBase"), QStringLiteral(" https://b:1 ")},
                                       {QStringLiteral("fileBase"), QStringLiteral("https://b:2")},
                                       {QStringLiteral("certFingerprint"), QStringLiteral(" AB ")},
                                       {QStringLiteral("enabled"), false}}});
    root = withMember(root, QStringLiteral("crypto"), QStringLiteral("xqm"),
                      QJsonObject{{QStringLiteral("libPath"), QStringLiteral(" /opt/x.so ")}});
    root = withMember(root, QStringLiteral("auth"), QStringLiteral("sms"),
                      QJsonObject{{QStringLiteral("provider"), QStringLiteral(" aliyun ")},
                                  {QStringLiteral("aliyun"),
                                   QJsonObject{{QStringLiteral("accessKeySecret"), QStringLiteral(" s ")},
                                               {QStringLiteral("accessKeyId"), QStringLiteral(" id ")}}}});
    root.insert(QStringLiteral("nodeId"), QStringLiteral("node-a "));
    const VyrnConfig c = parseOk(root);
    EXPECT_EQ(c.nodeAuth.trustedCaPath, QStringLiteral(" /ca.pem "));
    EXPECT_EQ(c.nodeAuth.clientCertificatePath, QStringLiteral("/node.pem"));
    // A host of blanks only becomes empty. Qt treats a null and an empty QString as equal, so this
    // check accepts either.
    EXPECT_EQ(c.nodeAuth.nodeListenerHost, QString());
    ASSERT_EQ(c.peers.size(), 1);
    EXPECT_EQ(c.peers[0].nodeId, QStringLiteral(" node-b "));
    EXPECT_EQ(c.peers[0].apiBase, QStringLiteral(" https://b:1 "));
    EXPECT_EQ(c.peers[0].certFingerprint, QStringLiteral(" AB "));
    EXPECT_EQ(c.crypto.xqm.libPath, QStringLiteral("/opt/x.so"));
    EXPECT_EQ(c.auth.sms.provider, QStringLiteral("aliyun"));
    EXPECT_EQ(c.auth.sms.aliyun.accessKeySecret, QStringLiteral(" s "));
    EXPECT_EQ(c.auth.sms.aliyun.accessKeyId, QStringLiteral(" id "));
    EXPECT_EQ(c.nodeId, QStringLiteral("node-a "));
}

// Each list has its own rules for trimming, empty entries and duplicates, so the inputs mix
// blanks, empty text, repeats and wrong types. The root is used twice: first with a refusal that
// hides the unfinished TLS block, then with a complete block so that the lists can be compared.
TEST(ConfigLoad, ListRules)
{
    QJsonObject root = minimalRoot();
    root.insert(QStringLiteral("nodeAuth"),
                QJsonObject{
                    {QStringLiteral("revokedPeerFingerprints"),
                     QJsonArray{QStringLiteral("  AB:CD:0F  "), QStringLiteral(":::"), 7, QStringLiteral("ee")}},
                    {QStringLiteral("trustedProxyIps"),
                     QJsonArray{QStringLiteral(" 127.0.0.1 "), QStringLiteral(""), QStringLiteral("127.0.0.1")}},
                    {QStringLiteral("peerCertificateSubjects"),
                     QJsonObject{{QStringLiteral(" node-b"), QStringLiteral(" CN=b ")},
                                 {QStringLiteral("node-b "), QStringLiteral("CN=b2")},
                                 {QStringLiteral("node-c"), QStringLiteral("  ")},
                                 {QStringLiteral("node-d"), 5},
                                 {QStringLiteral("  "), QStringLiteral("CN=x")}}},
                    {QStringLiteral("identityControlArguments"),
                     QJsonArray{QStringLiteral(" --a "), QStringLiteral(""), 3, QJsonValue::Null}},
                });
    root = withMember(root, QStringLiteral("web"), QStringLiteral("tls"),
                      QJsonObject{{QStringLiteral("applyArguments"),
                                   QJsonArray{QStringLiteral("--reload"), QStringLiteral(""), 1}}});
    root.insert(QStringLiteral("objectStorageRecipients"),
                QJsonObject{{QStringLiteral("allowedEndpointOrigins"),
                             QJsonArray{QStringLiteral("https://s3.example"), QStringLiteral("  https://s3.example "),
                                        QStringLiteral(""), QStringLiteral("https://S3.example")}}});
    // applyArguments without a state path makes the web TLS control incomplete; only the reading is checked here.
    QString err;
    // 18080 is also the listen port in minimalRoot, whereas another test loads with 8443. The port
    // error is the one reported, although the tls object also holds nothing but its arguments.
    root = withMember(root, QStringLiteral("web"), QStringLiteral("port"), 18080);
    parse(root, &err);
    EXPECT_EQ(err.toStdString(), "bad_web_port");

    // Taking the port out brings back the default 19080. The tls object is replaced as a whole,
    // now with its paths and program present, and the copy of the section has to be inserted back
    // into root.
    QJsonObject web = root.value(QStringLiteral("web")).toObject();
    web.remove(QStringLiteral("port"));
    web.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("statePath"), QStringLiteral("/s")},
                                                  {QStringLiteral("certificatePath"), QStringLiteral("/c")},
                                                  {QStringLiteral("privateKeyPath"), QStringLiteral("/k")},
                                                  {QStringLiteral("applyProgram"), QStringLiteral("/p")},
                                                  {QStringLiteral("applyArguments"),
                                                   QJsonArray{QStringLiteral("--reload"), QStringLiteral(""), 1}}});
    root.insert(QStringLiteral("web"), web);
    const VyrnConfig c = parseOk(root);
    // Fingerprints are trimmed, stripped of colons and lowercased, so AB:CD:0F becomes abcd0f.
    // Three colons leave nothing and are dropped, and so is the number 7. The extra parentheses
    // around the list keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(c.nodeAuth.revokedPeerFingerprints, (QStringList{QStringLiteral("abcd0f"), QStringLiteral("ee")}));
    // Addresses are trimmed and empty ones dropped, but duplicates stay: two entries remain of
    // three.
    EXPECT_EQ(c.nodeAuth.trustedProxyIps, (QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1")}));
    // Program arguments are passed on as written, since an empty argument or a blank can carry
    // meaning to a program. Only entries that are not text, here 3 and null, are left out.
    EXPECT_EQ(c.nodeAuth.identityControlArguments, (QStringList{QStringLiteral(" --a "), QString()}));
    EXPECT_EQ(c.web.tls.applyArguments, (QStringList{QStringLiteral("--reload"), QString()}));
    EXPECT_EQ(c.objectStorageRecipients.allowedEndpointOrigins,
              (QStringList{QStringLiteral("https://s3.example"), QStringLiteral("https://S3.example")}));
    // Keys iterate in ascending order: " node-b" comes before "node-b ", so the later one wins.
    EXPECT_EQ(c.nodeAuth.peerCertificateSubjects.size(), 1);
    // Both spellings of the name trim to node-b. The other entries vanish: node-c has a blank
    // subject, node-d a number, and the last one a blank name.
    EXPECT_EQ(c.nodeAuth.peerCertificateSubjects.value(QStringLiteral("node-b")), QStringLiteral("CN=b2"));
}

// Only nodeAuth and the peer entries are checked for unknown keys; a misspelt key elsewhere is
// ignored and the load goes on with the default. The check runs before validation and reports one
// key, so a file with several mistakes shows them one load at a time.
TEST(ConfigLoad, UnknownKeysRefusedOnlyInNodeAuthAndPeers)
{
    struct Case {
        const char* name;
        QJsonObject root;
        const char* code;
    };
    QJsonObject misspeltTop = minimalRoot();
    misspeltTop.insert(QStringLiteral("nodeID"), QStringLiteral("x"));
    misspeltTop = withMember(misspeltTop, QStringLiteral("web"), QStringLiteral("prot"), 1);
    misspeltTop = withMember(misspeltTop, QStringLiteral("crypto"), QStringLiteral("Enabled"), true);

    QJsonObject caseVariant = minimalRoot();
    caseVariant.insert(QStringLiteral("nodeAuth"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("disabled")},
                                                               {QStringLiteral("Mode"), QStringLiteral("mtls")}});
    // QJsonObject iterates its keys in sorted order, not in the order written, so clientCertPath
    // is reported although zeta stands first here.
    QJsonObject twoUnknown = minimalRoot();
    twoUnknown.insert(QStringLiteral("nodeAuth"), QJsonObject{{QStringLiteral("zeta"), 1},
                                                              {QStringLiteral("clientCertPath"), 2},
                                                              {QStringLiteral("mode"), QStringLiteral("mtls")}});
    // The refusal wins over every validation error (no node id here).
    QJsonObject hidesValidation = twoUnknown;
    hidesValidation.remove(QStringLiteral("nodeId"));

    // The first peer is complete and the fault sits in the second, so the check has to go through
    // the whole list. That peer also lacks apiBase, but the unknown key is what gets reported.
    QJsonObject badPeer = minimalRoot();
    badPeer.insert(QStringLiteral("peers"),
                   QJsonArray{QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-b")},
                                          {QStringLiteral("apiBase"), QStringLiteral("https://b:1")},
                                          {QStringLiteral("fileBase"), QStringLiteral("https://b:2")},
                                          {QStringLiteral("enabled"), false}},
                              QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-c")},
                                          {QStringLiteral("api_base"), QStringLiteral("x")}}});
    // An entry that is plain text converts to an empty object. That has no unknown key to refuse,
    // so the error comes later, from the missing node id.
    QJsonObject stringPeer = minimalRoot();
    stringPeer.insert(QStringLiteral("peers"), QJsonArray{QStringLiteral("node-b")});

    const Case cases[] = {
        {"misspelt keys outside nodeAuth are ignored", misspeltTop, ""},
        {"key differing in case", caseVariant, "unsupported_node_auth_field:Mode"},
        {"first unknown key in ascending order", twoUnknown, "unsupported_node_auth_field:clientCertPath"},
        {"refusal hides validation errors", hidesValidation, "unsupported_node_auth_field:clientCertPath"},
        {"unknown key in a peer", badPeer, "unsupported_peer_field:api_base"},
        {"string peer reads as empty peer", stringPeer, "bad_peer_node_id"},
    };
    for (const Case& tc : cases) {
        QString err;
        const VyrnConfig c = parse(tc.root, &err);
        EXPECT_EQ(err.toStdString(), tc.code) << tc.name;
        // An empty code marks a row that must load, and its node id is filled then, so the check
        // for the default value applies to the refused rows only.
        if (*tc.code) {
            EXPECT_TRUE(c.nodeId.isEmpty() && c.listen.host.isEmpty()) << tc.name;
        }
    }

    // No error pointer: only the default value shows the failure.
    EXPECT_TRUE(parse(caseVariant, nullptr).configPath.isEmpty());
}

// On success the helper leaves err as it was, so callers can run several checks on one error text.
// On failure it writes the code, a colon and the first offending key: of b, B and c, capital B
// sorts first and is not in the allowed list. A null err is accepted, and the result still tells
// the outcome.
TEST(ConfigLoad, RejectUnknownKeysHelper)
{
    QString err = QStringLiteral("kept");
    const QJsonObject ok{{QStringLiteral("a"), 1}};
    EXPECT_TRUE(jsonRejectUnknownKeys(ok, {QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("code"), &err));
    EXPECT_EQ(err, QStringLiteral("kept"));
    const QJsonObject bad{{QStringLiteral("b"), 1}, {QStringLiteral("B"), 1}, {QStringLiteral("c"), 1}};
    EXPECT_FALSE(jsonRejectUnknownKeys(bad, {QStringLiteral("b")}, QStringLiteral("code"), &err));
    EXPECT_EQ(err, QStringLiteral("code:B"));
    EXPECT_FALSE(jsonRejectUnknownKeys(bad, {QStringLiteral("b")}, QStringLiteral("code"), nullptr));
}

TEST(ConfigLoad, CredentialKeyPathDefault)
{
    // A path of blanks only counts as not given, so the derived default applies.
    QJsonObject blanks = withMember(minimalRoot(), QStringLiteral("objectStorageRecipients"),
                                    QStringLiteral("credentialKeyPath"), QStringLiteral("   "));
    EXPECT_EQ(parseOk(blanks).objectStorageRecipients.credentialKeyPath,
              QStringLiteral("/srv/zulvas/data/node-a/secrets/object-storage-recipient.key"));

    // The slash at the end of dataRoot must not be doubled in the derived path.
    QJsonObject trailingSlash = minimalRoot();
    trailingSlash.insert(QStringLiteral("dataRoot"), QStringLiteral("/srv/data/"));
    EXPECT_EQ(parseOk(trailingSlash).objectStorageRecipients.credentialKeyPath,
              QStringLiteral("/srv/data/node-a/secrets/object-storage-recipient.key"));

    QJsonObject given = withMember(minimalRoot(), QStringLiteral("objectStorageRecipients"),
                                   QStringLiteral("credentialKeyPath"), QStringLiteral(" /keys/r.key "));
    EXPECT_EQ(parseOk(given).objectStorageRecipients.credentialKeyPath, QStringLiteral("/keys/r.key"));

    // A relative data root is refused for itself, before the key path built under it is tested.
    QJsonObject relative = minimalRoot();
    relative.insert(QStringLiteral("dataRoot"), QStringLiteral("var/data"));
    QString err;
    parse(relative, &err);
    EXPECT_EQ(err.toStdString(), "data_root_not_absolute");
}

// Variables are set per test; ctest runs every test in a process of its own, and the names are unique to this file.
class ConfigEnvironment : public ::testing::Test {
protected:
    // gtest calls this after a failed assertion too, so a variable cannot stay set behind a test
    // that stopped early. Unsetting a name that was never set does no harm. A test that uses a
    // further variable has to add its name to this list.
    void TearDown() override
    {
        for (const char* n : {"ZVT_CFG_ORG_KEY", "ZVT_CFG_PIN", "ZVT_CFG_AUTH", "ZVT_CFG_SMS"})
            ::unsetenv(n);
    }
    static QJsonObject xqmRoot(const QJsonObject& xqm)
    {
        return withMember(minimalRoot(), QStringLiteral("crypto"), QStringLiteral("xqm"), xqm);
    }
};

// For these three secrets the variable wins over the file, provided something is left after
// trimming; otherwise the file's value is used, trimmed as well. The variable name is also trimmed
// before the lookup and stored that way. The SMS secret follows the opposite order, see the next
// test.
TEST_F(ConfigEnvironment, KeyServiceSecretsPreferNonBlankVariables)
{
    const QJsonObject xqm{{QStringLiteral("orgKey"), QStringLiteral(" file-key ")},
                          {QStringLiteral("orgKeyEnv"), QStringLiteral(" ZVT_CFG_ORG_KEY ")},
                          {QStringLiteral("pin"), QStringLiteral("file-pin")},
                          {QStringLiteral("pinEnv"), QStringLiteral("ZVT_CFG_PIN")},
                          {QStringLiteral("authCode"), QStringLiteral("file-auth")},
                          {QStringLiteral("authCodeEnv"), QStringLiteral("ZVT_CFG_AUTH")}};
    struct Case {
        const char* name;
        const char* value;  // nullptr: variable not set
        const char* expected;
    };
    const Case cases[] = {
        {"not set", nullptr, "file-key"},
        {"set with blanks", "  env-key \t", "env-key"},
        {"blanks only", "   ", "file-key"},
        {"empty", "", "file-key"},
    };
    // The rows share one process environment, so each sets or removes the variable itself before
    // it loads; the loader reads the environment anew on each call.
    for (const Case& tc : cases) {
        if (tc.value)
            ::setenv("ZVT_CFG_ORG_KEY", tc.value, 1);
        else
            ::unsetenv("ZVT_CFG_ORG_KEY");
        const VyrnConfig c = parseOk(xqmRoot(xqm));
        EXPECT_EQ(c.crypto.xqm.orgKey.toStdString(), tc.expected) << tc.name;
        EXPECT_EQ(c.crypto.xqm.orgKeyEnv, QStringLiteral("ZVT_CFG_ORG_KEY")) << tc.name;
    }

    ::setenv("ZVT_CFG_PIN", "4321", 1);
    ::setenv("ZVT_CFG_AUTH", " code ", 1);
    const VyrnConfig c = parseOk(xqmRoot(xqm));
    EXPECT_EQ(c.crypto.xqm.pin, QStringLiteral("4321"));
    EXPECT_EQ(c.crypto.xqm.authCode, QStringLiteral("code"));
    // Loading reads the variables and leaves them; removing them is start-up's step.
    EXPECT_NE(std::getenv("ZVT_CFG_PIN"), nullptr);
}

// Here the file comes first, and the variable is asked only when the file gives no text. The value
// is taken with its blanks, " env-secret ", unlike the key-service secrets, which are trimmed.
TEST_F(ConfigEnvironment, SmsSecretFromVariableOnlyWhenFileLeavesItEmpty)
{
    const auto root = [](const QJsonValue& secret) {
        QJsonObject aliyun{{QStringLiteral("accessKeySecretEnv"), QStringLiteral("ZVT_CFG_SMS")}};
        if (!secret.isUndefined())
            aliyun.insert(QStringLiteral("accessKeySecret"), secret);
        return withMember(minimalRoot(), QStringLiteral("auth"), QStringLiteral("sms"),
                          QJsonObject{{QStringLiteral("aliyun"), aliyun}});
    };
    ::setenv("ZVT_CFG_SMS", " env-secret ", 1);
    EXPECT_EQ(parseOk(root(QStringLiteral("file-secret"))).auth.sms.aliyun.accessKeySecret,
              QStringLiteral("file-secret"));
    EXPECT_EQ(parseOk(root(QString())).auth.sms.aliyun.accessKeySecret, QStringLiteral(" env-secret "));
    // QJsonValue() is JSON null, not undefined, so this case writes the member with a null value,
    // and that counts as empty too.
    EXPECT_EQ(parseOk(root(QJsonValue())).auth.sms.aliyun.accessKeySecret, QStringLiteral(" env-secret "));
    ::unsetenv("ZVT_CFG_SMS");
    // With the variable gone and nothing in the file the secret is empty, and the load still
    // succeeds.
    EXPECT_EQ(parseOk(root(QString())).auth.sms.aliyun.accessKeySecret, QString());
}

// For tests that need real files. gtest builds a new fixture for each test, so each gets a
// temporary directory of its own, which is removed with its contents at the end, and file names
// may repeat between tests.
class ConfigFile : public ::testing::Test {
protected:
    QString write(const char* name, const QByteArray& content)
    {
        const QString p = dir.filePath(QLatin1String(name));
        // The file is closed when f goes out of scope on return, so the content is on disk before
        // the caller loads the path.
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return p;
    }
    QTemporaryDir dir;
};

// Separates a file that cannot be read or parsed, which gives config_load_failed with the path as
// passed in, from one that parses but lacks settings. The array file is valid JSON and reads as an
// empty object, so it fails on the missing node id. The texts are compared in full, so nothing
// from the broken file, such as its pepper, may appear in the error.
TEST_F(ConfigFile, LoadOutcomes)
{
    const QByteArray minimal = QJsonDocument(minimalRoot()).toJson();
    const QString good = write("good.json", minimal);
    const QString array = write("array.json", "[1, 2]");
    const QString broken = write("broken.json", "{\"nodeId\": \"a\", \"auth\": {\"sessionPepper\": \"sp\",");
    const QString empty = write("empty.json", "");

    // A successful load does not clear err. Callers must pass in an empty text if they judge
    // success by it.
    QString err = QStringLiteral("kept");
    const VyrnConfig c = loadConfig(good, &err);
    EXPECT_EQ(err, QStringLiteral("kept"));
    EXPECT_EQ(c.configPath, good);
    EXPECT_EQ(c.nodeId, QStringLiteral("node-a"));

    struct Case {
        QString path;
        std::string code;
    };
    const Case cases[] = {
        {QStringLiteral("no/such/dir/zulvas.json"), "config_load_failed:no/such/dir/zulvas.json"},
        {array, "missing_node_id"},
        {broken, "config_load_failed:" + broken.toStdString()},
        {empty, "config_load_failed:" + empty.toStdString()},
    };
    for (const Case& tc : cases) {
        QString e;
        const VyrnConfig failed = loadConfig(tc.path, &e);
        EXPECT_EQ(e.toStdString(), tc.code) << tc.path.toStdString();
        EXPECT_TRUE(failed.configPath.isEmpty());
    }
}

TEST_F(ConfigFile, RelativePathBecomesAbsoluteConfigPath)
{
    write("zulvas.json", QJsonDocument(minimalRoot()).toJson());
    // The working directory belongs to the whole process, so it has to be saved before the change
    // and put back after the load. It is restored ahead of the checks, and before the fixture
    // deletes the directory the process would otherwise still be in.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QString err;
    const VyrnConfig c = loadConfig(QStringLiteral("zulvas.json"), &err);
    QDir::setCurrent(previous);
    EXPECT_EQ(err.toStdString(), "");
    // The file was opened by its bare name, yet configPath holds the full path, so it stays valid
    // after the working directory has changed back.
    EXPECT_EQ(c.configPath, QDir(dir.path()).absoluteFilePath(QStringLiteral("zulvas.json")));
}

// The sample shipped in deploy/ must stay loadable: it only lacks the secrets an operator generates.
TEST_F(ConfigFile, DeploySampleNeedsOnlyItsSecrets)
{
    QFile f(QStringLiteral(ZULVAS_SOURCE_DIR "/deploy/zulvas.sample.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray sample = f.readAll();
    QString err;
    // The sample is loaded unchanged first. The missing pepper must be the error reported, so a
    // mistake in the sample that the loader notices earlier would show up here under another code.
    loadConfig(write("sample.json", sample), &err);
    EXPECT_EQ(err.toStdString(), "missing_session_pepper");

    // The auth section is taken out, completed and put back, so the other members the sample has
    // there are kept and tested too.
    QJsonObject root = QJsonDocument::fromJson(sample).object();
    QJsonObject auth = root.value(QStringLiteral("auth")).toObject();
    auth.insert(QStringLiteral("sessionPepper"), QStringLiteral("generated-1"));
    auth.insert(QStringLiteral("passwordPepper"), QStringLiteral("generated-2"));
    root.insert(QStringLiteral("auth"), auth);
    // Needed because a successful load leaves err alone; without it the missing_session_pepper
    // from the first load would still be there and fail the check.
    err.clear();
    const VyrnConfig c = loadConfig(write("filled.json", QJsonDocument(root).toJson()), &err);
    EXPECT_EQ(err.toStdString(), "");
    EXPECT_EQ(c.crypto.xqm.pinEnv, QStringLiteral("ZULVAS_XQM_PIN"));
}

// The configuration scripts/run-server.sh generates: the same keys, with absolute paths under var/.
TEST_F(ConfigFile, GeneratedLocalConfigurationLoads)
{
    // Neither the data directory nor the database is created, so loading must work before they
    // exist. The prefix is absolute because a relative data root is refused.
    const QString var = dir.path() + QStringLiteral("/var");
    const QJsonObject root{
        {QStringLiteral("nodeId"), QStringLiteral("node-local")},
        {QStringLiteral("listen"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                               {QStringLiteral("port"), 18080}}},
        {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("single")},
                                               {QStringLiteral("corpId"), QStringLiteral("local")}}},
        {QStringLiteral("dataRoot"), var + QStringLiteral("/data")},
        {QStringLiteral("dbPath"), var + QStringLiteral("/zulvas.db")},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QString(64, QLatin1Char('a'))},
                                             {QStringLiteral("passwordPepper"), QString(64, QLatin1Char('b'))}}},
        {QStringLiteral("bootstrap"), QJsonObject{{QStringLiteral("enabled"), true},
                                                  {QStringLiteral("corpId"), QStringLiteral("local")},
                                                  {QStringLiteral("username"), QStringLiteral("admin")},
                                                  {QStringLiteral("password"), QStringLiteral("random")}}},
    };
    QString err;
    const VyrnConfig c = loadConfig(write("zulvas.json", QJsonDocument(root).toJson()), &err);
    EXPECT_EQ(err.toStdString(), "");
    EXPECT_EQ(c.objectStorageRecipients.credentialKeyPath,
              var + QStringLiteral("/data/node-local/secrets/object-storage-recipient.key"));
}

}  // namespace
