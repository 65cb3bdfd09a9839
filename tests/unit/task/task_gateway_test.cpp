// The file-channel decision as the proxy's sub-request reaches it: the upload refusals in their order, the
// storage refusals with their headers, a renewal whose header survives a later refusal, the rate deferral, and
// the download refusals, the content lease with its time to live and release, the file name header and the
// extract grant that only a grant spends.
#include "task_ops_fixture.h"

#include "core/vyrn_common.h"
#include "core/vyrn_http_reply.h"
#include "policy/vyrn_file_policy.h"
#include "task/vyrn_file_channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <unistd.h>

namespace {

// The first exact match in list order wins. An absent header and one with an empty value both come
// back empty, so tests that care about presence compare headerNames instead.
QByteArray headerValue(const FileChannelAuthResult& r, const QByteArray& name)
{
    for (const auto& h : r.headers)
        if (h.first == name)
            return h.second;
    return {};
}
// Keeps the order and any duplicates, so a comparison with this list also fails when a header
// moves, repeats or turns up unexpectedly.
QList<QByteArray> headerNames(const FileChannelAuthResult& r)
{
    QList<QByteArray> out;
    for (const auto& h : r.headers)
        out << h.first;
    return out;
}

// Each test starts from one waiting task, T-G, with one file, F1, sent as alice and received by
// bob. Requests go through ask(), by way of put() and get(), so a test varies only the caller, the
// original method and URI, the proxy headers, the database rows and the hooks.
class FileChannelTest : public TaskOpsTest {
protected:
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        cfg.tenant.mode = QStringLiteral("single");
        taskPk = sendTask(QStringLiteral("T-G"), {{"status", "W"}, {"storage_reservation_id", "SR-T"}});
        // Ten bytes in chunks of four make three chunks of 4, 4 and 2 bytes. The index and length
        // checks below depend on these numbers: index 2 must carry 2 bytes, and index 3 is the
        // first one out of range.
        filePk = addFile(taskPk, {{"file_id", "F1"},
                                  {"name", "a b é.bin"},
                                  {"size", 10},
                                  {"chunk_size", 4},
                                  {"chunk_cnt", 3},
                                  {"hash_scheme", "chunk-merkle-v1"},
                                  {"manifest_state", "building"}});
    }
    void TearDown() override
    {
        // Both hooks are installed through free functions and outlive the fixture object, and
        // their lambdas often capture locals of the test body by reference. They are cleared
        // before the base tears down, so that no later call reaches a dead local or another test's
        // rule.
        setFileChannelTestHooks({});
        setShareDownloadRuleForTesting({});
        TaskOpsTest::TearDown();
    }
    // Builds the sub-request as the proxy sends it: the outer request is a GET on the auth path,
    // and the client's real method and URI travel in headers.
    FileChannelAuthResult ask(const AuthUser& who, const QString& method, const QString& uri,
                              const QMap<QByteArray, QByteArray>& extra = {})
    {
        VyrnHttpRequest r;
        r.path = QStringLiteral("/internal/nginx/v1/auth/file-channel");
        r.method = QStringLiteral("GET");
        // The proxy names its worker process, which owns the rate lease.
        r.headers.insert("X-Vyr-Rate-Limit-Owner-Pid", QByteArray::number(qint64(::getpid())));
        // The extra headers go in after the owner pid, so a test can replace the pid, but before
        // the two X-Original headers, which therefore keep the values of the method and uri
        // arguments.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            r.headers.insert(it.key(), it.value());
        r.headers.insert("X-Original-Method", method.toLatin1());
        r.headers.insert("X-Original-URI", uri.toUtf8());
        // A new service is made for each request from the current cfg, so a test can change the
        // tenant mode or storage admission between two calls and the next call sees it.
        return VyrnTaskService(cfg, conn()).probeDownloadReady(who, r);
    }
    // Uploads one chunk of F1. Nothing is sent about its length unless extra holds
    // X-Vyr-Content-Length, and an upload without that header is refused with 400.
    FileChannelAuthResult put(const AuthUser& who, int index, const QMap<QByteArray, QByteArray>& extra)
    {
        return ask(who, QStringLiteral("PUT"),
                   QStringLiteral("/file-channel/v1/task-upload/corp-lc/T-G/F1/chunk/%1").arg(chunkIndexName(index)),
                   extra);
    }
    FileChannelAuthResult get(const AuthUser& who, const QString& method = QStringLiteral("GET"),
                              const QMap<QByteArray, QByteArray>& extra = {})
    {
        return ask(who, method, QStringLiteral("/file-channel/v1/task-download/corp-lc/T-G/F1"), extra);
    }
    // A finished file with its final content on disk and its content object.
    void finish()
    {
        // The content has to lie at the path the service computes for node, tenant, task and file,
        // because a download of a finished row with no file behind it is refused. The ten bytes
        // written match the size in the file row. The function returns void because the ASSERT
        // macros leave it with a plain return.
        const QString path = taskFinalPath(cfg, "node-a", tenantKey(tenantId), "T-G", "F1");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        f.close();
        objectId = addContentObject();
        // Status and content object are set together: a download of a file that is not 'F' answers
        // file_not_ready, and one without a content object answers storage_metadata_unavailable.
        ASSERT_EQ(exec("UPDATE task_file SET status='F', content_object_id=? WHERE id=?", {objectId, filePk}),
                  QString());
        ASSERT_EQ(exec("UPDATE task SET status='F' WHERE id=?", {taskPk}), QString());
        // The clean scan the finalize would have recorded.
        ASSERT_EQ(exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                       "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                       "scan_started_at, scan_finished_at, updated_at) "
                       "VALUES('corp-lc', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)",
                       {tenantId, QString::number(filePk), taskPk, filePk}),
                  QString());
    }
    // Released leases stay in the table with their release reason, so the state filter is what
    // separates held leases from returned ones. Before finish() has run, objectId is 0 and no test
    // relies on this count.
    qint64 activeLeases()
    {
        return count("SELECT COUNT(*) FROM processing_lease WHERE content_object_id=? AND state='active'", {objectId});
    }

    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 objectId = 0;
};

