// Validation rules in their order: each rule's first failure code, the boundaries the rules draw, and the node
// mutual-TLS rules against a real certificate and key made with openssl.
#include "core/vyrn_config.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Mutate = std::function<void(VyrnConfig&)>;

// One row of a test table: a named change to a configuration that would otherwise pass, and the
// answer expected after it. runTable applies each row alone to a fresh copy of a base, and
// expectOrder applies a row together with all rows after it. Both compare code with the whole text
// that validate returns, so a code with a suffix such as ":node-b" must match to the last
// character.
struct RuleCase {
    // Used only in failure messages. The leading rule numbers are for the reader; it is a row's
    // place in its table, not this number, that expectOrder relies on.
    const char* name;
    Mutate mutate;
    std::string code;  // empty: the configuration must pass
};

// Returns the smallest configuration the tests expect to pass; what is not set here keeps its
// VyrnConfig default. The tables depend on it: if this base broke a rule itself, rows would report
// that rule's code instead of their own.
VyrnConfig validBase()
{
    VyrnConfig c;
    // Must stay equal to the CN given to the generated certificates in the mutual-TLS fixture, and
    // to the id in the "peer with own node id" row.
    c.nodeId = QStringLiteral("node-a");
    c.listen.host = QStringLiteral("127.0.0.1");
    // Rows that need a port clash copy this field into the web port or the node listener port, so
    // they follow a change of the value.
    c.listen.port = 18080;
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("corp-a");
    // The paths here must be absolute, but the tests do not create them, and the base is still
    // expected to pass.
    c.dataRoot = QStringLiteral("/srv/zulvas/data");
    c.dbPath = QStringLiteral("/srv/zulvas/zulvas.db");
    c.auth.sessionPepper = "session-pepper";
    c.auth.passwordPepper = "password-pepper";
    // Set although object storage is not otherwise configured here: an empty path is refused as
    // not absolute, as the "empty credential key path" row shows.
    c.objectStorageRecipients.credentialKeyPath =
        QStringLiteral("/srv/zulvas/data/node-a/secrets/object-storage-recipient.key");
    return c;
}

// Messages emitted while a validation runs; the validator answers with its code and logs nothing
// (start-up logs the code once).
QStringList& validatorMessages()
{
    // A Qt message handler is a plain function pointer and cannot capture anything, so the list
    // lives in a function-local static that both collectMessage and validate can reach.
    static QStringList messages;
    return messages;
}

// Only the program's own messages count (they carry their source file); Qt's TLS plugin may warn
// about the missing application object of this test binary.
void collectMessage(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    // context.file is null when a message was logged without source information, and such a
    // message is not counted. The previous handler is not called, so messages that fail this test
    // are dropped silently while a validation runs.
    if (context.file && QByteArray(context.file).contains("/cpp/"))
        validatorMessages() << text;
}

// Runs the validator and turns its two results into one string: empty for a clean pass, otherwise
// the error code. The odd outcomes become texts that match no expected code, so a plain comparison
// catches them too: a pass that wrote to err, or a refusal that left err alone and so returns
// "untouched".
QString validate(const VyrnConfig& c)
{
    // A marker instead of an empty string, because an empty start value could not show whether a
    // passing validation had cleared or rewritten the caller's text.
    QString err = QStringLiteral("untouched");
    // The list outlives each call, so without this a message from an earlier row would be blamed
    // on the current one.
    validatorMessages().clear();
    // The handler is process-wide. It is swapped in just around the call and put back before the
    // expectation below, so later messages reach the usual handler again.
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    const bool ok = validateConfig(c, &err);
    qInstallMessageHandler(previous);
    // Joining the messages makes a failure print them in full. It has to be EXPECT, since the
    // fatal ASSERT form returns without a value and cannot be used in a function that returns a
    // QString.
    EXPECT_EQ(validatorMessages().join(QLatin1Char('\n')).toStdString(), "") << "the validator logs nothing";
    if (ok)
        return err == QLatin1String("untouched") ? QString() : QStringLiteral("passed but wrote: ") + err;
    return err;
}

// Checks rows one at a time and independently, so their order does not matter here. EXPECT lets
// the loop go on after a failure, and the row name in the message tells which rows failed.
void runTable(const VyrnConfig& base, const std::vector<RuleCase>& cases)
{
    for (const RuleCase& rc : cases) {
        // A fresh copy for each row; changing the base itself would carry one row's fault into the
        // next.
        VyrnConfig c = base;
        rc.mutate(c);
        EXPECT_EQ(validate(c).toStdString(), rc.code) << rc.name;
    }
}

// Applying the faults of rules i..n together must report rule i: proves the order of the rules. The mutations are
// applied from the last rule back, so an earlier rule's mutation wins where two touch the same field.
void expectOrder(const VyrnConfig& base, const std::vector<RuleCase>& cases)
{
    // With n rows, pass 0 applies all the faults and pass n-1 only the last one. Each pass drops
    // the fault that the pass before it reported, so the next rule in line has to answer.
    for (size_t i = 0; i < cases.size(); ++i) {
        VyrnConfig c = base;
        // The index is unsigned, so it is compared before it is decremented and cannot wrap below
        // zero. With 3 rows and i = 1, the tests 3 > 1 and 2 > 1 run the body for j = 2 and j = 1,
        // then 1 > 1 ends the loop.
        for (size_t j = cases.size(); j-- > i;)
            cases[j].mutate(c);
        EXPECT_EQ(validate(c).toStdString(), cases[i].code) << "faults from " << cases[i].name << " on";
    }
}

// Builds a peer whose two bases are https URLs with a host and an explicit port, the form the
// mutual-TLS listener rule asks for. The fingerprint is left unset, so an enabled peer under
// mutual TLS needs one added by the caller before it can pass.
PeerNodeConfig peer(const QString& id, bool enabled)
{
    PeerNodeConfig p;
    p.nodeId = id;
    p.apiBase = QStringLiteral("https://%1.example.net:18443").arg(id);
    p.fileBase = QStringLiteral("https://%1.example.net:18444").arg(id);
    p.enabled = enabled;
    return p;
}

