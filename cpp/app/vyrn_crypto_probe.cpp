/*
 * Tests content encryption end to end by wrapping a random content key, unwrapping it and
 * comparing the bytes. The steps run through VyrnCryptoProbeDeps in a fixed order: bulk provider,
 * random bytes, envelope service, context, master key, wrap, unwrap. What wrap leaves in the file
 * meta feeds both the unwrap and the report. Both probe kinds take the same path and differ in how
 * they judge trouble: a readiness probe reports an unreachable XQM as a result with exit code 0,
 * while a health check fails when the round trip does.
 */
#include "app/vyrn_crypto_probe.h"

#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_codes.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_xqm_provider.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <optional>

namespace {

// createEnvelopeService must run before the context, key and envelope calls: they dereference
// optionals that are empty until then, which is undefined behaviour.
class ProductionProbeDeps final : public VyrnCryptoProbeDeps {
public:
    bool loadBulkProvider(const CryptoConfig& crypto, QString* err) override { return bulk_.load(crypto, err); }
    bool random(int count, QByteArray* out, QString* err) override { return bulk_.random(count, out, err); }
    void createEnvelopeService(const CryptoConfig& crypto) override
    {
        // The envelope service keeps pointers to the settings, the provider and the key store; all
        // three live in this object, which outlives every call the probe makes.
        settings_ = crypto;
        // The key store is built first because the next line takes its address.
        keyStore_.emplace(&bulk_);
        envelope_.emplace(&bulk_, &*keyStore_, &settings_);
    }
    void setEnvelopeContext(const QString& nodeId, const QString& taskId, const QString& fileId) override
    {
        envelope_->setContext(nodeId, taskId, fileId);
    }
    bool loadOrCreateMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err) override
    {
        return keyStore_->loadOrCreateMasterKey(masterKeyPath, masterKey, err);
    }
    bool wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey, VyrnCryptoFileMeta* meta,
                        QString* err) override
    {
        return envelope_->wrapContentKey(masterKey, contentKey, meta, err);
    }
    bool unwrapContentKey(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta, SecureBytes* contentKey,
                          QString* err) override
    {
        return envelope_->unwrapContentKey(masterKey, meta, contentKey, err);
    }
    QString lastUnwrapProvider() const override { return envelope_->lastUnwrapProvider(); }
    QString lastFallbackReason() const override { return envelope_->lastFallbackReason(); }
    // The leading :: picks the free function; without it the method would call itself for ever.
    void shutdownXqmProvider() override { ::shutdownXqmProvider(); }

private:
    // Members are destroyed in reverse order, so the envelope service goes before the key store,
    // the settings and the bulk provider it points to. Keep this order.
    VyrnBulkCryptoProvider bulk_;
    CryptoConfig settings_;
    std::optional<VyrnLocalKeyStore> keyStore_;
    std::optional<VyrnKeyEnvelopeService> envelope_;
};

// Releases the key-service provider on every way out of the probe.
class XqmShutdown {
public:
    // Holds only a reference, so deps must outlive this guard.
    explicit XqmShutdown(VyrnCryptoProbeDeps& deps) : deps_(deps) {}
    ~XqmShutdown() { deps_.shutdownXqmProvider(); }
    XqmShutdown(const XqmShutdown&) = delete;
    XqmShutdown& operator=(const XqmShutdown&) = delete;

private:
    VyrnCryptoProbeDeps& deps_;
};

// The outcome half of the report; reportLine adds the configured half from CryptoConfig. Fields
// left unset come out as empty strings or false.
struct ProbeReport {
    QString status;
    QString actualProvider;
    QString wrapProvider;
    QString unwrapProvider;
    QString fallbackProvider;
    QString fallbackReason;
    QString reasonCode;
    bool roundTrip = false;
    bool xqmAttempted = false;
    bool xqmReachable = false;
};

