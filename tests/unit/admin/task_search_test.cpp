// The administrators' task searches over fixture databases: the operation log with its file lists and ledgers, the
// node-transfer requests with their filters and worker state, the shapes of a row and of its files, refusals, and
// the statement failures that fail a whole page. Local times are read in a fixed zone (UTC+8).
#include "admin/vyrn_task_search_rows.h"
#include "task_admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace
{

using namespace admin_test;

// The same hash in two spellings, hex here and Base58 in kAbc58. A file row holding the hex form
// has to be found by either one, and a file entry shows the hex under "sha256" and the Base58
// under "hash".
const QString kAbc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QString kAbc58 = QStringLiteral("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY");
constexpr qint64 kMay1Utc = 1714521600;  // 2024-05-01T00:00:00Z, 08:00 at UTC+8

// Fixture for the tests that go through the service. It fixes the process time zone around the
// base fixture's own set-up, and its helpers turn a search into one short string, so that a case
// table can hold a filter beside the rows it must leave.
class TaskSearch : public TaskAdminTest
{
  protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv below. An unset variable is kept as an empty string, which TearDown reads as
        // "remove it again".
        old_ = std::getenv("TZ") ? std::getenv("TZ") : "";
        // POSIX counts the offset westwards, so "UTC-8" is eight hours ahead of UTC: 00:00Z reads
        // as 08:00 local. tzset makes the C library take the new value, and both come before the
        // base SetUp so that the set-up already runs in this zone.
        setenv("TZ", "UTC-8", 1);
        tzset();
        TaskAdminTest::SetUp();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the base fixture is taken down while the fixed zone still holds,
        // then the earlier zone is put back for the tests that follow in this process.
        TaskAdminTest::TearDown();
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

    // Starts from the caller's own corp, because a search without one is refused. A member with
    // the same key replaces the default, since insert overwrites.
    QJsonObject body(std::initializer_list<QPair<QString, QJsonValue>> members)
    {
        QJsonObject b{{"corpId", "corp-a"}};
        for (const auto& m : members)
            b.insert(m.first, m.second);
        return b;
    }
    // The display numbers of a page, in order; "ERR:<code>" on a refusal.
    QString numbers(Op op, const QJsonObject& b)
    {
        const Result r = run(op, adminCaller(), b);
        if (!r.err.isEmpty())
            return QStringLiteral("ERR:") + r.err;
        QStringList out;
        for (const QJsonValue& row : r.data.value(QStringLiteral("rows")).toArray())
            out << row.toObject().value(QStringLiteral("id")).toString();
        // The total must equal the number of rows when no page size was asked for. A mismatch is
        // appended as "total=N" and so breaks the comparison in the calling test. With a page size
        // the two may differ: the paging case gets one row of two.
        if (r.data.value(QStringLiteral("total")).toInt() != out.size() && !b.contains(QStringLiteral("pageRow")))
            out << QStringLiteral("total=%1").arg(r.data.value(QStringLiteral("total")).toInt());
        return out.join(QLatin1Char(','));
    }
    // Adds a running node transfer, stage X and status R. The edit runs after these defaults and
    // can override each of them. The result is the key of the new row, which file() and the
    // xfer_diagnostic inserts take as their task key.
    qint64 xferTask(const char* no, std::function<void(TaskRow&)> edit = {})
    {
        TaskRow row;
        row.taskId = QStringLiteral("T") + QLatin1String(no);
        row.displayNo = QString::fromLatin1(no);
        row.stage = QStringLiteral("X");
        row.status = QStringLiteral("R");
        if (edit)
            edit(row);
        return task(row);
    }

  private:
    std::string old_;
};

// ---- Operation log

TEST_F(TaskSearch, OperationLogRowsCarryFilesAndLedgerNewestFirst)
{
    const qint64 first = task(TaskRow());
    FileRow f;
    // Stored in upper case on purpose: the row below must show it in lower case, and the hash
    // filters must still find it.
    f.sha256Client = kAbc.toUpper();
    file(first, f);
    audit(QStringLiteral("T1"), QStringLiteral("object_storage.delivery_done"), kMay1Utc, QStringLiteral("alice"),
          QVariant(), QStringLiteral(R"({"jobId":"J1"})"));
    TaskRow second;
    second.taskId = QStringLiteral("T2");
    second.displayNo = QStringLiteral("000002");
    // Ten seconds younger than the first task. That puts it on top of the list, and the begin
    // filter at 16:00:05 local falls between the two, leaving only 000002.
    second.createdAt = TaskRow().createdAt + 10;
    task(second);
    // A task of another corp. It would make three rows below if the search did not keep to the
    // caller's tenant.
    TaskRow foreign;
    foreign.taskId = QStringLiteral("T3");
    foreign.displayNo = QStringLiteral("000003");
    foreign.corpId = QStringLiteral("corp-b");
    task(foreign);

    const Result all = run(&VyrnAdminService::logSrh, adminCaller(), body({}));
    ASSERT_TRUE(all.err.isEmpty()) << all.err.toStdString();
    const QJsonArray rows = all.data.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("id")).toString(), QStringLiteral("000002"));
    const QJsonObject row = rows[1].toObject();
    EXPECT_EQ(
        row.value(QStringLiteral("fileList")).toArray().at(0).toObject().value(QStringLiteral("sha256")).toString(),
        kAbc);
    const QJsonArray timeline =
        row.value(QStringLiteral("fullChainLog")).toObject().value(QStringLiteral("timeline")).toArray();
    // The keys are joined into one string, so the check covers the order of the timeline and also
    // that it has no further entry.
    QStringList keys;
    for (const QJsonValue& e : timeline)
        keys << e.toObject().value(QStringLiteral("key")).toString();
    EXPECT_EQ(keys.join(QLatin1Char(',')), QStringLiteral("audit-3,file-F000001,task-created"));

    // Each filter runs against the same two visible tasks. A hash that cannot be read finds
    // nothing instead of dropping the condition, otherwise a mistyped hash would list everything.
    // Page indexes count from 0: index 1 with one row a page is the second newest task, 000001.
    struct Case {
        const char* name;
        QJsonObject body;
        const char* numbers;
    } cases[] = {
        {"a hash that is no SHA-256", body({{"hash", "xyz"}}), ""},
        {"the hash in hex", body({{"hash", kAbc}}), "000001"},
        {"the keyword as upper-case hex of a file hash", body({{"kw", kAbc.toUpper()}}), "000001"},
        {"the keyword as Base58 of a file hash", body({{"kw", kAbc58}}), "000001"},
        {"a delivery job", body({{"jobId", "J1"}}), "000001"},
        {"another job", body({{"jobId", "J2"}}), ""},
        {"a file name", body({{"kw", "a.bin"}}), "000001"},
        {"a display number", body({{"kw", "000002"}}), "000002"},
        {"created from local 16:00:05", body({{"begin", "2024-05-01 16:00:05"}}), "000002"},
        {"paging", body({{"pageIdx", 1}, {"pageRow", 1}}), "000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numbers(&VyrnAdminService::logSrh, c.body), QString::fromLatin1(c.numbers));
    }
}

