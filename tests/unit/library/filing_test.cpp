// Filing records: create, full-replacement update and search, with the scope and role rules.
#include "library/vyrn_filing_service.h"
#include "library_fixture.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace library_test;

namespace
{

using FilingOp = QJsonObject (VyrnFilingService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// Each helper turns one service call into a Reply that holds the JSON answer, the error text and
// the HTTP-style status. Creation and update go out as an administrator unless a test passes
// another user, and searching goes out as bob, who may read but is refused when he creates or
// updates.
class FilingTest : public LibraryDbTest
{
  protected:
    // Taking a member pointer lets the three operations share one path, since they have the same
    // signature. The service is built anew for each call, so a change a test makes to config takes
    // effect on the next call.
    Reply run(FilingOp op, const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        // Success is seeded as 200 before the call, so a refusal has to set its own status to be
        // seen.
        r.status = 200;
        VyrnFilingService service(config, db());
        r.data = (service.*op)(who, body, &r.err, &r.status);
        return r;
    }
    Reply add(const char* body, const AuthUser* who = nullptr)
    {
        // A null user stands for the administrator, which keeps the common case down to a single
        // argument.
        return run(&VyrnFilingService::filingAdd, who ? *who : admin(), json(body));
    }
    Reply mod(const QJsonObject& body)
    {
        return run(&VyrnFilingService::filingMod, admin(), body);
    }
    Reply srh(const char* body)
    {
        // bob has no right to write filings, so each search that succeeds also shows that reading
        // needs no administrator.
        return run(&VyrnFilingService::filingSrh, bob(), json(body));
    }
    // The numbers keep the order of the page's rows, so comparing the list checks the sort order
    // as well as the selection.
    QStringList filingNos(const QJsonObject& page)
    {
        QStringList nos;
        for (const QJsonValue& row : page.value("rows").toArray())
            nos << row.toObject().value("filingNo").toString();
        return nos;
    }
};

TEST_F(FilingTest, CreateAnswersTheStoredRow)
{
    const Reply r = add(R"({"filingNo":"NO-1","receiverCountry":"DE","trafficLimit":5})");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    const QString id = r.data.value("filingId").toString();
    // The pattern is anchored at both ends: FR, exactly thirteen digits, then one to sixteen
    // lower-case hex digits.
    EXPECT_TRUE(QRegularExpression("^FR[0-9]{13}[0-9a-f]{1,16}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(r.data.value("id").toString(), id);
    EXPECT_EQ(r.data.value("filingNo").toString(), "NO-1");
    EXPECT_EQ(r.data.value("receiverCountry").toString(), "DE");
    EXPECT_EQ(r.data.value("receiverEndpoint").toString(), "");
    EXPECT_EQ(r.data.value("trafficLimit").toInteger(), 5);
    // isNull is false for an absent key, which Qt reports as undefined, so this demands that the
    // key is present and holds JSON null.
    EXPECT_TRUE(r.data.value("validFrom").isNull());
    EXPECT_TRUE(r.data.value("validUntil").isNull());
    EXPECT_EQ(r.data.value("status").toString(), "active");
    // The user id travels as text while createdAt is a JSON number. The type is checked first
    // because toString on a number would just give an empty string.
    EXPECT_TRUE(r.data.value("createdBy").isString());
    EXPECT_EQ(r.data.value("createdBy").toString(), QString::number(adminId));
    EXPECT_TRUE(r.data.value("createdAt").isDouble());
    EXPECT_EQ(r.data.value("corpId").toString(), "1001");
    // Twelve keys are read by name above, so the count also catches a key that is added or dropped
    // without this test being changed.
    EXPECT_EQ(r.data.size(), 13);
    EXPECT_EQ(seed.count("SELECT COUNT(*) FROM filing_record WHERE tenant_id=? AND filing_id=?", {tenant, id}), 1);
}

TEST_F(FilingTest, CreateReadsAliasesNumbersAndBounds)
{
    // A numeric filing number becomes its text, a negative start means no start, and both
    // validUntil and trafficLimit accept digits sent as a string.
    Reply r = add(R"({"filingNo":7,"validFrom":-3,"validUntil":"1900000000","trafficLimit":"12"})");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("filingNo").toString(), "7");
    EXPECT_TRUE(r.data.value("validFrom").isNull());
    EXPECT_EQ(r.data.value("validUntil").toInteger(), 1900000000);
    EXPECT_EQ(r.data.value("trafficLimit").toInteger(), 12);

    // The two spellings can be mixed in one body, and an id sent by the caller is stored as it is,
    // without having to match the generated form.
    r = add(R"({"filing_no":"snake","filingNo":"camel","receiver_country":"FR","filingId":"FR-own"})");
    EXPECT_EQ(r.data.value("filingNo").toString(), "camel");
    EXPECT_EQ(r.data.value("receiverCountry").toString(), "FR");
    EXPECT_EQ(r.data.value("filingId").toString(), "FR-own");
    // The camelCase key wins even when blank.
    r = add(R"({"filing_no":"snake","filingNo":"  "})");
    EXPECT_EQ(r.err, "missing_filing_no");
    EXPECT_EQ(r.status, 400);
    r = add(R"({"filing_no":"snake only"})");
    EXPECT_EQ(r.data.value("filingNo").toString(), "snake only");
}

// Every refusal must give its error and status, an empty answer and no new row. The table runs
// first in the default tenant mode, and single-tenant mode is switched on afterwards because it
// would change the corp checks.
TEST_F(FilingTest, CreateRefusals)
{
    // This row serves the duplicate id case and is the one record the count after the loop
    // expects.
    ASSERT_TRUE(add(R"({"filingNo":"A","filingId":"FR-dup"})").err.isEmpty());
    AuthUser plain = bob();
    AuthUser noTenant = admin();
    noTenant.tenantId = 0;
    // Without a corp of his own the administrator is not stopped by the corp comparison, so his
    // request for corp 2002 gets as far as the insert.
    AuthUser noCorp = admin();
    noCorp.corpId.clear();
    const struct {
        AuthUser who;
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {plain, R"({"filingNo":"B"})", "permission_denied", 403},
        {noTenant, R"({"filingNo":"B"})", "missing_tenant_id", 403},
        {admin(), R"({"filingNo":"B","corpId":"2002"})", "forbidden", 403},
        {admin(), R"({"receiverCountry":"DE"})", "missing_filing_no", 400},
        {admin(), R"({"filingNo":"B","filingId":"FR-dup"})", "filing_exists", 409},
        // A corp that belongs to another tenant: the tenant triggers refuse the row.
        {noCorp, R"({"filingNo":"B","corpId":"2002"})", "filing_insert_failed", 500},
    };
    for (const auto& c : cases) {
        const Reply r = add(c.body, &c.who);
        // Some errors carry a detail after a colon, so just the part before the first colon is
        // compared.
        EXPECT_EQ(r.err.section(QLatin1Char(':'), 0, 0), QLatin1String(c.err)) << c.body << " " << r.err.toStdString();
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.data.isEmpty()) << c.body;
    }
    EXPECT_EQ(seed.count("SELECT COUNT(*) FROM filing_record"), 1);

    // Single-tenant mode: only the configured corp, even for an administrator.
    config.tenant.mode = QStringLiteral("single");
    // The administrator belongs to corp 1001, which differs from C1, so the request is forbidden
    // although his role would allow it.
    config.tenant.corpId = QStringLiteral("C1");
    const Reply single = add(R"({"filingNo":"B"})");
    EXPECT_EQ(single.err, "forbidden");
    EXPECT_EQ(single.status, 403);
    // With no corp in the configuration, the user or the body, nothing is left to file the record
    // under, and that is a 400 rather than a 403.
    config.tenant.corpId.clear();
    noCorp.corpId.clear();
    const Reply none = add(R"({"filingNo":"B"})", &noCorp);
    EXPECT_EQ(none.err, "missing_corp_id");
    EXPECT_EQ(none.status, 400);
}

// An update replaces the whole editable part: a field left out of the body goes back to its
// default instead of keeping its stored value. The number, creator and creation time are the
// exceptions checked here.
TEST_F(FilingTest, UpdateReplacesEveryEditableField)
{
    // Each optional field gets a value other than its default, so that the resets after the update
    // can be seen.
    const Reply created = add(R"({"filingNo":"NO-1","receiverCountry":"DE","receiverEndpoint":"e1","trafficLimit":5,
               "validFrom":100,"validUntil":200})");
    const QString id = created.data.value("filingId").toString();
    Reply r = mod(QJsonObject{{"id", id}, {"status", "disabled"}});
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("status").toString(), "disabled");
    EXPECT_EQ(r.data.value("receiverCountry").toString(), "");
    EXPECT_EQ(r.data.value("receiverEndpoint").toString(), "");
    EXPECT_EQ(r.data.value("trafficLimit").toInteger(), 0);
    EXPECT_TRUE(r.data.value("validFrom").isNull());
    EXPECT_TRUE(r.data.value("validUntil").isNull());
    // The filing number survives although the body does not send it, unlike the fields above.
    EXPECT_EQ(r.data.value("filingNo").toString(), "NO-1");
    EXPECT_EQ(r.data.value("createdBy").toString(), created.data.value("createdBy").toString());
    EXPECT_EQ(r.data.value("createdAt").toInteger(), created.data.value("createdAt").toInteger());

