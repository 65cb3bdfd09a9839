// Reading the configuration file into VyrnConfig: the strict getters, the per-key reading rules, the places where
// unknown keys stop the load, and the environment variables that hold key-service and SMS secrets.
#include "core/vyrn_config.h"

#include "core/log.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// A missing key and a value of another type both come back as an empty object, so a caller can
// hand the result straight to the getters and each one then falls back to its default. With
// {"web": 5}, sectionOf(root, "web") has no keys, and web.host and web.port keep the values
// VyrnConfig starts with.
QJsonObject sectionOf(const QJsonObject& obj, const QString& key)
{
    const QJsonValue v = obj.value(key);
    return v.isObject() ? v.toObject() : QJsonObject();
}

// The list counterpart of sectionOf: anything that is not an array reads as an empty one, so the
// loops over it simply do not run.
QJsonArray arrayOf(const QJsonObject& obj, const QString& key)
{
    const QJsonValue v = obj.value(key);
    return v.isArray() ? v.toArray() : QJsonArray();
}

// Trimming happens after the default is chosen, so a string of blanks counts as given: "  " yields
// an empty string, not def. The checks in validateConfig that look for empty values therefore also
// catch values made of blanks, for the fields read through this helper.
QString readTrimmed(const QJsonObject& obj, const QString& key, const QString& def = QString())
{
    return jsonConfigString(obj, key, def).trimmed();
}

// Takes no default and does not trim, because the text is key material in which every character
// counts: "abc " becomes four bytes, not three. A missing or non-string value gives an empty
// array, which validateConfig refuses for both peppers.
QByteArray readBytes(const QJsonObject& obj, const QString& key)
{
    return jsonConfigString(obj, key, QString()).toUtf8();
}

// Program arguments are kept exactly as written, with blanks, empty strings, duplicates and order,
// since each may mean something to the program called. Only elements that are not strings drop
// out: ["--node", 5, ""] becomes ["--node", ""], so a number has to be written as a string to be
// passed on.
QStringList readArgumentList(const QJsonObject& obj, const QString& key)
{
    QStringList out;
    const QJsonArray arr = arrayOf(obj, key);
    for (const QJsonValue& v : arr) {
        if (v.isString())
            out.append(v.toString());
    }
    return out;
}

// For names and addresses, where surrounding blanks carry no meaning. Order is kept, and with
// unique set the first occurrence stays: [" a ", "a", "", 7] gives ["a"] with unique and ["a",
// "a"] without. The comparison is case-sensitive, so "A" and "a" are two entries.
QStringList readTrimmedList(const QJsonObject& obj, const QString& key, bool unique)
{
    QStringList out;
    const QJsonArray arr = arrayOf(obj, key);
    for (const QJsonValue& v : arr) {
        if (!v.isString())
            continue;
        const QString s = v.toString().trimmed();
        // The duplicate test runs on the trimmed text, otherwise " a" and "a" would both get
        // through.
        if (s.isEmpty() || (unique && out.contains(s)))
            continue;
        out.append(s);
    }
    return out;
}

// Brings fingerprints to one spelling, lower case without colons, so that "AB:CD:01" and "abcd01"
// end up equal. Neither the length nor the hex digits are checked, and duplicates stay in the
// list.
QStringList readFingerprintList(const QJsonObject& obj, const QString& key)
{
    QStringList out;
    const QJsonArray arr = arrayOf(obj, key);
    for (const QJsonValue& v : arr) {
        if (!v.isString())
            continue;
        QString s = v.toString().trimmed().toLower();
        s.remove(QLatin1Char(':'));
        if (!s.isEmpty())
            out.append(s);
    }
    return out;
}

// Keys and values are both trimmed, which makes the keys comparable with allowedPeers, whose
// entries are trimmed too. An entry with an empty side or a value that is not a string is dropped;
// validateNodeMtls then reports the allowed peer whose subject is missing.
QHash<QString, QString> readSubjectMap(const QJsonObject& obj, const QString& key)
{
    QHash<QString, QString> out;
    const QJsonObject map = sectionOf(obj, key);
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString k = it.key().trimmed();
        const QString v = it.value().isString() ? it.value().toString().trimmed() : QString();
        // Two keys can become the same after trimming, and insert then replaces the earlier one.
        // The object iterates in ascending key order, so of " n1" and "n1" the second, without the
        // blank, wins.
        if (!k.isEmpty() && !v.isEmpty())
            out.insert(k, v);
    }
    return out;
}

// The variable's value as one snapshot; the temporary copy of the secret is wiped before it is dropped.
QString environmentValue(const QString& name)
{
    // qgetenv returns an empty array for an unset variable as well as for an empty one, so callers
    // cannot tell the two apart and test the result for emptiness only.
    QByteArray raw = qgetenv(name.toUtf8().constData());
    const QString value = QString::fromUtf8(raw);
    raw.fill('\0');
    return value;
}

// A named variable with anything but blanks wins over the file's value.
void applySecretFromEnvironment(QString& secret, const QString& envName)
{
    if (envName.isEmpty())
        return;
    // The trim removes a line break left at the end of the variable and turns a variable of blanks
    // into an empty string, in which case the secret read from the file stays. With file value
    // "1111" and variable " 2222\n" the secret becomes "2222"; with variable "  " it remains
    // "1111".
    const QString fromEnv = environmentValue(envName).trimmed();
    if (!fromEnv.isEmpty())
        secret = fromEnv;
}

