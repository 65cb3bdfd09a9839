// Whether a loaded configuration may run the server: a fixed list of rules tested in order, the first failure wins.
// Besides the value itself only the file system is consulted (existence of configured files, and this node's own
// certificate and private key for the mutual-TLS identity check). Nothing is logged.
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace {

// An empty path is not absolute either, so callers test optional paths for emptiness first.
// "/srv/data" passes, while "data" and "~/data" do not, since nothing expands the tilde.
bool isAbsolute(const QString& path)
{
    // Platform path rules only: Qt would also count ":/resource" paths as absolute.
    return path.startsWith(QLatin1Char('/'));
}

// A directory does not count, an empty path gives false, and a link to a file is followed. It says
// nothing about whether the file can be read; clientIdentityMatches finds that out by opening the
// certificate and the key.
bool isExistingFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Both ends belong to the range. The cluster rule in validateConfig tests the heartbeat first, so
// its lower bound 3 * heartbeatSec is at most 900 when used: a heartbeat of 10 allows a time-out
// from 30 to 3600 seconds.
bool inRange(qint64 v, qint64 lo, qint64 hi)
{
    return v >= lo && v <= hi;
}

// Builds refusals of the form code:detail, the same shape jsonRejectUnknownKeys uses, so the part
// before the first colon is the fixed code. Both placeholders are filled in one step, which keeps
// a "%1" inside a path from being replaced.
bool failWithDetail(QString* err, const char* code, const QString& detail)
{
    return fail(err, QStringLiteral("%1:%2").arg(QLatin1String(code), detail));
}

// No pass phrase is ever asked for: an encrypted key simply does not load.
int refusePassphrase(char*, int, int, void*)
{
    // A length of 0 tells OpenSSL that there is no pass phrase. With no callback at all its
    // default one would prompt on the terminal and could hold up the start.
    return 0;
}

// The private key must belong to the certificate: comparing algorithm and size alone would accept the key of any
// other certificate of the same kind.
bool keyMatchesCertificate(const QSslCertificate& cert, const QByteArray& keyPem)
{
    // d2i_X509 moves the pointer it is given, so p is a separate variable, and der must stay alive
    // until the call has returned.
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, der.size()), &X509_free);
    if (!x509)
        return false;
    // The memory BIO reads keyPem in place without copying, so the caller may wipe the bytes only
    // after this function has returned, which clientIdentityMatches does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), &BIO_free);
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &refusePassphrase, nullptr), &EVP_PKEY_free);
    if (!key)
        return false;
    // The public key is borrowed from x509 and must not be freed here. EVP_PKEY_eq returns 1 for
    // equal keys, 0 for different ones and a negative value when they cannot be compared, so only
    // 1 counts as a match.
    const EVP_PKEY* pub = X509_get0_pubkey(x509.get());
    return pub && EVP_PKEY_eq(pub, key.get()) == 1;
}