TEST_F(TaskSearch, RefusalsOfBothSearches)
{
    // An administrator whose tenant is 0. This caller is refused as lacking the permission, while
    // the platform administrator gets as far as the missing tenant, so the two codes must not be
    // merged.
    AuthUser noTenant = adminCaller();
    noTenant.tenantId = 0;
    struct Case {
        // The "no corp" case passes a bare object, since body({}) would fill in corp-a and the
        // refusal would not be reached.
        const char* name;
        AuthUser caller;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"a plain user", user(alice, "alice"), body({}), "permission_denied", 403},
        {"no corp", adminCaller(), {}, "missing_corp_id", 400},
        {"another corp", adminCaller(), {{"corpId", "corp-b"}}, "forbidden", 403},
        {"the platform administrator", platformAdmin(), body({}), "missing_tenant_id", 403},
        {"an administrator without a tenant is no tenant administrator", noTenant, body({}), "permission_denied", 403},
        {"page index -1", adminCaller(), body({{"pageIdx", -1}}), "bad_page_idx", 400},
        {"page size 0", adminCaller(), body({{"pageRow", 0}}), "bad_page_row", 400},
        {"page size 501", adminCaller(), body({{"pageRow", 501}}), "bad_page_row", 400},
    };
    // Both searches run through one table, so a code or status changed in one of them has to
    // change in the other too.
    for (Op op : {&VyrnAdminService::logSrh, &VyrnAdminService::xferSrh}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Result r = run(op, c.caller, c.body);
            EXPECT_EQ(r.err, QString::fromLatin1(c.code));
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(r.data.isEmpty());
        }
    }
}

