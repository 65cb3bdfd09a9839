// The audit-log read operations and the crypto provider diagnostics on a database made from the project schema:
// entry checks, paging, corp scope, the filter and its LIKE escaping, time parsing, and the diagnostics row union.
#include "retention/vyrn_audit_reads.h"

#include "audit/vyrn_audit.h"
#include "unit/auth/session_fixture.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using zulvas_test::json;

// Every test starts with two tenants, C1 and C2, and an administrator of C1 as the caller. Rows go
// in by plain SQL, so a test picks their times, categories and owners itself, and the reads go
// through the service.
class AuditSearchTest : public IdentityDbTest {
protected:
    // The base class comes first because the tenants and the user are rows in its database.
    // addUser takes the id that addTenant returned.
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        otherTenant = addTenant(QStringLiteral("C2"));
        auditor.userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        auditor.tenantId = tenantId;
        auditor.corpId = QStringLiteral("C1");
        auditor.role = QStringLiteral("admin");  // a tenant administrator holds "audit:read"
    }
    // Writes one audit row. A tenant of 0 stands for C1's tenant, and corp_id follows the tenant,
    // so the two columns agree for both tenants of the fixture.
    void event(const QString& type, const QString& username, qint64 createdAt, qint64 tenant = 0,
               const QString& category = QStringLiteral("system"), const QString& details = QStringLiteral("{}"))
    {
        const qint64 t = tenant ? tenant : tenantId;
        run(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, "
                           "event_category, details_json, created_at) VALUES(?,?,?,?,?,?,?,?,?)"),
            {type, QStringLiteral("info"), t == tenantId ? QStringLiteral("C1") : QStringLiteral("C2"), t,
             QStringLiteral("node-a"), username, category, details, createdAt});
    }
    // Builds a service for each call, after the test has set up config, so a changed tenant mode
    // counts from the next search on. A null who means the auditor.
    QJsonObject search(const QJsonObject& body, QString* err, int* status, const AuthUser* who = nullptr)
    {
        VyrnAuditReadService audit(config, db());
        return audit.auditSrh(who ? *who : auditor, body, err, status);
    }
    // Keeps the order of the rows, so comparing the list checks the sorting as well as the
    // matches.
    QStringList usernames(const QJsonObject& page)
    {
        QStringList out;
        for (const QJsonValue& row : page.value("rows").toArray())
            out << row.toObject().value("username").toString();
        return out;
    }

    qint64 tenantId = 0;
    qint64 otherTenant = 0;
    AuthUser auditor;
};

