// The module audit events: the writer on the caller's connection and transaction, and the administrators' search
// with its paging, order, filter and the cleaning of what rows show.
#include "module_fixture.h"

#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <climits>
#include <string>

namespace {

// Both helpers sit between the tests and the reply: one sends the query as the tenant's
// administrator, the other reduces the reply to its order.
class ModuleEvents : public ModuleTest {
protected:
    // Without a status output the call is expected to succeed, so anything but 200 fails the test
    // and shows the service's error text. A test that expects a failure passes status and checks
    // the code itself; passing only err keeps the 200 check.
    QJsonObject search(const QJsonObject& body, QString* err = nullptr, int* status = nullptr)
    {
        // The service gets these locals, so the caller may leave out either output.
        QString e;
        int s = 0;
        const QJsonObject reply = service().eventsSearch(tenantAdmin(), body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, 200) << e.toStdString();
        return reply;
    }
    // Keeps the reply's order, so comparing with a list checks the sorting as well as which rows
    // came back. A missing "rows" gives an empty list, and a row without "createdAt" counts as 0.
    static QList<qint64> createdAts(const QJsonObject& reply)
    {
        QList<qint64> out;
        for (const QJsonValue& row : reply.value(QStringLiteral("rows")).toArray())
            out << row.toObject().value(QStringLiteral("createdAt")).toInteger();
        return out;
    }
};

// The row is visible on the connection before the rollback and gone after it. A commit inside the
// writer would leave the count at 1, and SQLite refuses a second BEGIN on a connection already in
// a transaction.
TEST_F(ModuleEvents, WriterJoinsTheCallersTransactionAndStartsNone)
{
    ASSERT_TRUE(db_.transaction());
    QString err;
    ASSERT_TRUE(service().recordModuleEvent(tenantId, QString(), QStringLiteral("antivirus"),
                                            QStringLiteral("antivirus.approval_material_scan.skipped"),
                                            QStringLiteral("success"), QStringLiteral("module_config_missing"),
                                            {{QStringLiteral("materialId"), QStringLiteral("M1")}}, &err))
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM module_audit_event")).toInt(), 1);
    ASSERT_TRUE(db_.rollback());
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM module_audit_event")).toInt(), 0);
    EXPECT_TRUE(err.isEmpty());
}

// The writer matches module keys exactly: capitals, a trailing space, an unlisted name and the
// empty string are each refused. The count of 0 shows that none of the refused calls left a row.
TEST_F(ModuleEvents, WriterRefusesUnknownModulesAndReportsAFailedInsert)
{
    QString err;
    for (const char* key : {"Archive", "archive ", "ledger", ""}) {
        // Cleared on each round, so that the text of the previous key cannot satisfy the check.
        err.clear();
        EXPECT_FALSE(service().recordModuleEvent(tenantId, QStringLiteral("corp-mod"), QLatin1String(key),
                                                 QStringLiteral("x"), QStringLiteral("success"), QString(), {}, &err));
        EXPECT_EQ(err, QStringLiteral("unknown_module")) << key;
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM module_audit_event")).toInt(), 0);
    // A null error output is allowed.
    EXPECT_FALSE(service().recordModuleEvent(tenantId, QString(), QStringLiteral("nope"), QStringLiteral("x"),
                                             QStringLiteral("s"), QString(), {}));

    // With the table gone a valid key gets as far as the insert. The error then carries a fixed
    // prefix followed by SQLite's own message, and the test checks both parts.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE module_audit_event")), QString());
    err.clear();
    EXPECT_FALSE(service().recordModuleEvent(tenantId, QString(), QStringLiteral("archive"), QStringLiteral("x"),
                                             QStringLiteral("success"), QString(), {}, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_audit_event_insert_failed:")) && err.contains("no such table"))
        << err.toStdString();
}

// Follows one event through both stages. The writer cleans the details but stores event type,
// status and reason as they came; the search then replaces what it will not show.
TEST_F(ModuleEvents, WriterStoresWhatItIsGivenAndTheSearchCleansIt)
{
    // One entry for each treatment: "orgKey" is dropped, the text of "reason" is replaced,
    // "taskId" passes unchanged, and the two actor entries also fill columns of their own.
    const QJsonObject details{{QStringLiteral("orgKey"), QStringLiteral("k")},
                              {QStringLiteral("reason"), QStringLiteral("my password is x")},
                              {QStringLiteral("taskId"), QStringLiteral("T1")},
                              {QStringLiteral("actorUserId"), QStringLiteral("42")},
                              {QStringLiteral("actorUsername"), QStringLiteral("alice")}};
    QString err;
    ASSERT_TRUE(service().recordModuleEvent(tenantId, QString(), QStringLiteral("quantum_crypto"),
                                            QStringLiteral("crypto.policy.token_rejected"), QStringLiteral(" "),
                                            QString(), details, &err))
        << err.toStdString();
    QSqlQuery q(db_);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT corp_id, event_type, status, reason_code, actor_user_id, "
                                      "actor_username, details_json FROM module_audit_event")) &&
                q.next());
    // The call passed an empty corp id; the row holds that of the tenant.
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("corp-mod"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("crypto.policy.token_rejected"));  // stored unchecked
    EXPECT_EQ(q.value(2).toString(), QStringLiteral(" "));
    // An empty reason code is stored as NULL, not as an empty string.
    EXPECT_TRUE(q.value(3).isNull());
    // The id came as the text "42" in the details and reads back from its column as a number; the
    // details keep the text.
    EXPECT_EQ(q.value(4).toLongLong(), 42);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("alice"));
    // Comparing the whole text works because QJsonObject keeps its keys sorted, whatever order
    // they were given in.
    EXPECT_EQ(q.value(6).toString(),
              QStringLiteral(R"({"actorUserId":"42","actorUsername":"alice","reason":"已隐藏敏感信息","taskId":"T1"})"));

