// The front proxy's gate route file over HTTP, in-process, behind the real registration, gate, sessions and
// dispatch: the transfer completion events and the leases they release, the internal routes' peer check, the
// library and transfer-list routes, the node-authenticated transfer requests and their audit records.
#include "core/vyrn_database_storage.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_request.h"
#include "gateway/vyrn_transfer_completion.h"
#include "routes/vyrn_drogon_batch11_gate_routes.h"
#include "routes/vyrn_drogon_download_routes.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_xfer_gateway.h"
#include "xfer/vyrn_node_auth.h"

#include "support/log_capture.h"
#include "unit/auth/session_fixture.h"
#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSqlQuery>

#include <string>

namespace {

// The route texts appear here for the requests and again in kRoutes for the registration check, so
// a renamed route has to change in both places. kErrorBridge has no row in kRoutes. Comparing a
// std::string with one of these arrays compares the text, which the gate test relies on to skip
// kMutate and kAcknowledge.
constexpr char kRateEvent[] = "/internal/nginx/v1/events/rate-transfer-complete";
constexpr char kDownloadEvent[] = "/internal/nginx/v1/events/task-download-complete";
constexpr char kFileChannel[] = "/internal/nginx/v1/auth/file-channel";
constexpr char kNodeTransfer[] = "/internal/nginx/v1/auth/node-transfer";
constexpr char kErrorBridge[] = "/internal/nginx/v1/errors/file-channel";
constexpr char kMutate[] = "/api/v2/nodes-routing/node-transfer-requests/mutate";
constexpr char kAcknowledge[] = "/api/v2/nodes-routing/node-transfer-requests/acknowledge";

// The digit part of a lease id without its prefix. The parentheses matter: with braces the two
// arguments would be read as a list of two characters, not as 32 times 'A'.
const std::string kRl(32, 'A');
// Puts the prefix in front of whatever it is given and checks nothing, so the same helper builds
// good ids and malformed ones. A tail of 32 digits gives a well-formed id of 34 characters, while
// tails of 31 or 33 digits give the ids that must be refused.
std::string rl(const std::string& tail) { return "RL" + tail; }
// The counterpart for download leases. The prepared-copy leases of these tests use this prefix
// too, so the prefix tells the two lease tables apart but not the owner types inside
// processing_lease.
std::string cl(const std::string& tail) { return "CL" + tail; }
// 32 upper-case hex digits that differ by the last digit.
std::string hex32(char last) { return std::string(31, '0') + last; }

// One expected registration. The path is looked up among the API declarations, and the owner found
// there must equal this text character for character, so a renamed owner fails the registration
// test.
struct RouteRow {
    const char* path;
    const char* owner;
};

// The route file in registration order.
const RouteRow kRoutes[] = {
    {"/internal/nginx/v1/auth/file-channel", "nginx:tenant-auth-request"},
    {"/internal/nginx/v1/events/task-download-complete", "nginx:event:task-download-complete"},
    {"/internal/nginx/v1/events/rate-transfer-complete", "nginx:event:rate-transfer-complete"},
    {"/internal/nginx/v1/auth/node-transfer", "nginx:node-auth-request"},
    {"/api/v2/file-access/library-upload-sessions/create-library-upload-session", "VyrnFileStoreService::fileAdd"},
    {"/api/v2/file-access/library-upload-sessions/acknowledge-library-upload", "VyrnFileStoreService::fileUploadAck"},
    {"/api/v2/file-access/library-upload-sessions/resume-library-upload", "VyrnFileStoreService::fileUploadResume"},
    {"/api/v2/file-access/library-upload-sessions/cancel-library-upload", "VyrnFileStoreService::fileUploadCancel"},
    {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", "VyrnXferService::xferAck"},
    {"/api/v2/nodes-routing/node-transfer-requests/mutate", "VyrnXferService::xferReq"},
    {"/api/v2/nodes-routing/node-transfer-requests/delete", "VyrnAdminService::xferDel"},
    {"/api/v2/nodes-routing/node-transfer-requests/search", "VyrnAdminService::xferSrh"},
};

// Runs the real routes on an in-process server over a fresh identity database with one tenant, one
// user and one session. A test first changes the configuration, adds listeners or seeds rows as it
// needs, then calls start(), and only then sends requests: the routes are registered with the
// configuration as it stands at start().
class Batch11RoutesTest : public IdentityDbTest {
protected:
    // The base set-up comes first because the tenant, user and session below are written to the
    // database it prepares. Nothing listens yet when this returns; that is left to start(), so
    // that a test can still alter the configuration.
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        httptest::ensureQtApp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("bob"));
        // Kept as the text a client would send. The tests put it in an Authorization header or,
        // for downloads, in a cookie.
        token = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
        // The registry of claimed routes and the app pointer belong to the process, while the app
        // belongs to one test. Claims left by an earlier test must go before this test registers
        // the same paths on its own app.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        // The order counts: the server stops before the authenticator, the app pointer and the
        // registry change, so no request is being answered while they do. The base class comes
        // last because handlers use its database until the server has stopped.
        server.stop();
        setNodeAuthenticatorForTesting({});
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        IdentityDbTest::TearDown();
    }
    // Registers the routes on the app set in SetUp() and then opens the server. A failed start
    // ends this helper but not the calling test: port then stays 0 and the following requests come
    // back as empty responses, so the first failure reported is the one to read.
    void start()
    {
        registerVyrnDrogonHealthStaticErrorRoutes(config);
        registerVyrnDrogonBatch11GateRoutes(config);
        ASSERT_TRUE(server.start());
        port = server.port();
    }

    // Writes one request by hand on a connection of its own. The headers argument must be whole
    // lines, each ending in CRLF, because Content-Length is appended directly behind it; a missing
    // line end would merge the two. The host argument chooses the address to connect to and leaves
    // the Host header as it is, which lets a test vary the peer address alone.
    httptest::Response send(const std::string& method, const std::string& path, const std::string& headers,
                            const std::string& body = {}, const char* host = "127.0.0.1")
    {
        httptest::Client c;
        if (!c.connect(host, port) ||
            !c.send(method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            return {};
        const auto r = c.read();
        // A failed connect, send or read gives a default response instead of ending the test, so
        // the caller's status check fails with its own trace.
        return r ? *r : httptest::Response{};
    }
    // A body that is no JSON object, or has no textual err, gives an empty string. Comparing the
    // result with a code therefore also proves that the answer was JSON.
    static std::string errOf(const httptest::Response& r)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("err").toString().toStdString();
    }

    // Returns the first column of the first row, with the values bound in the order of the
    // question marks. No row gives an invalid variant, which reads as an empty string or as 0. A
    // failed statement is reported as a test failure, but the test goes on.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.next() ? q.value(0) : QVariant();
    }
    // Statements without a result go through the same helper, so a seed row that the schema
    // refuses shows up as a failure with the database's text instead of as a puzzling answer
    // later.
    void exec(const QString& sql, const QVariantList& values = {}) { scalar(sql, values); }

    // An active rate-limit transfer lease (one per tenant and direction may be active).
    void addRateLease(const std::string& leaseId, qint64 tenant = 0, const QString& direction = QStringLiteral("download"))
    {
        // A tenant of 0 stands for the fixture's own, since a default argument cannot name a
        // non-static member. The expiry lies far in the future, so the lease cannot run out during
        // a test. The 100 expected bytes are deliberately small: a download report below claims
        // 1000000 and must still release the lease.
        exec(QStringLiteral("INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, "
                            "owner_key, owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, "
                            "state, expires_at, created_at, updated_at) VALUES(?, 'C1', ?, ?, "
                            "'nginx_download', ?, 1, 'p', 100, 1000, 'active', 4102444800, 1, 1)"),
             {QString::fromStdString(leaseId), tenant > 0 ? tenant : tenantId, direction,
              QString::fromStdString(leaseId)});
    }
    QString rateLeaseState(const std::string& leaseId)
    {
        // State and reason are joined into one text, so that one comparison covers both. Without
        // COALESCE a missing reason would turn the whole expression into NULL; with it an
        // untouched lease reads "active|". A lease that does not exist reads as an empty string,
        // which differs from every state.
        return scalar(QStringLiteral("SELECT state || '|' || COALESCE(release_reason, '') FROM "
                                     "rate_limit_transfer_lease WHERE lease_id=?"),
                      {QString::fromStdString(leaseId)})
            .toString();
    }
    qint64 addArtifact(qint64 objectId, const QString& type)
    {
        // The artifact id is made of object and type, for example "A-7-prepared", so one object
        // can have several artifacts as long as their types differ. The state is written as
        // reclaimable so that a test can see whether a completion report changes it.
        exec(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, "
                            "artifact_type, relative_path, state, created_at, updated_at) VALUES(?, ?, 'C1', ?, ?, ?, "
                            "'reclaimable', 1, 1)"),
             {QStringLiteral("A-%1-%2").arg(objectId).arg(type), objectId, tenantId, type,
              QStringLiteral("/x/%1/%2").arg(objectId).arg(type)});
        // The row just written is found as the one with the highest id. That holds because the
        // tests seed artifacts one after another on a single connection.
        return scalar(QStringLiteral("SELECT MAX(id) FROM content_artifact")).toLongLong();
    }
    // Every row gets the lease type 'download'; what sets the proxy's own download leases apart
    // from those that keep a prepared copy is the owner type alone. The caller must pass the
    // artifact's row id, since that id is what ties a prepared lease to the download using the
    // same artifact.
    void addProcessingLease(const std::string& leaseId, qint64 objectId, qint64 artifactId, const QString& ownerType)
    {
        exec(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, tenant_id, "
                            "lease_type, owner_type, owner_key, state, created_at, updated_at, heartbeat_at, "
                            "expires_at) VALUES(?, ?, ?, 'C1', ?, 'download', ?, ?, 'active', 1, 1, 1, 4102444800)"),
             {QString::fromStdString(leaseId), objectId, artifactId, tenantId, ownerType,
              QString::fromStdString(leaseId)});
    }
    // Uses the same "state|reason" form as rateLeaseState(), so the expected values of both tables
    // read alike.
    QString processingLeaseState(const std::string& leaseId)
    {
        return scalar(QStringLiteral("SELECT state || '|' || COALESCE(release_reason, '') FROM processing_lease "
                                     "WHERE lease_id=?"),
                      {QString::fromStdString(leaseId)})
            .toString();
    }
    // Counts by the exact event type. A count of "xfer.failure" therefore leaves out
    // "xfer.request.failure", which is a type of its own.
    qint64 audits(const QString& type)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {type}).toLongLong();
    }

    // Declared before the server because the server's initializer refers to it. Members are
    // destroyed in reverse order, so the app also outlives the server that uses it.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    quint16 port = 0;
    qint64 tenantId = 0;
    qint64 userId = 0;
    QString token;
};