TEST_F(AuditSearchTest, EntryChecks)
{
    // An empty err marks a body that must be accepted. The body with both a bad pageIdx and a bad
    // pageRow expects bad_page_row, which fixes the order of the two checks. 0 and 501 lie outside
    // the accepted page sizes, and the category is trimmed and compared without case.
    struct Case {
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {R"({"pageRow":0})", "bad_page_row", 400},
        {R"({"pageRow":501})", "bad_page_row", 400},
        {R"({"pageIdx":-1})", "bad_page_idx", 400},
        {R"({"pageIdx":-1,"pageRow":0})", "bad_page_row", 400},
        {R"({"pageRow":"5"})", "", 200},  // a string is not read: the default applies
        {R"({"eventCategory":"transfer"})", "bad_event_category", 400},
        {R"({"eventCategory":" SYSTEM "})", "", 200},
        {R"({"corpId":"OTHER"})", "forbidden", 403},
    };
    for (const Case& c : cases) {
        // Fresh variables for each body keep one case's error from passing as the next one's.
        QString err;
        int status = 0;
        const QJsonObject page = search(json(c.body), &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
        // None of the accepted bodies carries a usable page size, so each must answer the default
        // of 25.
        if (!*c.err) {
            EXPECT_EQ(page.value("pageRow").toInt(), 25) << c.body;
        }
    }

    AuthUser platform;
    platform.plane = QStringLiteral("platform");
    platform.role = QStringLiteral("admin");
    // The mode is changed before the service is built, and it stays multi for the rest of this
    // test, including the search for C2 at the end.
    config.tenant.mode = QStringLiteral("multi");
    QString err;
    int status = 0;
    VyrnAuditReadService audit(config, db());
    EXPECT_TRUE(audit.auditEventTypes(platform, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(audit.cryptoProviderDiagnostics(platform, {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);

    AuthUser user = auditor;
    user.role = QStringLiteral("user");
    // The body is empty, so nothing but the role can be the cause of this refusal.
    EXPECT_TRUE(search({}, &err, &status, &user).isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);

    // Multi mode: a corp other than the caller's own is refused.
    EXPECT_TRUE(search(json(R"({"corpId":"C2"})"), &err, &status).isEmpty());
    // C2 is a real tenant made in SetUp, unlike OTHER in the table above, so the refusal does not
    // depend on the corp being unknown.
    EXPECT_EQ(err, QStringLiteral("forbidden"));
}

TEST_F(AuditSearchTest, PagingOrderTenantAndCategory)
{
    // Names and times rise together: u01 has time 1001 and u30 has 1030. The padding to two digits
    // keeps the names easy to compare.
    for (int i = 1; i <= 30; ++i)
        event(QStringLiteral("login.success"), QStringLiteral("u%1").arg(i, 2, 10, QLatin1Char('0')), 1000 + i);
    // This row and the next are newer than the thirty above. If the category or tenant condition
    // were lost, they would head the first page and raise the total to 31 or 32.
    event(QStringLiteral("task.create"), QStringLiteral("transfer-user"), 5000, 0, QStringLiteral("transfer"));
    event(QStringLiteral("login.success"), QStringLiteral("other-tenant"), 6000, otherTenant);
    QString err;
    int status = 0;
    QJsonObject page = search({}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(page.value("total").toInt(), 30);
    // 30 rows at 25 a page make two pages, the second with 5 rows.
    EXPECT_EQ(page.value("pageCnt").toInt(), 2);
    EXPECT_EQ(page.value("pageIdx").toInt(), 0);
    EXPECT_EQ(page.value("rows").toArray().size(), 25);
    EXPECT_EQ(usernames(page).first(), QStringLiteral("u30"));  // newest first

    // pageIdx counts from 0, so index 1 skips the 25 newest rows (u30 to u06) and leaves u05 to
    // u01.
    page = search(json(R"({"pageIdx":1,"pageRow":25})"), &err, &status);
    EXPECT_EQ(usernames(page), (QStringList{"u05", "u04", "u03", "u02", "u01"}));
    const QJsonObject row = page.value("rows").toArray().first().toObject();
    // The expected text is made in the machine's local time, so the check holds in every time
    // zone.
    EXPECT_EQ(row.value("time").toString(), QDateTime::fromSecsSinceEpoch(1005).toString("yyyy-MM-dd'T'HH:mm:ss"));
    EXPECT_EQ(row.value("eventCategory").toString(), QStringLiteral("system"));
    // A 64-bit id sent as text stays exact for clients that hold JSON numbers as doubles.
    EXPECT_TRUE(row.value("id").isString());
}

TEST_F(AuditSearchTest, FilterMatchesLiterallyAndByTime)
{
    // The names are picked to show unescaped wildcards: as a LIKE pattern, b_b would also match
    // bob, and a lone % would match every row.
    event(QStringLiteral("login.success"), QStringLiteral("bob"), 100);
    event(QStringLiteral("login.success"), QStringLiteral("b_b"), 200);
    event(QStringLiteral("login.failure"), QStringLiteral("50%off"), 300, 0, QStringLiteral("system"),
          QStringLiteral(R"({"hash":"abc\\def"})"));
    event(QStringLiteral("logout"), QStringLiteral("Carol"), 400, 0, QStringLiteral("system"),
          QStringLiteral("not json"));
    // Expected users stand newest first, by the times 400, 300, 200 and 100. The hash body with
    // four backslashes decodes to two, as in the stored text, and matches; the one with two
    // decodes to a single backslash and finds nothing. kw wins over keyword when both are given. A
    // begin that cannot be parsed sets no bound, so all four rows come back.
    struct Case {
        const char* body;
        QStringList users;
    } cases[] = {
        {R"({"username":"b_b"})", {"b_b"}},
        {R"({"username":"_"})", {"b_b"}},
        {R"({"username":"%"})", {"50%off"}},
        {R"({"username":"CAROL"})", {"Carol"}},  // LIKE ignores ASCII case
        {R"({"eventType":"login.success"})", {"b_b", "bob"}},
        {R"({"eventType":"LOGIN.SUCCESS"})", {}},
        // The stored details text escapes the backslash, so the literal search text holds two.
        {R"({"hash":"c\\\\d"})", {"50%off"}},
        {R"({"hash":"c\\d"})", {}},
        {R"({"kw":"carol","keyword":"bob"})", {"Carol"}},
        {R"({"keyword":"bob"})", {"bob"}},
        {R"({"end":"1970-01-01T00:00:00Z"})", {"Carol", "50%off", "b_b", "bob"}},  // 0: no bound
        {R"({"begin":"01/05/2024"})", {"Carol", "50%off", "b_b", "bob"}},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        EXPECT_EQ(usernames(search(json(c.body), &err, &status)), c.users) << c.body << " " << err.toStdString();
    }
    QString err;
    int status = 0;
    const QJsonObject page = search(json(R"({"username":"carol"})"), &err, &status);
    // Carol's details column holds text that is not JSON. The row is still answered, with an empty
    // object in place of the details.
    EXPECT_EQ(page.value("rows").toArray().first().toObject().value("details").toObject(), QJsonObject());
}

TEST(AuditSearchFilter, ParsingAndPatterns)
{
    // In the C++ source each backslash is doubled: the pattern really is %a\_b%. The next case
    // shows that the escape character is itself escaped, so a backslash in the search text stays
    // literal.
    EXPECT_EQ(likeContainsPattern(QStringLiteral("a_b")), QStringLiteral("%a\\_b%"));
    EXPECT_EQ(likeContainsPattern(QStringLiteral("5%\\x")), QStringLiteral("%5\\%\\\\x%"));

    // Texts without an offset are read as local time, so the expected value is built from local
    // time too. Outer blanks, a missing seconds part and either separator make no difference.
    const qint64 local = QDateTime(QDate(2024, 5, 1), QTime(8, 0)).toSecsSinceEpoch();
    EXPECT_EQ(parseAuditTime(QStringLiteral(" 2024-05-01 08:00 ")), local);
    EXPECT_EQ(parseAuditTime(QStringLiteral("2024-05-01 08:00:00")), local);
    // 09:30 is 90 minutes after 08:00, hence 5400 seconds.
    EXPECT_EQ(parseAuditTime(QStringLiteral("2024-05-01T09:30:00")), local + 5400);
    EXPECT_EQ(parseAuditTime(QStringLiteral("2024-05-01T08:00")), local);
    // An explicit offset overrides the local zone: 08:00 at +02:00 is 06:00 UTC on any machine.
    EXPECT_EQ(parseAuditTime(QStringLiteral("2024-05-01T08:00:00+02:00")),
              QDateTime(QDate(2024, 5, 1), QTime(6, 0), Qt::UTC).toSecsSinceEpoch());
    // 0 is the answer for unreadable and for empty text, and the search takes 0 as no bound.
    EXPECT_EQ(parseAuditTime(QStringLiteral("01/05/2024")), 0);
    EXPECT_EQ(parseAuditTime(QString()), 0);

    // taskId wins over its short form task, while file alone fills fileId, trimmed. The number 5
    // is taken as text, but a boolean is not read and leaves severity empty.
    const VyrnAuditSearchFilter f = parseAuditSearchFilter(json(R"({"taskId":"T1","task":"T2","file":" F1 ",
        "kw":5,"severity":true})"));
    EXPECT_EQ(f.taskId, QStringLiteral("T1"));
    EXPECT_EQ(f.fileId, QStringLiteral("F1"));
    EXPECT_EQ(f.keyword, QStringLiteral("5"));
    EXPECT_TRUE(f.severity.isEmpty());

    // beginAt wins over begin, and its text form may be negative. A negative JSON number, as in
    // endAt, ends up as 0.
    const VyrnAuditSearchFilter r =
        parseAuditTimeRange(json(R"({"begin":"2024-05-01 08:00","beginAt":"-5","endAt":-3})"));
    EXPECT_EQ(r.beginAt, -5);
    EXPECT_EQ(r.endAt, 0);
    // 42.9 is cut to 42, not rounded to 43.
    EXPECT_EQ(parseAuditTimeRange(json(R"({"beginAt":"12x","endAt":42.9})")).endAt, 42);
    EXPECT_EQ(auditSearchFilterJson(r).value("beginAt").toString(), QStringLiteral("-5"));

    QString where;
    QVariantList binds;
    // The binds must match the question marks in number and order. The first two are for tenant_id
    // and id, the category is written into the SQL itself, and the other 17 belong to the two
    // search terms.
    appendAuditSearchWhere(7, parseAuditSearchFilter(json(R"({"kw":"x","hash":"h"})")), 0, &where, &binds);
    EXPECT_TRUE(where.startsWith(QLatin1String("tenant_id=? AND event_category='system' AND id<=? AND ")));
    EXPECT_EQ(binds.size(), 2 + 2 + 15);
}

TEST_F(AuditSearchTest, EventTypesOfEveryCategoryOnce)
{
    // The two login.success rows must fold into one entry. task.create is listed although its
    // category is one the search leaves out, and zzz.other stays hidden because C2 owns it.
    event(QStringLiteral("login.success"), QStringLiteral("a"), 1);
    event(QStringLiteral("login.success"), QStringLiteral("b"), 2);
    event(QStringLiteral("task.create"), QStringLiteral("c"), 3, 0, QStringLiteral("transfer"));
    event(QStringLiteral("zzz.other"), QStringLiteral("d"), 4, otherTenant);
    VyrnAuditReadService audit(config, db());
    QString err;
    int status = 0;
    const QJsonObject out = audit.auditEventTypes(auditor, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(out.value("rows").toArray(), (QJsonArray{"login.success", "task.create"}));
    EXPECT_EQ(out.value("total").toInt(), 2);
}

// Three failed steps and one crypto row go in, and two rows come out: the file with both kinds is
// answered once, from its crypto row, and the other tenant's step is left out.
TEST_F(AuditSearchTest, ProviderDiagnosticsUnionCryptoRowsAndFailedSteps)
{
    const qint64 now = 1700000000;
    // Returns the numeric row key, not the text id, because the file and step rows refer to the
    // task by that key.
    auto task = [&](const QString& taskId, qint64 tenant) {
        return run(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES(?,?,?,1,1)"),
                   {taskId, tenant == tenantId ? QStringLiteral("C1") : QStringLiteral("C2"), tenant})
            .lastInsertId()
            .toLongLong();
    };
    auto file = [&](qint64 taskPk, const QString& fileId) {
        return run(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                  "chunk_bitmap, stage, status, created_at, updated_at) VALUES(?,?,?,1,1,1,x'00','upload','uploading',1,1)"),
                   {taskPk, fileId, fileId + QStringLiteral(".txt")})
            .lastInsertId()
            .toLongLong();
    };
    // Each step is stamped now, ten seconds after the crypto row's updated_at, which puts the
    // failed step first in the answer.
    auto step = [&](qint64 taskPk, qint64 filePk, const QString& details) {
        run(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                           "reason_code, details_json, updated_at) VALUES(?,?,'crypto','failed','xqm','xqm_timeout',?,?)"),
            {taskPk, filePk, details, now});
    };
    const qint64 t1 = task(QStringLiteral("T1"), tenantId);
    const qint64 both = file(t1, QStringLiteral("F000001"));
    const qint64 onlyStep = file(t1, QStringLiteral("F000002"));
    run(QStringLiteral("INSERT INTO task_file_crypto(file_pk, created_at, updated_at, preferred_provider, "
                       "actual_provider, provider_status) VALUES(?,?,?,'xqm','yvok','fallback')"),
        {both, now, now - 10});
    // This file already has a crypto row, so its failed step must not add a second row for it.
    step(t1, both, QStringLiteral("{}"));
    step(t1, onlyStep, QStringLiteral(R"({"preferredProvider":"xqm","fallbackProvider":"yvok"})"));
    const qint64 foreign = task(QStringLiteral("T9"), otherTenant);
    step(foreign, file(foreign, QStringLiteral("F000009")), QStringLiteral("{}"));

    VyrnAuditReadService audit(config, db());
    QString err;
    int status = 0;
    QJsonObject page = audit.cryptoProviderDiagnostics(auditor, {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    ASSERT_EQ(page.value("total").toInt(), 2);
    const QJsonArray rows = page.value("rows").toArray();
    const QJsonObject failed = rows.at(0).toObject();  // newer
    EXPECT_EQ(failed.value("fileId").toString(), QStringLiteral("F000002"));
    EXPECT_EQ(failed.value("providerStatus").toString(), QStringLiteral("failed"));
    EXPECT_EQ(failed.value("diagnosticSource").toString(), QStringLiteral("task_security_processing"));
    EXPECT_EQ(failed.value("failureReason").toString(), QStringLiteral("xqm_timeout"));
    EXPECT_EQ(failed.value("preferredProvider").toString(), QStringLiteral("xqm"));
    // The step insert fills no fallback column, so this value can only come from the step's
    // details JSON.
    EXPECT_EQ(failed.value("fallbackProvider").toString(), QStringLiteral("yvok"));
    EXPECT_EQ(failed.value("providerTaskId").toString(), QStringLiteral("T1"));
    const QJsonObject crypto = rows.at(1).toObject();
    EXPECT_EQ(crypto.value("fileId").toString(), QStringLiteral("F000001"));
    EXPECT_EQ(crypto.value("diagnosticSource").toString(), QStringLiteral("task_file_crypto"));
    EXPECT_EQ(crypto.value("fileName").toString(), QStringLiteral("F000001.txt"));

    page = audit.cryptoProviderDiagnostics(auditor, json(R"({"provider":"yvok"})"), &err, &status);
    EXPECT_EQ(page.value("total").toInt(), 1);  // actual "yvok"; the failed step's provider is "xqm"
    // fileId matches as a part of the id: 0002 finds F000002 and not F000001.
    page = audit.cryptoProviderDiagnostics(auditor, json(R"({"provider":"xqm","fileId":"0002"})"), &err, &status);
    EXPECT_EQ(page.value("total").toInt(), 1);
    // Only the crypto row was stored with the status fallback; the row made from the step reports
    // failed.
    page = audit.cryptoProviderDiagnostics(auditor, json(R"({"status":"fallback"})"), &err, &status);
    EXPECT_EQ(page.value("total").toInt(), 1);
}

}  // namespace
