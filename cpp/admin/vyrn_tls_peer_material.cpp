// The managed trust material of node mutual TLS: the trusted CA file, the revocation list file and the managed peer
// state file, rebuilt whole from the local authority files and the enabled peers' certificate bundles, and the node
// apply program that puts them in force.
#include "admin/vyrn_tls_control.h"

#include "admin/vyrn_tls_program.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QtGlobal>

namespace
{

// The node channel refuses a larger state file, so every connection would fail after such a rewrite.
constexpr qsizetype kPeerStateMaxBytes = 1048576;

// The role is stored as transitionRole and is "current" or "previous" here, so one node id can
// appear twice in the peers array while a certificate is being replaced.
QJsonObject stateEntry(const QString& nodeId, const PeerMtlsBundle& bundle, const char* role)
{
    return QJsonObject{
        {QStringLiteral("nodeId"), nodeId},
        {QStringLiteral("subject"), bundle.subjectDn},
        {QStringLiteral("fingerprintSha1"), bundle.fingerprintSha1},
        {QStringLiteral("fingerprintSha256"), bundle.fingerprintSha256},
        {QStringLiteral("transitionRole"), QString::fromLatin1(role)},
    };
}

// The three outputs of one rewrite, built once.
struct PeerMaterial {
    // One instance serves a whole rewrite: the local authority goes in first, then each peer's
    // bundles. The two seen sets must live as long as the buffers, because every splitPemBlocks
    // call is given the same pair.
    QByteArray caPem;
    QByteArray crlPem;
    QSet<QByteArray> caSeen;
    QSet<QByteArray> crlSeen;
    QJsonArray peers;
};

// The chain goes in before the revocation lists, and a failed chain skips the lists. A false
// result can leave the material partly filled, so the caller has to give up the whole rewrite.
// That costs nothing on disk, as the files are written only after the last peer.
bool mergeBundle(const PeerMtlsBundle& bundle, PeerMaterial* material)
{
    return splitPemBlocks(bundle.chainPem, QStringLiteral("CERTIFICATE"), &material->caSeen, &material->caPem) &&
           splitPemBlocks(bundle.crlPem, QStringLiteral("X509 CRL"), &material->crlSeen, &material->crlPem);
}

// Adds one enabled peer: its current bundle is required, its previous one optional. The stored
// address supplies the host the certificate is validated against, and the stored fingerprint
// decides which certificate is accepted. The trimmed id goes into state entries and error codes,
// while the raw id picks the files.
bool addPeer(const VyrnConfig& config, const QString& rawNodeId, const QString& apiBase, const QString& fingerprint,
             PeerMaterial* material, QString* err)
{
    const QString nodeId = rawNodeId.trimmed();
    const QUrl url(apiBase.trimmed());
    const QString pinned = normalizeFingerprint(fingerprint);
    const QString invalid = QStringLiteral("node_mtls_peer_material_invalid:") + nodeId;
    if (nodeId.isEmpty() || url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
        return fail(err, invalid);
    const QString host = url.host(QUrl::FullyDecoded).trimmed();
    // A SHA-256 fingerprint is 32 bytes, so 64 hex characters. A missing pin (0) or a SHA-1 value
    // (40) is refused before the bundle is read.
    if (host.isEmpty() || pinned.size() != 64)
        return fail(err, invalid);
    QByteArray pem;
    // The file of the id as stored: the certificate slots are keyed by the exact node id.
    if (!readNodeMtlsFile(peerCertificatePath(config, rawNodeId), &pem, nullptr))
        return fail(err, invalid);
    PeerMtlsBundle current;
    if (!validatePeerMtlsBundle(pem, host, &current, err))
        return false;
    // A bundle that validates is still refused unless it is the very certificate pinned for this
    // peer, so swapping the file alone cannot change who is authorised.
    if (normalizeFingerprint(current.fingerprintSha256) != pinned)
        return fail(err, QStringLiteral("node_mtls_peer_fingerprint_mismatch:") + nodeId);
    if (!mergeBundle(current, material))
        return fail(err, invalid);
    material->peers.append(stateEntry(nodeId, current, "current"));

    // No previous file is the normal case outside a certificate change: the peer is then complete
    // with its one "current" entry.
    const QString previousPath = previousPeerCertificatePath(config, rawNodeId);
    if (!QFileInfo::exists(previousPath))
        return true;
    const QString previousInvalid = QStringLiteral("node_mtls_peer_previous_material_invalid:") + nodeId;
    PeerMtlsBundle previous;
    // Unlike the current bundle, this one is validated without a host, and each failure is
    // reported under the single previous-material code. The pem buffer is used again, since the
    // current bundle is already parsed and merged.
    if (!readNodeMtlsFile(previousPath, &pem, nullptr) || !validatePeerMtlsBundle(pem, QString(), &previous, nullptr))
        return fail(err, previousInvalid);
    // Both bundles must carry the same subject but different certificates. The same certificate in
    // both slots is refused, and so is one issued to another subject.
    if (previous.subjectDn != current.subjectDn ||
        normalizeFingerprint(previous.fingerprintSha256) == normalizeFingerprint(current.fingerprintSha256)) {
        return fail(err, previousInvalid);
    }
    if (!mergeBundle(previous, material))
        return fail(err, previousInvalid);
    material->peers.append(stateEntry(nodeId, previous, "previous"));
    return true;
}

}  // namespace

// Recursive, so a thread that already holds NodePeerMaterialLock can call writeNodePeerMaterial,
// which locks it again. A plain mutex would deadlock there. The static is built on first use.
QRecursiveMutex& nodePeerMaterialMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

NodePeerMaterialLock::NodePeerMaterialLock()
{
    nodePeerMaterialMutex().lock();
    held_ = true;
}

NodePeerMaterialLock::~NodePeerMaterialLock()
{
    unlock();
}

// May be called early and more than once: held_ makes the destructor's later call do nothing. A
// second real unlock would take away a level that an outer holder on the same thread still counts
// on.
void NodePeerMaterialLock::unlock()
{
    if (held_)
        nodePeerMaterialMutex().unlock();
    held_ = false;
}

// Builds and checks everything in memory, then takes snapshots, writes the three files and runs
// the apply program. A failure before the write loop leaves the files as they were. A null pending
// means the table alone decides.
bool writeNodePeerMaterial(const VyrnConfig& config, QSqlDatabase db, QString* err, const NodePeerRowChange* pending)
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    // With another authorization source there is nothing to manage, so this counts as success;
    // runNodeApply treats the same case as an error.
    if (nodeAuth.peerAuthorizationSource != QStringLiteral("managedState"))
        return true;
    if (!db.isOpen())
        return fail(err, QStringLiteral("node_mtls_peer_database_unavailable"));
    // Held from the first read of the material to the apply step, so two rewrites never interleave.
    QMutexLocker serialised(&nodePeerMaterialMutex());

