// The "user.operation" record of declared routes: target-value flattening, the fingerprint, and the record written
// on a database made from the project schema.
#include "audit/vyrn_user_operation_audit.h"

#include "audit/vyrn_audit.h"
#include "audit/vyrn_audit_shared.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db_write_group.h"

#include "unit/auth/session_fixture.h"
#include "support/test_json.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <thread>
#include <vector>

namespace audit_user_operation_test {

namespace {

// Turns the plain text of an expected fingerprint into its digest, so an expectation reads as
// action|path=values. The text is hashed as UTF-8 and toHex gives lower-case digits, so a stored
// fingerprint has to match in letter case as well.
QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

using zulvas_test::json;

// Each value under "v" is flattened to a list of texts: strings are trimmed, blank ones dropped,
// duplicates removed and the rest sorted. Arrays are entered at any depth shown here, while
// booleans, objects and null add nothing, so [["x"],[true,{"k":1}],"y"] leaves x and y.
TEST(UserOperationAudit, FlatteningRules)
{
    // Three rows are easy to misread. 2.5 is not whole and 1e300 lies beyond a 64-bit integer, and
    // both come out as the text "0" instead of being dropped. "B" sorts before "a" because the
    // order is by character code, not by alphabet.
    struct Case {
        const char* value;  // a JSON document {"v": ...}
        QStringList texts;
    } cases[] = {
        {R"({"v":"  T1 "})", {"T1"}},
        {R"({"v":"   "})", {}},
        {R"({"v":42})", {"42"}},
        {R"({"v":-7})", {"-7"}},
        {R"({"v":2.5})", {"0"}},
        {R"({"v":1e300})", {"0"}},
        {R"({"v":[5,3,5]})", {"3", "5"}},
        {R"({"v":[3,10]})", {"10", "3"}},  // sorted as text
        {R"({"v":["b","a","b","B"]})", {"B", "a", "b"}},
        {R"({"v":[["x"],[true,{"k":1}],"y"]})", {"x", "y"}},
        {R"({"v":true})", {}},
        {R"({"v":{"a":1}})", {}},
        {R"({"v":null})", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flattenUserOperationValue(json(c.value).value("v")), c.texts) << c.value;
    // Undefined is what QJsonObject::value returns for a missing key, so a path absent from the
    // body has to give an empty list, just as null does.
    EXPECT_TRUE(flattenUserOperationValue(QJsonValue(QJsonValue::Undefined)).isEmpty());
}

// The second argument is a comma-separated list of paths. Each path is looked up in the request
// first and then in the response, and those that yield a value are joined as action|path=value in
// the order of the list. In the user.create case userId comes from the response yet stands before
// username, because the list names it first.
TEST(UserOperationAudit, FingerprintTakesRequestValuesThenResponseValues)
{
    // "id" is in neither body, so it leaves no part behind: the hashed text ends after taskId=T1
    // without an empty "id=".
    EXPECT_EQ(userOperationFingerprint("transfer.cancel", "taskId,id", json(R"({"taskId":"T1"})"), {}),
              sha256Hex("transfer.cancel|taskId=T1"));
    // The number 42 is flattened to the text "42", so a numeric id and the same id sent as a
    // string give one fingerprint.
    EXPECT_EQ(userOperationFingerprint("approval.decide", "requestId,approvalRequestId,id", json(R"({"id":42})"), {}),
              sha256Hex("approval.decide|id=42"));
    // A blank request value counts as absent; the created id comes from the response.
    EXPECT_EQ(userOperationFingerprint("user.create", "userId,username", json(R"({"userId":"  ","username":"bob"})"),
                                       json(R"({"userId":"17"})")),
              sha256Hex("user.create|userId=17|username=bob"));
    // The path list may be untidy: spaces are trimmed and the empty item between the two commas is
    // skipped. A dot steps into an object, [5,3,5] becomes "3,5", and mode is a boolean that
    // flattens to nothing, so its path is left out of the text.
    EXPECT_EQ(userOperationFingerprint("user.ip_whitelist.update", " selection.userIds ,,selection.mode",
                                       json(R"({"selection":{"userIds":[5,3,5],"mode":true}})"), {}),
              sha256Hex("user.ip_whitelist.update|selection.userIds=3,5"));
    // With no value found, the result is empty and not the hash of the bare action name. Here the
    // path cannot step into a string; in the next line there is no path at all.
    EXPECT_TRUE(userOperationFingerprint("x.y", "a.b", json(R"({"a":"not an object"})"), {}).isEmpty());
    EXPECT_TRUE(userOperationFingerprint("x.y", "", json(R"({"a":1})"), {}).isEmpty());
}

// Runs the audit writer against a real database. SetUp adds tenant C1 with user alice as the
// caller, record() plays one finished request, and lastRow() and rows() read back what was stored.
// Tests change the caller member before record() to act as somebody else.
class UserOperationRecordTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, because the tenant and the user below are added to the
        // database it prepares. The tenant id in turn is needed before the user can be added.
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        caller.userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
        caller.tenantId = tenantId;
        caller.corpId = QStringLiteral("C1");
        caller.username = QStringLiteral("alice");
    }
    bool record(const char* path, int status, const QString& error, const QJsonObject& request = {},
                const QJsonObject& response = {}, QString* auditErr = nullptr)
    {
        VyrnHttpRequestMeta meta;
        meta.path = QString::fromLatin1(path);
        return auditUserOperation(config, db(), caller, meta, QStringLiteral("10.0.0.9"), QStringLiteral("req-1"),
                                  request, response, status, error, auditErr);
    }
    // Returns the newest row, positioned on it. Callers read the columns by position, 0 for
    // event_type up to 13 for node_id, so a column added in the middle shifts their indexes. The
    // check is EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
    QSqlQuery lastRow()
    {
        QSqlQuery q = run(QStringLiteral(
            "SELECT event_type, event_category, action_key, severity, status, error_code, sensitivity_level, "
            "target_fingerprint, details_json, source_ip, request_identity, user_id, tenant_id, node_id "
            "FROM audit_event ORDER BY id DESC LIMIT 1"));
        EXPECT_TRUE(q.next());
        return q;
    }
    int rows() { return scalar(QStringLiteral("SELECT count(*) FROM audit_event")).toInt(); }