// An absolute second part is returned unchanged, and with an empty dir the relative path stays
// relative. The slash test avoids a doubled separator: "/srv/data" and "/srv/data/" both lead to
// "/srv/data/n1/x" for "n1/x".
QString joinUnder(const QString& dir, const QString& relative)
{
    if (QDir::isAbsolutePath(relative) || dir.isEmpty())
        return relative;
    if (dir.endsWith(QLatin1Char('/')))
        return dir + relative;
    return dir + QLatin1Char('/') + relative;
}

// Scalars pass their current value as the default, so an absent key leaves what NodeAuthConfig was
// built with. Lists and the subject map have no such fallback: they are replaced in full and
// become empty when the key is absent. Each key read here must also stand in nodeAuthKeys, or a
// file that uses it is refused before this function runs.
void readNodeAuth(const QJsonObject& o, NodeAuthConfig& n)
{
    // The mode and trustedCaPath are taken without trimming, unlike the other paths here. Since
    // validateConfig compares the mode literally, " mtls" ends in bad_node_auth_mode.
    n.mode = jsonConfigString(o, QStringLiteral("mode"), n.mode);
    n.trustedCaPath = jsonConfigString(o, QStringLiteral("trustedCaPath"), n.trustedCaPath);
    n.clientCertificatePath = readTrimmed(o, QStringLiteral("clientCertificatePath"), n.clientCertificatePath);
    n.clientPrivateKeyPath = readTrimmed(o, QStringLiteral("clientPrivateKeyPath"), n.clientPrivateKeyPath);
    n.clientCrlPath = readTrimmed(o, QStringLiteral("clientCrlPath"), n.clientCrlPath);
    n.nodeListenerHost = readTrimmed(o, QStringLiteral("nodeListenerHost"), n.nodeListenerHost);
    n.nodeListenerPort = jsonConfigInt(o, QStringLiteral("nodeListenerPort"), n.nodeListenerPort);
    n.trustedProxyIps = readTrimmedList(o, QStringLiteral("trustedProxyIps"), false);
    n.allowedPeers = readTrimmedList(o, QStringLiteral("allowedPeers"), false);
    n.allowedPrivatePeerAddresses = readTrimmedList(o, QStringLiteral("allowedPrivatePeerAddresses"), true);
    n.peerCertificateSubjects = readSubjectMap(o, QStringLiteral("peerCertificateSubjects"));
    n.revokedPeerFingerprints = readFingerprintList(o, QStringLiteral("revokedPeerFingerprints"));
    n.peerAuthorizationSource = readTrimmed(o, QStringLiteral("peerAuthorizationSource"), n.peerAuthorizationSource);
    n.peerStatePath = readTrimmed(o, QStringLiteral("peerStatePath"), n.peerStatePath);
    n.localCaPath = readTrimmed(o, QStringLiteral("localCaPath"), n.localCaPath);
    n.localCrlPath = readTrimmed(o, QStringLiteral("localCrlPath"), n.localCrlPath);
    n.identityBundlePath = readTrimmed(o, QStringLiteral("identityBundlePath"), n.identityBundlePath);
    n.applyProgram = readTrimmed(o, QStringLiteral("applyProgram"), n.applyProgram);
    n.applyTimeoutMs = jsonConfigInt(o, QStringLiteral("applyTimeoutMs"), n.applyTimeoutMs);
    // Read as an argument list rather than a trimmed one, so an empty or repeated argument reaches
    // the program's argument list in its place.
    n.applyArguments = readArgumentList(o, QStringLiteral("applyArguments"));
    n.identityControlProgram = readTrimmed(o, QStringLiteral("identityControlProgram"), n.identityControlProgram);
    n.identityControlTimeoutMs =
        jsonConfigInt(o, QStringLiteral("identityControlTimeoutMs"), n.identityControlTimeoutMs);
    n.identityControlArguments = readArgumentList(o, QStringLiteral("identityControlArguments"));
}

// The keys a nodeAuth section may contain, spelled exactly as readNodeAuth reads them. The list is
// built on the first call and lives until the process ends, so the returned reference stays valid.
const QStringList& nodeAuthKeys()
{
    static const QStringList keys = {
        QStringLiteral("mode"),
        QStringLiteral("trustedCaPath"),
        QStringLiteral("clientCertificatePath"),
        QStringLiteral("clientPrivateKeyPath"),
        QStringLiteral("clientCrlPath"),
        QStringLiteral("nodeListenerHost"),
        QStringLiteral("nodeListenerPort"),
        QStringLiteral("trustedProxyIps"),
        QStringLiteral("allowedPeers"),
        QStringLiteral("allowedPrivatePeerAddresses"),
        QStringLiteral("peerCertificateSubjects"),
        QStringLiteral("revokedPeerFingerprints"),
        QStringLiteral("peerAuthorizationSource"),
        QStringLiteral("peerStatePath"),
        QStringLiteral("localCaPath"),
        QStringLiteral("localCrlPath"),
        QStringLiteral("identityBundlePath"),
        QStringLiteral("applyProgram"),
        QStringLiteral("applyArguments"),
        QStringLiteral("applyTimeoutMs"),
        QStringLiteral("identityControlProgram"),
        QStringLiteral("identityControlArguments"),
        QStringLiteral("identityControlTimeoutMs"),
    };
    return keys;
}

