// The peer node registry: create, update, delete and the retirement of a rotated-out certificate, each ending with
// a rewrite of the managed trust material that undoes the change when it fails; and the administrator's and the
// tenants' lists of peer nodes. Every change holds the trust material mutex from its first slot snapshot to its
// commit or restore, so two changes never interleave their slot writes or material rewrites.
#include "admin/vyrn_admin_peer_nodes.h"
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_peer_address_policy.h"
#include "audit/vyrn_audit.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"
#include "xfer/vyrn_node_auth.h"
#include "xfer/vyrn_node_channel.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSqlError>
#include <QStringList>
#include <QVariantList>

namespace
{

// Under managedState the trust a peer gets is written by the changes below, so nodeAdd and nodeMod
// may enable a peer in the same step. With another source nodeAdd refuses to enable, nodeMod
// enables only a peer that is already route-ready, and retiring a certificate is refused.
bool managedSource(const VyrnConfig& config)
{
    return config.nodeAuth.peerAuthorizationSource == QLatin1String("managedState");
}

bool mtlsMode(const VyrnConfig& config)
{
    return config.nodeAuth.mode == QLatin1String("mtls");
}

bool hasExplicitPort(const QString& base)
{
    return QUrl(base, QUrl::TolerantMode).port() >= 1;
}

bool startsWithHttps(const QString& base)
{
    return base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A slot file, when present, must read completely.
bool snapshotSlot(const QString& path, FileSnapshot* snapshot, const char* code, QString* err, int* status)
{
    if (readFileSnapshot(path, snapshot, nullptr))
        return true;
    // The caller chooses the code, so a failure tells whether the current or the previous slot
    // could not be read.
    return adminRefuse(err, status, QString::fromLatin1(code), 500);
}

// Shared by nodeAdd and nodeMod so that both answer in one shape. tlsConfigured says no more than
// that a fingerprint is present, and the overseas flag goes out under both names the requests
// accept.
QJsonObject changeReply(const QString& nodeId, const QString& base, bool enabled, const QString& peerName,
                        const QString& fingerprint, bool overseas)
{
    QJsonObject out;
    out.insert(QStringLiteral("id"), nodeId);
    out.insert(QStringLiteral("addr"), base);
    out.insert(QStringLiteral("enabled"), enabled);
    out.insert(QStringLiteral("tlsConfigured"), !fingerprint.isEmpty());
    out.insert(QStringLiteral("tlsPeerName"), peerName);
    out.insert(QStringLiteral("certFingerprint"), fingerprint);
    out.insert(QStringLiteral("overseas"), overseas);
    out.insert(QStringLiteral("targetNodeOverseas"), overseas);
    return out;
}

// The reason is dropped when the peer is ready, so callers can pass one without checking first.
void setReadiness(QJsonObject* out, bool ready, const QString& reason)
{
    out->insert(QStringLiteral("routeReady"), ready);
    if (!ready)
        out->insert(QStringLiteral("routeReadinessReason"), reason);
}

void mergeInto(QJsonObject* out, const QJsonObject& members)
{
    // A member that is already in *out is replaced, so the order of merging and inserting decides
    // which value survives.
    for (auto it = members.begin(); it != members.end(); ++it)
        out->insert(it.key(), it.value());
}

QString errorText(const QSqlDatabase& db)
{
    // Read this before rollback(), which may replace the connection's last error with its own.
    return db.lastError().text();
}

// False, with 404 "not_found" (or 500 when the lookup itself failed), when no peer row carries nodeId.
bool peerNodeExists(const QSqlDatabase& db, const QString& nodeId, QString* err, int* status)
{
    VyrnStatement lookup(db, QStringLiteral("SELECT 1 FROM node_peer WHERE node_id=?"));
    lookup->addBindValue(nodeId);
    if (!lookup.isPrepared() || !lookup->exec())
        return adminRefuse(err, status, QStringLiteral("node_lookup_failed:%1").arg(lookup->lastError().text()), 500);
    // adminRefuse fills the error and yields false, and it runs only when next() found no row.
    return lookup->next() || adminRefuse(err, status, QStringLiteral("not_found"), 404);
}

}  // namespace

bool isPeerHttpsEndpointUrl(const QUrl& url)
{
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !url.host(QUrl::FullyDecoded).trimmed().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
           !url.hasFragment() && (url.path().isEmpty() || url.path() == QLatin1String("/"));
}

QString peerEndpointBase(const QUrl& url)
{
    QString base =
        url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const int schemeEnd = base.indexOf(QLatin1Char(':'));
    if (schemeEnd > 0)
        base.replace(0, schemeEnd, base.left(schemeEnd).toLower());
    return base;
}

// The outputs are written only after both the address and the certificate have passed, so a
// refusal leaves them unchanged, and each may be null. No status is set here; the callers pick it
// along with the code.
bool checkPeerHttpsEndpoint(const QString& address, const QByteArray& certificatePem, QString* baseUrl, QString* host,
                            TlsCertificateSummary* summary, QString* err)
{
    const QUrl url(address.trimmed(), QUrl::TolerantMode);
    if (!isPeerHttpsEndpointUrl(url))
        return adminRefuse(err, nullptr, QStringLiteral("bad_node_https_endpoint"), 400);
    const QString urlHost = url.host(QUrl::FullyDecoded);
    TlsCertificateSummary checked;
    if (!checkPeerCertificate(certificatePem, urlHost, &checked, err))
        return false;
    if (baseUrl)
        *baseUrl = peerEndpointBase(url);
    if (host)
        *host = urlHost;
    if (summary)
        *summary = checked;
    return true;
}

// Answers for one peer by asking the node channel whether it is allowed. It looks at neither the
// enabled flag nor the address, which callers must check themselves; lists use PeerRouteReadiness
// instead.
bool mtlsRouteReady(const VyrnConfig& config, const QString& nodeId, const QString& fingerprint)
{
    const NodeAuthConfig& auth = config.nodeAuth;
    return auth.mode == QLatin1String("mtls") && !auth.clientCertificatePath.trimmed().isEmpty() &&
           !auth.clientPrivateKeyPath.trimmed().isEmpty() && !auth.trustedCaPath.trimmed().isEmpty() &&
           VyrnNodeChannel(config).isPeerAllowed(nodeId, fingerprint, nullptr) && !config.nodeId.trimmed().isEmpty();
}

// Reads everything that ready() needs once, so that a list of any length costs one load of the
// managed state. The object is a snapshot and does not see later changes to that state.
PeerRouteReadiness::PeerRouteReadiness(const VyrnConfig& config)
{
    const NodeAuthConfig& auth = config.nodeAuth;
    configured_ = auth.mode == QLatin1String("mtls") && !auth.clientCertificatePath.trimmed().isEmpty() &&
                  !auth.clientPrivateKeyPath.trimmed().isEmpty() && !auth.trustedCaPath.trimmed().isEmpty() &&
                  !config.nodeId.trimmed().isEmpty();
    if (!configured_)
        return;
    managed_ = auth.peerAuthorizationSource == QLatin1String("managedState");
    if (!managed_) {
        // With a fixed source a peer needs both an entry in the allowed list and a certificate
        // subject; ready() tests the two sets and ignores the fingerprint.
        allowedPeers_ = auth.allowedPeers;
        for (auto it = auth.peerCertificateSubjects.begin(); it != auth.peerCertificateSubjects.end(); ++it)
            subjectPeers_.insert(it.key());
        return;
    }
    QList<ManagedPeerEntry> peers;
    // A load that fails leaves stateLoaded_ false, and ready() then answers false for every peer
    // instead of trusting a partial list.
    stateLoaded_ = loadManagedPeerState(auth, &peers, nullptr);
    // Node and fingerprint form a single key, so a known node with a different certificate does
    // not match. ready() normalises the fingerprint it is given, so the loaded entries must
    // already be in that form.
    for (const ManagedPeerEntry& entry : peers)
        managedPairs_.insert(entry.nodeId + QLatin1Char('\n') + entry.fingerprintSha256);
}

bool PeerRouteReadiness::ready(const QString& nodeId, const QString& fingerprint) const
{
    if (!configured_ || nodeId.trimmed().isEmpty())
        return false;
    if (!managed_)
        return allowedPeers_.contains(nodeId) && subjectPeers_.contains(nodeId);
    return stateLoaded_ && managedPairs_.contains(nodeId + QLatin1Char('\n') + normalizeNodeFingerprint(fingerprint));
}

// Puts back only the slots whose written flag is set, so it can be called after any partial
// installation. Without a config it does nothing.
void restorePeerCertificateSlots(const PeerCertificateSlots& slots)
{
    if (!slots.config)
        return;
    if (slots.currentWritten) {
        // A slot that held no file before the change is emptied again. After a failed first
        // certificate, for example, the new file is removed and nothing is written in its place.
        if (slots.current.existed)
            writePeerCertificate(*slots.config, slots.nodeId, slots.current.content, nullptr);
        else
            removePeerCertificate(*slots.config, slots.nodeId);
    }
    if (slots.previousWritten) {
        if (slots.previous.existed)
            writePreviousPeerCertificate(*slots.config, slots.nodeId, slots.previous.content, nullptr);
        else
            removePreviousPeerCertificate(*slots.config, slots.nodeId);
    }
}

// Needs no removal branch, unlike restorePeerCertificateSlots: nodeDel only empties slots, so
// writing back the files that existed restores the earlier state.
void restoreDeletedPeerCertificates(const DeletedPeerCertificates& snapshot)
{
    if (!snapshot.config)
        return;
    if (snapshot.current.existed)
        writePeerCertificate(*snapshot.config, snapshot.nodeId, snapshot.current.content, nullptr);
    if (snapshot.previous.existed)
        writePreviousPeerCertificate(*snapshot.config, snapshot.nodeId, snapshot.previous.content, nullptr);
}

// Checks the request completely, then under the lock writes the slot, the trust material and the
// row in that order. From the moment the material is in force, each failure goes through undo,
// which works back from the rows that are really stored.
QJsonObject VyrnAdminService::nodeAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    const QString nodeId = bodyRecordId(body);
    const QString address =
        jsonStringValue(body, QStringLiteral("addr"), jsonStringValue(body, QStringLiteral("address"), QString()));
    const QByteArray pem = jsonStringValue(body, QStringLiteral("tlsCertificatePem"), QString()).trimmed().toUtf8();
    // Both flags default to false, so a peer is registered disabled unless the request asks for
    // more.
    const bool enabled = jsonBoolValue(body, QStringLiteral("enabled"), QStringLiteral("status"), false);
    const bool overseas = jsonBoolValue(body, QStringLiteral("overseas"), QStringLiteral("targetNodeOverseas"), false);
    // A certificate is compulsory here, whereas nodeMod can keep the one a peer already has.
    if (nodeId.isEmpty() || address.isEmpty() || pem.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_node_request"), 400);
    if (enabled && !managedSource(config_))
        return adminFail(err, status, QStringLiteral("node_auth_not_provisioned"), 409);

    QString base;
    QString host;
    TlsCertificateSummary summary;
    QString code;
    if (!checkPeerHttpsEndpoint(address, pem, &base, &host, &summary, &code))
        return adminFail(err, status, code, 400);
    if (!checkPeerNodeHost(config_.nodeAuth.allowedPrivatePeerAddresses, host, &code))
        return adminFail(err, status, code, 400);
    // The wider bundle check applies only under managedState.
    if (managedSource(config_) && !checkPeerMtlsBundle(pem, host, nullptr, &code))
        return adminFail(err, status, code, 400);
    if (mtlsMode(config_) && !hasExplicitPort(base))
        return adminFail(err, status, QStringLiteral("node_mtls_listener_port_required"), 400);

    // The material goes into force before the row is written: the apply program may run for its whole time
    // limit, and no write transaction may wait for it.
    NodePeerMaterialLock serialised;
    {
        // Looked up under the lock and before the slot is touched: writing first would replace the
        // certificate of an existing peer with the same id.
        VyrnStatement lookup(db_, QStringLiteral("SELECT 1 FROM node_peer WHERE node_id=?"));
        lookup->addBindValue(nodeId);
        if (!lookup.isPrepared() || !lookup->exec())
            return adminFail(err, status, QStringLiteral("node_lookup_failed:%1").arg(lookup->lastError().text()), 500);
        if (lookup->next())
            return adminFail(err, status, QStringLiteral("node_exists"), 409);
    }
    if (!writePeerCertificate(config_, nodeId, pem, &code))
        return adminFail(err, status, code, 500);
    // The rewrite works from the stored rows, and this peer has none yet; the change describes the
    // row as it will be, so that the material already includes it.
    const NodePeerRowChange change{nodeId, true, base, summary.fingerprintSha256, enabled};
    if (!writeNodePeerMaterial(config_, db_, &code, &change)) {
        removePeerCertificate(config_, nodeId);
        return adminFail(err, status, code, 500);
    }
    // A failure from here on takes the material back to the stored rows.
    const auto undo = [&](const QString& failure, int failureStatus) {
        // The slot is emptied before the rewrite, and the rewrite gets no pending change, so it
        // covers just the stored rows. Its own error is not passed on; the caller sees the failure
        // that led here.
        removePeerCertificate(config_, nodeId);
        writeNodePeerMaterial(config_, db_, nullptr);
        return adminFail(err, status, failure, failureStatus);
    };
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db_, &beginError))
        return undo(QStringLiteral("node_tx_begin_failed:%1").arg(beginError.text()), 500);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnStatement insert(db_, QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, "
                                                 "cert_fingerprint, enabled, overseas, created_at, updated_at) "
                                                 "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        insert->addBindValue(nodeId);
        insert->addBindValue(base);
        insert->addBindValue(base);
        // The host the certificate was checked against is stored as the peer name.
        // resolvePeerEndpoint later compares a new address with it to decide whether the
        // certificate can stay.
        insert->addBindValue(host);
        insert->addBindValue(summary.fingerprintSha256);
        insert->addBindValue(enabled ? 1 : 0);
        insert->addBindValue(overseas ? 1 : 0);
        insert->addBindValue(now);
        insert->addBindValue(now);
        if (!insert.isPrepared() || !insert->exec()) {
            // The text is taken before the rollback and serves twice: to recognise a duplicate id
            // and to report any other failure.
            const QString text = insert->lastError().text();
            db_.rollback();
            // The mutex does not hold back a writer outside this process, so the table's own
            // constraint has the last word and gives the same 409 as the lookup.
            if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
                return undo(QStringLiteral("node_exists"), 409);
            return undo(QStringLiteral("node_insert_failed:%1").arg(text), 500);
        }
    }
    if (!db_.commit()) {
        const QString text = errorText(db_);
        db_.rollback();
        return undo(QStringLiteral("node_commit_failed:%1").arg(text), 500);
    }
    serialised.unlock();
    QJsonObject out = changeReply(nodeId, base, enabled, host, summary.fingerprintSha256, overseas);
    // Disabled is the one reason possible here, because enabling without managedState was refused
    // at the start.
    setReadiness(&out, enabled, QStringLiteral("node_disabled"));
    return out;
}

