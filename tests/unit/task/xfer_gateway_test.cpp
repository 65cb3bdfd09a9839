// The peer chunk decision as the front proxy's sub-request reaches it: the refusals in their order (storage
// admission before everything, the path before the method, the corporation before the tenant lookup), the
// ownership rules of a task sent from here to that peer, the rate deferral and the grant with the chunk's place.
#include "lifecycle_fixture.h"

#include "core/vyrn_common.h"
#include "core/vyrn_http_reply.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_gateway.h"

#include "support/metrics_series.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>
#include <unistd.h>
#include <vector>

namespace xfer_gateway_test {

namespace {

// Names are compared byte for byte and the first match wins. A missing header and one with an
// empty value both come back empty, so a test that must tell them apart checks headerNames as
// well.
QByteArray headerValue(const FileChannelAuthResult& r, const QByteArray& name)
{
    for (const auto& h : r.headers)
        if (h.first == name)
            return h.second;
    return {};
}
// Keeps order and duplicates, so comparing the result with a literal list proves three things at
// once: which headers are sent, in which order, and that no other header slipped in.
QList<QByteArray> headerNames(const FileChannelAuthResult& r)
{
    QList<QByteArray> out;
    for (const auto& h : r.headers)
        out << h.first;
    return out;
}

// The inputs of one lease request as the hook saw them. The hook's outputs are not kept here; they
// come from leaseAnswer.
struct LeaseCall {
    QString corpId;
    QString nodeId;
    qint64 expectedBytes = 0;
    QString key;
    qint64 ownerPid = 0;
};

} // namespace

// Each test starts from one pull that would be granted: a finished task in stage X bound for
// node-b, a finished file with a clean scan row, its chunk files on disk, and a lease hook that
// says yes. A test then changes one thing and calls ask, which builds a new service from cfg each
// time, so edits to cfg or leaseAnswer made after SetUp still count.
class XferGatewayTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        cfg = config();
        cfg.tenant.mode = QStringLiteral("single");
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        taskPk = addTask({{"task_id", "T-P"}, {"stage", "X"}, {"status", "F"}, {"dst_node", "node-b"}});
        // Ten bytes in chunks of four make three chunks of 4, 4 and 2 bytes. Valid indexes are 0
        // to 2, and index 3 is the first one past the end.
        filePk = addFile(taskPk, {{"file_id", "F1"}, {"status", "F"}, {"size", 10}, {"chunk_size", 4},
                                  {"chunk_cnt", 3}});
        // The scan evidence for the file. Without this row even an otherwise valid pull ends in
        // 409 history_unscanned, so every grant below depends on it.
        ASSERT_EQ(exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                       "file_pk, file_size, sha256, status, engine_version, signature_version, "
                       "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                       "VALUES('corp-lc', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)",
                       {tenantId, QString::number(filePk), taskPk, filePk}),
                  QString());
        // The sizes on disk must agree with the row above, because the lease and the byte counter
        // are checked against the size of the chunk file: 2 for the last one, not the nominal 4.
        for (int i = 0; i < 3; ++i)
            writeChunk(i, i < 2 ? 4 : 2);
        // Stands in for the rate limiter. The call is recorded before the answer is given, so a
        // lease that is then refused also appears in leases. The lambda holds a pointer to this
        // fixture and must not outlive it.
        setXferChunkLeaseHookForTesting([this](const QString& corp, const QString& node, qint64 bytes,
                                               const QString& key, qint64 pid, QString* leaseId, qint64* rate,
                                               QString* err, qint64* waitMs, QString* reason) {
            leases.push_back({corp, node, bytes, key, pid});
            *leaseId = leaseAnswer.leaseId;
            *rate = leaseAnswer.rate;
            *err = leaseAnswer.err;
            *waitMs = leaseAnswer.waitMs;
            *reason = leaseAnswer.reason;
            // An empty error means the lease was granted, so a test makes it fail by setting
            // leaseAnswer.err alone.
            return leaseAnswer.err.isEmpty();
        });
    }
    void TearDown() override
    {
        // The hook is set through a free function and points into this fixture, so it is taken out
        // before the fixture is destroyed; otherwise a later lease request would call into a dead
        // object.
        setXferChunkLeaseHookForTesting({});
        LifecycleTest::TearDown();
    }
    // Opening for writing truncates, so writing an index again leaves exactly the given number of
    // bytes. A failed ASSERT leaves only this helper, not its caller.
    void writeChunk(int index, int bytes)
    {
        const QString path = taskChunkPath(cfg, "node-a", tenantKey(tenantId), "T-P", "F1", index);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
    }
    // Plays the proxy's sub-request. The request itself is a GET to the auth path in every case;
    // the method and URI being judged travel in the X-Original headers, so a POST case still
    // arrives as a GET. The peer's name is passed beside the request, not in a header.
    FileChannelAuthResult ask(const QString& method, const QString& uri, const QMap<QByteArray, QByteArray>& extra = {},
                              const QString& peer = QStringLiteral("node-b"), bool admission = true)
    {
        VyrnHttpRequest r;
        r.path = QStringLiteral("/internal/nginx/v1/auth/node-transfer");
        r.method = QStringLiteral("GET");
        if (admission)
            r.headers.insert("X-Vyr-Storage-Admission", "v1");
        // The lease needs an owning process. This one lives through the whole call, and the hook
        // gets the same number back as ownerPid.
        r.headers.insert("X-Vyr-Rate-Limit-Owner-Pid", QByteArray::number(qint64(::getpid())));
        r.headers.insert("X-Original-Method", method.toLatin1());
        r.headers.insert("X-Original-URI", uri.toUtf8());
        // Inserted last so that a test's value replaces the default of the same name.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            r.headers.insert(it.key(), it.value());
        return VyrnTaskService(cfg, conn()).authorizeXferChunkGateway(peer, r);
    }
    // Does not check the index, so chunkUri(3) is a well-formed path that can only fail on the
    // chunk count.
    static QString chunkUri(int index, const QString& corp = QStringLiteral("corp-lc"),
                            const QString& task = QStringLiteral("T-P"), const QString& file = QStringLiteral("F1"))
    {
        return QStringLiteral("/file-channel/v1/node-transfer/%1/%2/%3/chunk/%4")
            .arg(corp, task, file, chunkIndexName(index));
    }

    // What the hook answers next. The defaults grant lease NL-1 with rate 0. Values stay set from
    // one ask to the next within a test, so a loop over cases has to set again whatever an earlier
    // case changed.
    struct LeaseAnswer {
        QString leaseId = QStringLiteral("NL-1");
        qint64 rate = 0;
        QString err;
        qint64 waitMs = 0;
        QString reason;
    } leaseAnswer;
    // Grows over all calls of one test and is not cleared between them.
    std::vector<LeaseCall> leases;
    VyrnConfig cfg;
    qint64 taskPk = 0;
    qint64 filePk = 0;
};

