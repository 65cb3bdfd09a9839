// Delivery cloning through the task service (no HTTP): one request clones a finished source task of 50 encrypted
// files with two outbound policies to 20 local recipients. The reference writes the same task, recipient,
// visibility, file, policy and crypto rows with statements prepared once, in one BEGIN IMMEDIATE, on the same
// database in the same run. Prints reference time / service time (target >= 0.3).
//
// The source's stored files are sparse files of 64 MiB each; the program also counts the bytes the process reads
// during a request (rchar of /proc/self/io) and fails when they reach the size of one stored file: the clone must
// not read stored content.
//
// A request may leave the checkpoint of the database log to the background flusher. The program waits for the
// flusher after the service's rounds and counts the processor time of that wait to the service, so that work is
// neither lost from the service's figure nor run during the reference's rounds.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_log_sync.h"
#include "approval/vyrn_approval_gate_service.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{

// Must not exceed kRecipients: main rotates the recipient list by the round number, and after 20
// rounds the first order would come back.
constexpr int kRounds = 3;
constexpr int kFiles = 50;
constexpr int kRecipients = 20;
// Used three ways: as the size in the source's rows, as the length of each file on disk and as the
// limit for the bytes read during a request.
constexpr qint64 kStoredSize = 64LL * 1024 * 1024;
// One digest serves every file, in the send request and as sha256_server. Nothing here makes the
// stored files match it.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Binds the values in placeholder order. With out given, it takes the first column of the first
// row, or the last insert id when the statement returns no row; that serves SELECT and INSERT
// alike, but a SELECT used this way must match a row.
bool run(QSqlDatabase db, const QString& sql, const QVariantList& binds = {}, qint64* out = nullptr)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    if (out)
        *out = q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
    return true;
}

