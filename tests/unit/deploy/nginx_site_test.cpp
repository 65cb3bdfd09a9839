// The site templates of deploy/nginx/: scripts/render-nginx-site.sh and the tests' own renderer give the same
// site, refuse the same mistakes, nginx accepts what they render (the client front and the node front together,
// as one production nginx runs them), and a chunk of the default size passes the front's auth sub-request.
#include "support/nginx_process.h"
#include "support/server_process.h"
#include "support/test_pki.h"
#include "support/tls_material.h"

#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using zulvas_test::renderNginxTemplate;
using zulvas_test::renderNginxTemplateFile;

// Both names are passed as Rendering::file. The encrypted-stream test also compares that field
// with kFront to leave the node renderings out, so a further front template would not be looked at
// there until that comparison knows it.
const QString kFront = QStringLiteral("zulvas.conf.template");
const QString kNode = QStringLiteral("zulvas-node.conf.template");

// The exit code stays at -1 when the script does not start, is killed or runs out of time. The
// tests expect exactly 0 or 1, so such a run counts neither as a rendering nor as a refusal.
struct ShellRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Turns one rendering's inputs into the script's argument list: each value becomes NAME=value,
// each kept section +NAME. For example, ONE with the value 1 and the section SIDE give "ONE=1" and
// "+SIDE". QProcess hands every entry over as one argument without a shell, so blanks, backslashes
// and line breaks in a value reach the script unchanged.
QStringList arguments(const QMap<QString, QString>& values, const QStringList& sections)
{
    QStringList args;
    for (auto it = values.begin(); it != values.end(); ++it)
        args << it.key() + QLatin1Char('=') + it.value();
    for (const QString& s : sections)
        args << QLatin1Char('+') + s;
    return args;
}