TEST_F(TaskSearch, AFailureInAnyRowFailsTheWholePage)
{
    // One task of the fixture's default stage and one transfer. The transfer search lists only the
    // second, which is why its successful page below has exactly one row.
    task(TaskRow());
    xferTask("000002");
    struct Step {
        // Since the renames add up, the steps also show which read fails first. With
        // file_archive_record gone the log fails on its ledger; once task_file is gone as well,
        // the file list fails before the ledger is reached; once task is gone, the count fails
        // before either.
        const char* rename;  // renamed before the calls, cumulatively
        const char* logCode;
        // An empty code means that the search must still succeed. The transfer list does so
        // without file_archive_record and without xfer_diagnostic.
        const char* xferCode;
    } steps[] = {
        {"file_archive_record", "operation_log_chain_query_failed:file_archive_record:", ""},
        {"xfer_diagnostic", "operation_log_chain_query_failed:file_archive_record:", ""},
        {"task_file", "task_file_query_failed:", "task_file_query_failed:"},
        {"task", "log_count_failed:", "xfer_count_failed:"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rename);
        // Renaming a table makes the statements that read it fail for real. A table name cannot be
        // bound as a parameter, so it is put into the text; arg replaces both %1, giving for
        // example "task RENAME TO task_gone".
        scalar(QStringLiteral("ALTER TABLE %1 RENAME TO %1_gone").arg(QLatin1String(s.rename)));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        for (auto [op, code] :
             {std::pair{&VyrnAdminService::logSrh, s.logCode}, std::pair{&VyrnAdminService::xferSrh, s.xferCode}}) {
            const Result r = run(op, adminCaller(), body({}));
            if (!*code) {
                EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString() << " (a missing diagnostic is no failure)";
                EXPECT_EQ(r.data.value(QStringLiteral("rows")).toArray().size(), 1);
                continue;
            }
            // Only the start of the code is fixed. What follows the colon is left open, so the
            // wording of the database error does not matter here.
            EXPECT_TRUE(r.err.startsWith(QString::fromLatin1(code))) << r.err.toStdString();
            EXPECT_EQ(r.status, 500);
            EXPECT_TRUE(r.data.isEmpty()) << "no partial rows";
        }
    }
}

// ---- Node-transfer requests