// ---- Completion events: the checks that come before any release

struct RefusalCase {
    const char* name;
    const char* path;
    // Everything the case sends besides the Host and Content-Length lines, with the line ends
    // included.
    std::string headers;
    int status;
    const char* err;
};

// Each case breaks one rule and must be refused with that rule's code. The first case breaks two,
// the marker and the lease form, and expects 403: the marker is checked before the lease is looked
// at. The remaining headers of a case are valid, so the expected code can only come from the rule
// its name gives.
TEST_F(Batch11RoutesTest, CompletionReportsAreCheckedBeforeAnyLeaseIsReleased)
{
    start();
    const std::string named = rl(hex32('1'));
    addRateLease(named);
    // No row is stored for this id. A well-formed but unknown download lease is accepted with 204,
    // as a later test shows, so the 400 answers here come from the checks on form and not from a
    // failed lookup.
    const std::string download = cl(hex32('2'));
    const std::string rateMarker = "X-Vyr-Auth-Transport: nginx-rate-completion\r\n";
    const std::string downloadMarker = "X-Vyr-Auth-Transport: nginx-download-completion\r\n";
    const std::string namedRate = "X-Vyr-Rate-Limit-Lease: " + named + "\r\n";
    const std::vector<RefusalCase> cases = {
        {"rate without marker, malformed lease", kRateEvent, "X-Vyr-Rate-Limit-Lease: bogus\r\n", 403,
         "permission_denied"},
        {"rate with the download marker", kRateEvent, downloadMarker + namedRate, 403, "permission_denied"},
        {"rate lease in lower case", kRateEvent, rateMarker + "X-Vyr-Rate-Limit-Lease: RL" + std::string(32, 'a') + "\r\n",
         400, "bad_rate_limit_transfer_lease"},
        {"rate lease of 31 digits", kRateEvent, rateMarker + "X-Vyr-Rate-Limit-Lease: RL" + std::string(31, '0') + "\r\n",
         400, "bad_rate_limit_transfer_lease"},
        {"rate lease of 33 digits", kRateEvent, rateMarker + "X-Vyr-Rate-Limit-Lease: RL" + std::string(33, '0') + "\r\n",
         400, "bad_rate_limit_transfer_lease"},
        {"rate lease with another prefix", kRateEvent, rateMarker + "X-Vyr-Rate-Limit-Lease: " + cl(hex32('1')) + "\r\n",
         400, "bad_rate_limit_transfer_lease"},
        {"rate lease missing", kRateEvent, rateMarker, 400, "bad_rate_limit_transfer_lease"},
        {"download without marker", kDownloadEvent, namedRate + "X-Vyr-Download-Lease: " + download + "\r\n", 403,
         "permission_denied"},
        {"download with the rate marker", kDownloadEvent,
         rateMarker + namedRate + "X-Vyr-Download-Lease: " + download + "\r\n", 403, "permission_denied"},
        {"download lease of another prefix", kDownloadEvent,
         downloadMarker + namedRate + "X-Vyr-Body-Bytes-Sent: 5\r\nX-Vyr-Download-Lease: " + named + "\r\n", 400,
         "bad_download_lease"},
        {"download lease missing", kDownloadEvent, downloadMarker + namedRate + "X-Vyr-Body-Bytes-Sent: 5\r\n", 400,
         "bad_download_lease"},
        {"named rate lease malformed", kDownloadEvent,
         downloadMarker + "X-Vyr-Rate-Limit-Lease: rl" + hex32('1') + "\r\nX-Vyr-Body-Bytes-Sent: 5\r\n"
             "X-Vyr-Download-Lease: " + download + "\r\n",
         400, "bad_rate_limit_transfer_lease"},
        {"byte count missing", kDownloadEvent, downloadMarker + namedRate + "X-Vyr-Download-Lease: " + download + "\r\n",
         400, "bad_rate_limit_transfer_delivered_bytes"},
        {"byte count negative", kDownloadEvent,
         downloadMarker + namedRate + "X-Vyr-Body-Bytes-Sent: -1\r\nX-Vyr-Download-Lease: " + download + "\r\n", 400,
         "bad_rate_limit_transfer_delivered_bytes"},
        {"byte count not a number", kDownloadEvent,
         downloadMarker + namedRate + "X-Vyr-Body-Bytes-Sent: 12k\r\nX-Vyr-Download-Lease: " + download + "\r\n", 400,
         "bad_rate_limit_transfer_delivered_bytes"},
        {"byte count with a sign", kDownloadEvent,
         downloadMarker + namedRate + "X-Vyr-Body-Bytes-Sent: +12\r\nX-Vyr-Download-Lease: " + download + "\r\n", 400,
         "bad_rate_limit_transfer_delivered_bytes"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const httptest::Response r = send("POST", c.path, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errOf(r), c.err);
        // Checked after every case and not once at the end, so that a refusal that still released
        // the lease is reported under its own name.
        EXPECT_EQ(rateLeaseState(named), QStringLiteral("active|"));
    }
    // The events are POST routes.
    EXPECT_NE(send("GET", kRateEvent, rateMarker + namedRate).status, 204);
    // The GET carried headers that release the lease when they are posted, as the next test shows.
    // The lease being still active means that the method alone kept the report from taking effect.
    EXPECT_EQ(rateLeaseState(named), QStringLiteral("active|"));
}

TEST_F(Batch11RoutesTest, RateReportReleasesItsLeaseWithTheCompletionReason)
{
    start();
    const std::string done = rl(hex32('1'));
    const std::string ended = rl(hex32('2'));
    const std::string other = rl(hex32('3'));
    // The three leases differ in tenant or direction because only one may be active for each pair:
    // a download and an upload of the first tenant, and a download of a second one. The third gets
    // no report and shows that a release touches the named lease alone.
    addRateLease(done);
    addRateLease(ended, tenantId, QStringLiteral("upload"));
    addRateLease(other, addTenant(QStringLiteral("C2")));
    // Marker and completion in any case; values trimmed.
    httptest::Response r = send("POST", kRateEvent,
                                "X-Vyr-Auth-Transport:  NGINX-Rate-Completion \r\nX-Vyr-Rate-Limit-Lease: " + done +
                                    " \r\nX-Vyr-Request-Completion: ok\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // nginx reads the answer to an event for its status, so success is an empty 204.
    EXPECT_TRUE(r.body.empty());
    r = send("POST", kRateEvent,
             "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: " + ended +
                 "\r\nX-Vyr-Request-Completion: \r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // The reason follows the completion value. nginx gives "OK" for a request that finished and an
    // empty value for one that did not: "ok" became nginx_transfer_complete in spite of its lower
    // case, and the empty value became nginx_transfer_ended.
    EXPECT_EQ(rateLeaseState(done), QStringLiteral("released|nginx_transfer_complete"));
    EXPECT_EQ(rateLeaseState(ended), QStringLiteral("released|nginx_transfer_ended"));
    EXPECT_EQ(rateLeaseState(other), QStringLiteral("active|"));
    // A repeated report and a well-formed unknown lease both count as released.
    r = send("POST", kRateEvent, "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: " + done + "\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // The repeated report had no completion value and would have written nginx_transfer_ended if
    // it had been applied again. The old reason is still there, so the first release stands and a
    // later report cannot rewrite it.
    EXPECT_EQ(rateLeaseState(done), QStringLiteral("released|nginx_transfer_complete"));
    r = send("POST", kRateEvent,
             "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: " + rl(hex32('F')) + "\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
}

// One report of a finished download with its expected effects on two leases: the download's own,
// which ends in each case, and the one that holds the prepared copy, which ends only in some.
struct DownloadReport {
    const char* name;
    const char* method;
    const char* status;
    // Empty means that the header is left out altogether, not that it is sent with an empty value.
    const char* contentRange;
    // The expected reason of the rate lease is taken from the first letter of this text: "OK" and
    // "ok" stand for a complete transfer, while "" and "incomplete" stand for an ended one. A new
    // row with another word starting with "o" would upset that shortcut.
    const char* completion;
    const char* downloadLease;  // state|reason after the report
    // True for a GET with status 200 and no content range. The completion value has no part in it:
    // the aborted whole GET releases the prepared lease as well.
    bool preparedReleased;
};

class DownloadReports : public Batch11RoutesTest, public ::testing::WithParamInterface<DownloadReport> {};

// The four processing leases form a control group around the reported one. "ready" shares its
// artifact and may be released with it, "readyElsewhere" has the same owner type but another
// artifact, and "otherDownload" has the same artifact but is another download. Only a release that
// matches on both artifact and owner type leaves the last two active.
TEST_P(DownloadReports, ReleaseTheDownloadLeaseAndThePreparedLeaseOnlyAfterAWholeGet)
{
    const DownloadReport& c = GetParam();
    start();
    const qint64 object = 7;
    const qint64 prepared = addArtifact(object, QStringLiteral("prepared"));
    const qint64 otherArtifact = addArtifact(object, QStringLiteral("preview"));
    const std::string download = cl(hex32('1'));
    const std::string ready = cl(hex32('2'));
    const std::string readyElsewhere = cl(hex32('3'));
    const std::string otherDownload = cl(hex32('4'));
    addProcessingLease(download, object, prepared, QStringLiteral("nginx_download"));
    addProcessingLease(ready, object, prepared, QStringLiteral("prepared_ready"));
    addProcessingLease(readyElsewhere, object, otherArtifact, QStringLiteral("prepared_ready"));
    addProcessingLease(otherDownload, object, prepared, QStringLiteral("nginx_download"));
    const std::string rate = rl(hex32('5'));
    addRateLease(rate);

    // The method, status and completion come from the case, and the rest is the same for all. The
    // marker is written in mixed case on purpose, and the byte count is far above the 100 bytes
    // the rate lease expects.
    std::string headers = "X-Vyr-Auth-Transport: Nginx-Download-Completion\r\nX-Vyr-Download-Lease: " + download +
                          "\r\nX-Vyr-Rate-Limit-Lease: " + rate + "\r\nX-Vyr-Body-Bytes-Sent: 1000000\r\n" +
                          "X-Vyr-Original-Method: " + c.method + "\r\nX-Vyr-Response-Status: " + c.status + "\r\n" +
                          "X-Vyr-Request-Completion: " + c.completion + "\r\n";
    if (*c.contentRange)
        headers += std::string("X-Vyr-Content-Range: ") + c.contentRange + "\r\n";
    httptest::Response r = send("POST", kDownloadEvent, headers);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(processingLeaseState(download), QString::fromLatin1(c.downloadLease));
    // When it is released, its reason is download_complete even for the aborted GET, whose own
    // download lease ends as download_ended. The two reasons are set independently.
    EXPECT_EQ(processingLeaseState(ready),
              c.preparedReleased ? QStringLiteral("released|download_complete") : QStringLiteral("active|"));
    // A delivered count above the lease's expected bytes still releases it (the count is not carried).
    EXPECT_EQ(rateLeaseState(rate), *c.completion == 'O' || *c.completion == 'o'
                                        ? QStringLiteral("released|nginx_transfer_complete")
                                        : QStringLiteral("released|nginx_transfer_ended"));
    // Leases of other artifacts and other downloads are left alone; nothing is reclaimed yet.
    EXPECT_EQ(processingLeaseState(readyElsewhere), QStringLiteral("active|"));
    // Another client may still be reading the same prepared copy through this lease, so one
    // finished download must not end it.
    EXPECT_EQ(processingLeaseState(otherDownload), QStringLiteral("active|"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM content_artifact WHERE id=?"), {prepared}).toString(),
              QStringLiteral("reclaimable"));

    // The same report again is harmless.
    r = send("POST", kDownloadEvent, headers);
    EXPECT_EQ(r.status, 204) << r.body;
    // The second report finds the lease already released and must leave both state and reason as
    // the first one wrote them.
    EXPECT_EQ(processingLeaseState(download), QString::fromLatin1(c.downloadLease));
}

// The rows vary one condition at a time around the whole GET: a partial status, a range under
// status 200, HEAD, a status that is no number, and an error status. Status "200x" shows that an
// unreadable status still ends the download lease but does not count as 200. The row names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Batch11, DownloadReports,
    ::testing::Values(
        DownloadReport{"WholeGet", "GET", "200", "", "OK", "released|download_complete", true},
        DownloadReport{"WholeGetAborted", "GET", "200", "", "", "released|download_ended", true},
        DownloadReport{"LowerCaseMethodAndMarker", "get", "200", "", "ok", "released|download_complete", true},
        DownloadReport{"Ranged", "GET", "206", "bytes 0-9/100", "OK", "released|download_complete", false},
        DownloadReport{"WholeStatusWithARange", "GET", "200", "bytes 0-99/100", "OK", "released|download_complete",
                       false},
        DownloadReport{"Head", "HEAD", "200", "", "OK", "released|download_complete", false},
        DownloadReport{"UnparsableStatus", "GET", "200x", "", "OK", "released|download_complete", false},
        DownloadReport{"NotFound", "GET", "404", "", "incomplete", "released|download_ended", false}),
    [](const ::testing::TestParamInfo<DownloadReport>& info) { return std::string(info.param.name); });

// A report may name a download lease that has no row, or one whose row belongs to something else.
// Both answer 204, since a repeated attempt could not do better, and neither may release a
// prepared copy.
TEST_F(Batch11RoutesTest, UnknownDownloadLeaseReleasesOnlyTheNamedRateLease)
{
    start();
    const qint64 prepared = addArtifact(9, QStringLiteral("prepared"));
    const std::string ready = cl(hex32('2'));
    addProcessingLease(ready, 9, prepared, QStringLiteral("prepared_ready"));
    // A download lease row of another owner type is not a download lease of the proxy.
    const std::string readyAsDownload = cl(hex32('3'));
    addProcessingLease(readyAsDownload, 9, prepared, QStringLiteral("prepared_ready"));
    const std::string rate = rl(hex32('5'));
    addRateLease(rate);
    httptest::Response r = send("POST", kDownloadEvent,
                                "X-Vyr-Auth-Transport: nginx-download-completion\r\nX-Vyr-Download-Lease: " +
                                    cl(hex32('1')) + "\r\nX-Vyr-Rate-Limit-Lease: " + rate +
                                    "\r\nX-Vyr-Body-Bytes-Sent: 0\r\nX-Vyr-Original-Method: GET\r\n"
                                    "X-Vyr-Response-Status: 200\r\nX-Vyr-Request-Completion: OK\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(rateLeaseState(rate), QStringLiteral("released|nginx_transfer_complete"));
    // The report described a whole GET, which would release the prepared lease of the same
    // artifact. With no matching download lease there is no artifact to go by, so the prepared
    // lease stays although it is the only candidate.
    EXPECT_EQ(processingLeaseState(ready), QStringLiteral("active|"));
    r = send("POST", kDownloadEvent,
             "X-Vyr-Auth-Transport: nginx-download-completion\r\nX-Vyr-Download-Lease: " + readyAsDownload +
                 "\r\nX-Vyr-Original-Method: GET\r\nX-Vyr-Response-Status: 200\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // This row exists and its id has the right form; its owner type alone keeps it from being
    // released. Otherwise a client could end the lease that holds the prepared copy by reporting
    // that lease's id as a finished download.
    EXPECT_EQ(processingLeaseState(readyAsDownload), QStringLiteral("active|"));
    EXPECT_EQ(processingLeaseState(ready), QStringLiteral("active|"));

    // Without a rate-limit lease no byte count is needed.
    const std::string download = cl(hex32('6'));
    addProcessingLease(download, 9, prepared, QStringLiteral("nginx_download"));
    r = send("POST", kDownloadEvent,
             "X-Vyr-Auth-Transport: nginx-download-completion\r\nX-Vyr-Download-Lease: " + download +
                 "\r\nX-Vyr-Original-Method: HEAD\r\nX-Vyr-Response-Status: 200\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // The report named neither a rate lease nor a byte count nor a completion value. The missing
    // count is accepted here, while the same omission next to a named rate lease is a 400, and the
    // missing completion value makes the reason download_ended.
    EXPECT_EQ(processingLeaseState(download), QStringLiteral("released|download_ended"));
}

TEST_F(Batch11RoutesTest, FailedLookupAnswers500WithTheDatabaseText)
{
    start();
    // Renaming the table makes the lookup itself fail, which is different from a lookup that finds
    // nothing: the first is a server error the proxy may report again, the second counts as done.
    exec(QStringLiteral("ALTER TABLE processing_lease RENAME TO processing_lease_gone"));
    const httptest::Response r = send("POST", kDownloadEvent,
                                      "X-Vyr-Auth-Transport: nginx-download-completion\r\nX-Vyr-Download-Lease: " +
                                          cl(hex32('1')) + "\r\n");
    EXPECT_EQ(r.status, 500);
    // Calling rfind with position 0 tests for a prefix. The text behind the colon comes from the
    // database library and is left out of the comparison.
    EXPECT_EQ(errOf(r).rfind("download_lease_lookup_failed:", 0), 0u) << r.body;
}

TEST(Batch11LeaseIds, FixedFormsOnly)
{
    EXPECT_TRUE(isRateLimitTransferLeaseId(QString::fromStdString(rl(kRl))));
    EXPECT_TRUE(isDownloadLeaseId(QString::fromStdString(cl("0123456789ABCDEF0123456789ABCDEF"))));
    // Each entry misses the form in one way: the other prefix, a trailing newline, a leading
    // space, lower-case digits, a letter beyond F, the prefix alone, and nothing. The newline is
    // listed because a pattern closed by "$" alone would accept it. The leading space shows that
    // these checks do not trim; the routes accept padded header values because trimming happens
    // before the check.
    for (const std::string& bad : {cl(kRl), rl(kRl) + "\n", " " + rl(kRl), rl("0123456789abcdef0123456789ABCDEF"),
                                   rl(std::string(32, 'G')), std::string("RL"), std::string()}) {
        EXPECT_FALSE(isRateLimitTransferLeaseId(QString::fromStdString(bad))) << bad;
    }
    EXPECT_FALSE(isDownloadLeaseId(QString::fromStdString(rl(kRl))));
}

// ---- The file-channel sub-request: download authentication and audit (no such task: the decision says 404)

TEST_F(Batch11RoutesTest, DownloadCookieMarkerAndAuditOfTheFileChannelSubRequest)
{
    start();
    // The path carries corp, task and file in this order, and the audit record further down is
    // expected to take them from here. The task does not exist, so a request that passes
    // authentication ends in 404 and one that does not ends in 401, which tells the two apart
    // without any task rows.
    const std::string download = "/file-channel/v1/task-download/C1/T-NONE/F000009";
    const std::string marker = "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Vyr-Rate-Limit-Owner-Pid: 1\r\n";
    // The request to the gate is a GET whatever the client did. The client's own method and
    // address travel in two headers, as nginx passes them to an auth sub-request.
    auto sub = [&](const char* method, const std::string& uri, const std::string& extra) {
        return send("GET", kFileChannel,
                    marker + "X-Original-Method: " + method + "\r\nX-Original-URI: " + uri + "\r\n" + extra);
    };
    auto downloadAudits = [&] {
        // Granted and denied downloads are added together, so that a record of either kind counts
        // and a case expecting none cannot miss one.
        return audits(QStringLiteral("download.denied")) + audits(QStringLiteral("download.authorize"));
    };
    // Every byte of the token percent-encoded: the cookie value is decoded before use.
    QByteArray encoded;
    // Turns each byte into a percent sign and two upper-case digits, so 'a' becomes "%61". A token
    // used without decoding would not match the session.
    for (const char c : token.toUtf8())
        encoded += '%' + QByteArray(1, c).toHex().toUpper();
    // The pieces are, in order: a foreign cookie, the name in the wrong case, a value without a
    // name, the name without a value, the real piece with spaces and an encoded value, and a later
    // duplicate. The name is therefore matched by case, incomplete pieces are passed over, and the
    // first usable value wins over the last.
    const std::string cookie = "Cookie: theme=dark; Vyr_Download_Token=" + token.toStdString() + "; =" +
                               token.toStdString() + "; vyr_download_token ; vyr_download_token = " +
                               encoded.toStdString() + "; vyr_download_token=ignored-later\r\n";

    // The third row sends only the pieces that must be ignored, two of them holding the valid
    // token. Without it the first row would prove little, because the token could have come from
    // one of those pieces. A null code or inner status means that the case does not check it.
    struct Case {
        const char* name;
        const char* method;
        std::string extra;
        int status;          // reply status: downloads are never mapped
        const char* xStatus;
        const char* code;
        int audited;
    } cases[] = {
        {"cookie among others, decoded", "GET", cookie, 404, "404", "not_found", 1},
        {"lower-case head is a download", "head", cookie, 404, "404", "not_found", 1},
        {"only ignored cookie pieces", "GET",
         "Cookie: Vyr_Download_Token=" + token.toStdString() + "; =" + token.toStdString() +
             "; vyr_download_token\r\n",
         401, "401", "missing_bearer", 0},
        {"authorization wins over the cookie", "GET", "Authorization: Bearer not-a-session\r\n" + cookie, 401, "401",
         nullptr, 0},
        {"a POST is not a download: mapped, not audited", "POST",
         "Authorization: Bearer " + token.toStdString() + "\r\n", 403, nullptr, nullptr, 0},
        {"a POST does not read the cookie", "POST", cookie, 403, "401", "missing_bearer", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for every case, so each one is measured by what it adds. The requests refused
        // with 401 add nothing: a download is recorded once its user is known.
        const qint64 before = downloadAudits();
        const httptest::Response r = sub(c.method, download, c.extra);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.xStatus) {
            EXPECT_EQ(r.header("X-Vyr-Status"), c.xStatus);
        }
        if (c.code) {
            EXPECT_EQ(r.header("X-Vyr-Error"), c.code);
        }
        EXPECT_EQ(downloadAudits(), before + c.audited);
    }
    // The audit names corp, task and file from the path, the user, and the decision's error.
    EXPECT_EQ(scalar(QStringLiteral("SELECT corp_id || '|' || task_id || '|' || file_id || '|' || username || '|' || "
                                    "user_id || '|' || status || '|' || severity || '|' || error_code FROM audit_event "
                                    "WHERE event_type='download.denied' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral("C1|T-NONE|F000009|bob|%1|failure|warning|not_found").arg(userId));
    // An upload without the marker is not mapped.
    const httptest::Response r = send("GET", kFileChannel,
                                      "X-Original-Method: PUT\r\nX-Original-URI: /file-channel/v1/task-upload/C1/T/F/"
                                      "chunk/000000\r\n");
    // Without the marker nobody expects the restricted set of auth-request answers, so the 401
    // goes out as it is. The marked POST without a usable credential above had its 401 turned into
    // 403.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("X-Vyr-Error"), "missing_bearer");
    EXPECT_EQ(errOf(r), "missing_bearer");
}

// A download record the database refuses changes nothing in the answer: the failure is only logged.
TEST_F(Batch11RoutesTest, ARefusedDownloadRecordIsOnlyLogged)
{
    start();
    // Refuses both kinds of download record by their common prefix and leaves other audit events
    // alone, so nothing else in the request is disturbed.
    exec(QStringLiteral("CREATE TRIGGER download_audit_refused_for_test BEFORE INSERT ON audit_event WHEN "
                        "NEW.event_type LIKE 'download.%' BEGIN SELECT RAISE(ABORT, 'refused for test'); END"));
    // Created before the request is sent, since it can only hold lines written while it exists.
    zulvas_test::LogCapture log;
    const httptest::Response r =
        send("GET", kFileChannel,
             "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: GET\r\nX-Original-URI: "
             "/file-channel/v1/task-download/C1/T-NONE/F000009\r\nAuthorization: Bearer " +
                 token.toStdString() + "\r\n");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.header("X-Vyr-Status"), "404");
    EXPECT_EQ(r.header("X-Vyr-Error"), "not_found");
    EXPECT_EQ(errOf(r), "not_found");
    // No record was stored, yet the answer above is the same 404 as with a working audit table.
    // Together with the log line below this shows that the write was tried, failed and did not
    // reach the client.
    EXPECT_EQ(audits(QStringLiteral("download.denied")), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("audit write err audit_insert_failed:")) &&
                log.contains(QStringLiteral("refused for test")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

// ---- The refusal of an auth sub-request

struct ErrorReplyCase {
    const char* name;
    const char* error;
    // The decision's own status. It is what X-Vyr-Status must carry, also when the reply itself
    // goes out under another one.
    int status;
    // Whether the request bore the auth-request marker. Only then is the reply status mapped.
    bool authRequestMode;
    int replyStatus;
    const char* xVyrError;
};

// nginx takes 401 and 403 from an auth sub-request as refusals and treats other errors as its own
// failure, so marked replies are squeezed into few statuses: storage refusals become 401, the
// temporary authentication failure 500, and the others here 403. The original status survives in
// X-Vyr-Status, where the error bridge picks it up.
TEST(Batch11ErrorReply, StatusMappingHeadersAndBody)
{
    const ErrorReplyCase cases[] = {
        {"bearer missing, marked", "missing_bearer", 401, true, 403, "missing_bearer"},
        {"bearer missing, unmarked", "missing_bearer", 401, false, 401, "missing_bearer"},
        {"unknown task", "not_found", 404, true, 403, "not_found"},
        {"no content length", "content_length_required", 400, true, 403, "content_length_required"},
        {"chunk already verified", "chunk_already_verified", 409, true, 403, "chunk_already_verified"},
        {"storage refusal by status", "storage_metadata_unavailable", 507, true, 401, "storage_metadata_unavailable"},
        {"storage code under another status", "storage_reservation_owner_mismatch", 409, true, 401,
         "storage_reservation_owner_mismatch"},
        {"507 with another code", "anything", 507, true, 401, "anything"},
        {"temporarily unavailable", "authentication_temporarily_unavailable", 503, true, 500,
         "authentication_temporarily_unavailable"},
        {"server error", "rate_limit_runtime_unavailable", 500, true, 403, "rate_limit_runtime_unavailable"},
        {"rate deferral keeps only the code", "policy_rate_limited:1500", 429, true, 403, "policy_rate_limited"},
        {"rate deferral unmarked", "policy_rate_limited:1500", 429, false, 429, "policy_rate_limited"},
        {"empty error", "", 403, true, 403, "forbidden"},
        {"detail after the colon", "download_lease_lookup_failed:disk I/O error", 500, false, 500,
         "download_lease_lookup_failed"},
    };
    const QList<QPair<QByteArray, QByteArray>> decisionHeaders = {
        {"Retry-After", "2"}, {"X-Vyr-Rate-Limit-Retry-After-Ms", "1500"}, {"X-Vyr-Rate-Limit-Reason", "active_lease"}};
    // Storage is recognised in two ways, and the rows keep them apart: a code beginning with
    // "storage_" under status 409 and an unrelated code under 507 both map to 401. The rate rows
    // show the split at the colon: "policy_rate_limited:1500" names only the part before it.
    for (const ErrorReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VyrnHttpResponse r =
            fileChannelAuthErrorReply(QString::fromLatin1(c.error), c.status, decisionHeaders, c.authRequestMode);
        EXPECT_EQ(r.status, c.replyStatus);
        EXPECT_EQ(r.headers.value("X-Vyr-Error"), QByteArray(c.xVyrError));
        // The status from the decision and not the mapped one: an unknown task goes out as 403 but
        // still says 404 here.
        EXPECT_EQ(r.headers.value("X-Vyr-Status"), QByteArray::number(c.status));
        EXPECT_EQ(r.headers.value("Cache-Control"), QByteArray("no-store"));
        EXPECT_TRUE(r.contentType.startsWith(QLatin1String("application/json"))) << r.contentType.toStdString();
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        EXPECT_EQ(body.value("err").toString(), QString::fromLatin1(c.xVyrError));
        // The decision's headers must arrive unchanged for every refusal, not just for rate
        // deferrals, because the reply does not judge which of them fit.
        for (const auto& h : decisionHeaders)
            EXPECT_EQ(r.headers.value(h.first), h.second) << h.first.toStdString();
    }
    // Storage and rate codes carry their members in the body.
    VyrnHttpResponse r = fileChannelAuthErrorReply(QStringLiteral("storage_metadata_unavailable"), 507, {}, true);
    EXPECT_TRUE(QJsonDocument::fromJson(r.body).object().contains("retryable")) << r.body.toStdString();
    r = fileChannelAuthErrorReply(QStringLiteral("policy_rate_limited:1500"), 429, {}, true);
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("code").toString(), QStringLiteral("policy_rate_limited"));
    // The number cut from the code in the header is not lost: for "policy_rate_limited:1500" it
    // returns as the member retryAfterMs with the value 1500.
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("retryAfterMs").toInteger(), 1500) << r.body.toStdString();
}

// A decision that failed because the database's volume is full tells nginx (and through it the error bridge) the
// storage refusal of the "database" volume, not a server fault nginx would pass on as 403 or 500.
TEST(Batch11DecisionReply, ADecisionTheFullDatabaseFailedIsItsStorageRefusal)
{
    // The record of a failing database volume is shared by the whole process, so what another test
    // left there has to be cleared before this one reads the outcome.
    resetDatabaseWriteStateForTesting();
    // "database or disk is full" is SQLite's own text for a full volume. It is the text and not
    // the status that gives the cause away, since the decision itself calls this an ordinary 500.
    VyrnHttpResponse r = fileChannelAuthErrorReply(
        QStringLiteral("chunk_lookup_failed:database or disk is full Unable to fetch row"), 500, {}, true);
    // The refusal first becomes a 507 storage refusal and is then mapped like other storage
    // refusals, which makes it 401 for a marked request.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.value("X-Vyr-Error"), QByteArray("storage_metadata_unavailable"));
    EXPECT_EQ(r.headers.value("X-Vyr-Status"), QByteArray("507"));
    EXPECT_EQ(r.headers.value("X-Vyr-Storage-Volume-Role"), QByteArray("database"));
    EXPECT_EQ(r.headers.value("X-Vyr-Storage-Retryable"), QByteArray("true"));
    // The database's wording is for the log; the client gets the code and the storage members.
    EXPECT_FALSE(r.body.contains("disk is full")) << r.body.toStdString();
    // Also when the decision chose a refusal of its own for the failed commit.
    r = fileChannelAuthErrorReply(
        QStringLiteral("tx_commit_failed:database or disk is full Unable to fetch row"), 409, {}, true);
    EXPECT_EQ(r.headers.value("X-Vyr-Error"), QByteArray("storage_metadata_unavailable"));
    EXPECT_EQ(r.headers.value("X-Vyr-Status"), QByteArray("507"));
    EXPECT_EQ(r.headers.value("X-Vyr-Storage-Volume-Role"), QByteArray("database"));
    // Any other server fault stays what it was.
    r = fileChannelAuthErrorReply(QStringLiteral("chunk_lookup_failed:no such table: task"), 500, {}, true);
    // The control case has the same prefix and status but another database text. It keeps its code
    // and its 500 and is mapped to 403, so the prefix alone does not turn a failure into a storage
    // refusal.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers.value("X-Vyr-Error"), QByteArray("chunk_lookup_failed"));
    EXPECT_EQ(r.headers.value("X-Vyr-Status"), QByteArray("500"));
    EXPECT_FALSE(r.headers.contains("X-Vyr-Storage-Volume-Role"));
}

// ---- The internal routes answer the front proxy's connections only

// A granted download decision goes out to the proxy with its headers as the decision added them, not re-sorted.
TEST(Batch11DecisionReply, AGrantedDecisionKeepsTheOrderItsHeadersWereAddedIn)
{
    FileChannelAuthResult decision;
    // The list is out of alphabetical order on purpose: "X-Vyr-Src-Node" stands before
    // "X-Vyr-Filename". A container that sorts its keys would give a different list and fail the
    // comparison.
    const QList<QPair<QByteArray, QByteArray>> added = {{"X-Vyr-Rate-Limit-Bytes-Per-Second", "0"},
                                                        {"X-Vyr-Src-Node", "node-a"},
                                                        {"X-Vyr-Filename", "a.bin"},
                                                        {"X-Vyr-Download-Rel", "/task/node-a/t/T/F/cipher/final.yvok"},
                                                        {"X-Vyr-Download-Lease", "CL0123"},
                                                        {"X-Vyr-Rate-Limit-Lease", "RL0123"}};
    for (const auto& h : added)
        decision.add(h.first, h.second);
    // A grant is the same with and without the marker, because only refusals are mapped.
    for (const bool authRequestMode : {false, true}) {
        const VyrnHttpResponse r = fileChannelDecisionReply(decision, authRequestMode);
        EXPECT_EQ(r.status, 204);
        EXPECT_TRUE(r.body.isEmpty());
        // Compares the whole list, so an added, missing or moved header fails as well as a wrong
        // value.
        EXPECT_EQ(vyrnDrogonResponseHeaders(r), added);
    }
}

// The task area hands over the granted file's name; the reply writes it where it was handed over, encoded for
// filename* and as its plain ASCII stand-in.
TEST(Batch11DecisionReply, TheGrantedNameGoesOutWhereTheDecisionHandedItOver)
{
    struct Case {
        const char* name;
        QByteArray encoded;
    };
    // The first name shows a space and a letter outside ASCII, the latter as its two UTF-8 bytes
    // C3 and A9. The second consists of characters that may stand unencoded in an extended header
    // value. The third has those that would break a quoted or parameterised header: the semicolon,
    // the quote and the percent sign itself.
    const Case cases[] = {
        {"a b \u00e9.bin", "a%20b%20%C3%A9.bin"},
        {"!#$&+-.^_`|~az09", "!#$&+-.^_`|~az09"},
        {"a;b\"c%", "a%3Bb%22c%25"},
    };
    for (const Case& c : cases) {
        FileChannelAuthResult decision;
        decision.add("X-Vyr-Src-Node", "node-a");
        // Called between two add() calls so that the place of the name is visible. If names were
        // written at the end of the reply, the lease header would come before them.
        decision.nameDownload(QString::fromUtf8(c.name));
        decision.add("X-Vyr-Download-Lease", "CL0123");
        const QList<QPair<QByteArray, QByteArray>> expected = {{"X-Vyr-Src-Node", "node-a"},
                                                               {"X-Vyr-Filename", c.encoded},
                                                               {"X-Vyr-Filename-Ascii",
                                                                zhttp::attachmentNameAscii(QString::fromUtf8(c.name))},
                                                               {"X-Vyr-Download-Lease", "CL0123"}};
        EXPECT_EQ(vyrnDrogonResponseHeaders(fileChannelDecisionReply(decision, false)), expected) << c.name;
    }
    // A decision that names no file writes no name.
    FileChannelAuthResult unnamed;
    unnamed.add("X-Vyr-Src-Node", "node-a");
    EXPECT_EQ(vyrnDrogonResponseHeaders(fileChannelDecisionReply(unnamed, false)),
              (QList<QPair<QByteArray, QByteArray>>{{"X-Vyr-Src-Node", "node-a"}}));
}

TEST(Batch11InternalPeer, LoopbackOrTrustedProxyOnly)
{
    // The list as an administrator might write it: one entry padded with spaces, one that is no
    // address and one in IPv6 form. The padded entry must still match, and the unusable one must
    // not spoil the others.
    const QStringList trusted = {QStringLiteral(" 192.0.2.9 "), QStringLiteral("not-an-address"),
                                 QStringLiteral("2001:db8::7")};
    // An IPv4 peer may appear as an IPv6-mapped address when the listener accepts both, so the
    // mapped forms of a loopback and of a listed address must count as the plain ones. An empty or
    // unreadable peer is refused and does not count as local.
    struct Case {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},   {"127.0.0.2", true},        {"::1", true},          {"::ffff:127.0.0.1", true},
        {"192.0.2.9", true},   {"::ffff:192.0.2.9", true}, {"2001:db8::7", true},  {"192.0.2.10", false},
        {"10.0.0.1", false},   {"", false},                {"garbage", false},     {"2001:db8::8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vyrnDrogonIsTrustedInternalPeer(QString::fromLatin1(c.peer), trusted), c.allowed) << c.peer;
    // The same peer that was accepted above is refused once the list is empty, so it was the list
    // that let it in.
    EXPECT_FALSE(vyrnDrogonIsTrustedInternalPeer(QStringLiteral("192.0.2.9"), {}));
}

// Finds an address under which this host can reach itself without being a loopback peer.
// Link-local addresses are passed over, and an empty result tells the caller to skip its test,
// because the check cannot be provoked on such a host.
QString nonLoopbackIPv4()
{
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal())
            return a.toString();
    }
    return {};
}

TEST_F(Batch11RoutesTest, InternalRoutesRefuseAPeerThatIsNotTheProxy)
{
    const QString address = nonLoopbackIPv4();
    if (address.isEmpty())
        GTEST_SKIP() << "no non-loopback IPv4 address on this host";
    QString err;
    // Port 0 lets the system choose a free one. A connection made to the host's own outer address
    // also comes from that address, so the server sees a peer that is not loopback although both
    // ends are the same machine.
    ASSERT_TRUE(app.addListener(QStringLiteral("0.0.0.0"), 0, &err)) << err.toStdString();
    start();
    const std::string host = address.toStdString();
    const std::string rate = rl(hex32('1'));
    addRateLease(rate);
    const std::string rateReport =
        "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: " + rate + "\r\n";
    // The requests are well-formed, so a handler that was reached would answer something other
    // than permission_denied. For the two events this matters most: a 403 for a wrong marker would
    // look the same as a refused peer.
    struct Probe {
        const char* method;
        const char* path;
        std::string headers;
    } probes[] = {
        {"POST", kRateEvent, rateReport},
        {"POST", kDownloadEvent, "X-Vyr-Auth-Transport: nginx-download-completion\r\nX-Vyr-Download-Lease: " +
                                     cl(hex32('2')) + "\r\n"},
        {"GET", kFileChannel, "X-Original-Method: PUT\r\nX-Original-URI: /file-channel/v1/task-upload/C1/T/F/chunk/000000\r\n"},
        {"GET", kNodeTransfer, ""},
        {"GET", "/internal/nginx/v1/errors/file-channel?status=404&err=not_found", "X-Vyr-Response-Format: json\r\n"},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.path);
        const httptest::Response r = send(p.method, p.path, p.headers, {}, host.c_str());
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(errOf(r), "permission_denied") << r.body;
    }
    // The refused report had a valid marker and named a real lease, so the peer check must have
    // come before the release.
    EXPECT_EQ(rateLeaseState(rate), QStringLiteral("active|"));
    // The same requests from loopback reach their handlers.
    EXPECT_EQ(send("POST", kRateEvent, rateReport).status, 204);
    // The identical report sent from loopback releases the lease, which shows that the peer was
    // the only thing wrong before. The reason is "ended" because the report has no completion
    // value.
    EXPECT_EQ(rateLeaseState(rate), QStringLiteral("released|nginx_transfer_ended"));
    EXPECT_EQ(send("GET", "/internal/nginx/v1/errors/file-channel?status=404&err=not_found",
                   "X-Vyr-Response-Format: json\r\n")
                  .status,
              404);
    // The public routes stay open to everybody.
    EXPECT_EQ(send("GET", "/health", "", {}, host.c_str()).status, 200);
}

TEST_F(Batch11RoutesTest, AListedProxyAddressIsTrustedLikeLoopback)
{
    const QString address = nonLoopbackIPv4();
    if (address.isEmpty())
        GTEST_SKIP() << "no non-loopback IPv4 address on this host";
    // Has to be set before start(), which hands the configuration to the registration.
    config.nodeAuth.trustedProxyIps = {address};
    QString err;
    ASSERT_TRUE(app.addListener(QStringLiteral("0.0.0.0"), 0, &err)) << err.toStdString();
    start();
    const std::string host = address.toStdString();
    const std::string rate = rl(hex32('1'));
    addRateLease(rate);
    EXPECT_EQ(send("POST", kRateEvent,
                   "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: " + rate +
                       "\r\nX-Vyr-Request-Completion: OK\r\n",
                   {}, host.c_str())
                  .status,
              204);
    EXPECT_EQ(rateLeaseState(rate), QStringLiteral("released|nginx_transfer_complete"));
    const httptest::Response r =
        send("GET", kFileChannel, "X-Original-Method: PUT\r\nX-Original-URI: /file-channel/v1/task-upload/C1/T/F/chunk/000000\r\n",
             {}, host.c_str());
    // A refused peer would get 403 with permission_denied. Getting as far as the missing
    // credential proves that the request passed the peer check and reached the gate.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("X-Vyr-Error"), "missing_bearer");
}

// ---- Registration, the library and transfer-list routes

TEST_F(Batch11RoutesTest, EveryPathIsRegisteredByItsDeclaredOwnerAndTwiceIsHarmless)
{
    start();
    // The first registration happened in start(). This second one must neither fail nor change an
    // owner, which the loop then verifies for each path.
    registerVyrnDrogonBatch11GateRoutes(config);
    for (const RouteRow& row : kRoutes) {
        SCOPED_TRACE(row.path);
        const VyrnApiDeclaration* declared = findApiDeclaration(row.path);
        // An assertion and not an expectation, because the lines below read through the pointer.
        ASSERT_NE(declared, nullptr);
        EXPECT_STREQ(declared->owner, row.owner);
        // These routes carry no permission name in their declaration and are closed to platform
        // sessions.
        EXPECT_EQ(declared->permission, nullptr);
        EXPECT_FALSE(declared->platformAllowed);
        // A claim returns false when the path is already taken. This is the proof that the route
        // was really registered and not merely declared.
        EXPECT_FALSE(vyrnDrogonClaimRoute(QString::fromUtf8(row.path), QString::fromUtf8(row.owner)))
            << "registered by its declared owner";
    }
}

// For each route the answers are taken in the order in which a request passes the checks: no
// credential gives 401, a session with an unusable body gives 400, and a readable body reaches the
// operation, which answers for itself. Both GET and POST run through all of it, as the routes
// accept either.
TEST_F(Batch11RoutesTest, LibraryAndTransferListRoutesGoThroughTheGateAndTheirBodyRule)
{
    start();
    for (const RouteRow& row : kRoutes) {
        const std::string path = row.path;
        // Leaves out the internal routes, which use the peer check, and the two routes that
        // authenticate a node instead of a user session; those have tests of their own.
        if (path.rfind("/api/", 0) != 0 || path == kMutate || path == kAcknowledge)
            continue;
        SCOPED_TRACE(path);
        // The create route alone takes an empty body as an empty object. The operation then runs
        // and complains about the file name, while the other routes stop at bad_json.
        const bool optionalBody = path.find("create-library-upload-session") != std::string::npos;
        for (const char* method : {"GET", "POST"}) {
            httptest::Response r = send(method, path, "");
            EXPECT_EQ(r.status, 401) << method;
            EXPECT_EQ(errOf(r), "missing_bearer");
            const std::string bearer = "Authorization: Bearer " + token.toStdString() + "\r\n";
            // The array is valid JSON but no object, and is refused by all of these routes,
            // including the one with the optional body.
            for (const std::string& body : {std::string(), std::string("[1]")}) {
                r = send(method, path, bearer, body);
                if (optionalBody && body.empty()) {
                    EXPECT_EQ(r.status, 400) << method << " reaches the operation with {}";
                    EXPECT_EQ(errOf(r), "bad_file_name");
                } else {
                    EXPECT_EQ(r.status, 400) << method << " body " << body;
                    EXPECT_EQ(errOf(r), "bad_json");
                }
            }
            r = send(method, path, bearer, R"({"taskId":"T1","fileId":"F1"})");
            // The transfer-list operations answer for themselves: no such request; not an administrator.
            if (path == "/api/v2/nodes-routing/node-transfer-requests/delete") {
                // A 404 and not a refusal of rights, so the delete operation looks for the request
                // before it answers, while the search below turns the same ordinary user away.
                EXPECT_EQ(r.status, 404);
                EXPECT_EQ(errOf(r), "not_found");
            } else if (path == "/api/v2/nodes-routing/node-transfer-requests/search") {
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(errOf(r), "permission_denied");
            } else {
                // The library session operations read the body themselves.
                const std::map<std::string, std::pair<int, std::string>> answers{
                    {"create-library-upload-session", {400, "bad_file_name"}},
                    {"acknowledge-library-upload", {400, "bad_file_library_ack_request"}},
                    {"resume-library-upload", {409, "resume_file_mismatch"}},
                    {"cancel-library-upload", {404, "file_not_found"}},
                };
                // The table is keyed by the last part of the path, for example
                // "resume-library-upload".
                const auto answer = answers.find(path.substr(path.rfind('/') + 1));
                // A route added to kRoutes without an expected answer stops here instead of
                // reading past the end of the table.
                ASSERT_NE(answer, answers.end());
                EXPECT_EQ(r.status, answer->second.first);
                EXPECT_EQ(errOf(r), answer->second.second);
            }
        }
    }
    // The create route's failure is audited under its action with the operation's own status.
    const std::pair<const char*, const char*> audited[] = {
        {"file.library.upload", "denied|bad_file_name|400|1"},
        {"file.library.upload.cancel", "denied|file_not_found|404|1"},
    };
    // Reads the newest record of each action, since the loop above produced several. The closing
    // "1" of the expected text is the result of the NOT NULL test: the record has a fingerprint
    // for its target even though the operation failed.
    for (const auto& [action, expected] : audited) {
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT status || '|' || error_code || '|' || "
                                  "json_extract(details_json, '$.httpStatus') || '|' || (target_fingerprint IS NOT "
                                  "NULL) FROM audit_event WHERE event_type='user.operation' AND action_key=? "
                                  "ORDER BY id DESC LIMIT 1"),
                   {QString::fromLatin1(action)})
                .toString(),
            QString::fromLatin1(expected))
            << action;
    }
}

// ---- Node-authenticated transfer requests

TEST_F(Batch11RoutesTest, RefusedNodeAuthenticationAnswersItsOwnStatusAndWritesNoAudit)
{
    start();
    // Counts records of every type, because a refused node must leave no trace of any kind.
    const qint64 before = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toLongLong();
    for (const char* path : {kMutate, kAcknowledge}) {
        SCOPED_TRACE(path);
        // Node authentication is off in this configuration.
        httptest::Response r = send("POST", path, "", R"({"corpId":"C1","taskId":"T1"})");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(errOf(r), "node_auth_disabled");
        setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity&, const VyrnConfig&) {
            VyrnNodeAuthResult refused;
            refused.error = QStringLiteral("node_client_certificate_revoked");
            refused.status = 403;
            return refused;
        });
        // The marker is sent along with the request, and the answer still has the authenticator's
        // own status and code.
        r = send("POST", path, "X-Vyr-Auth-Transport: nginx-auth-request\r\n", R"({"corpId":"C1","taskId":"T1"})");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(errOf(r), "node_client_certificate_revoked");
        setNodeAuthenticatorForTesting({});
    }
    // The same status through the proxy's node-transfer sub-request: never mapped.
    const httptest::Response r = send("GET", kNodeTransfer, "X-Vyr-Auth-Transport: nginx-auth-request\r\n");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("X-Vyr-Error"), "node_auth_disabled");
    EXPECT_EQ(r.header("X-Vyr-Status"), "503");
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toLongLong(), before);
}

TEST_F(Batch11RoutesTest, AuthenticatedPeerRequestsAreAuditedAsTheirKindWhateverTheOutcome)
{
    start();
    // Accepts one certificate subject and refuses the others. The subject comes from a header that
    // nginx fills after checking the certificate, so sending that header is all a test needs in
    // order to act as a peer.
    setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity& identity, const VyrnConfig&) {
        VyrnNodeAuthResult accepted;
        accepted.peerNodeId = identity.subject == QLatin1String("CN=node-b") ? QStringLiteral("node-b") : QString();
        if (accepted.peerNodeId.isEmpty()) {
            accepted.error = QStringLiteral("node_client_certificate_not_allowed");
            accepted.status = 401;
        }
        return accepted;
    });
    const std::string peer = "X-Vyr-Node-Client-Subject: CN=node-b\r\nX-Vyr-Node-Client-Verify: SUCCESS\r\n";
    // A required body: empty and array bodies are refused before the operation and not audited.
    for (const std::string& body : {std::string(), std::string("[]")}) {
        const httptest::Response r = send("POST", kAcknowledge, peer, body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errOf(r), "bad_json");
    }
    // The operation never ran for these bodies, and what is recorded is the outcome of an
    // operation, not a request that could not be read.
    EXPECT_EQ(audits(QStringLiteral("xfer.failure")), 0);

    // A request without its source node is refused by the operation itself.
    httptest::Response r = send("POST", kMutate, peer, R"({"corpId":"C1","taskId":"T7","srcUser":"alice","dstAddress":"bob@node-a"})");
    EXPECT_EQ(r.status, 400);
    // The body names no source node. The operation insists on one, whereas the audit record below
    // fills the gap with the authenticated peer and so gives the address as alice@node-b.
    EXPECT_EQ(errOf(r), "bad_xfer_req");
    // All columns are joined into one text. A NULL in any of them would make the whole text NULL,
    // so the comparison also proves that each one was filled.
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT event_type || '|' || severity || '|' || corp_id || '|' || node_id || '|' || "
                              "username || '|' || task_id || '|' || src_node || '|' || dst_node || '|' || "
                              "src_address || '|' || dst_address || '|' || status || '|' || error_code || '|' || "
                              "source_ip || '|' || details_json FROM audit_event ORDER BY id DESC LIMIT 1"))
            .toString(),
        QStringLiteral("xfer.request.failure|warning|C1|node-a|alice|T7|node-b|node-a|alice@node-b|bob@node-a|"
                       "failure|bad_xfer_req|127.0.0.1|"
                       R"({"displayNo":"","existing":false,"peerNodeId":"node-b"})"));

    // A corp id that is not text counts as absent: the acknowledgement itself refuses.
    r = send("GET", kAcknowledge, peer, R"({"corpId":7,"taskId":"T7","status":"F"})");
    // The record below shows the direction turned round: an acknowledgement concerns a transfer
    // this node sent, so this node is the source and the peer the destination. User and source
    // address are NULL and appear as "-". The number given as corp id is dropped, and the record
    // has C1 in its place.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), "bad_xfer_ack");
    EXPECT_EQ(scalar(QStringLiteral("SELECT event_type || '|' || severity || '|' || corp_id || '|' || "
                                    "COALESCE(username, '-') || '|' || src_node || '|' || dst_node || '|' || "
                                    "COALESCE(src_address, '-') || '|' || status || '|' || error_code || '|' || "
                                    "details_json FROM audit_event ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral("xfer.failure|warning|C1|-|node-a|node-b|-|failure|bad_xfer_ack|"
                             R"({"peerNodeId":"node-b","remoteStatus":"F"})"));
}