    // The same row through the search: the event type becomes "module.event", the blank status
    // "unknown", and the NULL reason an empty code with the fallback message.
    const QJsonArray rows = search({}).value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row.value(QStringLiteral("moduleKey")).toString(), QStringLiteral("quantum_crypto"));
    EXPECT_EQ(row.value(QStringLiteral("moduleLabel")).toString(), QStringLiteral("量子加密"));
    EXPECT_EQ(row.value(QStringLiteral("eventType")).toString(), QStringLiteral("module.event"));
    EXPECT_EQ(row.value(QStringLiteral("status")).toString(), QStringLiteral("unknown"));
    EXPECT_EQ(row.value(QStringLiteral("reasonCode")).toString(), QString());
    EXPECT_EQ(row.value(QStringLiteral("reasonText")).toString(), QString::fromUtf8(kModuleFallbackMessage));
    EXPECT_EQ(row.value(QStringLiteral("actorUsername")).toString(), QStringLiteral("alice"));
    // Fixes the row at nine fields, so a column added to the reply fails here until the test is
    // changed with it.
    EXPECT_EQ(row.keys().size(), 9);
}

// The rows go in through addEvent, which bypasses the writer and its cleaning, so only the search
// can clean them. The times 30, 20 and 10 decide which row is rows[0], rows[1] and rows[2].
TEST_F(ModuleEvents, StoredRowsAreRedactedAgainAndBrokenDetailsReadAsEmpty)
{
    // Rows written by older code or by hand: whatever they hold, the search shows nothing sensitive.
    addEvent(30, {{QStringLiteral("details_json"), QStringLiteral(R"({"apiKey":"z","n":{"note":"Secret"},"k":1})")},
                  {QStringLiteral("reason_code"), QStringLiteral("archive_root_not_writable")},
                  {QStringLiteral("actor_username"), QStringLiteral("carol")},
                  {QStringLiteral("status"), QStringLiteral(" failure ")}});
    // The details are valid JSON but an array, so they read as an empty object, just like the text
    // in the next row that does not parse at all.
    addEvent(20, {{QStringLiteral("details_json"), QStringLiteral("[1,2]")},
                  {QStringLiteral("reason_code"), QStringLiteral("no_such_reason")},
                  {QStringLiteral("event_type"), QStringLiteral("archive.credential.leak")}});
    addEvent(10, {{QStringLiteral("details_json"), QStringLiteral("not json")}});
    const QJsonArray rows = search({}).value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject first = rows[0].toObject();
    // "apiKey" disappears with its value, while the nested note keeps its key and loses its text.
    // The match ignores case, since the stored word is "Secret", and the harmless number stays.
    EXPECT_EQ(QJsonDocument(first.value(QStringLiteral("details")).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"k":1,"n":{"note":"已隐藏敏感信息"}})"));
    EXPECT_EQ(first.value(QStringLiteral("reasonText")).toString(), QStringLiteral("Archive 根目录不可写"));
    // Stored with a space on either side; the search trims it.
    EXPECT_EQ(first.value(QStringLiteral("status")).toString(), QStringLiteral("failure"));
    EXPECT_EQ(first.value(QStringLiteral("actorUsername")).toString(), QStringLiteral("carol"));
    EXPECT_EQ(first.value(QStringLiteral("eventType")).toString(), QStringLiteral("archive.task.skipped"));
    const QJsonObject second = rows[1].toObject();
    EXPECT_TRUE(second.value(QStringLiteral("details")).toObject().isEmpty());
    // An unknown reason code is still shown as stored; only its text falls back to the general
    // message.
    EXPECT_EQ(second.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("no_such_reason"));
    EXPECT_EQ(second.value(QStringLiteral("reasonText")).toString(), QString::fromUtf8(kModuleFallbackMessage));
    EXPECT_EQ(second.value(QStringLiteral("eventType")).toString(), QStringLiteral("module.event"));
    EXPECT_TRUE(rows[2].toObject().value(QStringLiteral("details")).toObject().isEmpty());
    // No actor was stored for this row, and the reply gives an empty name.
    EXPECT_EQ(rows[2].toObject().value(QStringLiteral("actorUsername")).toString(), QString());
}

