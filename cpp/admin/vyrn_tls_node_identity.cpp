// The node's own mutual-TLS identity. The identity itself (keys, issuance, phases) lives in the outside
// identity-control program; the server reads the public identity bundle, drives the program one JSON request per
// run under a cross-process lock file, checks every pending identity it reports and runs the node apply program
// after an activation or a rollback.
#include "admin/vyrn_tls_control.h"

#include "admin/vyrn_tls_program.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QSet>

namespace
{

// Bounds the program's reply at 1 MiB. It is used both as the amount kept and as the amount that
// fails the run, and a run marked too long is refused before any parsing.
constexpr qsizetype kControlOutputMaxBytes = 1048576;
// Five minutes. Qt takes over a lock file older than this even when its owner still runs, so the
// program runs made under one lock must together stay below it. An activation whose apply step
// fails makes five: status, activate, apply, rollback, apply.
constexpr int kLockStaleMs = 300000;
constexpr int kRotationLockWaitMs = 1000;
constexpr int kStatusLockWaitMs = 100;
constexpr int kMaxSans = 32;

// Lets the functions that return an object set the error code and return in one statement; the
// empty object is what tells their callers of the failure.
QJsonObject failed(QString* err, const QString& code)
{
    fail(err, code);
    return QJsonObject();
}

// Checks that the path names a file, not that it can be executed. A program that cannot start
// shows up later as a run that was not started.
bool controlProgramUsable(const NodeAuthConfig& nodeAuth)
{
    return !nodeAuth.identityControlProgram.isEmpty() && QFileInfo(nodeAuth.identityControlProgram).isFile();
}

// The lock sits beside the identity bundle, so server processes configured with the same bundle
// path exclude one another. For "node.pem" it is "node.pem.identity-control.lock".
QString lockPath(const NodeAuthConfig& nodeAuth)
{
    return nodeAuth.identityBundlePath + QStringLiteral(".identity-control.lock");
}

// The phase an operation needs; empty for an unknown operation.
QString requiredPhase(const QString& operation)
{
    if (operation == QStringLiteral("prepare"))
        return QStringLiteral("idle");
    if (operation == QStringLiteral("activate") || operation == QStringLiteral("cancel"))
        return QStringLiteral("prepared");
    if (operation == QStringLiteral("rollback") || operation == QStringLiteral("finalize"))
        return QStringLiteral("active");
    // "status" ends here too, so it is refused as a rotation step although the program itself
    // understands it.
    return QString();
}

bool validDnsName(const QString& name)
{
    // One label: 1 to 63 letters, digits or hyphens, with no hyphen at either end. The optional
    // group lets a single character pass, and 1 + 61 + 1 gives the upper bound.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253 || name.contains(QLatin1Char('*')))
        return false;
    // The split keeps empty parts, so "a..b" yields an empty label and is refused.
    for (const QString& text : name.split(QLatin1Char('.'))) {
        if (!label.match(text).hasMatch())
            return false;
    }
    return true;
}

QJsonObject unavailableLifecycle(const QString& reason)
{
    return QJsonObject{
        {QStringLiteral("available"), false},
        {QStringLiteral("phase"), QStringLiteral("unavailable")},
        {QStringLiteral("reason"), reason},
    };
}

}  // namespace

// Reads the entries in order and stops at the first bad one, so *out may hold a partial list after
// a failure and is meaningful only on true. For example "Alpha.", "alpha", "beta" becomes "alpha",
// "beta".
bool normalizeNodeMtlsSans(const QJsonArray& sans, QStringList* out, QString* err)
{
    out->clear();
    // The limit counts the entries as sent, before repeats are dropped: 33 copies of one name are
    // refused.
    if (sans.isEmpty() || sans.size() > kMaxSans)
        return fail(err, QStringLiteral("node_mtls_sans_required"));
    const QString invalid = QStringLiteral("node_mtls_san_invalid");
    for (const QJsonValue& value : sans) {
        if (!value.isString())
            return fail(err, invalid);
        const QString entry = value.toString().trimmed();
        QString name;
        QHostAddress address;
        // The address test must come first. The text of an IPv4 address also passes validDnsName,
        // so in the other order a loopback address would be taken as a name and skip the checks
        // below.
        if (address.setAddress(entry)) {
            // These addresses cannot tell peers which node they reach: loopback is local to each
            // machine, multicast names a group, and the two "any" values are wildcards.
            if (address.isLoopback() || address.isMulticast() || address == QHostAddress(QHostAddress::AnyIPv4) ||
                address == QHostAddress(QHostAddress::AnyIPv6)) {
                return fail(err, invalid);
            }
            // The printed form gives different spellings of one IPv6 address the same text, so the
            // repeat check below can match them.
            name = address.toString();
        } else {
            QString dns = entry;
            // An entry made of dots alone becomes empty here and is then refused by validDnsName.
            while (dns.endsWith(QLatin1Char('.')))
                dns.chop(1);
            if (!validDnsName(dns))
                return fail(err, invalid);
            name = dns.toLower();
        }
        if (!out->contains(name, Qt::CaseInsensitive))
            out->append(name);
    }
    return true;
}

