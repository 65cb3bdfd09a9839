// The real zulvas-drogon serving the node mutual-TLS and web TLS administration routes: the answers of a node without
// either control, and the web TLS import and enable with their statuses, files and apply program runs.
#include "support/login_support.h"
#include "support/temp_config.h"
#include "support/tls_material.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/stat.h>

#include <string>
#include <thread>

namespace tls_control_routes_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::makeTlsCert;
using zulvas_test::TlsCert;

using server_api::kLogin;

// The marker keeps an absent file apart from an empty one when contents are compared. Parsed as
// JSON it gives an empty object, and it contains no "run" line, which applyRuns relies on.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Replaces the whole content; false means the file could not be opened or not every byte was
// taken.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// QJsonObject keeps its keys sorted, so equal objects give equal text, and an expected literal
// must list its members in alphabetical order.
std::string body(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

class TlsRouteSuite : public ::testing::Test
{
  protected:
    // `adjust` edits the written configuration before the server starts.
    static void startServer(const std::function<void(QJsonObject&, const QString& workDir)>& adjust)
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!server_->initialise(QStringLiteral("single"), failure_))
            return;
        // Has to sit between initialise, which provides the configuration file, and start. The
        // adjust callback changes the parsed object in place, and the whole file is then written
        // back.
        QJsonObject config = QJsonDocument::fromJson(readFile(server_->configPath())).object();
        adjust(config, server_->process().workDir());
        if (!writeFile(server_->configPath(), QJsonDocument(config).toJson())) {
            *failure_ = "cannot rewrite the configuration";
            return;
        }
        // Each early return leaves token_ null, which is why SetUp tests failure_ before it
        // touches token_.
        if (!server_->start(failure_))
            return;
        // One session serves every test of the suite. A failed login stores an empty string, which
        // SetUp reports.
        token_ = new QString(login());
    }
    // Ends the server before the shared strings go. Deleting a token_ that was not set is
    // harmless, and the null pointers leave the next suite a fresh start.
    static void stopServer()
    {
        delete server_;
        delete failure_;
        delete token_;
        server_ = nullptr;
        failure_ = nullptr;
        token_ = nullptr;
    }
    // The order matters: the first assertion returns when startup failed, so token_ is
    // dereferenced only after startServer has run to its end.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(token_->isEmpty());
    }
    // Returns an empty string when the reply carries no token, whatever the reason.
    static QString login()
    {
        const httptest::ApiReply r = httptest::apiCall(server_->port(), "POST", kLogin,
                                                       R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" +
                                                           server_->corpId().toStdString() + R"("})");
        return r.body.value("data").toObject().value("token").toString();
    }
    // Sends the suite's token with each request. The defaults suit the operations that take no
    // parameters; reads pass an empty payload and "GET".
    static httptest::ApiReply call(const std::string& path, const std::string& payload = "{}",
                                   const std::string& method = "POST")
    {
        return httptest::apiCall(server_->port(), method, path, payload, *token_);
    }
    // Gives an empty string when the reply has no "err", which the case tables use for success.
    static QString errOf(const httptest::ApiReply& r)
    {
        return r.body.value("err").toString();
    }
    static QJsonObject dataOf(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject();
    }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* token_;
};

LoginServer* TlsRouteSuite::server_ = nullptr;
std::string* TlsRouteSuite::failure_ = nullptr;
QString* TlsRouteSuite::token_ = nullptr;

// The configuration is written back with no change to its settings, so neither the node mutual-TLS
// control nor the web TLS control is set up.
class TlsRoutesUnconfigured : public TlsRouteSuite
{
  protected:
    static void SetUpTestSuite()
    {
        startServer([](QJsonObject&, const QString&) {});
    }
    static void TearDownTestSuite()
    {
        stopServer();
    }
};