TEST_F(TaskSearch, NodeTransferRequestFilters)
{
    // The creation times are set around the zone shift. This task lies a minute before 00:00Z,
    // which is 08:00 local, the second a minute after it, and the third a minute after 16:00
    // local. A time filter read in the wrong zone therefore gives a different list.
    xferTask("000001", [](TaskRow& r) {
        r.subject = QStringLiteral("budget 50% cut");
        r.srcUser = QStringLiteral("alice");
        r.srcNode = QStringLiteral("node-a");
        r.createdAt = kMay1Utc - 60;
    });
    // The subject "500 items" would match the keyword "50%" if the percent sign worked as a
    // wildcard. The sender "@x" has an at sign but no user before it, so it must not be split into
    // user and node.
    xferTask("000002", [](TaskRow& r) {
        r.subject = QStringLiteral("500 items");
        r.srcUser = QStringLiteral("@x");
        r.dstUser = QStringLiteral("bob");
        r.dstNode = QStringLiteral("node-b");
        r.createdAt = kMay1Utc + 60;
    });
    xferTask("000003", [](TaskRow& r) {
        r.subject = QStringLiteral("other");
        r.srcUser = QStringLiteral("x@");
        r.srcNode = QStringLiteral("node-c");
        r.createdAt = kMay1Utc + 8 * 3600 + 60;
    });
    // Keeps the fixture's default creation time, which sorts it between the third and the second
    // task. It is the one transfer with a file, so the hash case can find nothing else.
    const qint64 withFile = xferTask("000004", [](TaskRow& r) {
        r.subject = QStringLiteral("hashed");
        r.srcUser = QStringLiteral("alice");
        r.srcNode = QStringLiteral("node-z");
    });
    FileRow f;
    f.sha256Server = kAbc;
    file(withFile, f);
    // Never listed: another stage with the same texts, another tenant's transfer.
    task(TaskRow());
    // Shares its subject with 000001 but not its stage. It would turn up under the keyword
    // "budget" if the alternatives of the keyword were not bracketed apart from the stage and
    // tenant conditions.
    TaskRow local;
    local.taskId = QStringLiteral("T-LOCAL");
    local.displayNo = QStringLiteral("000009");
    local.subject = QStringLiteral("budget 50% cut");
    task(local);
    xferTask("000008", [](TaskRow& r) { r.corpId = QStringLiteral("corp-b"); });

    // Worked times: "2024-05-01 16:00" is local and means 08:00Z, which leaves 000003 and 000004;
    // with a Z the same digits are eight hours later, after the last transfer. The end
    // "2024-05-01T08:00" is 00:00Z and leaves 000001, created at 23:59Z. Without a node part
    // "alice" matches her transfers from any node; "alice@node-a" leaves one.
    struct Case {
        const char* name;
        QJsonObject body;
        const char* numbers;
    } cases[] = {
        {"only stage X of the tenant", body({}), "000003,000004,000002,000001"},
        {"a keyword matching another stage's subject too", body({{"kw", "budget"}}), "000001"},
        {"a percent sign is literal", body({{"kw", "50%"}}), "000001"},
        {"sender on a node, exact", body({{"src", "alice@node-a"}}), "000001"},
        {"a sender without a node part", body({{"src", "alice"}}), "000004,000001"},
        {"a leading at sign matches the whole user", body({{"src", "@x"}}), "000002"},
        {"a trailing at sign matches the whole user", body({{"src", "x@"}}), "000003"},
        {"receiver on a node", body({{"dst", "bob@node-b"}}), "000002"},
        {"receiver by keyword user@node", body({{"kw", "bob@node-b"}}), "000002"},
        {"file hash as Base58", body({{"kw", kAbc58}}), "000004"},
        {"begin in local time", body({{"begin", "2024-05-01 16:00"}}), "000003,000004"},
        {"the same digits in UTC", body({{"begin", "2024-05-01T16:00:00Z"}}), ""},
        {"begin in UTC", body({{"begin", "2024-05-01T00:00:00Z"}}), "000003,000004,000002"},
        {"begin with seconds, local", body({{"begin", "2024-05-01 08:00:00"}}), "000003,000004,000002"},
        {"end in local time", body({{"end", "2024-05-01T08:00"}}), "000001"},
        {"an unreadable time sets no condition", body({{"begin", "soon"}}), "000003,000004,000002,000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numbers(&VyrnAdminService::xferSrh, c.body), QString::fromLatin1(c.numbers));
    }
}

TEST_F(TaskSearch, NodeTransferRetryStateFromTaskOrWorker)
{
    xferTask("000001", [](TaskRow& r) {
        r.errorCode = QStringLiteral("peer_unreachable");
        r.retryCount = 2;
        r.createdAt = 100;
    });
    // The task has its own retry count 2 and next retry 5000, the worker record below has 7 and
    // 9000. As the numbers differ, the expected text shows which side each value came from.
    const qint64 withWorker = xferTask("000002", [](TaskRow& r) {
        r.errorCode = QStringLiteral("peer_unreachable");
        r.retryCount = 2;
        r.nextRetryAt = 5000;
        r.createdAt = 200;
    });
    scalar(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, last_error_code, retry_count, "
                          "next_retry_at, updated_at) VALUES(?,'node-b','waiting','peer_tls_failed',7,9000,10)"),
           {withWorker});
    // A second record for the same task, inserted later but with the older updated_at, 5 against
    // 10. The row must show the record updated last, not the one inserted last.
    scalar(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, retry_count, "
                          "updated_at) VALUES(?,1,'node-b','older',1,5)"),
           {withWorker});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    const Result r = run(&VyrnAdminService::xferSrh, adminCaller(), body({}));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    const QJsonArray rows = r.data.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);
    // Copies only the keys that are present, so a key missing from the row is also missing from
    // the text. That is how the second expectation below proves that no nextRetryAt is sent when
    // there is none.
    auto retryPart = [](QJsonObject row) {
        QJsonObject part;
        for (const char* key : {"retryCount", "nextRetryAt", "errorCode", "failureReason", "diagnostic"}) {
            if (row.contains(QLatin1String(key)))
                part.insert(QLatin1String(key), row.value(QLatin1String(key)));
        }
        return compact(part);
    };
    // With a worker record the count, the next retry and the failure reason come from the worker,
    // both in the row and in its diagnostic, while errorCode stays the task's own.
    EXPECT_EQ(retryPart(rows[0].toObject()),
              R"({"diagnostic":{"errorCode":"peer_unreachable","failureReason":"peer_tls_failed","lastErrorCode":)"
              R"("peer_tls_failed","nextRetryAt":9000,"peerNode":"node-b","retryCount":7,"workerState":"waiting"},)"
              R"("errorCode":"peer_unreachable","failureReason":"peer_tls_failed","nextRetryAt":9000,"retryCount":7})");
    // Without a worker record the task's code serves as the failure reason too, and the diagnostic
    // leaves out the peer node, the worker state and the last worker error instead of sending them
    // empty.
    EXPECT_EQ(retryPart(rows[1].toObject()),
              R"({"diagnostic":{"errorCode":"peer_unreachable","failureReason":"peer_unreachable","retryCount":2},)"
              R"("errorCode":"peer_unreachable","failureReason":"peer_unreachable","retryCount":2})");
}