namespace
{

// The peer's row as it stands before the change.
struct StoredPeer {
    QString base;
    // The host name the current certificate was accepted for.
    QString peerName;
    // Empty for a peer registered without a certificate.
    QString fingerprint;
    bool enabled = false;
    bool overseas = false;
};

bool loadStoredPeer(const QSqlDatabase& db, const QString& nodeId, StoredPeer* p, QString* err, int* status)
{
    VyrnStatement lookup(db, QStringLiteral("SELECT api_base, tls_peer_name, cert_fingerprint, enabled, overseas "
                                            "FROM node_peer WHERE node_id=?"));
    lookup->addBindValue(nodeId);
    if (!lookup.isPrepared() || !lookup->exec())
        return adminRefuse(err, status, QStringLiteral("node_lookup_failed:%1").arg(lookup->lastError().text()), 500);
    if (!lookup->next())
        return adminRefuse(err, status, QStringLiteral("not_found"), 404);
    p->base = lookup->value(0).toString();
    p->peerName = lookup->value(1).toString();
    p->fingerprint = lookup->value(2).toString();
    p->enabled = lookup->value(3).toLongLong() != 0;
    p->overseas = lookup->value(4).toLongLong() != 0;
    return true;
}

// The peer as the change leaves it.
struct PeerChange {
    QString nodeId;
    // As the request sent it; base below holds the form that is stored.
    QString address;
    // Empty means that the peer keeps its certificate.
    QByteArray pem;
    bool enabled = false;
    bool overseas = false;
    QString base;
    QString peerName;
    // Starts as the stored value and changes only once installPeerCertificate has the new file in
    // place, so the row and the material never name a certificate that is not in the slot.
    QString fingerprint;
    // Filled only when a new certificate was sent.
    TlsCertificateSummary summary;
};

// The endpoint the change names: an old plain endpoint left as it is, else an HTTPS endpoint whose certificate is
// the new one or, for the same host, the one the peer has; a new address is held to the address rule.
bool resolvePeerEndpoint(const VyrnConfig& config, const StoredPeer& stored, PeerChange& c, QString* err,
                         int* status)
{
    // All three must hold: no new certificate, none stored, and the address unchanged. This lets
    // flags be changed on such a peer without forcing it onto HTTPS first.
    const bool legacyEndpoint =
        c.pem.isEmpty() && stored.fingerprint.trimmed().isEmpty() && stored.base.trimmed() == c.address.trimmed();
    c.base = stored.base;
    c.peerName = stored.peerName;
    c.fingerprint = stored.fingerprint;
    if (!legacyEndpoint) {
        const QUrl url(c.address.trimmed(), QUrl::TolerantMode);
        if (!isPeerHttpsEndpointUrl(url))
            return adminRefuse(err, status, QStringLiteral("bad_node_https_endpoint"), 400);
        // The stored certificate can stay only while the host does. Moving from "peer:8443" to
        // "peer:9443" needs no new one; moving to "other:8443" does, as does any new address for a
        // peer without a certificate.
        if (c.pem.isEmpty() && (stored.fingerprint.trimmed().isEmpty() ||
                                url.host(QUrl::FullyDecoded).compare(stored.peerName, Qt::CaseInsensitive) != 0))
            return adminRefuse(err, status, QStringLiteral("peer_tls_certificate_required"), 400);
        if (c.pem.isEmpty())
            c.base = peerEndpointBase(url);
    }
    QString code;
    if (!c.pem.isEmpty()) {
        // Sets base, peer name and summary together from the same checked address and certificate,
        // replacing the stored values copied in above.
        if (!checkPeerHttpsEndpoint(c.address, c.pem, &c.base, &c.peerName, &c.summary, &code))
            return adminRefuse(err, status, code, 400);
        if (managedSource(config) && !checkPeerMtlsBundle(c.pem, c.peerName, nullptr, &code))
            return adminRefuse(err, status, code, 400);
        if (mtlsMode(config) && !hasExplicitPort(c.base))
            return adminRefuse(err, status, QStringLiteral("node_mtls_listener_port_required"), 400);
    }
    // A peer keeps the address it has; a new one is held to the address rule.
    if (c.base != stored.base &&
        !checkPeerNodeHost(config.nodeAuth.allowedPrivatePeerAddresses,
                           QUrl(c.base, QUrl::TolerantMode).host(QUrl::FullyDecoded), &code))
        return adminRefuse(err, status, code, 400);
    return true;
}

// A new certificate goes into the peer's slot, the one it replaces into the previous slot; the slots remember
// what they held so that a later failure can put it back.
bool installPeerCertificate(const VyrnConfig& config, const StoredPeer& stored, PeerChange& c,
                            PeerCertificateSlots* slots, QString* err, int* status)
{
    // Leaves both written flags false, so a later restorePeerCertificateSlots call changes
    // nothing.
    if (c.pem.isEmpty())
        return true;
    // Both slots are read before either is written. If one cannot be read the change stops here,
    // because it could not be undone afterwards.
    if (!snapshotSlot(peerCertificatePath(config, c.nodeId), &slots->current, "peer_tls_certificate_unavailable", err,
                      status) ||
        !snapshotSlot(previousPeerCertificatePath(config, c.nodeId), &slots->previous,
                      "peer_tls_previous_certificate_unavailable", err, status))
        return false;
    QString code;
    // Only a different certificate moves the current one to the previous slot. With A current and
    // Z previous, sending A again keeps Z, while sending B leaves B current and A previous.
    // Without the comparison, a repeated request would push out Z and put A in both slots.
    if (slots->current.existed &&
        normalizeFingerprint(c.summary.fingerprintSha256) != normalizeFingerprint(stored.fingerprint)) {
        if (!writePreviousPeerCertificate(config, c.nodeId, slots->current.content, &code))
            return adminRefuse(err, status, code, 500);
        // Set only after the write has succeeded, since the flag is what makes a restore touch
        // this slot.
        slots->previousWritten = true;
    }
    if (!writePeerCertificate(config, c.nodeId, c.pem, &code)) {
        // The previous slot may have been overwritten just above; this puts it back, while the
        // current slot is left alone because its flag is not set yet.
        restorePeerCertificateSlots(*slots);
        return adminRefuse(err, status, code, 500);
    }
    slots->currentWritten = true;
    // From here on the material and the row both carry the new fingerprint; before this line they
    // would have carried the old one.
    c.fingerprint = c.summary.fingerprintSha256;
    return true;
}

// The peer's row in one transaction; on failure *failure and *failureStatus say why.
bool updatePeerRow(QSqlDatabase& db, const PeerChange& c, QString* failure, int* failureStatus)
{
    // Nothing is undone here beyond the transaction itself. The caller restores the slots and the
    // material whenever false comes back.
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db, &beginError)) {
        *failure = QStringLiteral("node_tx_begin_failed:%1").arg(beginError.text());
        *failureStatus = 500;
        return false;
    }
    {
        VyrnStatement update(db, QStringLiteral("UPDATE node_peer SET api_base=?, file_base=?, tls_peer_name=?, "
                                                "cert_fingerprint=?, enabled=?, overseas=?, updated_at=? "
                                                "WHERE node_id=?"));
        update->addBindValue(c.base);
        // file_base takes the same value as api_base, just as in nodeAdd, so a change of address
        // moves both.
        update->addBindValue(c.base);
        update->addBindValue(c.peerName);
        update->addBindValue(c.fingerprint);
        update->addBindValue(c.enabled ? 1 : 0);
        update->addBindValue(c.overseas ? 1 : 0);
        update->addBindValue(QDateTime::currentSecsSinceEpoch());
        update->addBindValue(c.nodeId);
        if (!update.isPrepared() || !update->exec()) {
            const QString text = update->lastError().text();
            db.rollback();
            *failure = QStringLiteral("node_update_failed:%1").arg(text);
            *failureStatus = 500;
            return false;
        }
        // An UPDATE that matches no row is not an SQL error. The count catches a peer that was
        // removed after it was loaded, which would otherwise be reported as changed.
        if (update->numRowsAffected() < 1) {
            db.rollback();
            *failure = QStringLiteral("not_found");
            *failureStatus = 404;
            return false;
        }
    }
    if (!db.commit()) {
        const QString text = errorText(db);
        db.rollback();
        *failure = QStringLiteral("node_commit_failed:%1").arg(text);
        *failureStatus = 500;
        return false;
    }
    return true;
}