struct RefusalCase {
    const char* name;
    const char* method;
    QString uri;                          // empty: chunk 0 of the task
    QMap<QByteArray, QByteArray> headers; // replaces the defaults of the same name
    const char* setupSql;                 // task pk bound when it has a '?'
    const char* peer;
    int status;
    const char* code;
};

// Each case breaks one condition of the valid pull, except the first, which is wrong in header,
// method and path together: its 409 instead of 403 shows that admission is decided first.
TEST_F(XferGatewayTest, RefusesInTheOrderOfItsChecks)
{
    const QString base = QStringLiteral("/file-channel/v1/node-transfer/");
    const std::vector<RefusalCase> cases = {
        // Storage admission is checked before the path, the method or anything else.
        {"admission header blank", "POST", "/nonsense", {{"X-Vyr-Storage-Admission", "  "}}, "", "node-b", 409,
         "peer_storage_admission_unsupported"},
        {"admission in upper case", "GET", "", {{"X-Vyr-Storage-Admission", "V1"}}, "", "node-b", 409,
         "peer_storage_admission_unsupported"},
        {"admission v2", "GET", "", {{"X-Vyr-Storage-Admission", "v2"}}, "", "node-b", 409,
         "peer_storage_admission_unsupported"},
        {"not a node-transfer path", "GET", "/file-channel/v1/task-download/corp-lc/T-P/F1", {}, "", "node-b", 403,
         "forbidden"},
        {"bad chunk name", "GET", base + "corp-lc/T-P/F1/chunk/abc", {}, "", "node-b", 403, "forbidden"},
        {"a post", "POST", "", {}, "", "node-b", 403, "forbidden"},
        {"a put", "PUT", "", {}, "", "node-b", 403, "forbidden"},
        {"foreign corporation in single mode", "GET", chunkUri(0, "corp-other"), {}, "", "node-b", 403, "forbidden"},
        {"no active tenant", "GET", "", {}, "UPDATE tenant_corp SET status=1", "node-b", 403, "forbidden"},
        {"tenant lookup fails", "GET", "", {}, "ALTER TABLE tenant_corp RENAME TO tc_gone", "node-b", 409,
         "state_conflict"},
        {"task lookup fails", "GET", "", {}, "ALTER TABLE task_file RENAME TO tf_gone", "node-b", 409,
         "state_conflict"},
        {"no such task", "GET", chunkUri(0, "corp-lc", "T-none"), {}, "", "node-b", 404, "not_found"},
        {"no such file", "GET", chunkUri(0, "corp-lc", "T-P", "F9"), {}, "", "node-b", 404, "not_found"},
        {"another node sent it", "GET", "", {}, "UPDATE task SET src_node='node-c' WHERE id=?", "node-b", 403,
         "forbidden"},
        {"received here, not sent", "GET", "", {}, "UPDATE task SET local_node='node-c' WHERE id=?", "node-b", 403,
         "forbidden"},
        {"a peer other than the destination", "GET", "", {}, "", "node-c", 403, "forbidden"},
        {"not in cross-node stage", "GET", "", {}, "UPDATE task SET stage='U' WHERE id=?", "node-b", 403,
         "forbidden"},
        {"cancelled task", "GET", "", {}, "UPDATE task SET status='C' WHERE id=?", "node-b", 403, "forbidden"},
        {"file not finalized", "GET", "", {}, "UPDATE task_file SET status='R'", "node-b", 403, "forbidden"},
        {"index equal to the count", "GET", chunkUri(3), {}, "", "node-b", 403, "forbidden"},
        {"scan evidence missing", "GET", "", {}, "DELETE FROM antivirus_scan_record", "node-b", 409, "history_unscanned"},
        {"chunk file missing", "GET", chunkUri(1), {}, "", "node-b", 404, "not_found"},
    };
    for (const RefusalCase& c : cases) {
        // Every case runs in its own transaction, so updated rows, deleted scan evidence and even
        // renamed tables are back before the next case.
        ASSERT_EQ(exec("BEGIN"), QString());
        if (*c.setupSql) {
            // The number of bound values must match the statement, so the task key is bound only
            // where a placeholder stands.
            ASSERT_EQ(exec(c.setupSql, QString(c.setupSql).contains('?') ? QVariantList{taskPk} : QVariantList{}),
                      QString())
                << c.name;
        }
        // A missing file cannot be set up by SQL, so this case is picked out by name. It removes
        // chunk 1, the one its URI asks for.
        if (QByteArray(c.name) == "chunk file missing")
            QFile::remove(taskChunkPath(cfg, "node-a", tenantKey(tenantId), "T-P", "F1", 1));
        QMap<QByteArray, QByteArray> headers = c.headers;
        // A case that brings its own admission header replaces the default one instead of adding
        // to it.
        const bool admission = !headers.contains("X-Vyr-Storage-Admission");
        const FileChannelAuthResult r =
            ask(c.method, c.uri.isEmpty() ? chunkUri(0) : c.uri, headers, c.peer, admission);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, QString::fromLatin1(c.code)) << c.name;
        EXPECT_TRUE(r.headers.isEmpty()) << c.name;
        EXPECT_TRUE(leases.empty()) << c.name << ": no lease before every check passed";
        // The EXPECTs above do not leave the loop, so a mismatch in one case still gets its
        // changes undone. The rollback does not cover the disk, hence the chunk is written again
        // below.
        ASSERT_EQ(exec("ROLLBACK"), QString());
        if (QByteArray(c.name) == "chunk file missing")
            writeChunk(1, 4);
    }
    // Without the header at all.
    const FileChannelAuthResult r = ask("GET", "/nonsense", {}, "node-b", false);
    // The path is nonsense too, which alone would give 403; the 409 shows that an absent header is
    // treated like a wrong one.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error, QStringLiteral("peer_storage_admission_unsupported"));
}