TEST_F(TaskSearch, RowAndFileShapes)
{
    // The receiver type is left null and must be shown as "user". The creation time 300 is
    // 00:05:00Z, which the row gives in local time as 1970-01-01T08:05:00.
    const qint64 bare = xferTask("000001", [](TaskRow& r) {
        r.dstType = QString();
        r.dstUser = QStringLiteral("bob");
        r.createdAt = 300;
        r.fileCnt = 2;
        r.totalSize = 4096;
    });
    FileRow plain;
    plain.fileId = QStringLiteral("F1");
    // Neither value is a hash, one being blank and the other plain text. Both hash members must
    // then be empty strings, not the stored text.
    plain.sha256Server = QStringLiteral("  ");
    plain.sha256Client = QStringLiteral("not-a-hash");
    file(bare, plain);
    FileRow upper;
    upper.fileId = QStringLiteral("F2");
    // A leading blank and upper-case digits: the hash is trimmed and lowered before it is shown
    // and before its Base58 form is made.
    upper.sha256Client = QStringLiteral(" ") + kAbc.toUpper();
    file(bare, upper);
    xferTask("000002", [](TaskRow& r) {
        r.dstAddress = QStringLiteral("ops@example.com");
        r.dstType = QStringLiteral("email");
        r.createdAt = 200;
    });
    xferTask("000003", [](TaskRow& r) {
        r.dstType = QStringLiteral("user");
        r.dstUser = QStringLiteral("dave");
        r.dstNode = QStringLiteral("node-c");
        // An empty sender node, so the address is "alice" and not "alice@". The receiver does have
        // a node, which is joined to the user and also named as the receiving party.
        r.srcNode = QStringLiteral("");
        r.createdAt = 100;
    });

    const Result r = run(&VyrnAdminService::xferSrh, adminCaller(), body({}));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    const QJsonArray rows = r.data.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 3);
    // The retry members have a test of their own and the files are checked below. The rest is
    // compared as a whole, so a member added to or dropped from a row shows up here.
    QJsonObject first = rows[0].toObject();
    for (const char* key : {"retryCount", "errorCode", "failureReason", "diagnostic", "fileList"})
        first.remove(QLatin1String(key));
    EXPECT_EQ(compact(first),
              R"({"corpId":"corp-a","dataSize":4096,"displayNo":"000001","dst":"bob","dstAddress":"bob",)"
              R"("dstNode":"","dstType":"user","fileCnt":2,"id":"000001","receiverParty":"localSystem",)"
              R"("src":"alice@node-a","srcAddress":"alice@node-a","srcNode":"node-a","stage":"X","status":"R",)"
              R"("subject":"Plans","taskId":"T000001","time":"1970-01-01T08:05:00","totalSize":4096})");
    const QJsonArray files = rows[0].toObject().value(QStringLiteral("fileList")).toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(compact(files[0].toObject()),
              R"({"chunkCnt":2,"chunkFinCnt":2,"chunkSize":4194304,"fileId":"F1","hash":"","id":"F1","name":"a.bin",)"
              R"("sha256":"","size":100,"status":"F"})");
    EXPECT_EQ(files[1].toObject().value(QStringLiteral("sha256")).toString(), kAbc);
    EXPECT_EQ(files[1].toObject().value(QStringLiteral("hash")).toString(), kAbc58);

    const QJsonObject mail = rows[1].toObject();
    EXPECT_EQ(mail.value(QStringLiteral("dst")).toString(), QStringLiteral("ops@example.com"));
    EXPECT_EQ(mail.value(QStringLiteral("dstAddress")).toString(), QStringLiteral("ops@example.com"));
    EXPECT_EQ(mail.value(QStringLiteral("receiverParty")).toString(), QStringLiteral("email"));
    const QJsonObject remote = rows[2].toObject();
    EXPECT_EQ(remote.value(QStringLiteral("dst")).toString(), QStringLiteral("dave@node-c"));
    EXPECT_EQ(remote.value(QStringLiteral("receiverParty")).toString(), QStringLiteral("node-c"));
    EXPECT_EQ(remote.value(QStringLiteral("src")).toString(), QStringLiteral("alice")) << "no node, the user alone";
}

