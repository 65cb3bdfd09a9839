// The administrators' scan diagnostics search: scope, paging, every filter, and what a row shows.
#include "core/vyrn_common.h"
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Fills the scan record table with known rows and checks what the administrators' diagnostics
// search returns for them. Setup creates one tenant admin, one task and one file, and record adds
// scan rows tied to them unless a test overrides fields. Each search builds a service, passes a
// JSON body and a caller, and hands back data, error and status together. The tests then compare
// totals, error codes or single rows. Record times rise with every insert, which gives the rows a
// fixed order.
class AntivirusDiagnosticsTest : public SecurityTest {
protected:
    // The base setup has to come first, since tenantId and the helpers that insert the task and
    // file depend on it. The display number D-1 is what the task filter and the row display look
    // for later.
    void SetUp() override
    {
        SecurityTest::SetUp();
        admin.userId = 1;
        admin.tenantId = tenantId;
        admin.corpId = QStringLiteral("corp-sec");
        admin.role = QStringLiteral("admin");
        taskPk = addTask({{QStringLiteral("display_no"), QStringLiteral("D-1")}});
        filePk = addFile(taskPk);
    }

    // Starts from a clean verdict on the fixture's file and lets the caller replace columns; an
    // empty QVariant writes NULL. The storage key is filled in so that a leak into the output
    // would show, and the folder in the file name shows whether rows are cut to the last part. The
    // first record gets the time 1700000001, the second 1700000002 and so on.
    qint64 record(const QVariantMap& fields = {})
    {
        QVariantMap f{{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("target_type"), QStringLiteral("task_file")},
                      {QStringLiteral("target_id"), QString::number(filePk)},
                      {QStringLiteral("task_pk"), taskPk},
                      {QStringLiteral("file_pk"), filePk},
                      {QStringLiteral("storage_key"), QStringLiteral("secret/key")},
                      {QStringLiteral("file_name"), QStringLiteral("dir/sub/a.txt")},
                      {QStringLiteral("status"), QStringLiteral("clean")},
                      {QStringLiteral("executor_node_id"), QStringLiteral("node-a")},
                      {QStringLiteral("updated_at"), 1700000000 + (++stamp_)}};
        // Runs after the defaults, because insert replaces the value already held under the same
        // key.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insert(QStringLiteral("antivirus_scan_record"), f);
    }

    struct Reply {
        QJsonObject data;
        QString err;
        // Starts at 0, so a 200 seen by a test was set by the service.
        int status = 0;
    };
    // Without a caller, the search runs as the tenant admin from setup.
    Reply search(const QJsonObject& body, const AuthUser* caller = nullptr)
    {
        Reply r;
        r.data = VyrnAntivirusService(config_, db_).adminScanDiagnostics(caller ? *caller : admin, body, &r.err,
                                                                        &r.status);
        return r;
    }
    // Drops status and error. A refused search has no total and also reads as 0, so the filter
    // test calls search itself and checks the status beside the count.
    qint64 total(const QJsonObject& body) { return search(body).data.value(QStringLiteral("total")).toInteger(); }

    AuthUser admin;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    int stamp_ = 0;
};