// The keys one element of peers may contain. It has to move together with the reads in
// parseConfig's peer loop: a key added there alone would stop the load with
// unsupported_peer_field.
const QStringList& peerKeys()
{
    static const QStringList keys = {
        QStringLiteral("nodeId"),          QStringLiteral("apiBase"),         QStringLiteral("fileBase"),
        QStringLiteral("tlsPeerName"),     QStringLiteral("certFingerprint"), QStringLiteral("certificatePath"),
        QStringLiteral("enabled"),
    };
    return keys;
}

// The plain crypto strings are not trimmed while those of the xqm section are, so " yvok" as
// provider fails validateCrypto's literal comparison. The xqm section and its environment
// variables are read even if crypto is disabled; validateCrypto decides later whether any of it
// matters.
void readCrypto(const QJsonObject& o, CryptoConfig& c)
{
    c.enabled = jsonConfigBool(o, QStringLiteral("enabled"), c.enabled);
    c.provider = jsonConfigString(o, QStringLiteral("provider"), c.provider);
    c.fallbackProvider = jsonConfigString(o, QStringLiteral("fallbackProvider"), c.fallbackProvider);
    c.bulkProvider = jsonConfigString(o, QStringLiteral("bulkProvider"), c.bulkProvider);
    c.mode = jsonConfigString(o, QStringLiteral("mode"), c.mode);
    c.libPath = jsonConfigString(o, QStringLiteral("libPath"), c.libPath);
    c.masterKeyPath = jsonConfigString(o, QStringLiteral("masterKeyPath"), c.masterKeyPath);
    c.frameSize = jsonConfigInt(o, QStringLiteral("frameSize"), c.frameSize);
    c.decryptOnDownload = jsonConfigBool(o, QStringLiteral("decryptOnDownload"), c.decryptOnDownload);

    const QJsonObject x = sectionOf(o, QStringLiteral("xqm"));
    XqmConfig& q = c.xqm;
    q.enabled = jsonConfigBool(x, QStringLiteral("enabled"), q.enabled);
    q.libPath = readTrimmed(x, QStringLiteral("libPath"), q.libPath);
    q.morvUrl = readTrimmed(x, QStringLiteral("morvUrl"), q.morvUrl);
    q.orgCode = readTrimmed(x, QStringLiteral("orgCode"), q.orgCode);
    q.orgKey = readTrimmed(x, QStringLiteral("orgKey"), q.orgKey);
    q.orgKeyEnv = readTrimmed(x, QStringLiteral("orgKeyEnv"), q.orgKeyEnv);
    // Must follow both reads above it: the file's orgKey is the fallback and orgKeyEnv names the
    // variable. Reading orgKey after this call would put the file's value back over the one from
    // the environment. The pin and authCode below follow the same order.
    applySecretFromEnvironment(q.orgKey, q.orgKeyEnv);
    q.account = readTrimmed(x, QStringLiteral("account"), q.account);
    q.appID = readTrimmed(x, QStringLiteral("appID"), q.appID);
    q.pin = readTrimmed(x, QStringLiteral("pin"), q.pin);
    q.pinEnv = readTrimmed(x, QStringLiteral("pinEnv"), q.pinEnv);
    applySecretFromEnvironment(q.pin, q.pinEnv);
    q.authCode = readTrimmed(x, QStringLiteral("authCode"), q.authCode);
    q.authCodeEnv = readTrimmed(x, QStringLiteral("authCodeEnv"), q.authCodeEnv);
    applySecretFromEnvironment(q.authCode, q.authCodeEnv);
    q.peerAccount = readTrimmed(x, QStringLiteral("peerAccount"), q.peerAccount);
    q.runtimeHome = readTrimmed(x, QStringLiteral("runtimeHome"), q.runtimeHome);
    q.kvtType = jsonConfigInt(x, QStringLiteral("kvtType"), q.kvtType);
    q.timeoutMs = jsonConfigInt(x, QStringLiteral("timeoutMs"), q.timeoutMs);
    q.circuitOpenSeconds = jsonConfigInt(x, QStringLiteral("circuitOpenSeconds"), q.circuitOpenSeconds);
}