QByteArray reportLine(const CryptoConfig& crypto, const ProbeReport& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("status"), r.status);
    o.insert(QStringLiteral("provider"), crypto.provider);
    o.insert(QStringLiteral("bulkProvider"), crypto.bulkProvider);
    o.insert(QStringLiteral("actualProvider"), r.actualProvider);
    o.insert(QStringLiteral("wrapProvider"), r.wrapProvider);
    o.insert(QStringLiteral("unwrapProvider"), r.unwrapProvider);
    o.insert(QStringLiteral("fallbackProvider"), r.fallbackProvider);
    o.insert(QStringLiteral("fallbackReason"), r.fallbackReason);
    o.insert(QStringLiteral("reasonCode"), r.reasonCode);
    o.insert(QStringLiteral("roundTrip"), r.roundTrip);
    // A constant, because a report is written only after the bulk provider, the random source and,
    // unless XQM is required, the local master key have all succeeded.
    o.insert(QStringLiteral("localConfigurationReady"), true);
    o.insert(QStringLiteral("xqmAttempted"), r.xqmAttempted);
    o.insert(QStringLiteral("xqmReachable"), r.xqmReachable);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Logs only the reason code and gives back the exit code, so callers can return the result
// directly.
int readinessFailed(const QString& errText)
{
    qCritical("crypto readiness failed: %s", qUtf8Printable(cryptoReasonCode(errText)));
    return 1;
}

}  // namespace

std::unique_ptr<VyrnCryptoProbeDeps> makeVyrnCryptoProbeDeps()
{
    return std::make_unique<ProductionProbeDeps>();
}