// *reply is cleared on entry and filled after the last check, so a failed run leaves it empty. The
// caller must hold the identity-control lock, as this function takes none.
bool runNodeIdentityControl(const NodeAuthConfig& nodeAuth, const QString& operation, const QStringList& sans,
                            QJsonObject* reply, QString* err)
{
    *reply = QJsonObject();
    if (!controlProgramUsable(nodeAuth))
        return fail(err, QStringLiteral("node_mtls_identity_control_unavailable"));
    const QJsonObject request{
        {QStringLiteral("operation"), operation},
        {QStringLiteral("sans"), QJsonArray::fromStringList(sans)},
    };
    TlsProgramOptions options;
    options.timeoutMs = nodeAuth.identityControlTimeoutMs;
    // The output is parsed as one JSON document, so anything the program writes to its error
    // channel has to stay out of it.
    options.mergeChannels = false;
    options.writeInput = true;
    options.input = QJsonDocument(request).toJson(QJsonDocument::Compact);
    options.keepBytes = kControlOutputMaxBytes;
    options.failBytes = kControlOutputMaxBytes;
    const TlsProgramRun run =
        runTlsProgram(nodeAuth.identityControlProgram, nodeAuth.identityControlArguments, options);
    const QString controlFailed = QStringLiteral("node_mtls_identity_control_failed");
    if (!run.started || run.inputShort || run.outputTooLong)
        return fail(err, controlFailed);
    // Tested before the exit state, so that a run stopped at its time limit is reported as a
    // timeout and not as a general failure.
    if (run.timedOut)
        return fail(err, QStringLiteral("node_mtls_identity_control_timeout"));
    if (!run.normalExit || run.exitCode != 0 || run.output.isEmpty())
        return fail(err, controlFailed);
    const QJsonDocument doc = QJsonDocument::fromJson(run.output);
    if (!doc.isObject())
        return fail(err, controlFailed);
    const QJsonObject object = doc.object();
    const QJsonValue phase = object.value(QStringLiteral("phase"));
    static const QStringList phases{QStringLiteral("idle"), QStringLiteral("prepared"), QStringLiteral("active")};
    // A missing "status" does not equal "ok" and a missing "phase" is not a string, so both fail
    // here. Callers can therefore rely on one of the three known phases.
    if (object.value(QStringLiteral("status")) != QJsonValue(QStringLiteral("ok")) || !phase.isString() ||
        !phases.contains(phase.toString())) {
        return fail(err, controlFailed);
    }
    *reply = object;
    return true;
}

// Works on a reply that runNodeIdentityControl has accepted. The bundle passes the same validation
// as a peer's, and its summary is added to the reply for the caller to show.
bool checkPendingIdentity(const VyrnConfig& config, QJsonObject* reply, QString* err)
{
    // A missing or non-string value reads as empty text, which counts as no pending identity.
    const QString pem = reply->value(QStringLiteral("pendingIdentityBundlePem")).toString();
    if (pem.isEmpty())
        return true;
    PeerMtlsBundle bundle;
    // The empty host skips the host name check; the identity is tied to this node by its subject
    // instead.
    if (!validatePeerMtlsBundle(pem.toUtf8(), QString(), &bundle, err))
        return false;
    // The subject is the common names joined with ", ", so the comparison is exact and
    // case-sensitive, and a second common name makes it differ from the plain node id.
    if (bundle.subject != config.nodeId)
        return fail(err, QStringLiteral("node_mtls_pending_identity_invalid"));
    // The summary is filled by position. Fingerprint and subject share a type, as do the two
    // times, so a changed field order in TlsCertificateSummary would swap them without a compile
    // error.
    reply->insert(QStringLiteral("pendingCertificate"), certificateSummaryJson(TlsCertificateSummary{
                                                            bundle.fingerprintSha256, bundle.subject, bundle.hostNames,
                                                            bundle.effectiveAt, bundle.expiresAt}));
    return true;
}

