// The database engine settings: the libpq connection text read by libpq's quoting rules, the keys the server
// refuses, the engine's validation codes through the whole loader, and the password file's mode.
#include "core/vyrn_config.h"

#include "support/temp_config.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zulvas_test;

namespace {

// Connection texts are checked on their own first, then through the whole loader. Each text in the
// case table goes through parsed(), which turns either the option list or the refusal into one
// string, so accepted and refused texts share one parameterized test. The fixture's load() applies
// overrides to a minimal valid configuration and returns the loader's error text. It keeps the
// resulting database section in loaded, so checks on that member belong after the call they are
// about. Password files are real files in the fixture's temporary directory, because their mode is
// part of what is checked.
struct ConnectionCase {
    const char* name;
    const char* text;
    // "key=value" per pair in order, joined by "|"; or "!" and a part of the refusal's reason.
    const char* expected;
};

// The leading "!" tells a refusal from an option list. Values are joined as they were read,
// without escaping, so the quoted text options='-c x=\\y' comes out as options=-c x=\y.
std::string parsed(const QString& text)
{
    QList<PostgresConnectionOption> options;
    QString err;
    if (!parsePostgresConnection(text, &options, &err))
        return "!" + err.toStdString();
    std::string out;
    for (const PostgresConnectionOption& o : options)
        out += (out.empty() ? "" : "|") + o.key.toStdString() + "=" + o.value.toStdString();
    return out;
}

class ConfigPostgresConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConfigPostgresConnection, ReadsAsLibpqDoes)
{
    const ConnectionCase& c = GetParam();
    const std::string got = parsed(QString::fromUtf8(c.text));
    const std::string want = c.expected;
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test.
    if (want.rfind('!', 0) == 0) {
        // Fatal on purpose: if the text was accepted, there is no reason to search in the next
        // line. The code must be at the very start, right after the marker.
        ASSERT_EQ(got.rfind("!bad_database_postgresql_connection:", 0), 0u) << got;
        // The marker is cut off and the rest may stand anywhere in the reason, so "!no dbname"
        // looks for "no dbname" and the wording around it can change freely.
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}

// Raw strings are used where backslashes must reach the parser unchanged. A semicolon is refused
// inside options but kept in a quoted dbname, and a dbname that itself reads as key=value pairs is
// refused although its quoting is correct.
const ConnectionCase kConnectionCases[] = {
    {"Plain", "host=/run/pg port=5432 dbname=zulvas user=zulvas", "host=/run/pg|port=5432|dbname=zulvas|user=zulvas"},
    {"SpacesAroundEquals", "  dbname = zulvas\tsslmode =require ", "dbname=zulvas|sslmode=require"},
    {"QuotedWithBlank", "dbname='my db' application_name='node a'", "dbname=my db|application_name=node a"},
    {"QuotedEscapes", R"(dbname='it\'s' options='-c x=\\y')", R"(dbname=it's|options=-c x=\y)"},
    {"UnquotedBackslash", R"(dbname=a\ b)", "dbname=a b"},
    {"EmptyQuotedValue", "dbname=z application_name=''", "dbname=z|application_name="},
    {"QuotedThenNextPair", "dbname='z'port=5433", "dbname=z|port=5433"},
    {"MissingEquals", "dbname zulvas", "!missing \"=\" after \"dbname\""},
    {"UnterminatedQuote", "dbname='zulvas", "!does not end"},
    {"NoKey", "=zulvas", "!without a key"},
    {"UnknownKey", "dbname=z hots=localhost", "!unknown key \"hots\""},
    {"PasswordRefused", "dbname=z password=secret", "!passwordFile"},
    {"SslPasswordRefused", "dbname=z sslpassword=secret", "!passwordFile"},
    {"ReplicationRefused", "dbname=z replication=database", "!replication"},
    {"ClientEncodingRefused", "dbname=z client_encoding=LATIN1", "!UTF-8"},
    {"DuplicateKey", "dbname=z port=1 port=2", "!given twice"},
    {"NoDbname", "host=/run/pg", "!no dbname"},
    {"EmptyDbname", "dbname=''", "!no dbname"},
    {"DbnameIsAConnectionText", "dbname='host=evil dbname=x'", "!not a connection text"},
    {"Uri", "postgresql://u@h/db", "!URI"},
    {"SemicolonInOption", "dbname=z options='-c a=1;b'", "!';'"},
    {"SemicolonInQuotedName", "dbname='a;b'", "dbname=a;b"},
};

// The case name ends the test name, as in Cases/ConfigPostgresConnection.ReadsAsLibpqDoes/Uri, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigPostgresConnection, ::testing::ValuesIn(kConnectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two different refusals are tried, a forbidden key and a quote that never ends. In the second,
// the unfinished value runs to the end of the text, so a message quoting the remainder would
// reveal it.
TEST(ConfigPostgresConnection, RefusalNeverShowsAValue)
{
    QString err;
    // The options pointer is null here, as only the refusal and its text matter.
    ASSERT_FALSE(parsePostgresConnection(QStringLiteral("dbname=z password=hunter2-secret"), nullptr, &err));
    EXPECT_FALSE(err.contains(QLatin1String("hunter2"))) << err.toStdString();
    ASSERT_FALSE(parsePostgresConnection(QStringLiteral("dbname=z options='hunter2-secret"), nullptr, &err));
    EXPECT_FALSE(err.contains(QLatin1String("hunter2"))) << err.toStdString();
}

// The loader and validator: the code a configuration with the given database section stops with ("" passes).
class ConfigDatabaseEngine : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unusable
    // directory.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Every call starts from a new minimal configuration, so overrides from an earlier call do not
    // carry over. An empty result means the configuration was accepted.
    std::string load(const std::vector<std::pair<const char*, QJsonValue>>& values)
    {
        QJsonObject config = minimalValidConfig(dir.filePath(QStringLiteral("data")));
        for (const auto& [path, value] : values)
            setConfigValue(config, QString::fromLatin1(path), value);
        QString err;
        // The settings come from the JSON object; load() writes no file under this path.
        const VyrnConfig cfg = parseConfig(dir.filePath(QStringLiteral("zulvas.json")), config, &err);
        // Stored before the error is looked at, so a refused configuration replaces the previous
        // result too.
        loaded = cfg.database;
        return err.toStdString();
    }