int runVyrnCryptoProbe(const VyrnConfig& config, VyrnCryptoProbeKind kind, VyrnCryptoProbeDeps& deps,
                       const std::function<void(const QByteArray& line)>& writeReport)
{
    // Declared before the first return so that the early failures are covered too, and, being the
    // first local, destroyed after the key buffers below.
    const XqmShutdown shutdown(deps);
    const CryptoConfig& crypto = config.crypto;
    const bool readiness = kind == VyrnCryptoProbeKind::Readiness;

    if (!crypto.enabled) {
        qCritical("crypto probe requires crypto.enabled=true");
        return 1;
    }

    QString err;
    if (!deps.loadBulkProvider(crypto, &err)) {
        if (readiness)
            return readinessFailed(err);
        qCritical("crypto bulk provider healthcheck failed: %s", qUtf8Printable(cryptoReasonCode(err)));
        return 1;
    }

    QByteArray random16;
    QByteArray random32;
    // The || stops at the first failure, so random32 may still be empty here; both buffers are
    // wiped because the first may already hold random bytes.
    if (!deps.random(16, &random16, &err) || !deps.random(32, &random32, &err)) {
        secureWipe(random16);
        secureWipe(random32);
        if (readiness)
            return readinessFailed(err);
        qCritical("crypto random healthcheck failed: %s", qUtf8Printable(cryptoReasonCode(err)));
        return 1;
    }
    // The content key is 16 + 32 = 48 random bytes. The copy shares its buffer with random16 until
    // append detaches it, so wiping random16 later leaves the joined key intact.
    QByteArray joined = random16;
    joined.append(random32);
    SecureBytes contentKey(std::move(joined));
    secureWipe(random16);
    secureWipe(random32);

    deps.createEnvelopeService(crypto);
    deps.setEnvelopeContext(config.nodeId, QStringLiteral("cli-health"), QStringLiteral("crypto-roundtrip"));

    const bool xqmRequired = crypto.provider == QLatin1String("xqmRequired");
    SecureBytes masterKey;
    // With xqmRequired the local key file is neither read nor created, and masterKey goes into
    // wrap and unwrap empty.
    if (!xqmRequired && !deps.loadOrCreateMasterKey(crypto.masterKeyPath, &masterKey, &err)) {
        if (readiness)
            return readinessFailed(err);
        qCritical("crypto local key healthcheck failed: %s", qUtf8Printable(cryptoReasonCode(err)));
        return 1;
    }

    const bool xqmMode = xqmRequired || crypto.provider == QLatin1String("xqmPreferred");
    // Used only when wrapping fails, since meta then names no fallback; later reports take it from
    // meta.
    const QString configuredFallback = xqmRequired ? QStringLiteral("none") : crypto.fallbackProvider;

    // Both failure reports say the same thing apart from how far the envelope got.
    auto unavailable = [&](const QString& errText, ProbeReport report) {
        if (!readiness) {
            qCritical("crypto envelope healthcheck failed: %s", qUtf8Printable(cryptoReasonCode(errText)));
            return 1;
        }
        // Readiness tolerates a failure only if the provider setting involves XQM and the error is
        // about its availability. A wrong key or a damaged envelope, for example, must still end
        // in exit code 1.
        if (!xqmMode || !isXqmAvailabilityError(errText))
            return readinessFailed(errText);
        report.status = QStringLiteral("unavailable");
        report.actualProvider = QStringLiteral("unavailable");
        report.fallbackReason = cryptoReasonCode(errText);
        report.reasonCode = report.fallbackReason;
        report.roundTrip = false;
        report.xqmAttempted = true;
        report.xqmReachable = false;
        writeReport(reportLine(crypto, report));
        return 0;
    };

    // Drops text left by earlier steps, so that a failure below is classified by its own error.
    err.clear();
    VyrnCryptoFileMeta meta;
    if (!deps.wrapContentKey(masterKey, contentKey, &meta, &err)) {
        ProbeReport a;
        a.wrapProvider = QStringLiteral("unavailable");
        a.unwrapProvider = QStringLiteral("not-attempted");
        a.fallbackProvider = configuredFallback;
        return unavailable(err, a);
    }

    SecureBytes unwrapped;
    const bool unwrapOk = deps.unwrapContentKey(masterKey, meta, &unwrapped, &err);
    // A successful return is not enough: the unwrapped bytes must equal the original key, or the
    // round trip counts as failed.
    if (!unwrapOk || unwrapped.bytes() != contentKey.bytes()) {
        ProbeReport b;
        b.wrapProvider = meta.actualProvider;
        b.unwrapProvider = QStringLiteral("unavailable");
        b.fallbackProvider = meta.fallbackProvider;
        return unavailable(err, b);
    }

    const QString lastUnwrap = deps.lastUnwrapProvider();
    // An empty answer from the service falls back to the provider that did the wrapping.
    const QString unwrapProvider = lastUnwrap.isEmpty() ? meta.actualProvider : lastUnwrap;
    // Derived from the settings, not observed: XQM counts as attempted when the mode asks for it
    // and it is enabled.
    const bool attempted = xqmMode && crypto.xqm.enabled;
    const QString xqmClient = QStringLiteral("xqm-client");
    // Both directions must have gone through XQM. If wrap used xqm-client but unwrap used another
    // provider, reachable is false and degraded is true, although the round trip itself succeeded.
    const bool reachable = attempted && meta.actualProvider == xqmClient && unwrapProvider == xqmClient;
    const bool degraded = attempted && !reachable;
    const QString lastReason = deps.lastFallbackReason();
    // The service's latest reason takes precedence over the one recorded in meta at wrap time.
    const QString reasonText = lastReason.isEmpty() ? meta.fallbackReason : lastReason;
    const QString reasonCode = cryptoReasonCode(reasonText);

    ProbeReport c;
    c.status = QStringLiteral("pass");
    c.actualProvider = meta.actualProvider;
    if (degraded) {
        if (readiness) {
            // A fallback for a reason other than availability fails readiness without a report,
            // even though the keys matched. A health check skips this test and keeps the status
            // "pass".
            if (!isXqmAvailabilityError(reasonText))
                return readinessFailed(reasonText);
            c.status = QStringLiteral("degraded");
        }
        c.actualProvider = QStringLiteral("yvok");
    }
    c.wrapProvider = meta.actualProvider;
    c.unwrapProvider = unwrapProvider;
    c.fallbackProvider = meta.fallbackProvider;
    // The generic code crypto_probe_failed is blanked here, but reasonCode below still carries it
    // when the result is degraded.
    c.fallbackReason = reasonCode == QLatin1String("crypto_probe_failed") ? QString() : reasonCode;
    c.reasonCode = degraded ? reasonCode : QString();
    c.roundTrip = true;
    c.xqmAttempted = attempted;
    c.xqmReachable = reachable;
    writeReport(reportLine(crypto, c));
    return 0;
}

int runVyrnCryptoProbe(const VyrnConfig& config, VyrnCryptoProbeKind kind)
{
    auto deps = makeVyrnCryptoProbeDeps();
    // The length is passed explicitly, and the flush pushes the line out of the stdio buffer
    // before the probe returns.
    return runVyrnCryptoProbe(config, kind, *deps, [](const QByteArray& line) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    });
}