// The changed peer with its certificate's state and whether it is ready for use.
QJsonObject nodeModReply(const VyrnConfig& config, const PeerChange& c)
{
    QJsonObject out = changeReply(c.nodeId, c.base, c.enabled, c.peerName, c.fingerprint, c.overseas);
    // Merged before readiness is set, so that routeReady and its reason come from the checks
    // below.
    mergeInto(&out, peerCertificateState(config, c.nodeId));
    // The first case that applies gives the reason: a disabled peer without a certificate reports
    // "node_disabled". The trust check comes last, for it says nothing about the flag or the
    // address.
    if (!c.enabled)
        setReadiness(&out, false, QStringLiteral("node_disabled"));
    else if (c.fingerprint.isEmpty() || !startsWithHttps(c.base))
        setReadiness(&out, false, QStringLiteral("peer_tls_certificate_required"));
    else
        setReadiness(&out, mtlsRouteReady(config, c.nodeId, c.fingerprint),
                     QStringLiteral("node_auth_not_provisioned"));
    return out;
}

}  // namespace

// Loads the stored peer, fills whatever the request leaves out from it and checks the result.
// Then, under the lock, it installs the certificate, rewrites the material and updates the row. A
// failure in the last two restores the slots first and then rebuilds the material from the stored
// rows.
QJsonObject VyrnAdminService::nodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    PeerChange change;
    change.nodeId = bodyRecordId(body);
    change.address =
        jsonStringValue(body, QStringLiteral("addr"), jsonStringValue(body, QStringLiteral("address"), QString()));
    change.pem = jsonStringValue(body, QStringLiteral("tlsCertificatePem"), QString()).trimmed().toUtf8();
    if (change.nodeId.isEmpty() || change.address.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_node_request"), 400);
    StoredPeer stored;
    if (!loadStoredPeer(db_, change.nodeId, &stored, err, status))
        return QJsonObject();
    // If neither name of the flag is in the body, the stored value stays; the false default
    // matters only when a name is present but holds no usable value.
    change.enabled = body.contains(QStringLiteral("enabled")) || body.contains(QStringLiteral("status"))
                         ? jsonBoolValue(body, QStringLiteral("enabled"), QStringLiteral("status"), false)
                         : stored.enabled;
    // A change that does not name the flag keeps it: a certificate rotation or an enable toggle must not quietly
    // take a peer out of the overseas rules.
    change.overseas =
        body.contains(QStringLiteral("overseas")) || body.contains(QStringLiteral("targetNodeOverseas"))
            ? jsonBoolValue(body, QStringLiteral("overseas"), QStringLiteral("targetNodeOverseas"), false)
            : stored.overseas;
    // Disabling a peer is possible under any source. Enabling one, or keeping it enabled, needs
    // managedState or a peer whose stored fingerprint is already accepted, because a fixed list is
    // not extended by this change.
    if (!(mtlsRouteReady(config_, change.nodeId, stored.fingerprint) || !change.enabled || managedSource(config_)))
        return adminFail(err, status, QStringLiteral("node_auth_not_provisioned"), 409);
    // The last check before the lock. Nothing has been written so far, so a refusal needs no
    // undoing.
    if (!resolvePeerEndpoint(config_, stored, change, err, status))
        return QJsonObject();

    NodePeerMaterialLock serialised;
    PeerCertificateSlots slots;
    // Required for the undo: restorePeerCertificateSlots returns at once when config is null.
    slots.config = &config_;
    slots.nodeId = change.nodeId;
    if (!installPeerCertificate(config_, stored, change, &slots, err, status))
        return QJsonObject();
    // The material goes into force before the row is written: the apply program may run for its whole time
    // limit, and no write transaction may wait for it. A failure after it takes everything back.
    QString code;
    // The row still holds the old values at this point, so the new ones are handed to the rewrite
    // directly.
    const NodePeerRowChange rowChange{change.nodeId, true, change.base, change.fingerprint, change.enabled};
    if (!writeNodePeerMaterial(config_, db_, &code, &rowChange)) {
        // The slots must go back before the rewrite, so that it runs with the certificates that
        // belong to the stored rows.
        restorePeerCertificateSlots(slots);
        writeNodePeerMaterial(config_, db_, nullptr);
        return adminFail(err, status, code, 500);
    }
    QString failure;
    int failureStatus = 500;
    if (!updatePeerRow(db_, change, &failure, &failureStatus)) {
        restorePeerCertificateSlots(slots);
        writeNodePeerMaterial(config_, db_, nullptr);
        return adminFail(err, status, failure, failureStatus);
    }
    serialised.unlock();
    return nodeModReply(config_, change);
}