// An authenticated peer reaches the chunk decision: a grant is an empty 204 with the chunk's place and a rate lease;
// refusals carry the decision's own status and headers, never mapped although the proxy marks its sub-request, and
// nothing is audited.
TEST_F(Batch11RoutesTest, AnAuthenticatedPeerGetsTheChunkDecisionUnmapped)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, stage, status, "
                        "created_at, updated_at) VALUES('T-P', 'C1', ?, 'node-a', 'node-a', 'node-b', 'X', 'F', ?, ?)"),
         {tenantId, now, now});
    const qint64 taskPk = scalar(QStringLiteral("SELECT id FROM task WHERE task_id='T-P'")).toLongLong();
    // Ten bytes in chunks of 4 make three chunks of 4, 4 and 2 bytes. The bitmap 07 has the lowest
    // three bits set, one for each chunk, so the database counts all of them as present.
    exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                        "stage, status, created_at, updated_at) VALUES(?, 'F1', 'a.bin', 10, 4, 3, x'07', 'X', 'F', ?, "
                        "?)"),
         {taskPk, now, now});
    const qint64 filePk = scalar(QStringLiteral("SELECT id FROM task_file WHERE file_id='F1'")).toLongLong();
    exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                        "file_pk, file_size, sha256, status, engine_version, signature_version, "
                        "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                        "VALUES('C1', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
         {tenantId, QString::number(filePk), taskPk, filePk});
    // Chunks 0 and 2 get a file and chunk 1 does not, although its bit is set. The 404 expected
    // for chunk 1 further down therefore comes from the missing file and not from the bitmap. The
    // last chunk gets 2 bytes, the remainder of 10 after two chunks of 4.
    for (int i : {0, 2}) {
        const QString path = taskChunkPath(config, QStringLiteral("node-a"), tenantKey(tenantId), QStringLiteral("T-P"),
                                           QStringLiteral("F1"), i);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(i == 2 ? 2 : 4, 'x'));
    }
    start();
    setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity& identity, const VyrnConfig&) {
        VyrnNodeAuthResult accepted;
        if (identity.verify == QLatin1String("SUCCESS") && identity.subject.startsWith(QLatin1String("CN=node-")))
            accepted.peerNodeId = identity.subject.mid(3);
        if (accepted.peerNodeId.isEmpty()) {
            accepted.error = QStringLiteral("node_client_certificate_not_allowed");
            accepted.status = 401;
        }
        return accepted;
    });
    const qint64 auditsBefore = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toLongLong();
    // The peer is given by the subject, and the chunk by its number, written as in the stored file
    // names: 2 becomes "000002". The lease owner is this very process, which is certain to be
    // alive while the lease is checked.
    auto pull = [&](const std::string& peer, int chunk, const std::string& extra) {
        return send("GET", kNodeTransfer,
                    "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Vyr-Node-Client-Verify: SUCCESS\r\n"
                    "X-Vyr-Node-Client-Subject: CN=" +
                        peer + "\r\nX-Original-Method: GET\r\nX-Original-URI: " +
                        "/file-channel/v1/node-transfer/C1/T-P/F1/chunk/" + chunkIndexName(chunk).toStdString() +
                        "\r\nX-Vyr-Rate-Limit-Owner-Pid: " + std::to_string(QCoreApplication::applicationPid()) +
                        "\r\n" + extra);
    };
    // The peer's statement that it checks its storage before it accepts data. Leaving it out is
    // one of the refusals below.
    const std::string admission = "X-Vyr-Storage-Admission: v1\r\n";

    httptest::Response r = pull("node-b", 2, admission);
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(r.body.empty());
    // The granted place is relative to the data root and starts with a slash. It names the sending
    // node, the tenant's folder, the task, the file and the chunk.
    EXPECT_EQ(r.header("X-Vyr-Xfer-Rel"), "/task/node-a/" + tenantKey(tenantId).toStdString() + "/T-P/F1/chunk/000002");
    EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Bytes-Per-Second"), "0");
    // Unpaced (no byte rule): a lease id all the same, so that the completion report can close it.
    EXPECT_FALSE(r.header("X-Vyr-Rate-Limit-Lease").empty());

    struct Refusal {
        const char* name;
        std::string peer;
        int chunk;
        std::string extra;
        int status;
        std::string err;
    };
    // Each row changes one thing in a request that would otherwise be granted: the peer, the
    // admission header, the chunk or the certificate. The statuses are the decision's own; on the
    // file-channel route a marked request would have had the 404 and the 409 turned into 403.
    const Refusal refusals[] = {
        {"a peer the task was not sent to", "node-c", 0, admission, 403, "forbidden"},
        {"a peer without storage admission", "node-b", 0, "", 409, "peer_storage_admission_unsupported"},
        {"a chunk not stored", "node-b", 1, admission, 404, "not_found"},
        {"a refused certificate", "other", 0, admission, 401, "node_client_certificate_not_allowed"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        r = pull(c.peer, c.chunk, c.extra);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(errOf(r), c.err);
        EXPECT_EQ(r.header("X-Vyr-Error"), c.err);
        EXPECT_EQ(r.header("X-Vyr-Status"), std::to_string(c.status));
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        // A refusal must not tell where the chunk lies.
        EXPECT_TRUE(r.header("X-Vyr-Xfer-Rel").empty());
    }

    // A rate deferral keeps its wait headers and its 429.
    setXferChunkLeaseHookForTesting([](const QString&, const QString&, qint64, const QString&, qint64, QString*,
                                       qint64*, QString* err, qint64* waitMs, QString* reason) {
        *err = QStringLiteral("policy_rate_limited");
        *waitMs = 2500;
        *reason = QStringLiteral("node schedule");
        // False tells the decision that no lease was given, and the values written above it say
        // why and for how long.
        return false;
    });
    r = pull("node-b", 0, admission);
    // TearDown() clears the node authenticator but not this hook, so it is taken out straight
    // after the one request that needs it.
    setXferChunkLeaseHookForTesting({});
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.header("X-Vyr-Error"), "policy_rate_limited");
    // Retry-After counts whole seconds and is rounded up: 2500 ms becomes 3, since 2 would send
    // the peer back too early. The exact wait is kept in the header measured in milliseconds.
    EXPECT_EQ(r.header("Retry-After"), "3");
    EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Retry-After-Ms"), "2500");
    EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Reason"), "node schedule");
    // Neither the grant nor any of the refusals wrote a record. A transfer asks once for every
    // chunk, so records here would grow with the size of the file.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toLongLong(), auditsBefore);
}

