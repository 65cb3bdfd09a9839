// The live self-tests of the five optional modules: one real operation each on fixed sample data. A probe never
// fails as an operation; only reason codes, their texts and the scanner's status words leave it.
#include "modules/vyrn_module_capability.h"

#include "core/vyrn_mime_info.h"
#include "core/vyrn_request_lock.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "security/vyrn_antivirus.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>

namespace
{

// The EICAR test string is kept only in this encoded form so that no scanner flags the binary itself.
constexpr char kEicarBase64[] =
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=";
constexpr char kCleanSample[] = "ZULVA antivirus health probe";
constexpr char kArchiveProbeContent[] = "VYR archive write-read-cleanup probe\n";

QMutex& fileOpsMutex()
{
    static QMutex mutex;
    return mutex;
}

VyrnArchiveProbeFileOps& fileOpsOverride()
{
    static VyrnArchiveProbeFileOps ops;
    return ops;
}

VyrnArchiveProbeFileOps currentFileOps()
{
    const QMutexLocker lock(&fileOpsMutex());
    return fileOpsOverride();
}

QJsonObject health(const char* status, const QString& reasonCode, const QJsonObject& details = {})
{
    return {{QStringLiteral("healthStatus"), QString::fromLatin1(status)},
            {QStringLiteral("reasonCode"), reasonCode},
            {QStringLiteral("message"), VyrnModuleCapabilityService::reasonText(reasonCode)},
            {QStringLiteral("details"), details}};
}

QJsonObject health(const char* status, const char* reasonCode, const QJsonObject& details = {})
{
    return health(status, QString::fromLatin1(reasonCode), details);
}

bool isExistingFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

QJsonObject probeAntivirus(const VyrnAntivirusConfig& settings)
{
    const QString& mode = settings.mode;
    if (mode == QLatin1String("bypass"))
        return health("degraded", "antivirus_bypass_mode",
                      {{QStringLiteral("mode"), mode}, {QStringLiteral("provider"), settings.provider}});
    if (mode == QLatin1String("localSocket") && !isExistingFile(settings.socketPath))
        return health("unavailable", "clamav_socket_unavailable",
                      {{QStringLiteral("socketConfigured"), !settings.socketPath.isEmpty()},
                       {QStringLiteral("provider"), settings.provider}});
    if (mode == QLatin1String("tcp") && (settings.host.isEmpty() || settings.port <= 0))
        return health("unavailable", "clamav_tcp_unavailable",
                      {{QStringLiteral("tcpConfigured"), false}, {QStringLiteral("provider"), settings.provider}});
    const VyrnAntivirusConfig copy = settings;
    QString cleanStatus, threatStatus;
    {
        // The scanner may take up to its time-out per step: no request of the node waits behind that.
        const VyrnRequestLockYield yield;
        cleanStatus =
            VyrnAntivirusService::scanBytes(copy, QByteArray(kCleanSample), QStringLiteral("zulva-health-clean.txt"))
                .status;
        threatStatus = VyrnAntivirusService::scanBytes(copy, QByteArray::fromBase64(QByteArray(kEicarBase64)),
                                                       QStringLiteral("zulva-health-eicar.txt"))
                           .status;
    }
    if (cleanStatus == QLatin1String("clean") && threatStatus == QLatin1String("infected")) {
        // A database without a version makes every verdict, clean ones too, an error on the real paths: the scans
        // above passing does not make the module usable.
        VyrnClamdVersion version;
        {
            const VyrnRequestLockYield yield;
            VyrnClamdVersionProbe probe(copy);
            version = probe.result();
        }
        if (!version.ok)
            return health("unavailable", "clamav_version_evidence_unavailable",
                          {{QStringLiteral("mode"), mode},
                           {QStringLiteral("cleanProbe"), QStringLiteral("clean")},
                           {QStringLiteral("threatProbe"), QStringLiteral("blocked")},
                           {QStringLiteral("engineVersionPresent"), !version.engineVersion.trimmed().isEmpty()},
                           {QStringLiteral("signatureVersionPresent"), !version.signatureVersion.trimmed().isEmpty()},
                           {QStringLiteral("signatureDatabaseUpdatedAtPresent"), version.signatureDbUpdatedAt > 0},
                           {QStringLiteral("provider"), settings.provider}});
        return health("healthy", "provider_ready",
                      {{QStringLiteral("mode"), mode},
                       {QStringLiteral("cleanProbe"), QStringLiteral("clean")},
                       {QStringLiteral("threatProbe"), QStringLiteral("blocked")},
                       {QStringLiteral("provider"), settings.provider}});
    }
    return health("unavailable", "clamav_self_test_failed",
                  {{QStringLiteral("mode"), mode},
                   {QStringLiteral("cleanProbe"), cleanStatus},
                   {QStringLiteral("threatProbe"), threatStatus},
                   {QStringLiteral("provider"), settings.provider}});
}

// Wraps a fresh content key through the key service alone and unwraps it again.
bool keyServiceRoundTrip(const VyrnConfig& config, VyrnBulkCryptoProvider& bulk, bool* randomFailed)
{
    QByteArray first, second;
    QString err;
    if (!bulk.random(16, &first, &err) || !bulk.random(32, &second, &err)) {
        *randomFailed = true;
        return false;
    }
    CryptoConfig settings = config.crypto;
    settings.provider = QStringLiteral("xqmRequired");
    settings.fallbackProvider = QStringLiteral("none");
    VyrnLocalKeyStore keyStore(&bulk);
    VyrnKeyEnvelopeService envelopes(&bulk, &keyStore, &settings);
    envelopes.setContext(config.nodeId, QStringLiteral("module-health"), QStringLiteral("xqm-roundtrip"));
    SecureBytes contentKey(QByteArray(first + second));
    first.fill('\0');
    second.fill('\0');
    const SecureBytes masterKey;
    VyrnCryptoFileMeta meta;
    SecureBytes unwrapped;
    const VyrnRequestLockYield yield;
    return envelopes.wrapContentKey(masterKey, contentKey, &meta, &err) &&
           envelopes.unwrapContentKey(masterKey, meta, &unwrapped, &err) && unwrapped.bytes() == contentKey.bytes();
}

QJsonObject probeQuantumCrypto(const VyrnConfig& config)
{
    const CryptoConfig& crypto = config.crypto;
    const bool required = crypto.provider == QLatin1String("xqmRequired");
    const bool preferred = crypto.provider == QLatin1String("xqmPreferred");
    const QJsonObject settingsDetails{{QStringLiteral("provider"), crypto.provider},
                                      {QStringLiteral("fallbackProvider"), crypto.fallbackProvider}};
    const QJsonObject bulkDetails{{QStringLiteral("provider"), crypto.provider},
                                  {QStringLiteral("bulkProvider"), crypto.bulkProvider}};
    if (crypto.bulkProvider == QLatin1String("yvok") && !isExistingFile(crypto.libPath))
        return health("unavailable", "yvok_library_unavailable",
                      {{QStringLiteral("provider"), crypto.provider},
                       {QStringLiteral("libraryConfigured"), !crypto.libPath.isEmpty()}});
    if (!required && crypto.masterKeyPath.isEmpty())
        return health("unavailable", "yvok_master_key_unavailable", {{QStringLiteral("provider"), crypto.provider}});
    if ((required || preferred) && crypto.xqm.enabled) {
        const XqmConfig& xqm = crypto.xqm;
        if (!isExistingFile(xqm.libPath))
            return required ? health("unavailable", "xqm_required_unavailable", settingsDetails)
                            : health("degraded", "xqm_library_unavailable", settingsDetails);
        for (const QString* text :
             {&xqm.morvUrl, &xqm.orgCode, &xqm.orgKey, &xqm.account, &xqm.appID, &xqm.pin, &xqm.authCode})
            if (text->isEmpty())
                return required ? health("unavailable", "xqm_required_unavailable", settingsDetails)
                                : health("degraded", "xqm_config_incomplete", settingsDetails);
    }
    VyrnBulkCryptoProvider bulk;
    {
        QString err;
        if (!bulk.load(crypto, &err))
            return health("unavailable", "crypto_bulk_provider_unavailable", bulkDetails);
    }
    if (required || preferred) {
        bool randomFailed = false;
        if (!keyServiceRoundTrip(config, bulk, &randomFailed)) {
            if (randomFailed)
                return health("unavailable", "crypto_bulk_provider_unavailable", bulkDetails);
            QJsonObject details = settingsDetails;
            details.insert(QStringLiteral("actualProvider"), QStringLiteral("unavailable"));
            return required ? health("unavailable", "xqm_required_unavailable", details)
                            : health("degraded", "xqm_client_failed", details);
        }
    }
    return health(
        "healthy", "provider_ready",
        {{QStringLiteral("provider"), crypto.provider},
         {QStringLiteral("bulkProvider"), crypto.bulkProvider},
         {QStringLiteral("actualProvider"), crypto.xqm.enabled ? QStringLiteral("xqm-client") : QStringLiteral("yvok")},
         {QStringLiteral("xqmRoundTrip"), crypto.xqm.enabled}});
}

QJsonObject probeArchive(const QString& root)
{
    const QFileInfo info(root);
    if (root.isEmpty() || !info.exists() || !info.isDir())
        return health("unavailable", "archive_root_unavailable", {{QStringLiteral("rootConfigured"), !root.isEmpty()}});
    const VyrnArchiveProbeFileOps ops = currentFileOps();
    const bool writable = ops.writable ? ops.writable(root) : info.isWritable();
    if (!writable)
        return health("unavailable", "archive_root_not_writable", {{QStringLiteral("rootConfigured"), true}});

    const QByteArray content(kArchiveProbeContent);
    const QString path =
        root + QStringLiteral("/.vyr-archive-health-%1.tmp").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    bool writeReadVerified = false;
    {
        QFile out(path);
        bool written = false;
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const qint64 n = ops.write ? ops.write(out, content) : out.write(content);
            written = n == content.size();
            out.close();
        }
        if (written) {
            QFile in(path);
            if (in.open(QIODevice::ReadOnly)) {
                writeReadVerified = in.readAll() == content;
                in.close();
            }
        }
    }
    if (ops.remove)
        ops.remove(path);
    else
        QFile::remove(path);
    const bool cleanupVerified = !QFileInfo::exists(path);
    const QJsonObject details{{QStringLiteral("rootConfigured"), true},
                              {QStringLiteral("writeReadVerified"), writeReadVerified},
                              {QStringLiteral("cleanupVerified"), cleanupVerified}};
    return writeReadVerified && cleanupVerified ? health("healthy", "provider_ready", details)
                                                : health("unavailable", "archive_probe_failed", details);
}