// One failing case per rule, in rule order, for every rule outside node mutual TLS.
std::vector<RuleCase> firstFailurePerRule()
{
    // The same table feeds runTable and expectOrder, so a new row must stand where the validator
    // tests its rule. Rows may share a field: in the pass from "3 data root", the relative path is
    // written first and then cleared, giving missing_data_root; one pass later only the relative
    // path is left, giving data_root_not_absolute.
    return {
        {"1 node id", [](VyrnConfig& c) { c.nodeId.clear(); }, "missing_node_id"},
        {"2 corp id", [](VyrnConfig& c) { c.tenant.corpId.clear(); }, "missing_tenant_corp_id"},
        {"3 data root", [](VyrnConfig& c) { c.dataRoot.clear(); }, "missing_data_root"},
        {"3 relative data root", [](VyrnConfig& c) { c.dataRoot = QStringLiteral("var/data"); },
         "data_root_not_absolute"},
        {"4 db path", [](VyrnConfig& c) { c.dbPath.clear(); }, "missing_db_path"},
        {"4 relative db path", [](VyrnConfig& c) { c.dbPath = QStringLiteral("./db/z.db"); }, "db_path_not_absolute"},
        {"5 session pepper", [](VyrnConfig& c) { c.auth.sessionPepper.clear(); }, "missing_session_pepper"},
        {"6 password pepper", [](VyrnConfig& c) { c.auth.passwordPepper.clear(); }, "missing_password_pepper"},
        {"7 sms provider", [](VyrnConfig& c) { c.auth.sms.provider.clear(); }, "missing_sms_provider"},
        {"8 sms provider name", [](VyrnConfig& c) { c.auth.sms.provider = QStringLiteral("DevLog"); },
         "bad_sms_provider"},
        {"9 sms attempts", [](VyrnConfig& c) { c.auth.sms.maxAttempts = 0; }, "bad_sms_config"},
        {"10 listen port", [](VyrnConfig& c) { c.listen.port = 0; }, "bad_listen_port"},
        {"10 listen port above range", [](VyrnConfig& c) { c.listen.port = 65536; }, "bad_listen_port"},
        {"11 web tls", [](VyrnConfig& c) { c.web.tls.certificatePath = QStringLiteral("/etc/web.pem"); },
         "incomplete_web_tls_control"},
        {"12 supervision role", [](VyrnConfig& c) { c.supervision.role = QStringLiteral("Park"); },
         "bad_supervision_role"},
        {"13 supervision sync", [](VyrnConfig& c) { c.supervision.sync.pageRow = 0; }, "bad_supervision_sync_config"},
        {"14 maintenance", [](VyrnConfig& c) { c.maintenance.intervalSeconds = 0; }, "bad_maintenance_interval"},
        {"14 cluster heartbeat", [](VyrnConfig& c) { c.cluster.heartbeatSec = 0; }, "bad_cluster_config"},
        {"14 cluster timeout below three heartbeats",
         [](VyrnConfig& c) {
             // Three heartbeats of 5 seconds make 15, so a timeout of 14 is one second short. Both
             // fields are set so that the row does not depend on the default heartbeat.
             c.cluster.heartbeatSec = 5;
             c.cluster.instanceTimeoutSec = 14;
         },
         "bad_cluster_config"},
        {"14 approval provenance days", [](VyrnConfig& c) { c.approval.provenanceDays = -1; },
         "bad_approval_provenance_days"},
        {"14 approval provenance days above ten years", [](VyrnConfig& c) { c.approval.provenanceDays = 3651; },
         "bad_approval_provenance_days"},
        {"15 storage capacity", [](VyrnConfig& c) { c.storage.inodeReserveCount = 65537; },
         "bad_storage_capacity_config"},
        {"16 control state path", [](VyrnConfig& c) { c.storage.controlStatePath = QStringLiteral("state.json"); },
         "storage_control_state_path_not_absolute"},
        {"17 system root path", [](VyrnConfig& c) { c.storage.systemRootPath = QStringLiteral("sys"); },
         "storage_system_control_path_not_absolute"},
        {"18 credential key path",
         [](VyrnConfig& c) { c.objectStorageRecipients.credentialKeyPath = QStringLiteral("keys/k.key"); },
         "object_storage_credential_key_path_not_absolute"},
        {"19 trusted ca path", [](VyrnConfig& c) { c.objectStorageRecipients.trustedCaPath = QStringLiteral("ca.pem"); },
         "object_storage_trusted_ca_path_not_absolute"},
        {"20 object storage", [](VyrnConfig& c) { c.objectStorageRecipients.multipartPartBytes = 5242879; },
         "bad_object_storage_recipient_config"},
        {"21 chunk size", [](VyrnConfig& c) { c.transfer.chunkSize = 0; }, "bad_chunk_size"},
        {"22 max chunk count", [](VyrnConfig& c) { c.transfer.maxChunkCount = 0; }, "bad_max_chunk_count"},
        {"23 node auth mode", [](VyrnConfig& c) { c.nodeAuth.mode = QStringLiteral("MTLS"); }, "bad_node_auth_mode"},
        {"24 peer authorization source",
         [](VyrnConfig& c) { c.nodeAuth.peerAuthorizationSource = QStringLiteral("managed"); },
         "bad_node_peer_authorization_source"},
        {"26 xfer", [](VyrnConfig& c) { c.xfer.pollIntervalMs = 0; }, "bad_xfer_config"},
        {"27 antivirus provider",
         [](VyrnConfig& c) {
             // Scanning is turned off to show that the provider name is checked regardless. Row 30
             // needs scanning on and relies on the default for it; this mutation does not reach
             // that row, because expectOrder applies only the rows from the reported one onwards.
             c.antivirus.enabled = false;
             c.antivirus.provider = QStringLiteral("ClamAV");
         },
         "bad_antivirus_provider"},
        {"28 antivirus mode", [](VyrnConfig& c) { c.antivirus.mode = QStringLiteral("socket"); }, "bad_antivirus_mode"},
        {"29 antivirus config", [](VyrnConfig& c) { c.antivirus.port = 0; }, "bad_antivirus_config"},
        {"30 antivirus socket", [](VyrnConfig& c) { c.antivirus.socketPath.clear(); }, "missing_antivirus_socket_path"},
        {"31 crypto provider",
         [](VyrnConfig& c) {
             // The crypto rules are skipped while crypto is off, so the row has to enable it
             // before a bad provider can be reported.
             c.crypto.enabled = true;
             c.crypto.provider = QStringLiteral("tee");
         },
         "bad_crypto_provider"},
        {"32 peer with node auth disabled", [](VyrnConfig& c) { c.peers.append(peer(QStringLiteral("node-b"), true)); },
         "node_auth_disabled_with_enabled_peer:node-b"},
    };
}