void readAuth(const QJsonObject& o, AuthConfig& a)
{
    a.sessionTtlSec = jsonConfigInt(o, QStringLiteral("sessionTtlSec"), a.sessionTtlSec);
    // Neither pepper has a fallback. An absent or non-string value becomes an empty array, and
    // validateConfig stops the start with missing_session_pepper or missing_password_pepper
    // instead of running with a default.
    a.sessionPepper = readBytes(o, QStringLiteral("sessionPepper"));
    a.passwordPepper = readBytes(o, QStringLiteral("passwordPepper"));
    a.loginAddressFailureLimit =
        jsonConfigInt(o, QStringLiteral("loginAddressFailureLimit"), a.loginAddressFailureLimit);
    a.loginAddressFailureWindowSeconds =
        jsonConfigInt(o, QStringLiteral("loginAddressFailureWindowSeconds"), a.loginAddressFailureWindowSeconds);

    // The sms values are read whether or not sms.enabled is set, and validateConfig checks them
    // either way, so a file with SMS turned off can still be refused for a bad limit.
    const QJsonObject s = sectionOf(o, QStringLiteral("sms"));
    SmsConfig& sms = a.sms;
    sms.enabled = jsonConfigBool(s, QStringLiteral("enabled"), sms.enabled);
    sms.provider = readTrimmed(s, QStringLiteral("provider"), sms.provider);
    sms.challengeTtlSeconds = jsonConfigInt(s, QStringLiteral("challengeTtlSeconds"), sms.challengeTtlSeconds);
    sms.resendCooldownSeconds = jsonConfigInt(s, QStringLiteral("resendCooldownSeconds"), sms.resendCooldownSeconds);
    sms.maxAttempts = jsonConfigInt(s, QStringLiteral("maxAttempts"), sms.maxAttempts);
    sms.rateLimitWindowSeconds =
        jsonConfigInt(s, QStringLiteral("rateLimitWindowSeconds"), sms.rateLimitWindowSeconds);
    sms.rateLimitMaxPerUser = jsonConfigInt(s, QStringLiteral("rateLimitMaxPerUser"), sms.rateLimitMaxPerUser);
    sms.rateLimitMaxPerMobile = jsonConfigInt(s, QStringLiteral("rateLimitMaxPerMobile"), sms.rateLimitMaxPerMobile);
    sms.rateLimitMaxPerIp = jsonConfigInt(s, QStringLiteral("rateLimitMaxPerIp"), sms.rateLimitMaxPerIp);

    const QJsonObject al = sectionOf(s, QStringLiteral("aliyun"));
    AliyunSmsConfig& y = sms.aliyun;
    y.accessKeyId = jsonConfigString(al, QStringLiteral("accessKeyId"), y.accessKeyId);
    y.accessKeySecret = jsonConfigString(al, QStringLiteral("accessKeySecret"), y.accessKeySecret);
    // Here the file wins: the variable only fills a secret the file leaves empty, and it stays in the environment.
    const QString secretEnv = jsonConfigString(al, QStringLiteral("accessKeySecretEnv"), QString());
    // Unlike applySecretFromEnvironment this takes the variable's text without trimming, and a
    // blank in the file's accessKeySecret already counts as given, which leaves the variable
    // unread.
    if (y.accessKeySecret.isEmpty() && !secretEnv.isEmpty())
        y.accessKeySecret = environmentValue(secretEnv);
    y.signName = jsonConfigString(al, QStringLiteral("signName"), y.signName);
    y.templateCode = jsonConfigString(al, QStringLiteral("templateCode"), y.templateCode);
    y.endpoint = jsonConfigString(al, QStringLiteral("endpoint"), y.endpoint);
}

// Byte amounts and recoveryHoldSeconds go through jsonConfigInt64, which also accepts decimal
// text, while inodeReserveCount goes through jsonConfigInt, which does not. So "1048576" in quotes
// sets dataStopLineBytes to 1048576, but a quoted inodeReserveCount keeps its default.
void readStorage(const QJsonObject& o, StorageConfig& s)
{
    s.admissionEnabled = jsonConfigBool(o, QStringLiteral("admissionEnabled"), s.admissionEnabled);
    s.recoveryReserveEnabled = jsonConfigBool(o, QStringLiteral("recoveryReserveEnabled"), s.recoveryReserveEnabled);
    s.requireDedicatedDataVolume =
        jsonConfigBool(o, QStringLiteral("requireDedicatedDataVolume"), s.requireDedicatedDataVolume);
    s.expectedDataVolumeId = readTrimmed(o, QStringLiteral("expectedDataVolumeId"), s.expectedDataVolumeId);
    s.controlStatePath = readTrimmed(o, QStringLiteral("controlStatePath"), s.controlStatePath);
    s.systemRootPath = readTrimmed(o, QStringLiteral("systemRootPath"), s.systemRootPath);
    s.systemControlRootPath = readTrimmed(o, QStringLiteral("systemControlRootPath"), s.systemControlRootPath);
    s.dataStopLineBytes = jsonConfigInt64(o, QStringLiteral("dataStopLineBytes"), s.dataStopLineBytes);
    s.systemStopLineBytes = jsonConfigInt64(o, QStringLiteral("systemStopLineBytes"), s.systemStopLineBytes);
    s.recoveryHysteresisBytes =
        jsonConfigInt64(o, QStringLiteral("recoveryHysteresisBytes"), s.recoveryHysteresisBytes);
    s.recoveryReserveBytes = jsonConfigInt64(o, QStringLiteral("recoveryReserveBytes"), s.recoveryReserveBytes);
    s.inodeReserveCount = jsonConfigInt(o, QStringLiteral("inodeReserveCount"), s.inodeReserveCount);
    s.recoveryHoldSeconds = jsonConfigInt64(o, QStringLiteral("recoveryHoldSeconds"), s.recoveryHoldSeconds);
}

