// Inbound node authentication and the managed peer state, against real certificates of a test authority.
#include "core/vyrn_config.h"
#include "support/test_pki.h"
#include "xfer/vyrn_node_auth.h"
#include "xfer/vyrn_node_channel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

using zulvas_test::TestPki;
using zulvas_test::writeBytes;

namespace {

// node-b is this node (its certificate is the one the front proxy presents); node-a and node-c are peers.
struct Pki {
    // Declared before pki so that it is destroyed after it: members go in reverse order, and a
    // QTemporaryDir deletes its directory when destroyed.
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    // Empty means that every certificate was issued. A constructor cannot use the ASSERT macros,
    // so the error is kept here and SetUp reports it in each test.
    QString failure;

    // The conditions are joined by ||, so the first step that fails ends the chain and error() is
    // read right after it. The certificates carry their own name as file name, subject name and
    // DNS entry.
    Pki()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        if (!pki->ok() ||
            !pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                        TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b"), QStringLiteral("node-b"), {QStringLiteral("DNS:node-b")},
                        TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-c"), QStringLiteral("node-c"), {QStringLiteral("DNS:node-c")},
                        TestPki::Key::Ec))
            failure = pki->error();
    }
};

// A function-local static is built at the first call and then shared by the tests of the process,
// so the keys are generated once. Tests must treat it as read-only; anything they change belongs
// in the fixture's own directory or configuration.
Pki& sharedPki()
{
    static Pki pki;
    return pki;
}

// Turns plain hex into the notation with colons, two digits at a time: "ab12ef" becomes
// "AB:12:EF". An empty input gives an empty output, and the hex is expected to have an even
// length.
QString colonUpper(const QString& hex)
{
    QString out;
    for (int i = 0; i < hex.size(); i += 2) {
        // The separator goes before every pair except the one at index 0, so the result has no
        // colon at either end.
        if (i)
            out += QLatin1Char(':');
        out += hex.mid(i, 2).toUpper();
    }
    return out;
}

// SetUp builds a configuration and an identity that together are accepted as node-a. Each test
// then changes as little as it can, so a different answer can be put down to that change.
class NodeAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a broken authority shows
        // up as its own error text and not as a series of wrong authentication answers.
        ASSERT_TRUE(sharedPki().failure.isEmpty()) << sharedPki().failure.toStdString();
        ASSERT_TRUE(dir.isValid());
        TestPki& pki = *sharedPki().pki;
        nodeAuth.mode = QStringLiteral("mtls");
        nodeAuth.trustedCaPath = pki.certPath(QStringLiteral("ca"));
        // This node's own certificate. Its SHA-256 is what identity.tlsPeerFingerprint has to
        // match further down, because the front proxy presents the same certificate.
        nodeAuth.clientCertificatePath = pki.certPath(QStringLiteral("node-b"));
        nodeAuth.trustedProxyIps = {QStringLiteral("not-an-address"), QStringLiteral(" 127.0.0.1 ")};
        nodeAuth.allowedPeers = {QStringLiteral("node-a")};
        // Maps node id to certificate subject. node-c is mapped here but absent from allowedPeers,
        // which lets a test tell "known but not allowed" (403) from "unknown subject" (401). The
        // blanks around node-a's subject must not matter.
        nodeAuth.peerCertificateSubjects = {{QStringLiteral("node-a"), QStringLiteral(" CN=node-a ")},
                                            {QStringLiteral("node-c"), QStringLiteral("CN=node-c")}};
        // Only the path is set; no file exists until a test writes one. Tests of the configuration
        // source therefore run without any state file.
        nodeAuth.peerStatePath = dir.path() + QStringLiteral("/peers.json");

        // These three fields are what the front proxy forwards about the client, node-a, while the
        // TLS fingerprint and address below describe the proxy's own connection to this node.
        identity.subject = QStringLiteral("CN=node-a");
        identity.verify = QStringLiteral("SUCCESS");
        identity.fingerprint = pki.sha1(QStringLiteral("node-a"));
        // As the HTTP layer reports it: upper-case pairs joined by ':'.
        identity.tlsPeerFingerprint = colonUpper(pki.sha256(QStringLiteral("node-b")));
        identity.peerAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    }

    static TestPki& pki() { return *sharedPki().pki; }

    // Builds one state entry. The node id and the certificate are separate parameters so that an
    // entry can tie a node to another node's certificate. The SHA-1 is written in upper case with
    // colons and the SHA-256 as the authority helper returns it, so readers meet two notations in
    // one entry.
    QJsonObject peerJson(const QString& node, const QString& cert) const
    {
        return QJsonObject{{"nodeId", node},
                           {"subject", QStringLiteral("CN=") + cert},
                           {"fingerprintSha1", colonUpper(pki().sha1(cert))},
                           {"fingerprintSha256", pki().sha256(cert)},
                           {"transitionRole", "current"}};
    }

    // The schema is a QJsonValue so that a test can pass another version than 1. The ASSERT leaves
    // only this helper, not the calling test, when the write fails.
    void writeState(const QJsonArray& peers, const QJsonValue& schema = 1)
    {
        const QJsonObject root{{"schema", schema}, {"updatedAt", 1700000000}, {"peers", peers}};
        ASSERT_TRUE(writeBytes(nodeAuth.peerStatePath, QJsonDocument(root).toJson()));
    }

    // A directory of its own for each test, so a state file written by one test is never found by
    // the next.
    QTemporaryDir dir;
    NodeAuthConfig nodeAuth;
    VyrnNodeClientIdentity identity;
};