TEST(ConfigValidate, MinimalConfigurationPassesAndKeepsErrorText)
{
    // Guards the base that the tables build on. When this fails, look here first, since failures
    // in the other tests probably follow from it.
    EXPECT_EQ(validate(validBase()).toStdString(), "");
    // The error pointer is optional. The pass and the refusal are both run with null, because
    // either path could write through it.
    EXPECT_TRUE(validateConfig(validBase(), nullptr));
    EXPECT_FALSE(validateConfig(VyrnConfig(), nullptr));
}

TEST(ConfigValidate, EachRuleReportsItsCode)
{
    // One fault at a time: shows that each rule fires and with which code, but says nothing about
    // which rule wins when several are broken.
    runTable(validBase(), firstFailurePerRule());
}

TEST(ConfigValidate, RulesAreTestedInOrder)
{
    // Faults piled up: a row that passes in EachRuleReportsItsCode but fails here means that the
    // order of the table and the order of the validator's rules differ.
    expectOrder(validBase(), firstFailurePerRule());
}

TEST(ConfigValidate, RuleBoundaries)
{
    // Rows with an empty code must pass; many stand next to a row just across the limit, so that a
    // shifted comparison shows up. This table goes through runTable only, so its rows need not
    // follow the rule order.
    const std::vector<RuleCase> cases = {
        // The four-eyes window: 0 keeps only the request's own life, ten years is the longest.
        {"provenance days 0", [](VyrnConfig& c) { c.approval.provenanceDays = 0; }, ""},
        {"provenance days 3650", [](VyrnConfig& c) { c.approval.provenanceDays = 3650; }, ""},
        // SMS rules apply with SMS off.
        {"resend cooldown 0", [](VyrnConfig& c) { c.auth.sms.resendCooldownSeconds = 0; }, ""},
        {"resend cooldown -1", [](VyrnConfig& c) { c.auth.sms.resendCooldownSeconds = -1; }, "bad_sms_config"},
        {"rate per ip 0", [](VyrnConfig& c) { c.auth.sms.rateLimitMaxPerIp = 0; }, "bad_sms_config"},
        {"aliyun provider", [](VyrnConfig& c) { c.auth.sms.provider = QStringLiteral("aliyun"); }, ""},
        // The metrics token: off when empty, otherwise long enough not to be guessed.
        {"metrics token of 31 characters", [](VyrnConfig& c) { c.web.metricsToken = QString(31, QLatin1Char('t')); },
         "metrics_token_too_short"},
        {"metrics token of 32 characters", [](VyrnConfig& c) { c.web.metricsToken = QString(32, QLatin1Char('t')); },
         ""},
        // Web port is tested only when a web TLS key is set.
        {"web port = listen port, no tls", [](VyrnConfig& c) { c.web.port = c.listen.port; }, ""},
        {"web port 0, no tls", [](VyrnConfig& c) { c.web.port = 0; }, ""},
        {"cert only, web port = listen port",
         [](VyrnConfig& c) {
             // A certificate path alone is also an incomplete control set, yet the port clash is
             // what gets reported, so the port is tested before completeness. The same clash
             // passes in the "no tls" row above.
             c.web.port = c.listen.port;
             c.web.tls.certificatePath = QStringLiteral("/etc/web.pem");
         },
         "bad_web_port"},
        {"apply arguments only", [](VyrnConfig& c) { c.web.tls.applyArguments = {QString()}; },
         "incomplete_web_tls_control"},
        {"state path, web port 65536",
         [](VyrnConfig& c) {
             // One above 65535, the highest TCP port. The state path is what makes the web port
             // count at all; without such a TLS setting even port 0 passes.
             c.web.port = 65536;
             c.web.tls.statePath = QStringLiteral("/var/web/state.json");
         },
         "bad_web_port"},
        {"state path without key",
         [](VyrnConfig& c) {
             // Three of the four settings with the private key path left out: a partial set is
             // refused, although each path given is absolute.
             c.web.tls.statePath = QStringLiteral("/var/web/state.json");
             c.web.tls.certificatePath = QStringLiteral("/var/web/cert.pem");
             c.web.tls.applyProgram = QStringLiteral("/usr/bin/apply");
         },
         "incomplete_web_tls_control"},
        {"complete web tls control",
         [](VyrnConfig& c) {
             // All four settings together make a complete set. The tests create none of these
             // files and still expect a pass.
             c.web.tls.statePath = QStringLiteral("/var/web/state.json");
             c.web.tls.certificatePath = QStringLiteral("/var/web/cert.pem");
             c.web.tls.privateKeyPath = QStringLiteral("/var/web/key.pem");
             c.web.tls.applyProgram = QStringLiteral("/usr/bin/apply");
         },
         ""},
        {"relative apply program",
         [](VyrnConfig& c) {
             // The set has to be complete here, or incomplete_web_tls_control would be reported
             // before the form of the program path is looked at.
             c.web.tls.statePath = QStringLiteral("/var/web/state.json");
             c.web.tls.certificatePath = QStringLiteral("/var/web/cert.pem");
             c.web.tls.privateKeyPath = QStringLiteral("/var/web/key.pem");
             c.web.tls.applyProgram = QStringLiteral("bin/apply");
         },
         "web_tls_control_path_not_absolute"},
        {"apply timeout 120001",
         [](VyrnConfig& c) {
             // The four paths repeat the complete set that passes above, which leaves the timeout
             // as the only possible cause of a refusal.
             c.web.tls.statePath = QStringLiteral("/var/web/state.json");
             c.web.tls.certificatePath = QStringLiteral("/var/web/cert.pem");
             c.web.tls.privateKeyPath = QStringLiteral("/var/web/key.pem");
             c.web.tls.applyProgram = QStringLiteral("/usr/bin/apply");
             c.web.tls.applyTimeoutMs = 120001;
         },
         "bad_web_tls_apply_timeout"},
        // Supervision sync is checked with sync off.
        {"page row 500", [](VyrnConfig& c) { c.supervision.sync.pageRow = 500; }, ""},
        {"page row 501", [](VyrnConfig& c) { c.supervision.sync.pageRow = 501; }, "bad_supervision_sync_config"},
        {"max pages 1001", [](VyrnConfig& c) { c.supervision.sync.maxPages = 1001; }, "bad_supervision_sync_config"},
        {"role enterprise", [](VyrnConfig& c) { c.supervision.role = QStringLiteral("enterprise"); }, ""},
        {"inode reserve 65536", [](VyrnConfig& c) { c.storage.inodeReserveCount = 65536; }, ""},
        {"inode reserve 0", [](VyrnConfig& c) { c.storage.inodeReserveCount = 0; }, ""},
        {"inode reserve -1", [](VyrnConfig& c) { c.storage.inodeReserveCount = -1; }, "bad_storage_capacity_config"},
        {"negative stop line", [](VyrnConfig& c) { c.storage.systemStopLineBytes = -1; },
         "bad_storage_capacity_config"},
        {"recovery hold 1 s", [](VyrnConfig& c) { c.storage.recoveryHoldSeconds = 1; }, ""},
        {"recovery hold 0", [](VyrnConfig& c) { c.storage.recoveryHoldSeconds = 0; },
         "bad_storage_recovery_hold:storage.recoveryHoldSeconds is 0; give the seconds a volume stays above its "
         "recovery line before it takes writes again, at least 1"},
        {"negative recovery hold", [](VyrnConfig& c) { c.storage.recoveryHoldSeconds = -60; },
         "bad_storage_recovery_hold:storage.recoveryHoldSeconds is -60; give the seconds a volume stays above its "
         "recovery line before it takes writes again, at least 1"},
        {"archive retry 1 s", [](VyrnConfig& c) { c.archive.retryDelaySec = 1; }, ""},
        {"archive retry 0", [](VyrnConfig& c) { c.archive.retryDelaySec = 0; },
         "bad_archive_retry_delay:archive.retryDelaySec is 0; give the seconds the archive worker waits before it "
         "tries a failed archive job again, at least 1"},
        {"negative archive retry", [](VyrnConfig& c) { c.archive.retryDelaySec = -5; },
         "bad_archive_retry_delay:archive.retryDelaySec is -5; give the seconds the archive worker waits before it "
         "tries a failed archive job again, at least 1"},
        {"relative system control root", [](VyrnConfig& c) { c.storage.systemControlRootPath = QStringLiteral("c"); },
         "storage_system_control_path_not_absolute"},
        {"empty credential key path", [](VyrnConfig& c) { c.objectStorageRecipients.credentialKeyPath.clear(); },
         "object_storage_credential_key_path_not_absolute"},
        {"part bytes 5 MiB", [](VyrnConfig& c) { c.objectStorageRecipients.multipartPartBytes = 5242880; }, ""},
        {"part bytes 64 MiB", [](VyrnConfig& c) { c.objectStorageRecipients.multipartPartBytes = 67108864; }, ""},
        {"part bytes 64 MiB + 1", [](VyrnConfig& c) { c.objectStorageRecipients.multipartPartBytes = 67108865; },
         "bad_object_storage_recipient_config"},
        {"request timeout 38333", [](VyrnConfig& c) { c.objectStorageRecipients.requestTimeoutMs = 38333; }, ""},
        {"request timeout 38334", [](VyrnConfig& c) { c.objectStorageRecipients.requestTimeoutMs = 38334; },
         "bad_object_storage_recipient_config"},
        {"connect timeout dominates", [](VyrnConfig& c) { c.objectStorageRecipients.connectTimeoutMs = 38334; },
         "bad_object_storage_recipient_config"},
        // 3 * INT_MAX overflows 32 bits; computed in 64 bits it is far above the lease.
        {"huge request timeout", [](VyrnConfig& c) { c.objectStorageRecipients.requestTimeoutMs = 2147483647; },
         "bad_object_storage_recipient_config"},
        {"long lease", [](VyrnConfig& c) {
             // The longest timeout needs a lease to match: 3 * 2147483647 ms is 6442450941 ms,
             // while the lease of 2147483647 s is 2147483647000 ms, so the row passes. Neither
             // product fits in 32 bits. With the default lease the limit lies between the two
             // timeout rows above, 3 * 38333 = 114999 ms passing and 3 * 38334 = 115002 ms
             // refused.
             c.objectStorageRecipients.requestTimeoutMs = 2147483647;
             c.objectStorageRecipients.leaseSeconds = 2147483647;
         },
         ""},
        {"threshold 0", [](VyrnConfig& c) { c.objectStorageRecipients.multipartThresholdBytes = 0; },
         "bad_object_storage_recipient_config"},
        {"xfer retries 0 and delay 0",
         [](VyrnConfig& c) {
             // Zero is a valid choice for both the retry count and the delay; the next row shows
             // that only a negative count is refused.
             c.xfer.maxRetryCount = 0;
             c.xfer.retryDelaySec = 0;
         },
         ""},
        {"xfer retries -1", [](VyrnConfig& c) { c.xfer.maxRetryCount = -1; }, "bad_xfer_config"},
        {"xfer finalize timeout 0", [](VyrnConfig& c) { c.xfer.finalizeCommandTimeoutMs = 0; }, "bad_xfer_config"},
        {"xfer negative peer wait", [](VyrnConfig& c) { c.xfer.peerWaitSec = -1; }, "bad_xfer_config"},
        {"xfer peer check 0", [](VyrnConfig& c) { c.xfer.peerCheckSec = 0; }, "bad_xfer_config"},
        {"xfer pull silence 0", [](VyrnConfig& c) { c.xfer.pullSilenceSec = 0; }, "bad_xfer_config"},
        {"xfer pull silence over a day", [](VyrnConfig& c) { c.xfer.pullSilenceSec = 86401; }, "bad_xfer_config"},
        {"xfer pull silence of a second", [](VyrnConfig& c) { c.xfer.pullSilenceSec = 1; }, ""},
        // Antivirus: rules 27-29 apply when scanning is off, rule 30 only when it is on.
        {"scanning off, no socket",
         [](VyrnConfig& c) {
             // The same empty socket path is refused by row 30 of the first table, where scanning
             // is on, so the switch alone makes the difference.
             c.antivirus.enabled = false;
             c.antivirus.socketPath.clear();
         },
         ""},
        {"negative max file bytes", [](VyrnConfig& c) { c.antivirus.maxFileBytes = -1; }, "bad_antivirus_config"},
        {"no scan attempt", [](VyrnConfig& c) { c.antivirus.scanRetryAttempts = 0; }, "bad_antivirus_config"},
        {"one scan attempt", [](VyrnConfig& c) { c.antivirus.scanRetryAttempts = 1; }, ""},
        {"negative scan retry pause", [](VyrnConfig& c) { c.antivirus.scanRetryMaxDelaySec = -1; },
         "bad_antivirus_config"},
        {"no scan retry pause", [](VyrnConfig& c) { c.antivirus.scanRetryMaxDelaySec = 0; }, ""},
        {"tcp without host",
         [](VyrnConfig& c) {
             // In tcp mode the host takes the place of the socket path as the required setting,
             // hence the different code.
             c.antivirus.mode = QStringLiteral("tcp");
             c.antivirus.host.clear();
         },
         "missing_antivirus_tcp_host"},
        {"bypass without socket",
         [](VyrnConfig& c) {
             // Scanning stays on here; it is the bypass mode that lifts the need for a socket
             // path.
             c.antivirus.mode = QStringLiteral("bypass");
             c.antivirus.socketPath.clear();
         },
         ""},
        // Peers: disabled peers are checked for node id and bases only.
        {"disabled peer", [](VyrnConfig& c) { c.peers.append(peer(QStringLiteral("node-b"), false)); }, ""},
        {"peer without node id", [](VyrnConfig& c) { c.peers.append(peer(QString(), false)); }, "bad_peer_node_id"},
        {"peer with own node id", [](VyrnConfig& c) { c.peers.append(peer(QStringLiteral("node-a"), false)); },
         "bad_peer_node_id"},
        {"peer without file base",
         [](VyrnConfig& c) {
             // The peer is disabled and has a valid id, so the row shows that the bases are
             // required even of peers that are not in use.
             PeerNodeConfig p = peer(QStringLiteral("node-b"), false);
             p.fileBase.clear();
             c.peers.append(p);
         },
         "bad_peer_base"},
    };
    runTable(validBase(), cases);
}