// Feeds the template to the script on standard input and collects both output streams, so a caller
// can compare the site with the helper's and search the message on a refusal.
ShellRun runScript(const QString& templatePath, const QStringList& args)
{
    QProcess p;
    p.setStandardInputFile(templatePath);
    p.start(QStringLiteral(ZULVAS_SOURCE_DIR "/scripts/render-nginx-site.sh"), args);
    ShellRun r;
    // The wait has to be checked first: QProcess reports NormalExit for a process that has not
    // finished as well, so the exit status alone would let a timeout pass for an ordinary end.
    if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// One complete set of inputs for a template. The name only labels failures through SCOPED_TRACE.
// The values have to fit the sections exactly, because both renderers refuse a missing value as
// well as a value no placeholder uses.
struct Rendering {
    const char* name;
    QString file;
    QMap<QString, QString> values;
    QStringList sections;
};

// The tests share one temporary folder that holds the certificates, the revocation list and an
// empty data folder. It is filled once for the suite; the upload tests also put their request
// bodies there, under different names.
class NginxSite : public ::testing::Test {
protected:
    // The authority is made first because the node's certificate and the revocation list are both
    // issued from it. The node's certificate and key also serve as the client front's TLS pair in
    // the production rendering, so nginx can load every file the renderings name.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        QDir(dir_->path()).mkpath(QStringLiteral("data"));
        zulvas_test::TlsCertSpec caSpec;
        caSpec.commonName = QStringLiteral("zulvas node authority");
        caSpec.ca = true;
        const zulvas_test::TlsCert ca = zulvas_test::makeTlsCert(caSpec);
        zulvas_test::TlsCertSpec nodeSpec;
        nodeSpec.commonName = QStringLiteral("node-a");
        nodeSpec.san = {QStringLiteral("DNS:node-a")};
        const zulvas_test::TlsCert node = zulvas_test::makeTlsCert(nodeSpec, &ca);
        ASSERT_FALSE(ca.certPem.isEmpty());
        ASSERT_FALSE(node.certPem.isEmpty());
        ASSERT_TRUE(zulvas_test::writeBytes(path("ca.pem"), ca.certPem));
        ASSERT_TRUE(zulvas_test::writeBytes(path("crl.pem"), zulvas_test::makeTlsCrl(ca)));
        ASSERT_TRUE(zulvas_test::writeBytes(path("node.pem"), node.certPem));
        ASSERT_TRUE(zulvas_test::writeBytes(path("node.key"), node.keyPem));
    }
    // Deleting the QTemporaryDir removes the folder with the keys in it. The pointer is cleared so
    // that it does not dangle after the suite.
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Dereferences dir_, so it can be called only between the suite's set-up and tear-down;
    // renderings() depends on it and has the same limit.
    static QString path(const char* name) { return dir_->path() + QLatin1Char('/') + QLatin1String(name); }

    // The production renderings the templates' headers name, and the ones the test helpers make.
    static QList<Rendering> renderings(quint16 frontPort, quint16 nodePort)
    {
        const QString front = QStringLiteral("127.0.0.1:%1").arg(frontPort);
        const QString node = QStringLiteral("127.0.0.1:%1").arg(nodePort);
        const QString server = QStringLiteral("127.0.0.1:18080");
        const QMap<QString, QString> plain{{QStringLiteral("LISTEN"), front},
                                           {QStringLiteral("SERVER"), server},
                                           {QStringLiteral("EVENT_SERVER"), server},
                                           {QStringLiteral("DATA_ROOT"), path("data")},
                                           {QStringLiteral("ACCESS_LOG"), QStringLiteral("logs/access.log")}};
        // The maps grow by copying, each copy adding the values its sections bring into use. The
        // certificate paths go with TLS, CONN_PER_ADDRESS with CONN_LIMIT and WEB_ROOT with
        // WEB_CLIENT. Adding a value here without its section makes the renderers refuse the whole
        // rendering.
        QMap<QString, QString> tls = plain;
        tls.insert(QStringLiteral("TLS_CERTIFICATE"), path("node.pem"));
        tls.insert(QStringLiteral("TLS_CERTIFICATE_KEY"), path("node.key"));
        tls.insert(QStringLiteral("CONN_PER_ADDRESS"), QStringLiteral("256"));
        tls.insert(QStringLiteral("WEB_ROOT"), QStringLiteral(ZULVAS_SOURCE_DIR "/web"));
        QMap<QString, QString> everything = plain;
        everything.insert(QStringLiteral("WEB_ROOT"), QStringLiteral(ZULVAS_SOURCE_DIR "/web"));
        const QMap<QString, QString> peer{{QStringLiteral("NODE_LISTEN"), node},
                                          {QStringLiteral("NODE_SERVER"), QStringLiteral("127.0.0.2:18080")},
                                          {QStringLiteral("NODE_CERTIFICATE"), path("node.pem")},
                                          {QStringLiteral("NODE_CERTIFICATE_KEY"), path("node.key")},
                                          {QStringLiteral("NODE_CLIENT_CA"), path("ca.pem")}};
        QMap<QString, QString> peerProduction = peer;
        // DATA_ROOT is added to the two peer copies rather than to the common map, since "node
        // bare" keeps no section that uses it and a value without a placeholder is refused.
        peerProduction.insert(QStringLiteral("DATA_ROOT"), path("data"));
        peerProduction.insert(QStringLiteral("NODE_CRL"), path("crl.pem"));
        peerProduction.insert(QStringLiteral("NODE_CONN_PER_ADDRESS"), QStringLiteral("256"));
        QMap<QString, QString> peerTests = peer;
        peerTests.insert(QStringLiteral("DATA_ROOT"), path("data"));
        peerTests.insert(QStringLiteral("CHUNK_LOG"), QStringLiteral("logs/chunks.log"));
        peerTests.insert(QStringLiteral("CHUNK_RATE"), QStringLiteral("3m"));
        // The order matters: the tests that run both fronts in one nginx take the client front
        // from index 0 and the node front from index 3. A new rendering belongs at the end, or
        // those indexes have to move with it.
        return {
            {"front production", kFront, tls,
             {QStringLiteral("TLS"), QStringLiteral("ERROR_BRIDGE"), QStringLiteral("CONN_LIMIT"),
              QStringLiteral("WEB_CLIENT")}},
            {"front plain", kFront, plain, {QStringLiteral("PLAIN")}},
            {"front tests, every section", kFront, everything,
             {QStringLiteral("PLAIN"), QStringLiteral("ERROR_BRIDGE"), QStringLiteral("REFERENCE_PUT"),
              QStringLiteral("WEB_CLIENT")}},
            {"node production", kNode, peerProduction,
             {QStringLiteral("PEER_CHUNKS"), QStringLiteral("CRL"), QStringLiteral("NODE_CONN_LIMIT")}},
            {"node bare", kNode, peer, {QStringLiteral("BENCH_PING")}},
            {"node tests, every section", kNode, peerTests,
             {QStringLiteral("PEER_CHUNKS"), QStringLiteral("CHUNK_LOG"), QStringLiteral("CHUNK_RATE"),
              QStringLiteral("BENCH_PING")}},
        };
    }

    static inline QTemporaryDir* dir_ = nullptr;
};

// Only text is compared here and nothing listens, so the two port numbers need not be free. The
// list covers production, minimal and many-section renderings of both templates, so a difference
// in how the two renderers treat sections shows up under the rendering's name.
TEST_F(NginxSite, TheScriptAndTheTestHelperRenderTheSameSite)
{
    for (const Rendering& r : renderings(18443, 18444)) {
        SCOPED_TRACE(r.name);
        const ShellRun shell = runScript(zulvas_test::nginxTemplatePath(r.file), arguments(r.values, r.sections));
        ASSERT_EQ(shell.exitCode, 0) << shell.err.toStdString();
        const QString helper = renderNginxTemplateFile(r.file, r.values, r.sections);
        EXPECT_EQ(QString::fromUtf8(shell.out).toStdString(), helper.toStdString());
        // The multiline option lets ^ match at each line start; without it only the very first
        // line of the site could match. Leading blanks are allowed because markers may be indented
        // along with the block they enclose.
        static const QRegularExpression markerLine(QStringLiteral("^[ \\t]*# @@(BEGIN|END) "),
                                                   QRegularExpression::MultilineOption);
        EXPECT_FALSE(helper.contains(markerLine)) << "marker lines never reach the site";
    }
}