TEST(TaskSearchRows, ReceiverPartyAndUserNodeConditions)
{
    // For a user the node column names the party. If it is empty, the receiver is split at the
    // last at sign, so "a@b@node-d" gives node-d. If either half is empty, as in "@node-c" or
    // "bob@", there is no node and the party is the local system. Other types ignore the receiver
    // text: two spellings of object storage share one name, and the unlisted "fax" is passed
    // through.
    struct Party {
        const char* type;
        const char* node;
        const char* dst;
        const char* party;
    } parties[] = {
        {"user", "node-b", "bob", "node-b"},
        {"user", "", "bob@node-c", "node-c"},
        {"user", "", "@node-c", "localSystem"},
        {"user", "", "bob@", "localSystem"},
        {"user", "", "a@b@node-d", "node-d"},
        {"email", "", "x@y", "email"},
        {"object_storage", "", "", "objectStorage"},
        {"objectStorage", "", "", "objectStorage"},
        {"net_disk", "", "", "netdisk"},
        {"fax", "", "", "fax"},
    };
    for (const Party& p : parties) {
        SCOPED_TRACE(std::string(p.type) + " " + p.dst);
        EXPECT_EQ(receiverParty(QString::fromLatin1(p.type), QString::fromLatin1(p.node), QString::fromLatin1(p.dst)),
                  QString::fromLatin1(p.party));
    }
    // The same split at the last at sign: "a@b@node-a" looks for user "a@b" on "node-a". A value
    // without two non-empty halves is compared whole with the user column, so a user name with an
    // at sign at its edge can still be found.
    struct Condition {
        const char* value;
        const char* sql;
        const char* binds;
    } conditions[] = {
        {"alice@node-a", "(u=? AND n=?)", "alice|node-a"},
        {"a@b@node-a", "(u=? AND n=?)", "a@b|node-a"},
        {"@x", "u=?", "@x"},
        {"x@", "u=?", "x@"},
        {"alice", "u=?", "alice"},
    };
    for (const Condition& c : conditions) {
        SCOPED_TRACE(c.value);
        QStringList sql;
        QVariantList binds;
        addUserNodeCondition(&sql, &binds, QStringLiteral("u"), QStringLiteral("n"), QString::fromLatin1(c.value));
        // Joined without a separator, so an extra condition would show up in the text. The
        // searched value itself must appear among the binds and not in the SQL.
        EXPECT_EQ(sql.join(QString()), QString::fromLatin1(c.sql));
        QStringList texts;
        for (const QVariant& v : binds)
            texts << v.toString();
        EXPECT_EQ(texts.join(QLatin1Char('|')), QString::fromLatin1(c.binds));
    }
}