// One row: change alters the accepted baseline, then status and error give the expected answer.
struct AuthCase {
    const char* name;
    // A function rather than ready values, because the table is built at program start while the
    // certificates come into being only at the first use of sharedPki().
    std::function<void(NodeAuthConfig&, VyrnNodeClientIdentity&, TestPki&)> change;
    int status;
    const char* error;  // empty: accepted as node-a
};

class AuthenticateTable : public NodeAuthTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthenticateTable, DecidesInOrder)
{
    const AuthCase& c = GetParam();
    // Runs after SetUp, so it always starts from the accepted baseline and not from what an
    // earlier row left.
    c.change(nodeAuth, identity, pki());
    const VyrnNodeAuthResult result = authenticateNodeRequest(nodeAuth, identity);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.toStdString(), c.error);
    // A refusal must not name a peer: the node id is expected to be empty whenever an error is
    // set. The std::string is needed because c.error is a char pointer, which has to be compared
    // by content.
    EXPECT_EQ(result.peerNodeId.toStdString(), std::string(c.error).empty() ? "node-a" : "");
}

using N = NodeAuthConfig;
using I = VyrnNodeClientIdentity;

// The rows pin down not only each refusal but which one wins when several would apply. For
// example, an identity with no headers at all gives node_proxy_not_trusted from a foreign address,
// but node_auth_disabled when the mode is off.
const AuthCase kAuthCases[] = {
    {"peer_through_the_front", [](N&, I&, TestPki&) {}, 200, ""},
    {"verify_in_lower_case", [](N&, I& i, TestPki&) { i.verify = QStringLiteral("success"); }, 200, ""},
    {"subject_with_blanks", [](N&, I& i, TestPki&) { i.subject = QStringLiteral("  CN=node-a "); }, 200, ""},
    {"v4_mapped_proxy_address",
     [](N&, I& i, TestPki&) { i.peerAddress = QHostAddress(QStringLiteral("::ffff:127.0.0.1")); }, 200, ""},
    {"mapped_subject_not_allowed", [](N&, I& i, TestPki& p) {
         // Subject and SHA-1 both move to node-c, so the identity is consistent in itself and the
         // only reason left for a refusal is that node-c is not in allowedPeers.
         i.subject = QStringLiteral("CN=node-c");
         i.fingerprint = p.sha1(QStringLiteral("node-c"));
     }, 403, "node_peer_not_allowed"},
    {"unmapped_subject", [](N&, I& i, TestPki&) { i.subject = QStringLiteral("CN=node-x"); }, 401,
     "node_client_certificate_not_allowed"},
    {"subject_in_other_case", [](N&, I& i, TestPki&) { i.subject = QStringLiteral("CN=NODE-A"); }, 401,
     "node_client_certificate_not_allowed"},
    {"peer_certificate_on_the_listener",
     [](N&, I& i, TestPki& p) { i.tlsPeerFingerprint = p.sha256(QStringLiteral("node-a")); }, 403,
     "node_proxy_tls_certificate_mismatch"},
    {"own_certificate_unreadable",
     [](N& n, I&, TestPki&) { n.clientCertificatePath = QStringLiteral("/nonexistent/node-b.pem"); }, 403,
     "node_proxy_tls_certificate_mismatch"},
    {"plain_listener", [](N&, I& i, TestPki&) { i.tlsPeerFingerprint = QStringLiteral(" : "); }, 403,
     "node_proxy_tls_certificate_required"},
    {"untrusted_source_before_any_header", [](N&, I& i, TestPki&) {
         i = VyrnNodeClientIdentity();
         i.peerAddress = QHostAddress(QStringLiteral("127.0.0.5"));
     }, 403, "node_proxy_not_trusted"},
    {"verify_failed", [](N&, I& i, TestPki&) { i.verify = QStringLiteral("FAILED:unable to verify"); }, 401,
     "node_client_certificate_not_verified"},
    {"verify_missing", [](N&, I& i, TestPki&) { i.verify.clear(); }, 401, "node_client_certificate_not_verified"},
    {"empty_subject", [](N&, I& i, TestPki&) { i.subject.clear(); }, 401, "missing_node_client_certificate_subject"},
    {"revoked_forwarded_sha1_upper_case_with_colons", [](N& n, I& i, TestPki& p) {
         // The list holds the plain form and the header the form with colons; the next row swaps
         // the two. Both sides have to be normalised before they are compared.
         n.revokedPeerFingerprints = {p.sha1(QStringLiteral("node-a"))};
         i.fingerprint = colonUpper(p.sha1(QStringLiteral("node-a")));
     }, 403, "node_client_certificate_revoked"},
    {"revoked_list_entry_with_colons",
     [](N& n, I&, TestPki& p) { n.revokedPeerFingerprints = {colonUpper(p.sha1(QStringLiteral("node-a")))}; }, 403,
     "node_client_certificate_revoked"},
    {"mode_disabled_whatever_the_headers", [](N& n, I& i, TestPki&) {
         // The identity is emptied to show that a disabled mode answers 503 before looking at the
         // caller at all.
         n.mode = QStringLiteral("disabled");
         i = VyrnNodeClientIdentity();
     }, 503, "node_auth_disabled"},
    {"mode_in_other_case", [](N& n, I&, TestPki&) { n.mode = QStringLiteral("MTLS"); }, 500, "bad_node_auth_mode"},
    {"no_trusted_authority", [](N& n, I&, TestPki&) { n.trustedCaPath.clear(); }, 503, "node_mtls_not_configured"},
    {"no_trusted_proxy", [](N& n, I&, TestPki&) { n.trustedProxyIps.clear(); }, 503, "node_mtls_not_configured"},
    {"configuration_without_allowed_peers", [](N& n, I&, TestPki&) { n.allowedPeers.clear(); }, 503,
     "node_mtls_not_configured"},
    {"configuration_without_subjects", [](N& n, I&, TestPki&) { n.peerCertificateSubjects.clear(); }, 503,
     "node_mtls_not_configured"},
    // The proxy also forwards the certificate itself: it must be the one the fingerprint names, and the revoked
    // list then covers its SHA-256 form too.
    {"forwarded_certificate_matches",
     [](N&, I& i, TestPki& p) { i.certificate = p.certPem(QStringLiteral("node-a")).toPercentEncoding(); }, 200,
     ""},
    {"forwarded_certificate_of_another_peer",
     [](N&, I& i, TestPki& p) { i.certificate = p.certPem(QStringLiteral("node-c")).toPercentEncoding(); }, 401,
     "node_client_certificate_not_verified"},
    {"forwarded_certificate_unreadable", [](N&, I& i, TestPki&) { i.certificate = "-----BEGIN%20CERTIFICATE"; }, 401,
     "node_client_certificate_not_verified"},
    {"revoked_by_sha256_with_forwarded_certificate", [](N& n, I& i, TestPki& p) {
         // Only the SHA-256 is listed, while identity.fingerprint carries the SHA-1. The match can
         // come only from hashing the forwarded certificate.
         n.revokedPeerFingerprints = {colonUpper(p.sha256(QStringLiteral("node-a")))};
         // Percent-encoding turns the line breaks of the PEM text into %0A, so the certificate
         // fits into a single header value.
         i.certificate = p.certPem(QStringLiteral("node-a")).toPercentEncoding();
     }, 403, "node_client_certificate_revoked"},
    {"revoked_by_sha1_with_forwarded_certificate", [](N& n, I& i, TestPki& p) {
         // The counterpart of the row above: forwarding the certificate adds the SHA-256
         // comparison and must not replace the one by SHA-1.
         n.revokedPeerFingerprints = {p.sha1(QStringLiteral("node-a"))};
         i.certificate = p.certPem(QStringLiteral("node-a")).toPercentEncoding();
     }, 403, "node_client_certificate_revoked"},
};