TEST(ConfigValidate, CryptoRulesOnlyWhenEnabled)
{
    // Both values below would be refused with crypto on, so a pass proves that the whole group is
    // skipped and not just one of its rules.
    VyrnConfig off = validBase();
    off.crypto.provider = QStringLiteral("nonsense");
    // Far below the limit: the table below accepts a frame size of 1024 and refuses 1023.
    off.crypto.frameSize = 1;
    EXPECT_EQ(validate(off).toStdString(), "");

    // The base for the enabled rules. The library path and the master key path are the two
    // settings that the default provider needs beyond validBase; the rows that clear them show the
    // code for each.
    VyrnConfig on = validBase();
    on.crypto.enabled = true;
    on.crypto.libPath = QStringLiteral("/opt/tee/libtee.so");
    on.crypto.masterKeyPath = QStringLiteral("/srv/zulvas/master.key");

    // Fills in the whole xqm section but does not select an xqm provider, so a row can combine it
    // with xqmPreferred or xqmRequired as it needs.
    const auto xqmReady = [](VyrnConfig& c) {
        // A reference into the configuration being changed; a copy here would lose the assignments
        // below.
        XqmConfig& q = c.crypto.xqm;
        q.enabled = true;
        q.libPath = QStringLiteral("/opt/xqm/libxqm.so");
        q.morvUrl = QStringLiteral("https://kms.example.net/morv");
        q.orgCode = QStringLiteral("org");
        q.orgKey = QStringLiteral("org-key");
        q.account = QStringLiteral("acct");
        q.appID = QStringLiteral("app");
        q.pin = QStringLiteral("1234");
        q.authCode = QStringLiteral("auth");
        q.peerAccount = QStringLiteral("peer");
    };
    // Builds a passing xqmRequired setup on top of xqmReady. The helper is captured by value, so
    // each row that holds this lambda carries its own copy of both.
    const auto xqmRequired = [xqmReady](VyrnConfig& c) {
        xqmReady(c);
        c.crypto.provider = QStringLiteral("xqmRequired");
        // xqmRequired accepts "none" or an empty fallback and refuses the default one, while the
        // default provider refuses "none".
        c.crypto.fallbackProvider = QStringLiteral("none");
        // Cleared on purpose: the row using this helper unchanged proves that xqmRequired works
        // without a master key, unlike the default provider.
        c.crypto.masterKeyPath.clear();
    };

    const std::vector<RuleCase> cases = {
        {"yvok defaults", [](VyrnConfig&) {}, ""},
        {"bulk provider", [](VyrnConfig& c) { c.crypto.bulkProvider = QStringLiteral("OpenSSL"); },
         "bad_crypto_bulk_provider"},
        {"fallback none with yvok", [](VyrnConfig& c) { c.crypto.fallbackProvider = QStringLiteral("none"); },
         "bad_crypto_fallback_provider"},
        {"required with default fallback",
         [xqmReady](VyrnConfig& c) {
             // The xqm section is complete here, so the untouched default fallback is the only
             // thing left to refuse.
             xqmReady(c);
             c.crypto.provider = QStringLiteral("xqmRequired");
         },
         "bad_crypto_fallback_provider"},
        {"required, fallback none, no master key", xqmRequired, ""},
        {"required, empty fallback",
         [xqmRequired](VyrnConfig& c) {
             xqmRequired(c);
             c.crypto.fallbackProvider.clear();
         },
         ""},
        {"mode", [](VyrnConfig& c) { c.crypto.mode = QStringLiteral("hsm"); }, "bad_crypto_mode"},
        {"yvok bulk without lib", [](VyrnConfig& c) { c.crypto.libPath.clear(); }, "missing_crypto_lib_path"},
        {"openssl bulk without lib",
         [](VyrnConfig& c) {
             // The library path is needed only for the default bulk provider; the row before
             // clears the same path without switching and is refused.
             c.crypto.bulkProvider = QStringLiteral("openssl");
             c.crypto.libPath.clear();
         },
         ""},
        {"no master key", [](VyrnConfig& c) { c.crypto.masterKeyPath.clear(); }, "missing_crypto_master_key_path"},
        {"relative master key", [](VyrnConfig& c) { c.crypto.masterKeyPath = QStringLiteral("secrets/master.key"); },
         "crypto_master_key_path_not_absolute"},
        {"dot-relative master key", [](VyrnConfig& c) { c.crypto.masterKeyPath = QStringLiteral("./master.key"); },
         "crypto_master_key_path_not_absolute"},
        {"resource master key", [](VyrnConfig& c) { c.crypto.masterKeyPath = QStringLiteral(":/master.key"); },
         "crypto_master_key_path_not_absolute"},
        {"required with a relative master key",
         [xqmRequired](VyrnConfig& c) {
             // The master key is optional for this provider, but a path that is given must still
             // be absolute. Without the assignment after the helper, the cleared path would pass.
             xqmRequired(c);
             c.crypto.masterKeyPath = QStringLiteral("master.key");
         },
         "crypto_master_key_path_not_absolute"},
        {"frame 1024", [](VyrnConfig& c) { c.crypto.frameSize = 1024; }, ""},
        {"frame 4097", [](VyrnConfig& c) { c.crypto.frameSize = 4097; }, "bad_crypto_frame_size"},
        {"frame 1023", [](VyrnConfig& c) { c.crypto.frameSize = 1023; }, "bad_crypto_frame_size"},
        {"preferred, xqm off", [](VyrnConfig& c) { c.crypto.provider = QStringLiteral("xqmPreferred"); },
         "xqm_provider_disabled"},
        {"preferred ready",
         [xqmReady](VyrnConfig& c) {
             // Unlike xqmRequired, this provider passes with the default fallback and with the
             // master key path from the base still set.
             xqmReady(c);
             c.crypto.provider = QStringLiteral("xqmPreferred");
         },
         ""},
        {"xqm lib",
         [xqmRequired](VyrnConfig& c) {
             // This row and those after it start from the full xqmRequired setup and then spoil
             // one setting, so the code can only come from that setting. The helper has to run
             // first, as it would fill the field in again.
             xqmRequired(c);
             c.crypto.xqm.libPath.clear();
         },
         "missing_xqm_lib_path"},
        {"xqm morv",
         [xqmRequired](VyrnConfig& c) {
             xqmRequired(c);
             c.crypto.xqm.morvUrl.clear();
         },
         "missing_xqm_morv_url"},
        {"xqm pin",
         [xqmRequired](VyrnConfig& c) {
             xqmRequired(c);
             c.crypto.xqm.pin.clear();
         },
         "missing_xqm_credentials"},
        {"xqm peer account",
         [xqmRequired](VyrnConfig& c) {
             // The peer account has a code of its own, apart from the shared
             // missing_xqm_credentials that an empty pin gives.
             xqmRequired(c);
             c.crypto.xqm.peerAccount.clear();
         },
         "missing_xqm_peer_account"},
        {"xqm kvt type",
         [xqmRequired](VyrnConfig& c) {
             xqmRequired(c);
             c.crypto.xqm.kvtType = 5;
         },
         "bad_xqm_kvt_type"},
        {"xqm circuit",
         [xqmRequired](VyrnConfig& c) {
             xqmRequired(c);
             c.crypto.xqm.circuitOpenSeconds = 0;
         },
         "bad_xqm_runtime_config"},
    };
    runTable(on, cases);
}

