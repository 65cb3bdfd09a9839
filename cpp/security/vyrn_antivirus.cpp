// The antivirus vocabulary: canonical statuses, the reason-code mappings, the blocking codes, the policy
// fingerprint and the identity of this process as a scan executor, and whether an executor's process has ended.
// Nothing here reads the database or the network.
#include "security/vyrn_antivirus.h"

#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QUuid>

#include <algorithm>

// The configuration is kept as a reference and must outlive the service. The QSqlDatabase is a
// handle to the caller's connection, not a new one, so the service belongs on the thread that
// connection is used on.
VyrnAntivirusService::VyrnAntivirusService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

const QSet<QString>& canonicalScanStatuses()
{
    static const QSet<QString> statuses{QStringLiteral("pending"),     QStringLiteral("scanning"),
                                        QStringLiteral("clean"),       QStringLiteral("infected"),
                                        QStringLiteral("unavailable"), QStringLiteral("timeout"),
                                        QStringLiteral("error"),       QStringLiteral("skipped")};
    return statuses;
}

// The result is a member of canonicalScanStatuses whatever comes in: " Clean " gives "clean",
// while an empty or unknown text gives "error", so an unreadable status cannot pass for a verdict.
QString canonicalScanStatus(const QString& status)
{
    // Stored statuses are canonical already; they need no folding (this runs for every evidence row).
    if (canonicalScanStatuses().contains(status))
        return status;
    const QString s = status.trimmed().toLower();
    if (s == QLatin1String("service_unavailable"))
        return QStringLiteral("unavailable");
    // The status alone no longer tells this case from other errors; publicReasonCode recognises it
    // by the reason code.
    if (s == QLatin1String("history_unscanned"))
        return QStringLiteral("error");
    if (s == QLatin1String("disabled"))
        return QStringLiteral("skipped");
    if (canonicalScanStatuses().contains(s))
        return s;
    return QStringLiteral("error");
}

// Compares the text as it is, without trimming or folding, but knows the older names
// "service_unavailable" and "history_unscanned" too. What has no case of its own, "pending" and
// "scanning" included, gets "virus_scan_error".
QString defaultReasonCode(const QString& status)
{
    if (status == QLatin1String("clean"))
        return QStringLiteral("virus_scan_clean");
    if (status == QLatin1String("infected"))
        return QStringLiteral("virus_signature_detected");
    if (status == QLatin1String("timeout"))
        return QStringLiteral("virus_scan_timeout");
    if (status == QLatin1String("unavailable") || status == QLatin1String("service_unavailable"))
        return QStringLiteral("virus_scan_service_unavailable");
    if (status == QLatin1String("history_unscanned"))
        return QStringLiteral("history_unscanned");
    if (status == QLatin1String("skipped"))
        return QStringLiteral("virus_scan_skipped");
    return QStringLiteral("virus_scan_error");
}

// The status decides, with two exceptions taken from the reason code. "history_unscanned" is
// tested first and so wins over any status; the pre-scan code counts only together with "error".
// The status must be canonical already, or it falls through to "virus_scan_error".
QString publicReasonCode(const QString& status, const QString& reasonCode)
{
    if (reasonCode == QLatin1String("history_unscanned"))
        return QStringLiteral("history_unscanned");
    if (status == QLatin1String("infected"))
        return QStringLiteral("virus_scan_blocked");
    if (status == QLatin1String("clean"))
        return QStringLiteral("virus_scan_clean");
    if (status == QLatin1String("skipped"))
        return QStringLiteral("virus_scan_skipped");
    if (status == QLatin1String("timeout"))
        return QStringLiteral("virus_scan_timeout");
    if (status == QLatin1String("unavailable"))
        return QStringLiteral("virus_scan_service_unavailable");
    if (status == QLatin1String("error") && reasonCode == QLatin1String("virus_scan_pre_scan_content_unavailable"))
        return QStringLiteral("virus_scan_pre_scan_content_unavailable");
    return QStringLiteral("virus_scan_error");
}

// Folds the status first, so that "service_unavailable" gives "virus_scan_service_unavailable"
// here, where publicReasonCode called directly would answer "virus_scan_error".
QString safeUserReasonCode(const QString& status, const QString& reasonCode)
{
    return publicReasonCode(canonicalScanStatus(status), reasonCode);
}