// Empties both slots, takes the peer out of the material and deletes its row last. Until the
// commit the row is still there, so undo can return to the earlier state by restoring the files
// and rewriting from the rows.
QJsonObject VyrnAdminService::nodeDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    const QString nodeId = bodyRecordId(body);
    if (nodeId.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_node_request"), 400);

    // Taken before the existence check and the snapshots, so no other change can alter the slots
    // between reading and removing them.
    NodePeerMaterialLock serialised;
    if (!peerNodeExists(db_, nodeId, err, status))
        return QJsonObject();
    DeletedPeerCertificates snapshot;
    snapshot.config = &config_;
    snapshot.nodeId = nodeId;
    // A slot that exists but cannot be read stops the deletion, since its content would be lost if
    // a later step failed.
    if (!snapshotSlot(peerCertificatePath(config_, nodeId), &snapshot.current, "peer_tls_certificate_unavailable", err,
                      status) ||
        !snapshotSlot(previousPeerCertificatePath(config_, nodeId), &snapshot.previous,
                      "peer_tls_previous_certificate_unavailable", err, status))
        return QJsonObject();
    // The material goes into force before the row is deleted: the apply program may run for its whole time limit,
    // and no write transaction may wait for it. A failure after it takes everything back.
    removePeerCertificate(config_, nodeId);
    removePreviousPeerCertificate(config_, nodeId);
    const auto undo = [&](const QString& failure, int failureStatus) {
        // The files come first, then the rewrite, which gets no change and therefore counts the
        // peer in again from its row.
        restoreDeletedPeerCertificates(snapshot);
        writeNodePeerMaterial(config_, db_, nullptr);
        return adminFail(err, status, failure, failureStatus);
    };
    QString code;
    NodePeerRowChange change;
    change.nodeId = nodeId;
    // The row is still stored when the material is written; present=false makes the rewrite leave
    // this peer out all the same.
    change.present = false;
    if (!writeNodePeerMaterial(config_, db_, &code, &change))
        return undo(code, 500);
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db_, &beginError))
        return undo(QStringLiteral("node_tx_begin_failed:%1").arg(beginError.text()), 500);
    {
        VyrnStatement remove(db_, QStringLiteral("DELETE FROM node_peer WHERE node_id=?"));
        remove->addBindValue(nodeId);
        if (!remove.isPrepared() || !remove->exec()) {
            const QString text = remove->lastError().text();
            db_.rollback();
            return undo(QStringLiteral("node_delete_failed:%1").arg(text), 500);
        }
        // No row matched, so it went away after the check above, for instance through another
        // process. The request ends in 404 rather than claiming a deletion it did not make.
        if (remove->numRowsAffected() < 1) {
            db_.rollback();
            return undo(QStringLiteral("not_found"), 404);
        }
    }
    if (!db_.commit()) {
        const QString text = errorText(db_);
        db_.rollback();
        return undo(QStringLiteral("node_commit_failed:%1").arg(text), 500);
    }
    return QJsonObject{{QStringLiteral("id"), nodeId}};
}

