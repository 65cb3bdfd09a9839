// The administrator's peer list under managed trust: nodeSrh with a page of 500 over 1,000 enabled peers whose
// managed state file lists all of them (about 300 KB), against a reference in the same run that does what the list
// cannot avoid: the page SELECT, one parse of the state file and 500 existence checks of the previous slots. A list
// that parsed the state file once per row would read it 500 times; the printed ratio reference / ours should stay at
// 0.3 or above.
#include "admin/vyrn_admin_service.h"
#include "admin/vyrn_tls_control.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/tls_material.h"
#include "xfer/vyrn_node_auth.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// With 1,000 peers and a page of 500 the first page is always full, which main relies on when it
// demands exactly kPage rows.
constexpr int kPeers = 1000;
constexpr int kPage = 500;
// An odd count gives the median a true middle sample: 7 / 2 is 3, the fourth smallest of seven.
constexpr int kRounds = 7;

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Takes the vector by value because sorting reorders it. It must not be empty, since index 0 would
// then be read past the end; an even count would yield the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The least a page of the list needs: the rows, one reading of the trust state, a look at each previous slot.
int referenceList(const VyrnConfig& config, QSqlDatabase db)
{
    QSqlQuery page(db);
    page.prepare(QStringLiteral("SELECT node_id, api_base, enabled, overseas, updated_at, created_at, "
                                "COALESCE(tls_peer_name, ''), COALESCE(cert_fingerprint, '') FROM node_peer "
                                "WHERE 1=1 ORDER BY node_id LIMIT ? OFFSET ?"));
    page.addBindValue(kPage);
    page.addBindValue(0);
    if (!page.exec())
        return -1;
    // The parsed entries are not used afterwards; the reference only has to pay for reading and
    // parsing the state file once.
    QList<ManagedPeerEntry> peers;
    if (!loadManagedPeerState(config.nodeAuth, &peers))
        return -1;
    int rows = 0;
    while (page.next()) {
        // The result of each existence check goes into the sum, so the return value is not a plain
        // row count: 500 rows give 500 when no previous slot exists and 1,000 when each has one.
        // The caller only tests for a negative value, which marks a failed query or parse.
        rows += QFileInfo::exists(previousPeerCertificatePath(config, page.value(0).toString())) ? 2 : 1;
    }
    return rows;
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
    config.tenant.mode = QStringLiteral("multi");
    config.supervision.role = QStringLiteral("none");
    // A reference, not a copy, so the assignments below land in the config that is later handed to
    // the database, the service and the certificate helpers.
    NodeAuthConfig& auth = config.nodeAuth;
    auth.mode = QStringLiteral("mtls");
    auth.peerAuthorizationSource = QStringLiteral("managedState");
    auth.localCaPath = d + QStringLiteral("/local-ca.pem");
    auth.localCrlPath = d + QStringLiteral("/local.crl");
    auth.trustedCaPath = d + QStringLiteral("/out/trusted-ca.pem");
    auth.clientCrlPath = d + QStringLiteral("/out/peers.crl");
    auth.peerStatePath = d + QStringLiteral("/out/peer-state.json");
    auth.clientCertificatePath = d + QStringLiteral("/client.pem");
    auth.clientPrivateKeyPath = d + QStringLiteral("/client.key");
    // The standard command that does nothing and exits with 0, so applying new trust material
    // needs no real server to reload.
    auth.applyProgram = QStandardPaths::findExecutable(QStringLiteral("true"));
    QString err;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    {
        // The inner scope destroys this handle once the schema exists, before the handle used for
        // the rest of the run is opened.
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
    // The peers' certificates are issued by this second root, separate from the local one, and its
    // revocation list goes into every peer's bundle.
    const zulvas_test::TlsCert root = zulvas_test::makeTlsCert({QStringLiteral("Peer Root"), {}, {}, true});
    const QByteArray rootCrl = zulvas_test::makeTlsCrl(root);
    QSqlQuery insert(db.database());
    insert.prepare(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, "
                                  "cert_fingerprint, enabled, created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, 1, 1)"));
    for (int i = 0; i < kPeers; ++i) {
        // Padding to four digits makes text order equal numeric order: the names run from
        // node-0000 to node-0999, so ORDER BY node_id puts node-0000 to node-0499 on the first
        // page.
        const QString nodeId = QStringLiteral("node-%1").arg(i, 4, 10, QLatin1Char('0'));
        const QString host = nodeId + QStringLiteral(".example");
        const zulvas_test::TlsCert leaf =
            zulvas_test::makeTlsCert({nodeId, {}, {QStringLiteral("DNS:") + host}}, &root);
        if (!writePeerCertificate(config, nodeId, leaf.certPem + root.certPem + rootCrl, &err))
            return 1;
        // After each exec the positional binding starts again at the first placeholder, so the
        // five values must be added in the order of the column list.
        insert.addBindValue(nodeId);
        insert.addBindValue(QStringLiteral("https://") + host + QStringLiteral(":8443"));
        insert.addBindValue(QStringLiteral("https://") + host + QStringLiteral(":8443"));
        insert.addBindValue(host);
        insert.addBindValue(leaf.sha256);
        if (!insert.exec())
            return 1;
    }
    // Runs once, after all rows and bundles are in place, and outside the timed rounds.
    if (!writeNodePeerMaterial(config, db.database(), &err)) {
        std::fprintf(stderr, "material: %s\n", qPrintable(err));
        return 1;
    }

    AuthUser admin;
    admin.userId = 1;
    admin.username = QStringLiteral("root");
    admin.role = QStringLiteral("admin");
    admin.plane = QStringLiteral("platform");
    const QJsonObject body{{QStringLiteral("pageRow"), kPage}};
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        // Both sides run in every round on the same connection, so a slow phase of the machine
        // affects both. The timer restarts after the reference sample is stored.
        if (referenceList(config, db.database()) < 0)
            return 1;
        reference.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        QString listErr;
        int status = 200;
        // A new service in each round keeps state held in the object from making later rounds
        // cheaper; its construction is part of the measured time.
        VyrnAdminService service(config, db.database());
        const QJsonObject page = service.nodeSrh(admin, body, &listErr, &status);
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
        const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
        // The size test comes before first(), which must not be called on an empty array. Asking
        // for routeReady rejects a list that is quick only because it did not resolve the peer's
        // trust.
        if (!listErr.isEmpty() || rows.size() != kPage ||
            !rows.first().toObject().value(QStringLiteral("routeReady")).toBool()) {
            std::fprintf(stderr, "list failed: %s (%d rows)\n", qPrintable(listErr), int(rows.size()));
            return 1;
        }
    }
    const double r = median(reference);
    const double o = median(ours);
    std::printf("peers: %d, page: %d, state file: %lld bytes, rounds: %d (medians)\n", kPeers, kPage,
                QFileInfo(auth.peerStatePath).size(), kRounds);
    std::printf("reference (page SELECT, one state parse, %d slot checks): %.2f ms\n", kPage, r);
    std::printf("nodeSrh:                                               %.2f ms\n", o);
    // A higher ratio is better: with 6 ms for the reference, 0.3 allows nodeSrh 20 ms. The ratio
    // is only printed and does not change the exit code.
    std::printf("ratio ref/ours: %.2f (target at least 0.3)\n", r / o);
    return 0;
}
