// What a request answers when its database connection cannot be opened: SQLite's failure stays the open's own
// 500, a PostgreSQL configuration the server cannot use stays a 500 too, and a PostgreSQL server that is away is
// the database volume's retryable refusal with a wait, without a word of libpq's text.
#include "core/vyrn_http_reply.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct OpenRefusalCase {
    const char* name;
    const char* engine;
    // The PostgreSQL connection text, or for SQLite the database file below the test's folder.
    const char* target;
    int status;
    // The reply's error text: exactly this, or (ending in ':') starting with it.
    const char* error;
};

// Port 1 on the loopback refuses at once: no server, and nothing for the client to fix.
const OpenRefusalCase kCases[] = {
    {"SqliteFileInAMissingFolder", "sqlite", "missing/zulvas.db", 500, "db_open_failed:"},
    {"PostgresqlConnectionTextTheServerCannotUse", "postgresql", "postgresql://127.0.0.1:1/zulvas", 500,
     "db_open_failed:"},
    {"PostgresqlServerAway", "postgresql", "host=127.0.0.1 port=1 dbname=zulvas user=zulvas connect_timeout=5", 507,
     "storage_metadata_unavailable"},
};

void PrintTo(const OpenRefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class DbOpenRefusal : public ::testing::TestWithParam<OpenRefusalCase> {};

TEST_P(DbOpenRefusal, AnswersTheFailedOpenByWhatFailed)
{
    const OpenRefusalCase& c = GetParam();
    if (QLatin1String(c.engine) == QLatin1String("postgresql") &&
        !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        GTEST_SKIP() << "Qt's PostgreSQL driver (QPSQL) is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VyrnConfig config;
    config.database.engine = QLatin1String(c.engine);
    if (config.database.isPostgresql())
        config.database.postgresql.connection = QLatin1String(c.target);
    else
        config.dbPath = dir.filePath(QLatin1String(c.target));

    VyrnDb db(config);
    QString err;
    int status = 200;
    ASSERT_FALSE(vyrnOpenDbForRequest(db, &err, &status));
    EXPECT_EQ(status, c.status);
    const QString expected = QLatin1String(c.error);
    if (expected.endsWith(QLatin1Char(':')))
        EXPECT_TRUE(err.startsWith(expected) && err.size() > expected.size()) << err.toStdString();
    else
        EXPECT_EQ(err, expected);
    EXPECT_EQ(db.openFailedUnreachable(), c.status == 507);

    const VyrnHttpResponse reply = httpErrorResponse(err, status);
    EXPECT_EQ(reply.status, c.status);
    const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    if (c.status != 507) {
        EXPECT_FALSE(reply.headers.contains("Retry-After"));
        EXPECT_EQ(body.value(QStringLiteral("err")).toString(), withoutServerPaths(err));
        return;
    }
    EXPECT_EQ(body.value(QStringLiteral("code")).toString(), QStringLiteral("storage_metadata_unavailable"))
        << reply.body.toStdString();
    EXPECT_EQ(body.value(QStringLiteral("volumeRole")).toString(), QStringLiteral("database"));
    EXPECT_TRUE(body.value(QStringLiteral("retryable")).toBool());
    EXPECT_EQ(body.value(QStringLiteral("retryAfterSeconds")).toInt(), kDatabaseUnavailableRetryAfterSeconds);
    EXPECT_EQ(reply.headers.value("Retry-After"), QByteArray::number(kDatabaseUnavailableRetryAfterSeconds));
    // libpq's words name the server's address and the cause; they stay in the log.
    for (const char* word : {"127.0.0.1", "connection", "QPSQL", "refused"})
        EXPECT_FALSE(reply.body.contains(word)) << word << " in " << reply.body.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, DbOpenRefusal, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpenRefusalCase>& info) { return info.param.name; });

// The refusal belongs to the reply built next on the thread: a reply of any other code never takes it.
TEST(DbOpenRefusalRecord, IsTakenOnlyByTheReplyOfItsOwnCode)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        GTEST_SKIP() << "Qt's PostgreSQL driver (QPSQL) is not installed";
    VyrnConfig config;
    config.database.engine = QStringLiteral("postgresql");
    config.database.postgresql.connection = QStringLiteral("host=127.0.0.1 port=1 dbname=zulvas connect_timeout=5");
    VyrnDb db(config);
    QString openErr;
    ASSERT_FALSE(db.open(&openErr));
    const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, openErr);
    ASSERT_EQ(refusal.status, 507);
    const QJsonObject other =
        QJsonDocument::fromJson(httpErrorResponse(QStringLiteral("permission_denied"), 403).body).object();
    EXPECT_EQ(other.value(QStringLiteral("err")).toString(), QStringLiteral("permission_denied"));
    EXPECT_FALSE(other.contains(QStringLiteral("volumeRole")));
    const std::optional<StorageError> held = takeLastStorageError(refusal.error);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->volumeRole, QStringLiteral("database"));
}

}  // namespace