// The row name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and requires the names to be unique, so new rows have to keep to that.
INSTANTIATE_TEST_SUITE_P(Rows, AuthenticateTable, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

// Asks twice with the same revoked list and changes only whether the certificate is forwarded.
// This records a limit that operators of the list depend on: a SHA-256 entry has an effect only if
// the proxy passes the certificate on.
TEST_F(NodeAuthTest, WithoutTheForwardedCertificateOnlyTheSha1IsComparedWithTheRevokedList)
{
    nodeAuth.revokedPeerFingerprints = {pki().sha256(QStringLiteral("node-a"))};
    // Accepted although node-a's SHA-256 is listed, since the request brings only a SHA-1 and
    // neither hash can be derived from the other.
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).peerNodeId, QStringLiteral("node-a"));
    identity.certificate = pki().certPem(QStringLiteral("node-a")).toPercentEncoding();
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).error, QStringLiteral("node_client_certificate_revoked"));
}

// Covers the overload that takes the whole VyrnConfig and the channel method. Both must give the
// same answer as the overload on NodeAuthConfig that the tables use.
TEST_F(NodeAuthTest, TheRouteEntryPointUsesTheConfigurationAndTheTestSeam)
{
    VyrnConfig config;
    config.nodeAuth = nodeAuth;
    EXPECT_EQ(authenticateNodeRequest(identity, config).peerNodeId, QStringLiteral("node-a"));
    EXPECT_EQ(VyrnNodeChannel(config).authenticateNodeRequest(identity).peerNodeId, QStringLiteral("node-a"));
    // The replacement is process-wide, not tied to this config. Status 418 occurs in none of the
    // tables, so seeing it proves that the replacement answered.
    setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity&, const VyrnConfig&) {
        VyrnNodeAuthResult r;
        r.error = QStringLiteral("seam");
        r.status = 418;
        return r;
    });
    EXPECT_EQ(authenticateNodeRequest(identity, config).status, 418);
    // An empty function restores the real check. Without this, later tests of the same process
    // would get the 418 too. The lines in between use EXPECT, which does not return early, so the
    // reset is always reached.
    setNodeAuthenticatorForTesting({});
    EXPECT_EQ(authenticateNodeRequest(identity, config).status, 200);
}