    // The record was disabled by the previous update, and leaving status out makes it active
    // again. The id is accepted under filingId as well as id.
    r = mod(QJsonObject{{"filingId", id}, {"receiver_endpoint", "snake"}, {"trafficLimit", 9}});
    EXPECT_EQ(r.data.value("receiverEndpoint").toString(), "snake");
    EXPECT_EQ(r.data.value("status").toString(), "active");
    EXPECT_EQ(r.data.value("trafficLimit").toInteger(), 9);

    // Another tenant's record with the same filing id is out of reach.
    sql(QStringLiteral("INSERT INTO filing_record(corp_id, tenant_id, filing_id, filing_no, created_at, updated_at) "
                       "VALUES('2002', ?, 'FR-foreign', 'X', 1, 1)"),
        {otherTenant});
    // The answer is the same as for an id that does not exist, so it does not reveal that another
    // tenant holds this record.
    r = mod(QJsonObject{{"id", "FR-foreign"}});
    EXPECT_EQ(r.err, "filing_not_found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(seed.exec("SELECT status FROM filing_record WHERE filing_id='FR-foreign'").toString(), "active");

    r = mod(QJsonObject{{"status", "x"}});
    EXPECT_EQ(r.err, "missing_filing_id");
    EXPECT_EQ(r.status, 400);
    r = run(&VyrnFilingService::filingMod, bob(), QJsonObject{{"id", id}});
    EXPECT_EQ(r.err, "permission_denied");
    EXPECT_EQ(r.status, 403);
}

TEST_F(FilingTest, SearchFilters)
{
    // The time is read once, so the validity windows of the rows and the end bound in the table
    // refer to the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Rows are inserted directly because the tests need chosen creation times and statuses. The
    // times 10 to 50 fix the expected order, newest first.
    auto record = [&](const char* no, const char* country, const char* endpoint, qint64 traffic, QVariant from,
                      QVariant until, const char* status, qint64 createdAt) {
        sql(QStringLiteral("INSERT INTO filing_record(corp_id, tenant_id, filing_id, filing_no, receiver_country, "
                           "receiver_endpoint, traffic_limit, valid_from, valid_until, status, created_at, "
                           "updated_at) VALUES('1001',?,?,?,?,?,?,?,?,?,?,?)"),
            {tenant, QStringLiteral("FR-") + no, no, country, endpoint, traffic, from, until, status, createdAt,
             createdAt});
    };
    // A_1 and AB1 differ just where a LIKE underscore would match any character, so searching for
    // A_ must find the first alone. B%2 does the same for the percent sign.
    record("A_1", "DE", "de.example", 10, QVariant(), QVariant(), "active", 10);
    record("AB1", "FR", "fr.example", 50, now - 100, now + 100, "active", 20);
    record("B%2", "DE", "x", 100, now + 1000, QVariant(), "active", 30);  // not yet valid
    record("C3", "US", "us.example", 200, 100, 200, "active", 40);        // expired long ago
    record("D4", "US", "y", 0, 100, 200, "expired", 50);
    // This row repeats the number A_1 and is the newest of all, so a search that ignored the
    // tenant would list it first.
    sql(QStringLiteral("INSERT INTO filing_record(corp_id, tenant_id, filing_id, filing_no, created_at, updated_at) "
                       "VALUES('2002', ?, 'FR-foreign', 'A_1', 60, 60)"),
        {otherTenant});

    // Status active also needs a window that is open now, which drops B%2 and C3, while expired
    // goes by the stored status and finds D4 alone. Traffic bounds are inclusive. Time bounds
    // select overlapping windows, with a null side open: begin 300 drops the rows that end at 200,
    // and validUntilEnd 150 keeps those that start at 100.
    const struct {
        std::string body;
        QStringList nos;
    } cases[] = {
        {"{}", {"D4", "C3", "B%2", "AB1", "A_1"}},
        {R"({"status":"active"})", {"AB1", "A_1"}},
        {R"({"status":"expired"})", {"D4"}},
        {R"({"kw":"A_"})", {"A_1"}},
        {R"({"kw":"%"})", {"B%2"}},
        {R"({"kw":"example"})", {"C3", "AB1", "A_1"}},
        {R"({"receiver":"de"})", {"B%2", "A_1"}},
        {R"({"minTraffic":50,"maxTraffic":100})", {"B%2", "AB1"}},
        {R"({"maxTraffic":"10"})", {"D4", "A_1"}},
        {R"({"begin":300})", {"B%2", "AB1", "A_1"}},
        {"{\"startTime\":300,\"end\":" + std::to_string(now) + "}", {"AB1", "A_1"}},
        {R"({"validUntilEnd":150})", {"D4", "C3", "A_1"}},
    };
    for (const auto& c : cases) {
        const Reply r = srh(c.body.c_str());
        ASSERT_TRUE(r.err.isEmpty()) << c.body << " " << r.err.toStdString();
        EXPECT_EQ(filingNos(r.data), c.nos) << c.body;
        // All matches fit on the default page, so the total must equal the number of rows listed.
        EXPECT_EQ(r.data.value("total").toInt(), c.nos.size()) << c.body;
    }
}

TEST_F(FilingTest, SearchPaging)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(add(QStringLiteral(R"({"filingNo":"N%1"})").arg(i).toUtf8().constData()).err.isEmpty());
    // The page size is clamped to 1 to 200 and a negative index to 0. Indexes start at zero, so
    // page 1 of size 2 holds the third row alone. Strings are not read as numbers here, which
    // leaves the defaults 0 and 20.
    const struct {
        const char* body;
        int pageIdx;
        int pageRow;
        int rows;
    } cases[] = {
        {R"({"pageRow":0})", 0, 1, 1},
        {R"({"pageRow":1000})", 0, 200, 3},
        {R"({"pageIdx":-2,"pageRow":2})", 0, 2, 2},
        {R"({"pageIdx":1,"pageRow":2})", 1, 2, 1},
        {R"({"pageIdx":"1","pageRow":"1"})", 0, 20, 3},  // strings, as URL query items arrive
    };
    for (const auto& c : cases) {
        const Reply r = srh(c.body);
        ASSERT_TRUE(r.err.isEmpty()) << c.body;
        EXPECT_EQ(r.data.value("pageIdx").toInt(), c.pageIdx) << c.body;
        EXPECT_EQ(r.data.value("pageRow").toInt(), c.pageRow) << c.body;
        EXPECT_EQ(r.data.value("rows").toArray().size(), c.rows) << c.body;
        // The total counts every match whatever page was asked for.
        EXPECT_EQ(r.data.value("total").toInt(), 3) << c.body;
    }
    AuthUser noTenant = bob();
    noTenant.tenantId = 0;
    // The tenant is required even for an empty search, since without it there is no scope to
    // search in.
    const Reply refused = run(&VyrnFilingService::filingSrh, noTenant, {});
    EXPECT_EQ(refused.err, "missing_tenant_id");
    EXPECT_EQ(refused.status, 403);
}

}  // namespace