// Every case runs through both renderers. The helper shows a refusal by an empty result and a
// message, the script by exit code 1, an empty output and a message; both messages must contain
// the name at fault.
TEST_F(NginxSite, BothRenderersRefuseTheSameMistakesAndNameThem)
{
    // ONE stands outside the section and TWO inside it. With SIDE left out TWO needs no value, so
    // giving ONE alone is correct then and becomes a mistake only when SIDE is kept. That lets
    // each case fail for one reason.
    const QString text = QStringLiteral("a @@ONE@@;\n"
                                        "# @@BEGIN SIDE@@\n"
                                        "b @@TWO@@;\n"
                                        "# @@END SIDE@@\n");
    struct Case {
        const char* name;
        QString text;
        QMap<QString, QString> values;
        QStringList sections;
        const char* named;  // what the message must name
    };
    const QMap<QString, QString> one{{QStringLiteral("ONE"), QStringLiteral("1")}};
    const QMap<QString, QString> both{{QStringLiteral("ONE"), QStringLiteral("1")},
                                      {QStringLiteral("TWO"), QStringLiteral("2")}};
    // Two cases turn on which name is reported. A value for THREE is refused although it is empty,
    // because its name alone is unknown to the template. When SIDE is open and an end marker for
    // MAIN arrives, the message has to name MAIN, the marker that was met.
    const QList<Case> cases = {
        {"placeholder without a value", text, {}, {}, "ONE"},
        {"placeholder of a kept section without a value", text, one, {QStringLiteral("SIDE")}, "TWO"},
        {"value for no placeholder", text, {{QStringLiteral("ONE"), QStringLiteral("1")}, {QStringLiteral("THREE"), {}}},
         {}, "THREE"},
        {"section the template lacks", text, one, {QStringLiteral("OTHER")}, "OTHER"},
        {"value with a line break", text, {{QStringLiteral("ONE"), QStringLiteral("1;\ninclude /etc/passwd")}}, {},
         "ONE"},
        {"end marker of another section", QStringLiteral("# @@BEGIN SIDE@@\nx\n# @@END MAIN@@\n"), {}, {}, "MAIN"},
        {"section never closed", QStringLiteral("x\n# @@BEGIN SIDE@@\ny\n"), {}, {QStringLiteral("SIDE")}, "SIDE"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString err;
        EXPECT_TRUE(renderNginxTemplate(c.text, c.values, c.sections, &err).isEmpty());
        EXPECT_TRUE(err.contains(QLatin1String(c.named))) << err.toStdString();

        const QString file = dir.path() + QStringLiteral("/case.template");
        ASSERT_TRUE(zulvas_test::writeBytes(file, c.text.toUtf8()));
        const ShellRun shell = runScript(file, arguments(c.values, c.sections));
        // Demanding exactly 1 keeps a crash or timeout, which runScript reports as -1, from
        // passing as a refusal. The empty output means the script must find the mistake before it
        // prints, so that a redirected run does not leave half a site behind.
        EXPECT_EQ(shell.exitCode, 1);
        EXPECT_TRUE(shell.out.isEmpty()) << shell.out.toStdString();
        EXPECT_TRUE(shell.err.contains(c.named)) << shell.err.toStdString();
    }
    // Given everything, the same text renders, values literally (no escapes, no second substitution).
    QMap<QString, QString> odd = both;
    // This replaces the plain value of ONE. After C++ unescaping it holds a backslash and t, an
    // ampersand and a backslash and 1, all of which text tools may treat specially in a
    // replacement, and then the marker of TWO, which a renderer rescanning its own output would
    // fill in.
    odd.insert(QStringLiteral("ONE"), QStringLiteral("a\\tb&\\1 @@TWO@@"));
    QString err;
    const QString helper = renderNginxTemplate(text, odd, {QStringLiteral("SIDE")}, &err);
    // With SIDE kept, the two marker lines vanish and the line between them stays. TWO becomes 2
    // in its own line, while the same marker inside the value of ONE is left as it was written.
    EXPECT_EQ(helper.toStdString(), "a a\\tb&\\1 @@TWO@@;\nb 2;\n") << err.toStdString();
    const QString file = dir.path() + QStringLiteral("/ok.template");
    ASSERT_TRUE(zulvas_test::writeBytes(file, text.toUtf8()));
    const ShellRun shell = runScript(file, arguments(odd, {QStringLiteral("SIDE")}));
    EXPECT_EQ(shell.exitCode, 0) << shell.err.toStdString();
    EXPECT_EQ(shell.out.toStdString(), helper.toStdString());
}

// Comparing text cannot show that nginx accepts the directives, so here nginx loads each
// rendering. Running the two production sites together also covers clashes that appear only when
// both stand in one http block, such as names defined twice.
TEST_F(NginxSite, NginxRunsTheFrontAndTheNodeFrontTogether)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    // Each rendering alone, on the port the process waits for; then the two production ones in one http block.
    for (const Rendering& r : renderings(nginx.port(), nginx.port())) {
        // Passing the same port for front and node is fine in this loop, as each rendering uses
        // just one of them. nginx is stopped at the end of every round so that the next one can
        // bind that port again.
        SCOPED_TRACE(r.name);
        QString err;
        EXPECT_TRUE(nginx.start(renderNginxTemplateFile(r.file, r.values, r.sections), &err)) << err.toStdString();
        nginx.stop();
    }
    // Now both fronts listen in one process, so the node front needs a port of its own.
    const QList<Rendering> all = renderings(nginx.port(), zulvas_test::pickFreePort());
    QString err;
    ASSERT_TRUE(nginx.start(renderNginxTemplateFile(all[0].file, all[0].values, all[0].sections) +
                                renderNginxTemplateFile(all[3].file, all[3].values, all[3].sections),
                            &err))
        << err.toStdString();
    nginx.stop();
}