// Ends the period in which a replaced certificate remains beside its successor. The row stays as
// it is, for it names the current certificate, so the only things to change and undo are the
// previous slot and the material.
QJsonObject VyrnAdminService::nodeRetirePreviousCertificate(const AuthUser& caller, const QJsonObject& body,
                                                            QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    const QString nodeId = bodyRecordId(body);
    if (nodeId.isEmpty() || !managedSource(config_))
        return adminFail(err, status, QStringLiteral("bad_node_request"), 400);
    if (!peerNodeExists(db_, nodeId, err, status))
        return QJsonObject();

    NodePeerMaterialLock serialised;
    FileSnapshot previous;
    if (!snapshotSlot(previousPeerCertificatePath(config_, nodeId), &previous,
                      "peer_tls_previous_certificate_unavailable", err, status))
        return QJsonObject();
    // Also the answer to a repeated request: once the slot is empty, a second call gets 409 and
    // rewrites nothing.
    if (!previous.existed)
        return adminFail(err, status, QStringLiteral("node_mtls_peer_transition_not_found"), 409);
    removePreviousPeerCertificate(config_, nodeId);
    QString code;
    // No pending change is passed, because the stored rows are already right; only the slot files
    // differ.
    if (!writeNodePeerMaterial(config_, db_, &code)) {
        // The file is put back before the second rewrite, which then runs with the same slots as
        // before the request.
        writePreviousPeerCertificate(config_, nodeId, previous.content, nullptr);
        writeNodePeerMaterial(config_, db_, nullptr);
        return adminFail(err, status, code, 500);
    }
    return QJsonObject{{QStringLiteral("id"), nodeId},
                       {QStringLiteral("hasPreviousCertificate"), false},
                       {QStringLiteral("transitionRetired"), true}};
}