// Node mutual TLS: a certificate and key made with openssl, and a second key of another certificate.
class ConfigValidateMtls : public ::testing::Test {
protected:
    // Runs anew for each test with a new fixture object, so each test has its own directory and
    // freshly made keys. It needs an openssl program that can be started by name; a failed ASSERT
    // here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The CN repeats validBase's node id, because the validator compares the certificate's
        // name with it.
        ASSERT_TRUE(makeCertificate(QStringLiteral("rsa:2048"), QStringLiteral("node-a"), path("node.pem"),
                                    path("node.key")));
        // Same CN, key type and key size as the first pair, so the keys themselves are all that
        // tells the two apart. That makes the "key of another certificate" row a test of the real
        // key match.
        ASSERT_TRUE(makeCertificate(QStringLiteral("rsa:2048"), QStringLiteral("node-a"), path("other.pem"),
                                    path("other.key")));
        ASSERT_TRUE(makeCertificate(QStringLiteral("ec"), QStringLiteral("node-a"), path("ec.pem"), path("ec.key")));
        // Placeholder files holding two bytes each. The rules that use them ask only whether the
        // file is there, so ca.pem passes as the trusted CA without holding a certificate.
        for (const char* f : {"ca.pem", "ca.crl", "peers.json", "local-ca.pem", "local.crl", "bundle.p12", "apply.sh",
                              "identity.sh"})
            ASSERT_TRUE(touch(path(f)));