// Fills the object in stages and returns early with what is known so far: configuration, then
// identity bundle, then peer count, then lifecycle. Since it runs the control program, a call can
// last up to that program's time limit.
QJsonObject nodeMtlsStatus(const VyrnConfig& config)
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    QJsonObject status{
        {QStringLiteral("configured"), nodeAuth.mode == QStringLiteral("mtls")},
        {QStringLiteral("managed"), nodeAuth.peerAuthorizationSource == QStringLiteral("managedState")},
        {QStringLiteral("nodeId"), config.nodeId},
        {QStringLiteral("listenerPort"), nodeAuth.nodeListenerPort},
        {QStringLiteral("identityAvailable"), false},
        {QStringLiteral("peerCount"), 0},
    };
    if (nodeAuth.mode != QStringLiteral("mtls")) {
        status.insert(QStringLiteral("reason"), QStringLiteral("node_mtls_not_configured"));
        return status;
    }
    // Here the peers come from the configuration, so the count is taken from there and neither the
    // bundle nor the control program is consulted.
    if (nodeAuth.peerAuthorizationSource != QStringLiteral("managedState")) {
        status.insert(QStringLiteral("peerCount"), int(nodeAuth.allowedPeers.size()));
        return status;
    }
    QByteArray pem;
    QString err;
    PeerMtlsBundle bundle;
    // Both steps write their code to the same variable, so "reason" names whichever failed.
    // "peerCount" then stays 0 and no "identityLifecycle" is added.
    if (!readNodeMtlsFile(nodeAuth.identityBundlePath, &pem, &err) ||
        !validatePeerMtlsBundle(pem, QString(), &bundle, &err)) {
        status.insert(QStringLiteral("reason"), err);
        return status;
    }
    status.insert(QStringLiteral("identityAvailable"), true);
    status.insert(QStringLiteral("identityBundlePem"), QString::fromUtf8(pem));
    status.insert(QStringLiteral("certificate"), certificateSummaryJson(TlsCertificateSummary{
                                                     bundle.fingerprintSha256, bundle.subject, bundle.hostNames,
                                                     bundle.effectiveAt, bundle.expiresAt}));

    QFile stateFile(nodeAuth.peerStatePath);
    // A missing, unreadable or malformed state file is not reported as a problem; the count keeps
    // its initial 0.
    if (!nodeAuth.peerStatePath.isEmpty() && stateFile.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(stateFile.readAll());
        const QJsonValue peers = doc.object().value(QStringLiteral("peers"));
        if (doc.isObject() && peers.isArray()) {
            // Counts distinct trimmed ids: entries with "a", " a " and "" give 1.
            QSet<QString> ids;
            for (const QJsonValue& entry : peers.toArray()) {
                const QString id = entry.toObject().value(QStringLiteral("nodeId")).toString().trimmed();
                if (entry.isObject() && !id.isEmpty())
                    ids.insert(id);
            }
            status.insert(QStringLiteral("peerCount"), int(ids.size()));
        }
    }

    if (!controlProgramUsable(nodeAuth)) {
        status.insert(QStringLiteral("identityLifecycle"),
                      unavailableLifecycle(QStringLiteral("node_mtls_identity_control_unavailable")));
        return status;
    }
    QLockFile lock(lockPath(nodeAuth));
    lock.setStaleLockTime(kLockStaleMs);
    // The wait is short because a rotation may hold the lock through several program runs, and a
    // status read should not wait for them. "busy" marks that the phase given here was not read
    // from the program.
    if (!lock.tryLock(kStatusLockWaitMs)) {
        status.insert(QStringLiteral("identityLifecycle"),
                      QJsonObject{
                          {QStringLiteral("available"), true},
                          {QStringLiteral("phase"), QStringLiteral("idle")},
                          {QStringLiteral("busy"), true},
                          {QStringLiteral("reason"), QStringLiteral("node_mtls_identity_control_busy")},
                      });
        return status;
    }
    QJsonObject reply;
    // An unusable pending identity makes the whole lifecycle unavailable, while the identity facts
    // inserted above remain in the status.
    if (!runNodeIdentityControl(nodeAuth, QStringLiteral("status"), {}, &reply, &err) ||
        !checkPendingIdentity(config, &reply, &err)) {
        status.insert(QStringLiteral("identityLifecycle"), unavailableLifecycle(err));
        return status;
    }
    // The program's reply is passed on whole, so any further field it prints also reaches the
    // caller.
    reply.insert(QStringLiteral("available"), true);
    status.insert(QStringLiteral("identityLifecycle"), reply);
    return status;
}

