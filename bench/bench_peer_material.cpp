// The rewrite of the managed node trust material with 200 enabled peers, each with a valid bundle (leaf, its CA, the
// CA's revocation list; ten CAs), and the apply program `true`: writeNodePeerMaterial against a raw OpenSSL loop in
// the same run that reads and verifies the same 200 bundles (PEM_X509_INFO_read_bio and X509_verify_cert with the
// revocation flags) and writes three files. Both are bound by the 200 chain verifications, so the printed ratio
// reference / ours should stay at 0.5 or above. Also prints the peak resident memory growth of one rewrite (target
// below 8 MiB: the three outputs are built once).
#include "admin/vyrn_tls_control.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/tls_material.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// Times the production rewrite against a plain OpenSSL loop over the same bundle files. main
// creates the schema, makes the local root and the peer authorities, then stores each peer twice:
// as a bundle file through writePeerCertificate and as an enabled node_peer row. The first rewrite
// is used only for the memory figure, which has to be taken before the timed rounds raise the
// peak. After that each round runs referenceRewrite and writeNodePeerMaterial in turn, and the
// medians give the ratio.
constexpr int kPeers = 200;
// Peers are handed out by i % kAuthorities, so each authority signs 20 of the 200 leaves.
constexpr int kAuthorities = 10;
// An odd count makes the median a measured value, the fourth of the seven sorted times.
constexpr int kRounds = 7;

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The line looks like "VmHWM:   12345 kB". Dropping the six characters of the key, trimming
    // and cutting at the first blank leaves 12345. A file that cannot be opened or lacks the line
    // gives 0.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A short write counts as failure, and an existing file is replaced, so every round writes its
    // outputs from scratch.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// What the rewrite must at least do: read each bundle, verify its leaf against its own CAs and lists, gather the
// blocks, write three files.
bool referenceRewrite(const QStringList& bundles, const QString& dir)
{
    QByteArray ca;
    QByteArray crl;
    QByteArray state;
    for (const QString& path : bundles) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray pem = f.readAll();
        // The BIO reads straight from pem without copying it, so pem has to stay alive and
        // unchanged until BIO_free.
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!items)
            return false;
        X509_STORE* store = X509_STORE_new();
        X509* leaf = nullptr;
        // The first certificate is taken as the leaf and later ones as authorities, which relies
        // on the bundle order written in main. The list is tested separately, not as another else
        // branch, because OpenSSL can place a certificate and the list that follows it in the same
        // item.
        for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
            X509_INFO* item = sk_X509_INFO_value(items, i);
            if (item->x509 && !leaf)
                leaf = item->x509;
            else if (item->x509)
                X509_STORE_add_cert(store, item->x509);
            if (item->crl)
                X509_STORE_add_crl(store, item->crl);
        }
        // CRL_CHECK alone covers only the leaf. CRL_CHECK_ALL extends it to the whole chain, so
        // the root needs a list too, and the one it issued itself serves for both.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, nullptr);
        const bool ok = X509_verify_cert(ctx) == 1;
        // The store keeps its own references to what was added, but leaf is only borrowed from
        // items. The items can therefore be released only after verification has finished.
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        sk_X509_INFO_pop_free(items, X509_INFO_free);
        if (!ok)
            return false;
        // Cuts the bundle at its first list: the leaf and its authority go to the ca output, the
        // rest to the crl output.
        const qsizetype crlAt = pem.indexOf("-----BEGIN X509 CRL-----");
        ca.append(pem.left(crlAt));
        crl.append(pem.mid(crlAt));
        state.append(path.toUtf8());
    }
    return writeFile(dir + QStringLiteral("/ref-ca.pem"), ca) && writeFile(dir + QStringLiteral("/ref.crl"), crl) &&
           writeFile(dir + QStringLiteral("/ref-state.json"), state);
}