// Two events share the time 100, so only the id can order them. The other tenant's event has the
// latest time, 200, and would come first if the search left the tenant out.
TEST_F(ModuleEvents, NewestFirstWithTiesByLargerIdOnlyOfTheCallersTenant)
{
    const qint64 a = addEvent(100);
    const qint64 b = addEvent(100, {{QStringLiteral("module_key"), QStringLiteral("antivirus")}});
    addEvent(50);
    addEvent(200, {{QStringLiteral("tenant_id"), otherTenantId}});
    // The tie check below rests on the later insert having the larger id.
    ASSERT_LT(a, b);
    const QJsonObject reply = search({});
    EXPECT_EQ(reply.value(QStringLiteral("total")).toInt(), 3);
    const QJsonArray rows = reply.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 3);
    // The times alone cannot tell the tied rows apart, so the module key shows that the later
    // insert comes first.
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("moduleKey")).toString(), QStringLiteral("antivirus"));
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("moduleLabel")).toString(), QStringLiteral("病毒查杀"));
    EXPECT_EQ(createdAts(reply), (QList<qint64>{100, 100, 50}));
}

TEST_F(ModuleEvents, ModuleFilterIsExactAndAnUnknownKeyFindsNothing)
{
    addEvent(1);
    addEvent(2, {{QStringLiteral("module_key"), QStringLiteral("antivirus")}});
    addEvent(3, {{QStringLiteral("module_key"), QStringLiteral("antivirus")}});
    struct Case {
        QJsonValue key;
        int total;
    };
    // Surrounding spaces are trimmed but case counts: " archive " finds its one row, "Antivirus"
    // none. An empty text and a boolean mean no filter and find all three rows, whereas the number
    // 7 finds nothing.
    const Case cases[] = {{QStringLiteral("antivirus"), 2}, {QStringLiteral(" archive "), 1},
                          {QStringLiteral("Antivirus"), 0}, {QStringLiteral("nothing"), 0},
                          {QString(), 3},                   {QJsonValue(7), 0},
                          {QJsonValue(true), 3}};
    for (const Case& c : cases) {
        const QJsonObject reply = search({{QStringLiteral("moduleKey"), c.key}});
        EXPECT_EQ(reply.value(QStringLiteral("total")).toInt(), c.total) << c.key.toVariant().toString().toStdString();
        // The total and the rows must agree, so the filter has to apply to the count as well as to
        // the page. Three rows at most fit the default page of 20.
        EXPECT_EQ(reply.value(QStringLiteral("rows")).toArray().size(), c.total);
    }
}

