// The certificate checks, the bundle validation and the PEM block merger, over certificates made in process.
#include "admin/vyrn_tls_control.h"
#include "support/tls_material.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <openssl/err.h>

#include <memory>
#include <string>

namespace
{

using zulvas_test::makeTlsCert;
using zulvas_test::makeTlsCrl;
using zulvas_test::TlsCert;
using zulvas_test::TlsCertSpec;

// One small PKI for the whole file: a root, an intermediate under it, leaves, a second root.
struct Pki {
    TlsCert root;
    TlsCert inter;
    TlsCert otherRoot;
    TlsCert web;          // CA-issued, DNS and IP names
    TlsCert otherLeaf;    // CA-issued, another key
    TlsCert cnOnly;       // CA-issued, no subject alternative names
    TlsCert selfSigned;   // valid, self-signed
    TlsCert future;       // not yet valid and self-signed
    TlsCert expired;      // CA-issued
    TlsCert dnsOnly;      // CA-issued, DNS names only
    TlsCert wildcard;     // *.example.net
    TlsCert partialWild;  // a*.example.net
    TlsCert nodeB;        // peer leaf under the root
    TlsCert nodeBInter;   // peer leaf under the intermediate
    TlsCert foreign;      // leaf of the other root
    QByteArray rootCrl;
    QByteArray interCrl;
    QByteArray rootCrlRevokingNodeB;
    QByteArray rootCrlRevokingInter;

    Pki()
    {
        root = makeTlsCert({QStringLiteral("Test Root"), {}, {}, true});
        inter = makeTlsCert({QStringLiteral("Test Intermediate"), {}, {}, true}, &root);
        otherRoot = makeTlsCert({QStringLiteral("Other Root"), {}, {}, true});
        web = makeTlsCert(
            {QStringLiteral("web"), {}, {QStringLiteral("DNS:web.example"), QStringLiteral("IP:10.1.2.3")}}, &root);
        otherLeaf = makeTlsCert({QStringLiteral("other"), {}, {QStringLiteral("DNS:other.example")}}, &root);
        cnOnly = makeTlsCert({QStringLiteral("cn-only.example"), {}, {}}, &root);
        selfSigned = makeTlsCert({QStringLiteral("self"), {}, {QStringLiteral("DNS:self.example")}});
        TlsCertSpec futureSpec{QStringLiteral("future"), {}, {QStringLiteral("DNS:future.example")}};
        futureSpec.notBeforeOffset = 3600;
        futureSpec.notAfterOffset = 7200;
        future = makeTlsCert(futureSpec);
        TlsCertSpec expiredSpec{QStringLiteral("expired"), {}, {QStringLiteral("DNS:expired.example")}};
        expiredSpec.notBeforeOffset = -7200;
        expiredSpec.notAfterOffset = -3600;
        expired = makeTlsCert(expiredSpec, &root);
        dnsOnly = makeTlsCert({QStringLiteral("dns"), {}, {QStringLiteral("DNS:dns.example")}}, &root);
        wildcard = makeTlsCert({QStringLiteral("wild"), {}, {QStringLiteral("DNS:*.example.net")}}, &root);
        partialWild = makeTlsCert({QStringLiteral("partial"), {}, {QStringLiteral("DNS:a*.example.net")}}, &root);
        nodeB = makeTlsCert({QStringLiteral("node-b"),
                             QStringLiteral("Zulvas Test"),
                             {QStringLiteral("DNS:b.example"), QStringLiteral("IP:10.0.0.7")}},
                            &root);
        nodeBInter = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:b.example")}}, &inter);
        foreign = makeTlsCert({QStringLiteral("node-x"), {}, {QStringLiteral("DNS:x.example")}}, &otherRoot);
        rootCrl = makeTlsCrl(root);
        interCrl = makeTlsCrl(inter);
        rootCrlRevokingNodeB = makeTlsCrl(root, {&nodeB});
        rootCrlRevokingInter = makeTlsCrl(root, {&inter});
    }
    bool ok() const
    {
        for (const TlsCert* c : {&root, &inter, &otherRoot, &web, &otherLeaf, &cnOnly, &selfSigned, &future, &expired,
                                 &dnsOnly, &wildcard, &partialWild, &nodeB, &nodeBInter, &foreign}) {
            if (c->certPem.isEmpty())
                return false;
        }
        return !rootCrl.isEmpty() && !interCrl.isEmpty() && !rootCrlRevokingNodeB.isEmpty();
    }
};

const Pki& pki()
{
    static const Pki instance;
    return instance;
}

class TlsChecks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki().ok());
    }
};