TEST_F(XferGatewayTest, GrantsAGetWithALeaseAndTheChunksPlace)
{
    cfg.tenant.mode = QStringLiteral("multi");  // any active corporation then
    leaseAnswer.rate = 65536;
    // Blanks around the admission value are accepted here, while the refusal cases show that V1 in
    // upper case is not.
    const FileChannelAuthResult r =
        ask("GET", chunkUri(2), {{"X-Vyr-Storage-Admission", " v1 "},
                                 {"X-Vyr-Rate-Limit-Request-Id", "0123456789abcdef0123456789abcdef"}});
    ASSERT_EQ(r.status, 204) << r.error.toStdString();
    EXPECT_EQ(r.error, QString());
    EXPECT_EQ(headerNames(r), (QList<QByteArray>{"X-Vyr-Rate-Limit-Bytes-Per-Second", "X-Vyr-Rate-Limit-Lease",
                                                 "X-Vyr-Xfer-Rel"}));
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Bytes-Per-Second"), "65536");
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Lease"), "NL-1");
    // The place is built from the sending node, the tenant, the task, the file and the six-digit
    // index, so index 2 becomes 000002.
    EXPECT_EQ(headerValue(r, "X-Vyr-Xfer-Rel"),
              QStringLiteral("/task/node-a/tenant-%1/T-P/F1/chunk/000002").arg(tenantId).toUtf8());
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].corpId, QStringLiteral("corp-lc"));
    EXPECT_EQ(leases[0].nodeId, QStringLiteral("node-b"));
    EXPECT_EQ(leases[0].expectedBytes, 2) << "the chunk file's own size";
    EXPECT_EQ(leases[0].ownerPid, qint64(::getpid()));
    // The key reads task, file, index, 32 hex digits, then RQ with the proxy's request id. The
    // anchors rule out anything before or after.
    EXPECT_TRUE(QRegularExpression("^T-P:F1:2:[0-9a-f]{32}:RQ0123456789abcdef0123456789abcdef$")
                    .match(leases[0].key)
                    .hasMatch())
        << leases[0].key.toStdString();

    // Two pulls of one chunk hold two leases; without a request id the key ends after the UUID. An empty lease id
    // sends no lease header.
    leaseAnswer.leaseId.clear();
    // The rate is still 65536 from above, so the rate header stays while the lease header goes.
    const FileChannelAuthResult again = ask("GET", chunkUri(0));
    ASSERT_EQ(again.status, 204);
    EXPECT_EQ(headerNames(again), (QList<QByteArray>{"X-Vyr-Rate-Limit-Bytes-Per-Second", "X-Vyr-Xfer-Rel"}));
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_TRUE(QRegularExpression("^T-P:F1:0:[0-9a-f]{32}$").match(leases[1].key).hasMatch());
}