    qint64 tenantId = 0;
    AuthUser caller;
};

// Nothing to record is not a failure: a path whose route has no audit action and a path that is
// not declared at all both return true and leave the table empty.
TEST_F(UserOperationRecordTest, RouteWithoutAuditActionWritesNothing)
{
    EXPECT_TRUE(record("/api/v2/audit-reporting/audit-logs/search", 200, QString()));
    EXPECT_TRUE(record("/not/declared", 200, QString()));
    EXPECT_EQ(rows(), 0);
}

// 200 is stored as info/success, 403 and 429 as warning/denied, 500 and 503 as warning/failed. The
// error code is the text before the first colon, so "policy_rate_limited:1500" is stored as
// "policy_rate_limited" and the disk error text of the 500 row stays out of that column.
TEST_F(UserOperationRecordTest, StatusMapsToSeverityAndOutcome)
{
    struct Case {
        int status;
        const char* error;
        const char* severity;
        const char* outcome;
        const char* code;  // nullptr: stored NULL
    } cases[] = {
        {200, "", "info", "success", nullptr},
        {403, "permission_denied", "warning", "denied", "permission_denied"},
        {429, "policy_rate_limited:1500", "warning", "denied", "policy_rate_limited"},
        {500, "tenant_insert_failed:disk I/O error", "warning", "failed", "tenant_insert_failed"},
        {503, "authentication_temporarily_unavailable", "warning", "failed", "authentication_temporarily_unavailable"},
    };
    // The rows pile up in one table over the loop; lastRow() picks the one just written by its
    // highest id.
    for (const Case& c : cases) {
        QString auditErr;
        ASSERT_TRUE(record("/api/v2/transfers/outbound-transfers/cancel", c.status, QString::fromLatin1(c.error),
                           json(R"({"taskId":"T1"})"), {}, &auditErr))
            << auditErr.toStdString();
        QSqlQuery q = lastRow();
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("user.operation"));
        EXPECT_EQ(q.value(1).toString(), QStringLiteral("transfer"));
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("transfer.cancel"));
        EXPECT_EQ(q.value(3).toString(), QString::fromLatin1(c.severity)) << c.status;
        EXPECT_EQ(q.value(4).toString(), QString::fromLatin1(c.outcome)) << c.status;
        // Success must store NULL and not an empty text, so the null flag is checked instead of
        // comparing strings.
        if (c.code)
            EXPECT_EQ(q.value(5).toString(), QString::fromLatin1(c.code)) << c.status;
        else
            EXPECT_TRUE(q.value(5).isNull()) << c.status;
        EXPECT_EQ(q.value(6).toString(), QStringLiteral("sensitive"));
        EXPECT_EQ(q.value(7).toString(), sha256Hex("transfer.cancel|taskId=T1"));
        // The whole object is compared, so a further member in details_json would fail here too.
        // The request body shows up in the row only through its fingerprint.
        EXPECT_EQ(QJsonDocument::fromJson(q.value(8).toByteArray()).object(),
                  (QJsonObject{{"path", "/api/v2/transfers/outbound-transfers/cancel"}, {"httpStatus", c.status}}));
        EXPECT_EQ(q.value(9).toString(), QStringLiteral("10.0.0.9"));
        EXPECT_EQ(q.value(10).toString(), QStringLiteral("req-1"));
        EXPECT_EQ(q.value(11).toLongLong(), caller.userId);
        EXPECT_EQ(q.value(12).toLongLong(), tenantId);
        EXPECT_EQ(q.value(13).toString(), QStringLiteral("node-a"));
    }

    // A restricted keyword in the action raises the level; a non-transfer action is a system event.
    ASSERT_TRUE(record("/api/v2/organization-access/user-ip-whitelists/update", 200, QString()));
    QSqlQuery q = lastRow();
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("system"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("restricted"));
    EXPECT_TRUE(q.value(7).isNull());  // no target value found
}

