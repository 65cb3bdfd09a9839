// Contention test: the real server behind the real front proxy, many clients sending small files at once beside an
// administrator who keeps exporting and cleaning up, and afterwards every answer compared with the database.
//
// Each client loops the upload road of one file (create, manifest batch, chunk PUT through nginx, acknowledgement,
// manifest commit) until the time is up; the administrator loops the audit export, the directory export and a
// content clean-up (dry run, then execute). An answer disagrees when the database afterwards says the opposite:
// a refused create whose task exists, a refused acknowledgement whose chunk is verified, a refused commit whose
// manifest is committed, or a success whose row is not there. Storage admission is on with a tenant quota far
// above what the run stores: a create refused while the tenant's stored bytes are under its quota is a fault too
// (room held by sends in flight must not turn small sends away). It also counts every answer that carries SQLite's
// "database is locked", and shows for each step the requests that got no answer at all and the slowest answer
// (figures of this run, not checked). The program exits 1 when any answer disagrees or is locked, when a create was
// refused with room left in the quota (or nothing was committed at all), 77 when nginx is not installed, 0 otherwise.
//
//   contention_test [--seconds N] [--clients N] [--senders N] [--max-files N] [--quota-mib N]
//
// With ZULVAS_CONTENTION_SERVER_LOG=<file> the server's standard error is written there once it has stopped.
//
// Defaults: 4 s, 64 clients, 16 senders, at most 400 files per client, a quota of 1024 MiB. Loopback only.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "upload/vyrn_upload_hash.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kFileSize = 64 * 1024;
const std::string kOut = "/api/v2/transfers/outbound-transfers/";
// The clean-up's execute asks for this word, as an operator types it.
const char kCleanupConfirmation[] = "XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS";

struct Options {
    int seconds = 4;
    int clients = 64;
    int senders = 16;
    int maxFiles = 400;
    int quotaMiB = 1024;
};

// One answer as the client saw it.
struct Answer {
    std::string step;  // create, batch, put, ack, commit; audit_export, directory_export, cleanup_dry_run, ...
    int status = 0;
    std::string body;
    std::string subject;  // the create's subject: unique per file
    std::string taskId;
    std::string fileId;
    std::string extra;  // the administrator's job or plan id
    qint64 ms = 0;      // how long the answer took
};

// How long the calling thread's last request took, from its connect to its answer (or the read's time-out).
thread_local qint64 t_lastCallMs = 0;