// Lists the registry for administrators, disabled peers included, with each peer's certificate
// state and whether a route to it could be used. Trust comes from the PeerRouteReadiness snapshot,
// the certificate state from a call per row.
QJsonObject VyrnAdminService::nodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requireNodeSecurityAdmin(caller, body, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = adminPageIdx(body, &pageErr);
    const int pageRow = adminPageRow(body, &pageErr);
    // Both page values report into the same text, so one test covers them.
    if (!pageErr.isEmpty())
        return adminFail(err, status, pageErr, 400);

    // Always true, so both statements keep a valid WHERE when there is no keyword.
    QString where = QStringLiteral("1=1");
    QVariantList binds;
    const QString keyword = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!keyword.isEmpty()) {
        where = QStringLiteral("({ilike(node_id, ?, '\\')} OR {ilike(api_base, ?, '\\')} "
                               "OR {ilike(file_base, ?, '\\')})");
        // The condition has three placeholders, so the one pattern is bound three times.
        const QString pattern = likeContainsPattern(keyword);
        binds << pattern << pattern << pattern;
    }
    int total = 0;
    {
        VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE %1").arg(where));
        for (const QVariant& v : binds)
            count->addBindValue(v);
        if (!count.isPrepared() || !count->exec() || !count->next())
            return adminFail(err, status, QStringLiteral("node_count_failed:%1").arg(count->lastError().text()), 500);
        total = count->value(0).toInt();
    }

    // The trust state is read once for the whole page, not once per row.
    const PeerRouteReadiness readiness(config_);
    QJsonArray rows;
    VyrnStatement page(db_, QStringLiteral("SELECT node_id, api_base, enabled, overseas, updated_at, created_at, "
                                           "COALESCE(tls_peer_name, ''), COALESCE(cert_fingerprint, '') "
                                           "FROM node_peer WHERE %1 ORDER BY node_id LIMIT ? OFFSET ?")
                                .arg(where));
    for (const QVariant& v : binds)
        page->addBindValue(v);
    page->addBindValue(pageRow);
    // Widened to 64 bits before multiplying: page 2 with 25 rows skips 50.
    page->addBindValue(qint64(pageRow) * pageIdx);
    if (!page.isPrepared() || !page->exec())
        return adminFail(err, status, QStringLiteral("node_query_failed:%1").arg(page->lastError().text()), 500);
    while (page->next()) {
        const QString nodeId = page->value(0).toString();
        const QString apiBase = page->value(1).toString();
        const bool enabled = page->value(2).toLongLong() == 1;
        const bool overseas = page->value(3).toLongLong() != 0;
        const QString fingerprint = page->value(7).toString();
        QJsonObject row;
        row.insert(QStringLiteral("id"), nodeId);
        row.insert(QStringLiteral("node"), nodeId);
        row.insert(QStringLiteral("addr"), apiBase);
        row.insert(QStringLiteral("enabled"), enabled);
        row.insert(QStringLiteral("overseas"), overseas);
        row.insert(QStringLiteral("targetNodeOverseas"), overseas);
        row.insert(QStringLiteral("updatedAt"), page->value(4).toLongLong());
        row.insert(QStringLiteral("createdAt"), page->value(5).toLongLong());
        row.insert(QStringLiteral("tlsPeerName"), page->value(6).toString());
        row.insert(QStringLiteral("certFingerprint"), fingerprint);
        row.insert(QStringLiteral("tlsConfigured"), !fingerprint.isEmpty());
        // Comes after the plain columns, so a member of the same name in the certificate state
        // replaces theirs; the readiness members are added later and are not affected.
        mergeInto(&row, peerCertificateState(config_, nodeId));
        const bool ready = readiness.ready(nodeId, fingerprint);
        // All four are needed, because the trust state knows nothing of the flag or the address: a
        // trusted peer that is switched off is not route-ready.
        const bool routeReady = enabled && ready && !fingerprint.isEmpty() && startsWithHttps(apiBase);
        // A missing fingerprint is named first, even for a disabled peer, since no route is
        // possible without a certificate.
        const QString reason = fingerprint.isEmpty() ? QStringLiteral("peer_tls_certificate_required")
                               : ready               ? QStringLiteral("node_disabled")
                                                     : QStringLiteral("node_auth_not_provisioned");
        setReadiness(&row, routeReady, reason);
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}