    QString passwordFile(QFile::Permissions mode, const QByteArray& content = "s3cret\n")
    {
        const QString path = dir.filePath(QStringLiteral("pg-password"));
        QFile f(path);
        // EXPECT is needed because the ASSERT macros return without a value and cannot be used in
        // a function that returns a path.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        // Set explicitly, since the mode a new file gets otherwise depends on the process umask.
        EXPECT_TRUE(QFile::setPermissions(path, mode));
        return path;
    }

    QTemporaryDir dir;
    DatabaseConfig loaded;
};

TEST_F(ConfigDatabaseEngine, SqliteIsTheDefault)
{
    EXPECT_EQ(load({}), "");
    EXPECT_EQ(loaded.engine.toStdString(), "sqlite");
    EXPECT_FALSE(loaded.isPostgresql());
    // PostgreSQL settings alone do not switch the engine, and are not checked while it is SQLite.
    EXPECT_EQ(load({{"database.postgresql.connection", QStringLiteral("not a connection text")}}), "");
    EXPECT_FALSE(loaded.isPostgresql());
}

TEST_F(ConfigDatabaseEngine, EngineRules)
{
    const QString owner = QStringLiteral("dbname=zulvas host=/run/postgresql");
    EXPECT_EQ(load({{"database.engine", QStringLiteral("postgres")}}), "bad_database_engine");
    EXPECT_EQ(load({{"database.engine", QStringLiteral("postgresql")}}), "missing_database_postgresql_connection");
    // Only the code up to the colon is compared, because the parser's reason follows it.
    EXPECT_EQ(load({{"database.engine", QStringLiteral("postgresql")},
                    {"database.postgresql.connection", QStringLiteral("dbname=z password=x")}})
                  .rfind("bad_database_postgresql_connection:", 0),
              0u);
    EXPECT_EQ(load({{"database.engine", QStringLiteral("postgresql")}, {"database.postgresql.connection", owner}}),
              "");
    EXPECT_TRUE(loaded.isPostgresql());
    // The text is kept exactly as configured, not rebuilt from the parsed options.
    EXPECT_EQ(loaded.postgresql.connection, owner);
    // Unknown keys are refused even with the engine left at SQLite, unlike a bad connection value.
    // The code carries only the last part of the path: database.postgresql.password is reported as
    // password.
    EXPECT_EQ(load({{"database.engin", QStringLiteral("postgresql")}}), "unsupported_database_field:engin");
    EXPECT_EQ(load({{"database.postgresql.password", QStringLiteral("x")}}),
              "unsupported_database_field:password");
}