// Checks configuration, operation and SANs before taking the lock, then asks for the phase, runs
// the step, applies it where needed and checks the pending identity. Failures of the apply step,
// and of the check after "prepare", are undone before the error is returned.
QJsonObject nodeMtlsIdentityOperation(const VyrnConfig& config, const QString& operation, const QJsonArray& sans,
                                      QString* err)
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    const QString phase = requiredPhase(operation);
    if (nodeAuth.mode != QStringLiteral("mtls") || nodeAuth.peerAuthorizationSource != QStringLiteral("managedState") ||
        !controlProgramUsable(nodeAuth)) {
        return failed(err, QStringLiteral("node_mtls_identity_control_unavailable"));
    }
    if (phase.isEmpty())
        return failed(err, QStringLiteral("node_mtls_identity_operation_invalid"));
    QStringList names;
    // Other operations ignore the given SANs and send the program an empty list.
    if (operation == QStringLiteral("prepare") && !normalizeNodeMtlsSans(sans, &names, err))
        return QJsonObject();

    {
        // The block ends the lock's life before the final status call. A second QLockFile on this
        // path cannot be acquired while the first is held, even in the same process, so the status
        // would report itself busy.
        QLockFile lock(lockPath(nodeAuth));
        lock.setStaleLockTime(kLockStaleMs);
        if (!lock.tryLock(kRotationLockWaitMs))
            return failed(err, QStringLiteral("node_mtls_identity_control_busy"));
        QJsonObject reply;
        if (!runNodeIdentityControl(nodeAuth, QStringLiteral("status"), {}, &reply, err))
            return QJsonObject();
        // The phase is read under the lock, so another server process using it cannot change the
        // phase between this test and the step. "activate" while the phase is "idle" ends here
        // without being sent to the program.
        if (reply.value(QStringLiteral("phase")).toString() != phase)
            return failed(err, QStringLiteral("node_mtls_identity_state_conflict"));
        if (!runNodeIdentityControl(nodeAuth, operation, names, &reply, err))
            return QJsonObject();

        // The other three steps do not run the apply program.
        const bool applies = operation == QStringLiteral("activate") || operation == QStringLiteral("rollback");
        QString applyErr;
        if (applies && !runNodeApply(nodeAuth, &applyErr)) {
            // The inverse step is sent without a new phase check, as the step just made has
            // succeeded.
            const QString inverse =
                operation == QStringLiteral("activate") ? QStringLiteral("rollback") : QStringLiteral("activate");
            QJsonObject undone;
            // Both the identity and what the apply program put in force must go back. If either
            // fails, the recovery code replaces the first error; if both succeed, the caller gets
            // the original apply error.
            if (!runNodeIdentityControl(nodeAuth, inverse, {}, &undone, nullptr) || !runNodeApply(nodeAuth, nullptr))
                return failed(err, QStringLiteral("node_mtls_identity_recovery_failed"));
            return failed(err, applyErr);
        }
        QString pendingErr;
        if (!checkPendingIdentity(config, &reply, &pendingErr)) {
            // Without the cancel the program would stay in the prepared phase with a refused
            // identity, and the next "prepare", which needs "idle", would end in a state conflict.
            if (operation == QStringLiteral("prepare")) {
                QJsonObject cancelled;
                if (!runNodeIdentityControl(nodeAuth, QStringLiteral("cancel"), {}, &cancelled, nullptr))
                    return failed(err, QStringLiteral("node_mtls_identity_recovery_failed"));
            }
            return failed(err, pendingErr);
        }
    }
    // The lock is released: the status takes it again for its own conversation.
    return nodeMtlsStatus(config);
}