// What peers pulled of this node's files: each granted GET adds the chunk file's size; a HEAD, a pull the rate
// limit defers and a refused one add nothing.
double pullGrantedBytes()
{
    return zulvas_test::metricSeries("zulvas_transfer_pull_granted_bytes_total");
}

TEST_F(XferGatewayTest, GrantedPullsCountTheChunksBytes)
{
    const struct {
        const char* name;
        const char* method;
        QString uri;
        const char* leaseErr;
        int status;
        // The expected growth of the counter for this one call. It is measured as a difference,
        // since earlier cases have already added to the same total.
        double added;
    } cases[] = {
        {"GET of the short last chunk", "GET", chunkUri(2), "", 204, 2},
        {"GET of a whole chunk", "GET", chunkUri(0), "", 204, 4},
        {"the same chunk pulled again", "GET", chunkUri(0), "", 204, 4},
        {"HEAD", "HEAD", chunkUri(1), "", 204, 0},
        {"deferred by the rate limit", "GET", chunkUri(1), "policy_rate_limited", 429, 0},
        {"chunk past the end", "GET", chunkUri(3), "", 403, 0},
        {"unknown corporation", "GET", chunkUri(1, QStringLiteral("corp-none")), "", 403, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case so that the rate-limit error does not carry over into the cases after
        // it. The wait matters only where the lease fails.
        leaseAnswer.err = QString::fromLatin1(c.leaseErr);
        leaseAnswer.waitMs = 500;
        const double before = pullGrantedBytes();
        const FileChannelAuthResult r = ask(c.method, c.uri);
        EXPECT_EQ(r.status, c.status) << r.error.toStdString();
        EXPECT_EQ(pullGrantedBytes() - before, c.added);
    }
}

TEST_F(XferGatewayTest, HeadOpensNoLeaseAndNamesRateZero)
{
    // A rate the hook would report if it were asked; the 0 in the header shows that a HEAD never
    // gets that far.
    leaseAnswer.rate = 999;
    const FileChannelAuthResult r = ask("HEAD", chunkUri(0));
    ASSERT_EQ(r.status, 204) << r.error.toStdString();
    EXPECT_EQ(headerNames(r), (QList<QByteArray>{"X-Vyr-Rate-Limit-Bytes-Per-Second", "X-Vyr-Xfer-Rel"}));
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Bytes-Per-Second"), "0");
    EXPECT_TRUE(leases.empty());
}

// Only the part of the error before the colon decides between 429 and 500. For a deferral the rest
// is replaced by the wait in milliseconds, at least 1, and Retry-After is that wait rounded up to
// whole seconds: 1000 gives 1, 1001 gives 2, and 0 becomes 1 ms and so 1 second.
TEST_F(XferGatewayTest, RateDeferralsAndLeaseFailures)
{
    struct Case {
        const char* name;
        QString err;
        qint64 waitMs;
        int status;
        QString code;
        QByteArray retryAfter;  // empty: no 429 headers
    };
    const Case cases[] = {
        {"one second", "policy_rate_limited:node bytes", 1000, 429, "policy_rate_limited:1000", "1"},
        {"a millisecond more", "policy_rate_limited", 1001, 429, "policy_rate_limited:1001", "2"},
        {"no wait given", "policy_rate_limited", 0, 429, "policy_rate_limited:1", "1"},
        {"another failure", "rate_limit_transfer_lease_input_invalid", 0, 500,
         "rate_limit_transfer_lease_input_invalid", ""},
    };
    for (const Case& c : cases) {
        leaseAnswer.err = c.err;
        leaseAnswer.waitMs = c.waitMs;
        leaseAnswer.reason = QStringLiteral("node schedule");
        const FileChannelAuthResult r = ask("GET", chunkUri(0));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, c.code) << c.name;
        // A failure that is not a deferral carries no headers, not even the reason, although the
        // hook supplied one.
        if (c.retryAfter.isEmpty()) {
            EXPECT_TRUE(r.headers.isEmpty()) << c.name;
            continue;
        }
        EXPECT_EQ(headerNames(r), (QList<QByteArray>{"Retry-After", "X-Vyr-Rate-Limit-Retry-After-Ms",
                                                     "X-Vyr-Rate-Limit-Reason"}))
            << c.name;
        EXPECT_EQ(headerValue(r, "Retry-After"), c.retryAfter) << c.name;
        EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Reason"), "node schedule") << c.name;
    }
}