// One row of the upload table. A row changes one thing against a valid upload by alice, so the
// expected code can be traced to that one condition.
struct UploadCase {
    const char* name;
    const char* method;
    int index;
    const char* contentLength;  // null: header absent
    // Holds at most one statement with a single placeholder. The task pk is bound to it even when
    // the statement changes task_file, which is why that row selects by task_pk.
    const char* setupSql;       // task pk bound
    bool asBob;
    int status;
    const char* code;
};

TEST_F(FileChannelTest, UploadRefusalsAndGrant)
{
    // In the row for the last chunk, index 2 leaves 10 - 2 * 4 = 2 bytes, so a length of 4 is
    // refused and the error names the 2 that was expected. The granted row sends the same index
    // with exactly that length.
    const std::vector<UploadCase> cases = {
        {"not a put", "POST", 0, "4", "", false, 403, "forbidden"},
        {"another node created the task", "PUT", 0, "4", "UPDATE task SET src_node='node-b' WHERE id=?", false, 404,
         "not_found"},
        {"neither creator nor admin", "PUT", 0, "4", "", true, 403, "forbidden"},
        {"cancelled task", "PUT", 0, "4", "UPDATE task SET cancelled_at=1 WHERE id=?", false, 409, "state_conflict"},
        {"finished file", "PUT", 0, "4", "UPDATE task_file SET status='F' WHERE task_pk=?", false, 409,
         "state_conflict"},
        {"index at the count", "PUT", 3, "2", "", false, 404, "not_found"},
        {"no content length", "PUT", 0, nullptr, "", false, 400, "content_length_required"},
        {"content length not a number", "PUT", 0, "4x", "", false, 403, "forbidden"},
        {"last chunk carries the rest", "PUT", 2, "4", "", false, 400,
         "chunk_length_mismatch:Content-Length must be 2"},
        {"granted", "PUT", 2, "2", "", false, 204, ""},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one task, so whatever an earlier row changed is undone first. Without
        // this the row that moves the task to node-b would make the rows after it answer 404.
        ASSERT_EQ(exec("UPDATE task SET src_node='node-a', cancelled_at=NULL WHERE id=?", {taskPk}), QString());
        ASSERT_EQ(exec("UPDATE task_file SET status='W' WHERE task_pk=?", {taskPk}), QString());
        // Tests the first character, so a row that brings no statement runs none.
        if (*c.setupSql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.setupSql), {taskPk}), QString());
        }
        QMap<QByteArray, QByteArray> extra;
        // A null pointer leaves the header out altogether. The difference matters: a missing
        // length answers 400 with its own code, while a malformed one such as "4x" answers 403.
        if (c.contentLength)
            extra.insert("X-Vyr-Content-Length", c.contentLength);
        const FileChannelAuthResult r =
            ask(c.asBob ? bob : alice, QString::fromLatin1(c.method),
                QStringLiteral("/file-channel/v1/task-upload/corp-lc/T-G/F1/chunk/%1").arg(chunkIndexName(c.index)),
                extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, QString::fromLatin1(c.code));
    }
    // The same bob was refused in the table as an ordinary user. With the admin role he passes,
    // though he did not create the task.
    const FileChannelAuthResult granted = put(caller(bobId, "bob", "admin"), 2, {{"X-Vyr-Content-Length", "2"}});
    EXPECT_EQ(granted.status, 204);
    // No byte rule applies: an unpaced lease of its own.
    EXPECT_EQ(headerNames(granted), (QList<QByteArray>{"X-Vyr-Rate-Limit-Lease", "X-Vyr-Rate-Limit-Bytes-Per-Second",
                                                        "X-Vyr-Upload-Rel"}));
    EXPECT_TRUE(headerValue(granted, "X-Vyr-Rate-Limit-Lease").startsWith("RL"));
    EXPECT_EQ(headerValue(granted, "X-Vyr-Rate-Limit-Bytes-Per-Second"), QByteArray("0"));
    // The path starts with node and tenant and ends in the chunk index padded to six digits, so
    // index 2 becomes 000002.
    EXPECT_EQ(headerValue(granted, "X-Vyr-Upload-Rel"),
              QStringLiteral("/task/node-a/tenant-%1/T-G/F1/chunk/000002").arg(tenantId).toUtf8());

    // A path of another corporation, or a caller of another one, is refused before any lookup.
    EXPECT_EQ(ask(alice, "PUT", "/file-channel/v1/task-upload/corp-x/T-G/F1/chunk/000000",
                  {{"X-Vyr-Content-Length", "4"}})
                  .status,
              403);
    // The reverse of the request before: here the path names corp-lc and it is the caller who
    // belongs elsewhere.
    AuthUser stranger = alice;
    stranger.corpId = QStringLiteral("corp-x");
    cfg.tenant.mode = QStringLiteral("multi");
    EXPECT_EQ(put(stranger, 0, {{"X-Vyr-Content-Length", "4"}}).status, 403);
}