// The searches' hot reads, with their parameters bound as the service binds them, are served by indexes: no walk
// over the tenant's rows and no sort of them.
TEST_F(TaskSearch, QueryPlansUseTheIndexes)
{
    // The highest id there can be, for reads that have an upper id bound but need no limit. The
    // plus sign in "+id<=?" keeps SQLite from using that bound to choose an access path; otherwise
    // it could walk the table by row id instead of using the task index.
    const QVariant none = std::numeric_limits<qint64>::max();
    // The statements are written out here and not taken from the service, so a query changed there
    // has to be changed here too. Where the index member is just a table name, it proves only that
    // the table is read; the check for walks further down does the rest.
    struct Case {
        const char* sql;
        QVariantList binds;
        const char* index;
        bool sorted;  // the index gives the order
    } cases[] = {
        {"SELECT event_type FROM audit_event WHERE tenant_id=? AND task_id=? AND +id<=? ORDER BY created_at, id",
         {1, "T1", none},
         "idx_audit_event_tenant_task",
         true},
        {"SELECT event_type FROM task_event WHERE tenant_id=? AND task_id=? AND +id<=? ORDER BY created_at, id",
         {1, "T1", none},
         "idx_task_event_tenant_task",
         true},
        {"SELECT file_id FROM task_file WHERE task_pk=? AND +id<=? ORDER BY id", {1, none}, "task_file", false},
        {"SELECT id FROM task t WHERE t.tenant_id=? ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
         {1, 25, 0},
         "idx_task_tenant_created",
         true},
        {"SELECT id FROM task WHERE tenant_id=? AND stage='X' ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
         {1, 25, 0},
         "idx_task_tenant_stage_created",
         true},
        {"SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1",
         {1},
         "xfer_diagnostic",
         false},
        {"SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND EXISTS (SELECT 1 FROM audit_event ae WHERE "
         "ae.tenant_id=t.tenant_id AND ae.task_id=t.task_id AND ae.event_type GLOB 'object_storage.delivery_*' AND "
         "json_valid(ae.details_json) AND json_extract(ae.details_json, '$.jobId')=?)",
         {1, "J1"},
         "idx_audit_event_tenant_task",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        QSqlQuery q(db());
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + QLatin1String(c.sql)));
        for (const QVariant& v : c.binds)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList plan;
        // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step.
        while (q.next())
            plan << q.value(3).toString();
        const QString text = plan.join(QStringLiteral(" | "));
        EXPECT_TRUE(text.contains(QLatin1String(c.index))) << text.toStdString();
        // SQLite reports a sort it has to do itself as a temporary B-tree. The check is made only
        // where the index should already deliver the order.
        if (c.sorted) {
            EXPECT_FALSE(text.contains(QLatin1String("TEMP B-TREE"))) << text.toStdString();
        }
        for (const QString& step : plan) {
            // "SCAN " opens a step that goes through a whole table or index. "(rowid<" marks a
            // range over row ids, which is what the id bound would turn into without its plus
            // sign: in form a search, in effect a walk over the table.
            EXPECT_FALSE(step.startsWith(QLatin1String("SCAN ")) || step.contains(QLatin1String("(rowid<")))
                << "a walk over the table: " << text.toStdString();
        }
    }
}

}  // namespace