// Managed source: the node id comes from the state file by subject and SHA-1, and the configuration lists play no
// part.
TEST_F(NodeAuthTest, ManagedStateFindsThePeerBySubjectAndSha1)
{
    nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    // With the configuration source, either of these empty lists alone gives
    // node_mtls_not_configured, as the table above shows. Success here means that the managed
    // source does not consult them.
    nodeAuth.allowedPeers.clear();
    nodeAuth.peerCertificateSubjects.clear();
    // node-a is put second, so the search has to go past an entry that does not match.
    writeState({peerJson(QStringLiteral("node-c"), QStringLiteral("node-c")),
                peerJson(QStringLiteral("node-a"), QStringLiteral("node-a"))});
    VyrnNodeAuthResult r = authenticateNodeRequest(nodeAuth, identity);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.peerNodeId, QStringLiteral("node-a"));

    // The right subject with the SHA-1 of another certificate.
    identity.fingerprint = pki().sha1(QStringLiteral("node-c"));
    r = authenticateNodeRequest(nodeAuth, identity);
    // The subject belongs to the node-a entry and the SHA-1 to the node-c entry. One single entry
    // must match in both, so the request is refused although each value occurs in the file.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error, QStringLiteral("node_client_certificate_not_allowed"));
}

// Two refusals are kept apart, both with status 503: "unavailable" when there is no file to read
// and "invalid" when there is one whose content is not accepted. The configuration lists from
// SetUp are still filled, so the test also shows that there is no fallback to them.
TEST_F(NodeAuthTest, ManagedStateThatCannotBeReadRefusesEveryRequestUntilRepaired)
{
    nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    VyrnNodeAuthResult r = authenticateNodeRequest(nodeAuth, identity);  // no file yet
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error, QStringLiteral("node_mtls_peer_state_unavailable"));

    // The entry itself is good; only the schema number 2 makes the file invalid.
    writeState({peerJson(QStringLiteral("node-a"), QStringLiteral("node-a"))}, 2);
    r = authenticateNodeRequest(nodeAuth, identity);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error, QStringLiteral("node_mtls_peer_state_invalid"));

    // Repaired while "running": the next request reads it.
    writeState({peerJson(QStringLiteral("node-a"), QStringLiteral("node-a"))});
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).peerNodeId, QStringLiteral("node-a"));
}

// One state file as raw text rather than a JSON object, so that rows can hold text that is not
// JSON, wrong types and fingerprints of the wrong length.
struct StateCase {
    const char* name;
    QByteArray body;  // with %SHA1 and %SHA256 replaced by node-a's fingerprints
    const char* error;
};

class ManagedStateFormat : public NodeAuthTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ManagedStateFormat, IsCheckedAsAWhole)
{
    // A copy, because the parameter is constant and the placeholders are replaced in place.
    QByteArray body = GetParam().body;
    // The order of the two replacements does not matter, since neither placeholder is contained in
    // the other: they differ at the digit after "%SHA".
    body.replace("%SHA1", colonUpper(pki().sha1(QStringLiteral("node-a"))).toLatin1());
    body.replace("%SHA256", pki().sha256(QStringLiteral("node-a")).toLatin1());
    ASSERT_TRUE(writeBytes(nodeAuth.peerStatePath, body));
    // Starts with one blank entry, so an empty list after a failure shows that the loader cleared
    // it and did not merely leave it alone.
    QList<ManagedPeerEntry> peers{ManagedPeerEntry{}};
    // A marker text: success must leave the caller's error as it was, so callers cannot rely on it
    // being cleared.
    QString err = QStringLiteral("untouched");
    const bool ok = loadManagedPeerState(nodeAuth, &peers, &err);
    if (std::string(GetParam().error).empty()) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(err, QStringLiteral("untouched"));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.toStdString(), GetParam().error);
        EXPECT_TRUE(peers.isEmpty()) << "no entry of a broken file is delivered";
    }
}

// A macro rather than a constant, because adjacent string literals are joined only at compile
// time. The blank before PEER_A in the rows is required: an identifier directly after a closing
// quote would be read as a literal suffix.
#define PEER_A R"({"nodeId":"node-a","subject":"CN=node-a","fingerprintSha1":"%SHA1","fingerprintSha256":"%SHA256"})"