// A request body as JSON text and the page number and size the reply must report for it. The name
// becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
struct PagingCase {
    const char* name;
    const char* body;
    int pageIdx;
    int pageRow;
};

class ModuleEventPaging : public ModuleEvents, public ::testing::WithParamInterface<PagingCase> {};

// No events are added, so the total is 0 and so is the page count, not 1. A body that does not
// parse would turn into an empty object and behave like the "Absent" case, so a typing error in a
// case can hide behind the defaults.
TEST_P(ModuleEventPaging, ReadsPageNumberAndSizeLeniently)
{
    const PagingCase& c = GetParam();
    const QJsonObject reply = search(QJsonDocument::fromJson(QByteArray(c.body)).object());
    EXPECT_EQ(reply.value(QStringLiteral("pageIdx")).toInt(), c.pageIdx);
    EXPECT_EQ(reply.value(QStringLiteral("pageRow")).toInt(), c.pageRow);
    EXPECT_EQ(reply.value(QStringLiteral("total")).toInt(), 0);
    EXPECT_EQ(reply.value(QStringLiteral("pageCnt")).toInt(), 0);
}

// A value that is no whole number within int falls back to page 0 or size 20: 2.5 is not rounded
// and 3000000000 is not clamped. A readable size is then held within 1 to 200, so -4 gives 1 and
// 500 gives 200. The page number is reported as given, even when negative. Numbers written as text
// follow the same rules after trimming.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ModuleEventPaging,
    ::testing::Values(PagingCase{"Absent", "{}", 0, 20},
                      PagingCase{"Null", R"({"pageIdx":null,"pageRow":null})", 0, 20},
                      PagingCase{"Boolean", R"({"pageIdx":true,"pageRow":false})", 0, 20},
                      PagingCase{"Object", R"({"pageIdx":{},"pageRow":[5]})", 0, 20},
                      PagingCase{"Numbers", R"({"pageIdx":3,"pageRow":7})", 3, 7},
                      PagingCase{"NegativeKept", R"({"pageIdx":-4,"pageRow":-4})", -4, 1},
                      PagingCase{"RowZero", R"({"pageRow":0})", 0, 1},
                      PagingCase{"RowAboveMax", R"({"pageRow":500})", 0, 200},
                      PagingCase{"Fractional", R"({"pageIdx":2.5,"pageRow":2.5})", 0, 20},
                      PagingCase{"BeyondInt", R"({"pageIdx":3000000000,"pageRow":3000000000})", 0, 20},
                      PagingCase{"WholeWrittenAsFloat", R"({"pageIdx":2.0,"pageRow":10.0})", 2, 10},
                      PagingCase{"PaddedText", R"({"pageIdx":" 2 ","pageRow":" 50 "})", 2, 50},
                      PagingCase{"TextClamped", R"({"pageIdx":"-1","pageRow":"900"})", -1, 200},
                      PagingCase{"TextNotANumber", R"({"pageIdx":"abc","pageRow":"abc"})", 0, 20},
                      PagingCase{"TextFraction", R"({"pageIdx":"1.5","pageRow":"1.5"})", 0, 20},
                      PagingCase{"TextBeyondInt", R"({"pageIdx":"3000000000","pageRow":"3000000000"})", 0, 20},
                      PagingCase{"IntLimits", R"({"pageIdx":2147483647,"pageRow":-2147483648})", INT_MAX, 1}),
    [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

// The events have the times 1 to 25, so each expected page can be worked out from the newest down.
TEST_F(ModuleEvents, PagesSkipWholePagesAndAHugePageIsEmpty)
{
    for (int i = 1; i <= 25; ++i)
        addEvent(i);
    QJsonObject reply = search({{QStringLiteral("pageIdx"), 2}, {QStringLiteral("pageRow"), 10}});
    // Page numbers start at 0: page 2 of size 10 skips the 20 events from 25 down to 6 and holds
    // the last five. The 25 rows make three pages, the last one partly filled.
    EXPECT_EQ(createdAts(reply), (QList<qint64>{5, 4, 3, 2, 1}));
    EXPECT_EQ(reply.value(QStringLiteral("total")).toInt(), 25);
    EXPECT_EQ(reply.value(QStringLiteral("pageCnt")).toInt(), 3);

    reply = search({{QStringLiteral("pageIdx"), -3}, {QStringLiteral("pageRow"), 2}});
    EXPECT_EQ(reply.value(QStringLiteral("pageIdx")).toInt(), -3);
    // A negative page number comes back unchanged but reads the first page. At two rows a page, 25
    // rows make 13 pages.
    EXPECT_EQ(createdAts(reply), (QList<qint64>{25, 24}));
    EXPECT_EQ(reply.value(QStringLiteral("pageCnt")).toInt(), 13);

    // The offset of the last int page times 200 needs 64 bits; wrapped, it would land on a page of real rows.
    reply = search({{QStringLiteral("pageIdx"), 2147483647}, {QStringLiteral("pageRow"), 200}});
    // The offset is 2147483647 * 200 = 429496729400. In 32 bits it would wrap to -200, which
    // SQLite treats as no offset, and the newest rows would come back.
    EXPECT_TRUE(reply.value(QStringLiteral("rows")).toArray().isEmpty());
    EXPECT_EQ(reply.value(QStringLiteral("total")).toInt(), 25);
    EXPECT_EQ(reply.value(QStringLiteral("pageIdx")).toInt(), 2147483647);
}

// The order of the steps matters: the damage grows from one column to the whole table, so that
// each query fails in turn. Passing status turns off the helper's own check for 200.
TEST_F(ModuleEvents, SearchFailuresAnswerTheirCodesWithAnEmptyObject)
{
    addEvent(1);
    QString err;
    int status = 0;
    // The count still runs once a displayed column is gone; the page query does not.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE module_audit_event DROP COLUMN actor_username")), QString());
    QJsonObject reply = search({}, &err, &status);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_event_query_failed:"))) << err.toStdString();

    // The count runs before the page query, so with the table gone its code is the one reported.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE module_audit_event")), QString());
    reply = search({{QStringLiteral("moduleKey"), QStringLiteral("archive")}}, &err, &status);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_event_count_failed:"))) << err.toStdString();

    // The scope is checked before anything is read.
    reply = service().eventsSearch(ordinaryUser(), {}, &err, &status);
    // The table is already gone here, so 403 instead of 500 shows that no query came first.
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

// The statement is written out here, so it ties the index to this filter and order; if the search
// changes either, this text has to follow.
TEST_F(ModuleEvents, UnfilteredSearchPagesThroughTheIndexWithoutSorting)
{
    QSqlQuery q(db_);
    ASSERT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN SELECT module_key FROM module_audit_event WHERE tenant_id=1 "
                                      "ORDER BY created_at DESC, id DESC LIMIT 20 OFFSET 0")));
    QString plan;
    // The fourth column of SQLite's plan holds the readable step. A sort the index cannot provide
    // would appear there as a temporary B-tree.
    while (q.next())
        plan += q.value(3).toString() + QLatin1Char('\n');
    EXPECT_TRUE(plan.contains(QStringLiteral("idx_module_audit_event_recent"))) << plan.toStdString();
    EXPECT_FALSE(plan.contains(QStringLiteral("TEMP B-TREE"))) << plan.toStdString();
}

}  // namespace