// What sslscan (Debian's) reports of one listener: the protocol versions it found enabled and every accepted
// suite with its protocol.
struct TlsScan {
    // Stays false when sslscan did not end normally. This lets a test tell a failed scan from a
    // finished one that found nothing enabled.
    bool ran = false;
    QString output;
    QStringList enabledProtocols;
    QList<QPair<QString, QString>> suites;  // protocol, OpenSSL or IANA suite name
};

// Runs sslscan against one loopback port and reads its text report with two expressions. The
// switches turn off checks whose results are not used and keep colour codes out of the text, which
// would otherwise break the matching.
TlsScan scanTls(quint16 port)
{
    TlsScan scan;
    QProcess p;
    p.start(QStringLiteral("sslscan"),
            {QStringLiteral("--no-colour"), QStringLiteral("--no-heartbleed"), QStringLiteral("--no-compression"),
             QStringLiteral("--no-renegotiation"), QStringLiteral("--no-fallback"),
             QStringLiteral("--no-check-certificate"), QStringLiteral("--no-groups"),
             QStringLiteral("127.0.0.1:%1").arg(port)});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return scan;
    scan.ran = true;
    scan.output = QString::fromUtf8(p.readAllStandardOutput());
    // Takes only lines that end in "enabled": "TLSv1.2   enabled" yields TLSv1.2, while "TLSv1.1
    // disabled" yields nothing. The order of the report is kept, which the test's comparison with
    // an ordered list relies on.
    static const QRegularExpression protocol(QStringLiteral("^\\s*(SSLv[23]|TLSv1\\.[0-3])\\s+enabled\\s*$"),
                                             QRegularExpression::MultilineOption);
    // From "Preferred TLSv1.3  256 bits  TLS_AES_256_GCM_SHA384" it captures TLSv1.3 and the suite
    // name. It is not anchored at the line's end, so further columns after the name do no harm.
    static const QRegularExpression suite(
        QStringLiteral("^(?:Preferred|Accepted)\\s+(SSLv[23]|TLSv1\\.[0-3])\\s+\\d+ bits\\s+(\\S+)"),
        QRegularExpression::MultilineOption);
    for (auto it = protocol.globalMatch(scan.output); it.hasNext();)
        scan.enabledProtocols << it.next().captured(1);
    for (auto it = suite.globalMatch(scan.output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        scan.suites.append({m.captured(1), m.captured(2)});
    }
    return scan;
}

// An AEAD suite with an ephemeral key exchange. TLS 1.3 has no other kind; in TLS 1.2 OpenSSL names them
// ECDHE-/DHE-… with GCM, CCM or CHACHA20-POLY1305, and a CBC suite carries none of those words.
bool isForwardSecretAead(const QString& protocol, const QString& name)
{
    // Names of TLS 1.3 suites do not mention the key exchange, so the test for ECDHE or DHE below
    // would reject them all; their prefix is checked instead.
    if (protocol == QLatin1String("TLSv1.3"))
        return name.startsWith(QLatin1String("TLS_AES_")) || name.startsWith(QLatin1String("TLS_CHACHA20_"));
    // Both halves are needed. ECDHE-RSA-AES128-GCM-SHA256 passes, AES128-GCM-SHA256 fails for want
    // of an ephemeral exchange, and ECDHE-RSA-AES128-SHA256 fails because it is a CBC suite.
    const bool ephemeral = name.startsWith(QLatin1String("ECDHE-")) || name.startsWith(QLatin1String("DHE-"));
    const bool aead = name.contains(QLatin1String("GCM")) || name.contains(QLatin1String("CCM")) ||
                      name.contains(QLatin1String("CHACHA20-POLY1305"));
    return ephemeral && aead;
}

TEST_F(NginxSite, BothFrontsOfferTls12And13WithForwardSecretAeadSuitesOnly)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    // Checked up front because a missing program would make scanTls return with ran still false,
    // and the test would then fail instead of being skipped.
    if (QStandardPaths::findExecutable(QStringLiteral("sslscan")).isEmpty())
        GTEST_SKIP() << "sslscan is not installed (scripts/test-packages.txt lists it)";
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    const quint16 nodePort = zulvas_test::pickFreePort();
    const QList<Rendering> all = renderings(nginx.port(), nodePort);
    QString err;
    ASSERT_TRUE(nginx.start(renderNginxTemplateFile(all[0].file, all[0].values, all[0].sections) +
                                renderNginxTemplateFile(all[3].file, all[3].values, all[3].sections),
                            &err))
        << err.toStdString();
    for (const auto& [name, port] : {std::pair<const char*, quint16>{"client front", nginx.port()},
                                     std::pair<const char*, quint16>{"node front", nodePort}}) {
        SCOPED_TRACE(name);
        const TlsScan scan = scanTls(port);
        ASSERT_TRUE(scan.ran);
        // The whole list is compared, so an additional older protocol fails the test just as a
        // missing one does.
        EXPECT_EQ(scan.enabledProtocols, (QStringList{QStringLiteral("TLSv1.2"), QStringLiteral("TLSv1.3")}))
            << scan.output.toStdString();
        // Without this check a report the suite expression no longer matches would leave the loop
        // below with nothing to test, and the test would pass.
        ASSERT_FALSE(scan.suites.isEmpty()) << scan.output.toStdString();
        for (const auto& [protocol, suite] : scan.suites)
            EXPECT_TRUE(isForwardSecretAead(protocol, suite)) << protocol.toStdString() << " " << suite.toStdString();
    }

    // HSTS on the TLS front's answers, also those of locations with headers of their own; no version in Server.
    for (const char* path : {"/internal/x", "/file-channel/v1/task-download/T/F"}) {
        SCOPED_TRACE(path);
        QProcess curl;
        // The certificate comes from the test's own authority, hence -k. The headers go to
        // standard output and the body is dropped, so what is searched below is headers only.
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("-D"), QStringLiteral("-"),
                                            QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("https://127.0.0.1:%1%2").arg(nginx.port()).arg(
                                                QLatin1String(path))});
        ASSERT_TRUE(curl.waitForFinished(30000));
        const QString headers = QString::fromUtf8(curl.readAllStandardOutput()).toLower();
        EXPECT_TRUE(headers.contains(QLatin1String("strict-transport-security: max-age=63072000")))
            << headers.toStdString();
        // The line break directly after the name is what rules out a version: "nginx/" followed by
        // a number would not match.
        EXPECT_TRUE(headers.contains(QLatin1String("\r\nserver: nginx\r\n"))) << headers.toStdString();
    }
    nginx.stop();
}