// rchar counts the bytes that read calls have returned to the process, including those served from
// the page cache, so a stored file read from memory shows up too. A line "rchar: 4096" gives 4096;
// -1 means that the file or the line was not there.
qint64 readChars()
{
    QFile f(QStringLiteral("/proc/self/io"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines)
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// Covers all threads of the process, which is how the work of the background flusher gets into the
// figure.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Filled once by prepare and only read afterwards. The source task is held under both keys: the
// service request names it by sourceTaskId, while the reference finds its file rows by sourcePk.
struct Setup {
    VyrnConfig config;
    AuthUser sender;
    QStringList recipients;
    QString sourceTaskId;
    qint64 sourcePk = 0;
};

// Works on a database handle of its own that is gone when it returns; main opens another one on
// the same configuration. False means the set-up is incomplete and nothing may be measured.
bool prepare(const QString& dir, Setup* s)
{
    benchDatabaseConfig(&s->config, dir, QStringLiteral("single"));
    // A 64 MiB file makes 16 chunks of 4 MiB. That is the chunk_cnt given to the source's files
    // below, and the 16 set bits of X'FFFF' in the reference's bitmap.
    s->config.transfer.chunkSize = 4 * 1024 * 1024;
    VyrnDb handle(s->config);
    if (!benchInitFreshSchema(handle))
        return false;
    QSqlDatabase c = handle.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 tenant = 0;
    if (!run(c,
             QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                            "VALUES('corp-bench','Bench',0,?,?)"),
             {now, now}, &tenant))
        return false;
    // Returns the id of the new user, or 0 when the insert fails.
    auto user = [&](const QString& name) {
        qint64 id = 0;
        run(c,
            QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                           "updated_at) VALUES('corp-bench',?,?,'user',0,?,?)"),
            {tenant, name, now, now}, &id);
        return id;
    };
    // Inserted before the source is sent, because that send is submitted for approval: one level,
    // decided by the admin role.
    run(c,
        QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                       "scenario_key, levels_json, updated_at) VALUES('corp-bench',?,'default','enterprise',"
                       "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',?)"),
        {tenant, now});
    s->sender.userId = user(QStringLiteral("alice"));
    s->sender.tenantId = tenant;
    s->sender.corpId = QStringLiteral("corp-bench");
    s->sender.username = QStringLiteral("alice");
    s->sender.role = QStringLiteral("user");
    // Must stay the user added right after alice: cloneReference takes the sender's id plus one as
    // the receiver's id. He is also the source's only recipient.
    user(QStringLiteral("bob"));
    for (int i = 0; i < kRecipients; ++i) {
        // Two digits with a leading zero: user00 to user19.
        s->recipients << QStringLiteral("user%1").arg(i, 2, 10, QLatin1Char('0'));
        user(s->recipients.last());
    }

    // The source: sent through the service, then finished by hand with its encrypted files stored sparse.
    QJsonArray files;
    // The request declares 1000 bytes for each file; the updates further down raise the rows to
    // the size of the stored files.
    for (int i = 0; i < kFiles; ++i)
        files.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("file-%1.bin").arg(i)},
                                 {QStringLiteral("size"), 1000},
                                 {QStringLiteral("sha256"), kSha}});
    const QJsonObject body{{QStringLiteral("recipients"), QJsonArray{QStringLiteral("bob")}},
                           {QStringLiteral("subject"), QStringLiteral("bench")},
                           {QStringLiteral("fileList"), QJsonObject{{QStringLiteral("fileCnt"), kFiles},
                                                                    {QStringLiteral("totalSize"), kFiles * 1000},
                                                                    {QStringLiteral("fileList"), files}}}};
    VyrnTaskService service(s->config, c);
    QString err;
    int status = 0;
    s->sourceTaskId = service.sendAdd(s->sender, body, &err, &status).value(QStringLiteral("taskId")).toString();
    if (s->sourceTaskId.isEmpty()) {
        std::printf("source creation failed: %s\n", qPrintable(err));
        return false;
    }
    // The order matters: the first statement fetches the source's row id, and the later ones bind
    // it. They then mark the task finished and approved with a total of 50 x 64 MiB =
    // 3,355,443,200 bytes, complete its files with 16 of 16 chunks, and give each file a crypto
    // row. The || chain stops at the first failure.
    if (!run(c, QStringLiteral("SELECT id FROM task WHERE task_id=?"), {s->sourceTaskId}, &s->sourcePk) ||
        !run(c, QStringLiteral("UPDATE task SET status='F', approval_status='approved', total_size=? WHERE id=?"),
             {kStoredSize * kFiles, s->sourcePk}) ||
        !run(c,
             QStringLiteral("UPDATE task_file SET status='F', size=?, chunk_cnt=16, chunk_fin_cnt=16, "
                            "sha256_server=? WHERE task_pk=?"),
             {kStoredSize, kSha, s->sourcePk}) ||
        !run(c,
             QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, mode, algorithm, frame_size, "
                            "cipher_rel_path, plain_sha256, wrap_iv, wrapped_key, created_at, updated_at) "
                            "SELECT id, 'yvok', 'frame', 'AES-256-GCM', 65536, 'rel', sha256_server, X'01', "
                            "X'02', 1, 1 FROM task_file WHERE task_pk=?"),
             {s->sourcePk}) ||
        // No scan records here: the frozen plans skip the virus stage, and the clones inherit that.
        !run(c,
             QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='virus' AND "
                            "plan_pk IN (SELECT id FROM file_security_processing_plan WHERE task_pk=?)"),
             {s->sourcePk}))
        return false;
    // Both policies belong to the task as a whole, so each clone must get two policy rows of its
    // own.
    for (const char* policy : {"FOPbench1", "FOPbench2"})
        if (!run(c,
                 QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                "permission_mode, extract_code_hash, created_at, updated_at) "
                                "VALUES('corp-bench',?,?,?,'download',X'0A0B',1,1)"),
                 {tenant, QString::fromLatin1(policy), s->sourceTaskId}))
            return false;
    QSqlQuery ids(c);
    ids.prepare(QStringLiteral("SELECT file_id FROM task_file WHERE task_pk=?"));
    ids.addBindValue(s->sourcePk);
    ids.exec();
    // The files go where taskCipherPath places them for this task. Extending an empty file writes
    // no data, so 50 files of 64 MiB take hardly any disk space where sparse files are supported,
    // yet reading one would still add its full 64 MiB to rchar.
    while (ids.next()) {
        const QString path =
            taskCipherPath(s->config, s->config.nodeId, tenantKey(tenant), s->sourceTaskId, ids.value(0).toString());
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(kStoredSize)) {
            std::printf("cannot make %s\n", qPrintable(path));
            return false;
        }
    }
    return true;
}