// The parameter r is a member of the same cfg that comes in as a const reference. That works
// because only dataRoot and nodeId are read from cfg, and nothing here writes to them; both must
// already be filled in when this is called.
void readObjectStorage(const QJsonObject& o, const VyrnConfig& cfg, ObjectStorageRecipientsConfig& r)
{
    r.credentialKeyPath = readTrimmed(o, QStringLiteral("credentialKeyPath"), r.credentialKeyPath);
    // Without a configured path the key is placed under the data root in a folder per node:
    // dataRoot "/srv/data" and nodeId "n1" give
    // "/srv/data/n1/secrets/object-storage-recipient.key". Blanks in the file count as no path,
    // because the value was trimmed first.
    if (r.credentialKeyPath.isEmpty()) {
        r.credentialKeyPath = joinUnder(cfg.dataRoot,
                                        QStringLiteral("%1/secrets/object-storage-recipient.key").arg(cfg.nodeId));
    }
    r.trustedCaPath = readTrimmed(o, QStringLiteral("trustedCaPath"), r.trustedCaPath);
    // Both allow lists drop duplicates but keep the file's order and letter case. An absent key
    // gives an empty list, not a default one.
    r.allowedEndpointOrigins = readTrimmedList(o, QStringLiteral("allowedEndpointOrigins"), true);
    r.allowedPrivateIps = readTrimmedList(o, QStringLiteral("allowedPrivateIps"), true);
    r.connectTimeoutMs = jsonConfigInt(o, QStringLiteral("connectTimeoutMs"), r.connectTimeoutMs);
    r.requestTimeoutMs = jsonConfigInt(o, QStringLiteral("requestTimeoutMs"), r.requestTimeoutMs);
    r.pollIntervalMs = jsonConfigInt(o, QStringLiteral("pollIntervalMs"), r.pollIntervalMs);
    r.maxRetryCount = jsonConfigInt(o, QStringLiteral("maxRetryCount"), r.maxRetryCount);
    r.retryBaseSeconds = jsonConfigInt(o, QStringLiteral("retryBaseSeconds"), r.retryBaseSeconds);
    r.leaseSeconds = jsonConfigInt(o, QStringLiteral("leaseSeconds"), r.leaseSeconds);
    r.multipartThresholdBytes =
        jsonConfigInt64(o, QStringLiteral("multipartThresholdBytes"), r.multipartThresholdBytes);
    r.multipartPartBytes = jsonConfigInt64(o, QStringLiteral("multipartPartBytes"), r.multipartPartBytes);
}

// No value is judged here. An absent antivirus section leaves the defaults of VyrnAntivirusConfig,
// and those go through validateAntivirus like configured ones, so a changed default must stay
// within its ranges.
void readAntivirus(const QJsonObject& o, VyrnAntivirusConfig& a)
{
    a.enabled = jsonConfigBool(o, QStringLiteral("enabled"), a.enabled);
    a.provider = readTrimmed(o, QStringLiteral("provider"), a.provider);
    a.mode = readTrimmed(o, QStringLiteral("mode"), a.mode);
    a.socketPath = readTrimmed(o, QStringLiteral("socketPath"), a.socketPath);
    a.host = readTrimmed(o, QStringLiteral("host"), a.host);
    a.port = jsonConfigInt(o, QStringLiteral("port"), a.port);
    a.timeoutMs = jsonConfigInt(o, QStringLiteral("timeoutMs"), a.timeoutMs);
    a.streamChunkBytes = jsonConfigInt(o, QStringLiteral("streamChunkBytes"), a.streamChunkBytes);
    a.maxFileBytes = jsonConfigInt64(o, QStringLiteral("maxFileBytes"), a.maxFileBytes);
    a.scanRetryAttempts = jsonConfigInt(o, QStringLiteral("scanRetryAttempts"), a.scanRetryAttempts);
    a.scanRetryMaxDelaySec = jsonConfigInt(o, QStringLiteral("scanRetryMaxDelaySec"), a.scanRetryMaxDelaySec);
    a.clamdMaxThreads = jsonConfigInt(o, QStringLiteral("clamdMaxThreads"), a.clamdMaxThreads);
}

// The single way out for a refused load. It returns a freshly built VyrnConfig, so no caller can
// go on with a half-filled one, and err may be null. The text in err is what tells a refusal from
// a result.
VyrnConfig failed(QString* err, const QString& text)
{
    if (err)
        *err = text;
    return VyrnConfig();
}

}  // namespace

// Only a JSON true or false counts. The number 1 and the text "true" both give def, so a switch
// written that way stays at its default.
bool jsonConfigBool(const QJsonObject& obj, const QString& key, bool def)
{
    const QJsonValue v = obj.value(key);
    return v.isBool() ? v.toBool() : def;
}

// Accepts whole numbers that fit an int and returns def for everything else, without cutting or
// clamping: 2.5, 3000000000 and "8080" in quotes all give the default. This differs from
// jsonConfigInt64, which cuts fractions and converts text.
int jsonConfigInt(const QJsonObject& obj, const QString& key, int def)
{
    const QJsonValue v = obj.value(key);
    if (!v.isDouble())
        return def;
    const QVariant var = v.toVariant();
    // A number stored as a 64-bit integer is compared as an integer, so its range check needs no
    // detour through double. The code below handles numbers stored as double.
    if (var.typeId() == QMetaType::LongLong) {
        const qint64 n = var.toLongLong();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            return def;
        return static_cast<int>(n);
    }
    const double d = v.toDouble();
    // The finite test and the range test come before the cast, because converting a double outside
    // int's range is undefined in C++. Comparing with std::trunc refuses fractions: 2.5 becomes
    // 2.0, differs, and gives def.
    if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
        return def;
    return static_cast<int>(d);
}