// Stands in for the server behind the front: grants every upload sub-request the path /chunk.bin, and takes the
// completion events.
// Stands in for the server behind the front: answers every upload sub-request with `authReply` (by default a grant
// of the path /chunk.bin), renders a refusal the error bridge is asked for with the status the front passes on in
// X-Vyr-Status and the body {"bridge":true}, and takes the completion events.
class GrantingServer {
public:
    // Binds to port 0 on loopback, so the system picks a free port and getsockname reads it back.
    // If any step fails, port_ stays 0 and no thread starts; the tests check for that before they
    // use the port.
    explicit GrantingServer(std::string authReply = "HTTP/1.1 200 OK\r\nX-Vyr-Upload-Rel: /chunk.bin\r\n"
                                                    "Content-Length: 0\r\nConnection: close\r\n\r\n")
        : authReply_(std::move(authReply))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is listening and the other members are set, since serve()
        // begins to use them at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket is closed; the other way round, serve() could poll a
    // descriptor that is closed or already reused. An idle thread notices the flag within 100 ms,
    // one busy with a request only after that request.
    ~GrantingServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    quint16 port() const { return port_; }
    // Counts the auth sub-requests received, whatever authReply_ says, so refused uploads are
    // counted too. It is atomic because the test reads it while the server's thread is running.
    int grants() const { return grants_; }

private:
    // Handles one connection at a time: it reads the request's head, picks an answer by the start
    // of the request line, writes it and closes. Every answer announces "Connection: close", so no
    // connection is kept for a second request.
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout lets an idle loop come back to stop_; a blocking accept would keep
            // the destructor waiting in join.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string head;
            char buf[4096];
            pollfd cp{c, POLLIN, 0};
            // The head may arrive in several pieces, so reading goes on until the blank line is
            // seen, the peer closes, a read fails or nothing comes for five seconds. A request
            // body is not waited for.
            while (head.find("\r\n\r\n") == std::string::npos && ::poll(&cp, 1, 5000) > 0) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, size_t(n));
            }
            // rfind with position 0 can match only at the very beginning, which makes it a
            // starts-with test. The same path further on in the head, for instance in a header,
            // does not count.
            const bool auth = head.rfind("GET /internal/nginx/v1/auth/file-channel", 0) == 0;
            const bool bridge = head.rfind("GET /internal/nginx/v1/errors/file-channel", 0) == 0;
            grants_ += auth ? 1 : 0;
            // Anything that is neither an auth nor a bridge request gets 204. The web client test
            // uses that status to recognise requests that were passed on to this server.
            std::string reply = auth ? authReply_ : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            if (bridge) {
                const size_t at = head.find("\r\nX-Vyr-Status: ");
                // The searched text, with its leading line break, is 16 characters long, so at +
                // 16 is where the value starts and three characters make up the status.
                // "X-Vyr-Status: 503" gives 503; without the header the answer is 403.
                const std::string status = at == std::string::npos ? "403" : head.substr(at + 16, 3);
                reply = "HTTP/1.1 " + status + " Refused\r\nContent-Type: application/json\r\n"
                        "Content-Length: 15\r\nConnection: close\r\n\r\n{\"bridge\":true}";
            }
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    std::string authReply_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> grants_{0};
    std::thread thread_;
};