TEST_F(TlsRoutesUnconfigured, ReadsExplainAndChangesAreRefused)
{
    httptest::ApiReply r = call("/api/v2/admin/security/node-mtls/read", "", "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    QJsonObject data = dataOf(r);
    // The default is the opposite of the expected value, so a missing member fails instead of
    // passing as false.
    EXPECT_EQ(data.value("configured").toBool(true), false);
    EXPECT_EQ(data.value("managed").toBool(true), false);
    EXPECT_EQ(data.value("identityAvailable").toBool(true), false);
    EXPECT_EQ(data.value("reason").toString(), QStringLiteral("node_mtls_not_configured"));

    r = call("/api/v2/admin/security/web-tls/read", "", "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    // Comparing the whole text also catches extra members. The expected members are in sorted
    // order because that is how body writes them.
    EXPECT_EQ(
        body(dataOf(r)),
        R"({"configured":false,"enabled":false,"imported":false,"port":19080,"reason":"web_tls_control_unavailable","scheme":"http"})");

    // The two prepare cases differ only in the type of "sans": a plain string is refused with 400
    // before the missing control matters, while a proper array gets as far as the 409. The import
    // sends "x" and "y", which are no PEM, and still hears about the missing control, so that
    // check comes before the certificate is examined.
    struct Case {
        const char* path;
        const char* payload;
        int status;
        const char* err;
    } cases[] = {
        {"/api/v2/admin/security/node-mtls/rotation/prepare", R"({"sans":["a.example"]})", 409,
         "node_mtls_identity_control_unavailable"},
        {"/api/v2/admin/security/node-mtls/rotation/prepare", R"({"sans":"a.example"})", 400,
         "node_mtls_sans_required"},
        {"/api/v2/admin/security/node-mtls/rotation/activate", "{}", 409, "node_mtls_identity_control_unavailable"},
        {"/api/v2/admin/security/node-mtls/rotation/cancel", "{}", 409, "node_mtls_identity_control_unavailable"},
        {"/api/v2/admin/security/node-mtls/rotation/rollback", "{}", 409, "node_mtls_identity_control_unavailable"},
        {"/api/v2/admin/security/node-mtls/rotation/finalize", "{}", 409, "node_mtls_identity_control_unavailable"},
        {"/api/v2/admin/security/web-tls/import", R"({"certificatePem":"x","privateKeyPem":"y"})", 500,
         "web_tls_control_unavailable"},
        {"/api/v2/admin/security/web-tls/enable", "{}", 500, "web_tls_control_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        r = call(c.path, c.payload);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << r.raw;
    }
}

// Runs with web TLS configured but nothing imported: the paths for state, certificate and key name
// files that do not exist yet. The tests steer the apply program and count its runs through small
// files in the same directory.
class TlsRoutesWeb : public TlsRouteSuite
{
  protected:
    static void SetUpTestSuite()
    {
        startServer([](QJsonObject& config, const QString& workDir) {
            const QString d = workDir + QStringLiteral("/webtls");
            QDir().mkpath(d);
            // Kept for the tests here because the work directory is known only once the server has
            // been initialised.
            webDir_ = new QString(d);
            // Each run adds a "run" line to apply.log, then exits with the number in apply.code if
            // that file exists, otherwise with 0. Writing "1" to apply.code thus makes each later
            // apply fail until the file is removed. The log is written first, so failed runs are
            // counted too.
            writeFile(d + QStringLiteral("/apply.sh"),
                      "#!/bin/sh\necho run >> '" + QFile::encodeName(d) + "/apply.log'\n[ -f '" + QFile::encodeName(d) +
                          "/apply.code' ] && exit $(cat '" + QFile::encodeName(d) + "/apply.code')\nexit 0\n");
            ::chmod(QFile::encodeName(d + QStringLiteral("/apply.sh")).constData(), 0755);
            // Works on a copy of the "web" object to keep its other members; the copy has to be
            // inserted again below to take effect.
            QJsonObject web = config.value("web").toObject();
            web.insert("port", 19443);
            web.insert("tls", QJsonObject{
                                  {"statePath", d + QStringLiteral("/state.json")},
                                  {"certificatePath", d + QStringLiteral("/cert.pem")},
                                  {"privateKeyPath", d + QStringLiteral("/key.pem")},
                                  {"applyProgram", d + QStringLiteral("/apply.sh")},
                                  {"applyTimeoutMs", 5000},
                              });
            config.insert("web", web);
        });
    }
    // The base class stops the server first; webDir_ is only this side's copy of the path and may
    // be null when initialisation failed.
    static void TearDownTestSuite()
    {
        stopServer();
        delete webDir_;
        webDir_ = nullptr;
    }
    static QString file(const char* name)
    {
        return *webDir_ + QLatin1Char('/') + QString::fromLatin1(name);
    }
    // Counts the lines the script has written. Before the first run the log does not exist, and
    // readFile's marker text gives 0.
    static int applyRuns()
    {
        return int(readFile(file("apply.log")).count("run\n"));
    }
    // An undefined value leaves its member out of the body, whereas a blank string or a number is
    // sent as given, so missing and malformed input can be told apart.
    static httptest::ApiReply importPem(const QJsonValue& cert, const QJsonValue& key)
    {
        QJsonObject o;
        if (!cert.isUndefined())
            o.insert("certificatePem", cert);
        if (!key.isUndefined())
            o.insert("privateKeyPem", key);
        return call("/api/v2/admin/security/web-tls/import", body(o));
    }

    static QString* webDir_;
};

QString* TlsRoutesWeb::webDir_ = nullptr;

// Goes through the life of one identity: refused enable, refused imports, import, enable, and a
// failed replacement. The counts of apply runs and the files on disk build up from step to step,
// so the order is part of the test.
TEST_F(TlsRoutesWeb, ImportAndEnableThroughTheRoutes)
{
    // The final true makes this the issuing root; the certificates below that receive its address
    // are signed by it, and selfSigned gets no issuer.
    const TlsCert root = makeTlsCert({QStringLiteral("Web Root"), {}, {}, true});
    const TlsCert site = makeTlsCert({QStringLiteral("www"), {}, {QStringLiteral("DNS:www.example")}}, &root);
    // Shares its alternative name with site but has a key of its own. It serves first as the
    // mismatched key and later as the valid replacement whose apply fails.
    const TlsCert next = makeTlsCert({QStringLiteral("www2"), {}, {QStringLiteral("DNS:www.example")}}, &root);
    const TlsCert selfSigned = makeTlsCert({QStringLiteral("self"), {}, {QStringLiteral("DNS:self.example")}});
    // The subject is a host name, yet the import must refuse it, because a name in the subject
    // does not replace an alternative name.
    const TlsCert noSan = makeTlsCert({QStringLiteral("www.example"), {}, {}}, &root);
    // Makes sure the certificate was produced at all, so that the refusal below comes from the
    // missing names and not from empty text.
    ASSERT_FALSE(noSan.certPem.isEmpty());
    const QString sitePem = QString::fromUtf8(site.certPem);
    const QString siteKey = QString::fromUtf8(site.keyPem);

    // Nothing has been imported yet, so there is no identity to switch on.
    httptest::ApiReply r = call("/api/v2/admin/security/web-tls/enable");
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("web_tls_identity_not_imported"));

    // A missing and a blank key share one error, while a certificate of the wrong JSON type counts
    // as invalid and not as absent. In the "another key" case both halves are well formed and only
    // the pairing is wrong.
    struct Case {
        const char* label;
        QJsonValue cert;
        QJsonValue key;
        int status;
        const char* err;
    } refusals[] = {
        {"self-signed", QString::fromUtf8(selfSigned.certPem), QString::fromUtf8(selfSigned.keyPem), 400,
         "tls_certificate_self_signed"},
        {"no alternative names", QString::fromUtf8(noSan.certPem), QString::fromUtf8(noSan.keyPem), 400,
         "tls_certificate_san_required"},
        {"another key", sitePem, QString::fromUtf8(next.keyPem), 400, "tls_private_key_mismatch"},
        {"no key text", sitePem, QJsonValue(QJsonValue::Undefined), 400, "web_tls_identity_required"},
        {"blank key text", sitePem, QStringLiteral("  "), 400, "web_tls_identity_required"},
        {"certificate as a number", 5, siteKey, 400, "tls_certificate_invalid"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.label);
        r = importPem(c.cert, c.key);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << r.raw;
        // Checked after each refusal: a rejected import must not leave a private key on disk.
        EXPECT_FALSE(QFile::exists(file("key.pem")));
    }

    // The first accepted import stores the identity but leaves HTTPS off; enabling is a step of
    // its own.
    r = importPem(sitePem, siteKey);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("imported").toBool(), true);
    EXPECT_EQ(dataOf(r).value("enabled").toBool(true), false);
    EXPECT_EQ(dataOf(r).value("fingerprintSha256").toString(), site.sha256);
    // The key never comes back.
    EXPECT_EQ(r.raw.find("PRIVATE KEY"), std::string::npos);
    for (const char* name : {"cert.pem", "key.pem", "state.json"}) {
        SCOPED_TRACE(name);
        struct stat st = {};
        ASSERT_EQ(::stat(QFile::encodeName(file(name)).constData(), &st), 0);
        // The mask drops the file type bits and keeps the permissions. 0600 lets only the owner
        // read and write, and it is required of the certificate and the state file as well as the
        // key.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(QJsonDocument::fromJson(readFile(file("state.json"))).object().contains("importedAt"));
    // While HTTPS is off an import only stores files, so the apply program has not been run.
    EXPECT_EQ(applyRuns(), 0);

    r = call("/api/v2/admin/security/web-tls/enable");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("enabled").toBool(), true);
    EXPECT_EQ(dataOf(r).value("scheme").toString(), QStringLiteral("https"));
    // Enabling rewrites the state: enabledAt is present and the importedAt seen a moment ago is
    // gone.
    const QJsonObject state = QJsonDocument::fromJson(readFile(file("state.json"))).object();
    EXPECT_TRUE(state.contains("enabledAt"));
    EXPECT_FALSE(state.contains("importedAt"));
    // The single run so far belongs to the enable call.
    EXPECT_EQ(applyRuns(), 1);

    // An import while HTTPS is on whose apply fails leaves every file as it was.
    const QByteArray before = readFile(file("cert.pem")) + readFile(file("key.pem")) + readFile(file("state.json"));
    // From here on the script exits with 1. The certificate sent next is valid, so the failure can
    // only come from the apply step.
    ASSERT_TRUE(writeFile(file("apply.code"), "1"));
    r = importPem(QString::fromUtf8(next.certPem), QString::fromUtf8(next.keyPem));
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("web_tls_apply_failed"));
    EXPECT_EQ(readFile(file("cert.pem")) + readFile(file("key.pem")) + readFile(file("state.json")), before);
    // One run from enabling plus two from the failed import make 3. Since apply.code stays in
    // place for both of those, the second run fails as well, and the files must still be back as
    // they were.
    EXPECT_EQ(applyRuns(), 3);
    // The directory is shared by the suite, so a leftover code file would make applies in other
    // tests fail.
    QFile::remove(file("apply.code"));

    // The route must still report the first certificate and HTTPS as enabled, in line with the
    // restored files.
    r = call("/api/v2/admin/security/web-tls/read", "", "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("enabled").toBool(), true);
    EXPECT_EQ(dataOf(r).value("fingerprintSha256").toString(), site.sha256);
}

TEST_F(TlsRoutesWeb, EncryptedKeyFailsWithoutAskingForAPassPhrase)
{
    // The server's standard input is an open pipe: a pass-phrase prompt would wait on it for good.
    const TlsCert root = makeTlsCert({QStringLiteral("Web Root"), {}, {}, true});
    const TlsCert site = makeTlsCert({QStringLiteral("www"), {}, {QStringLiteral("DNS:www.example")}}, &root);
    // The key belongs to the certificate and the issuer is the usual root, so the encryption is
    // the only thing wrong with this import.
    const QByteArray encrypted = zulvas_test::encryptedTlsKeyPem(site, "x");
    // This is the PEM label of an encrypted PKCS#8 key. Without the check, a helper that returned
    // a plain key would turn the test into an ordinary import.
    ASSERT_TRUE(encrypted.contains("ENCRYPTED PRIVATE KEY"));
    httptest::ApiReply r = importPem(QString::fromUtf8(site.certPem), QString::fromUtf8(encrypted));
    // A prompt for the pass phrase would block the request, so getting this answer at all is part
    // of the check.
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("tls_private_key_invalid"));
    // A second request shows the server still answers. Only the status is checked, because whether
    // an identity is enabled depends on whether the other test of the suite has already run.
    r = call("/api/v2/admin/security/web-tls/read", "", "GET");
    EXPECT_EQ(r.status, 200) << r.raw;
}