TEST_F(UserOperationRecordTest, CategoryFollowsTheActionFamilyAndAPlatformCallerLandsInTheNodesTenant)
{
    struct Case {
        const char* path;
        const char* category;
    } cases[] = {
        {"/api/v2/files/archive-records/retry", "transfer"},                                     // archive.retry
        {"/api/v2/file-access/library-upload-sessions/create-library-upload-session", "transfer"},  // file.*
        {"/api/v2/transfers/outbound-transfers/cancel", "transfer"},                             // transfer.*
        {"/api/v2/organization-access/user-ip-whitelists/update", "system"},
    };
    // The first part of the action decides the category: archive, file and transfer actions are
    // transfers, the whitelist update is a system event. The bodies are empty, since the category
    // does not depend on a target.
    for (const Case& c : cases) {
        QString auditErr;
        ASSERT_TRUE(record(c.path, 200, QString(), {}, {}, &auditErr)) << c.path << " " << auditErr.toStdString();
        EXPECT_EQ(lastRow().value(1).toString(), QString::fromLatin1(c.category)) << c.path;
    }

    // A platform caller has no corp and tenant 0: the record goes under the configured corp and its tenant.
    AuthUser platform;
    platform.userId = 3;
    platform.username = QStringLiteral("ops");
    platform.plane = QStringLiteral("platform");
    // record() reads the member at the time of the call, so the replacement takes effect from here
    // on; tenantId still holds the fixture's tenant for the comparison below.
    caller = platform;
    QString auditErr;
    ASSERT_TRUE(record("/api/v2/transfers/outbound-transfers/cancel", 403, QStringLiteral("permission_denied"), {}, {},
                       &auditErr))
        << auditErr.toStdString();
    // Corp and tenant are filled in from the configuration, but user id and name stay those of the
    // platform caller, so the row still tells who acted.
    QSqlQuery q = run(QStringLiteral("SELECT corp_id, tenant_id, user_id, username FROM audit_event ORDER BY id DESC"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("C1"));
    EXPECT_EQ(q.value(1).toLongLong(), tenantId);
    EXPECT_EQ(q.value(2).toLongLong(), 3);
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("ops"));
}

