// The server configuration: one value type (VyrnConfig) with its sections, the loader that fills it from the
// JSON configuration file, the validator that accepts or refuses it, and the removal of the key-service
// credential variables from the process environment. Nothing here writes a file or talks to the network.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QJsonObject;
QT_END_NAMESPACE

// Every section is a plain value: public fields, member-wise copy and move. Texts, byte strings, lists and the map
// are Qt implicitly shared containers, so copying a whole configuration copies only the scalars.

struct ListenConfig {
    QString host;  // the loader's default is "127.0.0.1"; a default-constructed value keeps it empty
    int port = 0;
};

struct WebTlsConfig {
    QString statePath;
    QString certificatePath;
    QString privateKeyPath;
    QString applyProgram;
    QStringList applyArguments;
    int applyTimeoutMs = 15000;
};

struct WebConfig {
    QString host = QStringLiteral("0.0.0.0");
    int port = 19080;
    QString clientMaxBodySize = QStringLiteral("16m");
    // The bearer token a scraper sends to /metrics; empty: the route answers 404. Never logged.
    QString metricsToken;
    // On SIGTERM the requests in flight get this many seconds to finish before the server cuts them (0 to 3600).
    int shutdownDrainSec = 30;
    WebTlsConfig tls;
};

struct TenantConfig {
    QString mode;  // the loader's default is "single"; a default-constructed value keeps it empty
    QString corpId;
    bool showCorpUi = false;
};

struct TransferConfig {
    qint64 chunkSize = 67108864;
    int maxChunkCount = 1000000;
};

struct NodeAuthConfig {
    QString mode = QStringLiteral("disabled");
    QString trustedCaPath;
    QString clientCertificatePath;
    QString clientPrivateKeyPath;
    QString clientCrlPath;
    QString nodeListenerHost = QStringLiteral("0.0.0.0");
    int nodeListenerPort = 18443;
    QStringList trustedProxyIps;
    QStringList allowedPeers;
    // Non-public addresses (an address or "addr/len") a peer registered through the administration may have.
    QStringList allowedPrivatePeerAddresses;
    QHash<QString, QString> peerCertificateSubjects;
    QStringList revokedPeerFingerprints;
    QString peerAuthorizationSource = QStringLiteral("configuration");
    QString peerStatePath;
    QString localCaPath;
    QString localCrlPath;
    QString identityBundlePath;
    QString applyProgram;
    QStringList applyArguments;
    int applyTimeoutMs = 15000;
    QString identityControlProgram;
    QStringList identityControlArguments;
    int identityControlTimeoutMs = 30000;
};

struct PeerNodeConfig {
    QString nodeId;
    QString apiBase;
    QString fileBase;
    QString tlsPeerName;
    QString certFingerprint;
    QString certificatePath;
    bool enabled = true;
};

struct XferConfig {
    int pollIntervalMs = 1000;
    int maxRetryCount = 5;
    int retryDelaySec = 30;
    int retryBackoffMultiplier = 1;
    int uploadConcurrency = 1;
    int xferConcurrency = 1;
    int globalConcurrentChunks = 1;
    int perPeerConcurrentChunks = 1;
    int perFileConcurrentChunks = 1;
    int finalizeStaleSec = 600;
    int finalizeCommandTimeoutMs = 60000;
    // How long a peer that cannot be reached is waited for before its pull failures count as retries: a network
    // change or a firewall reload must not use the retries up.
    int peerWaitSec = 600;
    // How often a sender asks the receiving node about an offer it accepted and has not finished.
    int peerCheckSec = 300;
    // How long a chunk pull waits without a byte from its peer before it gives that try up: a sender that froze or
    // was cut off is noticed this soon, whatever the pull's rate.
    int pullSilenceSec = 60;
};

struct XqmConfig {
    bool enabled = false;
    QString libPath;
    QString morvUrl;
    QString orgCode;
    QString orgKey;
    QString orgKeyEnv;
    QString account;
    QString appID;
    QString pin;
    QString pinEnv;
    QString authCode;
    QString authCodeEnv;
    QString peerAccount;
    QString runtimeHome;
    int kvtType = 6;
    int timeoutMs = 3000;
    int circuitOpenSeconds = 60;
};

struct CryptoConfig {
    bool enabled = false;
    QString provider = QStringLiteral("yvok");
    QString fallbackProvider = QStringLiteral("yvok");
    QString bulkProvider = QStringLiteral("yvok");
    QString mode = QStringLiteral("localSoftwareKey");
    QString libPath;
    QString masterKeyPath;
    int frameSize = 4096;
    bool decryptOnDownload = true;
    XqmConfig xqm;
};

struct AliyunSmsConfig {
    QString accessKeyId;
    QString accessKeySecret;
    QString signName;
    QString templateCode;
    QString endpoint = QStringLiteral("https://dysmsapi.aliyuncs.com");
};