QString peerCode(const QByteArray& cert, const QString& host)
{
    QString err;
    return checkPeerCertificate(cert, host, nullptr, &err) ? QString() : err;
}

QString webCode(const QByteArray& cert, const QByteArray& key)
{
    QString err;
    return checkWebTlsIdentity(cert, key, nullptr, &err) ? QString() : err;
}

TEST_F(TlsChecks, CertificateAndWebIdentityCodes)
{
    const Pki& p = pki();
    QByteArray oversized = p.web.certPem;
    oversized.append(QByteArray(524289 - oversized.size(), '\n'));
    const QByteArray encrypted = zulvas_test::encryptedTlsKeyPem(p.web, "x");
    ASSERT_TRUE(encrypted.contains("ENCRYPTED PRIVATE KEY"));
    struct Case {
        const char* label;
        QByteArray cert;
        QByteArray key;  // the web identity's key
        QString host;    // the peer check's host
        const char* peer;
        const char* web;
    } cases[] = {
        {"empty", QByteArray(), p.web.keyPem, {}, "tls_certificate_size_invalid", "tls_certificate_size_invalid"},
        {"oversized", oversized, p.web.keyPem, {}, "tls_certificate_size_invalid", "tls_certificate_size_invalid"},
        {"garbage",
         "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
         p.web.keyPem,
         {},
         "tls_certificate_invalid",
         "tls_certificate_invalid"},
        {"not yet valid and self-signed",
         p.future.certPem,
         p.future.keyPem,
         {},
         "tls_certificate_not_yet_valid",
         "tls_certificate_not_yet_valid"},
        {"expired", p.expired.certPem, p.expired.keyPem, {}, "tls_certificate_expired", "tls_certificate_expired"},
        {"self-signed", p.selfSigned.certPem, p.selfSigned.keyPem, {}, "", "tls_certificate_self_signed"},
        {"key of another certificate", p.web.certPem, p.otherLeaf.keyPem, {}, "", "tls_private_key_mismatch"},
        {"key empty", p.web.certPem, QByteArray(), {}, "", "tls_private_key_size_invalid"},
        {"key garbage",
         p.web.certPem,
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         {},
         "",
         "tls_private_key_invalid"},
        {"key encrypted", p.web.certPem, encrypted, {}, "", "tls_private_key_invalid"},
        {"common name only", p.cnOnly.certPem, p.cnOnly.keyPem, {}, "", "tls_certificate_san_required"},
        {"CA-issued with its key", p.web.certPem, p.web.keyPem, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(peerCode(c.cert, c.host), QString::fromLatin1(c.peer));
        EXPECT_EQ(webCode(c.cert, c.key), QString::fromLatin1(c.web));
        // A failed parse leaves nothing behind for the next caller to misread.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

TEST_F(TlsChecks, HostCoverage)
{
    const Pki& p = pki();
    struct Case {
        const QByteArray& cert;
        const char* host;
        const char* code;
    } cases[] = {
        {p.dnsOnly.certPem, "10.1.2.3", "tls_certificate_host_mismatch"},
        {p.dnsOnly.certPem, "dns.example", ""},
        {p.dnsOnly.certPem, "  dns.example ", ""},  // trimmed
        {p.dnsOnly.certPem, "other.example", "tls_certificate_host_mismatch"},
        {p.web.certPem, "10.1.2.3", ""},
        {p.web.certPem, "10.1.2.4", "tls_certificate_host_mismatch"},
        {p.wildcard.certPem, "a.example.net", ""},
        {p.wildcard.certPem, "b.a.example.net", "tls_certificate_host_mismatch"},
        {p.partialWild.certPem, "ab.example.net", "tls_certificate_host_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(peerCode(c.cert, QString::fromLatin1(c.host)), QString::fromLatin1(c.code));
    }
}

TEST_F(TlsChecks, SummaryDescribesTheFirstCertificate)
{
    const TlsCert dup = makeTlsCert({QStringLiteral("dup"),
                                     {},
                                     {QStringLiteral("IP:10.0.0.5"), QStringLiteral("DNS:A.example"),
                                      QStringLiteral("DNS:a.example"), QStringLiteral("DNS:b.example")}},
                                    &pki().root);
    ASSERT_FALSE(dup.certPem.isEmpty());
    TlsCertificateSummary summary;
    QString err;
    ASSERT_TRUE(checkPeerCertificate(dup.certPem + pki().root.certPem, QString(), &summary, &err)) << err.toStdString();
    EXPECT_EQ(summary.fingerprintSha256, dup.sha256);
    EXPECT_EQ(summary.subject, QStringLiteral("dup"));
    EXPECT_EQ(summary.hostNames,
              (QStringList{QStringLiteral("A.example"), QStringLiteral("b.example"), QStringLiteral("10.0.0.5")}));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    EXPECT_NEAR(double(summary.effectiveAt), double(now - 3600), 120.0);
    EXPECT_NEAR(double(summary.expiresAt), double(now + 30 * 86400), 120.0);
    const QJsonObject json = certificateSummaryJson(summary);
    EXPECT_EQ(json.value(QStringLiteral("hostNames")).toArray().size(), 3);
    EXPECT_EQ(json.value(QStringLiteral("expiresAt")).toInteger(), summary.expiresAt);
}

TEST_F(TlsChecks, BundleValidation)
{
    const Pki& p = pki();
    const QByteArray encryptedKey = zulvas_test::encryptedTlsKeyPem(p.nodeB, "x");
    struct Case {
        const char* label;
        QByteArray bundle;
        const char* host;
        const char* code;
    } cases[] = {
        {"leaf, root, list", p.nodeB.certPem + p.root.certPem + p.rootCrl, "b.example", ""},
        {"through an intermediate", p.nodeBInter.certPem + p.inter.certPem + p.root.certPem + p.interCrl + p.rootCrl,
         "", ""},
        {"empty", QByteArray(), "", "node_mtls_bundle_size_invalid"},
        {"encrypted key alone", encryptedKey, "", "node_mtls_bundle_private_key_forbidden"},
        {"plain key inside", p.nodeB.certPem + p.nodeB.keyPem + p.root.certPem + p.rootCrl, "",
         "node_mtls_bundle_private_key_forbidden"},
        {"no list", p.nodeB.certPem + p.root.certPem, "", "node_mtls_bundle_chain_or_crl_required"},
        {"no chain", p.nodeB.certPem + p.rootCrl, "", "node_mtls_bundle_chain_or_crl_required"},
        {"leaf is a CA", p.inter.certPem + p.root.certPem + p.rootCrl, "", "node_mtls_bundle_chain_or_crl_required"},
        {"non-CA after the leaf", p.nodeB.certPem + p.otherLeaf.certPem + p.rootCrl, "",
         "node_mtls_bundle_non_ca_chain_certificate"},
        {"list revokes the leaf", p.nodeB.certPem + p.root.certPem + p.rootCrlRevokingNodeB, "",
         "peer_tls_certificate_revoked"},
        {"list revokes the intermediate",
         p.nodeBInter.certPem + p.inter.certPem + p.root.certPem + p.interCrl + p.rootCrlRevokingInter, "",
         "peer_tls_certificate_revoked"},
        {"intermediate without its list", p.nodeBInter.certPem + p.inter.certPem + p.root.certPem + p.rootCrl, "",
         "node_mtls_bundle_validation_failed"},
        {"leaf of another CA", p.foreign.certPem + p.root.certPem + p.rootCrl, "",
         "node_mtls_bundle_validation_failed"},
        {"host not covered", p.nodeB.certPem + p.root.certPem + p.rootCrl, "c.example",
         "tls_certificate_host_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PeerMtlsBundle bundle;
        bundle.subjectDn = QStringLiteral("left over");
        bundle.chainPem = "left over";
        QString err;
        const bool ok = validatePeerMtlsBundle(c.bundle, QString::fromLatin1(c.host), &bundle, &err);
        EXPECT_EQ(ok ? QString() : err, QString::fromLatin1(c.code));
        if (!ok) {
            EXPECT_TRUE(bundle.subjectDn.isEmpty());
            EXPECT_TRUE(bundle.chainPem.isEmpty());
        }
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }

    PeerMtlsBundle bundle;
    QString err;
    ASSERT_TRUE(validatePeerMtlsBundle(p.nodeB.certPem + p.root.certPem + p.rootCrl, QString(), &bundle, &err));
    EXPECT_EQ(bundle.subjectDn, QStringLiteral("CN=node-b,O=Zulvas Test"));
    EXPECT_EQ(bundle.fingerprintSha1, p.nodeB.sha1);
    EXPECT_EQ(bundle.fingerprintSha256, p.nodeB.sha256);
    EXPECT_EQ(bundle.subject, QStringLiteral("node-b"));
    EXPECT_EQ(bundle.hostNames, (QStringList{QStringLiteral("b.example"), QStringLiteral("10.0.0.7")}));
    EXPECT_EQ(bundle.chainPem, p.root.certPem);
    EXPECT_EQ(bundle.crlPem, p.rootCrl);

    TlsCertificateSummary summary;
    ASSERT_TRUE(checkPeerMtlsBundle(p.nodeB.certPem + p.root.certPem + p.rootCrl, QStringLiteral(" 10.0.0.7 "),
                                    &summary, &err));
    EXPECT_EQ(summary.fingerprintSha256, p.nodeB.sha256);
}

TEST(PemBlocks, MergesCompleteBlocksOnce)
{
    const QByteArray a = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
    const QByteArray b = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
    const QByteArray crl = "-----BEGIN X509 CRL-----\nCCCC\n-----END X509 CRL-----";
    const QByteArray label = "CERTIFICATE";
    struct Case {
        const char* label;
        QList<QByteArray> sources;  // merged in order with one seen set
        QList<bool> results;
        QByteArray output;
    } cases[] = {
        {"no block", {"just text"}, {false}, ""},
        {"other label only", {crl}, {false}, ""},
        {"text around and between",
         {"lead\n" + a + "\n\nmid " + crl + "\n" + b + "\ntail"},
         {true},
         a + "\n" + b + "\n"},
        {"repeat in one source", {a + "\n" + a + "\n"}, {true}, a + "\n"},
        {"repeat across sources", {"  " + a + "  \n", b + "\n" + a}, {true, true}, a + "\n" + b + "\n"},
        {"last begin without end", {a + "\n-----BEGIN CERTIFICATE-----\nDDDD\n"}, {false}, a + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSet<QByteArray> seen;
        QByteArray output;
        for (int i = 0; i < c.sources.size(); ++i)
            EXPECT_EQ(splitPemBlocks(c.sources.at(i), QString::fromLatin1(label), &seen, &output), c.results.at(i));
        EXPECT_EQ(output, c.output);
    }
}

}  // namespace