// The list a tenant chooses destinations from. It needs no node security right, but a caller who
// is not a platform administrator can ask only for their own corpId. The rows carry no certificate
// data, and disabled peers are left out.
QJsonObject VyrnAdminService::destinationNodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    if (status)
        *status = 200;
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId);
    // In single mode the configured tenant replaces the requested one before the permission check.
    if (config_.tenant.mode == QLatin1String("single"))
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty())
        return adminFail(err, status, QStringLiteral("missing_corp_id"), 400);
    if (!isPlatformAdmin(config_, caller) && corpId != caller.corpId)
        return adminFail(err, status, QStringLiteral("forbidden"), 403);
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = adminPageIdx(body, &pageErr);
    const int pageRow = adminPageRow(body, &pageErr);
    if (!pageErr.isEmpty())
        return adminFail(err, status, pageErr, 400);
    const QString keyword =
        jsonStringValue(body, QStringLiteral("kw"), jsonStringValue(body, QStringLiteral("keyword"), QString()));

    QStringList conditions{QStringLiteral("p.enabled=1")};
    QVariantList binds;
    // Visibility is asked for only in multi mode; there a peer without a visibility row counts as
    // hidden.
    if (config_.tenant.mode == QLatin1String("multi"))
        conditions << QStringLiteral("COALESCE(v.visible, 0)=1");
    if (!keyword.isEmpty()) {
        // The alias is this tenant's own name for the node, so a search also finds a peer by the
        // name the tenant sees. COALESCE covers peers without an alias row.
        conditions << QStringLiteral("({ilike(p.node_id, ?, '\\')} OR {ilike(p.api_base, ?, '\\')} "
                                     "OR {ilike(COALESCE(v.alias, ''), ?, '\\')})");
        const QString pattern = likeContainsPattern(keyword);
        binds << pattern << pattern << pattern;
    }
    // Used by both the count and the page, so the total always refers to the same conditions as
    // the rows. The tenant placeholder sits in the join, ahead of the keyword's, so tenantId must
    // be bound first in both.
    const QString from = QStringLiteral("FROM node_peer p LEFT JOIN tenant_node_visibility v "
                                        "ON v.node_id=p.node_id AND v.tenant_id=? WHERE ") +
                         conditions.join(QStringLiteral(" AND "));
    int total = 0;
    {
        VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) ") + from);
        count->addBindValue(tenantId);
        for (const QVariant& v : binds)
            count->addBindValue(v);
        if (!count.isPrepared() || !count->exec() || !count->next())
            return adminFail(err, status,
                             QStringLiteral("destination_node_count_failed:%1").arg(count->lastError().text()), 500);
        total = count->value(0).toInt();
    }
    QJsonArray rows;
    // Sorts by what displayName shows: NULLIF turns an empty alias into NULL, and COALESCE then
    // falls back to the node id. Two peers with the same alias are ordered by node id, which keeps
    // the pages stable.
    VyrnStatement page(db_, QStringLiteral("SELECT p.node_id, p.api_base, COALESCE(v.alias, ''), p.overseas ") + from +
                                QStringLiteral(" ORDER BY COALESCE(NULLIF(v.alias, ''), p.node_id), p.node_id "
                                               "LIMIT ? OFFSET ?"));
    page->addBindValue(tenantId);
    for (const QVariant& v : binds)
        page->addBindValue(v);
    page->addBindValue(pageRow);
    page->addBindValue(qint64(pageRow) * pageIdx);
    if (!page.isPrepared() || !page->exec())
        return adminFail(err, status, QStringLiteral("destination_node_query_failed:%1").arg(page->lastError().text()),
                         500);
    while (page->next()) {
        const QString nodeId = page->value(0).toString();
        const QString alias = page->value(2).toString();
        const bool overseas = page->value(3).toLongLong() != 0;
        QJsonObject row;
        row.insert(QStringLiteral("id"), nodeId);
        row.insert(QStringLiteral("nodeId"), nodeId);
        row.insert(QStringLiteral("node"), nodeId);
        row.insert(QStringLiteral("addr"), page->value(1).toString());
        row.insert(QStringLiteral("alias"), alias);
        row.insert(QStringLiteral("displayName"), alias.isEmpty() ? nodeId : alias);
        // A constant is enough: in multi mode the WHERE clause has already dropped hidden peers,
        // and in other modes none are hidden.
        row.insert(QStringLiteral("visible"), true);
        row.insert(QStringLiteral("overseas"), overseas);
        row.insert(QStringLiteral("targetNodeOverseas"), overseas);
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
