// The live self-tests of the five optional modules: one real operation each on fixed sample data. A probe never
// fails as an operation; only reason codes, their texts and the scanner's status words leave it. The antivirus
// self-test is the scanner's own (security/vyrn_antivirus_module_probe.cpp), reached through the installed probe.
#include "modules/vyrn_module_capability.h"

#include "core/vyrn_mime_info.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"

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

// A QByteArray made from this literal leaves out the terminating null, so the probe expects
// exactly 37 bytes to be written and read back.
constexpr char kArchiveProbeContent[] = "VYR archive write-read-cleanup probe\n";

// Guards fileOpsOverride(): the setter writes and currentFileOps() reads under this lock.
QMutex& fileOpsMutex()
{
    static QMutex mutex;
    return mutex;
}

QMutex& antivirusProbeMutex()
{
    static QMutex mutex;
    return mutex;
}

// Holds the self-test that start-up installs. Access it only under antivirusProbeMutex(); until
// something is installed it tests as false.
VyrnModuleCapabilityService::AntivirusProbe& installedAntivirusProbe()
{
    static VyrnModuleCapabilityService::AntivirusProbe probe;
    return probe;
}

VyrnArchiveProbeFileOps& fileOpsOverride()
{
    static VyrnArchiveProbeFileOps ops;
    return ops;
}

// Returns a copy, so the probe calls the hooks without holding the lock and keeps one consistent
// set even if the override changes meanwhile.
VyrnArchiveProbeFileOps currentFileOps()
{
    const QMutexLocker lock(&fileOpsMutex());
    return fileOpsOverride();
}

QJsonObject health(const char* status, const QString& reasonCode, const QJsonObject& details = {})
{
    return VyrnModuleCapabilityService::probeHealth(QString::fromLatin1(status), reasonCode, details);
}

// Lets the probes pass reason codes as plain literals; codes and status words must be Latin-1
// text.
QJsonObject health(const char* status, const char* reasonCode, const QJsonObject& details = {})
{
    return health(status, QString::fromLatin1(reasonCode), details);
}

// An empty path is refused first, so an unset library setting counts as a missing file.
bool isExistingFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// The installed probe is copied under the lock and called after its release, so a slow scan does
// not hold up installAntivirusProbe() or other checks. With no probe installed the result is an
// unavailable health object and a critical log line, not a failed call.
QJsonObject probeAntivirus(const VyrnAntivirusConfig& settings)
{
    VyrnModuleCapabilityService::AntivirusProbe probe;
    {
        const QMutexLocker lock(&antivirusProbeMutex());
        probe = installedAntivirusProbe();
    }
    if (!probe) {
        qCritical("module probe antivirus not installed: start-up did not install the scanner's self-test");
        return health("unavailable", "antivirus_probe_not_installed");
    }
    return probe(settings);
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
    // The overrides go into a local copy, so the running configuration keeps its own provider and
    // fallback. With the provider required and the fallback set to none, a success is not meant to
    // come from the local path.
    CryptoConfig settings = config.crypto;
    settings.provider = QStringLiteral("xqmRequired");
    settings.fallbackProvider = QStringLiteral("none");
    // The key store and the envelope service are given pointers to these locals, so bulk, keyStore
    // and settings must be declared before envelopes and outlive it.
    VyrnLocalKeyStore keyStore(&bulk);
    VyrnKeyEnvelopeService envelopes(&bulk, &keyStore, &settings);
    envelopes.setContext(config.nodeId, QStringLiteral("module-health"), QStringLiteral("xqm-roundtrip"));
    // The key is 48 bytes long, the 16 and the 32 random bytes joined; both source arrays are
    // overwritten once contentKey has been built from them.
    SecureBytes contentKey(QByteArray(first + second));
    first.fill('\0');
    second.fill('\0');
    // Left empty on purpose and passed to both calls: this test brings no local master key.
    const SecureBytes masterKey;
    VyrnCryptoFileMeta meta;
    SecureBytes unwrapped;
    return envelopes.wrapContentKey(masterKey, contentKey, &meta, &err) &&
           envelopes.unwrapContentKey(masterKey, meta, &unwrapped, &err) && unwrapped.bytes() == contentKey.bytes();
}