TEST_F(AntivirusDiagnosticsTest, PagingDefaultsAndBounds)
{
    // Thirty rows are more than the default page of 25, so the total and the number of rows
    // returned have to differ.
    for (int i = 0; i < 30; ++i)
        record();
    Reply r = search({});
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value(QStringLiteral("total")).toInteger(), 30);
    EXPECT_EQ(r.data.value(QStringLiteral("pageIdx")).toInt(), 0);
    EXPECT_EQ(r.data.value(QStringLiteral("pageRow")).toInt(), 25);
    const QJsonArray rows = r.data.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 25);
    // Newest first: the rows were inserted with rising times, so the first one must carry a later
    // time than the last.
    EXPECT_GT(rows.first().toObject().value(QStringLiteral("updatedAt")).toInteger(),
              rows.last().toObject().value(QStringLiteral("updatedAt")).toInteger());

    // A page size that is too large is cut to 200 and reported that way instead of being refused.
    // All 30 rows then fit on one page.
    r = search({{QStringLiteral("pageRow"), 500}});
    EXPECT_EQ(r.data.value(QStringLiteral("pageRow")).toInt(), 200);
    EXPECT_EQ(r.data.value(QStringLiteral("rows")).toArray().size(), 30);

    // A page index may be text with blanks around it or a whole number held as a double. Pages
    // count from 0, so index 2 with 10 rows is the third page, rows 21 to 30, and still full.
    for (const QJsonValue& idx : {QJsonValue(QStringLiteral(" 2 ")), QJsonValue(2.0)}) {
        r = search({{QStringLiteral("pageIdx"), idx}, {QStringLiteral("pageRow"), 10}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.data.value(QStringLiteral("pageIdx")).toInt(), 2);
        EXPECT_EQ(r.data.value(QStringLiteral("rows")).toArray().size(), 10);
    }
    // key, value, code
    const std::vector<std::tuple<QString, QJsonValue, QString>> bad{
        {"pageRow", 0, "bad_page_row"},          {"pageRow", -1, "bad_page_row"},
        {"pageRow", 2.5, "bad_page_row"},        {"pageRow", QStringLiteral("x"), "bad_page_row"},
        {"pageRow", QJsonValue::Null, "bad_page_row"}, {"pageIdx", true, "bad_page_idx"},
        {"pageIdx", -1, "bad_page_idx"},         {"pageIdx", 2147483648.0, "bad_page_idx"}};
    // Too small, fractional, non-numeric and boolean values are refused, unlike an oversized page.
    // An explicit null is refused too, although leaving the key out gives the default. The index
    // 2147483648 is one more than a 32-bit int can hold.
    for (const auto& [key, v, code] : bad) {
        r = search({{key, v}});
        EXPECT_EQ(r.status, 400) << key.toStdString();
        EXPECT_EQ(r.err, code) << key.toStdString();
        EXPECT_TRUE(r.data.isEmpty());
    }
}

TEST_F(AntivirusDiagnosticsTest, TenantScope)
{
    // The new tenant's key is needed for its scan record below. With one record in each tenant, a
    // total of 1 shows that the other tenant's row was left out.
    const qint64 other = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-x")},
                                                               {QStringLiteral("name"), QStringLiteral("X")}});
    insert(QStringLiteral("antivirus_scan_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-x")},
                                                     {QStringLiteral("tenant_id"), other},
                                                     {QStringLiteral("target_type"), QStringLiteral("task_file")},
                                                     {QStringLiteral("target_id"), QStringLiteral("1")},
                                                     {QStringLiteral("status"), QStringLiteral("clean")}});
    record();
    // Naming a foreign tenant is refused outright instead of giving an empty result. Naming one's
    // own is allowed and changes nothing.
    Reply r = search({{QStringLiteral("corpId"), QStringLiteral("corp-x")}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("forbidden"));
    EXPECT_EQ(total({{QStringLiteral("corpId"), QStringLiteral("corp-sec")}}), 1);

    // A platform admin has no tenant of its own here, so the body has to name one. A missing name
    // gives 400, an unknown one 404, and a known one returns that tenant's rows.
    AuthUser platform;
    platform.plane = QStringLiteral("platform");
    platform.role = QStringLiteral("admin");
    r = search({}, &platform);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err, QStringLiteral("missing_corp_id"));
    r = search({{QStringLiteral("corpId"), QStringLiteral("corp-none")}}, &platform);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("corp_not_found"));
    r = search({{QStringLiteral("corpId"), QStringLiteral("corp-x")}}, &platform);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.data.value(QStringLiteral("total")).toInteger(), 1);
    EXPECT_EQ(r.data.value(QStringLiteral("rows")).toArray().first().toObject().value(QStringLiteral("corpId")).toString(),
              QStringLiteral("corp-x"));

    // Same tenant as the admin, only the role differs. The code is permission_denied, not the
    // forbidden used for a foreign tenant, so the two refusals can be told apart.
    AuthUser user = admin;
    user.role = QStringLiteral("user");
    r = search({}, &user);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
}