// With tenant 0 the tenant has to be found through the corp, and GONE does not exist. The call
// answers false with "corp_not_found" and leaves no partial row.
TEST_F(UserOperationRecordTest, WriteFailureIsReportedNotThrown)
{
    caller.tenantId = 0;
    caller.corpId = QStringLiteral("GONE");
    QString auditErr;
    EXPECT_FALSE(record("/api/v2/transfers/outbound-transfers/cancel", 200, QString(), {}, {}, &auditErr));
    EXPECT_EQ(auditErr, QStringLiteral("corp_not_found"));
    EXPECT_EQ(rows(), 0);
}

TEST_F(UserOperationRecordTest, BestEffortWriterUsesItsOwnConnection)
{
    // A read transaction of the caller is open and rolled back afterwards; the event is committed on its own.
    run(QStringLiteral("BEGIN"));
    // In SQLite a plain BEGIN takes no lock yet; this count is what starts the read transaction.
    // Had the event been written on this connection, the ROLLBACK below would take it away and the
    // count of 1 would fail.
    EXPECT_EQ(rows(), 0);
    AuditEvent event;
    event.eventType = QStringLiteral("permission.denied");
    event.corpId = QStringLiteral("C1");
    event.sourceIp = QStringLiteral("");  // set but empty: stored as text, not NULL
    // Guards the case itself: Qt binds a null QString as SQL NULL, so an address that were null
    // would make the later "source_ip IS NULL" check test the wrong thing. The username is left
    // unset and is the counterpart stored as NULL.
    ASSERT_FALSE(event.sourceIp.isNull());
    auditBestEffort(config, event);
    run(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(rows(), 1);
    QSqlQuery q = run(QStringLiteral("SELECT event_type, source_ip IS NULL, username IS NULL FROM audit_event"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("permission.denied"));
    EXPECT_EQ(q.value(1).toInt(), 0);
    EXPECT_EQ(q.value(2).toInt(), 1);

    // A writer that cannot open its connection only logs.
    VyrnConfig broken = config;
    // SQLite creates a missing file but not the folders above it, so this path cannot be opened.
    // The count stays at 1 afterwards.
    broken.dbPath = dir.path() + QStringLiteral("/missing/dir/z.db");
    auditBestEffort(broken, event);
    EXPECT_EQ(rows(), 1);
}

// Rows written by requests at the same moment share a commit, yet each caller learns its own outcome: a row the
// database refuses fails only its own caller, and every caller told "stored" finds its row, with its own content,
// from another connection at that moment.
TEST_F(UserOperationRecordTest, ConcurrentWritersEachGetTheirOwnRowAndOutcome)
{
    // RAISE(ABORT) undoes the failing statement and leaves the surrounding transaction open. That
    // is what lets the other rows of a shared batch still be committed.
    run(QStringLiteral("CREATE TRIGGER audit_refuse_for_test BEFORE INSERT ON audit_event WHEN NEW.username='refused' "
                       "BEGIN SELECT RAISE(ABORT, 'refused for test'); END"));
    // Written by one writer thread and read by the test after join(), so it needs no lock.
    struct Outcome {
        QString name;
        bool ok = false;
        QString err;
        bool visibleOnReturn = false;
    };
    // Both connections are opened inside the thread, as a Qt SQL connection belongs to the thread
    // that made it. `own` writes; `other` then looks from outside, where an uncommitted row would
    // be invisible. The look has to come directly after the write returns, because after join() a
    // later commit would go unnoticed.
    auto writeFrom = [this](Outcome* out) {
        return std::thread([this, out] {
            VyrnDb own(config);
            VyrnDb other(config);
            QString err;
            if (!own.open(&err) || !other.open(&err)) {
                out->err = err;
                return;
            }
            AuditEvent event;
            event.eventType = QStringLiteral("download.denied");
            event.corpId = QStringLiteral("C1");
            event.username = out->name;
            event.taskId = QStringLiteral("T-") + out->name;
            out->ok = writeAuditEventShared(config, own.database(), event, &out->err);
            QSqlQuery q(other.database());
            q.prepare(QStringLiteral("SELECT count(*) FROM audit_event WHERE username=? AND task_id=?"));
            q.addBindValue(event.username);
            q.addBindValue(event.taskId);
            out->visibleOnReturn = q.exec() && q.next() && q.value(0).toInt() == 1;
        });
    };

    // The first writer leads alone and holds its batch until the next five have queued: they meet in one batch,
    // the refused row among them.
    std::atomic<int> batches{0};
    std::atomic<bool> firstLeading{false};
    // The callback runs once per batch. The first call gets 0 from fetch_add and holds its batch
    // until five writers are queued; later calls return at once. The wait is bounded to 20000
    // rounds of at least 1 ms, so a writer that does not arrive ends in a failed expectation and
    // not in a hang. It captures locals by reference and is therefore removed before they go.
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&](std::size_t) {
        if (batches.fetch_add(1) != 0)
            return;
        firstLeading = true;
        for (int i = 0; i < 20000 && VyrnWriteGroup::queuedForTesting() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Sized once and not grown afterwards, because the threads hold pointers to its elements.
    std::vector<Outcome> met(6);
    const char* names[] = {"lead", "a", "b", "refused", "c", "d"};
    for (std::size_t i = 0; i < met.size(); ++i)
        met[i].name = QString::fromLatin1(names[i]);
    std::vector<std::thread> threads;
    threads.push_back(writeFrom(&met[0]));
    // The other five start only when the first batch is already under way; started sooner, one of
    // them could join that batch and the count of two would not be reliable.
    while (!firstLeading)
        std::this_thread::yield();
    for (std::size_t i = 1; i < met.size(); ++i)
        threads.push_back(writeFrom(&met[i]));
    for (std::thread& t : threads)
        t.join();
    VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);
    // One batch with "lead" alone and one with the five that queued meanwhile.
    EXPECT_EQ(batches.load(), 2);
    for (const Outcome& o : met) {
        SCOPED_TRACE(o.name.toStdString());
        if (o.name == QLatin1String("refused")) {
            EXPECT_FALSE(o.ok);
            EXPECT_TRUE(o.err.startsWith(QLatin1String("audit_insert_failed:"))) << o.err.toStdString();
            EXPECT_TRUE(o.err.contains(QLatin1String("refused for test"))) << o.err.toStdString();
            EXPECT_FALSE(o.visibleOnReturn);
        } else {
            EXPECT_TRUE(o.ok) << o.err.toStdString();
            EXPECT_TRUE(o.visibleOnReturn);
        }
    }

    // Many writers at once, however they happen to meet: each row once, each caller's row there when it returns.
    constexpr int kWriters = 24;
    // Every sixth writer is refused: i = 5, 11, 17 and 23, so 4 of 24 fail and 20 are stored. With
    // the five rows of the first part the table ends at 25.
    std::vector<Outcome> many(kWriters);
    threads.clear();
    for (int i = 0; i < kWriters; ++i) {
        many[i].name = i % 6 == 5 ? QStringLiteral("refused") : QStringLiteral("w%1").arg(i);
        threads.push_back(writeFrom(&many[i]));
    }
    for (std::thread& t : threads)
        t.join();
    int stored = 0;
    for (const Outcome& o : many) {
        SCOPED_TRACE(o.name.toStdString());
        const bool refused = o.name == QLatin1String("refused");
        EXPECT_EQ(o.ok, !refused) << o.err.toStdString();
        EXPECT_EQ(o.visibleOnReturn, !refused);
        stored += o.ok ? 1 : 0;
    }
    EXPECT_EQ(rows(), 5 + stored);
    // Stored names are all different, so as many distinct names as rows means no row was written
    // twice. The next check compares task_id with the name in each row and would catch content
    // mixed up between writers.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(DISTINCT username) FROM audit_event")).toInt(), 5 + stored);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM audit_event WHERE task_id <> 'T-' || username")).toInt(), 0);
}

}  // namespace

}  // namespace audit_user_operation_test