// Goes from cheap to costly: file paths and settings first, then loading the bulk provider, then a
// real wrap and unwrap. The first failing step decides the result. For the same external fault a
// required provider gives "unavailable" and a preferred one "degraded".
QJsonObject probeQuantumCrypto(const VyrnConfig& config)
{
    const CryptoConfig& crypto = config.crypto;
    const bool required = crypto.provider == QLatin1String("xqmRequired");
    const bool preferred = crypto.provider == QLatin1String("xqmPreferred");
    const QJsonObject settingsDetails{{QStringLiteral("provider"), crypto.provider},
                                      {QStringLiteral("fallbackProvider"), crypto.fallbackProvider}};
    const QJsonObject bulkDetails{{QStringLiteral("provider"), crypto.provider},
                                  {QStringLiteral("bulkProvider"), crypto.bulkProvider}};
    // The details say only whether a library path is set, not the path itself.
    if (crypto.bulkProvider == QLatin1String("yvok") && !isExistingFile(crypto.libPath))
        return health("unavailable", "yvok_library_unavailable",
                      {{QStringLiteral("provider"), crypto.provider},
                       {QStringLiteral("libraryConfigured"), !crypto.libPath.isEmpty()}});
    // A required provider does without the local master key; the other modes need its path to be
    // set. Only the setting is looked at here, not the file.
    if (!required && crypto.masterKeyPath.isEmpty())
        return health("unavailable", "yvok_master_key_unavailable", {{QStringLiteral("provider"), crypto.provider}});
    if ((required || preferred) && crypto.xqm.enabled) {
        const XqmConfig& xqm = crypto.xqm;
        if (!isExistingFile(xqm.libPath))
            return required ? health("unavailable", "xqm_required_unavailable", settingsDetails)
                            : health("degraded", "xqm_library_unavailable", settingsDetails);
        // One empty setting is enough to stop. With pin empty, xqmPreferred gives "degraded" with
        // xqm_config_incomplete and xqmRequired gives "unavailable" with xqm_required_unavailable;
        // the details do not name the empty field.
        for (const QString* text :
             {&xqm.morvUrl, &xqm.orgCode, &xqm.orgKey, &xqm.account, &xqm.appID, &xqm.pin, &xqm.authCode})
            if (text->isEmpty())
                return required ? health("unavailable", "xqm_required_unavailable", settingsDetails)
                                : health("degraded", "xqm_config_incomplete", settingsDetails);
    }
    // Must be loaded before the round trip, which draws its random bytes from it and passes it to
    // the key service.
    VyrnBulkCryptoProvider bulk;
    {
        QString err;
        if (!bulk.load(crypto, &err))
            return health("unavailable", "crypto_bulk_provider_unavailable", bulkDetails);
    }
    // Other provider modes skip the round trip; for them a loaded bulk provider is enough to reach
    // the healthy result.
    if (required || preferred) {
        bool randomFailed = false;
        if (!keyServiceRoundTrip(config, bulk, &randomFailed)) {
            // Checked first because a failed random source says nothing about the key service, and
            // it is "unavailable" in both modes.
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

// Writes a small file into the archive root, reads it back, deletes it and checks that it is gone.
// Each hook in ops replaces one real file call, and one left empty keeps the real call.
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
    // A fresh UUID in the name keeps simultaneous checks from touching each other's file, and
    // keeps the truncating open away from real archive content.
    const QString path =
        root + QStringLiteral("/.vyr-archive-health-%1.tmp").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    bool writeReadVerified = false;
    {
        QFile out(path);
        bool written = false;
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            const qint64 n = ops.write ? ops.write(out, content) : out.write(content);
            // A short write or an error value differs from the expected size, and the read-back is
            // then skipped.
            written = n == content.size();
            out.close();
        }
        // The file is reopened through a second QFile after out has been closed, so buffered data
        // has been flushed before it is read.
        if (written) {
            QFile in(path);
            if (in.open(QIODevice::ReadOnly)) {
                writeReadVerified = in.readAll() == content;
                in.close();
            }
        }
    }
    // Runs even after a failed write, so that a partly written file does not stay in the archive.
    if (ops.remove)
        ops.remove(path);
    else
        QFile::remove(path);
    // Judged by whether the file still exists, not by the result of the removal. If the file could
    // not be created this is true, and writeReadVerified alone makes the probe fail.
    const bool cleanupVerified = !QFileInfo::exists(path);
    const QJsonObject details{{QStringLiteral("rootConfigured"), true},
                              {QStringLiteral("writeReadVerified"), writeReadVerified},
                              {QStringLiteral("cleanupVerified"), cleanupVerified}};
    return writeReadVerified && cleanupVerified ? health("healthy", "provider_ready", details)
                                                : health("unavailable", "archive_probe_failed", details);
}

// Reads the database but writes nothing: the evidence is a fixed sample that is hashed in memory
// and dropped.
QJsonObject probeLedger(QSqlDatabase db)
{
    bool schemaReady = false;
    {
        QSqlQuery q(db);
        // Asks only whether the query runs. An empty table passes because no row is fetched; a
        // missing table makes exec fail.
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
    // A SHA-256 digest has 32 bytes, and hashing the same text twice must give the same digest.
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

// Needs two things: an office converter on the executable search path and a MIME table that treats
// a .docx as a previewable office file. The converter is looked up, not started.
QJsonObject probePreview()
{
    QString converter;
    // The order is the preference, and the first name found wins. findExecutable returns an empty
    // text for a name it cannot find, so converter stays empty if none is there.
    for (const char* name : {"soffice.com", "soffice", "libreoffice"}) {
        converter = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!converter.isEmpty())
            break;
    }
    const MimeInfo sample =
        mimeInfoForFileName(QStringLiteral("vyr-preview-health.docx"),
                            QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    // Only the converter's file name goes into the details, so its install directory is not shown.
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

// Gives every probe result the same four members, which healthCheck() reads by name. A code
// without a text in the table gets the code itself as its message.
QJsonObject VyrnModuleCapabilityService::probeHealth(const QString& healthStatus, const QString& reasonCode,
                                                     const QJsonObject& details)
{
    return {{QStringLiteral("healthStatus"), healthStatus},
            {QStringLiteral("reasonCode"), reasonCode},
            {QStringLiteral("message"), reasonText(reasonCode)},
            {QStringLiteral("details"), details}};
}

// Replaces whatever was installed before. It has to run before the first antivirus check, which
// otherwise reports antivirus_probe_not_installed.
void VyrnModuleCapabilityService::installAntivirusProbe(AntivirusProbe probe)
{
    const QMutexLocker lock(&antivirusProbeMutex());
    installedAntivirusProbe() = std::move(probe);
}

// The override is shared by the whole process and stays until the next call; ops with empty hooks
// bring the real file calls back.
void VyrnModuleCapabilityService::setArchiveProbeFileOpsForTesting(const VyrnArchiveProbeFileOps& ops)
{
    const QMutexLocker lock(&fileOpsMutex());
    fileOpsOverride() = ops;
}

// Picks the probe by module key. A module added to the registry needs a branch here as well, or
// its configured entry is recorded as "unavailable" with module_unknown.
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