TEST_F(AntivirusDiagnosticsTest, Filters)
{
    // The four rows differ so that each filter picks a known number: one each of unavailable,
    // skipped, error and clean. The first three are on node-a with times just above 1700000000,
    // and the last is on node-b at 1600000000.
    record({{"status", "unavailable"}, {"reason_code", "clamav_connect_failed"}});
    record({{"status", "skipped"}});
    record({{"status", "error"}, {"reason_code", "history_unscanned"}, {"admin_reason_code", "missing_frozen_virus_policy"}});
    record({{"executor_node_id", "node-b"}, {"updated_at", 1600000000}});
    EXPECT_EQ(total({}), 4);
    // body, matching records
    const std::vector<std::pair<QJsonObject, qint64>> cases{
        {{{"status", "SERVICE_UNAVAILABLE"}}, 1},
        {{{"status", "disabled"}}, 1},
        {{{"status", "history_unscanned"}}, 1},
        {{{"status", "clean"}, {"scanStatus", "skipped"}}, 1},
        {{{"status", "clean"}, {"scanStatus", ""}}, 4},
        {{{"nodeId", "node-b"}}, 1},
        {{{"executorNodeId", "node-a"}}, 3},
        {{{"taskNo", "D-1"}}, 4},
        {{{"taskId", "nope"}}, 0},
        {{{"reasonCode", "clamav_connect_failed"}}, 1},
        {{{"diagnosticCode", "missing_frozen_virus_policy"}}, 1},
        {{{"from", "1650000000"}}, 3},
        {{{"to", QDateTime::fromSecsSinceEpoch(1650000000).toString(Qt::ISODate)}}, 1},
        {{{"from", QDateTime::fromSecsSinceEpoch(1650000000).toString(Qt::ISODateWithMs)}}, 3},
        {{{"from", "1800000000"}, {"to", "1700000000"}}, 0}};
    // Status words in the request are not always the stored ones: disabled finds the skipped row,
    // and history_unscanned finds the row stored as error with that reason. An empty scanStatus
    // next to status clean expects 4, not 1, so it still takes precedence and switches the filter
    // off. The boundary 1650000000 leaves three rows after it and one before, whether given as
    // seconds or as ISO text. A reversed range is valid and matches nothing.
    for (const auto& [body, expected] : cases) {
        const Reply r = search(body);
        EXPECT_EQ(r.status, 200) << QJsonDocument(body).toJson().toStdString() << r.err.toStdString();
        EXPECT_EQ(r.data.value(QStringLiteral("total")).toInteger(), expected)
            << QJsonDocument(body).toJson().toStdString();
    }
    // Scan ids and times have to be positive, so 0 is refused and not read as no filter.
    const std::vector<std::pair<QJsonObject, QString>> bad{{{{"status", "quarantined"}}, "bad_scan_status"},
                                                          {{{"scanId", "0"}}, "bad_scan_id"},
                                                          {{{"scanId", "x"}}, "bad_scan_id"},
                                                          {{{"from", "0"}}, "bad_time_range"},
                                                          {{{"from", "-5"}}, "bad_time_range"},
                                                          {{{"to", "yesterday"}}, "bad_time_range"}};
    for (const auto& [body, code] : bad) {
        const Reply r = search(body);
        EXPECT_EQ(r.status, 400) << code.toStdString();
        EXPECT_EQ(r.err, code);
    }
}

TEST_F(AntivirusDiagnosticsTest, LikePatternsMatchWildcardsLiterally)
{
    // The names differ only in the character between a and b. If the percent sign or underscore
    // acted as a wildcard, its search would find all four rows instead of one; axb.txt is there to
    // be caught by such a match.
    for (const char* name : {"a%b.txt", "a_b.txt", "a\\b.txt", "axb.txt"})
        record({{"file_name", QString::fromLatin1(name)}, {"signature", QStringLiteral("sig-") + QLatin1String(name)}});
    // The signature holds the same name behind a prefix, so a row can match the general search in
    // more than one column and must still count once.
    for (const QString& key : {QStringLiteral("fileName"), QStringLiteral("kw")}) {
        for (const char* needle : {"a%b", "a_b", "a\\b"})
            EXPECT_EQ(total({{key, QString::fromLatin1(needle)}}), 1) << key.toStdString() << needle;
        // The plain text occurs in every name but starts none of them, which shows that the search
        // looks inside the value and that the single hits above do not come from exact matching.
        EXPECT_EQ(total({{key, QStringLiteral("b.txt")}}), 4);
    }
}