// nginx checks the body limit in the auth sub-request's location too: a limit below the chunk size anywhere on
// the way turns every full chunk into a refusal.
TEST_F(NginxSite, AChunkOfTheDefaultSizePassesTheAuthSubRequest)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    // 64 shifted left by 20 is 67,108,864 bytes. The file is given that length exactly, so a limit
    // even slightly below it is enough to make the upload fail.
    constexpr qint64 kDefaultChunk = 64ll << 20;
    GrantingServer server;
    ASSERT_NE(server.port(), 0);
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = data.path();
    site.errorBridge = true;
    QString err;
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();

    const QString body = dir_->path() + QStringLiteral("/chunk.in");
    {
        // The block closes the file before curl opens it. Setting the length avoids producing and
        // writing 64 MB of data, as only the size matters here.
        QFile f(body);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kDefaultChunk));
    }
    QProcess curl;
    // With -T curl sends the file as a PUT. The answer's body is discarded and -w prints the
    // status code, so standard output holds just the three digits compared below.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                QStringLiteral("%{http_code}"), QStringLiteral("-T"), body,
                QStringLiteral("http://127.0.0.1:%1/file-channel/v1/task-upload/corp/T1/F000001/chunk/000000")
                    .arg(nginx.port())});
    ASSERT_TRUE(curl.waitForFinished(60000));
    EXPECT_EQ(curl.readAllStandardOutput().toStdString(), "201") << nginx.errorLog().toStdString();
    EXPECT_EQ(server.grants(), 1);
    // The file lies under the path the server granted, not under the chunk's URL. Its full size
    // shows that nginx stored the whole body rather than merely answering 201.
    EXPECT_EQ(QFileInfo(data.path() + QStringLiteral("/chunk.bin")).size(), kDefaultChunk);
    nginx.stop();
}

// A 500 the chunk location meets is nginx's own failure to store only when the sub-request granted the chunk; a
// sub-request that failed (the server's refusal of status 503, answered to nginx as 500) keeps its own answer: the
// bridge's rendering of the server's status, or nginx's 500 without the bridge. Never the storage refusal.
TEST_F(NginxSite, AFailedSubRequestIsNotTakenForAChunkNginxCouldNotStore)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    GrantingServer server("HTTP/1.1 500 Internal Server Error\r\nX-Vyr-Status: 503\r\n"
                          "X-Vyr-Error: authentication_temporarily_unavailable\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n");
    ASSERT_NE(server.port(), 0);
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString body = dir_->path() + QStringLiteral("/small.in");
    {
        QFile f(body);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A small body is enough: the refusal comes from the sub-request, and staying far below
        // any chunk limit keeps a size refusal from getting in its way.
        ASSERT_TRUE(f.resize(4096));
    }
    // Each round has its own nginx with its own configuration, while the server with its fixed
    // refusal serves both. The only difference between the rounds is therefore the error bridge.
    for (const bool bridge : {true, false}) {
        SCOPED_TRACE(bridge ? "error bridge" : "no bridge");
        zulvas_test::NginxProcess nginx;
        ASSERT_TRUE(nginx.isValid());
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx.port();
        site.serverPort = server.port();
        site.dataRoot = data.path();
        site.errorBridge = bridge;
        QString err;
        ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
        QProcess curl;
        // The empty "Expect:" header stops curl from asking for an interim "100 Continue", which
        // would come first in the dumped headers and spoil the check of the first status line. The
        // body is not discarded here, because the bridge's JSON is looked for in it.
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-D"), QStringLiteral("-"), QStringLiteral("-H"),
                    QStringLiteral("Expect:"), QStringLiteral("-T"), body,
                    QStringLiteral("http://127.0.0.1:%1/file-channel/v1/task-upload/corp/T1/F000001/chunk/000000")
                        .arg(nginx.port())});
        ASSERT_TRUE(curl.waitForFinished(60000));
        const QByteArray answer = curl.readAllStandardOutput();
        // With the bridge the server's 503 travels in X-Vyr-Status to the test server, which
        // renders it with its JSON body. Without it nginx can only give its own 500, and the JSON
        // must be absent.
        EXPECT_TRUE(answer.startsWith(bridge ? "HTTP/1.1 503" : "HTTP/1.1 500")) << answer.toStdString();
        EXPECT_EQ(answer.contains("{\"bridge\":true}"), bridge) << answer.toStdString();
        EXPECT_FALSE(answer.contains("source_storage_space_insufficient")) << answer.toStdString();
        // The refused sub-request granted no path, so a file here would mean that nginx had stored
        // a body it was not allowed to take.
        EXPECT_FALSE(QFileInfo::exists(data.path() + QStringLiteral("/chunk.bin")));
        nginx.stop();
    }
}