TEST_F(FileChannelTest, AVerifiedChunkIsNeverWrittenAgain)
{
    // The row for chunk 0 carries a verified hash besides the client's one. Chunk 1 has no row, so
    // the same caller can still upload it further down.
    ASSERT_EQ(exec("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, verified_sha256, "
                   "verified_at, created_at, updated_at) VALUES(?,0,4,?,?,1,1,1)",
                   {filePk, QString(64, 'a'), QString(64, 'a')}),
              QString());
    int leases = 0;
    FileChannelTestHooks hooks;
    // Counts the attempts to open a rate lease and leaves the output arguments untouched.
    // Returning true alone is enough for the upload to be granted.
    hooks.openTransferLease = [&](const QString&, qint64, QString*, qint64*, QString*, qint64*, QString*) {
        ++leases;
        return true;
    };
    setFileChannelTestHooks(hooks);
    const FileChannelAuthResult r = put(alice, 0, {{"X-Vyr-Content-Length", "4"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error, QStringLiteral("chunk_already_verified"));
    // Zero shows that the refusal comes before a rate lease is opened, so a repeated chunk takes
    // up no transfer slot.
    EXPECT_EQ(leases, 0);
    EXPECT_EQ(put(alice, 1, {{"X-Vyr-Content-Length", "4"}}).status, 204);
    EXPECT_EQ(leases, 1);
}

TEST_F(FileChannelTest, StorageAdmissionRefusalsCarryTheirHeaders)
{
    cfg.storage.admissionEnabled = true;
    // With admission on, an upload that names no reservation is refused. The required bytes are 2,
    // the length of this chunk, not the 10 bytes of the file.
    FileChannelAuthResult r = put(alice, 2, {{"X-Vyr-Content-Length", "2"}});
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.error, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(r.headers, (QList<QPair<QByteArray, QByteArray>>{{"X-Vyr-Storage-Volume-Role", "data"},
                                                                {"X-Vyr-Storage-Required-Bytes", "2"},
                                                                {"X-Vyr-Storage-Available-Bytes", "0"},
                                                                {"X-Vyr-Storage-Retryable", "true"},
                                                                {"X-Vyr-Storage-Retry-After", "0"}}));

    // The reservation exists but its owner key is T-OTHER, while the URI names T-G. Repeating the
    // request cannot change that, hence Retryable is false.
    addStorageReservation(QStringLiteral("SR-OTHER"), {{"owner_key", "T-OTHER"}});
    r = put(alice, 2, {{"X-Vyr-Content-Length", "2"}, {"X-Vyr-Storage-Reservation", "SR-OTHER"}});
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.error, QStringLiteral("storage_reservation_owner_mismatch"));
    EXPECT_EQ(headerValue(r, "X-Vyr-Storage-Retryable"), QByteArray("false"));

    // The task's own reservation has lapsed: renewed, and its header stays ahead of a later rate deferral. The
    // renewal sizes the new reservation from the task's old rows; the reservation itself is granted by the stand-in
    // admission, which leaves the volumes of this machine out of the test.
    addStorageReservation(QStringLiteral("SR-T"), {{"owner_key", "T-G"}});
    // Installs the reserve hook for the rest of this scope. TearDown does not clear this hook, so
    // the object's destructor has to, and it also does so when a failed ASSERT leaves the test
    // early.
    struct Granting {
        explicit Granting(std::function<void(const QString&)> addRow)
        {
            // The hook keeps its own copy of addRow and calls it before returning, so the
            // reservation it reports also exists as a row owned by T-G. The counter gives
            // successive renewals different ids, as this test renews twice: SRV-RENEWED-1, then
            // SRV-RENEWED-2.
            VyrnStorageControlService::setReserveHookForTesting(
                [addRow, n = 0](qint64, const QString&, const QString&, const QString&, const QString&,
                                const QString&, const StorageRequirements&, qint64) mutable {
                    StorageReservationResult r;
                    r.reservationId = QStringLiteral("SRV-RENEWED-%1").arg(++n);
                    addRow(r.reservationId);
                    return r;
                });
        }
        ~Granting() { VyrnStorageControlService::setReserveHookForTesting({}); }
    } granting([this](const QString& id) { addStorageReservation(id, {{"owner_key", "T-G"}}); });
    FileChannelTestHooks hooks;
    QString validated;
    // A false result with the code storage_reservation_expired leads to a renewal instead of a
    // refusal. The captured id shows that the reservation from the request header is the one
    // validated.
    hooks.validateReservation = [&](const QString& id, StorageError* e) {
        validated = id;
        e->code = QStringLiteral("storage_reservation_expired");
        return false;
    };
    setFileChannelTestHooks(hooks);
    r = put(alice, 2, {{"X-Vyr-Content-Length", "2"}, {"X-Vyr-Storage-Reservation", "SR-T"}});
    EXPECT_EQ(validated, QStringLiteral("SR-T"));
    EXPECT_EQ(r.status, 204) << r.error.toStdString() << " " << headerValue(r, "X-Vyr-Storage-Volume-Role").toStdString();
    ASSERT_FALSE(r.headers.isEmpty());
    // The renewed id comes first because the renewal is done before the rate lease is asked for.
    // The next request relies on the same order.
    EXPECT_EQ(r.headers.first().first, QByteArray("X-Vyr-Storage-Reservation-Id"));
    EXPECT_TRUE(r.headers.first().second.startsWith("SR"));

    // Defers by returning false with a code, a wait in milliseconds and a reason. The reason
    // becomes a header of its own, and the wait appears in milliseconds in the error and in whole
    // seconds in Retry-After.
    hooks.openTransferLease = [](const QString&, qint64, QString*, qint64*, QString* e, qint64* wait, QString* why) {
        *e = QStringLiteral("policy_rate_limited");
        *wait = 1001;
        *why = QStringLiteral("administrator_schedule");
        return false;
    };
    setFileChannelTestHooks(hooks);
    r = put(alice, 2, {{"X-Vyr-Content-Length", "2"}, {"X-Vyr-Storage-Reservation", "SR-T"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.error, QStringLiteral("policy_rate_limited:1001"));
    // The client still learns the new reservation id although its upload was put off. Otherwise it
    // would come back with the old reservation and cause another renewal.
    EXPECT_EQ(headerNames(r), (QList<QByteArray>{"X-Vyr-Storage-Reservation-Id", "Retry-After",
                                                  "X-Vyr-Rate-Limit-Retry-After-Ms", "X-Vyr-Rate-Limit-Reason"}));
    EXPECT_EQ(headerValue(r, "Retry-After"), QByteArray("2"));
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Reason"), QByteArray("administrator_schedule"));

    // Not renewable: the validation's own refusal.
    hooks.validateReservation = [](const QString&, StorageError* e) {
        e->code = QStringLiteral("storage_volume_unavailable");
        e->volumeRole = QStringLiteral("data");
        return false;
    };
    // An empty function removes the deferral set above, which leaves the validation as the only
    // hook that can refuse this request.
    hooks.openTransferLease = {};
    setFileChannelTestHooks(hooks);
    r = put(alice, 2, {{"X-Vyr-Content-Length", "2"}, {"X-Vyr-Storage-Reservation", "SR-T"}});
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.error, QStringLiteral("storage_volume_unavailable"));
}

TEST_F(FileChannelTest, RateDeferralsRoundTheirWaitUp)
{
    // Retry-After is the wait in seconds rounded up, with a minimum of 1: 1000 ms gives 1, 1001
    // gives 2 and 2500 gives 3. The error keeps the milliseconds, also with a minimum of 1, so a
    // wait of 0 is reported as 1 in both places.
    const struct {
        qint64 waitMs;
        const char* retryAfter;
        const char* error;
    } table[] = {{0, "1", "policy_rate_limited:1"}, {1000, "1", "policy_rate_limited:1000"},
                 {1001, "2", "policy_rate_limited:1001"}, {2500, "3", "policy_rate_limited:2500"}};
    for (const auto& row : table) {
        FileChannelTestHooks hooks;
        // The lambda refers to the current row, so a new hook is installed on each pass before the
        // request is made.
        hooks.openTransferLease = [&](const QString&, qint64, QString*, qint64*, QString* e, qint64* wait, QString*) {
            *e = QStringLiteral("policy_rate_limited");
            *wait = row.waitMs;
            return false;
        };
        setFileChannelTestHooks(hooks);
        const FileChannelAuthResult r = put(alice, 0, {{"X-Vyr-Content-Length", "4"}});
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.error, QString::fromLatin1(row.error));
        EXPECT_EQ(headerValue(r, "Retry-After"), QByteArray(row.retryAfter)) << row.waitMs;
    }
    FileChannelTestHooks broken;
    // False with an empty code means that no decision could be made, as opposed to a deferral. The
    // reply is then a 500 and not a 429, so the client is not told to wait.
    broken.openTransferLease = [](const QString&, qint64, QString*, qint64*, QString* e, qint64*, QString*) {
        e->clear();
        return false;
    };
    setFileChannelTestHooks(broken);
    const FileChannelAuthResult r = put(alice, 0, {{"X-Vyr-Content-Length", "4"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.error, QStringLiteral("rate_limit_runtime_unavailable"));
}

// One row of the download table, again with a single departure from a download that would be
// granted.
struct DownloadCase {
    const char* name;
    const char* method;
    // The file pk is bound here, so statements that change the task find it through a subselect on
    // task_file.
    const char* setupSql;  // file pk bound
    bool asStranger;       // a user of the tenant who neither sent nor receives the task
    int status;
    const char* code;
};

TEST_F(FileChannelTest, DownloadRefusals)
{
    finish();
    // Carol is added after the task was sent and has no part in it, which makes her the caller for
    // the visibility row.
    const qint64 carolId = addUser(QStringLiteral("carol"));
    // A task that is cancelled, failed or rejected adds task_closed to its conflict, while one
    // still waiting for files or approval answers the bare state_conflict. A failed file answers
    // with its own error code, or file_error when it has none. Expiry answers 410 whether it shows
    // in expires_at or only as an event.
    const std::vector<DownloadCase> cases = {
        {"not get or head", "PUT", "", false, 403, "forbidden"},
        {"not visible", "GET", "", true, 403, "forbidden"},
        {"awaiting files", "GET",
         "UPDATE task SET approval_status='awaiting_files' WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", false,
         409, "state_conflict"},
        {"cancelled task", "GET",
         "UPDATE task SET cancelled_at=1 WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", false, 409,
         "state_conflict:task_closed"},
        {"failed task", "GET",
         "UPDATE task SET status='E', error_code='x' WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", false, 409,
         "state_conflict:task_closed"},
        {"approval refused", "GET",
         "UPDATE task SET approval_status='rejected' WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", false, 409,
         "state_conflict:task_closed"},
        {"approval pending", "GET",
         "UPDATE task SET approval_status='pending' WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", false, 409,
         "state_conflict"},
        {"failed file", "GET", "UPDATE task_file SET status='E', error_code='hash_mismatch' WHERE id=?", false, 409,
         "hash_mismatch"},
        {"failed file without code", "GET", "UPDATE task_file SET status='E' WHERE id=?", false, 409, "file_error"},
        {"unfinished file", "GET", "UPDATE task_file SET status='R' WHERE id=?", false, 409, "file_not_ready"},
        {"cache expired", "GET", "UPDATE task_file SET expires_at=1 WHERE id=?", false, 410,
         "download_cache_expired"},
        {"cache expiry event", "GET",
         "INSERT INTO task_event(task_pk, file_pk, event_type, created_at) "
         "SELECT task_pk, id, 'file.cache.download_expired', 1 FROM task_file WHERE id=?",
         false, 410, "download_cache_expired"},
        {"name with a separator", "GET", "UPDATE task_file SET name='a/b' WHERE id=?", false, 409, "file_error"},
        {"no content object", "GET", "UPDATE task_file SET content_object_id=NULL WHERE id=?", false, 500,
         "storage_metadata_unavailable"},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The event alone is enough to refuse a download, even with expires_at cleared, so it has
        // to be deleted before the next row along with the reset of the file and the task.
        ASSERT_EQ(exec("DELETE FROM task_event WHERE event_type='file.cache.download_expired'"), QString());
        ASSERT_EQ(exec("UPDATE task_file SET status='F', error_code=NULL, expires_at=NULL, name='a b é.bin', "
                       "content_object_id=? WHERE id=?",
                       {objectId, filePk}),
                  QString());
        ASSERT_EQ(exec("UPDATE task SET status='F', approval_status=NULL, cancelled_at=NULL WHERE id=?", {taskPk}),
                  QString());
        if (*c.setupSql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.setupSql), {filePk}), QString());
        }
        const FileChannelAuthResult r = get(c.asStranger ? caller(carolId, "carol") : bob, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, QString::fromLatin1(c.code));
        // Holds for each row: a refusal leaves no content lease active, whichever check produced
        // it.
        EXPECT_EQ(activeLeases(), 0);
    }
    // The recipient is granted once everything is back.
    ASSERT_EQ(exec("UPDATE task_file SET status='F', error_code=NULL, expires_at=NULL, name='a b é.bin', "
                   "content_object_id=? WHERE id=?",
                   {objectId, filePk}),
              QString());
    ASSERT_EQ(exec("UPDATE task SET approval_status=NULL, cancelled_at=NULL WHERE id=?", {taskPk}), QString());
    EXPECT_EQ(get(bob).status, 204);
    // A missing final file: the preparation finds no content to serve.
    ASSERT_TRUE(QFile::remove(taskFinalPath(cfg, "node-a", tenantKey(tenantId), "T-G", "F1")));
    const FileChannelAuthResult gone = get(bob);
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(gone.error, QStringLiteral("file_content_unavailable"));
}