TEST_F(AntivirusDiagnosticsTest, RowsShowConflictsDurationsAndNeverTheStorageKey)
{
    const QString sha(64, QLatin1Char('a'));
    // Together with the next record this makes a conflict: the same file and digest, once infected
    // and once clean. Its scan has both a start and an end.
    const qint64 infected = record({{"status", "infected"}, {"sha256", sha}, {"scan_started_at", 100},
                                    {"scan_finished_at", 130}});
    // Has a start but no end, for the duration fallback. Its details mix two entries that may be
    // shown with one that may not.
    const qint64 clean = record({{"sha256", sha}, {"details_json", R"({"bytes":"10","secretThing":1,"requestedResult":"clean"})"},
                                 {"scan_started_at", 200}});
    // A library record without task, file or digest, so it takes no part in the conflict. Its only
    // detail is one that must not be shown.
    const qint64 library = record({{"target_type", "library_file"}, {"target_id", "LIBX"}, {"file_pk", QVariant()},
                                   {"task_pk", QVariant()}, {"details_json", R"({"hidden":true})"}});
    const QJsonArray rows = search({}).data.value(QStringLiteral("rows")).toArray();
    // Keyed by scan id, so the checks below do not depend on row order. The loop also looks for
    // the hidden fields in every row, not just in the three examined later.
    QHash<qint64, QJsonObject> byId;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        EXPECT_FALSE(row.contains(QStringLiteral("storageKey")));
        EXPECT_FALSE(row.contains(QStringLiteral("evidence")));
        byId.insert(row.value(QStringLiteral("scanId")).toInteger(), row);
    }
    // Stored as clean, but shown as a retryable error because the infected verdict for the same
    // content came before it. The earlier record is named so that both sides can be found.
    const QJsonObject c = byId.value(clean);
    EXPECT_EQ(c.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_EQ(c.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("virus_scan_terminal_conflict"));
    EXPECT_TRUE(c.value(QStringLiteral("retryable")).toBool());
    EXPECT_TRUE(c.value(QStringLiteral("terminalConflict")).toBool());
    EXPECT_EQ(c.value(QStringLiteral("previousScanId")).toInteger(), infected);
    // The summary keeps the two verdicts apart, the earlier one and this record's own, even though
    // the row's status no longer shows either. From the stored details only accepted names are
    // copied, so secretThing is dropped while bytes and requestedResult stay.
    const QJsonObject summary = c.value(QStringLiteral("providerSummary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("previousStatus")).toString(), QStringLiteral("infected"));
    EXPECT_EQ(summary.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(summary.value(QStringLiteral("requestedResult")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(summary.value(QStringLiteral("bytes")).toString(), QStringLiteral("10"));
    EXPECT_FALSE(summary.contains(QStringLiteral("secretThing")));
    // With no end time the last update stands in for it. As the second record it has the time
    // 1700000002, so the duration is 1699999802.
    EXPECT_EQ(c.value(QStringLiteral("durationSeconds")).toInteger(),
              c.value(QStringLiteral("updatedAt")).toInteger() - 200);
    EXPECT_EQ(c.value(QStringLiteral("fileName")).toString(), QStringLiteral("a.txt"));
    EXPECT_EQ(c.value(QStringLiteral("displayNo")).toString(), QStringLiteral("D-1"));
    EXPECT_FALSE(c.value(QStringLiteral("fileId")).toString().isEmpty());

    // The earlier side of the conflict is shown as an error too. Its duration is 130 minus 100,
    // from its own end time.
    const QJsonObject i = byId.value(infected);
    EXPECT_EQ(i.value(QStringLiteral("durationSeconds")).toInteger(), 30);
    EXPECT_EQ(i.value(QStringLiteral("status")).toString(), QStringLiteral("error"));

    // The stored target id LIBX is not shown: targetId carries the target type instead and
    // libraryFileId is empty. With no detail that may be shown, no start time and no task, those
    // keys are left out altogether instead of being sent empty.
    const QJsonObject l = byId.value(library);
    EXPECT_EQ(l.value(QStringLiteral("targetId")).toString(), QStringLiteral("library_file"));
    EXPECT_EQ(l.value(QStringLiteral("libraryFileId")).toString(), QString());
    EXPECT_FALSE(l.contains(QStringLiteral("providerSummary")));
    EXPECT_FALSE(l.contains(QStringLiteral("durationSeconds")));
    EXPECT_FALSE(l.contains(QStringLiteral("taskId")));
    EXPECT_FALSE(l.value(QStringLiteral("retryable")).toBool());
}

}  // namespace
