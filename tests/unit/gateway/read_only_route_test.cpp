// Read-only declared routes: answered on the I/O thread when the try succeeds, redone from the start on the
// guarded-request pool when it does not (budget spent, locked database, a 5xx answer), with the
// same answer either way, and the connection's lock wait and progress handler put back after every try.
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_budget.h"
#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_db_native.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_read_only_route.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr char kReadOnlyPath[] = "/api/v2/nodes-routing/node-directory/search";
constexpr char kPooledPath[] = "/api/v2/approvals/approval-policies/read";
constexpr std::chrono::nanoseconds kGenerous = std::chrono::seconds(10);

// Each run of the handler: whether it ran on a guarded-request pool thread.
QMutex g_runsMutex;
std::vector<bool> g_runs;

bool onPoolThread()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "guarded-request";
}

std::vector<bool> runs()
{
    QMutexLocker lock(&g_runsMutex);
    return g_runs;
}

const char* countSql(qint64 n)
{
    static thread_local std::string sql;
    sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + std::to_string(n) +
          ") SELECT count(*) FROM c";
    return sql.c_str();
}

// A read on the handle itself: the count, or -1 when the statement failed.
qint64 countOn(sqlite3* h, qint64 n)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(h, countSql(n), -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    const qint64 result = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return result;
}

int busyTimeoutOf(sqlite3* h)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA busy_timeout", -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    const int ms = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return ms;
}