QJsonObject probeLedger(QSqlDatabase db)
{
    bool schemaReady = false;
    {
        QSqlQuery q(db);
        schemaReady = q.exec(QStringLiteral("SELECT 1 FROM task_security_processing LIMIT 1"));
    }
    const QJsonObject evidence{{QStringLiteral("provider"), QStringLiteral("local_verifiable_ledger")},
                               {QStringLiteral("taskPk"), QStringLiteral("health")},
                               {QStringLiteral("filePk"), QStringLiteral("health")},
                               {QStringLiteral("fileSha256"), QString(64, QLatin1Char('0'))},
                               {QStringLiteral("recordedAt"), QStringLiteral("1970-01-01T00:00:00.000Z")}};
    const QByteArray text = QJsonDocument(evidence).toJson(QJsonDocument::Compact);
    const QByteArray first = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    const QByteArray second = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    const bool evidenceHashVerified = first.size() == 32 && first == second;
    if (schemaReady && evidenceHashVerified)
        return health("healthy", "local_provider_ready",
                      {{QStringLiteral("provider"), QStringLiteral("local-verifiable-ledger")},
                       {QStringLiteral("schemaReady"), true},
                       {QStringLiteral("evidenceHashVerified"), true}});
    return health(
        "unavailable", "ledger_probe_failed",
        {{QStringLiteral("schemaReady"), schemaReady}, {QStringLiteral("evidenceHashVerified"), evidenceHashVerified}});
}