        // Built last because it stores paths into the temporary directory. With everything set
        // here mutual TLS passes, and rows remove or replace single parts.
        base = validBase();
        NodeAuthConfig& n = base.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = path("ca.pem");
        n.clientCertificatePath = path("node.pem");
        n.clientPrivateKeyPath = path("node.key");
        n.clientCrlPath = path("ca.crl");
        n.trustedProxyIps = {QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
        n.allowedPeers = {QStringLiteral("node-b")};
        // Each allowed peer needs an expected certificate subject under the same id; allowing
        // node-c without one gives missing_node_auth_peer_certificate_subject:node-c.
        n.peerCertificateSubjects.insert(QStringLiteral("node-b"), QStringLiteral("CN=node-b"));
    }

    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    // Returns true only when the file could be opened and both bytes were accepted. The QFile
    // destructor closes the file on return, which flushes it to disk before the validator looks
    // for it.
    static bool touch(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::WriteOnly) && f.write("x\n") == 2;
    }

    // Makes a self-signed certificate and its key with one openssl call. The key is left
    // unencrypted by -nodes, since the validator has to load it without a passphrase;
    // EncryptedKeyIsAMismatch covers the other case. Two days of validity is ample for a test run.
    static bool makeCertificate(const QString& keySpec, const QString& cn, const QString& certPath,
                                const QString& keyPath)
    {
        QStringList args = {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-nodes"),
                            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                            QStringLiteral("/O=zulvas test/CN=%1").arg(cn), QStringLiteral("-keyout"), keyPath,
                            QStringLiteral("-out"), certPath};
        // "ec" names only the key type, so the curve has to be passed as a separate option; for
        // RSA the size is part of the key spec, as in "rsa:2048".
        if (keySpec == QLatin1String("ec"))
            args << QStringLiteral("-newkey") << QStringLiteral("ec") << QStringLiteral("-pkeyopt")
                 << QStringLiteral("ec_paramgen_curve:prime256v1");
        else
            args << QStringLiteral("-newkey") << keySpec;
        QProcess p;
        // The arguments go to the program as a list without a shell, so the blank in the subject
        // needs no quoting.
        p.start(QStringLiteral("openssl"), args);
        // waitForFinished also returns false when the program could not be started or is still
        // running after 60 seconds. The exit code means something only after a normal exit, so the
        // exit status is checked before it.
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Deletes the directory with its files when the fixture is destroyed, so the paths in base are
    // good only during the test.
    QTemporaryDir dir;
    VyrnConfig base;
};

TEST_F(ConfigValidateMtls, GeneratedIdentityPasses)
{
    EXPECT_EQ(validate(base).toStdString(), "");

    // Certificate and key are replaced together; changing only one of them is the mismatch that
    // IdentityCheck expects.
    VyrnConfig ec = base;
    ec.nodeAuth.clientCertificatePath = path("ec.pem");
    ec.nodeAuth.clientPrivateKeyPath = path("ec.key");
    EXPECT_EQ(validate(ec).toStdString(), "");
}