struct SmsConfig {
    bool enabled = false;
    QString provider = QStringLiteral("devLog");
    int challengeTtlSeconds = 300;
    int resendCooldownSeconds = 60;
    int maxAttempts = 5;
    int rateLimitWindowSeconds = 300;
    int rateLimitMaxPerUser = 5;
    int rateLimitMaxPerMobile = 5;
    int rateLimitMaxPerIp = 20;
    AliyunSmsConfig aliyun;
};

struct AuthConfig {
    int sessionTtlSec = 86400;
    QByteArray sessionPepper;
    QByteArray passwordPepper;
    // Failed sign-ins (tenant and platform, any account) one client address may make in a window before it is
    // refused for the rest of that window; a limit below 1 turns the limit off.
    int loginAddressFailureLimit = 30;
    int loginAddressFailureWindowSeconds = 600;
    SmsConfig sms;
};

struct BootstrapConfig {
    bool enabled = false;
    QString corpId;
    QString username;
    QString password;
};

struct SupervisionSyncConfig {
    bool enabled = false;
    int intervalSeconds = 300;
    int firstSyncDays = 30;
    int pageRow = 100;
    int maxPages = 20;
};

struct SupervisionConfig {
    QString role = QStringLiteral("none");
    SupervisionSyncConfig sync;
};

struct MaintenanceConfig {
    int intervalSeconds = 60;
    bool fileCacheCleanupEnabled = false;
    bool contentLifecycleCleanupEnabled = false;
};

// The server processes of one node on one database: every process renews its instance row's heartbeat every
// heartbeatSec seconds; an instance whose heartbeat is older than instanceTimeoutSec has ended, and so have the
// claims it held.
struct ClusterConfig {
    int heartbeatSec = 5;
    int instanceTimeoutSec = 30;
};

struct ApprovalConfig {
    // How many days back a requester's own change to an approver's account (created it, gave it approver power,
    // reset its password or its second factor) keeps that approver from deciding the requester's requests; changes
    // made while a request is open count for that request however old. 0 leaves only the request's own life.
    int provenanceDays = 30;
};

struct ArchiveConfig {
    QString rootDir;
    // Seconds before the archive worker tries again a job that failed or waits for storage.
    int retryDelaySec = 60;
};

struct StorageConfig {
    bool admissionEnabled = false;
    bool recoveryReserveEnabled = false;
    bool requireDedicatedDataVolume = false;
    QString expectedDataVolumeId;
    QString controlStatePath;
    QString systemRootPath;
    QString systemControlRootPath;
    qint64 dataStopLineBytes = 0;
    qint64 systemStopLineBytes = 0;
    qint64 recoveryHysteresisBytes = 0;
    qint64 recoveryReserveBytes = 0;
    int inodeReserveCount = 1024;
    // Seconds a volume that ran out of room itself must stay above its recovery line before it takes writes again.
    qint64 recoveryHoldSeconds = 60;
};

struct ObjectStorageRecipientsConfig {
    QString credentialKeyPath;  // the loader defaults it to <dataRoot>/<nodeId>/secrets/object-storage-recipient.key
    QString trustedCaPath;
    QStringList allowedEndpointOrigins;
    QStringList allowedPrivateIps;
    int connectTimeoutMs = 5000;
    int requestTimeoutMs = 30000;
    int pollIntervalMs = 1000;
    int maxRetryCount = 5;
    int retryBaseSeconds = 2;
    int leaseSeconds = 120;
    qint64 multipartThresholdBytes = 8388608;
    qint64 multipartPartBytes = 8388608;
};

struct VyrnAntivirusConfig {
    bool enabled = true;
    QString provider = QStringLiteral("clamav");
    QString mode = QStringLiteral("localSocket");
    QString socketPath = QStringLiteral("/run/clamav/clamd.ctl");
    QString host = QStringLiteral("127.0.0.1");
    int port = 3310;
    int timeoutMs = 30000;
    int streamChunkBytes = 131072;
    qint64 maxFileBytes = 0;  // 0: no size limit
    // A finalize scan that found clamd unreachable, gone or silent is tried again this many times in all, the
    // pauses doubling from 5 s up to scanRetryMaxDelaySec; the last failure ends the file, unless clamd still
    // cannot be reached at all: the file then waits on at that longest pause (at least 5 s) while its upload may live.
    int scanRetryAttempts = 10;
    int scanRetryMaxDelaySec = 60;
    // clamd's MaxThreads: the finalize pool runs twice as many files at once (no more than the cores), so that clamd's
    // threads stay busy while the other half hash, encrypt and record.
    int clamdMaxThreads = 4;
};