// The records of successful operations (the transfer service does not answer yet, so they are built directly).
TEST_F(Batch11RoutesTest, TransferAuditRecordsOfSuccessfulOperations)
{
    // One body serves both kinds of record. It holds more members than an acknowledgement uses, so
    // the later checks can show which of them are left out.
    const QJsonObject body{{"corpId", "C9"}, {"taskId", "T7"}, {"srcUser", "alice"}, {"srcNode", "node-s"},
                           {"dstAddress", "bob@node-a"}, {"status", "F"}};
    AuditEvent e = batch11TransferAuditEvent(config, Batch11XferAuditRequest, QStringLiteral("node-b"),
                                             QStringLiteral("10.1.1.1"), body,
                                             QJsonObject{{"displayNo", "D-0001"}, {"existing", true}}, QString());
    EXPECT_EQ(e.eventType, QStringLiteral("xfer.request"));
    EXPECT_EQ(e.severity, QStringLiteral("info"));
    EXPECT_EQ(e.status, QStringLiteral("success"));
    // The body's source node wins over the authenticated peer, who may be passing on a request
    // from elsewhere. The peer stays visible in the details as peerNodeId.
    EXPECT_EQ(e.srcNode, QStringLiteral("node-s"));
    EXPECT_EQ(e.srcAddress, QStringLiteral("alice@node-s"));
    EXPECT_EQ(e.sourceIp, QStringLiteral("10.1.1.1"));
    EXPECT_EQ(e.details, (QJsonObject{{"peerNodeId", "node-b"}, {"displayNo", "D-0001"}, {"existing", true}}));
    // A node has no user or tenant session behind it, so both ids stay 0.
    EXPECT_EQ(e.userId, 0);
    EXPECT_EQ(e.tenantId, 0);

    // Values that are not JSON strings (or booleans, for "existing") count as absent.
    e = batch11TransferAuditEvent(config, Batch11XferAuditRequest, QStringLiteral("node-b"), QString(),
                                  QJsonObject{{"corpId", 5}, {"srcUser", QJsonValue()}, {"srcNode", true}},
                                  QJsonObject{{"displayNo", 12}, {"existing", "true"}}, QString());
    EXPECT_EQ(e.corpId, QStringLiteral("C1"));
    EXPECT_EQ(e.srcNode, QStringLiteral("node-b"));
    // With no usable user name, the part before the "@" is empty and the node part falls back to
    // the peer.
    EXPECT_EQ(e.srcAddress, QStringLiteral("@node-b"));
    EXPECT_EQ(e.details, (QJsonObject{{"peerNodeId", "node-b"}, {"displayNo", ""}, {"existing", false}}));

    e = batch11TransferAuditEvent(config, Batch11XferAuditAcknowledgement, QStringLiteral("node-b"), QString(), body,
                                  QJsonObject{{"taskId", "T7"}, {"existing", true}}, QString());
    EXPECT_EQ(e.eventType, QStringLiteral("xfer.ack"));
    // The body says node-s, yet the record names this node: for an acknowledgement the source is
    // known and is not taken from what the peer sends.
    EXPECT_EQ(e.srcNode, QStringLiteral("node-a"));
    EXPECT_EQ(e.dstNode, QStringLiteral("node-b"));
    // The body does have a source user and a destination address. An acknowledgement ignores them,
    // so the peer cannot write names into this kind of record.
    EXPECT_TRUE(e.username.isEmpty());
    EXPECT_TRUE(e.srcAddress.isEmpty());
    EXPECT_TRUE(e.dstAddress.isEmpty());
    // The result has no status, so the details have no taskStatus member at all. The next call
    // gives one and gets it back under that name.
    EXPECT_EQ(e.details, (QJsonObject{{"peerNodeId", "node-b"}, {"remoteStatus", "F"}}));
    e = batch11TransferAuditEvent(config, Batch11XferAuditAcknowledgement, QStringLiteral("node-b"), QString(), body,
                                  QJsonObject{{"status", "F"}}, QString());
    EXPECT_EQ(e.details.value("taskStatus").toString(), QStringLiteral("F"));
}

}  // namespace