    QByteArray localCa;
    QByteArray localCrl;
    if (!readNodeMtlsFile(nodeAuth.localCaPath, &localCa, err) ||
        !readNodeMtlsFile(nodeAuth.localCrlPath, &localCrl, err))
        return false;
    PeerMaterial material;
    if (!splitPemBlocks(localCa, QStringLiteral("CERTIFICATE"), &material.caSeen, &material.caPem) ||
        !splitPemBlocks(localCrl, QStringLiteral("X509 CRL"), &material.crlSeen, &material.crlPem)) {
        return fail(err, QStringLiteral("node_mtls_local_authority_invalid"));
    }

    // The enabled peers by node id, with the pending change in place of its stored row.
    QMap<QString, QPair<QString, QString>> peers;
    {
        // The inner scope ends the query before files are written and the apply program runs, so
        // no SELECT stays open on the connection meanwhile.
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT node_id, api_base, cert_fingerprint FROM node_peer WHERE enabled=1 "
                                       "ORDER BY node_id"))) {
            return fail(err, QStringLiteral("node_mtls_peer_query_failed:") + query.lastError().text());
        }
        while (query.next())
            peers.insert(query.value(0).toString(), {query.value(1).toString(), query.value(2).toString()});
    }
    // The stored row is dropped first, whatever the change is. A pending change for n2 with
    // enabled=false therefore leaves n2 out, while one with enabled=true puts n2 back with its new
    // address and fingerprint.
    if (pending) {
        peers.remove(pending->nodeId);
        if (pending->present && pending->enabled)
            peers.insert(pending->nodeId, {pending->apiBase, pending->fingerprint});
    }
    // One bad peer stops the whole rewrite, so the files in force never hold a partial peer list.
    for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
        if (!addPeer(config, it.key(), it.value().first, it.value().second, &material, err))
            return false;
    }

    const QJsonObject state{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("updatedAt"), QDateTime::currentSecsSinceEpoch()},
        {QStringLiteral("peers"), material.peers},
    };
    const QByteArray stateText = QJsonDocument(state).toJson(QJsonDocument::Indented);
    // Checked before any file is touched: 1048576 bytes still pass, 1048577 do not.
    if (stateText.size() > kPeerStateMaxBytes)
        return fail(err, QStringLiteral("node_mtls_peer_state_too_large"));

    // The three arrays run in parallel: index i must name the same file in paths, contents and
    // snapshots, or a restore would put one file's content into another.
    const QString paths[3] = {nodeAuth.trustedCaPath, nodeAuth.clientCrlPath, nodeAuth.peerStatePath};
    const QByteArray* contents[3] = {&material.caPem, &material.crlPem, &stateText};
    FileSnapshot snapshots[3];
    for (int i = 0; i < 3; ++i) {
        if (!readFileSnapshot(paths[i], &snapshots[i], nullptr))
            return fail(err, QStringLiteral("tls_storage_read_failed"));
    }
    // Covers all three files even when the first write failed; those not yet written just get
    // their own content back.
    auto restoreAll = [&]() {
        for (int i = 0; i < 3; ++i)
            restoreFileSnapshot(paths[i], snapshots[i]);
    };
    for (int i = 0; i < 3; ++i) {
        if (!writeSecureFile(paths[i], *contents[i], err)) {
            restoreAll();
            return false;
        }
    }
    QString applyErr;
    if (!runNodeApply(nodeAuth, &applyErr)) {
        // The files go back first, then the program runs again so that it works from the restored
        // ones. The caller gets the first run's error, not the second's.
        restoreAll();
        runNodeApply(nodeAuth, nullptr);
        return fail(err, applyErr);
    }
    return true;
}