// Several rows put a good entry before the bad one, such as peer_not_an_object, to show that one
// bad entry rejects the whole file. The length rows are one digit short: 63 instead of the 64 hex
// digits of a SHA-256, and 39 instead of the 40 of a SHA-1.
const StateCase kStateCases[] = {
    {"valid", QByteArray(R"({"schema":1,"peers":[)" PEER_A "]}"), ""},
    {"valid_schema_as_one_point_zero", QByteArray(R"({"schema":1.0,"peers":[)" PEER_A "]}"), ""},
    {"empty_peers", QByteArray(R"({"schema":1,"peers":[]})"), ""},
    {"schema_2", QByteArray(R"({"schema":2,"peers":[)" PEER_A "]}"), "node_mtls_peer_state_invalid"},
    {"schema_as_text", QByteArray(R"({"schema":"1","peers":[)" PEER_A "]}"), "node_mtls_peer_state_invalid"},
    {"schema_missing", QByteArray(R"({"peers":[)" PEER_A "]}"), "node_mtls_peer_state_invalid"},
    {"peers_not_an_array", QByteArray(R"({"schema":1,"peers":{}})"), "node_mtls_peer_state_invalid"},
    {"not_an_object", QByteArray(R"([{"schema":1}])"), "node_mtls_peer_state_invalid"},
    {"not_json", QByteArray("schema=1"), "node_mtls_peer_state_invalid"},
    {"peer_not_an_object", QByteArray(R"({"schema":1,"peers":[)" PEER_A R"(,"node-c"]})"),
     "node_mtls_peer_state_invalid"},
    {"sha256_of_63_characters",
     QByteArray(R"({"schema":1,"peers":[)" PEER_A
                R"(,{"nodeId":"node-c","subject":"CN=node-c","fingerprintSha1":"%SHA1","fingerprintSha256":")") +
         QByteArray(63, 'a') + QByteArray(R"("}]})"),
     "node_mtls_peer_state_invalid"},
    {"sha1_of_39_characters",
     QByteArray(R"({"schema":1,"peers":[{"nodeId":"node-a","subject":"CN=node-a","fingerprintSha1":")") +
         QByteArray(39, 'b') + QByteArray(R"(","fingerprintSha256":"%SHA256"}]})"),
     "node_mtls_peer_state_invalid"},
    {"blank_node_id",
     QByteArray(R"({"schema":1,"peers":[{"nodeId":"  ","subject":"CN=node-a","fingerprintSha1":"%SHA1",)"
                R"("fingerprintSha256":"%SHA256"}]})"),
     "node_mtls_peer_state_invalid"},
    {"subject_missing",
     QByteArray(R"({"schema":1,"peers":[{"nodeId":"node-a","fingerprintSha1":"%SHA1","fingerprintSha256":"%SHA256"}]})"),
     "node_mtls_peer_state_invalid"},
};