TEST_F(XferGatewayTest, TheRateLimiterGrantsAnUnpacedLeaseAndRefusesAMissingOwner)
{
    // With the hook removed the request reaches the real limiter. TearDown clears it again, which
    // changes nothing.
    setXferChunkLeaseHookForTesting({});
    const FileChannelAuthResult r = ask("GET", chunkUri(0));
    ASSERT_EQ(r.status, 204) << r.error.toStdString();
    EXPECT_EQ(headerValue(r, "X-Vyr-Rate-Limit-Bytes-Per-Second"), "0");
    EXPECT_FALSE(headerValue(r, "X-Vyr-Rate-Limit-Lease").isEmpty()) << "a lease id so that completion closes it";

    // Built by hand because ask puts in the owner's process id every time. Everything else the
    // gateway needs is present, so the missing owner is what turns the grant above into a 500.
    VyrnHttpRequest noOwner;
    noOwner.headers.insert("X-Vyr-Storage-Admission", "v1");
    noOwner.headers.insert("X-Original-Method", "GET");
    noOwner.headers.insert("X-Original-URI", chunkUri(0).toUtf8());
    const FileChannelAuthResult refused = VyrnTaskService(cfg, conn()).authorizeXferChunkGateway("node-b", noOwner);
    EXPECT_EQ(refused.status, 500);
    EXPECT_FALSE(refused.error.isEmpty());
}

}  // namespace xfer_gateway_test