class CallTimer
{
  public:
    CallTimer() : start_(std::chrono::steady_clock::now()) {}
    ~CallTimer()
    {
        t_lastCallMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                           .count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

bool isLocked(const std::string& body)
{
    std::string lower = body;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("database is locked") != std::string::npos || lower.find("sqlite_busy") != std::string::npos ||
           lower.find("database table is locked") != std::string::npos;
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Recorder
{
  public:
    // Records the answer of the calling thread's last request.
    void add(Answer a)
    {
        a.ms = t_lastCallMs;
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(std::move(a));
    }
    std::vector<Answer> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(answers_);
    }

  private:
    std::mutex mutex_;
    std::vector<Answer> answers_;
};

struct Stack {
    zulvas_test::ServerProcess server;
    zulvas_test::NginxProcess nginx;
    QString dbPath;
    QString corpId;
    std::vector<QString> senderTokens;
    QString adminToken;
};

httptest::ApiReply api(const Stack& stack, const std::string& method, const std::string& path,
                       const QJsonObject& body, const QString& token)
{
    const std::string text = body.isEmpty() && method == "GET"
                                 ? std::string()
                                 : QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    const CallTimer timer;
    return httptest::apiCall(stack.server.port(), method, path, text, token);
}

// The chunk names the send's storage reservation, as every client does once the create granted one.
httptest::Response putChunk(const Stack& stack, const std::string& target, const QString& token,
                            const std::string& reservation, const QByteArray& bytes)
{
    const CallTimer timer;
    httptest::Client c;
    const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\nAuthorization: Bearer " +
                             token.toStdString() + "\r\nX-Vyr-Storage-Reservation: " + reservation +
                             "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    if (!c.connect("127.0.0.1", stack.nginx.port()) || !c.send(head + bytes.toStdString()))
        return {};
    const auto r = c.read();
    return r ? *r : httptest::Response{};
}

// One file through the road; stops at the first refusal (what the client would then do is not under test).
void sendOneFile(const Stack& stack, int client, int index, const QString& token, Recorder& recorder)
{
    const QByteArray content = zulvas_test::patternBytes(kFileSize, client * 100003 + index);
    const std::string subject = "contention-" + std::to_string(client) + "-" + std::to_string(index);
    Answer a;
    a.subject = subject;

    const QJsonObject create{
        {"recipients", QJsonArray{"bob"}},
        {"dst", "bob"},
        {"subject", QString::fromStdString(subject)},
        {"fileList", QJsonObject{{"fileCnt", 1},
                                 {"totalSize", kFileSize},
                                 {"fileList", QJsonArray{QJsonObject{{"name", "load.bin"},
                                                                     {"size", kFileSize},
                                                                     {"hashScheme", "chunk-merkle-v1"}}}}}}};
    httptest::ApiReply r = api(stack, "POST", kOut + "create", create, token);
    a.step = "create";
    a.status = r.status;
    a.body = r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    a.taskId = data.value("taskId").toString().toStdString();
    a.fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
    recorder.add(a);
    if (r.status != 200 || a.taskId.empty() || a.fileId.empty())
        return;
    const qint64 chunkSize = data.value("files").toArray().at(0).toObject().value("chunkSize").toInteger();
    const std::string reservation =
        data.value("storageReservation").toObject().value("reservationId").toString().toStdString();
    if (chunkSize < kFileSize)
        return;  // the road below sends one chunk
    const QString taskId = QString::fromStdString(a.taskId);
    const QString fileId = QString::fromStdString(a.fileId);
    const QString digest = sha256Hex(content);

    r = api(stack, "POST", kOut + "chunk-manifest/batch",
            {{"taskId", taskId},
             {"fileId", fileId},
             {"chunks", QJsonArray{QJsonObject{{"chunkIdx", 0}, {"chunkLength", kFileSize}, {"chunkSha256", digest}}}}},
            token);
    a.step = "batch";
    a.status = r.status;
    a.body = r.raw;
    recorder.add(a);
    if (r.status != 200)
        return;

    const httptest::Response put = putChunk(
        stack, "/file-channel/v1/task-upload/" + stack.corpId.toStdString() + "/" + a.taskId + "/" + a.fileId + "/chunk/000000",
        token, reservation, content);
    a.step = "put";
    a.status = put.status;
    a.body = put.header("X-Vyr-Error") + " " + put.body;
    recorder.add(a);
    if (put.status != 201 && put.status != 204)
        return;

    r = api(stack, "POST", kOut + "acknowledge",
            {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", 0}, {"chunkLength", kFileSize}, {"chunkSha256", digest}},
            token);
    a.step = "ack";
    a.status = r.status;
    a.body = r.raw;
    recorder.add(a);
    if (r.status != 200)
        return;

    QString rootErr;
    const QString root = uploadMerkleRoot(
        kFileSize, chunkSize,
        {UploadMerkleChunk{0, kFileSize, QCryptographicHash::hash(content, QCryptographicHash::Sha256)}}, &rootErr);
    r = api(stack, "POST", kOut + "chunk-manifest/commit",
            {{"taskId", taskId}, {"fileId", fileId}, {"manifestLeafCount", 1}, {"merkleRoot", root}}, token);
    a.step = "commit";
    a.status = r.status;
    a.body = r.raw;
    recorder.add(a);
}

void administer(const Stack& stack, Recorder& recorder, Clock::time_point deadline)
{
    const QString& token = stack.adminToken;
    while (Clock::now() < deadline) {
        Answer a;
        httptest::ApiReply r =
            api(stack, "GET", "/api/v2/audit-reporting/export-jobs/export-audit-export?kw=", {}, token);
        a.step = "audit_export";
        a.status = r.status;
        a.body = r.raw;
        a.extra = r.body.value("data").toObject().value("jobId").toString().toStdString();
        recorder.add(a);

        r = api(stack, "POST", "/api/v2/contacts-groups/directory-import-export/export", QJsonObject{}, token);
        a = Answer{};
        a.step = "directory_export";
        a.status = r.status;
        a.body = r.raw.substr(0, 400);
        recorder.add(a);

        r = api(stack, "POST", "/api/v2/files/content-cleanup/dry-run", QJsonObject{}, token);
        a = Answer{};
        a.step = "cleanup_dry_run";
        a.status = r.status;
        a.body = r.raw;
        const QJsonValue planId = r.body.value("data").toObject().value("planId");
        a.extra = planId.toString().toStdString();
        recorder.add(a);
        if (r.status != 200 || a.extra.empty())
            continue;
        r = api(stack, "POST", "/api/v2/files/content-cleanup/execute",
                {{"confirmation", kCleanupConfirmation}, {"planId", planId}}, token);
        a.step = "cleanup_execute";
        a.status = r.status;
        a.body = r.raw;
        recorder.add(a);
    }
}

// A create refused while the tenant's stored bytes (files, kept copies, attachments: not the room held by sends in
// flight) left room for the send in its quota. The refusal of the quota carries those figures; any other refusal of a
// create has nothing that could excuse it in this run, whose quota is far above what it stores.
bool refusedWithRoomLeft(const Answer& a)
{
    if (a.step != "create" || (a.status >= 200 && a.status < 300))
        return false;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
    if (body.value("code").toString() != QLatin1String("tenant_quota_exceeded"))
        return true;
    const qint64 quota = body.value("quotaBytes").toInteger();
    const qint64 stored = body.value("storedBytes").toInteger();
    return stored + body.value("requiredBytes").toInteger() <= quota;
}

// What the database says about one answer; empty when it agrees.
std::string disagreement(zulvas_test::TestSql& sql, const Answer& a)
{
    const bool ok = a.status >= 200 && a.status < 300;
    if (a.step == "create") {
        const qint64 tasks =
            sql.exec(QStringLiteral("SELECT COUNT(*) FROM task WHERE subject=?"), {QString::fromStdString(a.subject)})
                .toLongLong();
        if (ok && tasks != 1)
            return "created task not in the database";
        if (!ok && tasks != 0)
            return "refused create left a task";
        return {};
    }
    if (a.step == "batch" || a.step == "ack" || a.step == "commit") {
        const QString where = QStringLiteral(" FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? AND "
                                             "f.file_id=?");
        const QVariantList key{QString::fromStdString(a.taskId), QString::fromStdString(a.fileId)};
        if (a.step == "batch") {
            const qint64 leaves =
                sql.exec(QStringLiteral("SELECT COUNT(*) FROM task_file_chunk_hash h WHERE h.file_pk=(SELECT f.id") +
                             where + QStringLiteral(")"),
                         key)
                    .toLongLong();
            if (ok != (leaves == 1))
                return ok ? "accepted batch left no leaf" : "refused batch left its leaf";
            return {};
        }
        if (a.step == "ack") {
            const QString verified =
                sql.exec(QStringLiteral("SELECT COALESCE(h.verified_sha256,'') FROM task_file_chunk_hash h WHERE "
                                        "h.chunk_idx=0 AND h.file_pk=(SELECT f.id") +
                             where + QStringLiteral(")"),
                         key)
                    .toString();
            if (ok != !verified.isEmpty())
                return ok ? "acknowledged chunk not verified" : "refused acknowledgement left the chunk verified";
            return {};
        }
        const QString state =
            sql.exec(QStringLiteral("SELECT f.manifest_state||'|'||f.status") + where, key).toString();
        const bool committed =
            state.startsWith(QLatin1String("committed|")) || state.startsWith(QLatin1String("verified|"));
        const bool waiting = state.endsWith(QLatin1String("|W")) || state.endsWith(QLatin1String("|U"));
        if (ok && (!committed || waiting))
            return "committed file is " + state.toStdString();
        if (!ok && committed)
            return "refused commit left the manifest " + state.toStdString();
        return {};
    }
    if (a.step == "audit_export" && ok) {
        const qint64 jobs =
            sql.exec(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_id=?"), {QString::fromStdString(a.extra)})
                .toLongLong();
        return jobs == 1 ? std::string() : "queued export job not in the database";
    }
    return {};
}

bool parseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int* target = arg == "--seconds"   ? &o->seconds
                      : arg == "--clients" ? &o->clients
                      : arg == "--senders" ? &o->senders
                      : arg == "--max-files" ? &o->maxFiles
                      : arg == "--quota-mib" ? &o->quotaMiB
                                           : nullptr;
        if (!target || i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--clients N] [--senders N] [--max-files N] [--quota-mib N]\n",
                         argv[0]);
            return false;
        }
        *target = std::atoi(argv[++i]);
    }
    // Bounded whatever is asked: at most ten minutes, 256 clients, 10 000 files each.
    o->seconds = qBound(1, o->seconds, 600);
    o->clients = qBound(1, o->clients, 256);
    o->senders = qBound(1, o->senders, o->clients);
    o->maxFiles = qBound(1, o->maxFiles, 10000);
    o->quotaMiB = qBound(1, o->quotaMiB, 1 << 20);
    return true;
}