// Only a missing key or null yields def; any other value is converted. So 2.9 gives 2, -2.9 gives
// -2, "1048576" gives 1048576 and 1e19 gives 0. Where validateConfig demands at least 1, as for
// transfer.chunkSize, such a 0 is then refused.
qint64 jsonConfigInt64(const QJsonObject& obj, const QString& key, qint64 def)
{
    const QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull())
        return def;
    if (v.isDouble()) {
        // Integers are returned from the variant directly, since a double holds whole numbers
        // exactly only up to 2^53 and larger byte counts could change on the way.
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong)
            return var.toLongLong();
        // Fractions are cut toward zero; a value outside the 64-bit range is no number at all.
        const double d = std::trunc(v.toDouble());
        // The bound is 2^63, which a double holds exactly. The lower end is itself a valid qint64
        // and so passes, while the upper end is one above the largest qint64 and must be excluded,
        // hence < on one side and >= on the other.
        if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return 0;
        return static_cast<qint64>(d);
    }
    // Text, booleans and anything else go through the variant conversion: decimal text gives its integer, true 1,
    // everything that is no number 0 (not the default).
    return v.toVariant().toLongLong();
}

// An empty string in the file is a string and therefore replaces def; only an absent key or a
// value of another type keeps it. The text is not trimmed.
QString jsonConfigString(const QJsonObject& obj, const QString& key, const QString& def)
{
    const QJsonValue v = obj.value(key);
    return v.isString() ? v.toString() : def;
}

// Compares keys only, not their values, and does not look into nested objects; parseConfig makes a
// second call for database.postgresql. An empty object passes, so an absent section is accepted.
// The refusal reads code:key, for example unsupported_peer_field:apibase, since case counts.
bool jsonRejectUnknownKeys(const QJsonObject& obj, const QStringList& allowed, const QString& code, QString* err)
{
    // QJsonObject iterates its keys in ascending order, so the first refusal is the smallest offending key.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!allowed.contains(it.key(), Qt::CaseSensitive)) {
            if (err)
                *err = QStringLiteral("%1:%2").arg(code, it.key());
            return false;
        }
    }
    return true;
}