// Turns one program run into a single error code. The order matters: a program that never started
// has neither timed out nor exited, so started is tested first and the exit code last.
bool runNodeApply(const NodeAuthConfig& nodeAuth, QString* err)
{
    if (nodeAuth.peerAuthorizationSource != QStringLiteral("managedState") || nodeAuth.applyProgram.isEmpty() ||
        !QFileInfo::exists(nodeAuth.applyProgram)) {
        return fail(err, QStringLiteral("node_mtls_control_unavailable"));
    }
    TlsProgramOptions options;
    options.timeoutMs = nodeAuth.applyTimeoutMs;
    const TlsProgramRun run = runTlsProgram(nodeAuth.applyProgram, nodeAuth.applyArguments, options);
    if (!run.started) {
        qWarning("node mTLS apply process failed to start: %s", qPrintable(run.startError));
        return fail(err, QStringLiteral("node_mtls_apply_failed"));
    }
    if (run.timedOut) {
        qWarning("node mTLS apply process timed out; output=%s", qPrintable(QString::fromUtf8(run.output)));
        return fail(err, QStringLiteral("node_mtls_apply_timeout"));
    }
    // An exit code counts only after a normal exit; a crashed program must not pass as success.
    if (run.normalExit && run.exitCode == 0)
        return true;
    qWarning("node mTLS apply process failed exitStatus=%d exitCode=%d output=%s", run.normalExit ? 0 : 1, run.exitCode,
             qPrintable(QString::fromUtf8(run.output)));
    return fail(err, QStringLiteral("node_mtls_apply_failed"));
}