bool setUp(Stack& stack, const Options& o, std::string* failure)
{
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(stack.server, [](QJsonObject& c) {
        zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kFileSize);
        // Admission as on a node: every send reserves its room. Small stop lines keep the run off the disk's own
        // free space, which the quota, not the volume, is meant to decide here.
        zulvas_test::setConfigValue(c, QStringLiteral("storage.admissionEnabled"), true);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.dataStopLineBytes"), 1);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.systemStopLineBytes"), 1);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    });
    if (!init.failure.empty()) {
        *failure = init.failure;
        return false;
    }
    stack.dbPath = init.dbPath;
    stack.corpId = init.corpId;
    {
        zulvas_test::TestSql conn(stack.dbPath);
        zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
        const qint64 tenant = seed.tenant(init.corpId);
        seed.exec(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=? WHERE tenant_id=?"),
                  {qint64(o.quotaMiB) * 1048576, tenant});
        seed.user(tenant, init.corpId, QStringLiteral("bob"));
        const qint64 admin = seed.user(tenant, init.corpId, QStringLiteral("operator"), QStringLiteral("admin"));
        stack.adminToken = seed.tenantSession(admin, tenant, init.corpId);
        seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                 "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                 "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                  {init.corpId, tenant});
        for (int s = 0; s < o.senders; ++s) {
            const qint64 user = seed.user(tenant, init.corpId, QStringLiteral("sender%1").arg(s, 2, 10, QLatin1Char('0')));
            stack.senderTokens.push_back(seed.tenantSession(user, tenant, init.corpId));
        }
        if (!seed.error().isEmpty()) {
            *failure = "seeding failed: " + seed.error().toStdString();
            return false;
        }
    }
    if (!zulvas_test::startListening(stack.server, init.configPath, failure))
        return false;
    zulvas_test::FrontProxySite site;
    site.listenPort = stack.nginx.port();
    site.serverPort = stack.server.port();
    site.dataRoot = stack.server.dataRoot();
    QString err;
    if (!stack.nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) {
        *failure = "nginx did not start: " + err.toStdString();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, &o))
        return 2;
    httptest::ensureQtApp();
    if (zulvas_test::nginxBinary().isEmpty()) {
        std::printf("SKIP: nginx is not installed\n");
        return 77;
    }
    Stack stack;
    std::string failure;
    if (!setUp(stack, o, &failure)) {
        std::fprintf(stderr, "set-up failed: %s\n", failure.c_str());
        return 1;
    }

    Recorder recorder;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    std::atomic<int> working{o.clients + 1};
    for (int c = 0; c < o.clients; ++c) {
        threads.emplace_back([&, c] {
            const QString token = stack.senderTokens[std::size_t(c % o.senders)];
            for (int i = 0; i < o.maxFiles && Clock::now() < deadline; ++i)
                sendOneFile(stack, c, i, token, recorder);
            --working;
        });
    }
    threads.emplace_back([&] {
        administer(stack, recorder, deadline);
        --working;
    });
    // The server's log goes into a pipe this thread reads: read it while the clients work.
    while (working.load() > 0)
        stack.server.readOutput(50);
    for (std::thread& t : threads)
        t.join();

    stack.nginx.stop();
    const zulvas_test::ProcessResult ended = stack.server.stop();
    if (const char* keep = std::getenv("ZULVAS_CONTENTION_SERVER_LOG")) {
        QFile log(QString::fromLocal8Bit(keep));
        if (log.open(QIODevice::WriteOnly))
            log.write(ended.err);
    }
    const std::vector<Answer> answers = recorder.take();

    struct Row {
        int answers = 0, success = 0, disagreeing = 0, locked = 0, unanswered = 0, roomLeft = 0;
        qint64 slowestMs = 0;
    };
    std::map<std::string, Row> rows;
    int disagreeing = 0, locked = 0, committed = 0, refusedWithRoom = 0;
    std::vector<std::string> examples;
    {
        zulvas_test::TestSql sql(stack.dbPath);
        for (const Answer& a : answers) {
            Row& row = rows[a.step];
            ++row.answers;
            const bool ok = a.status >= 200 && a.status < 300;
            row.success += ok;
            committed += a.step == "commit" && ok;
            const std::string wrong = disagreement(sql, a);
            const bool lockedAnswer = isLocked(a.body);
            const bool roomLeft = refusedWithRoomLeft(a);
            row.roomLeft += roomLeft;
            refusedWithRoom += roomLeft;
            row.disagreeing += !wrong.empty();
            row.locked += lockedAnswer;
            row.unanswered += a.status == 0;
            row.slowestMs = qMax(row.slowestMs, a.ms);
            disagreeing += !wrong.empty();
            locked += lockedAnswer;
            if ((!wrong.empty() || lockedAnswer || (!ok && a.status != 409)) && examples.size() < 20)
                examples.push_back(a.step + " " + a.taskId + "/" + a.fileId + " " + std::to_string(a.status) + " after " +
                                   std::to_string(a.ms) + " ms " +
                                   (wrong.empty() ? std::string() : "[" + wrong + "] ") + a.body.substr(0, 300));
        }
    }

    std::printf("contention: %d s, %d clients (%d senders), one %lld-byte file per round\n", o.seconds, o.clients,
                o.senders, static_cast<long long>(kFileSize));
    std::printf("%-18s %8s %8s %12s %8s %11s %12s %10s\n", "step", "answers", "2xx", "disagreeing", "locked",
                "unanswered", "slowest ms", "room left");
    int total = 0, unanswered = 0;
    for (const auto& [step, row] : rows) {
        std::printf("%-18s %8d %8d %12d %8d %11d %12lld %10d\n", step.c_str(), row.answers, row.success,
                    row.disagreeing, row.locked, row.unanswered, static_cast<long long>(row.slowestMs), row.roomLeft);
        total += row.answers;
        unanswered += row.unanswered;
    }
    std::printf("%-18s %8d %8s %12d %8d %11d %12s %10d\n", "all", total, "", disagreeing, locked, unanswered, "",
                refusedWithRoom);
    for (const std::string& e : examples)
        std::printf("  %s\n", e.c_str());
    if (ended.crashed)
        std::printf("the server ended by a signal\n");
    const bool passed = disagreeing == 0 && locked == 0 && refusedWithRoom == 0 && committed > 0 && !ended.crashed;
    std::printf("%s\n", passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
}
