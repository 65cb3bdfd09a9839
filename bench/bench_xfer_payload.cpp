// The transfer request body of a task with 1 000 files (every one scanned clean, every one with a crypto record)
// and 1 000 outbound policies, as the JSON text the sender posts, against a reference that reads the same task, file
// and policy columns with three plain queries on the same database. One call of each per round, alternating, for
// --rounds R rounds (default 21), so that a busy host slows both alike. Printed: the median wall time of each and ratio
// = reference time / payload time (target >= 0.3), then the same ratio in thread CPU time, which follows the host's
// load less.
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "db/vyrn_db.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_payload.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Checked against the finished body in payloadHasEveryFile, as is the number of policies.
constexpr int kFiles = 1000;
// Policy i names the file with number i + 1, so this must not exceed kFiles if every policy is to
// belong to a seeded file.
constexpr int kPolicies = 1000;

// Points at a local of main, which sets it before prepare uses it.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
// main releases it before its temporary directory goes out of scope, so after a good run the
// database is closed while its directory still exists.
std::unique_ptr<VyrnDb> g_db;
qint64 g_taskPk = 0;

// Writes everything the two measured calls read, in two transactions: first task, recipient,
// files, scan records and policies, then the crypto records through the task service. Stops at the
// first error with its text in err; main then exits without measuring.
bool prepare(QString* err)
{
    if (!benchOpenTaskDatabase(&g_config, g_dir->path(), QStringLiteral("payload.db"), &g_db, err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    // A key of 0 means the task could not be made, with the reason in err.
    g_taskPk = benchBeginTenantTask(q, now, false, err);
    if (g_taskPk == 0)
        return false;
    // Turns the task into an outgoing one from alice to carol on node-b and fills columns that the
    // reference query reads too. The recipient row repeats the receiver and names the task by its
    // text id T1.
    if (!benchExec(q, QStringLiteral("UPDATE task SET stage='X', status='F', src_user='alice', dst_user='carol', "
                                     "dst_node='node-b', subject='bench', display_no=7, approval_payload_json="
                                     "'{\"srcDisplayText\":\"Alice\"}' WHERE id=%1").arg(g_taskPk), err) ||
        !benchExec(q, QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                     "dst_node, ordinal, created_at) VALUES(%1,'C1',1,'T1','carol','node-b',0,%2)")
                          .arg(g_taskPk).arg(now), err))
        return false;
    // Prepared once and run for each file. addBindValue binds by position and starts again at the
    // first placeholder after each exec, so the values must keep the order of the question marks.
    QSqlQuery file(conn);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, sha256_server, created_at, updated_at) "
                                "VALUES(?,?,'f.bin',4096,4096,1,zeroblob(1),'X','F',?,?,?)"));
    QSqlQuery record(conn);
    record.prepare(QStringLiteral(
        "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, file_size, "
        "sha256, status, reason_code, engine_version, signature_version, signature_db_updated_at, "
        "policy_fingerprint, executor_node_id, details_json, updated_at) "
        "VALUES('C1',1,'task_file',?,?,?,4096,?,'clean','virus_scan_clean','1.4.6','4242',1700000000,'epoch',"
        "'node-bench','{\"canonicalResult\":\"clean\"}',?)"));
    // Keeps key and digest of each file for the second transaction, which writes the crypto
    // records.
    std::vector<std::pair<qint64, QString>> files;
    for (int i = 0; i < kFiles; ++i) {
        // Pads the file number in hex to 64 digits, so each file has a digest of its own: the
        // first ends in 1 after 63 zeros, the last (1000) ends in 3e8.
        const QString sha = QStringLiteral("%1").arg(i + 1, 64, 16, QLatin1Char('0'));
        for (const QVariant& v :
             QVariantList{g_taskPk, QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0')), sha, now, now})
            file.addBindValue(v);
        if (!file.exec()) {
            *err = file.lastError().text();
            return false;
        }
        // Must be read before the next insert on this connection; the scan record and the crypto
        // record both refer to the file by this key.
        const qint64 filePk = file.lastInsertId().toLongLong();
        // Adding i gives each scan record its own updated_at, one second after the one before.
        for (const QVariant& v : QVariantList{QString::number(filePk), g_taskPk, filePk, sha, now + i})
            record.addBindValue(v);
        if (!record.exec()) {
            *err = record.lastError().text();
            return false;
        }
        files.emplace_back(filePk, sha);
    }
    QSqlQuery policy(conn);
    policy.prepare(QStringLiteral(
        "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
        "extract_code_hash, extract_count_limit, valid_from, valid_until, recipient_scope, encryption_required, "
        "approval_status, approved_at, created_at, updated_at) "
        "VALUES('C1',1,?,'T1',?,'download',X'00ff',3,?,?,'{}',1,'approved',?,?,?)"));
    // Each policy is valid from now for 86400 s, one day, so it stays in force during the run.
    // File ids are written as in the file loop, F000001 for i = 0, or the policy would name no
    // file.
    for (int i = 0; i < kPolicies; ++i) {
        for (const QVariant& v : QVariantList{QStringLiteral("P%1").arg(i), QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0')),
                                              now, now + 86400, now, now, now})
            policy.addBindValue(v);
        if (!policy.exec()) {
            *err = policy.lastError().text();
            return false;
        }
    }
    // The first transaction has to be closed here, because SQLite refuses the BEGIN further down
    // while another is open.
    if (!benchExec(q, QStringLiteral("COMMIT"), err))
        return false;
    // One object serves all files; the loop below changes only its two digests, so key material
    // and algorithm names are the same in every record.
    VyrnCryptoFileMeta meta;
    meta.provider = meta.preferredProvider = meta.actualProvider = meta.fallbackProvider = QStringLiteral("yvok");
    meta.mode = QStringLiteral("localSoftwareKey");
    meta.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    meta.wrapIv = QByteArray(16, '\x01');
    meta.wrappedKey = QByteArray(64, '\x02');
    meta.wrappedKeyMac = QByteArray(32, '\x03');
    // conn refers to the same connection as q, so what the service writes falls into the
    // transaction that q opens next.
    VyrnTaskService service(g_config, conn);
    if (!benchExec(q, QStringLiteral("BEGIN"), err))
        return false;
    for (const auto& [filePk, sha] : files) {
        meta.plainSha256 = sha;
        meta.cipherSha256 = sha;
        if (!service.insertCryptoMeta(filePk, QStringLiteral("task/x/cipher/final.yvok"), meta, err, false))
            return false;
    }
    // ANALYZE comes last so that its statistics describe the full tables; the query planner then
    // chooses its plans for the real row counts.
    return benchExec(q, QStringLiteral("COMMIT"), err) && benchExec(q, QStringLiteral("ANALYZE"), err);
}

// The same columns through three plain queries: what reading the rows costs without the checks.
bool threePlainQueries()
{
    QSqlDatabase conn = g_db->database();
    // Adding up values from the rows makes the loops really fetch and convert them. A file adds
    // 4167: its size 4096, 7 characters of id and 64 of digest. The sum also serves as the result,
    // since 0 would mean that nothing was read.
    qint64 seen = 0;
    QSqlQuery task(conn);
    task.prepare(QStringLiteral("SELECT src_node, corp_id, task_id, display_no, src_user, dst_user, dst_node, "
                                "dst_type, dst_address, subject, tenant_id, approval_payload_json FROM task "
                                "WHERE id=?"));
    task.addBindValue(g_taskPk);
    if (!task.exec() || !task.next())
        return false;
    QSqlQuery files(conn);
    files.prepare(QStringLiteral("SELECT id, file_id, name, size, sha256_server, chunk_size, chunk_cnt "
                                 "FROM task_file WHERE task_pk=? ORDER BY id"));
    files.addBindValue(g_taskPk);
    if (!files.exec())
        return false;
    while (files.next())
        seen += files.value(3).toLongLong() + files.value(1).toString().size() + files.value(4).toString().size();
    QSqlQuery policies(conn);
    // Tenant 1 and task T1 are written out here and must match what prepare inserted, or the
    // reference reads no policies and looks faster than it is.
    policies.prepare(QStringLiteral(
        "SELECT file_id, permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
        "valid_from, valid_until, recipient_scope, encryption_required, revoked_at, approval_status, "
        "approved_at, rejected_at FROM file_outbound_policy WHERE tenant_id=1 AND task_id='T1' ORDER BY id"));
    if (!policies.exec())
        return false;
    while (policies.next())
        seen += policies.value(0).toString().size() + policies.value(5).toLongLong();
    return seen > 0;
}

// The body the sender posts, as text; its files are counted once, outside the timed rounds.
QByteArray g_payload;

// Success needs both an empty err and a non-empty text. err is not cleared here, so it must come
// in empty.
bool buildPayload(QString* err)
{
    g_payload = buildXferPayloadText(g_config, g_db->database(), g_taskPk, err, true);
    return err->isEmpty() && !g_payload.isEmpty();
}

// Guards against a fast but incomplete body. Text that does not parse gives an empty object and so
// two counts of 0, which fails as well.
bool payloadHasEveryFile()
{
    const QJsonObject payload = QJsonDocument::fromJson(g_payload).object();
    return payload.value(QStringLiteral("fileList")).toArray().size() == kFiles &&
           payload.value(QStringLiteral("fileOutboundPolicies")).toArray().size() == kPolicies;
}

struct Times {
    double wallMs = 0;
    double cpuMs = 0;
};

// Milliseconds on the given clock: 2 s and 500000000 ns give 2500. The zero point does not matter,
// because timed only uses differences.
double nowMs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs f once and measures it on two clocks. The monotonic one does not jump when the system time
// is set; the thread clock counts only the calling thread, so work that f might leave to other
// threads would be missing there. The result of f goes to ok, which ends main's loops when it is
// false.
template <typename F> Times timed(F&& f, bool* ok)
{
    const double wall = nowMs(CLOCK_MONOTONIC), cpu = nowMs(CLOCK_THREAD_CPUTIME_ID);
    *ok = f();
    return Times{nowMs(CLOCK_MONOTONIC) - wall, nowMs(CLOCK_THREAD_CPUTIME_ID) - cpu};
}

// Sorts its own copy. The default of 21 rounds gives the 11th value; an even count gives the upper
// of the two middle ones, and no values give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 21;
    // The last argument is not looked at as an option, so argv[i + 1] exists. Values below 1 and
    // plain text become 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    QTemporaryDir dir;
    g_dir = &dir;
    QString err;
    if (!prepare(&err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    // One call of each first, so that both start with their statements prepared and the pages cached.
    bool ok = threePlainQueries() && buildPayload(&err) && payloadHasEveryFile();
    std::vector<double> oursWall, oursCpu, refWall, refCpu;
    for (int round = 0; ok && round < rounds; ++round) {
        // Alternate which goes first, so that neither always follows the other.
        for (int turn = 0; ok && turn < 2; ++turn) {
            // Even rounds run the reference first, odd rounds the payload: in round 1, turn 0
            // gives 1 and goes to the else branch, turn 1 gives 2 and comes here. Each full round
            // adds one time to each side.
            if ((round + turn) % 2 == 0) {
                // The time of a failed call is still added, but ok then ends both loops and main
                // exits before any median is taken.
                const Times t = timed([] { return threePlainQueries(); }, &ok);
                refWall.push_back(t.wallMs);
                refCpu.push_back(t.cpuMs);
            } else {
                const Times t = timed([&err] { return buildPayload(&err); }, &ok);
                oursWall.push_back(t.wallMs);
                oursCpu.push_back(t.cpuMs);
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "run failed: %s\n", qPrintable(err));
        return 1;
    }
    // The ratio divides the reference by ours, so 3 ms against 6 ms prints 0.50. The printing
    // below falls back to 0 when our time is 0, to avoid the division.
    const double ours = median(oursWall), reference = median(refWall);
    const double oursC = median(oursCpu), referenceC = median(refCpu);
    std::printf("%d files, %d policies, median of %d rounds: payload %.2f ms, three plain queries %.2f ms, "
                "ratio = %.2f (target >= 0.3)\n",
                kFiles, kPolicies, rounds, ours, reference, ours > 0 ? reference / ours : 0.0);
    std::printf("in thread CPU time: payload %.2f ms, three plain queries %.2f ms, ratio %.2f\n", oursC, referenceC,
                oursC > 0 ? referenceC / oursC : 0.0);
    g_db.reset();
    return 0;
}