class ReadOnlyRoute : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-test");
        config.tenant.corpId = QStringLiteral("corp-test");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("zulvas.db"));
        {
            QMutexLocker lock(&g_runsMutex);
            g_runs.clear();
        }
        // Generous, so that a busy test host never makes a try give up where a case expects it to succeed.
        vyrnDrogonSetInlineReadBudgetForTesting(kGenerous);
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        // The same handler on both kinds of route: {"count": n} counts to n with a recursive query,
        // "claim" first takes and gives back the write lock, "fail" answers 500.
        const VyrnConfig copy = config;
        const VyrnDrogonRouteHandler handler = [copy](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            {
                QMutexLocker lock(&g_runsMutex);
                g_runs.push_back(onPoolThread());
            }
            const QJsonObject body = QJsonDocument::fromJson(request->body()).object();
            zhttp::HttpResponse response(200);
            VyrnDb db(copy);
            QString err;
            if (!db.open(&err)) {
                response.setStatus(500);
                response.setBody(err.toUtf8());
                reply(std::move(response));
                return;
            }
            QSqlQuery q(db.database());
            if (body.value(QStringLiteral("claim")).toBool() &&
                (!q.exec(QStringLiteral("BEGIN IMMEDIATE")) || !q.exec(QStringLiteral("ROLLBACK")))) {
                response.setStatus(500);
                response.setBody("claim_failed");
                reply(std::move(response));
                return;
            }
            if (body.value(QStringLiteral("throw")).toBool())
                throw std::runtime_error("handler failed");
            if (body.value(QStringLiteral("fail")).toBool() && !onPoolThread()) {
                response.setStatus(503);
                reply(std::move(response));
                return;
            }
            const qint64 n = body.value(QStringLiteral("count")).toInteger();
            if (!q.exec(QString::fromLatin1(countSql(n))) || !q.next()) {
                response.setStatus(500);
                response.setBody("count_failed");
                reply(std::move(response));
                return;
            }
            response.setBody(QByteArray("{\"count\":") + QByteArray::number(q.value(0).toLongLong()) + "}");
            reply(std::move(response));
        };
        vyrnDrogonRegisterReadOnlyHandler(QString::fromLatin1(kReadOnlyPath), handler, vyrnDrogonPostMethods());
        vyrnDrogonRegisterDeclaredHandler(QString::fromLatin1(kPooledPath), handler, vyrnDrogonPostMethods());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    }
    void TearDown() override
    {
        vyrnDrogonSetInlineReadBudgetForTesting(std::chrono::nanoseconds(0));
        client.close();
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    bool send(const char* path, const std::string& body)
    {
        return client.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::optional<httptest::Response> post(const char* path, const std::string& body)
    {
        if (!send(path, body))
            return std::nullopt;
        return client.read();
    }
    // Waits (without a time limit of its own: the client's read gives up after 15 s) until the pool was handed
    // `wanted` more requests than at `before`.
    static bool waitForHandedOn(std::uint64_t before, std::uint64_t wanted)
    {
        for (int i = 0; i < 15000; ++i) {
            if (vyrnDrogonInlineReadCountsForTesting().handedOn >= before + wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    QTemporaryDir dir;
    VyrnConfig config;
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    httptest::Client client;
};

TEST_F(ReadOnlyRoute, AnsweredOnTheIoThreadAsThePoolAnswersAndTheConnectionStaysOpen)
{
    const VyrnInlineReadCounts before = vyrnDrogonInlineReadCountsForTesting();
    std::vector<std::string> bodies;
    for (const char* path : {kReadOnlyPath, kReadOnlyPath, kPooledPath, kReadOnlyPath}) {
        const auto r = post(path, R"({"count":1000})");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        bodies.push_back(r->body);
    }
    for (const std::string& body : bodies)
        EXPECT_EQ(body, R"({"count":1000})");
    const VyrnInlineReadCounts after = vyrnDrogonInlineReadCountsForTesting();
    EXPECT_EQ(after.answered - before.answered, 3u);
    EXPECT_EQ(after.handedOn - before.handedOn, 0u);
    EXPECT_EQ(runs(), (std::vector<bool>{false, false, true, false}));
}

TEST_F(ReadOnlyRoute, AGivenUpTryIsRedoneOnThePoolWithTheSameAnswer)
{
    struct Case {
        const char* name;
        std::chrono::nanoseconds budget;
        const char* body;
        int status;
        const char* answer;
    };
    const Case cases[] = {
        {"budget spent", std::chrono::nanoseconds(1), R"({"count":200000})", 200, R"({"count":200000})"},
        {"5xx answer", kGenerous, R"({"count":10,"fail":true})", 200, R"({"count":10})"},
        {"throws", kGenerous, R"({"count":10,"throw":true})", 500, R"({"err":"internal_error"})"},
    };
    ASSERT_TRUE(post(kReadOnlyPath, R"({"count":1})"));  // the I/O thread's database connection is open
    for (const Case& c : cases) {
        {
            QMutexLocker lock(&g_runsMutex);
            g_runs.clear();
        }
        vyrnDrogonSetInlineReadBudgetForTesting(c.budget);
        const VyrnInlineReadCounts before = vyrnDrogonInlineReadCountsForTesting();
        const auto r = post(kReadOnlyPath, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.answer) << c.name;
        const VyrnInlineReadCounts after = vyrnDrogonInlineReadCountsForTesting();
        EXPECT_EQ(after.answered - before.answered, 0u) << c.name;
        EXPECT_EQ(after.handedOn - before.handedOn, 1u) << c.name;
        EXPECT_EQ(runs(), (std::vector<bool>{false, true})) << c.name;
    }
    // The same connection and the I/O thread's kept database connection answer inline again: neither the lock wait
    // nor the progress handler of the given-up try is left on it.
    vyrnDrogonSetInlineReadBudgetForTesting(kGenerous);
    const VyrnInlineReadCounts before = vyrnDrogonInlineReadCountsForTesting();
    const auto r = post(kReadOnlyPath, R"({"count":100})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"count":100})");
    EXPECT_EQ(vyrnDrogonInlineReadCountsForTesting().answered - before.answered, 1u);
}

TEST_F(ReadOnlyRoute, LockedDatabaseSendsTheRequestToThePool)
{
    ASSERT_TRUE(post(kReadOnlyPath, R"({"count":1})"));  // the I/O thread's database connection is open
    {
        QMutexLocker lock(&g_runsMutex);
        g_runs.clear();
    }
    // The write lock held by another connection: the try meets it at once and gives up; the pool waits for it.
    {
        VyrnDb holder(config);
        ASSERT_TRUE(holder.open());
        QSqlQuery q(holder.database());
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
        const std::uint64_t before = vyrnDrogonInlineReadCountsForTesting().handedOn;
        ASSERT_TRUE(send(kReadOnlyPath, R"({"count":5,"claim":true})"));
        EXPECT_TRUE(waitForHandedOn(before, 1));
        ASSERT_TRUE(q.exec(QStringLiteral("ROLLBACK")));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"count":5})");
        EXPECT_EQ(runs(), (std::vector<bool>{false, true}));
    }
}

// The budget on one thread's connections, whichever of the handle and the budget ends first.
TEST_F(ReadOnlyRoute, ReadBudgetLimitsTheConnectionOnlyWhileItLasts)
{
    for (const bool handleEndsFirst : {true, false}) {
        sqlite3* h = nullptr;
        QString name;
        std::optional<VyrnDb> db;
        {
            std::optional<VyrnDbReadBudget> budget(std::in_place, std::chrono::nanoseconds(1));
            db.emplace(config);
            ASSERT_TRUE(db->open());
            h = vyrnSqliteHandle(db->database());
            name = db->name();
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(busyTimeoutOf(h), 0) << handleEndsFirst;
            EXPECT_EQ(countOn(h, 100000), -1) << handleEndsFirst;
            EXPECT_EQ(sqlite3_errcode(h), SQLITE_INTERRUPT) << handleEndsFirst;
            EXPECT_TRUE(budget->spent()) << handleEndsFirst;
            EXPECT_FALSE(budget->metBusy()) << handleEndsFirst;
            if (handleEndsFirst)
                db.reset();  // back to the thread's idle connections
            budget.reset();
        }
        // The same connection (idle, or still held): the usual lock wait and no interruption.
        const QSqlDatabase same = QSqlDatabase::database(name, false);
        ASSERT_EQ(vyrnSqliteHandle(same), h) << handleEndsFirst;
        EXPECT_EQ(vyrnBusyWaitTotalMsForTesting(h), 15000) << handleEndsFirst;
        EXPECT_EQ(countOn(h, 100000), 100000) << handleEndsFirst;
        db.reset();
    }
}

}  // namespace