// On PostgreSQL an empty dbPath passes, but a relative one is still refused, so a path that is
// given must be absolute on either engine.
TEST_F(ConfigDatabaseEngine, DatabaseFileIsRequiredOnlyOnSqlite)
{
    const QString connection = QStringLiteral("dbname=zulvas host=/run/postgresql");
    struct Case {
        const char* engine;
        const char* dbPath;
        const char* code;
    };
    const Case cases[] = {
        {"sqlite", "", "missing_db_path"},
        {"sqlite", "db/z.db", "db_path_not_absolute"},
        {"postgresql", "", ""},
        {"postgresql", "db/z.db", "db_path_not_absolute"},
        {"postgresql", "/var/lib/zulvas/z.db", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load({{"database.engine", QString::fromLatin1(c.engine)},
                        {"database.postgresql.connection", connection},
                        {"dbPath", QString::fromLatin1(c.dbPath)}}),
                  c.code)
            << c.engine << " dbPath=\"" << c.dbPath << "\"";
    }
}

TEST_F(ConfigDatabaseEngine, PasswordFileMustBeOwnerOnly)
{
    const std::vector<std::pair<const char*, QJsonValue>> base = {
        {"database.engine", QStringLiteral("postgresql")},
        {"database.postgresql.connection", QStringLiteral("dbname=zulvas")}};
    auto with = [&](const QString& file) {
        // A copy, so each call adds its file to the same two base settings.
        auto values = base;
        values.emplace_back("database.postgresql.passwordFile", file);
        return load(values);
    };
    EXPECT_EQ(with(passwordFile(QFile::ReadOwner | QFile::WriteOwner)), "");
    EXPECT_EQ(with(passwordFile(QFile::ReadOwner)), "");
    const std::string groupReadable = with(passwordFile(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    EXPECT_EQ(groupReadable.rfind("database_postgresql_password_file_mode:", 0), 0u) << groupReadable;
    // Owner read and write plus group read is octal 0640. The message must show this mode as well
    // as 0600.
    EXPECT_NE(groupReadable.find("0640"), std::string::npos) << groupReadable;
    EXPECT_NE(groupReadable.find("0600"), std::string::npos) << groupReadable;
    const std::string worldReadable = with(passwordFile(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    EXPECT_EQ(worldReadable.rfind("database_postgresql_password_file_mode:", 0), 0u) << worldReadable;
    EXPECT_EQ(with(QStringLiteral("pg-password")), "database_postgresql_password_file_not_absolute:pg-password");
    EXPECT_EQ(with(dir.filePath(QStringLiteral("none"))).rfind("database_postgresql_password_file_missing:", 0), 0u);
    // A directory gets the same code as a path where nothing exists.
    EXPECT_EQ(with(dir.path()).rfind("database_postgresql_password_file_missing:", 0), 0u);
}

TEST_F(ConfigDatabaseEngine, PasswordIsTheFirstLine)
{
    QByteArray password;
    QString err;
    // The carriage return is dropped along with the line feed and the second line, leaving six
    // bytes.
    ASSERT_TRUE(readPostgresPasswordFile(passwordFile(QFile::ReadOwner, "s3cret\r\nsecond\n"), &password, &err))
        << err.toStdString();
    EXPECT_EQ(password, QByteArray("s3cret"));
    EXPECT_FALSE(readPostgresPasswordFile(passwordFile(QFile::ReadOwner, "\n"), &password, &err));
    EXPECT_EQ(err.toStdString().rfind("database_postgresql_password_file_empty:", 0), 0u);
    // The reader is called without load(), so it has to refuse the mode by itself.
    EXPECT_FALSE(readPostgresPasswordFile(passwordFile(QFile::ReadOwner | QFile::ReadOther, "s3cret"), &password, &err));
    EXPECT_EQ(err.toStdString().rfind("database_postgresql_password_file_mode:", 0), 0u);
}

}  // namespace