// A download refused as "not ready yet" says which cause applies and whether asking again helps: in X-Vyr-Error and
// X-Vyr-Retryable always, in a JSON body when the client asks for JSON; a browser keeps the page.
TEST_F(Batch11RoutesTest, DownloadRefusalsNameTheirNotReadyCause)
{
    start();
    struct Case {
        const char* err;
        const char* cause;  // "" for a refusal outside the not-ready causes
        const char* retryable;
    };
    // The same code can stand for different causes: state_conflict alone means that approval is
    // still awaited, and with the detail task_closed that waiting is useless. Both virus codes
    // lead to a single cause, which is not retryable.
    const Case cases[] = {
        {"state_conflict", "awaiting_approval", "true"},
        {"decrypt_pending", "plain_copy_preparing", "true"},
        {"file_not_ready", "plain_copy_unavailable", "true"},
        {"virus_scan_blocked", "virus_blocked", "false"},
        {"virus_signature_detected", "virus_blocked", "false"},
        // Cancelled, failed or refused: the decision's code stays, its detail says asking again never helps.
        {"state_conflict:task_closed", "task_closed", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const std::string cause = c.cause;
        // Takes the part before the colon. Without a colon find() gives npos, and substr() then
        // returns the whole text.
        const std::string code = std::string(c.err).substr(0, std::string(c.err).find(':'));
        // The form expected in the header: the code, a colon and the cause, for example
        // "decrypt_pending:plain_copy_preparing". For state_conflict:task_closed this gives back
        // exactly what was sent.
        const std::string named = cause.empty() ? std::string(c.err) : code + ":" + cause;
        const std::string refusal = std::string("X-Vyr-Status: 409\r\nX-Vyr-Error: ") + c.err + "\r\n";

        const httptest::Response json = send("GET", kErrorBridge, refusal + "Accept: application/json\r\n");
        EXPECT_EQ(json.status, 409);
        EXPECT_EQ(json.header("X-Vyr-Error"), named);
        EXPECT_EQ(json.header("X-Vyr-Retryable"), c.retryable);
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(json.body)).object();
        EXPECT_EQ(body.value("err").toString().toStdString(), named);
        EXPECT_EQ(body.value("code").toString().toStdString(), code);
        EXPECT_EQ(body.value("cause").toString().toStdString(), cause);
        EXPECT_EQ(body.value("retryable").toBool(), std::string(c.retryable) == "true");
        EXPECT_FALSE(body.value("message").toString().isEmpty());

        // task-extract/download refuses a share's file the same way: its err as it was, the same cause, the same
        // retryable and message.
        const VyrnHttpResponse share = shareDownloadRefusal(QString::fromLatin1(c.err), 409);
        const QJsonObject shared = QJsonDocument::fromJson(share.body).object();
        EXPECT_EQ(share.status, 409);
        // The share's body keeps the err it was given while its header has the named form. In the
        // bridge's answer above, header and body both have the named form.
        EXPECT_EQ(shared.value("err").toString().toStdString(), c.err);
        EXPECT_EQ(shared.value("cause"), body.value("cause"));
        EXPECT_EQ(shared.value("retryable"), body.value("retryable"));
        EXPECT_EQ(shared.value("message"), body.value("message"));
        EXPECT_EQ(share.headers.value("X-Vyr-Error").toStdString(), named);

        const httptest::Response page =
            send("GET", kErrorBridge, refusal + "Accept: text/html,application/xhtml+xml,application/json\r\n");
        EXPECT_EQ(page.status, 409);
        // This Accept header also lists application/json, so JSON being acceptable is not enough:
        // a client that takes HTML gets the page.
        EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos) << "browsers keep the page";
        EXPECT_EQ(page.header("X-Vyr-Error"), named);

        // The front's word on the form wins over the Accept header it read it from.
        const httptest::Response told = send(
            "GET", kErrorBridge, refusal + "X-Vyr-Response-Format: download-json\r\nAccept: text/html\r\n");
        EXPECT_EQ(told.status, 409);
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(told.body)).object().value("cause").toString()
                      .toStdString(),
                  cause);
        EXPECT_EQ(told.header("X-Vyr-Retryable"), c.retryable);
        const httptest::Response toldPage =
            send("GET", kErrorBridge, refusal + "X-Vyr-Response-Format: page\r\nAccept: application/json\r\n");
        // The reverse of the case before: the client asks for JSON, the front says page, and the
        // page is sent.
        EXPECT_NE(toldPage.body.find("<!doctype html>"), std::string::npos);
        EXPECT_EQ(toldPage.header("X-Vyr-Error"), named);
    }
    // A share refusal that is no cause of these stays the plain envelope.
    EXPECT_EQ(QJsonDocument::fromJson(shareDownloadRefusal(QStringLiteral("policy_expired"), 403).body).object(),
              (QJsonObject{{"err", "policy_expired"}}));
}

