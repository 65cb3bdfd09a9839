// Supervision logs: this node's task log as supervision rows (fields, filters, tenant scope), the log cache upsert,
// the cached search over the children's rows, the user search and a parent's pull.
#include "supervision_fixture.h"

#include "alerts/vyrn_supervision_sql.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>

namespace
{

// A SHA-256 hash has 64 hex digits, so each constant is two letters plus 62 repeated digits. The
// letters matter: toUpper() changes them, which lets the tests store an upper-case hash and expect
// the lower-case one back.
const QString kHexA = QStringLiteral("aa") + QString(62, QLatin1Char('1'));
const QString kHexB = QStringLiteral("bb") + QString(62, QLatin1Char('2'));

}  // namespace

// Times on the wire are local date-times without a zone, the same text QDateTime gives, up to the last four-digit year.
TEST(SupervisionLocalTime, MatchesQDateTimeText)
{
    // The expected text comes from QDateTime itself, so the check holds in whatever zone the test
    // runs. 1711846800 and 1729990800 are 01:00 UTC on 31 March and 27 October 2024, the moments
    // when European Union zones change their clocks. The last two values are the final UTC second
    // of year 9999 and the one after it, so the machine's offset decides on which side of the
    // year's end each falls.
    for (const qint64 seconds : {qint64(1), qint64(86399), qint64(1'700'000'000), qint64(1'711'846'800),
                                 qint64(1'729'990'800), qint64(253'402'300'799), qint64(253'402'300'800)})
        EXPECT_EQ(vyrn_supervision::localTime(seconds),
                  QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")))
            << seconds;
    // Zero and negative seconds stand for "no time" and give empty text instead of a date around
    // 1970.
    EXPECT_EQ(vyrn_supervision::localTime(0), QString());
    EXPECT_EQ(vyrn_supervision::localTime(-5), QString());
}

// Fixture for queryLocalLogs on an enterprise node named E. Tests that expect a refusal use query
// and read err and status themselves; tests that only care which tasks come back use tasks.
class SupervisionLocalLogs : public SupervisionTest
{
  protected:
    // The base SetUp runs first, so nothing it prepares can overwrite the role and node id chosen
    // here.
    void SetUp() override
    {
        SupervisionTest::SetUp();
        config.supervision.role = QStringLiteral("enterprise");
        config.nodeId = QStringLiteral("E");
    }
    // A tenant of 0 is the scope of a pull, with no user tenant behind it; a real tenant id limits
    // the query to that user's tenant. The service is fetched on each call, and tests rely on this
    // when they change config between two queries.
    QJsonObject query(const QJsonObject& request, QString* err, int* status, qint64 tenant = 0)
    {
        return service().queryLocalLogs(request, tenant, err, status);
    }
    // Returns the task ids in page order. An error fails the test here, so this helper suits only
    // requests that must succeed.
    QStringList tasks(const QJsonObject& request, qint64 tenant = 0)
    {
        QString err;
        int status = 0;
        const QJsonObject page = query(request, &err, &status, tenant);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString() << " " << jsonText(request);
        return field(page, "taskId");
    }
};

TEST_F(SupervisionLocalLogs, RowsCarryTheWireFieldsNewestFirst)
{
    // Type and address are empty and only the node is given, so the row's destination type,
    // address and receiver party must all be worked out by the query.
    const qint64 t1 =
        addTask("T1", 1000, 0, {{"dst_type", ""}, {"dst_node", "N2"}, {"dst_address", ""}, {"src_node", "E"}});
    // The files go in as F2, F1, F3 and are expected back in that order, so the list follows
    // insertion and not the file id. Each one has a different mix of usable and unusable hash
    // values.
    addFile(t1, "F2", "b.txt", kHexA.toUpper(), "");
    addFile(t1, "F1", "a.txt", "junk", kHexB.toUpper());
    addFile(t1, "F3", "c.txt", "short", QVariant());
    // T2 and T3 share the creation time 2000 to show how ties are ordered. T2 has an email type
    // and no node, so its address is just the user.
    addTask("T2", 2000, 0, {{"dst_type", "email"}, {"dst_user", "x@mail"}, {"dst_node", ""}});
    addTask("T3", 2000, 0, {{"dst_type", "user"}, {"dst_node", ""}, {"dst_address", "kept@addr"}});
    // Here dst_type is SQL NULL, while T1 has an empty string; both must read as "user". The
    // creation time 0 checks a row without a time.
    addTask("T4", 0, 0, {{"dst_type", QVariant(QMetaType::fromType<QString>())}, {"dst_node", ""}});

    QString err;
    int status = 0;
    const QJsonObject page = query({}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Newest first, and among equal times the later insertion wins, so T3 precedes T2. T4 with
    // time 0 goes last.
    EXPECT_EQ(field(page, "taskId"), (QStringList{"T3", "T2", "T1", "T4"}));
    EXPECT_EQ(page.value("total"), QJsonValue(4));

    const QJsonArray rows = page.value("rows").toArray();
    const QJsonObject r1 = rows.at(2).toObject();
    const QString time1 = QDateTime::fromSecsSinceEpoch(1000).toString("yyyy-MM-dd'T'HH:mm:ss");
    // The whole object is compared, so a missing, renamed or extra field fails the test. fileCnt
    // is 1 although three files are attached: the number is not counted from fileList.
    QJsonObject expected{{"id", "No.T1"},
                         {"taskId", "T1"},
                         {"displayNo", "No.T1"},
                         {"createdAt", 1000},
                         {"time", time1},
                         {"stage", "F"},
                         {"status", "F"},
                         {"src", "alice@E"},
                         {"srcAddress", "alice@E"},
                         {"dst", "bob@N2"},
                         {"dstAddress", "bob@N2"},
                         {"receiverParty", "N2"},
                         {"dstType", "user"},
                         {"subject", "subject T1"},
                         {"fileCnt", 1},
                         {"totalSize", 10},
                         {"dataSize", 10},
                         {"srcNode", "E"},
                         {"dstNode", "N2"},
                         {"corpId", "C"}};
    const QJsonArray files = r1.value("fileList").toArray();
    // The file list is taken out of a copy and checked on its own below, so the flat fields can be
    // compared in one step.
    QJsonObject withoutFiles = r1;
    withoutFiles.remove("fileList");
    EXPECT_EQ(withoutFiles, expected);
    ASSERT_EQ(files.size(), 3);
    // The stored hash was upper case and comes back in lower case. No second hash was stored, so
    // the base58 form is computed from the hex one.
    EXPECT_EQ(files.at(0).toObject(), (QJsonObject{{"fileId", "F2"},
                                                   {"id", "F2"},
                                                   {"name", "b.txt"},
                                                   {"size", 5},
                                                   {"chunkSize", 4},
                                                   {"chunkCnt", 2},
                                                   {"chunkFinCnt", 1},
                                                   {"status", "F"},
                                                   {"sha256", kHexA},
                                                   {"hash", base58FromSha256Hex(kHexA)}}));
    // F1 has "junk" as its first value, so the hash is taken from the second one and put in lower
    // case.
    EXPECT_EQ(files.at(1).toObject().value("sha256"), QJsonValue(kHexB));
    // With neither value usable, both hash fields are present as empty strings. A missing field
    // would be an undefined QJsonValue and would not equal "".
    EXPECT_EQ(files.at(2).toObject().value("sha256"), QJsonValue(""));
    EXPECT_EQ(files.at(2).toObject().value("hash"), QJsonValue(""));

    const QJsonObject r2 = rows.at(1).toObject();
    EXPECT_EQ(r2.value("dstAddress"), QJsonValue("x@mail"));
    EXPECT_EQ(r2.value("receiverParty"), QJsonValue("email"));
    // T3 has a stored address, and that wins over one built from user and node.
    EXPECT_EQ(rows.at(0).toObject().value("dst"), QJsonValue("kept@addr"));
    const QJsonObject r4 = rows.at(3).toObject();
    // A creation time of 0 gives an empty time text. Without type and node the receiver counts as
    // a local user, so the address is plain "bob" and the party is "localSystem".
    EXPECT_EQ(r4.value("time"), QJsonValue(""));
    EXPECT_EQ(r4.value("dstType"), QJsonValue("user"));
    EXPECT_EQ(r4.value("dstAddress"), QJsonValue("bob"));
    EXPECT_EQ(r4.value("receiverParty"), QJsonValue("localSystem"));
}

TEST_F(SupervisionLocalLogs, FiltersByHashKeywordAndLocalTimeRange)
{
    // The moment is built from local text, just as the filter reads begin and end, so the cases do
    // not depend on the machine's zone.
    const qint64 at = QDateTime::fromString("2024-05-01 08:30:00", "yyyy-MM-dd HH:mm:ss").toSecsSinceEpoch();
    // A lies one second before the boundary, B exactly on it and C an hour after, which shows
    // whether begin and end include their own second.
    const qint64 a = addTask("A", at - 1);
    // The subject contains % and _, which are wildcards in SQL LIKE, so the keyword cases can tell
    // literal matching from pattern matching.
    const qint64 b = addTask("B", at, 0, {{"subject", "50% off_sale"}});
    const qint64 c = addTask("C", at + 3600);
    // A has its hash in the first column and B in the second, both in upper case. The hash filter
    // has to look in both columns and ignore case.
    addFile(a, "F1", "plain.txt", kHexA.toUpper(), QVariant());
    addFile(b, "F2", "report.pdf", "", kHexB.toUpper());
    addFile(c, "F3", "x%y.txt", "", "");

    // An unescaped "%" would match A as well; taken literally it finds B by subject and C by file
    // name. An unreadable hash selects nothing instead of dropping the filter. A begin given as a
    // JSON number does not filter, so A, one second too early, is still returned. Both bounds are
    // inclusive, since B at exactly 08:30:00 passes each of them, and a begin after the end gives
    // an empty page, not an error.
    const struct {
        QJsonObject request;
        QStringList tasks;
    } cases[] = {
        {{{"hash", base58FromSha256Hex(kHexB)}}, {"B"}},
        {{{"hash", kHexA}}, {"A"}},
        {{{"hash", "not-a-hash"}}, {}},
        {{{"kw", "%"}}, {"C", "B"}},
        {{{"kw", "f_s"}}, {"B"}},
        {{{"kw", "report"}}, {"B"}},
        {{{"kw", "bob@X"}}, {"C", "B", "A"}},
        {{{"begin", "2024-05-01 08:30"}}, {"C", "B"}},
        {{{"begin", double(at)}}, {"C", "B", "A"}},
        {{{"end", "2024-05-01T08:30:00"}}, {"B", "A"}},
        {{{"begin", "2024-05-01 10:00"}, {"end", "2024-05-01 08:00"}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tasks(c.request), c.tasks) << jsonText(c.request);

    QString err;
    int status = 0;
    // An unreadable hash still gives a well-formed page, with total 0 and an empty rows array, so
    // a caller need not treat it as a special case.
    const QJsonObject empty = query({{"hash", "zzz"}}, &err, &status);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(empty.value("total"), QJsonValue(0));
    EXPECT_EQ(empty.value("rows"), QJsonValue(QJsonArray()));
}

TEST_F(SupervisionLocalLogs, TenantScopeOfPullsAndUsers)
{
    const qint64 tenantD = addTenant("D");
    addTenant("GONE", 1);
    // A task added without a tenant falls under tenantC, as the query for that tenant below shows.
    addTask("TC", 10);
    addTask("TD", 20, tenantD);

    // Single-tenant node: a pull without corp sees every tenant's tasks; with a corp only that tenant's.
    EXPECT_EQ(tasks({}), (QStringList{"TD", "TC"}));
    // The corp may be named by `enterprise` or by `corpId`. A corp that is unknown, or GONE, which
    // was added with the flag 1, gives an empty page and no error.
    EXPECT_EQ(tasks({{"enterprise", "D"}}), QStringList{"TD"});
    EXPECT_EQ(tasks({{"corpId", "GONE"}}), QStringList{});
    EXPECT_EQ(tasks({{"corpId", "NOBODY"}}), QStringList{});
    // A user sees their own tenant, and names another tenant's corp in vain.
    EXPECT_EQ(tasks({}, tenantC), QStringList{"TC"});
    EXPECT_EQ(tasks({{"corpId", "C"}}, tenantC), QStringList{"TC"});
    QString err;
    int status = 0;
    // For a user, naming a foreign corp is refused with 403. It is neither ignored nor answered
    // with an empty page.
    query({{"corpId", "D"}}, &err, &status, tenantC);
    EXPECT_EQ(err, "forbidden");
    EXPECT_EQ(status, 403);

    // On a multi-tenant node a pull must name its corp, because without one the answer would mix
    // the tenants' tasks.
    config.tenant.mode = QStringLiteral("multi");
    // err still holds the text of the call before. It is cleared ahead of each new call, so a
    // check cannot read a stale value.
    err.clear();
    query({}, &err, &status);
    EXPECT_EQ(err, "missing_corp_id");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(tasks({{"corpId", "D"}}), QStringList{"TD"});

    err.clear();
    // No corp is given here either, yet the error is about the page size: paging is checked before
    // the corp.
    query({{"pageRow", 501}}, &err, &status);
    EXPECT_EQ(err, "bad_page_row");
    EXPECT_EQ(status, 400);
    err.clear();
    // Page index 3 at 500 rows a page starts at row 1500, far past the single match. The total
    // still reports 1 and only the rows are empty.
    const QJsonObject beyond = query({{"corpId", "C"}, {"pageRow", 500}, {"pageIdx", 3}}, &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(beyond.value("total"), QJsonValue(1));
    EXPECT_EQ(beyond.value("rows").toArray().size(), 0);
}

TEST_F(SupervisionLocalLogs, UserSearchAndPullOnAnEnterpriseNode)
{
    addTask("TC", 10);
    config.tenant.mode = QStringLiteral("multi");
    // This user has the admin role but belongs to the platform plane and is given no tenant. On a
    // multi-tenant node the search is refused, as there is no tenant to search in.
    AuthUser platform;
    platform.userId = 1;
    platform.role = QStringLiteral("admin");
    platform.plane = QStringLiteral("platform");
    QString err;
    int status = 0;
    service().logSrh(platform, {}, &err, &status);
    EXPECT_EQ(err, "missing_tenant_id");
    EXPECT_EQ(status, 403);

    // A pull from a node that is no enabled peer is refused.
    err.clear();
    service().logPull("R", {{"corpId", "C"}}, &err, &status);
    EXPECT_EQ(err, "node_not_allowed");
    EXPECT_EQ(status, 403);
    // A peer row whose enabled flag is 0 counts as no permission, with the same error as an
    // unknown node.
    addPeer("R", "https://r:1", 0);
    err.clear();
    service().logPull("R", {{"corpId", "C"}}, &err, &status);
    EXPECT_EQ(err, "node_not_allowed");

    // P is known only through the configuration and has no node_peer row; that is enough for its
    // pull to be accepted.
    PeerNodeConfig parent;
    parent.nodeId = QStringLiteral("P");
    config.peers = {parent};
    err.clear();
    const QJsonObject reply = service().logPull("P", {{"corpId", "C"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(field(reply, "taskId"), QStringList{"TC"});
    EXPECT_EQ(reply.value("role"), QJsonValue("enterprise"));
    // An enterprise node answers from its own task log, so it reports itself as the one successful
    // node. It has no children to sync, hence no syncStatus.
    EXPECT_EQ(reply.value("pullStatus"),
              QJsonValue(QJsonObject{{"success", QJsonArray{QJsonObject{{"nodeId", "E"}}}}, {"failed", QJsonArray()}}));
    EXPECT_FALSE(reply.contains("syncStatus"));

    // The request names no corp although the node is still multi-tenant, and the answer is
    // permission_denied: the role is checked before the corp.
    for (const char* role : {"regulator", "none"}) {
        config.supervision.role = QString::fromLatin1(role);
        err.clear();
        service().logPull("P", {}, &err, &status);
        EXPECT_EQ(err, "permission_denied") << role;
        EXPECT_EQ(status, 403);
    }
}

// ---- cache upsert
// -----------------------------------------------------------------------------------------------------

class SupervisionCache : public SupervisionTest
{
  protected:
    // Writes one row through upsertLogCache. Without err the call must succeed; with err the
    // caller takes the error and a failure is allowed. In both cases status must be 0 on success
    // and 500 on failure. An empty park or enterprise id also passes an empty name, otherwise the
    // name is the id plus " name".
    bool store(const QJsonObject& row, QString* err = nullptr, const QString& park = QString(),
               const QString& ent = QStringLiteral("E"), const QString& corp = QStringLiteral("C"))
    {
        QString e;
        int status = 0;
        const bool ok = service().upsertLogCache(row, park, park.isEmpty() ? QString() : park + " name", ent,
                                                 ent.isEmpty() ? QString() : ent + " name", corp, &e, &status);
        if (err)
            *err = e;
        else
            EXPECT_TRUE(ok) << e.toStdString();
        EXPECT_EQ(status, ok ? 0 : 500);
        return ok;
    }
    // The column list becomes part of the SQL text, so pass only lists written in the test; the
    // task id is bound. Columns come back joined by "|", with "<null>" for NULL.
    QString cached(const QString& columns, const QString& taskId = QStringLiteral("T1"))
    {
        return rowText(QStringLiteral("SELECT %1 FROM supervision_log_cache WHERE source_task_id=?").arg(columns),
                       {taskId});
    }
    // Gives one text per cached file in insertion order. NULL is written as "<null>" to keep it
    // apart from an empty string, a difference several checks depend on.
    QStringList files(const QString& columns)
    {
        QStringList out;
        QSqlQuery q = run(QStringLiteral("SELECT %1 FROM supervision_log_file_cache ORDER BY id").arg(columns));
        while (q.next()) {
            QStringList parts;
            for (int i = 0; i < q.record().count(); ++i)
                parts << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            out << parts.join(QLatin1Char('|'));
        }
        return out;
    }
};

TEST_F(SupervisionCache, ARowWithoutItsKeyWritesNothing)
{
    QString err;
    // The three refusals each lack one part of the key: task id, enterprise node, corp. The first
    // row also carries a file, to show that files are not written without their task.
    EXPECT_FALSE(store({{"subject", "s"}, {"fileList", QJsonArray{QJsonObject{{"fileId", "F"}}}}}, &err));
    EXPECT_EQ(err, "bad_supervision_cache_row");
    EXPECT_FALSE(store({{"taskId", "T1"}}, &err, QString(), QString(), QStringLiteral("C")));
    EXPECT_EQ(err, "bad_supervision_cache_row");
    EXPECT_FALSE(store({{"taskId", "T1"}, {"srcNode", "E"}}, &err, QString(), QString(), QString()));
    EXPECT_EQ(err, "bad_supervision_cache_row");
    EXPECT_EQ(count("supervision_log_cache"), 0);
    EXPECT_EQ(count("supervision_log_file_cache"), 0);

    // The key may come from the row: srcNode, then sourceNodeId; corp from `enterprise`; task id from displayNo.
    store({{"displayNo", "D1"}, {"sourceNodeId", "E2"}, {"enterprise", "C2"}}, nullptr, QString(), QString(),
          QString());
    EXPECT_EQ(rowText("SELECT source_enterprise_node_id, corp_id, source_task_id, display_no FROM "
                      "supervision_log_cache"),
              "E2|C2|D1|D1");
}

TEST_F(SupervisionCache, StoringAgainKeepsTheFirstSightingAndReplacesTheFiles)
{
    // This row uses the alternative names title, fileCount and dataSize, and has no creation time,
    // so the current time is stored. Its second file gives its id as `id`.
    store({{"taskId", "T1"},
           {"title", "Title"},
           {"fileCount", 2},
           {"dataSize", 99},
           {"dstNode", "N2"},
           {"fileList", QJsonArray{QJsonObject{{"fileId", "F1"}}, QJsonObject{{"id", "F2"}}}}});
    // The receiver party is derived from dstNode. A missing park is stored as NULL and not as
    // empty text, and so is a missing finish time.
    EXPECT_EQ(cached("subject, file_cnt, total_size, dst_type, receiver_party, source_park_node_id, "
                     "source_park_name, source_enterprise_name, first_seen_at, created_at, finished_at"),
              QStringLiteral("Title|2|99|user|N2|<null>|<null>|E name|%1|%1|<null>").arg(kNow));

    VyrnSupervisionService::setClockForTesting(kNow + 50);
    // The same task arrives 50 seconds later with other values. subject wins over title, a
    // creation time written as digits is accepted, and a finish time of 0 becomes NULL. The last
    // file has a name but no id.
    store({{"taskId", "T1"},
           {"subject", "S"},
           {"title", "ignored"},
           {"size", 7},
           {"createdAt", "1700000000"},
           {"finishedAt", 0},
           {"fileList", QJsonArray{QJsonObject{{"fileId", "F3"}, {"fileName", "three"}}, QJsonObject{{"name", "x"}}}}},
          nullptr, QStringLiteral("PK"));
    // Still one row, although a park is now given: the park is not part of what identifies a
    // cached task.
    EXPECT_EQ(count("supervision_log_cache"), 1);
    // Only first_seen_at keeps its old value; the seen and pulled times move to the new clock. The
    // receiver party changes from N2 to "localSystem" because the new row names no destination
    // node.
    EXPECT_EQ(cached("subject, total_size, created_at, first_seen_at, last_seen_at, last_pulled_at, "
                     "source_park_node_id, source_park_name, receiver_party, finished_at"),
              QStringLiteral("S|7|1700000000|%1|%2|%2|PK|PK name|localSystem|<null>").arg(kNow).arg(kNow + 50));
    // F1 and F2 are gone and the file without an id was skipped. F3 has no creation time of its
    // own and takes the task's.
    EXPECT_EQ(files("source_file_id, name, created_at, finished_at"), QStringList{"F3|three|1700000000|<null>"});

    // A creation time written as a date is not a number: the current time is stored.
    store({{"taskId", "T1"}, {"createdAt", "2024-05-01 08:30:00"}});
    EXPECT_EQ(cached("created_at"), QString::number(kNow + 50));
}

TEST_F(SupervisionCache, FileHashesAreStoredInBothForms)
{
    const QString hexA = kHexA;
    const QString b58A = base58FromSha256Hex(hexA);
    // F1 brings only the base58 form and F2 only an upper-case hex form; in each case the other
    // form is computed. The task's times 500 and 600 are there for files without times.
    store({{"taskId", "T1"},
           {"createdAt", 500},
           {"finishedAt", 600},
           {"fileList", QJsonArray{QJsonObject{{"fileId", "F1"}, {"hash", b58A}},
                                   QJsonObject{{"fileId", "F2"}, {"sha256", kHexB.toUpper()}},
                                   QJsonObject{{"fileId", "F3"}, {"sha256Hex", "nothex"}, {"fileHash", "zz"}},
                                   QJsonObject{{"fileId", "F4"}, {"sha256", "nothex"}, {"hash", b58A}},
                                   QJsonObject{{"fileId", "F5"}, {"createdAt", 1}, {"finishedAt", 0}}}}});
    // F3 has no valid hash: the hex column stays empty, but the given "zz" is kept as text. F4
    // shows that an invalid sha256 does not hide a valid `hash`. F5 gives its own times, and its
    // explicit 0 is stored as NULL instead of falling back to the task's 600.
    EXPECT_EQ(files("source_file_id, sha256_hex, hash_base58, created_at, finished_at"),
              (QStringList{"F1|" + hexA + "|" + b58A + "|500|600",
                           "F2|" + kHexB + "|" + base58FromSha256Hex(kHexB) + "|500|600", "F3||zz|500|600",
                           "F4|" + hexA + "|" + b58A + "|500|600", "F5|||1|<null>"}));
}

TEST_F(SupervisionCache, AFailedFileLeavesTheCachedTaskAsItWas)
{
    store({{"taskId", "T1"}, {"subject", "first"}, {"fileList", QJsonArray{QJsonObject{{"fileId", "F1"}}}}});
    // The trigger refuses only the file named "boom", so the store fails after the task row was
    // updated and F2 inserted. In SQLite, RAISE(ABORT) undoes just the failing statement and
    // leaves the transaction open, so the earlier steps are undone only if the service rolls back.
    run("CREATE TRIGGER refuse_boom BEFORE INSERT ON supervision_log_file_cache WHEN NEW.name='boom' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END");
    QString err;
    EXPECT_FALSE(store(
        {{"taskId", "T1"},
         {"subject", "second"},
         {"fileList", QJsonArray{QJsonObject{{"fileId", "F2"}}, QJsonObject{{"fileId", "F3"}, {"name", "boom"}}}}},
        &err));
    EXPECT_TRUE(err.startsWith("supervision_cache_file_insert_failed:")) << err.toStdString();
    // The old subject and the old file are both back, so the task update, the removal of F1 and
    // the insert of F2 were undone together.
    EXPECT_EQ(cached("subject"), "first");
    EXPECT_EQ(files("source_file_id"), QStringList{"F1"});
    // The connection is usable again: the next row is stored.
    store({{"taskId", "T2"}});
    EXPECT_EQ(count("supervision_log_cache"), 2);
}

// ---- cached search --------------------------------------------------------------------------------------------------

class SupervisionCachedSearch : public SupervisionTest
{
  protected:
    // Searches as the admin user. If no err is passed, an error fails the test, so requests that
    // must succeed can be written in one line.
    QJsonObject search(const QJsonObject& request, QString* err = nullptr, int* status = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject page = service().logSrh(admin(), request, &e, &s);
        if (err)
            *err = e;
        else
            EXPECT_TRUE(e.isEmpty()) << e.toStdString() << " " << jsonText(request);
        if (status)
            *status = s;
        return page;
    }
};

TEST_F(SupervisionCachedSearch, ParkSeesOnlyRowsOfItsEnabledChildrenUnderTheirCorp)
{
    addTenant("D");
    // E1 is enabled under corp C, E2 is disabled and E3 belongs to corp D. E9, used below, is not
    // registered at all.
    addChild("E1", "enterprise", "C");
    addChild("E2", "enterprise", "C", 0);
    addChild("E3", "enterprise", "D");
    const qint64 t1 =
        addCached("T1", "E1", "C", 100, QString(), {{"dst_type", QVariant(QMetaType::fromType<QString>())}});
    // The first file has only a hex hash, so its base58 form must be computed; the second has a
    // stored text, which must be passed on unchanged.
    addCachedFile(t1, "F1", "report.pdf", kHexA, "");
    addCachedFile(t1, "F2", "other", kHexB.toUpper(), "given");
    addCached("T2", "E1", "C", 0);
    // T3 to T5 are newer than the visible rows, so a row that slipped through would come first. T4
    // says corp C, but its child E3 is registered under D, and that is enough to hide it.
    addCached("T3", "E2", "C", 300);
    addCached("T4", "E3", "C", 400);
    addCached("T5", "E9", "C", 500);
    addCached("T6", "E1", "C", 100);

    const QJsonObject page = search({});
    EXPECT_EQ(field(page, "taskId"), (QStringList{"T6", "T1", "T2"}));
    EXPECT_EQ(page.value("total"), QJsonValue(3));
    EXPECT_EQ(page.value("role"), QJsonValue("park"));
    EXPECT_EQ(page.value("syncStatus"), page.value("pullStatus"));
    // The status lists the enabled children, E3 included, although none of E3's rows appear in the
    // page. The disabled E2 is left out.
    EXPECT_EQ(nodeIds(page.value("syncStatus").toObject().value("nodes").toArray()), (QStringList{"E1", "E3"}));

    const QJsonObject row1 = page.value("rows").toArray().at(1).toObject();
    EXPECT_EQ(row1.value("dstType"), QJsonValue("user"));
    EXPECT_EQ(row1.value("enterpriseNodeId"), QJsonValue("E1"));
    EXPECT_EQ(row1.value("parkNodeId"), QJsonValue(""));
    EXPECT_EQ(row1.value("lastPulledAt"), QJsonValue(5));
    const QJsonArray files = row1.value("fileList").toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.at(0).toObject().value("hash"), QJsonValue(base58FromSha256Hex(kHexA)));
    EXPECT_EQ(files.at(1).toObject().value("hash"), QJsonValue("given"));
    EXPECT_EQ(page.value("rows").toArray().at(2).toObject().value("time"), QJsonValue(""));

    // Hashes match in either form, and kHexB is found although it was stored in upper case. On a
    // park `nodeId` names the enterprise. Asking for E3 does not widen what may be seen. begin
    // includes its own second, so the rows at time 100 stay and T2 at 0 drops out.
    const struct {
        QJsonObject request;
        QStringList tasks;
    } cases[] = {
        {{{"hash", kHexB}}, {"T1"}},
        {{{"hash", base58FromSha256Hex(kHexA)}}, {"T1"}},
        {{{"kw", "report"}}, {"T1"}},
        {{{"kw", "%"}}, {}},
        {{{"nodeId", "E1"}, {"pageRow", 1}}, {"T6"}},
        {{{"enterpriseNodeId", "E3"}}, {}},
        {{{"begin", QDateTime::fromSecsSinceEpoch(100).toString("yyyy-MM-dd HH:mm:ss")}}, {"T6", "T1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(field(search(c.request), "taskId"), c.tasks) << jsonText(c.request);

    // An unreadable hash gives an empty page that still carries the sync status and the role, like
    // any other answer.
    const QJsonObject bad = search({{"hash", "xyz"}});
    EXPECT_EQ(bad.value("total"), QJsonValue(0));
    EXPECT_EQ(bad.value("rows"), QJsonValue(QJsonArray()));
    EXPECT_TRUE(bad.value("syncStatus").isObject());
    EXPECT_EQ(bad.value("role"), QJsonValue("park"));
}

TEST_F(SupervisionCachedSearch, RegulatorFiltersByParkAndByEnterprise)
{
    config.supervision.role = QStringLiteral("regulator");
    // Of the three parks only PA counts: PB is disabled and PC belongs to another parent.
    addChild("PA", "park");
    addChild("PB", "park", QVariant(), 0);
    addChild("PC", "park", QVariant(), 1, "OTHER");
    addCached("T1", "E1", "C", 100, "PA");
    addCached("T2", "E2", "C", 200, "PA");
    addCached("T3", "E3", "C", 300, "PB");
    addCached("T4", "E4", "C", 400, "PC");

    // The total is counted before paging: one row is returned, but both tasks of PA are counted.
    const QJsonObject page = search({{"pageRow", 1}});
    EXPECT_EQ(field(page, "taskId"), QStringList{"T2"});
    EXPECT_EQ(page.value("total"), QJsonValue(2));
    EXPECT_EQ(field(search({{"nodeId", "PA"}}), "taskId"), (QStringList{"T2", "T1"}));
    EXPECT_EQ(field(search({{"enterpriseNodeId", "E1"}}), "taskId"), QStringList{"T1"});
    // `park` and `enterpriseNode` are accepted as other names for the two filters, and together
    // they narrow the result.
    EXPECT_EQ(field(search({{"park", "PA"}, {"enterpriseNode", "E2"}}), "taskId"), QStringList{"T2"});
    // On a regulator `nodeId` names the park, never the enterprise as well.
    EXPECT_EQ(field(search({{"park", "PA"}, {"nodeId", "E2"}}), "taskId"), (QStringList{"T2", "T1"}));
    // The keyword also searches the enterprise node id.
    EXPECT_EQ(field(search({{"kw", "E2"}}), "taskId"), QStringList{"T2"});
    EXPECT_EQ(field(search({}), "parkName"), (QStringList{"PA-name", "PA-name"}));
}