namespace {

// A stored code that names a server path, and what a reader of the transfer list is shown of it.
struct StoredPathCase {
    const char* name;
    const char* taskCode;
    const char* workerCode;  // nullptr: no worker record
    // Expected both in the row and in its diagnostic. It derives from the task's code even if a
    // worker record exists; the worker's code goes into the failure reason.
    const char* errorCode;
    const char* failureReason;
};

}  // namespace

// The task's and the worker's stored codes keep their paths in the rows; the list shows them without.
TEST_F(TaskSearch, StoredCodesAreShownWithoutServerPaths)
{
    // What is shown ends before the colon that introduces the path:
    // "merge_write_final_failed:/srv/..." becomes "merge_write_final_failed". Codes without a path
    // come out unchanged.
    const StoredPathCase cases[] = {
        {"task code with a path", "merge_write_final_failed:/srv/zulvas/data/task/n1/tenant-1/T/F/final", nullptr,
         "merge_write_final_failed", "merge_write_final_failed"},
        {"worker code with a path", "peer_unreachable",
         "chunk_dir_create_failed:/srv/zulvas/data/task/n1/tenant-1/T/F/chunk", "peer_unreachable",
         "chunk_dir_create_failed"},
        {"plain codes", "peer_unreachable", "peer_tls_failed", "peer_unreachable", "peer_tls_failed"},
    };
    // The cases share one database and their tasks pile up, so each gets its own display number,
    // "000001" and so on, by which its row is picked from the list below.
    int n = 0;
    for (const StoredPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString number = QStringLiteral("%1").arg(++n, 6, 10, QLatin1Char('0'));
        // The byte array from toLatin1 lives until the end of this full statement, so the pointer
        // stays valid while xferTask copies the text.
        const qint64 pk = xferTask(number.toLatin1().constData(), [&](TaskRow& r) {
            r.errorCode = QString::fromLatin1(c.taskCode);
            r.createdAt = 100 * n;
        });
        if (c.workerCode)
            scalar(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, worker_state, last_error_code, retry_count, "
                                  "updated_at) VALUES(?,'failed',?,1,10)"),
                   {pk, QString::fromLatin1(c.workerCode)});
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        const Result r = run(&VyrnAdminService::xferSrh, adminCaller(), body({}));
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        // Stays empty if the number is not in the list, and the assertion after the loop then
        // stops the test before empty values are compared.
        QJsonObject row;
        for (const QJsonValue& v : r.data.value(QStringLiteral("rows")).toArray())
            if (v.toObject().value(QStringLiteral("displayNo")).toString() == number)
                row = v.toObject();
        ASSERT_FALSE(row.isEmpty());
        EXPECT_EQ(row.value(QStringLiteral("errorCode")).toString(), QLatin1String(c.errorCode));
        EXPECT_EQ(row.value(QStringLiteral("failureReason")).toString(), QLatin1String(c.failureReason));
        const QJsonObject d = row.value(QStringLiteral("diagnostic")).toObject();
        EXPECT_EQ(d.value(QStringLiteral("errorCode")).toString(), QLatin1String(c.errorCode));
        // Searches the whole row as text, so a path would also be caught in members not compared
        // here, such as the diagnostic's lastErrorCode.
        EXPECT_EQ(compact(row).find("/srv/"), std::string::npos) << compact(row);
        EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM task WHERE id=?"), {pk}).toString(),
                  QLatin1String(c.taskCode))
            << "the stored row keeps the whole text";
    }
}