// A database volume with less free space than the floor is reported as unable to write before any write meets the
// refusal; the route's fixed members stay.
TEST(Batch11LivenessBody, ADatabaseVolumeBelowTheFloorIsNotWritable)
{
    resetDatabaseWriteStateForTesting();
    // The free space is measured on the volume of this folder. The first body below expects enough
    // room there for the normal floor.
    setDatabaseStorageRoot(QDir::tempPath());
    const QJsonObject roomy = vyrnDrogonLivenessBody();
    EXPECT_EQ(roomy.value("status").toString(), QStringLiteral("ok"));
    EXPECT_FALSE(roomy.contains("writable"));

    // No real volume has this much free: the folder counts as below the floor.
    setDatabaseFreeFloorForTesting(std::numeric_limits<qint64>::max());
    const QJsonObject full = vyrnDrogonLivenessBody();
    // The process is alive although it cannot write, so the status stays "ok". A monitor that
    // restarts on a bad status must not do so for a full disk; that is told by the separate
    // member.
    EXPECT_EQ(full.value("status").toString(), QStringLiteral("ok"));
    EXPECT_EQ(full.value("protocol").toString(), QStringLiteral("vyr-liveness-v2"));
    EXPECT_EQ(full.value("writable"), QJsonValue(false));
    const QJsonObject blocked = full.value("storageBlocked").toObject();
    EXPECT_EQ(blocked.value("code").toString(), QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(blocked.value("volumeRole").toString(), QStringLiteral("database"));
    EXPECT_GE(blocked.value("availableBytes").toInteger(), 0);
    EXPECT_GT(blocked.value("since").toInteger(), 0);
    // The header lets a caller that does not read the body see the same thing.
    EXPECT_EQ(vyrnDrogonLivenessResponse(true).header("X-Vyr-Storage-Writable"), QByteArray("false"));
    // Measuring it blocked nothing: writes still find the volume as they find it.
    EXPECT_FALSE(databaseWriteBlock());
    // Takes the forced floor away again for the tests that follow, and the next line confirms that
    // the member has gone.
    resetDatabaseWriteStateForTesting();
    EXPECT_FALSE(vyrnDrogonLivenessBody().contains("writable"));
}

// Every other download refusal names its code (never a server path) in X-Vyr-Error, whatever the client accepts; a
// client that asks for JSON and not HTML gets the error envelope, a storage refusal with the same storage members the
// upload bridge answers; anyone else gets the page, unchanged.
TEST_F(Batch11RoutesTest, EveryDownloadRefusalNamesItsCodeAndAnswersJsonClientsInJson)
{
    start();
    const std::string storage =
        "X-Vyr-Storage-Volume-Role: database\r\nX-Vyr-Storage-Required-Bytes: 4096\r\n"
        "X-Vyr-Storage-Available-Bytes: 12\r\nX-Vyr-Storage-Retryable: true\r\n";
    struct Refusal {
        int status;
        const char* err;    // as the auth sub-request gave it; "" for none
        const char* shown;  // X-Vyr-Error and the envelope's err
        const char* code;   // the envelope's code; "" when the plain envelope has none
        bool storage;
    };
    // The rows with a path behind the colon expect only the code to be shown. The rate row keeps
    // its detail in the header because 1500 is a waiting time and not a path. A missing error
    // falls back to "forbidden".
    const Refusal refusals[] = {
        {401, "unauthenticated", "unauthenticated", "", false},
        {403, "", "forbidden", "", false},
        {403, "permission_denied:/srv/zulvas/data/C1/f.bin", "permission_denied", "", false},
        {404, "not_found", "not_found", "", false},
        {409, "task_cancelled", "task_cancelled", "", false},
        {429, "rate_limited:1500", "rate_limited:1500", "rate_limited", false},
        {507, "storage_metadata_unavailable", "storage_metadata_unavailable", "storage_metadata_unavailable", true},
        {507, "download_preparation_storage_insufficient:/srv/zulvas/prep/x", "download_preparation_storage_insufficient",
         "download_preparation_storage_insufficient", true},
    };
    struct AcceptForm {
        const char* header;  // "" sends none
        bool json;
    };
    const AcceptForm accepts[] = {
        {"application/json", true},
        {"application/json, text/plain;q=0.5", true},
        {"text/html,application/xhtml+xml,application/json;q=0.9", false},
        {"*/*", false},
        {"", false},
    };
    for (const Refusal& r : refusals) {
        // The error line is left out when the case has none, and the storage lines are added for
        // storage refusals alone, as the auth sub-request would have given them.
        const std::string refusal = "X-Vyr-Status: " + std::to_string(r.status) + "\r\n" +
                                    (*r.err ? std::string("X-Vyr-Error: ") + r.err + "\r\n" : std::string()) +
                                    (r.storage ? storage : std::string());
        // What the upload bridge answers for the same refusal.
        const httptest::Response upload = send("GET", kErrorBridge, refusal + "X-Vyr-Response-Format: json\r\n");
        const QJsonObject uploadBody = QJsonDocument::fromJson(QByteArray::fromStdString(upload.body)).object();
        EXPECT_EQ(upload.header("X-Vyr-Error"), r.shown) << r.err;
        for (const AcceptForm& a : accepts) {
            SCOPED_TRACE(std::string(r.err) + " Accept: " + a.header);
            const httptest::Response got =
                send("GET", kErrorBridge, refusal + (*a.header ? std::string("Accept: ") + a.header + "\r\n" : ""));
            EXPECT_EQ(got.status, r.status);
            EXPECT_EQ(got.header("X-Vyr-Error"), r.shown);
            EXPECT_EQ(got.body.find("/srv/"), std::string::npos) << got.body;
            if (!a.json) {
                EXPECT_EQ(got.header("Content-Type").rfind("text/html", 0), 0u);
                EXPECT_NE(got.body.find("<!doctype html>"), std::string::npos);
                // The checks below read a JSON body, which the page does not have.
                continue;
            }
            EXPECT_EQ(got.header("Content-Type").rfind("application/json", 0), 0u);
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(got.body)).object();
            // Equality with the upload bridge covers every member, including ones this test does
            // not name. The checks after it fix the values themselves, so that both bridges cannot
            // be wrong together unnoticed.
            EXPECT_EQ(body, uploadBody);
            // Where an envelope has a code, err repeats that code without its detail: the header
            // says "rate_limited:1500" and the body "rate_limited". The plain envelope has no code
            // and puts the shown text in err.
            EXPECT_EQ(body.value("err").toString().toStdString(), *r.code ? r.code : r.shown);
            EXPECT_EQ(body.value("code").toString().toStdString(), r.code);
            if (r.storage) {
                EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("database"));
                EXPECT_EQ(body.value("requiredBytes").toInteger(), 4096);
                EXPECT_EQ(body.value("availableBytes").toInteger(), 12);
                EXPECT_TRUE(body.value("retryable").toBool());
                EXPECT_FALSE(body.value("message").toString().isEmpty());
            }
            if (r.status == 429) {
                // The number behind the colon, given as a member of its own so that the client
                // need not take the code apart.
                EXPECT_EQ(body.value("retryAfterMs").toInteger(), 1500);
            }
        }
    }

    // A code from the query string is decoded: its control characters go, so that the header still names it and
    // never starts a header of its own.
    const httptest::Response split =
        send("GET", std::string(kErrorBridge) + "?status=403&err=forbidden%0D%0AX-Injected:%201", "");
    EXPECT_EQ(split.status, 403);
    // An absent header reads as empty here, so the text after the line break did not become a
    // header.
    EXPECT_EQ(split.header("X-Injected"), "");
    // The two control characters are removed and the pieces on either side close up, while the
    // encoded space is kept. The whole value stays on one header line.
    EXPECT_EQ(split.header("X-Vyr-Error"), "forbiddenX-Injected: 1");
}