// Reads each section into cfg and runs validateConfig once at the end, so the rules see defaults
// and configured values alike. The three guarded sections, database, nodeAuth and peers, can end
// the load earlier, which means an unknown key there is reported before a missing nodeId. On
// success err is left as the caller passed it.
VyrnConfig parseConfig(const QString& absPath, const QJsonObject& root, QString* err)
{
    VyrnConfig cfg;
    cfg.configPath = QFileInfo(absPath).absoluteFilePath();

    // nodeId and dataRoot must be read before readObjectStorage, which builds its default key path
    // from them.
    cfg.nodeId = jsonConfigString(root, QStringLiteral("nodeId"), cfg.nodeId);
    cfg.dataRoot = jsonConfigString(root, QStringLiteral("dataRoot"), cfg.dataRoot);
    cfg.dbPath = jsonConfigString(root, QStringLiteral("dbPath"), cfg.dbPath);

    QString refusal;
    // A mistyped key here would leave the node on the default engine without a word.
    const QJsonObject database = sectionOf(root, QStringLiteral("database"));
    // The result of sectionOf stays empty if database is absent, so both checks below pass and the
    // engine keeps its default.
    const QJsonObject postgresql = sectionOf(database, QStringLiteral("postgresql"));
    if (!jsonRejectUnknownKeys(database, {QStringLiteral("engine"), QStringLiteral("postgresql")},
                               QStringLiteral("unsupported_database_field"), &refusal) ||
        !jsonRejectUnknownKeys(postgresql, {QStringLiteral("connection"), QStringLiteral("passwordFile")},
                               QStringLiteral("unsupported_database_field"), &refusal))
        return failed(err, refusal);
    cfg.database.engine = readTrimmed(database, QStringLiteral("engine"), cfg.database.engine);
    // No default is handed in, so connection and passwordFile are empty unless the file names
    // them. An empty connection is refused only for the PostgreSQL engine, an empty passwordFile
    // not at all.
    cfg.database.postgresql.connection = readTrimmed(postgresql, QStringLiteral("connection"));
    cfg.database.postgresql.passwordFile = readTrimmed(postgresql, QStringLiteral("passwordFile"));

    const QJsonObject listen = sectionOf(root, QStringLiteral("listen"));
    cfg.listen.host = jsonConfigString(listen, QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    // The fallback 0 lies outside the accepted range 1 to 65535, so a file without a usable
    // listen.port is refused with bad_listen_port. The host falls back to loopback.
    cfg.listen.port = jsonConfigInt(listen, QStringLiteral("port"), 0);

    const QJsonObject web = sectionOf(root, QStringLiteral("web"));
    cfg.web.host = jsonConfigString(web, QStringLiteral("host"), cfg.web.host);
    cfg.web.port = jsonConfigInt(web, QStringLiteral("port"), cfg.web.port);
    cfg.web.clientMaxBodySize = jsonConfigString(web, QStringLiteral("clientMaxBodySize"), cfg.web.clientMaxBodySize);
    cfg.web.metricsToken = readTrimmed(web, QStringLiteral("metricsToken"), cfg.web.metricsToken);
    cfg.web.shutdownDrainSec = jsonConfigInt(web, QStringLiteral("shutdownDrainSec"), cfg.web.shutdownDrainSec);
    const QJsonObject tls = sectionOf(web, QStringLiteral("tls"));
    WebTlsConfig& t = cfg.web.tls;
    t.statePath = readTrimmed(tls, QStringLiteral("statePath"), t.statePath);
    t.certificatePath = readTrimmed(tls, QStringLiteral("certificatePath"), t.certificatePath);
    t.privateKeyPath = readTrimmed(tls, QStringLiteral("privateKeyPath"), t.privateKeyPath);
    t.applyProgram = readTrimmed(tls, QStringLiteral("applyProgram"), t.applyProgram);
    t.applyTimeoutMs = jsonConfigInt(tls, QStringLiteral("applyTimeoutMs"), t.applyTimeoutMs);
    t.applyArguments = readArgumentList(tls, QStringLiteral("applyArguments"));

    const QJsonObject tenant = sectionOf(root, QStringLiteral("tenant"));
    // The fallback "single" is written here and not taken from the struct, so changing the initial
    // value of tenant.mode alone would have no effect on a loaded file.
    cfg.tenant.mode = jsonConfigString(tenant, QStringLiteral("mode"), QStringLiteral("single"));
    cfg.tenant.corpId = jsonConfigString(tenant, QStringLiteral("corpId"), cfg.tenant.corpId);
    cfg.tenant.showCorpUi = jsonConfigBool(tenant, QStringLiteral("showCorpUi"), cfg.tenant.showCorpUi);

    const QJsonObject transfer = sectionOf(root, QStringLiteral("transfer"));
    cfg.transfer.chunkSize = jsonConfigInt64(transfer, QStringLiteral("chunkSize"), cfg.transfer.chunkSize);
    cfg.transfer.maxChunkCount = jsonConfigInt(transfer, QStringLiteral("maxChunkCount"), cfg.transfer.maxChunkCount);

    const QJsonObject nodeAuth = sectionOf(root, QStringLiteral("nodeAuth"));
    // The check runs before readNodeAuth because that function ignores keys it does not know; a
    // misspelled allowedPeers would otherwise read as an empty list.
    if (!jsonRejectUnknownKeys(nodeAuth, nodeAuthKeys(), QStringLiteral("unsupported_node_auth_field"), &refusal))
        return failed(err, refusal);
    readNodeAuth(nodeAuth, cfg.nodeAuth);

    const QJsonArray peers = arrayOf(root, QStringLiteral("peers"));
    for (const QJsonValue& element : peers) {
        // An element that is not an object is treated as an empty one instead of being skipped. It
        // still adds a peer holding only defaults, which validatePeers then judges like the
        // others.
        const QJsonObject p = element.isObject() ? element.toObject() : QJsonObject();
        if (!jsonRejectUnknownKeys(p, peerKeys(), QStringLiteral("unsupported_peer_field"), &refusal))
            return failed(err, refusal);
        PeerNodeConfig peer;
        peer.nodeId = jsonConfigString(p, QStringLiteral("nodeId"), peer.nodeId);
        peer.apiBase = jsonConfigString(p, QStringLiteral("apiBase"), peer.apiBase);
        peer.fileBase = jsonConfigString(p, QStringLiteral("fileBase"), peer.fileBase);
        peer.tlsPeerName = jsonConfigString(p, QStringLiteral("tlsPeerName"), peer.tlsPeerName);
        // Kept as written, colons and upper case included, whereas revokedPeerFingerprints is
        // normalised on reading. Code that compares the two has to bring them to one form first.
        peer.certFingerprint = jsonConfigString(p, QStringLiteral("certFingerprint"), peer.certFingerprint);
        peer.certificatePath = jsonConfigString(p, QStringLiteral("certificatePath"), peer.certificatePath);
        peer.enabled = jsonConfigBool(p, QStringLiteral("enabled"), peer.enabled);
        cfg.peers.append(peer);
    }

    // Each value falls back on its own, so a file may set a single xfer key. The limits are
    // checked together afterwards, and one value out of range refuses the load with
    // bad_xfer_config.
    const QJsonObject xfer = sectionOf(root, QStringLiteral("xfer"));
    XferConfig& x = cfg.xfer;
    x.pollIntervalMs = jsonConfigInt(xfer, QStringLiteral("pollIntervalMs"), x.pollIntervalMs);
    x.maxRetryCount = jsonConfigInt(xfer, QStringLiteral("maxRetryCount"), x.maxRetryCount);
    x.retryDelaySec = jsonConfigInt(xfer, QStringLiteral("retryDelaySec"), x.retryDelaySec);
    x.retryBackoffMultiplier = jsonConfigInt(xfer, QStringLiteral("retryBackoffMultiplier"), x.retryBackoffMultiplier);
    x.uploadConcurrency = jsonConfigInt(xfer, QStringLiteral("uploadConcurrency"), x.uploadConcurrency);
    x.xferConcurrency = jsonConfigInt(xfer, QStringLiteral("xferConcurrency"), x.xferConcurrency);
    x.globalConcurrentChunks = jsonConfigInt(xfer, QStringLiteral("globalConcurrentChunks"), x.globalConcurrentChunks);
    x.perPeerConcurrentChunks =
        jsonConfigInt(xfer, QStringLiteral("perPeerConcurrentChunks"), x.perPeerConcurrentChunks);
    x.perFileConcurrentChunks =
        jsonConfigInt(xfer, QStringLiteral("perFileConcurrentChunks"), x.perFileConcurrentChunks);
    x.finalizeStaleSec = jsonConfigInt(xfer, QStringLiteral("finalizeStaleSec"), x.finalizeStaleSec);
    x.finalizeCommandTimeoutMs =
        jsonConfigInt(xfer, QStringLiteral("finalizeCommandTimeoutMs"), x.finalizeCommandTimeoutMs);
    x.peerWaitSec = jsonConfigInt(xfer, QStringLiteral("peerWaitSec"), x.peerWaitSec);
    x.peerCheckSec = jsonConfigInt(xfer, QStringLiteral("peerCheckSec"), x.peerCheckSec);
    x.pullSilenceSec = jsonConfigInt(xfer, QStringLiteral("pullSilenceSec"), x.pullSilenceSec);

    readCrypto(sectionOf(root, QStringLiteral("crypto")), cfg.crypto);
    // Here and in readCrypto secrets may come from the environment, so the same file can load in
    // one process and be refused in another whose variables differ.
    readAuth(sectionOf(root, QStringLiteral("auth")), cfg.auth);

    const QJsonObject boot = sectionOf(root, QStringLiteral("bootstrap"));
    cfg.bootstrap.enabled = jsonConfigBool(boot, QStringLiteral("enabled"), cfg.bootstrap.enabled);
    cfg.bootstrap.corpId = jsonConfigString(boot, QStringLiteral("corpId"), cfg.bootstrap.corpId);
    cfg.bootstrap.username = jsonConfigString(boot, QStringLiteral("username"), cfg.bootstrap.username);
    cfg.bootstrap.password = jsonConfigString(boot, QStringLiteral("password"), cfg.bootstrap.password);

    // The role belongs to supervision itself, the timing and paging values to its nested sync
    // object; intervalSeconds placed one level too high is not read.
    const QJsonObject sup = sectionOf(root, QStringLiteral("supervision"));
    cfg.supervision.role = readTrimmed(sup, QStringLiteral("role"), cfg.supervision.role);
    const QJsonObject sync = sectionOf(sup, QStringLiteral("sync"));
    SupervisionSyncConfig& sy = cfg.supervision.sync;
    sy.enabled = jsonConfigBool(sync, QStringLiteral("enabled"), sy.enabled);
    sy.intervalSeconds = jsonConfigInt(sync, QStringLiteral("intervalSeconds"), sy.intervalSeconds);
    sy.firstSyncDays = jsonConfigInt(sync, QStringLiteral("firstSyncDays"), sy.firstSyncDays);
    sy.pageRow = jsonConfigInt(sync, QStringLiteral("pageRow"), sy.pageRow);
    sy.maxPages = jsonConfigInt(sync, QStringLiteral("maxPages"), sy.maxPages);

    const QJsonObject maint = sectionOf(root, QStringLiteral("maintenance"));
    MaintenanceConfig& m = cfg.maintenance;
    m.intervalSeconds = jsonConfigInt(maint, QStringLiteral("intervalSeconds"), m.intervalSeconds);
    m.fileCacheCleanupEnabled = jsonConfigBool(maint, QStringLiteral("fileCacheCleanupEnabled"),
                                               m.fileCacheCleanupEnabled);
    m.contentLifecycleCleanupEnabled = jsonConfigBool(maint, QStringLiteral("contentLifecycleCleanupEnabled"),
                                                      m.contentLifecycleCleanupEnabled);

    const QJsonObject cluster = sectionOf(root, QStringLiteral("cluster"));
    cfg.cluster.heartbeatSec = jsonConfigInt(cluster, QStringLiteral("heartbeatSec"), cfg.cluster.heartbeatSec);
    cfg.cluster.instanceTimeoutSec =
        jsonConfigInt(cluster, QStringLiteral("instanceTimeoutSec"), cfg.cluster.instanceTimeoutSec);

    const QJsonObject approval = sectionOf(root, QStringLiteral("approval"));
    cfg.approval.provenanceDays =
        jsonConfigInt(approval, QStringLiteral("provenanceDays"), cfg.approval.provenanceDays);

    const QJsonObject archive = sectionOf(root, QStringLiteral("archive"));
    cfg.archive.rootDir = readTrimmed(archive, QStringLiteral("rootDir"), cfg.archive.rootDir);
    cfg.archive.retryDelaySec = jsonConfigInt(archive, QStringLiteral("retryDelaySec"), cfg.archive.retryDelaySec);

    readStorage(sectionOf(root, QStringLiteral("storage")), cfg.storage);
    // Has to come after nodeId and dataRoot have been filled in, because cfg supplies both for the
    // default key path.
    readObjectStorage(sectionOf(root, QStringLiteral("objectStorageRecipients")), cfg, cfg.objectStorageRecipients);
    readAntivirus(sectionOf(root, QStringLiteral("antivirus")), cfg.antivirus);

    QString invalid;
    // Validation writes to a local string and failed passes it on, so err may be null and the
    // partly accepted cfg is discarded with the refusal.
    if (!validateConfig(cfg, &invalid))
        return failed(err, invalid);
    return cfg;
}

// Entry point for a file on disk. jsonFileLoad reports success with 0; any other result becomes
// config_load_failed with the path as the caller gave it, not the absolute one. Refusals from
// parseConfig and validateConfig arrive through the same err.
VyrnConfig loadConfig(const QString& path, QString* err)
{
    QJsonObject root;
    if (jsonFileLoad(path, root) != 0)
        return failed(err, QStringLiteral("config_load_failed:%1").arg(path));
    // The path is made absolute here and again in parseConfig, which changes nothing the second
    // time but lets parseConfig be called directly with a relative path.
    return parseConfig(QFileInfo(path).absoluteFilePath(), root, err);
}