// The web client comes from the front itself at "/" under a policy that runs only the page's own files, while
// everything else still reaches the server (a stand-in here) and the byte routes keep their sandbox.
TEST_F(NginxSite, TheFrontServesTheWebClientUnderItsOwnPolicy)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    GrantingServer server;
    ASSERT_NE(server.port(), 0);
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = data.path();
    site.errorBridge = true;
    site.webRoot = QStringLiteral(ZULVAS_SOURCE_DIR "/web");
    QString err;
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();

    struct Case {
        const char* path;
        const char* status;          // the status line's start
        const char* contentType;     // expected Content-Type start, or nullptr
        const char* bodyHas;         // a piece of the body, or nullptr
        bool clientPolicy;           // the client's own CSP
    };
    // Each row tells by its status who answered: 200, 302, 400 and 404 come from the front, 204
    // from the test server behind it. The policy flag is checked in both directions, so a row with
    // false fails if the client's policy turns up there.
    const Case cases[] = {
        {"/", "HTTP/1.1 200", "text/html", "src=\"/js/app.js\"", true},
        {"/js/app.js", "HTTP/1.1 200", "text/javascript", "import", true},
        {"/js/screens/index.js", "HTTP/1.1 200", "text/javascript", "export default", true},
        {"/css/app.css", "HTTP/1.1 200", "text/css", nullptr, true},
        // A module that is not there is the front's JSON 404, not the server's answer.
        {"/js/screens/nothing-here.js", "HTTP/1.1 404", "application/json", "not_found", false},
        // Only scripts and styles of the folder: another kind of file is not served from it, a path out of it
        // is refused.
        {"/js/screens/index.json", "HTTP/1.1 204", nullptr, nullptr, false},
        {"/js/%2e%2e/%2e%2e/README.md", "HTTP/1.1 400", "application/json", "bad_request", false},
        // A library share's link goes to the client's extract page; anything else under /web/ is the server's.
        {"/web/extract/FOP01ABC", "HTTP/1.1 302", nullptr, nullptr, false},
        {"/web/extract/FOP01ABC/more", "HTTP/1.1 204", nullptr, nullptr, false},
        // Everything else passes to the server (the stand-in answers 204).
        {"/api/v2/identity-session/sessions/read-current-user", "HTTP/1.1 204", nullptr, nullptr, false},
        {"/health", "HTTP/1.1 204", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QProcess curl;
        // --path-as-is stops curl from tidying dot segments itself, so that nginx receives the
        // path as the row writes it and has to refuse it on its own.
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--path-as-is"),
                                            QStringLiteral("-D"), QStringLiteral("-"),
                                            QStringLiteral("http://127.0.0.1:%1%2").arg(nginx.port()).arg(
                                                QLatin1String(c.path))});
        ASSERT_TRUE(curl.waitForFinished(30000));
        const QString answer = QString::fromUtf8(curl.readAllStandardOutput());
        const QString lower = answer.toLower();
        EXPECT_TRUE(answer.startsWith(QLatin1String(c.status))) << answer.left(600).toStdString();
        if (c.contentType) {
            EXPECT_TRUE(lower.contains(QStringLiteral("\r\ncontent-type: ") + QLatin1String(c.contentType)))
                << answer.left(600).toStdString();
        }
        if (c.bodyHas) {
            EXPECT_TRUE(answer.contains(QLatin1String(c.bodyHas))) << answer.left(600).toStdString();
        }
        // The address is matched in lower case, but the fragment in the original answer, since the
        // share's identifier is in capitals and must survive unchanged. The closing line break
        // rules out anything added after it.
        if (QByteArray(c.status).endsWith("302")) {
            EXPECT_TRUE(lower.contains(QLatin1String("\r\nlocation: http://127.0.0.1:")) &&
                        answer.contains(QLatin1String("/#/extract/library/FOP01ABC\r\n")))
                << answer.left(600).toStdString();
        }
        const bool policy = lower.contains(QLatin1String(
            "\r\ncontent-security-policy: default-src 'self'; script-src 'self'; style-src 'self';"));
        EXPECT_EQ(policy, c.clientPolicy) << answer.left(600).toStdString();
        if (c.clientPolicy) {
            EXPECT_TRUE(lower.contains(QLatin1String("frame-ancestors 'none'"))) << answer.left(600).toStdString();
            // Browsers that predate frame-ancestors read the older header for the same rule.
            EXPECT_EQ(lower.count(QLatin1String("\r\nx-frame-options: deny\r\n")), 1) << answer.left(600).toStdString();
            EXPECT_FALSE(lower.contains(QLatin1String("unsafe-inline"))) << answer.left(600).toStdString();
            EXPECT_TRUE(lower.contains(QLatin1String("\r\nx-content-type-options: nosniff"))) << answer.toStdString();
        }
    }
    // None of the paths above is an upload, so the front had no reason to ask for a grant while
    // serving them.
    EXPECT_EQ(server.grants(), 0);

    // The byte route keeps its sandbox, not the client's policy.
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-D"), QStringLiteral("-"),
                                        QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("http://127.0.0.1:%1/file-channel/v1/task-download/c/T/F")
                                            .arg(nginx.port())});
    ASSERT_TRUE(curl.waitForFinished(30000));
    const QString headers = QString::fromUtf8(curl.readAllStandardOutput()).toLower();
    EXPECT_FALSE(headers.contains(QLatin1String("script-src 'self'"))) << headers.toStdString();
    nginx.stop();

    // Without the section "/" and the client's paths are the server's again.
    site.webRoot.clear();
    // The same site settings are used again with only webRoot emptied, so the changed answers can
    // come from nothing but the missing web client.
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    for (const char* path : {"/", "/js/app.js"}) {
        SCOPED_TRACE(path);
        QProcess plain;
        plain.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-D"), QStringLiteral("-"),
                                             QStringLiteral("http://127.0.0.1:%1%2").arg(nginx.port()).arg(
                                                 QLatin1String(path))});
        ASSERT_TRUE(plain.waitForFinished(30000));
        const QString answer = QString::fromUtf8(plain.readAllStandardOutput());
        // The front would answer these paths with 200 and a page or script if the web client were
        // still configured; 204 shows that the request went through to the server.
        EXPECT_TRUE(answer.startsWith(QLatin1String("HTTP/1.1 204"))) << answer.left(400).toStdString();
    }
    nginx.stop();
}

}  // namespace