// Confirms that the configured certificate names this node and that the private key belongs to it.
// Every failure, from an unreadable file to a foreign key, gives the same false, which
// validateNodeMtls reports as node_auth_client_identity_mismatch.
bool clientIdentityMatches(const NodeAuthConfig& n, const QString& nodeId)
{
    QFile certFile(n.clientCertificatePath);
    QFile keyFile(n.clientPrivateKeyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;

    const QList<QSslCertificate> certs = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    certFile.close();
    if (certs.isEmpty() || certs.first().isNull())
        return false;
    // Only the first certificate in the file is looked at, so in a file with a chain the node's
    // own certificate has to come first.
    const QSslCertificate& cert = certs.first();

    const QStringList cns = cert.subjectInfo(QSslCertificate::CommonName);
    // Compared with letter case and only against the first common name: a certificate for "Node-A"
    // does not fit nodeId "node-a". This precedes the reading of the key, so a wrong certificate
    // ends the check before any private bytes are in memory.
    if (cns.isEmpty() || cns.first().trimmed() != nodeId.trimmed())
        return false;

    QByteArray keyPem = keyFile.readAll();
    keyFile.close();
    QSslKey key;
    // QSslKey must be told the algorithm in advance and is null if the guess is wrong, so RSA, EC
    // and DSA are tried in turn.
    for (QSsl::KeyAlgorithm alg : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(keyPem, alg, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    // From here the result is carried in ok instead of being returned at once, so that each path
    // reaches the clearing of key and keyPem below. An early return added in between would skip
    // the wiping.
    bool ok = !key.isNull();
    if (ok) {
        const QSslKey pub = cert.publicKey();
        // Algorithm and length are compared first as a cheap way to refuse; the proof that the two
        // belong together comes from keyMatchesCertificate.
        ok = key.algorithm() == pub.algorithm() && key.length() == pub.length() &&
             keyMatchesCertificate(cert, keyPem);
    }
    key.clear();
    keyPem.fill('\0');
    return ok;
}

bool isHttpsListener(const QString& base)
{
    const QUrl url(base.trimmed(), QUrl::TolerantMode);
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !url.host().trimmed().isEmpty() && url.port() >= 1;
}

bool isLoopbackAddress(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// Counted after the blanks around the token were trimmed on reading, so padding does not help a
// short token. An empty token is exempt from the rule.
constexpr qsizetype kMinMetricsTokenLength = 32;

bool validateWebTls(const VyrnConfig& cfg, QString* err)
{
    // A guessable token would open every figure of the node to anyone who reaches the port.
    if (!cfg.web.metricsToken.isEmpty() && cfg.web.metricsToken.size() < kMinMetricsTokenLength)
        return fail(err, QStringLiteral("metrics_token_too_short"));
    if (!inRange(cfg.web.shutdownDrainSec, 0, 3600))
        return fail(err, QStringLiteral("bad_web_shutdown_drain"));
    // statePath decides which rules apply. If set, certificate, key and apply program are required
    // as absolute paths; if empty, none of the three and no arguments may be given. Their
    // existence on disk is not tested here.
    const WebTlsConfig& t = cfg.web.tls;
    // Both branches below need this result. The web port must differ from the backend's: 8080 for
    // web.port and for listen.port is refused with bad_web_port once any of the TLS fields is set.
    const bool webPortValid = inRange(cfg.web.port, 1, 65535) && cfg.web.port != cfg.listen.port;
    if (!t.statePath.isEmpty()) {
        if (!webPortValid)
            return fail(err, QStringLiteral("bad_web_port"));
        if (t.certificatePath.isEmpty() || t.privateKeyPath.isEmpty() || t.applyProgram.isEmpty())
            return fail(err, QStringLiteral("incomplete_web_tls_control"));
        for (const QString* p : {&t.statePath, &t.certificatePath, &t.privateKeyPath, &t.applyProgram}) {
            if (!isAbsolute(*p))
                return fail(err, QStringLiteral("web_tls_control_path_not_absolute"));
        }
        if (!inRange(t.applyTimeoutMs, 1, 120000))
            return fail(err, QStringLiteral("bad_web_tls_apply_timeout"));
    } else if (!t.certificatePath.isEmpty() || !t.privateKeyPath.isEmpty() || !t.applyProgram.isEmpty() ||
               !t.applyArguments.isEmpty()) {
        // TLS fields without a statePath are refused in either case; a bad port is named first, in
        // the same order as in the branch above.
        return fail(err, webPortValid ? QStringLiteral("incomplete_web_tls_control") : QStringLiteral("bad_web_port"));
    }
    return true;
}

bool validateObjectStorage(const ObjectStorageRecipientsConfig& r, QString* err)
{
    // A path derived by readObjectStorage starts with dataRoot, which validateConfig has already
    // found absolute, so this fires for a relative path written in the file.
    if (r.credentialKeyPath.isEmpty() || !isAbsolute(r.credentialKeyPath))
        return fail(err, QStringLiteral("object_storage_credential_key_path_not_absolute"));
    if (!r.trustedCaPath.isEmpty() && !isAbsolute(r.trustedCaPath))
        return fail(err, QStringLiteral("object_storage_trusted_ca_path_not_absolute"));
    // The lease must outlast three request time-outs plus 5 seconds.
    const qint64 longestTimeout = std::max<qint64>(r.connectTimeoutMs, r.requestTimeoutMs);
    // With a longest time-out of 30000 ms the right side of the lease test is 94999, so 94 seconds
    // fail and 95 pass. The factor is widened to 64 bits because leaseSeconds * 1000 could
    // overflow an int. Part sizes run from 5 MiB to 64 MiB, both included.
    if (r.requestTimeoutMs < 1 || r.connectTimeoutMs < 1 || r.pollIntervalMs < 1 || r.maxRetryCount < 1 ||
        r.retryBaseSeconds < 1 || r.leaseSeconds < 1 || r.multipartThresholdBytes < 1 ||
        !inRange(r.multipartPartBytes, 5242880, 67108864) ||
        qint64(r.leaseSeconds) * 1000 <= 3 * longestTimeout + 4999)
        return fail(err, QStringLiteral("bad_object_storage_recipient_config"));
    return true;
}

// Called only for mode mtls. Paths are tested for presence, then for existence, and only then are
// certificate and key opened, so the refusal names the nearest cause. The source of peer
// authorization then decides which further settings are required.
bool validateNodeMtls(const VyrnConfig& cfg, QString* err)
{
    const NodeAuthConfig& n = cfg.nodeAuth;
    if (n.trustedCaPath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_trusted_ca_path"));
    if (!isExistingFile(n.trustedCaPath))
        return failWithDetail(err, "node_auth_trusted_ca_not_found", n.trustedCaPath);
    if (n.clientCertificatePath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_client_certificate_path"));
    if (!isExistingFile(n.clientCertificatePath))
        return failWithDetail(err, "node_auth_client_certificate_not_found", n.clientCertificatePath);
    if (n.clientPrivateKeyPath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_client_private_key_path"));
    if (!isExistingFile(n.clientPrivateKeyPath))
        return failWithDetail(err, "node_auth_client_private_key_not_found", n.clientPrivateKeyPath);
    // One code covers both an unset path and a file that does not exist, unlike the three paths
    // above it.
    if (!isExistingFile(n.clientCrlPath))
        return fail(err, QStringLiteral("missing_node_auth_client_crl_path"));
    if (!clientIdentityMatches(n, cfg.nodeId))
        return fail(err, QStringLiteral("node_auth_client_identity_mismatch"));
    // The node listener, the backend and the web server need three different ports. With
    // listen.port 8080 and web.port 8443, a nodeListenerPort of 8443 is refused.
    if (n.nodeListenerHost.isEmpty() || !inRange(n.nodeListenerPort, 1, 65535) ||
        n.nodeListenerPort == cfg.listen.port || n.nodeListenerPort == cfg.web.port)
        return fail(err, QStringLiteral("bad_node_auth_listener"));
    if (n.trustedProxyIps.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_trusted_proxy_ips"));
    if (!isLoopbackAddress(cfg.listen.host))
        return fail(err, QStringLiteral("node_mtls_backend_must_be_loopback_only"));
    for (const QString& ip : n.trustedProxyIps) {
        if (!isLoopbackAddress(ip))
            return fail(err, QStringLiteral("node_mtls_trusted_proxy_must_be_loopback"));
    }

    // validateConfig has already limited the source to the two names tested here, so no third
    // branch is needed. In managed mode all five files must exist at start, and allowedPeers and
    // the certificate subjects are not examined.
    if (n.peerAuthorizationSource == QLatin1String("managedState")) {
        for (const QString* p : {&n.peerStatePath, &n.localCaPath, &n.localCrlPath, &n.identityBundlePath,
                                 &n.applyProgram}) {
            if (p->isEmpty() || !isAbsolute(*p) || !isExistingFile(*p))
                return failWithDetail(err, "managed_node_mtls_control_file_unavailable", *p);
        }
        if (!inRange(n.applyTimeoutMs, 1, 120000))
            return fail(err, QStringLiteral("bad_node_mtls_apply_timeout"));
        // The identity control program is optional, but arguments without a program are refused as
        // incomplete. Its time-out is tested only when the program is set.
        if (!n.identityControlProgram.isEmpty()) {
            if (!isAbsolute(n.identityControlProgram) || !isExistingFile(n.identityControlProgram))
                return failWithDetail(err, "node_mtls_identity_control_unavailable", n.identityControlProgram);
            if (!inRange(n.identityControlTimeoutMs, 1, 120000))
                return fail(err, QStringLiteral("bad_node_mtls_identity_control_timeout"));
        } else if (!n.identityControlArguments.isEmpty()) {
            return fail(err, QStringLiteral("incomplete_node_mtls_identity_control"));
        }
    } else if (n.peerAuthorizationSource == QLatin1String("configuration")) {
        if (n.allowedPeers.isEmpty())
            return fail(err, QStringLiteral("missing_node_auth_allowed_peers"));
        // Each allowed peer needs an entry in the subject map under the same name. A subject for a
        // peer that is not in allowedPeers is no reason to refuse.
        for (const QString& peer : n.allowedPeers) {
            if (!n.peerCertificateSubjects.contains(peer))
                return failWithDetail(err, "missing_node_auth_peer_certificate_subject", peer);
        }
    }
    return true;
}

// Provider, mode and numbers are checked even when scanning is disabled, so a bad port refuses the
// start in every mode. The socket path and the host matter only when enabled and only for the mode
// that uses them; bypass needs neither.
bool validateAntivirus(const VyrnAntivirusConfig& a, QString* err)
{
    if (a.provider != QLatin1String("clamav"))
        return fail(err, QStringLiteral("bad_antivirus_provider"));
    if (a.mode != QLatin1String("localSocket") && a.mode != QLatin1String("tcp") && a.mode != QLatin1String("bypass"))
        return fail(err, QStringLiteral("bad_antivirus_mode"));
    if (a.timeoutMs < 1 || a.streamChunkBytes < 1 || a.maxFileBytes < 0 || !inRange(a.port, 1, 65535) ||
        !inRange(a.scanRetryAttempts, 1, 100) || !inRange(a.scanRetryMaxDelaySec, 0, 3600) ||
        !inRange(a.clamdMaxThreads, 1, 256))
        return fail(err, QStringLiteral("bad_antivirus_config"));
    if (a.enabled) {
        if (a.mode == QLatin1String("localSocket") && a.socketPath.isEmpty())
            return fail(err, QStringLiteral("missing_antivirus_socket_path"));
        if (a.mode == QLatin1String("tcp") && a.host.isEmpty())
            return fail(err, QStringLiteral("missing_antivirus_tcp_host"));
    }
    return true;
}

bool validateCrypto(const CryptoConfig& c, QString* err)
{
    // With crypto disabled nothing else in the section is looked at, so unfinished values there do
    // not stop the server.
    if (!c.enabled)
        return true;
    const bool xqmRequired = c.provider == QLatin1String("xqmRequired");
    const bool xqmPreferred = c.provider == QLatin1String("xqmPreferred");
    if (!xqmRequired && !xqmPreferred && c.provider != QLatin1String("yvok"))
        return fail(err, QStringLiteral("bad_crypto_provider"));
    if (c.bulkProvider != QLatin1String("yvok") && c.bulkProvider != QLatin1String("openssl"))
        return fail(err, QStringLiteral("bad_crypto_bulk_provider"));
    // xqmRequired allows no fallback, so the field must be empty or "none". Both other providers
    // must name "yvok", even when yvok is the provider itself: provider "yvok" with an empty
    // fallback is refused.
    const bool fallbackOk = xqmRequired
                                ? (c.fallbackProvider.isEmpty() || c.fallbackProvider == QLatin1String("none"))
                                : c.fallbackProvider == QLatin1String("yvok");
    if (!fallbackOk)
        return fail(err, QStringLiteral("bad_crypto_fallback_provider"));
    if (c.mode != QLatin1String("localSoftwareKey"))
        return fail(err, QStringLiteral("bad_crypto_mode"));
    // The library path depends on the bulk provider, not on the provider: with bulkProvider
    // "openssl" it may stay empty.
    if (c.bulkProvider == QLatin1String("yvok") && c.libPath.isEmpty())
        return fail(err, QStringLiteral("missing_crypto_lib_path"));
    if (!xqmRequired && c.masterKeyPath.isEmpty())
        return fail(err, QStringLiteral("missing_crypto_master_key_path"));
    // A relative key path mints a new, unrelated master key in every working directory; files
    // wrapped under one of them cannot be opened from anywhere else.
    if (!c.masterKeyPath.isEmpty() && !isAbsolute(c.masterKeyPath))
        return fail(err, QStringLiteral("crypto_master_key_path_not_absolute"));
    // Any size from 1024 to 4096 is accepted, not just powers of two.
    if (!inRange(c.frameSize, 1024, 4096))
        return fail(err, QStringLiteral("bad_crypto_frame_size"));
    // Applies to both xqm providers. xqmPreferred needs a complete xqm section even though it has
    // a fallback, so missing settings come up at start and not at first use.
    if (xqmRequired || xqmPreferred) {
        const XqmConfig& q = c.xqm;
        if (!q.enabled)
            return fail(err, QStringLiteral("xqm_provider_disabled"));
        if (q.libPath.isEmpty())
            return fail(err, QStringLiteral("missing_xqm_lib_path"));
        if (q.morvUrl.isEmpty())
            return fail(err, QStringLiteral("missing_xqm_morv_url"));
        // All six values share one code, so the refusal does not say which is missing. Values from
        // the environment are already merged in by readCrypto and count like those from the file.
        if (q.orgCode.isEmpty() || q.orgKey.isEmpty() || q.account.isEmpty() || q.appID.isEmpty() ||
            q.pin.isEmpty() || q.authCode.isEmpty())
            return fail(err, QStringLiteral("missing_xqm_credentials"));
        if (q.peerAccount.isEmpty())
            return fail(err, QStringLiteral("missing_xqm_peer_account"));
        if (q.kvtType != 6)
            return fail(err, QStringLiteral("bad_xqm_kvt_type"));
        if (q.timeoutMs < 1 || q.circuitOpenSeconds < 1)
            return fail(err, QStringLiteral("bad_xqm_runtime_config"));
    }
    return true;
}

// Runs last, when the mode and authorization source are known to be valid. An entry needs a
// foreign node id and both base addresses even if disabled; the authentication rules apply to
// enabled peers only.
bool validatePeers(const VyrnConfig& cfg, QString* err)
{
    const NodeAuthConfig& n = cfg.nodeAuth;
    for (const PeerNodeConfig& p : cfg.peers) {
        if (p.nodeId.isEmpty() || p.nodeId == cfg.nodeId)
            return fail(err, QStringLiteral("bad_peer_node_id"));
        if (p.apiBase.isEmpty() || p.fileBase.isEmpty())
            return fail(err, QStringLiteral("bad_peer_base"));
        if (!p.enabled)
            continue;
        if (n.mode == QLatin1String("disabled"))
            return failWithDetail(err, "node_auth_disabled_with_enabled_peer", p.nodeId);
        if (n.mode == QLatin1String("mtls")) {
            if (p.certFingerprint.trimmed().isEmpty())
                return failWithDetail(err, "missing_peer_mtls_certificate_fingerprint", p.nodeId);
            // With managedState the membership is not taken from the configuration, so
            // allowedPeers is not consulted. Otherwise the id must match exactly: list entries
            // were trimmed on reading but p.nodeId was not, so "n2 " does not match "n2".
            if (n.peerAuthorizationSource != QLatin1String("managedState") && !n.allowedPeers.contains(p.nodeId))
                return failWithDetail(err, "peer_not_in_node_auth_allowed_peers", p.nodeId);
            if (!isHttpsListener(p.apiBase) || !isHttpsListener(p.fileBase))
                return failWithDetail(err, "node_mtls_peer_https_listener_required", p.nodeId);
        }
    }
    return true;
}

// The engine name is compared with letter case, so "PostgreSQL" is refused. The PostgreSQL
// settings are examined only when that engine is chosen.
bool validateDatabaseEngine(const DatabaseConfig& d, QString* err)
{
    if (d.engine != QLatin1String("sqlite") && d.engine != QLatin1String("postgresql"))
        return fail(err, QStringLiteral("bad_database_engine"));
    if (!d.isPostgresql())
        return true;
    if (d.postgresql.connection.isEmpty())
        return fail(err, QStringLiteral("missing_database_postgresql_connection"));
    // Parsed only to see whether the text is acceptable: no output is requested, and the reason
    // for a refusal comes from the parser through err.
    if (!parsePostgresConnection(d.postgresql.connection, nullptr, err))
        return false;
    return d.postgresql.passwordFile.isEmpty() || checkPostgresPasswordFile(d.postgresql.passwordFile, err);
}

}  // namespace

// Stops at the first failure, so a file with several mistakes shows one per attempt. The order
// also matters to later rules: listen.port is in range before other ports are compared with it,
// and dataRoot is absolute before the path derived from it is tested.
bool validateConfig(const VyrnConfig& cfg, QString* err)
{
    if (cfg.nodeId.isEmpty())
        return fail(err, QStringLiteral("missing_node_id"));
    if (cfg.tenant.corpId.isEmpty())
        return fail(err, QStringLiteral("missing_tenant_corp_id"));
    if (cfg.dataRoot.isEmpty())
        return fail(err, QStringLiteral("missing_data_root"));
    // A relative path would resolve against whatever folder the process was started from, so the
    // same configuration could open a different database or data tree from run to run.
    if (!isAbsolute(cfg.dataRoot))
        return fail(err, QStringLiteral("data_root_not_absolute"));
    // A node on PostgreSQL has no database file; a path given anyway is held to the same rule.
    if (cfg.dbPath.isEmpty() && !cfg.database.isPostgresql())
        return fail(err, QStringLiteral("missing_db_path"));
    if (!cfg.dbPath.isEmpty() && !isAbsolute(cfg.dbPath))
        return fail(err, QStringLiteral("db_path_not_absolute"));
    if (!validateDatabaseEngine(cfg.database, err))
        return false;
    if (cfg.auth.sessionPepper.isEmpty())
        return fail(err, QStringLiteral("missing_session_pepper"));
    if (cfg.auth.passwordPepper.isEmpty())
        return fail(err, QStringLiteral("missing_password_pepper"));

    const SmsConfig& sms = cfg.auth.sms;
    if (sms.provider.isEmpty())
        return fail(err, QStringLiteral("missing_sms_provider"));
    if (sms.provider != QLatin1String("devLog") && sms.provider != QLatin1String("aliyun"))
        return fail(err, QStringLiteral("bad_sms_provider"));
    // These limits hold even when SMS is disabled. The resend cooldown is the one value here that
    // may be 0.
    if (sms.challengeTtlSeconds < 1 || sms.maxAttempts < 1 || sms.rateLimitWindowSeconds < 1 ||
        sms.rateLimitMaxPerUser < 1 || sms.rateLimitMaxPerMobile < 1 || sms.rateLimitMaxPerIp < 1 ||
        sms.resendCooldownSeconds < 0)
        return fail(err, QStringLiteral("bad_sms_config"));

    if (!inRange(cfg.listen.port, 1, 65535))
        return fail(err, QStringLiteral("bad_listen_port"));
    if (!validateWebTls(cfg, err))
        return false;

    const QString& role = cfg.supervision.role;
    if (role != QLatin1String("none") && role != QLatin1String("regulator") && role != QLatin1String("park") &&
        role != QLatin1String("enterprise"))
        return fail(err, QStringLiteral("bad_supervision_role"));
    const SupervisionSyncConfig& sync = cfg.supervision.sync;
    // Checked for each role and also with sync.enabled off, so the defaults have to satisfy these
    // ranges as well.
    if (sync.intervalSeconds < 1 || sync.firstSyncDays < 1 || !inRange(sync.pageRow, 1, 500) ||
        !inRange(sync.maxPages, 1, 1000))
        return fail(err, QStringLiteral("bad_supervision_sync_config"));
    if (cfg.maintenance.intervalSeconds < 1)
        return fail(err, QStringLiteral("bad_maintenance_interval"));
    // Two missed beats never end a live instance: a write that waits on a busy database, or a slow disk's sync, may
    // hold one beat back.
    if (!inRange(cfg.cluster.heartbeatSec, 1, 300) ||
        !inRange(cfg.cluster.instanceTimeoutSec, 3 * cfg.cluster.heartbeatSec, 3600))
        return fail(err, QStringLiteral("bad_cluster_config"));
    if (!inRange(cfg.approval.provenanceDays, 0, 3650))
        return fail(err, QStringLiteral("bad_approval_provenance_days"));

    const StorageConfig& st = cfg.storage;
    // Zero is accepted for each of these amounts, only negative ones are refused; the inode count
    // also has an upper limit of 65536.
    if (st.dataStopLineBytes < 0 || st.systemStopLineBytes < 0 || st.recoveryHysteresisBytes < 0 ||
        st.recoveryReserveBytes < 0 || !inRange(st.inodeReserveCount, 0, 65536))
        return fail(err, QStringLiteral("bad_storage_capacity_config"));
    // Text that is no number is read as 0 by jsonConfigInt64, so "ten" in the file ends here and
    // is reported as 0.
    if (st.recoveryHoldSeconds < 1)
        return failWithDetail(err, "bad_storage_recovery_hold",
                              QStringLiteral("storage.recoveryHoldSeconds is %1; give the seconds a volume stays above "
                                             "its recovery line before it takes writes again, at least 1")
                                  .arg(st.recoveryHoldSeconds));
    if (cfg.archive.retryDelaySec < 1)
        return failWithDetail(err, "bad_archive_retry_delay",
                              QStringLiteral("archive.retryDelaySec is %1; give the seconds the archive worker waits "
                                             "before it tries a failed archive job again, at least 1")
                                  .arg(cfg.archive.retryDelaySec));
    if (!st.controlStatePath.isEmpty() && !isAbsolute(st.controlStatePath))
        return fail(err, QStringLiteral("storage_control_state_path_not_absolute"));
    if ((!st.systemRootPath.isEmpty() && !isAbsolute(st.systemRootPath)) ||
        (!st.systemControlRootPath.isEmpty() && !isAbsolute(st.systemControlRootPath)))
        return fail(err, QStringLiteral("storage_system_control_path_not_absolute"));

    if (!validateObjectStorage(cfg.objectStorageRecipients, err))
        return false;

    if (cfg.transfer.chunkSize < 1)
        return fail(err, QStringLiteral("bad_chunk_size"));
    if (cfg.transfer.maxChunkCount < 1)
        return fail(err, QStringLiteral("bad_max_chunk_count"));

    const NodeAuthConfig& n = cfg.nodeAuth;
    // Both names are checked before anything depends on them, so validateNodeMtls and
    // validatePeers only ever meet known values. The source must be valid even when the mode is
    // disabled.
    if (n.mode != QLatin1String("disabled") && n.mode != QLatin1String("mtls"))
        return fail(err, QStringLiteral("bad_node_auth_mode"));
    if (n.peerAuthorizationSource != QLatin1String("configuration") &&
        n.peerAuthorizationSource != QLatin1String("managedState"))
        return fail(err, QStringLiteral("bad_node_peer_authorization_source"));
    if (n.mode == QLatin1String("mtls") && !validateNodeMtls(cfg, err))
        return false;

    const XferConfig& x = cfg.xfer;
    // Zero is allowed for maxRetryCount, retryDelaySec and peerWaitSec; the other values must be
    // at least 1, and pullSilenceSec at most 86400, one day. The concurrency limits are tested one
    // by one and not against each other.
    if (x.pollIntervalMs < 1 || x.maxRetryCount < 0 || x.retryDelaySec < 0 || x.retryBackoffMultiplier < 1 ||
        x.uploadConcurrency < 1 || x.xferConcurrency < 1 || x.globalConcurrentChunks < 1 ||
        x.perPeerConcurrentChunks < 1 || x.perFileConcurrentChunks < 1 || x.finalizeStaleSec < 1 ||
        x.finalizeCommandTimeoutMs < 1 || x.peerWaitSec < 0 || x.peerCheckSec < 1 ||
        !inRange(x.pullSilenceSec, 1, 86400))
        return fail(err, QStringLiteral("bad_xfer_config"));

    if (!validateAntivirus(cfg.antivirus, err))
        return false;
    if (!validateCrypto(cfg.crypto, err))
        return false;
    return validatePeers(cfg, err);
}
