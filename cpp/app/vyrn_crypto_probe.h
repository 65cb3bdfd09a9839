// The two crypto probe modes of zulvas-drogon (--crypto-healthcheck, --crypto-readiness): a
// round trip through the bulk provider, the local master key and the key envelopes, reported as
// one JSON line on standard output. Changes nothing but creating a missing master-key file.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

struct VyrnConfig;
struct CryptoConfig;
struct VyrnCryptoFileMeta;
class SecureBytes;

enum class VyrnCryptoProbeKind { Healthcheck, Readiness };

// The content-encryption building blocks the probe drives, in the order it drives them. The
// production set wraps the real providers; tests substitute fakes.
class VyrnCryptoProbeDeps {
public:
    virtual ~VyrnCryptoProbeDeps() = default;
    virtual bool loadBulkProvider(const CryptoConfig& crypto, QString* err) = 0;
    virtual bool random(int count, QByteArray* out, QString* err) = 0;
    // Builds the local key store and the key envelope service on the loaded bulk provider.
    virtual void createEnvelopeService(const CryptoConfig& crypto) = 0;
    virtual void setEnvelopeContext(const QString& nodeId, const QString& taskId, const QString& fileId) = 0;
    virtual bool loadOrCreateMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err) = 0;
    virtual bool wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey, VyrnCryptoFileMeta* meta,
                                QString* err) = 0;
    virtual bool unwrapContentKey(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                                  SecureBytes* contentKey, QString* err) = 0;
    virtual QString lastUnwrapProvider() const = 0;
    virtual QString lastFallbackReason() const = 0;
    virtual void shutdownXqmProvider() = 0;
};

std::unique_ptr<VyrnCryptoProbeDeps> makeVyrnCryptoProbeDeps();

// Runs one probe and answers the exit code: 0 when a report was written, 1 otherwise (the reason
// is logged as a redacted reason code, never the raw error text). The report is one compact JSON
// object and a newline, handed to writeReport. deps.shutdownXqmProvider() runs whatever the outcome.
int runVyrnCryptoProbe(const VyrnConfig& config, VyrnCryptoProbeKind kind, VyrnCryptoProbeDeps& deps,
                       const std::function<void(const QByteArray& line)>& writeReport);

// The production probe: real providers, report on standard output.
int runVyrnCryptoProbe(const VyrnConfig& config, VyrnCryptoProbeKind kind);