TEST_F(ConfigValidateMtls, IdentityCheck)
{
    // The paths are worked out up front so that the rows can capture plain strings by value and
    // need no access to the fixture.
    const QString other = path("other.key");
    const QString ecKey = path("ec.key");
    const QString ecCert = path("ec.pem");
    // ca.pem exists but holds no PEM data, so the file-present rules are satisfied and the failure
    // comes from reading the certificate or key.
    const QString garbage = path("ca.pem");
    // The two node id rows fix how the name is compared: blanks around the id are ignored, so "
    // node-a \t" passes, but case counts, so "Node-A" is refused.
    const std::vector<RuleCase> cases = {
        // Same algorithm and size, but the key of another certificate: must not pass.
        {"key of another certificate", [other](VyrnConfig& c) { c.nodeAuth.clientPrivateKeyPath = other; },
         "node_auth_client_identity_mismatch"},
        {"ec key for rsa certificate", [ecKey](VyrnConfig& c) { c.nodeAuth.clientPrivateKeyPath = ecKey; },
         "node_auth_client_identity_mismatch"},
        {"rsa key for ec certificate", [ecCert](VyrnConfig& c) { c.nodeAuth.clientCertificatePath = ecCert; },
         "node_auth_client_identity_mismatch"},
        {"certificate file without certificate",
         [garbage](VyrnConfig& c) { c.nodeAuth.clientCertificatePath = garbage; },
         "node_auth_client_identity_mismatch"},
        {"key file without key", [garbage](VyrnConfig& c) { c.nodeAuth.clientPrivateKeyPath = garbage; },
         "node_auth_client_identity_mismatch"},
        {"node id with blanks", [](VyrnConfig& c) { c.nodeId = QStringLiteral("  node-a \t"); }, ""},
        {"node id differs in case", [](VyrnConfig& c) { c.nodeId = QStringLiteral("Node-A"); },
         "node_auth_client_identity_mismatch"},
    };
    runTable(base, cases);
}

TEST_F(ConfigValidateMtls, EncryptedKeyIsAMismatch)
{
    // Encrypts the very key that belongs to node.pem, so the passphrase is the only difference
    // from the identity that passes.
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("pkey"), QStringLiteral("-in"), path("node.key"), QStringLiteral("-aes256"),
             QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"), path("enc.key")});
    // Without this stop, a failed openssl run would leave no enc.key, and the check below would
    // fail with a not-found code that hides the cause.
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    VyrnConfig c = base;
    c.nodeAuth.clientPrivateKeyPath = path("enc.key");
    EXPECT_EQ(validate(c).toStdString(), "node_auth_client_identity_mismatch");
}

// The mutual-TLS rows in rule order, used both singly and piled up. The directory comes in as a
// parameter because several expected codes end with the path of the missing file, which changes
// with each temporary directory.
std::vector<RuleCase> mtlsFirstFailures(const QString& dirPath)
{
    // SetUp makes no file of this name, so the path is well formed and absolute but leads to
    // nothing.
    const QString missing = dirPath + QStringLiteral("/missing.pem");
    return {
        {"25.1 ca", [](VyrnConfig& c) { c.nodeAuth.trustedCaPath.clear(); }, "missing_node_auth_trusted_ca_path"},
        {"25.2 ca file", [missing](VyrnConfig& c) { c.nodeAuth.trustedCaPath = missing; },
         ("node_auth_trusted_ca_not_found:" + missing).toStdString()},
        {"25.3 cert", [](VyrnConfig& c) { c.nodeAuth.clientCertificatePath.clear(); },
         "missing_node_auth_client_certificate_path"},
        {"25.4 cert file", [missing](VyrnConfig& c) { c.nodeAuth.clientCertificatePath = missing; },
         ("node_auth_client_certificate_not_found:" + missing).toStdString()},
        {"25.5 key", [](VyrnConfig& c) { c.nodeAuth.clientPrivateKeyPath.clear(); },
         "missing_node_auth_client_private_key_path"},
        {"25.6 key file", [missing](VyrnConfig& c) { c.nodeAuth.clientPrivateKeyPath = missing; },
         ("node_auth_client_private_key_not_found:" + missing).toStdString()},
        {"25.7 crl", [missing](VyrnConfig& c) { c.nodeAuth.clientCrlPath = missing; },
         "missing_node_auth_client_crl_path"},
        {"25.8 identity", [](VyrnConfig& c) { c.nodeId = QStringLiteral("node-z"); },
         "node_auth_client_identity_mismatch"},
        {"25.9 listener", [](VyrnConfig& c) { c.nodeAuth.nodeListenerPort = c.listen.port; }, "bad_node_auth_listener"},
        {"25.10 proxies", [](VyrnConfig& c) { c.nodeAuth.trustedProxyIps.clear(); },
         "missing_node_auth_trusted_proxy_ips"},
        {"25.11 loopback backend", [](VyrnConfig& c) { c.listen.host = QStringLiteral("localhost"); },
         "node_mtls_backend_must_be_loopback_only"},
        {"25.12 loopback proxy",
         [](VyrnConfig& c) { c.nodeAuth.trustedProxyIps.append(QStringLiteral("10.0.0.1")); },
         "node_mtls_trusted_proxy_must_be_loopback"},
        {"25.14 allowed peers", [](VyrnConfig& c) { c.nodeAuth.allowedPeers.clear(); },
         "missing_node_auth_allowed_peers"},
        {"26 xfer after mtls", [](VyrnConfig& c) { c.xfer.perFileConcurrentChunks = 0; }, "bad_xfer_config"},
        {"32.4 fingerprint",
         [](VyrnConfig& c) {
             // node-b is on the allowed list and its URLs are acceptable, so the check gets as far
             // as the fingerprint. One made only of blanks counts as missing.
             PeerNodeConfig p = peer(QStringLiteral("node-b"), true);
             p.certFingerprint = QStringLiteral("  ");
             c.peers.append(p);
         },
         "missing_peer_mtls_certificate_fingerprint:node-b"},
    };
}

TEST_F(ConfigValidateMtls, RulesInOrder)
{
    // One table for both checks: each fault by itself, then the faults combined to prove the
    // order.
    const auto cases = mtlsFirstFailures(dir.path());
    runTable(base, cases);
    expectOrder(base, cases);
}