// Despite its name it returns a text: callers test it for emptiness. The code comes back
// unchanged, except that the internal "virus_signature_detected" turns into the public
// "virus_scan_blocked".
QString isVirusScanBlockReasonCode(const QString& code)
{
    if (code == QLatin1String("virus_signature_detected"))
        return QStringLiteral("virus_scan_blocked");
    static const QSet<QString> blocking{
        QStringLiteral("virus_scan_unavailable"),         QStringLiteral("virus_scan_blocked"),
        QStringLiteral("virus_scan_timeout"),             QStringLiteral("virus_scan_service_unavailable"),
        QStringLiteral("virus_scan_error"),               QStringLiteral("virus_scan_pre_scan_content_unavailable"),
        QStringLiteral("history_unscanned")};
    return blocking.contains(code) ? code : QString();
}

bool isScannerUnavailableOutcome(const VyrnAntivirusScanResult& result)
{
    // Exact codes of the clamd client and the version rule; "clamav_scan_error" is what is left of clamd's ERROR
    // replies once the refusals of the content have been told apart (limits, format).
    static const QSet<QString> unavailable{
        QStringLiteral("clamav_socket_unavailable"),   QStringLiteral("clamav_connect_failed"),
        QStringLiteral("clamav_connect_timeout"),      QStringLiteral("clamav_command_write_failed"),
        QStringLiteral("clamav_stream_write_failed"),  QStringLiteral("clamav_stream_finish_failed"),
        QStringLiteral("clamav_response_timeout"),     QStringLiteral("clamav_scan_error"),
        QStringLiteral("clamav_bad_response"),         QStringLiteral("clamav_version_evidence_unavailable")};
    // The status is asked before the reason code: a verdict or a skipped scan does not count as
    // unavailable, even if it carries one of the codes above.
    const QString status = canonicalScanStatus(result.status);
    if (status == QLatin1String("clean") || status == QLatin1String("infected") ||
        status == QLatin1String("skipped"))
        return false;
    return unavailable.contains(result.reasonCode);
}

// The six codes here are all in the wider set as well, so the call to isScannerUnavailableOutcome
// adds only its test of the status. A code added here must be added there too, or it has no
// effect.
bool isScannerUnreachableOutcome(const VyrnAntivirusScanResult& result)
{
    static const QSet<QString> unreachable{
        QStringLiteral("clamav_socket_unavailable"),  QStringLiteral("clamav_connect_failed"),
        QStringLiteral("clamav_connect_timeout"),     QStringLiteral("clamav_command_write_failed"),
        QStringLiteral("clamav_stream_write_failed"), QStringLiteral("clamav_stream_finish_failed")};
    return isScannerUnavailableOutcome(result) && unreachable.contains(result.reasonCode);
}

// With a ceiling of 600 the pause is 600 s; with 0 or a negative one it is 5 s, where
// scannerRetryDelaySeconds would give 0.
int scannerUnreachableRetryDelaySeconds(const VyrnAntivirusConfig& settings)
{
    return std::max(5, settings.scanRetryMaxDelaySec);
}

int scannerRetryDelaySeconds(const VyrnAntivirusConfig& settings, int failedAttempt)
{
    const int ceiling = std::max(0, settings.scanRetryMaxDelaySec);
    qint64 delay = 5;
    // Stops doubling once the ceiling is reached, so a high attempt number cannot overflow the
    // delay. With a ceiling of 60, attempts 1 to 5 give 5, 10, 20, 40 and 60: the fifth reaches 80
    // and is cut below. A ceiling under 5 shortens even the first pause.
    for (int n = 1; n < failedAttempt && delay < ceiling; ++n)
        delay *= 2;
    return int(std::min<qint64>(delay, ceiling));
}