// The node's database engine: "sqlite" (the default: the file dbPath) or "postgresql", reached with a libpq
// key=value connection text and, unless the server authenticates the socket's peer, the password in a file that
// only its owner may read (see vyrn_config_postgresql.cpp).
struct DatabasePostgresqlConfig {
    QString connection;
    QString passwordFile;
};

struct DatabaseConfig {
    QString engine = QStringLiteral("sqlite");
    DatabasePostgresqlConfig postgresql;

    bool isPostgresql() const { return engine == QLatin1String("postgresql"); }
};

struct VyrnConfig {
    QString configPath;  // absolute path of the file the value was loaded from; no key of its own
    QString nodeId;
    ListenConfig listen;
    WebConfig web;
    TenantConfig tenant;
    QString dataRoot;
    QString dbPath;
    DatabaseConfig database;
    TransferConfig transfer;
    NodeAuthConfig nodeAuth;
    QList<PeerNodeConfig> peers;
    XferConfig xfer;
    CryptoConfig crypto;
    AuthConfig auth;
    BootstrapConfig bootstrap;
    SupervisionConfig supervision;
    MaintenanceConfig maintenance;
    ClusterConfig cluster;
    ApprovalConfig approval;
    ArchiveConfig archive;
    StorageConfig storage;
    ObjectStorageRecipientsConfig objectStorageRecipients;
    VyrnAntivirusConfig antivirus;

    // SMS enabled and its provider usable: "devLog" always, "aliyun" with id, secret, sign name and template set.
    bool smsConfigured() const;
    QString smsProvider() const;
};

// Reads the file with jsonFileLoad and parses it. Any failure answers a default-constructed value and writes exactly one
// error text ("config_load_failed:<path as given>", an unsupported-key code or a validation code); the caller treats
// a non-empty error text as failure. On success *err is left untouched.
VyrnConfig loadConfig(const QString& path, QString* err = nullptr);

// Fills a configuration from the file's root object (absPath is stored as configPath) and validates it.
VyrnConfig parseConfig(const QString& absPath, const QJsonObject& root, QString* err = nullptr);

// Applies the validation rules in their fixed order; false with the first failing rule's code in *err.
// Reads only the node's own certificate and key files and tests paths; logs nothing.
bool validateConfig(const VyrnConfig& cfg, QString* err = nullptr);

// One key=value pair of a libpq connection text, the value unquoted.
struct PostgresConnectionOption {
    QString key;
    QString value;
};
// Reads a libpq connection text by libpq's own rules (pairs apart by white space, white space allowed around "=",
// a value in single quotes may hold white space, a backslash takes the next character as it is) and checks it for
// the server: known libpq keys only, each once; no "password" or "sslpassword" (passwords belong in
// database.postgresql.passwordFile); dbname given, and a plain name (libpq would read one with "=" or a URI as a
// connection text of its own). False with the reason in *err, which names keys but never a value.
bool parsePostgresConnection(const QString& text, QList<PostgresConnectionOption>* options, QString* err = nullptr);
// Whether database.postgresql.passwordFile may hold the password: an absolute path to a regular file that neither
// group nor others may read or write. Errors: "database_postgresql_password_file_not_absolute:<path>",
// "database_postgresql_password_file_missing:<path>", "database_postgresql_password_file_mode:<path> ...".
bool checkPostgresPasswordFile(const QString& path, QString* err = nullptr);
// The password in that file, after the same check: its first line without the line end; an empty one is refused
// ("database_postgresql_password_file_empty:<path>").
bool readPostgresPasswordFile(const QString& path, QByteArray* password, QString* err = nullptr);

// Strict getters of the configuration file: no text forms of booleans or 32-bit numbers.
bool jsonConfigBool(const QJsonObject& obj, const QString& key, bool def);
int jsonConfigInt(const QJsonObject& obj, const QString& key, int def);
qint64 jsonConfigInt64(const QJsonObject& obj, const QString& key, qint64 def);
QString jsonConfigString(const QJsonObject& obj, const QString& key, const QString& def);

// True when every key of obj is in allowed (case-sensitive); otherwise "<code>:<first offending key in ascending
// order>" goes to *err.
bool jsonRejectUnknownKeys(const QJsonObject& obj, const QStringList& allowed, const QString& code,
                           QString* err = nullptr);

// Removes one environment variable so that neither this process nor its children can read the value any more:
// the value bytes of the environ entry are overwritten in place first, because unsetenv alone leaves them readable
// in /proc/<pid>/environ. The name is trimmed; an empty name or a variable that is not set is no error.
void scrubEnvironmentVariable(const QString& name);

// Scrubs the variables named by crypto.xqm.orgKeyEnv, pinEnv and authCodeEnv, in this order. Other ...Env keys
// (the SMS secret's variable) are left alone.
void scrubCredentialEnvironment(const VyrnConfig& cfg);