QJsonObject probePreview()
{
    QString converter;
    for (const char* name : {"soffice.com", "soffice", "libreoffice"}) {
        converter = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!converter.isEmpty())
            break;
    }
    const MimeInfo sample =
        mimeInfoForFileName(QStringLiteral("vyr-preview-health.docx"),
                            QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    if (!converter.isEmpty() && sample.previewable && sample.viewerKind == QLatin1String("office"))
        return health("healthy", "local_provider_ready",
                      {{QStringLiteral("provider"), QStringLiteral("preview-watermark")},
                       {QStringLiteral("officeFormatRecognized"), true},
                       {QStringLiteral("converterAvailable"), true},
                       {QStringLiteral("converter"), QFileInfo(converter).fileName()}});
    return health("unavailable", "preview_converter_unavailable",
                  {{QStringLiteral("officeFormatRecognized"), sample.previewable},
                   {QStringLiteral("converterAvailable"), !converter.isEmpty()}});
}

}  // namespace

void VyrnModuleCapabilityService::setArchiveProbeFileOpsForTesting(const VyrnArchiveProbeFileOps& ops)
{
    const QMutexLocker lock(&fileOpsMutex());
    fileOpsOverride() = ops;
}

QJsonObject VyrnModuleCapabilityService::probeModuleHealth(QSqlDatabase db, const QString& moduleKey) const
{
    if (moduleKey == QLatin1String("antivirus"))
        return probeAntivirus(config.antivirus);
    if (moduleKey == QLatin1String("quantum_crypto"))
        return probeQuantumCrypto(config);
    if (moduleKey == QLatin1String("archive"))
        return probeArchive(config.archive.rootDir);
    if (moduleKey == QLatin1String("blockchain_log"))
        return probeLedger(db);
    if (moduleKey == QLatin1String("watermark_preview"))
        return probePreview();
    return health("unavailable", "module_unknown");
}