class TlsRoutesManaged : public TlsRouteSuite
{
  protected:
    // This node ("node-test") in mutual-TLS mode with managed peer state, its identity bundle issued by a test root,
    // a scripted identity-control program that keeps its phase in a file (and, when asked to, holds "finalize" until
    // the test releases it, for at most 20 seconds: within the server's time-out for the program)
    // and an apply program that succeeds.
    static void SetUpTestSuite()
    {
        startServer([](QJsonObject& config, const QString& workDir) {
            const QString d = workDir + QStringLiteral("/nodetls");
            QDir().mkpath(d);
            dir_ = new QString(d);
            // Held beyond this function because setPending issues further certificates from the
            // same root while the tests run.
            root_ = new TlsCert(makeTlsCert({QStringLiteral("Node Root"), {}, {}, true}));
            crl_ = new QByteArray(zulvas_test::makeTlsCrl(*root_));
            // The address among the alternative names is the one nodeListenerHost is set to below.
            const TlsCert self = makeTlsCert(
                {QStringLiteral("node-test"), {}, {QStringLiteral("DNS:node-test"), QStringLiteral("IP:127.0.0.2")}},
                root_);
            writeFile(d + QStringLiteral("/ca.pem"), root_->certPem);
            writeFile(d + QStringLiteral("/crl.pem"), *crl_);
            writeFile(d + QStringLiteral("/self.pem"), self.certPem);
            writeFile(d + QStringLiteral("/self.key"), self.keyPem);
            // The bundle is the certificate, its root and the revocation list in one file;
            // setPending joins its parts in the same order.
            writeFile(d + QStringLiteral("/identity.pem"), self.certPem + root_->certPem + *crl_);
            // A valid but empty peer list, so that managed peer state has a file to start from.
            writeFile(d + QStringLiteral("/peer-state.json"), R"({"schema":1,"updatedAt":1,"peers":[]})");
            // Opens a single quote that each use closes after the file name, so q followed by
            // "phase'" becomes one quoted path in the script. Forgetting the closing quote breaks
            // the rest of the script.
            const QByteArray q = "'" + QFile::encodeName(d) + "/";
            writeFile(d + QStringLiteral("/apply.sh"), "#!/bin/sh\nexit 0\n");
            // Reads the request from standard input, takes the operation out with sed, moves the
            // phase (idle when no file exists), stores it and answers "ok". It does not check the
            // order of operations, so the state conflicts the tests expect come from the server.
            // In phase prepared it adds the contents of pending.json, unquoted, as the value of
            // pendingIdentityBundlePem. With a "slow" file present, finalize creates "started" and
            // polls for "release" for up to 20 seconds.
            writeFile(
                d + QStringLiteral("/control.sh"),
                "#!/bin/sh\ninput=$(cat)\n"
                "phase=$(cat " +
                    q +
                    "phase' 2>/dev/null || echo idle)\n"
                    "op=$(echo \"$input\" | sed -n 's/.*\"operation\":\"\\([a-z]*\\)\".*/\\1/p')\n"
                    "[ $op = finalize ] && [ -f " +
                    q + "slow' ] && { touch " + q + "started'; end=$(($(date +%s) + 20)); while [ ! -f " + q +
                    "release' ] && [ $(date +%s) -lt $end ]; do sleep 0.1; done; }\n"
                    "case $op in prepare) phase=prepared;; activate) phase=active;; cancel|finalize) phase=idle;; "
                    "rollback) phase=prepared;; esac\n"
                    "echo $phase > " +
                    q +
                    "phase'\n"
                    "if [ $phase = prepared ] && [ -f " +
                    q +
                    "pending.json' ]; then\n"
                    "  printf '{\"status\":\"ok\",\"phase\":\"%s\",\"pendingIdentityBundlePem\":' $phase\n"
                    "  cat " +
                    q +
                    "pending.json'\n  printf '}'\n"
                    "else\n  printf '{\"status\":\"ok\",\"phase\":\"%s\"}' $phase\nfi\n");
            // The names carry their leading slash because they are appended directly to the
            // directory. The server runs both files as programs, so they need the execute bit.
            for (const char* program : {"/apply.sh", "/control.sh"})
                ::chmod(QFile::encodeName(d + QString::fromLatin1(program)).constData(), 0755);
            // Takes the configuration by reference, so each call below changes the object that
            // startServer writes back.
            const auto set = [&config](const char* key, const QJsonValue& value) {
                zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
            };
            set("nodeAuth.mode", QStringLiteral("mtls"));
            set("nodeAuth.trustedCaPath", d + QStringLiteral("/ca.pem"));
            set("nodeAuth.clientCertificatePath", d + QStringLiteral("/self.pem"));
            set("nodeAuth.clientPrivateKeyPath", d + QStringLiteral("/self.key"));
            set("nodeAuth.clientCrlPath", d + QStringLiteral("/crl.pem"));
            set("nodeAuth.nodeListenerHost", QStringLiteral("127.0.0.2"));
            set("nodeAuth.nodeListenerPort", int(zulvas_test::pickFreePort()));
            set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
            set("nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
            set("nodeAuth.peerStatePath", d + QStringLiteral("/peer-state.json"));
            set("nodeAuth.localCaPath", d + QStringLiteral("/ca.pem"));
            set("nodeAuth.localCrlPath", d + QStringLiteral("/crl.pem"));
            set("nodeAuth.identityBundlePath", d + QStringLiteral("/identity.pem"));
            set("nodeAuth.applyProgram", d + QStringLiteral("/apply.sh"));
            set("nodeAuth.identityControlProgram", d + QStringLiteral("/control.sh"));
        });
    }
    // The server goes first, then the material the tests signed with; the pointers may still be
    // null if initialisation failed.
    static void TearDownTestSuite()
    {
        stopServer();
        delete dir_;
        delete root_;
        delete crl_;
        dir_ = nullptr;
        root_ = nullptr;
        crl_ = nullptr;
    }
    static QString file(const char* name)
    {
        return *dir_ + QLatin1Char('/') + QString::fromLatin1(name);
    }
    // The next pending identity the control program reports, with the given subject.
    static void setPending(const QString& commonName)
    {
        // The alternative name and the issuer stay the same whatever the subject, so a refusal of
        // "node-other" is due to its subject alone.
        const TlsCert next = makeTlsCert({commonName, {}, {QStringLiteral("DNS:node-test")}}, root_);
        // QJsonDocument takes an array or an object at the top, so the text is wrapped in an array
        // to get it escaped.
        const QByteArray json = QJsonDocument(QJsonArray{QString::fromUtf8(next.certPem + root_->certPem + *crl_)})
                                    .toJson(QJsonDocument::Compact);
        // Cuts off the two brackets: ["ab"] is 6 bytes, and mid(1, 4) leaves "ab" with its quotes.
        // The script can then print the file directly as a JSON value.
        writeFile(file("pending.json"), json.mid(1, json.size() - 2));
    }
    // The operation becomes the last part of the path; the default empty object suits all
    // operations but prepare, which needs "sans".
    static httptest::ApiReply rotate(const char* operation, const std::string& payload = "{}")
    {
        return call(std::string("/api/v2/admin/security/node-mtls/rotation/") + operation, payload);
    }

    static QString* dir_;
    static TlsCert* root_;
    static QByteArray* crl_;
};

QString* TlsRoutesManaged::dir_ = nullptr;
TlsCert* TlsRoutesManaged::root_ = nullptr;
QByteArray* TlsRoutesManaged::crl_ = nullptr;

// Expects phase idle at the start. Both tests of this suite finish with the phase back at idle, so
// either may run first.
TEST_F(TlsRoutesManaged, RotationStatuses)
{
    httptest::ApiReply r = call("/api/v2/admin/security/node-mtls/read", "", "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("identityAvailable").toBool(), true) << r.raw;
    EXPECT_EQ(dataOf(r).value("identityLifecycle").toObject().value("phase").toString(), QStringLiteral("idle"));

    // Builds n0.example to n32.example, 33 well-formed names; the list is refused for its length,
    // with the same error as an empty one.
    QJsonArray many;
    for (int i = 0; i < 33; ++i)
        many.append(QStringLiteral("n%1.example").arg(i));
    // Must be in place before the first accepted prepare, since the script adds an identity to its
    // answer only when pending.json exists.
    setPending(QStringLiteral("node-test"));
    struct Case {
        const char* operation;
        std::string payload;
        int status;
        const char* err;
    } cases[] = {
        {"activate", "{}", 409, "node_mtls_identity_state_conflict"},
        {"prepare", body(QJsonObject{{"sans", many}}), 400, "node_mtls_sans_required"},
        {"prepare", R"({"sans":[]})", 400, "node_mtls_sans_required"},
        {"prepare", R"({"sans":["127.0.0.1"]})", 400, "node_mtls_san_invalid"},
        {"prepare", R"({"sans":["Node-Test.","node-test","10.0.0.5"]})", 200, ""},
        {"prepare", R"({"sans":["node-test"]})", 409, "node_mtls_identity_state_conflict"},
        {"activate", "{}", 200, ""},
        {"finalize", "{}", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.payload);
        r = rotate(c.operation, c.payload);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << r.raw;
        // Only an accepted prepare has a pending certificate to show. Its subject proves that the
        // server has parsed the bundle from the control program.
        if (c.status == 200 && std::string(c.operation) == "prepare") {
            const QJsonObject lifecycle = dataOf(r).value("identityLifecycle").toObject();
            EXPECT_EQ(lifecycle.value("phase").toString(), QStringLiteral("prepared"));
            EXPECT_EQ(lifecycle.value("pendingCertificate").toObject().value("subject").toString(),
                      QStringLiteral("node-test"));
        }
    }

    // A pending identity of another subject is cancelled and refused.
    setPending(QStringLiteral("node-other"));
    // The script itself accepts this and moves to prepared; the refusal is the server's, after it
    // has seen the subject.
    r = rotate("prepare", R"({"sans":["node-test"]})");
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("node_mtls_pending_identity_invalid"));
    // The script stored "prepared" for the prepare call, so finding "idle" here means a cancel was
    // run after it. The trim removes the newline that echo writes.
    EXPECT_EQ(readFile(file("phase")).trimmed(), QByteArray("idle"));
    QFile::remove(file("pending.json"));
}

TEST_F(TlsRoutesManaged, ReadsAndHealthStayServedWhileARotationWaits)
{
    // Sets the script's phase directly, so finalize is allowed without a prepare and an activate
    // first.
    writeFile(file("phase"), "active");
    writeFile(file("slow"), "1");
    // Written by the thread alone and read only after the join, so it needs no lock.
    httptest::ApiReply slow;
    std::thread finalize([&slow] { slow = rotate("finalize"); });
    // Wait until the rotation holds the lock and its program runs.
    for (int i = 0; i < 200 && !QFile::exists(file("started")); ++i)
        QThread::msleep(50);
    ASSERT_TRUE(QFile::exists(file("started")));
    // Sent while finalize is still held, so the reply shows that a second rotation is turned away
    // at once and does not queue behind the first.
    const httptest::ApiReply busy = rotate("cancel");
    const httptest::ApiReply read = call("/api/v2/admin/security/node-mtls/read", "", "GET");
    // Goes out without the suite's token, unlike the requests made through call.
    const httptest::ApiReply health = httptest::apiCall(server_->port(), "GET", "/health");
    // The rotation is held until the other requests were answered, however long a loaded machine takes for them.
    writeFile(file("release"), "1");
    // After the join the reply in slow is complete, and the script no longer needs the files
    // removed below.
    finalize.join();
    // With "slow" left behind the next finalize would wait too, and an old "started" or "release"
    // would end the waiting too early.
    QFile::remove(file("slow"));
    QFile::remove(file("started"));
    QFile::remove(file("release"));

    // The replies are checked only now, when the thread has ended and the files are gone, so a
    // failed expectation leaves nothing behind for the next test.
    EXPECT_EQ(busy.status, 409) << busy.raw;
    EXPECT_EQ(errOf(busy), QStringLiteral("node_mtls_identity_control_busy"));
    EXPECT_EQ(read.status, 200) << read.raw;
    // The read does not wait for the rotation but reports it as busy.
    EXPECT_EQ(dataOf(read).value("identityLifecycle").toObject().value("busy").toBool(), true) << read.raw;
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(slow.status, 200) << slow.raw;
    // The held finalize still completes normally once released, which also brings the phase back
    // to idle for the other test.
    EXPECT_EQ(dataOf(slow).value("identityLifecycle").toObject().value("phase").toString(), QStringLiteral("idle"));
}

}  // namespace

}  // namespace tls_control_routes_test