TEST_F(FileChannelTest, AGrantedDownloadNamesTheFileAndTakesAContentLease)
{
    finish();
    // No hook is installed yet, so this grant goes through the ordinary rate lease path and its
    // headers are those of a real one.
    FileChannelAuthResult r = get(bob);
    ASSERT_EQ(r.status, 204) << r.error.toStdString();
    EXPECT_EQ(headerNames(r), (QList<QByteArray>{"X-Vyr-Rate-Limit-Bytes-Per-Second", "X-Vyr-Src-Node",
                                                  "X-Vyr-Download-Rel", "X-Vyr-Download-Lease",
                                                  "X-Vyr-Rate-Limit-Lease"}));
    // The name is handed to the reply after the source node; the reply writes its two headers there.
    EXPECT_EQ(r.downloadName, QStringLiteral("a b \u00e9.bin"));
    EXPECT_EQ(r.downloadNameAt, 2);
    EXPECT_EQ(headerValue(r, "X-Vyr-Src-Node"), QByteArray("node-a"));
    EXPECT_EQ(headerValue(r, "X-Vyr-Download-Rel"),
              QStringLiteral("/task/node-a/tenant-%1/T-G/F1/final").arg(tenantId).toUtf8());
    const QByteArray lease = headerValue(r, "X-Vyr-Download-Lease");
    EXPECT_TRUE(lease.startsWith("CL")) << lease.constData();
    EXPECT_EQ(activeLeases(), 1);

    // Each grant has a lease of its own; a HEAD's lives 300 seconds and opens no rate lease.
    int rateLeases = 0;
    FileChannelTestHooks hooks;
    // Supplies a fixed lease id and rate, so the reply can be checked for passing both on. The
    // byte count it receives is the length of the requested range, whose ends are both included:
    // 2, 3 and 4 make 3.
    hooks.openTransferLease = [&](const QString& direction, qint64 bytes, QString* id, qint64* rate, QString*,
                                  qint64*, QString*) {
        ++rateLeases;
        EXPECT_EQ(direction, QStringLiteral("download"));
        EXPECT_EQ(bytes, 3);  // bytes=2-4 of the ten
        *id = QStringLiteral("RL1");
        *rate = 4096;
        return true;
    };
    setFileChannelTestHooks(hooks);
    r = get(bob, QStringLiteral("HEAD"));
    ASSERT_EQ(r.status, 204);
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Bytes-Per-Second"), QByteArray("0"));
    EXPECT_EQ(rateLeases, 0);
    // Takes the difference of the two stored times, so the result does not depend on when the test
    // runs.
    EXPECT_EQ(value("SELECT expires_at - created_at FROM processing_lease WHERE lease_id=?",
                    {QString::fromUtf8(headerValue(r, "X-Vyr-Download-Lease"))})
                  .toLongLong(),
              300);
    r = get(bob, QStringLiteral("GET"), {{"Range", "bytes=2-4"}});
    ASSERT_EQ(r.status, 204);
    EXPECT_EQ(rateLeases, 1);
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Bytes-Per-Second"), QByteArray("4096"));
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Lease"), QByteArray("RL1"));
    // The plain GET, the HEAD and the ranged GET each hold one, as nothing has released them.
    EXPECT_EQ(activeLeases(), 3);

    // A deferral gives its content lease back before it answers.
    hooks.openTransferLease = [](const QString&, qint64, QString*, qint64*, QString* e, qint64* wait, QString*) {
        *e = QStringLiteral("policy_rate_limited");
        *wait = 10;
        return false;
    };
    setFileChannelTestHooks(hooks);
    r = get(bob);
    EXPECT_EQ(r.status, 429);
    // The count is unchanged, yet the released row checked next shows that a fourth lease was
    // taken and handed back, not that the deferral came before it.
    EXPECT_EQ(activeLeases(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE release_reason='rate_limit_wait'"), 1);
}

// A HEAD gets 300 seconds whatever the size, here with 1 TiB. For a GET the lifetime grows with
// the bytes between two bounds: 1 MiB is raised to 3600 seconds, 1 GiB gives 17284, and 10 GiB is
// cut to 86400.
TEST_F(FileChannelTest, ContentLeaseLifetimes)
{
    EXPECT_EQ(downloadContentLeaseSeconds("HEAD", qint64(1) << 40), 300);
    EXPECT_EQ(downloadContentLeaseSeconds("GET", qint64(1) << 30), 17284);
    EXPECT_EQ(downloadContentLeaseSeconds("GET", qint64(1) << 20), 3600);
    EXPECT_EQ(downloadContentLeaseSeconds("GET", qint64(10) << 30), 86400);
}

TEST_F(FileChannelTest, OnlyAGrantSpendsAnExtractUse)
{
    finish();
    // Records the consume flag of each call to the share rule in order. False is a check that
    // spends nothing, true is the spending call, so the list shows both how often and at what
    // stage the rule was asked.
    std::vector<bool> consumed;
    bool refuseSpend = false;
    setShareDownloadRuleForTesting(
        [&](const AuthUser&, const QString&, const QString&, bool consume, QString* e, int* status) {
            consumed.push_back(consume);
            // Only the spending call can be refused. The check before it still passes, which
            // reproduces a use that another download took between the two calls.
            if (consume && refuseSpend) {
                *e = QStringLiteral("extract_code_required");
                *status = 403;
                return false;
            }
            return true;
        });
    // Pending decryption refuses after the share check: nothing spent.
    FileChannelTestHooks hooks;
    hooks.openTransferLease = [](const QString&, qint64, QString*, qint64*, QString* e, qint64* wait, QString*) {
        *e = QStringLiteral("policy_rate_limited");
        *wait = 5;
        return false;
    };
    setFileChannelTestHooks(hooks);
    EXPECT_EQ(get(bob).status, 429);
    // The rule was checked once and the spending call never came, so a client that is told to wait
    // keeps its use for the retry.
    EXPECT_EQ(consumed, (std::vector<bool>{false}));
    setFileChannelTestHooks({});

    consumed.clear();
    EXPECT_EQ(get(bob).status, 204);
    // A grant asks twice: the check first, then the spend once the rate lease has been obtained.
    EXPECT_EQ(consumed, (std::vector<bool>{false, true}));
    consumed.clear();
    // The spaces around the 1 do not stop it from counting as a probe. A probe is granted like a
    // download but skips the spending call, as the HEAD below does.
    EXPECT_EQ(get(bob, QStringLiteral("GET"), {{"X-Vyr-Download-Probe", " 1 "}}).status, 204);
    EXPECT_EQ(consumed, (std::vector<bool>{false}));
    consumed.clear();
    EXPECT_EQ(get(bob, QStringLiteral("HEAD")).status, 204);
    EXPECT_EQ(consumed, (std::vector<bool>{false}));

    // The grant used up meanwhile: refused, and the content lease goes back.
    refuseSpend = true;
    // The three grants above still hold their leases, so the count is compared with this starting
    // value and not with zero.
    const qint64 before = activeLeases();
    const FileChannelAuthResult r = get(bob);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error, QStringLiteral("extract_code_required"));
    EXPECT_EQ(activeLeases(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE release_reason='policy_refused'"), 1);

    // Under a byte rule the refused download's rate lease goes back too, or it would hold the tenant's downloads
    // until its owner (the proxy worker) ends.
    ASSERT_EQ(exec("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, limit_value, "
                   "window_seconds, limit_bytes_per_sec, created_at, updated_at) VALUES('corp-lc', ?, 'B1', 'b', "
                   "'download', 'bytes', 1048576, 1, 1048576, 1, 1)",
                   {tenantId}),
              QString());
    // The use is still refused, but now the rate lease is a stored row under the byte rule, so its
    // release can be checked in the database.
    EXPECT_EQ(get(bob).status, 403);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limit_transfer_lease WHERE state='released' AND "
                    "release_reason='policy_refused'"),
              1);
    refuseSpend = false;
    // The byte rule is still in force. A grant with a lease of its own shows that the refused
    // download no longer occupies the tenant's allowance.
    const FileChannelAuthResult next = get(bob);
    EXPECT_EQ(next.status, 204) << next.error.toStdString();
    EXPECT_FALSE(headerValue(next, "X-Vyr-Rate-Limit-Lease").isEmpty());
}

}  // namespace