TEST_F(ConfigValidateMtls, ListenerProxiesAndPeerSubjects)
{
    // The node listener must differ from the web port as well as from the listen port, which rule
    // 25.9 covers. An empty CRL path gives the same code as the path to an absent file in rule
    // 25.7.
    const std::vector<RuleCase> cases = {
        {"backend ::1", [](VyrnConfig& c) { c.listen.host = QStringLiteral("::1"); }, ""},
        {"listener on web port", [](VyrnConfig& c) { c.nodeAuth.nodeListenerPort = c.web.port; },
         "bad_node_auth_listener"},
        {"listener port 65536", [](VyrnConfig& c) { c.nodeAuth.nodeListenerPort = 65536; }, "bad_node_auth_listener"},
        {"listener host empty", [](VyrnConfig& c) { c.nodeAuth.nodeListenerHost.clear(); }, "bad_node_auth_listener"},
        {"empty crl path", [](VyrnConfig& c) { c.nodeAuth.clientCrlPath.clear(); }, "missing_node_auth_client_crl_path"},
        {"subject missing",
         [](VyrnConfig& c) { c.nodeAuth.allowedPeers.append(QStringLiteral("node-c")); },
         "missing_node_auth_peer_certificate_subject:node-c"},
    };
    runTable(base, cases);
}

TEST_F(ConfigValidateMtls, ManagedStateControlFiles)
{
    // Starts from the passing mutual-TLS setup and moves peer authorization to managed state,
    // which asks for the control files named below.
    VyrnConfig managed = base;
    NodeAuthConfig& n = managed.nodeAuth;
    n.peerAuthorizationSource = QStringLiteral("managedState");
    // An empty list is refused in the fixture's base setup, so the passing first row also proves
    // that managed state lifts that rule.
    n.allowedPeers.clear();
    n.peerStatePath = path("peers.json");
    n.localCaPath = path("local-ca.pem");
    n.localCrlPath = path("local.crl");
    n.identityBundlePath = path("bundle.p12");
    n.applyProgram = path("apply.sh");
    const QString identity = path("identity.sh");
    const QString missing = path("missing.json");

    // The code ends with the offending path as it was configured, so an empty path leaves a bare
    // colon at the end. The relative local-ca.pem is refused although a file of that name exists
    // in the test directory.
    const std::vector<RuleCase> cases = {
        {"all files present", [](VyrnConfig&) {}, ""},
        {"empty peer state path", [](VyrnConfig& c) { c.nodeAuth.peerStatePath.clear(); },
         "managed_node_mtls_control_file_unavailable:"},
        {"relative local ca", [](VyrnConfig& c) { c.nodeAuth.localCaPath = QStringLiteral("local-ca.pem"); },
         "managed_node_mtls_control_file_unavailable:local-ca.pem"},
        {"missing bundle", [missing](VyrnConfig& c) { c.nodeAuth.identityBundlePath = missing; },
         ("managed_node_mtls_control_file_unavailable:" + missing).toStdString()},
        {"apply timeout 0", [](VyrnConfig& c) { c.nodeAuth.applyTimeoutMs = 0; }, "bad_node_mtls_apply_timeout"},
        {"identity control ok", [identity](VyrnConfig& c) { c.nodeAuth.identityControlProgram = identity; }, ""},
        {"identity control relative",
         [](VyrnConfig& c) { c.nodeAuth.identityControlProgram = QStringLiteral("identity.sh"); },
         "node_mtls_identity_control_unavailable:identity.sh"},
        {"identity control timeout",
         [identity](VyrnConfig& c) {
             // The program must be usable, or node_mtls_identity_control_unavailable would be
             // expected in place of the timeout code.
             c.nodeAuth.identityControlProgram = identity;
             c.nodeAuth.identityControlTimeoutMs = 120001;
         },
         "bad_node_mtls_identity_control_timeout"},
        {"identity arguments without program",
         [](VyrnConfig& c) { c.nodeAuth.identityControlArguments = {QStringLiteral("--rotate")}; },
         "incomplete_node_mtls_identity_control"},
        // Under managed state a peer need not be listed in allowedPeers.
        {"enabled peer not listed",
         [](VyrnConfig& c) {
             // node-c has neither an allowed-list entry nor a certificate subject, yet it passes
             // under managed state once it has a fingerprint. With the fixture's own base,
             // PeerListeners expects the same peer id to be refused.
             PeerNodeConfig p = peer(QStringLiteral("node-c"), true);
             p.certFingerprint = QStringLiteral("ab:cd");
             c.peers.append(p);
         },
         ""},
    };
    runTable(managed, cases);
}

TEST_F(ConfigValidateMtls, PeerListeners)
{
    // Makes the mutation for one peer row from its id, its two bases and whether it is enabled, so
    // a row shows only what varies.
    const auto withPeer = [](const QString& id, const QString& api, const QString& file, bool enabled) {
        // The returned lambda runs after withPeer has returned, so it must copy the arguments;
        // references to them would dangle.
        return [=](VyrnConfig& c) {
            PeerNodeConfig p = peer(id, enabled);
            p.apiBase = api;
            p.fileBase = file;
            // Only enabled peers get a fingerprint, so the disabled row passes without one and
            // proves that none is asked for.
            if (enabled)
                p.certFingerprint = QStringLiteral("ab:cd");
            c.peers.append(p);
        };
    };
    // A base that satisfies the listener rule. Using it for the side not under test makes sure
    // that a refusal comes from the other URL.
    const QString ok = QStringLiteral("https://node-b.example.net:18443");
    const std::vector<RuleCase> cases = {
        {"scheme in capitals with port", withPeer(QStringLiteral("node-b"), QStringLiteral(" HTTPS://node-b:18443 "), ok, true),
         ""},
        {"api base without port", withPeer(QStringLiteral("node-b"), QStringLiteral("https://node-b.example.net"), ok, true),
         "node_mtls_peer_https_listener_required:node-b"},
        {"file base over http", withPeer(QStringLiteral("node-b"), ok, QStringLiteral("http://node-b:18444"), true),
         "node_mtls_peer_https_listener_required:node-b"},
        {"file base without host", withPeer(QStringLiteral("node-b"), ok, QStringLiteral("https://:18444/x"), true),
         "node_mtls_peer_https_listener_required:node-b"},
        {"peer not allowed", withPeer(QStringLiteral("node-c"), ok, ok, true),
         "peer_not_in_node_auth_allowed_peers:node-c"},
        // A disabled peer needs no fingerprint and its URLs are not looked at.
        {"disabled peer", withPeer(QStringLiteral("node-c"), QStringLiteral("ftp://x"), QStringLiteral("y"), false),
         ""},
    };
    runTable(base, cases);
}

}  // namespace