// The hash covers the exact text, so renaming a member, adding one or writing the size limit as a
// number instead of a string would change the fingerprint under unchanged settings, and new scans
// would no longer match the records kept before.
QString antivirusPolicyFingerprint(const VyrnAntivirusConfig& settings)
{
    // QJsonObject keeps its members sorted by name, so the compact text is the canonical one.
    const QJsonObject policy{{QStringLiteral("provider"), settings.provider},
                             {QStringLiteral("mode"), settings.mode},
                             {QStringLiteral("timeoutMs"), settings.timeoutMs},
                             {QStringLiteral("streamChunkBytes"), settings.streamChunkBytes},
                             {QStringLiteral("maxFileBytes"), QString::number(settings.maxFileBytes)}};
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(policy).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

QString scanLeaseOwner(const QString& nodeId)
{
    // Shared by all node ids and fixed at the first call, so the seconds are those of that call,
    // not of the process start. The uuid tells apart two processes that got the same pid, and it
    // holds no colon, which scanLeaseOwnerGone relies on when it splits the text.
    static const QString process = QStringLiteral("%1:%2:%3")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(QDateTime::currentSecsSinceEpoch())
                                       .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    return nodeId.isEmpty() ? process : nodeId + QLatin1Char(':') + process;
}

// Answers false for whatever it cannot judge: another node's owner, a malformed text, or this
// process itself. A false therefore does not prove that the owner still runs.
bool scanLeaseOwnerGone(const QString& owner, const QString& nodeId)
{
    // A view into owner, as are the parts split from it below; they are good only while the
    // parameter lives.
    QStringView process(owner);
    if (!nodeId.isEmpty()) {
        // The colon must follow the node id directly, or node "n1" would take "n10:4242:1000:uuid"
        // for its own. The length is tested before at(), which must not be called past the end.
        if (!owner.startsWith(nodeId) || owner.size() <= nodeId.size() || owner.at(nodeId.size()) != QLatin1Char(':'))
            return false;
        process = process.mid(nodeId.size() + 1);
    }
    const QList<QStringView> parts = process.split(QLatin1Char(':'));
    // With an empty node id, an owner that carries a node prefix splits into four parts and is
    // refused here, so it is not judged by a pid of another node.
    if (parts.size() != 3 || owner == scanLeaseOwner(nodeId))
        return false;
    bool pidOk = false;
    bool sinceOk = false;
    const qint64 pid = parts.at(0).toLongLong(&pidOk);
    const qint64 since = parts.at(1).toLongLong(&sinceOk);
    // toLongLong gives 0 for text that is no number, so the flags, not the values, show a
    // malformed owner.
    if (!pidOk || !sinceOk)
        return false;
    // A process has one owner text only: without the registry, this pid under another text was an earlier process.
    // With it the registry decides as for any pid: a server that is pid 1 of a pid namespace of its own may share
    // this pid and the database with this one, and its attempts live as long as it does.
    if (pid == QCoreApplication::applicationPid() && !vyrnServerInstanceView())
        return true;
    return claimOwnerProcessEnded(pid, since);
}

namespace {

// Each attempt with the connection that claimed it. SQLite gives the id of a claim rolled back to the next claim
// made, so an id alone could be another connection's attempt by the time the first one's run says it has ended.
struct RunningScanAttempts {
    // Guards attempts; the functions below hold it for their whole lookup or change, as services
    // on several threads share the one registry.
    QMutex mutex;
    QHash<QPair<QString, qint64>, QString> attempts;  // database file, attempt id -> claiming connection
};

RunningScanAttempts& runningScanAttempts()
{
    static RunningScanAttempts running;
    return running;
}

}  // namespace

// An id below 1 names no attempt and is ignored. Inserting replaces an entry with the same key: if
// connection A claims 7 and rolls back, and B is then given 7, the entry names B.
void noteScanAttemptRunning(const QSqlDatabase& db, qint64 scanId)
{
    if (scanId < 1)
        return;
    RunningScanAttempts& running = runningScanAttempts();
    const QMutexLocker lock(&running.mutex);
    running.attempts.insert(qMakePair(db.databaseName(), scanId), db.connectionName());
}

void noteScanAttemptEnded(const QSqlDatabase& db, qint64 scanId)
{
    if (scanId < 1)
        return;
    RunningScanAttempts& running = runningScanAttempts();
    const QMutexLocker lock(&running.mutex);
    // Finding, comparing and erasing happen under one lock, so no new claim can take over the id
    // between the check and the erase. An entry that now names another connection is left alone,
    // and so is a missing one.
    const auto it = running.attempts.constFind(qMakePair(db.databaseName(), scanId));
    if (it != running.attempts.cend() && it.value() == db.connectionName())
        running.attempts.erase(it);
}

// The registry is keyed by the database name as text, so connections to one file must spell its
// path alike. An attempt has to be noted as running before another thread may find it in the
// records, or it would look abandoned here.
bool scanAttemptAbandoned(const QSqlDatabase& db, qint64 scanId, const QString& owner, const QString& nodeId)
{
    // The registry knows this process's runs only, so for another owner the state of its process
    // decides.
    if (owner != scanLeaseOwner(nodeId))
        return scanLeaseOwnerGone(owner, nodeId);
    RunningScanAttempts& running = runningScanAttempts();
    const QMutexLocker lock(&running.mutex);
    return !running.attempts.contains(qMakePair(db.databaseName(), scanId));
}

qint64 scanLeaseSeconds(int timeoutMs)
{
    if (timeoutMs <= 1000)
        return 300;
    // Rounds up to whole seconds, widened first so that adding 999 cannot overflow an int. A
    // timeout of 90000 ms gives 2 * 90 + 120 = 300, the minimum; 90001 ms counts as 91 s and gives
    // 302. Zero and negative timeouts have already left with 300.
    const qint64 seconds = (qint64(timeoutMs) + 999) / 1000;
    return std::max<qint64>(300, 2 * seconds + 120);
}

// The member names are repeated in scanResultFromJson; a field added to one needs its line in the
// other, or it is lost on the way back.
QJsonObject scanResultJson(const VyrnAntivirusScanResult& r)
{
    return QJsonObject{{QStringLiteral("status"), r.status},
                       {QStringLiteral("provider"), r.provider},
                       {QStringLiteral("mode"), r.mode},
                       {QStringLiteral("signature"), r.signature},
                       {QStringLiteral("reasonCode"), r.reasonCode},
                       {QStringLiteral("safeUserReason"), r.safeUserReason},
                       {QStringLiteral("publicReasonCode"), r.publicReasonCode},
                       {QStringLiteral("adminReasonCode"), r.adminReasonCode},
                       {QStringLiteral("engineVersion"), r.engineVersion},
                       {QStringLiteral("signatureVersion"), r.signatureVersion},
                       {QStringLiteral("signatureDbUpdatedAt"), r.signatureDbUpdatedAt},
                       {QStringLiteral("policyFingerprint"), r.policyFingerprint},
                       {QStringLiteral("executorProcessId"), r.executorProcessId},
                       {QStringLiteral("actorType"), r.actorType},
                       {QStringLiteral("actorId"), r.actorId},
                       {QStringLiteral("reusedFromScanId"), r.reusedFromScanId},
                       {QStringLiteral("details"), r.details}};
}

// Starts from a default result and overwrites what the object holds, without checking or folding
// the status. Unknown members are ignored.
VyrnAntivirusScanResult scanResultFromJson(const QJsonObject& o)
{
    VyrnAntivirusScanResult r;
    // A missing, null or non-string member keeps the default passed in, such as "clamav" for the
    // provider or "system" for the actor type; an empty string is a string and replaces it.
    const auto text = [&o](const char* key, const QString& def) {
        const QJsonValue v = o.value(QLatin1String(key));
        return v.isString() ? v.toString() : def;
    };
    r.status = text("status", r.status);
    r.provider = text("provider", r.provider);
    r.mode = text("mode", r.mode);
    r.signature = text("signature", r.signature);
    r.reasonCode = text("reasonCode", r.reasonCode);
    r.safeUserReason = text("safeUserReason", r.safeUserReason);
    r.publicReasonCode = text("publicReasonCode", r.publicReasonCode);
    r.adminReasonCode = text("adminReasonCode", r.adminReasonCode);
    r.engineVersion = text("engineVersion", r.engineVersion);
    r.signatureVersion = text("signatureVersion", r.signatureVersion);
    // Missing or not a number gives 0, also for digits written as a string; the same holds for
    // reusedFromScanId, and details becomes an empty object when it is none.
    r.signatureDbUpdatedAt = o.value(QStringLiteral("signatureDbUpdatedAt")).toInteger();
    r.policyFingerprint = text("policyFingerprint", r.policyFingerprint);
    r.executorProcessId = text("executorProcessId", r.executorProcessId);
    r.actorType = text("actorType", r.actorType);
    r.actorId = text("actorId", r.actorId);
    r.reusedFromScanId = o.value(QStringLiteral("reusedFromScanId")).toInteger();
    r.details = o.value(QStringLiteral("details")).toObject();
    return r;
}