INSTANTIATE_TEST_SUITE_P(Files, ManagedStateFormat, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// Checks the loaded entries themselves, where the format table checks only acceptance. The second
// entry ties node-a to node-c's certificate, as in a certificate change where one node has a
// current and a previous certificate.
TEST_F(NodeAuthTest, ManagedStateEntriesAreNormalisedAndKeptInFileOrder)
{
    QJsonObject previous = peerJson(QStringLiteral("node-a"), QStringLiteral("node-c"));
    // QJsonObject::insert replaces the value of an existing key, so these calls overwrite what
    // peerJson set.
    previous.insert("nodeId", "  node-a ");
    previous.insert("subject", " CN=node-a ");
    previous.insert("transitionRole", "previous");
    writeState({peerJson(QStringLiteral("node-a"), QStringLiteral("node-a")), previous});
    QList<ManagedPeerEntry> peers;
    // Called without an error string, which is therefore optional.
    ASSERT_TRUE(loadManagedPeerState(nodeAuth, &peers));
    ASSERT_EQ(peers.size(), 2);
    // peerJson wrote this SHA-1 in upper case with colons; the loaded entry must hold the plain
    // form, or comparisons with other normalised fingerprints would fail.
    EXPECT_EQ(peers[0].fingerprintSha1, pki().sha1(QStringLiteral("node-a")));
    EXPECT_EQ(peers[1].nodeId, QStringLiteral("node-a"));
    EXPECT_EQ(peers[1].subject, QStringLiteral("CN=node-a"));
    EXPECT_EQ(peers[1].fingerprintSha256, pki().sha256(QStringLiteral("node-c")));
}

// Tests both sides of the limit with content that stays valid JSON, so that size is the only
// difference between the two files.
TEST_F(NodeAuthTest, ManagedStateSizeLimitIsExactlyOneMebibyte)
{
    const QByteArray valid = QByteArray(R"({"schema":1,"peers":[]})");
    // JSON allows blanks after the last bracket. The text has 23 bytes, so
    // kManagedPeerStateMaxBytes - 23 blanks bring the file to exactly the limit.
    QByteArray atLimit = valid + QByteArray(kManagedPeerStateMaxBytes - valid.size(), ' ');
    ASSERT_TRUE(writeBytes(nodeAuth.peerStatePath, atLimit));
    QString err;
    QList<ManagedPeerEntry> peers;
    EXPECT_TRUE(loadManagedPeerState(nodeAuth, &peers, &err)) << err.toStdString();
    // One byte more is refused as "unavailable" and not as "invalid": a file that is too large is
    // treated like one that cannot be read.
    ASSERT_TRUE(writeBytes(nodeAuth.peerStatePath, atLimit + ' '));
    EXPECT_FALSE(loadManagedPeerState(nodeAuth, &peers, &err));
    EXPECT_EQ(err, QStringLiteral("node_mtls_peer_state_unavailable"));
    // An empty path ends in the same refusal as a file that cannot be read.
    nodeAuth.peerStatePath.clear();
    EXPECT_FALSE(loadManagedPeerState(nodeAuth, &peers, &err));
    EXPECT_EQ(err, QStringLiteral("node_mtls_peer_state_unavailable"));
}

// The normal form has no blanks around it, no colons and lower-case digits. The revoked list is
// compared in this form on both sides.
TEST_F(NodeAuthTest, FingerprintNormalFormAndRevokedList)
{
    EXPECT_EQ(normalizeNodeFingerprint(QStringLiteral("  AB:cd:0F ")), QStringLiteral("abcd0f"));
    // The second entry has nothing left in normal form. It must not turn into an entry that
    // matches a request without a fingerprint.
    nodeAuth.revokedPeerFingerprints = {QStringLiteral("AB:CD"), QStringLiteral(" : ")};
    EXPECT_TRUE(isFingerprintRevoked(nodeAuth, QStringLiteral("abcd")));
    // Colons are dropped wherever they stand, not only between pairs, so "a:b:c:d" is the same as
    // "AB:CD".
    EXPECT_TRUE(isFingerprintRevoked(nodeAuth, QStringLiteral("a:b:c:d")));
    EXPECT_FALSE(isFingerprintRevoked(nodeAuth, QStringLiteral("abce")));
    // An empty fingerprint is never revoked, even against an entry that is empty in normal form.
    EXPECT_FALSE(isFingerprintRevoked(nodeAuth, QStringLiteral(":")));
    EXPECT_FALSE(isFingerprintRevoked(nodeAuth, QString()));
}

// One question to isPeerAllowed, the check on a node id and a SHA-256, in contrast to the request
// tables above, which start from a subject and a SHA-1.
struct AllowedCase {
    const char* name;
    bool managed;
    const char* mode;
    const char* nodeId;
    const char* fingerprintOf;  // certificate whose SHA-256 is passed; "" passes garbage
    const char* error;          // empty: allowed
};

class PeerAllowedTable : public NodeAuthTest, public ::testing::WithParamInterface<AllowedCase> {};

// Builds a configuration for the row, writes a state file if the row uses the managed source, and
// expects the error to stay empty exactly when the peer is allowed.
TEST_P(PeerAllowedTable, Decides)
{
    const AllowedCase& c = GetParam();
    VyrnConfig config;
    config.nodeAuth = nodeAuth;
    config.nodeAuth.mode = QString::fromLatin1(c.mode);
    // node-c is in the subject map but not allowed; node-d is allowed without a subject.
    config.nodeAuth.allowedPeers << QStringLiteral("node-d");
    // The file lists node-a and node-c but not node-d, while the configuration allows node-a and
    // node-d. The answers for node-c and node-d thus show which source was used.
    if (c.managed) {
        config.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
        QJsonObject upper = peerJson(QStringLiteral("node-c"), QStringLiteral("node-c"));
        // peerJson writes the SHA-256 in plain form; this entry gets upper case with colons
        // instead, so the fingerprint from the file has to be normalised too.
        upper.insert("fingerprintSha256", colonUpper(pki().sha256(QStringLiteral("node-c"))));
        writeState({peerJson(QStringLiteral("node-a"), QStringLiteral("node-a")), upper});
    }
    // "00" cannot equal a SHA-256. In the configuration rows it shows that the fingerprint plays
    // no part in the answer there.
    const QString fingerprint = std::string(c.fingerprintOf).empty()
                                    ? QStringLiteral("00")
                                    : colonUpper(pki().sha256(QString::fromLatin1(c.fingerprintOf)));
    QString err;
    const bool allowed = VyrnNodeChannel(config).isPeerAllowed(QString::fromLatin1(c.nodeId), fingerprint, &err);
    EXPECT_EQ(allowed, std::string(c.error).empty());
    EXPECT_EQ(err.toStdString(), c.error);
}

// A blank node id gives node_mtls_not_configured, not node_peer_not_allowed, with either source.
// Ids are compared exactly: "Node-a" is not node-a.
const AllowedCase kAllowedCases[] = {
    {"configuration_ignores_the_fingerprint", false, "mtls", "node-a", "", ""},
    {"configuration_subject_but_not_allowed", false, "mtls", "node-c", "node-c", "node_peer_not_allowed"},
    {"configuration_allowed_without_subject", false, "mtls", "node-d", "", "node_peer_not_allowed"},
    {"configuration_exact_node_id", false, "mtls", "Node-a", "", "node_peer_not_allowed"},
    {"blank_node_id", false, "mtls", "   ", "node-a", "node_mtls_not_configured"},
    {"mode_disabled", false, "disabled", "node-a", "node-a", "node_mtls_not_configured"},
    {"managed_node_and_sha256", true, "mtls", "node-a", "node-a", ""},
    {"managed_entry_with_colons", true, "mtls", "node-c", "node-c", ""},
    {"managed_other_certificate", true, "mtls", "node-a", "node-c", "node_peer_not_allowed"},
    {"managed_unknown_node", true, "mtls", "node-d", "node-a", "node_peer_not_allowed"},
    {"managed_blank_node_id", true, "mtls", " ", "node-a", "node_mtls_not_configured"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PeerAllowedTable, ::testing::ValuesIn(kAllowedCases),
                         [](const ::testing::TestParamInfo<AllowedCase>& info) { return std::string(info.param.name); });

TEST_F(NodeAuthTest, ManagedSourceWithoutAStateFileAllowsNoPeer)
{
    VyrnConfig config;
    config.nodeAuth = nodeAuth;
    config.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    QString err;
    // node-a with its right fingerprint, and also in the configuration's allowed list: without the
    // file the answer is still no, with the loader's error passed on.
    EXPECT_FALSE(VyrnNodeChannel(config).isPeerAllowed(QStringLiteral("node-a"),
                                                       pki().sha256(QStringLiteral("node-a")), &err));
    EXPECT_EQ(err, QStringLiteral("node_mtls_peer_state_unavailable"));
}

// The certificate and state files are read at every request; their parse is kept while the bytes stay the same.
// Whatever happens to a file between two requests (replaced by a rename, rewritten in place with the same size,
// removed), the second request answers from the file as it is now. "Old times" files carry a modification time an
// hour in the past before the change and the very same one after it: the answer must not
// depend on what the file's times say.
enum class FileChange { Rename, InPlace, Remove };

// One change of one file between two requests, with the answers expected before and after it.
struct FileChangeCase {
    const char* name;
    bool stateFile;  // the managed peer state; otherwise this node's own certificate
    FileChange change;
    bool oldTimes;
    int statusBefore;
    const char* before;  // node id on success, else the refusal
    int statusAfter;
    const char* after;
};

// Most rows start accepted. own_certificate_in_place_old_times goes the other way, from refused to
// accepted, so a remembered refusal must give way to new content as well. Removing the own
// certificate gives the same error as replacing it by another one.
const FileChangeCase kFileChangeCases[] = {
    {"state_renamed_old_times", true, FileChange::Rename, true, 200, "node-a", 200, "node-z"},
    {"state_in_place_old_times", true, FileChange::InPlace, true, 200, "node-a", 200, "node-z"},
    {"state_in_place_new_times", true, FileChange::InPlace, false, 200, "node-a", 200, "node-z"},
    {"state_removed_old_times", true, FileChange::Remove, true, 200, "node-a", 503, "node_mtls_peer_state_unavailable"},
    {"own_certificate_renamed_old_times", false, FileChange::Rename, true, 200, "node-a", 403,
     "node_proxy_tls_certificate_mismatch"},
    {"own_certificate_in_place_old_times", false, FileChange::InPlace, true, 403, "node_proxy_tls_certificate_mismatch",
     200, "node-a"},
    {"own_certificate_in_place_new_times", false, FileChange::InPlace, false, 200, "node-a", 403,
     "node_proxy_tls_certificate_mismatch"},
    {"own_certificate_removed_old_times", false, FileChange::Remove, true, 200, "node-a", 403,
     "node_proxy_tls_certificate_mismatch"},
};

class FileChangeTest : public NodeAuthTest
{
  protected:
    // Each run has its own copy of the configuration pointing at its own file, so rows do not
    // share a path and cannot see each other's changes. c points into the constant table and stays
    // valid.
    struct Run {
        const FileChangeCase* c;
        NodeAuthConfig nodeAuth;
        QString path;
        QByteArray next;
    };

    static void expectAnswer(const VyrnNodeAuthResult& r, int status, const char* text, const char* name)
    {
        EXPECT_EQ(r.status, status) << name;
        // The text column has two meanings: the node id for status 200, otherwise the error.
        EXPECT_EQ((status == 200 ? r.peerNodeId : r.error).toStdString(), text) << name;
    }

    // Two texts of the same file kind and the same size: this node's certificate and node-c's, padded after the
    // certificate; or a state naming node-a's certificate "node-a" and one naming it "node-z".
    std::pair<QByteArray, QByteArray> contents(const FileChangeCase& c) const
    {
        if (c.stateFile) {
            const QByteArray peer = QJsonDocument(peerJson(QStringLiteral("node-a"), QStringLiteral("node-a")))
                                        .toJson(QJsonDocument::Compact);
            const QByteArray first = R"({"schema":1,"peers":[)" + peer + "]}";
            QByteArray second = first;
            // The search text includes the quotes, so only the node id changes. The subject is
            // stored as "CN=node-a", where no quote stands before node-a, and stays as it is;
            // otherwise the second file would no longer match the identity. Both ids have six
            // characters, so the size is the same.
            second.replace("\"node-a\"", "\"node-z\"");
            return {first, second};
        }
        QByteArray own = pki().certPem(QStringLiteral("node-b"));
        QByteArray other = pki().certPem(QStringLiteral("node-c"));
        // Sixteen more than the longer one, so both are padded. With 600 and 604 bytes, both end
        // at 620 after 20 and 16 line breaks. The padding stands after the certificate's end line
        // and does not alter the certificate.
        const qsizetype size = qMax(own.size(), other.size()) + 16;
        own.append(size - own.size(), '\n');
        other.append(size - other.size(), '\n');
        // The first of the pair is in place at the first request. node-b's certificate matches the
        // fingerprint on the connection and gives 200, so a row that starts with a refusal gets
        // node-c's first.
        return c.statusBefore == 200 ? std::pair{own, other} : std::pair{other, own};
    }

    // Access and modification times set to the same instant an hour ago.
    static void setHourOldTimes(const QString& path)
    {
        // Static, so the time is taken once. Computed at each call it could differ by a second
        // before and after the change, and the file would then give the change away by its time.
        static const time_t hourAgo = ::time(nullptr) - 3600;
        // Entry 0 is the access time and entry 1 the modification time.
        const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    static void change(const Run& run)
    {
        switch (run.c->change) {
        case FileChange::Rename: {
            // Written beside the target, so both names are on the same file system, as rename
            // requires.
            const QString temporary = run.path + QStringLiteral(".new");
            ASSERT_TRUE(writeBytes(temporary, run.next));
            // The system call replaces an existing target in one step, whereas QFile::rename
            // refuses if the target exists.
            ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(run.path).constData()), 0);
            break;
        }
        case FileChange::InPlace: {
            // No truncation: the file keeps its size throughout.
            QFile file(run.path);
            // ReadWrite keeps the existing content; WriteOnly alone would truncate the file first.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            // The new bytes must cover the old ones entirely, or a rest of the old content would
            // remain at the end. The write is flushed when file goes out of scope, before the next
            // request.
            ASSERT_EQ(file.size(), run.next.size());
            ASSERT_EQ(file.write(run.next), run.next.size());
            break;
        }
        case FileChange::Remove:
            ASSERT_TRUE(QFile::remove(run.path));
            break;
        }
    }

    void check(const Run& run)
    {
        const FileChangeCase& c = *run.c;
        expectAnswer(authenticateNodeRequest(run.nodeAuth, identity), c.statusBefore, c.before, c.name);
        // Kept: asking again about unchanged bytes parses nothing.
        const quint64 parses = nodeAuthFileParseCountForTesting();
        expectAnswer(authenticateNodeRequest(run.nodeAuth, identity), c.statusBefore, c.before, c.name);
        // The counter covers the whole process, so only its difference across the second request
        // says anything: no change means that the kept parse was used.
        EXPECT_EQ(nodeAuthFileParseCountForTesting(), parses) << c.name;
        change(run);
        // After a removal there is no file whose times could be set, and utimensat would fail.
        if (c.oldTimes && c.change != FileChange::Remove)
            setHourOldTimes(run.path);
        expectAnswer(authenticateNodeRequest(run.nodeAuth, identity), c.statusAfter, c.after, c.name);
        // Asked a second time, so the new answer must also hold once the changed content itself
        // may have been kept.
        expectAnswer(authenticateNodeRequest(run.nodeAuth, identity), c.statusAfter, c.after, c.name);
    }
};

// Prepares the files of all rows first and checks them afterwards, so many files are in use side
// by side while each one changes.
TEST_F(FileChangeTest, TheNextRequestSeesTheFileAsItIsNow)
{
    std::vector<Run> runs;
    for (const FileChangeCase& c : kFileChangeCases) {
        Run run{&c, nodeAuth, dir.path() + QLatin1Char('/') + QLatin1String(c.name), {}};
        const auto [first, second] = contents(c);
        // Preconditions of the test: with different sizes the change could be noticed from the
        // size alone, and with equal content there would be nothing to notice.
        ASSERT_EQ(first.size(), second.size()) << c.name;
        ASSERT_NE(first, second) << c.name;
        ASSERT_TRUE(writeBytes(run.path, first)) << c.name;
        run.next = second;
        // The old times are set before the first request too, so that the file's time is the same
        // before and after the change.
        if (c.oldTimes)
            setHourOldTimes(run.path);
        if (c.stateFile) {
            run.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
            run.nodeAuth.peerStatePath = run.path;
        } else {
            run.nodeAuth.clientCertificatePath = run.path;
        }
        runs.push_back(run);
    }
    for (const Run& run : runs)
        check(run);
}

// A state file listing the same subject and SHA-1 twice names the node of the first entry, as a scan in file order
// did; a certificate forwarded by the proxy is judged by its own text, not by one seen before.
TEST_F(NodeAuthTest, FirstStateEntryWinsAndEachForwardedCertificateIsJudgedByItsText)
{
    nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    // Both entries describe node-a's certificate, but the first calls the node node-q. The
    // expected answer node-q is therefore decided by position alone.
    writeState({peerJson(QStringLiteral("node-q"), QStringLiteral("node-a")),
                peerJson(QStringLiteral("node-a"), QStringLiteral("node-a"))});
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).peerNodeId, QStringLiteral("node-q"));

    identity.certificate = pki().certPem(QStringLiteral("node-a")).toPercentEncoding();
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).peerNodeId, QStringLiteral("node-q"));
    // The SHA-1 in the identity is still node-a's. This certificate comes right after an accepted
    // one, so an answer kept from the previous request would show here.
    identity.certificate = pki().certPem(QStringLiteral("node-c")).toPercentEncoding();
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).error,
              QStringLiteral("node_client_certificate_not_verified"));
    // The same certificate text was accepted two requests earlier. It must be refused now, so the
    // revoked list is applied at each request and not remembered with the parsed certificate.
    nodeAuth.revokedPeerFingerprints = {pki().sha256(QStringLiteral("node-a"))};
    identity.certificate = pki().certPem(QStringLiteral("node-a")).toPercentEncoding();
    EXPECT_EQ(authenticateNodeRequest(nodeAuth, identity).error, QStringLiteral("node_client_certificate_revoked"));
}

}  // namespace