namespace {

// A size as nginx reads it: bytes, or k/m.
qint64 nginxSize(const QString& text)
{
    const QString t = text.trimmed().toLower();
    // "128k" gives a unit of 1024, the last letter is cut off and 128 times 1024 makes 131,072.
    // Plain digits keep the unit 1 and lose no character. Empty or other unreadable text gives -1,
    // which fails the lower bounds it is compared with.
    const qint64 unit = t.endsWith(QLatin1Char('m')) ? 1 << 20 : t.endsWith(QLatin1Char('k')) ? 1 << 10 : 1;
    bool ok = false;
    const qint64 n = (unit == 1 ? t : t.chopped(1)).toLongLong(&ok);
    return ok ? n * unit : -1;
}

}  // namespace

// Works on the rendered text of the front and needs no nginx. It cuts one location out of the
// site, collects its directives by name and checks their values, so a changed template is caught
// even where nginx would accept it.
TEST_F(NginxSite, TheEncryptedStreamBuffersEnoughInMemoryOnlyAndKeepsItsPaceAndHeaders)
{
    for (const Rendering& r : renderings(18443, 18444)) {
        if (r.file != kFront)
            continue;
        SCOPED_TRACE(r.name);
        const QString site = renderNginxTemplateFile(r.file, r.values, r.sections);
        const qsizetype start = site.indexOf(QStringLiteral("location @zulvas_download_stream {"));
        ASSERT_GE(start, 0);
        // The block ends at the first closing brace indented by exactly eight spaces, so a nested
        // block, whose brace is indented further, does not cut it short. Reindenting the template
        // moves that end.
        const QString block = site.mid(start, site.indexOf(QStringLiteral("\n        }"), start) - start);
        // Each directive name maps to its arguments in order of appearance, without the final
        // semicolon: "limit_rate $zulvas_rate_bps;" is stored under limit_rate as
        // "$zulvas_rate_bps". Repeated directives such as add_header collect in one list. Only
        // lines ending in a semicolon count, so the location line and comments usually fall away.
        QMap<QString, QStringList> directives;
        for (const QString& line : block.split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (t.endsWith(QLatin1Char(';')))
                directives[t.section(QLatin1Char(' '), 0, 0)].append(t.section(QLatin1Char(' '), 1).chopped(1));
        }
        // A temporary file would be plain text on disk; pacing needs the buffered proxy.
        EXPECT_EQ(directives.value(QStringLiteral("proxy_max_temp_file_size")), QStringList{QStringLiteral("0")});
        EXPECT_FALSE(directives.contains(QStringLiteral("proxy_buffering")));
        EXPECT_EQ(directives.value(QStringLiteral("limit_rate")), QStringList{QStringLiteral("$zulvas_rate_bps")});
        // In nginx a location with an add_header of its own inherits none from the level above, so
        // it has to repeat the site's headers. Each must be there exactly once; a duplicate fails
        // as well.
        const QStringList headers = directives.value(QStringLiteral("add_header"));
        for (const char* name : {"Strict-Transport-Security", "X-Content-Type-Options", "Content-Security-Policy"})
            EXPECT_TRUE(headers.filter(QRegularExpression(QStringLiteral("^%1 ").arg(QLatin1String(name)))).size() == 1)
                << name;
        // Enough in flight that the hop does not cap a stream the server decrypts at several GB/s.
        const QStringList buffers = directives.value(QStringLiteral("proxy_buffers")).value(0).split(QLatin1Char(' '));
        // The directive takes a count and a size. If it is missing, splitting the empty text gives
        // a single element, and the test stops here before it indexes the second.
        ASSERT_EQ(buffers.size(), 2);
        const qint64 count = buffers[0].toLongLong();
        const qint64 each = nginxSize(buffers[1]);
        // The product is the memory for one stream, at least 8,388,608 bytes. For instance, 64
        // buffers of 128k reach the bound exactly, while 32 of them would give half and fail.
        EXPECT_GE(count * each, qint64(8) << 20);
        const qint64 busy = nginxSize(directives.value(QStringLiteral("proxy_busy_buffers_size")).value(0));
        // nginx refuses busy buffers below one buffer or up to all but one of them.
        EXPECT_GE(busy, each);
        EXPECT_LT(busy, (count - 1) * each);
        EXPECT_GE(nginxSize(directives.value(QStringLiteral("proxy_buffer_size")).value(0)), each);
    }
}