double median(std::vector<double> values)
{
    // Sorts its own copy, so the caller's times keep their round order. The list must not be
    // empty.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString d = dir.path();
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-a");
    config.dataRoot = d + QStringLiteral("/data");
    config.dbPath = d + QStringLiteral("/bench.db");
    config.tenant.mode = QStringLiteral("single");
    config.supervision.role = QStringLiteral("none");
    // A reference, so the settings below land in config itself. The local files are written by
    // main as input, while the three paths under out are where the rewrite puts its results.
    NodeAuthConfig& auth = config.nodeAuth;
    auth.mode = QStringLiteral("mtls");
    auth.peerAuthorizationSource = QStringLiteral("managedState");
    auth.localCaPath = d + QStringLiteral("/local-ca.pem");
    auth.localCrlPath = d + QStringLiteral("/local.crl");
    auth.trustedCaPath = d + QStringLiteral("/out/trusted-ca.pem");
    auth.clientCrlPath = d + QStringLiteral("/out/peers.crl");
    auth.peerStatePath = d + QStringLiteral("/out/peer-state.json");
    auth.applyProgram = QStandardPaths::findExecutable(QStringLiteral("true"));
    QString err;
    // Has to come before the first initFreshSchema call, which builds the tables from this file.
    // The block then closes the setup object before the working connection is opened.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    {
        VyrnDb init(config);
        if (!init.initFreshSchema(&err)) {
            std::fprintf(stderr, "schema: %s\n", qPrintable(err));
            return 1;
        }
    }
    VyrnDb db(config);
    if (!db.open(&err)) {
        std::fprintf(stderr, "open: %s\n", qPrintable(err));
        return 1;
    }

    const zulvas_test::TlsCert local = zulvas_test::makeTlsCert({QStringLiteral("Local Root"), {}, {}, true});
    writeFile(auth.localCaPath, local.certPem);
    writeFile(auth.localCrlPath, zulvas_test::makeTlsCrl(local));
    std::vector<zulvas_test::TlsCert> roots;
    std::vector<QByteArray> crls;
    // All roots are created before any leaf is signed, because the leaves take pointers into this
    // vector and a later push_back could move its elements. crls has the same indexes as roots.
    for (int i = 0; i < kAuthorities; ++i) {
        roots.push_back(zulvas_test::makeTlsCert({QStringLiteral("Peer Root %1").arg(i), {}, {}, true}));
        crls.push_back(zulvas_test::makeTlsCrl(roots.back()));
    }
    QStringList bundles;
    QSqlQuery insert(db.database());
    insert.prepare(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                                  "created_at, updated_at) VALUES(?, ?, ?, ?, 1, 1, 1)"));
    for (int i = 0; i < kPeers; ++i) {
        // Pads to three digits, so peer 7 is node-007 with the host node-007.example. Peers 7, 17
        // and 27 share authority 7.
        const QString nodeId = QStringLiteral("node-%1").arg(i, 3, 10, QLatin1Char('0'));
        const QString host = nodeId + QStringLiteral(".example");
        const int a = i % kAuthorities;
        const zulvas_test::TlsCert leaf =
            zulvas_test::makeTlsCert({nodeId, {}, {QStringLiteral("DNS:") + host}}, &roots[a]);
        // Leaf, authority, revocation list: referenceRewrite depends on this order, both to pick
        // the leaf and to split the text. The path added to bundles below is the same file the
        // rewrite's peer has.
        if (!writePeerCertificate(config, nodeId, leaf.certPem + roots[a].certPem + crls[a], &err))
            return 1;
        bundles.append(peerCertificatePath(config, nodeId));
        insert.addBindValue(nodeId);
        insert.addBindValue(QStringLiteral("https://") + host + QStringLiteral(":8443"));
        insert.addBindValue(QStringLiteral("https://") + host + QStringLiteral(":8443"));
        insert.addBindValue(leaf.sha256);
        if (!insert.exec())
            return 1;
    }

    // Resets the peak to the current size, so the growth below is the rewrite's own.
    writeFile(QStringLiteral("/proc/self/clear_refs"), "5");
    // Read after the reset, so it is the current size and not the peak of the certificate setup.
    // Growing from 60000 to 64000 KiB would be reported as 4000 KiB.
    const long rssBefore = peakRssKiB();
    if (!writeNodePeerMaterial(config, db.database(), &err)) {
        std::fprintf(stderr, "rewrite failed: %s\n", qPrintable(err));
        return 1;
    }
    const long rssGrowth = peakRssKiB() - rssBefore;

    std::vector<double> ours;
    std::vector<double> reference;
    // Running both sides in every round spreads slow phases of the machine over both. The
    // reference writes its files beside out, so neither side overwrites the other's results.
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        if (!referenceRewrite(bundles, d))
            return 1;
        reference.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        if (!writeNodePeerMaterial(config, db.database(), &err))
            return 1;
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const double r = median(reference);
    const double o = median(ours);
    std::printf("peers: %d, rounds: %d (medians)\n", kPeers, kRounds);
    std::printf("reference (read, verify, write three files): %.1f ms\n", r);
    std::printf("writeNodePeerMaterial (with apply `true`):   %.1f ms\n", o);
    // Above 1 the rewrite is faster than the reference: 60 ms against 100 ms gives 0.60. A missed
    // target changes only the printed text, not the exit code.
    std::printf("ratio ref/ours: %.2f (target at least 0.5)\n", r / o);
    std::printf("peak RSS growth of the first rewrite: %ld KiB (target below 8192)\n", rssGrowth);
    return 0;
}