// The same rows for one request, written directly.
bool cloneReference(QSqlDatabase c, const Setup& s, const QStringList& recipients)
{
    QSqlQuery seqInit(c), seqUpdate(c), seqRead(c), task(c), visibility(c), recipient(c), files(c), file(c), crypto(c),
        policies(c), policy(c);
    seqInit.prepare(QStringLiteral("INSERT OR IGNORE INTO task_display_seq(src_node, tenant_id, next_seq, updated_at) "
                                   "VALUES(?, ?, 1, strftime('%s','now'))"));
    seqUpdate.prepare(QStringLiteral("UPDATE task_display_seq SET next_seq=next_seq+1, updated_at=strftime('%s','now') "
                                     "WHERE src_node=? AND tenant_id=?"));
    // Read after the update has advanced the counter: a new row starts at 1, becomes 2, and the
    // number handed out is 1.
    seqRead.prepare(QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"));
    task.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, creator_user_id, "
        "src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, "
        "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
        "retention_snapshot_at, account_quota_reservation_id, approval_status, approval_level, approval_payload_json, "
        "filing_id, activated_at, created_at, updated_at, finished_at) "
        "VALUES(?,?,?,?,?,?,?,?,'alice',?,'user',?,'bench','U','F',?,?,1,7,7,7,?,'AQR','approved',NULL,'{}',NULL,?,?,?,"
        "?)"));
    visibility.prepare(QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, "
                                      "visible, created_at, updated_at) VALUES(?,?,?,?,?,1,?,?) "
                                      "ON CONFLICT(task_pk, user_id, side) DO NOTHING"));
    recipient.prepare(QStringLiteral(
        "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, dst_address, "
        "display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, first_downloadable_at, "
        "file_expires_at, created_at) VALUES(?,?,?,?,?,?,'user',?,?,'','','snapshot',0,?,?,?)"));
    files.prepare(QStringLiteral("SELECT id, file_id, name, size, sha256_server, chunk_size, chunk_cnt, "
                                 "content_object_id FROM task_file WHERE task_pk=? ORDER BY id"));
    file.prepare(QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, chunk_fin_cnt, "
        "chunk_bitmap, content_object_id, retention_snapshot_at, first_downloadable_at, expires_at, stage, status, "
        "created_at, updated_at, finished_at) VALUES(?,?,?,?,?,?,?,?,X'FFFF',?,?,?,?,'U','F',?,?,?)"));
    crypto.prepare(QStringLiteral(
        "INSERT INTO task_file_crypto(file_pk, provider, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
        "wrap_iv, wrapped_key, created_at, updated_at) SELECT ?, provider, mode, algorithm, frame_size, "
        "cipher_rel_path, plain_sha256, wrap_iv, wrapped_key, ?, ? FROM task_file_crypto WHERE file_pk=?"));
    policies.prepare(QStringLiteral("SELECT permission_mode, extract_code_hash FROM file_outbound_policy "
                                    "WHERE tenant_id=? AND task_id=? ORDER BY id"));
    policy.prepare(QStringLiteral(
        "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
        "extract_code_hash, created_at, updated_at) VALUES(?,?,?,?,'',?,?,?,?)"));
    QString err;
    // Takes the write lock at the start, so no other connection can change the source rows or draw
    // a display number until the commit.
    if (!beginImmediateTransaction(c, &err, QStringLiteral("b"), 3))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Seven days, 604800 seconds, the same as the completed_file_days written into the task row.
    const qint64 expiry = now + 7 * 86400;
    const QString node = s.config.nodeId;
    const qint64 tenant = s.sender.tenantId;
    const QString corp = s.sender.corpId;
    struct SourceFile {
        qint64 id;
        QVariantList values;
    };
    // The source is read once and kept in memory, since all 20 recipients get the same files. The
    // id is held apart from the values because it is not copied: it finds the source's crypto row.
    QList<SourceFile> sourceFiles;
    files.addBindValue(s.sourcePk);
    files.exec();
    // The values follow the column order of the task_file insert. Column 6, chunk_cnt, appears
    // twice on purpose: the second fills chunk_fin_cnt, so the clone counts as completely
    // uploaded. The file_id and the content object stay those of the source.
    while (files.next())
        sourceFiles.append({files.value(0).toLongLong(),
                            {files.value(1), files.value(2), files.value(3), files.value(4), files.value(5),
                             files.value(6), files.value(6), files.value(7)}});
    QList<QVariantList> sourcePolicies;
    policies.addBindValue(tenant);
    policies.addBindValue(s.sourceTaskId);
    policies.exec();
    while (policies.next())
        sourcePolicies.append({policies.value(0), policies.value(1)});
    bool ok = true;
    // Each exec lets the next addBindValue start at the first placeholder again, so the values
    // must be added in column order. Failures collect in ok and are judged once, after the loop.
    for (const QString& name : recipients) {
        // The insert makes the counter row if there is none and is ignored otherwise; the update
        // then always has a row to advance.
        for (QSqlQuery* q : {&seqInit, &seqUpdate}) {
            q->addBindValue(node);
            q->addBindValue(tenant);
            ok &= q->exec();
        }
        seqRead.addBindValue(node);
        seqRead.addBindValue(tenant);
        ok &= seqRead.exec();
        const qint64 number = seqRead.next() ? seqRead.value(0).toLongLong() : 0;
        // Ends the read before the statement is bound again for the next recipient, and leaves no
        // open cursor at the commit.
        seqRead.finish();
        // A new id for each task lets every round clone the same source to the same recipients
        // without a clash.
        const QString taskId = newTimeOrderedId();
        const QString address = name + QStringLiteral("@") + node;
        for (const QVariant& v :
             QVariantList{node, node, node, corp, tenant, taskId, sixDigitId(number), s.sender.userId, name, address,
                          kFiles, kStoredSize * kFiles, now, now, now, now, now})
            task.addBindValue(v);
        ok &= task.exec();
        const qint64 taskPk = task.lastInsertId().toLongLong();
        // Two rows for each task, one per side. The receiver is always bob's id, which is the
        // sender's plus one; the rows cannot collide, because the conflict key includes the new
        // task's row id.
        for (const auto& [userId, side] : {std::pair<qint64, const char*>{s.sender.userId, "sender"},
                                           std::pair<qint64, const char*>{s.sender.userId + 1, "receiver"}}) {
            for (const QVariant& v : QVariantList{corp, tenant, taskPk, userId, QString::fromLatin1(side), now, now})
                visibility.addBindValue(v);
            ok &= visibility.exec();
        }
        // The address, such as user00@ and the node name, is bound twice: as dst_address and as
        // display_text.
        for (const QVariant& v :
             QVariantList{taskPk, corp, tenant, taskId, name, node, address, address, now, expiry, now})
            recipient.addBindValue(v);
        ok &= recipient.exec();
        for (const SourceFile& f : sourceFiles) {
            file.addBindValue(taskPk);
            for (const QVariant& v : f.values)
                file.addBindValue(v);
            // In column order: retention snapshot and first download now, expiry in seven days,
            // then created, updated and finished now.
            for (const QVariant& v : QVariantList{now, now, expiry, now, now, now})
                file.addBindValue(v);
            ok &= file.exec();
            const qint64 filePk = file.lastInsertId().toLongLong();
            // The new file's id comes first and the source file's id last, for the WHERE. The row
            // takes over the source's cipher path and wrapped key, so the clone points at the
            // stored file and no content has to be copied.
            for (const QVariant& v : QVariantList{filePk, now, now, f.id})
                crypto.addBindValue(v);
            ok &= crypto.exec();
        }
        for (const QVariantList& p : sourcePolicies) {
            // Policy ids are drawn anew for each clone; only the permission mode and the extract
            // code hash come from the source.
            for (const QVariant& v : QVariantList{corp, tenant, QStringLiteral("FOP") + newTimeOrderedId(), taskId,
                                                  p.at(0), p.at(1), now, now})
                policy.addBindValue(v);
            ok &= policy.exec();
        }
    }
    // A failed statement undoes the whole request, so no partly written set of clones stays in the
    // database.
    if (!ok) {
        std::printf("reference failed: %s\n", qPrintable(task.lastError().text()));
        c.rollback();
        return false;
    }
    return c.commit();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The source send is submitted for approval as on the server, which installs the approval service at start-up.
    installApprovalGate(&openApprovalServiceGate);
    QTemporaryDir dir;
    Setup s;
    if (!dir.isValid() || !prepare(dir.path(), &s))
        return 1;
    // The measuring connection, used by the service and the reference alike, so both work with the
    // same cache setting.
    VyrnDb handle(s.config);
    QString err;
    if (!handle.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = handle.database();
    // rchar also counts the database pages SQLite reads back through its page cache (about 1.6 GB per request at the
    // default 2 MB, a request writes several thousand rows); a larger cache keeps those out of the count, so what is
    // left shows whether stored content was read.
    QSqlQuery(c).exec(QStringLiteral("PRAGMA cache_size=-65536"));

    double serviceSeconds = 0;
    double serviceCpu = 0;
    double drainSeconds = 0;
    // The largest value of all rounds, so that a single round reading stored content is enough to
    // fail the run.
    qint64 maxRead = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Another order of the same recipients is another request (another digest), so every round clones anew.
        QStringList order = s.recipients;
        // Round 0 keeps the order; round 1 begins with user01 and ends with user00.
        std::rotate(order.begin(), order.begin() + round, order.end());
        QJsonArray recipients;
        for (const QString& r : order)
            recipients.append(r);
        const QJsonObject body{{QStringLiteral("sourceTaskId"), s.sourceTaskId},
                               {QStringLiteral("recipients"), recipients}};
        // Made outside the timed part, like the request body; only the call itself is measured.
        VyrnTaskService service(s.config, c);
        int status = 0;
        // The counter is read before the clocks start and again after they stop, so reading /proc
        // is not charged to the service.
        const qint64 readBefore = readChars();
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const QJsonObject reply = service.sendCloneDeliveries(s.sender, body, &err, &status);
        serviceSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        serviceCpu += cpuSeconds() - cpuStart;
        maxRead = std::max(maxRead, readChars() - readBefore);
        // Fewer than 20 deliveries would mean less work than the reference does, and the ratio
        // would no longer compare like with like.
        if (reply.value(QStringLiteral("deliveryCount")).toInt() != kRecipients) {
            std::printf("clone failed: %d %s\n", status, qPrintable(err));
            return 1;
        }
    }

    // A request may leave the checkpoint of its log to the background flusher: its processor time belongs to the
    // service, and it must not run into the reference's rounds.
    {
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        vyrnWaitForLogSyncs();
        // The wall time of the wait is printed separately and stays out of the wall-clock ratio;
        // only its processor time joins the service's figure.
        drainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        serviceCpu += cpuSeconds() - cpuStart;
    }

    double referenceSeconds = 0;
    double referenceCpu = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // The list needs no rotation here: the reference does not look for repeated requests and
        // draws new task ids each time.
        if (!cloneReference(c, s, s.recipients))
            return 1;
        referenceSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        referenceCpu += cpuSeconds() - cpuStart;
    }

    std::printf("clone of %d files to %d recipients: service %.1f ms, reference %.1f ms per request\n", kFiles,
                kRecipients, serviceSeconds * 1000 / kRounds, referenceSeconds * 1000 / kRounds);
    // Both sums cover the same number of rounds, so their ratio is also that of one request: 35 ms
    // against 100 ms gives 0.35, which meets the target.
    std::printf("ratio reference/service: %.2f (target >= 0.3)\n", referenceSeconds / serviceSeconds);
    // On a loaded host the wall-clock ratio follows the load; the processor time of the two sides varies less.
    std::printf("in CPU time: service %.1f ms, reference %.1f ms per request, ratio %.2f\n",
                serviceCpu * 1000 / kRounds, referenceCpu * 1000 / kRounds, referenceCpu / serviceCpu);
    std::printf("wait for background log work after the requests: %.1f ms\n", drainSeconds * 1000);
    std::printf("bytes read during one request: %lld (stored file %lld)\n", static_cast<long long>(maxRead),
                static_cast<long long>(kStoredSize));
    // The limit is one stored file, 67,108,864 bytes. Reaching it fails the program, whereas a
    // missed speed target is only printed.
    if (maxRead >= kStoredSize) {
        std::printf("FAIL: the clone read stored content\n");
        return 1;
    }
    return 0;
}
