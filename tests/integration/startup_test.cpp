// The real zulvas-drogon binary on its command line: help and version, parse errors, the order of
// the mode checks, bad configurations and bad ports, each with its exit code and its one message,
// and no file written besides the log; --init-db and the server road's database checks on a real
// database; the server's run until SIGTERM.
#include "support/server_process.h"
#include "support/temp_config.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <vector>

namespace startup_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// Returns the names of the entries directly in the folder, files and subfolders alike, without
// descending into them. An empty folder and a missing one both give an empty list, so a comparison
// with QStringList() holds in either case.
QStringList filesUnder(const QString& path)
{
    QStringList out;
    const QDir dir(path);
    // Hidden entries are asked for because a stray dot file would otherwise go unnoticed; "." and
    // ".." are left out, or an empty folder would never give an empty list.
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        out << info.fileName();
    // Sorted here so that two listings of one folder compare equal with ==, whatever order the
    // directory read gave.
    out.sort();
    return out;
}

// Joins exit code and both streams for a failure message. GoogleTest evaluates what is streamed
// into an assertion only when that assertion fails, so a passing check never pays for this text.
std::string describe(const ProcessResult& r)
{
    return "rc=" + std::to_string(r.exitCode) + "\nstdout:\n" + r.out.toStdString() + "stderr:\n" +
           r.err.toStdString();
}

// Each test gets its own fixture object, hence its own process folders and its own config.json. No
// database exists at the start: a test that needs one runs --init-db itself.
class StartupCommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked first because the configuration path and its contents are both built from the
        // folders of proc. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(proc.isValid());
        configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")),
                                                  zulvas_test::minimalValidConfig(proc.dataRoot()));
        ASSERT_FALSE(configPath.isEmpty());
    }

    // Built from the data root, not read back from a configuration. A test that writes another
    // dbPath into its configuration would have to look for the file elsewhere.
    QString dbPath() const { return QDir(proc.dataRoot()).filePath(QStringLiteral("zulvas.db")); }

    ServerProcess proc;
    QString configPath;
};

TEST_F(StartupCommandLine, HelpListsTheOptionsInOrder)
{
    const ProcessResult r = proc.run({QStringLiteral("--help")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(r.out.startsWith("_isatty\n")) << "piped standard output starts with the logger's note";
    EXPECT_TRUE(r.out.contains("VYR server"));
    // Starts at -1 so that an option found at offset 0 would still count as later than nothing.
    qsizetype last = -1;
    for (const char* option :
         {"--help", "--version", "-c, --config <path>", "--init-db", "--migrate-db", "--prechecked-database-proof <path>",
          "--sanitize-schema80-object-storage-rollback", "--crypto-healthcheck", "--crypto-readiness",
          "--office-preview-worker", "--office-preview-spool <path>", "--office-preview-executable <path>",
          "--office-preview-once", "--host <host>", "--port <port>"}) {
        // Finds the first mention from the start of the text, so an option must not be named
        // earlier in the help than its own place. A missing option gives -1, which fails the
        // check; last then becomes -1 too. With one option at 40, the next missing and a third at
        // 90, only the missing one is reported, since 90 > -1.
        const qsizetype at = r.out.indexOf(option);
        EXPECT_GT(at, last) << option << " missing or out of order";
        last = at;
    }
}

TEST_F(StartupCommandLine, VersionIsTheLastStdoutLine)
{
    for (const char* flag : {"--version", "-v"}) {
        // The exit code and the complete last line are compared, so the text below changes with
        // each version. Only the last line is taken because the logger's note comes before it on
        // standard output.
        const ProcessResult r = proc.run({QString::fromLatin1(flag)});
        EXPECT_EQ(r.exitCode, 0) << describe(r);
        EXPECT_EQ(r.lastStdoutLine(), QByteArray("zulvas-drogon 1.7.0"));
    }
}

// Every case exits with its code and names its reason exactly once, and none of them creates the
// database or any file besides the log.
TEST_F(StartupCommandLine, RefusalsExitWithTheirCodeAndOneMessage)
{
    const QString workDir = proc.workDir();
    // The object ends after a comma without a closing brace, so the file exists and can be read
    // but does not parse.
    const QString notJson =
        zulvas_test::writeConfigText(QDir(workDir).filePath(QStringLiteral("broken.json")), "{\"nodeId\": \"n\",");
    // This and the following variants each start again from a valid configuration and spoil one
    // setting, so that a refusal can only come from that setting.
    QJsonObject invalidObject = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(invalidObject, QStringLiteral("listen.port"), 0);
    const QString invalid =
        zulvas_test::writeConfigJson(QDir(workDir).filePath(QStringLiteral("invalid.json")), invalidObject);
    QJsonObject mtlsObject = zulvas_test::minimalValidConfig(proc.dataRoot());
    // The key is spelt with a capital M, and the expected message repeats that spelling after the
    // colon: it is the field name that is refused, not the value.
    zulvas_test::setConfigValue(mtlsObject, QStringLiteral("nodeAuth.Mode"), QStringLiteral("mtls"));
    const QString unknownKey =
        zulvas_test::writeConfigJson(QDir(workDir).filePath(QStringLiteral("unknown.json")), mtlsObject);
    // Relative state paths would resolve against the working directory of each run.
    QJsonObject relativeDb = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(relativeDb, QStringLiteral("dbPath"), QStringLiteral("./db/z.db"));
    const QString relativeDbPath =
        zulvas_test::writeConfigJson(QDir(workDir).filePath(QStringLiteral("relative-db.json")), relativeDb);
    QJsonObject relativeData = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(relativeData, QStringLiteral("dataRoot"), QStringLiteral("data"));
    const QString relativeDataPath =
        zulvas_test::writeConfigJson(QDir(workDir).filePath(QStringLiteral("relative-data.json")), relativeData);
    QJsonObject relativeKey = zulvas_test::minimalValidConfig(proc.dataRoot());
    // Crypto has to be switched on with a provider here, so that the relative key path is the only
    // thing wrong when the probe reads this configuration.
    zulvas_test::setConfigValue(relativeKey, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(relativeKey, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    zulvas_test::setConfigValue(relativeKey, QStringLiteral("crypto.masterKeyPath"), QStringLiteral("secrets/master.key"));
    const QString relativeKeyPath =
        zulvas_test::writeConfigJson(QDir(workDir).filePath(QStringLiteral("relative-key.json")), relativeKey);

    struct Case {
        QStringList args;
        int exitCode;
        QByteArray message;
    };
    // Several rows carry two mistakes to pin the order of the checks. With --init-db, --migrate-db
    // and a missing.json, the mode message must appear and not config_load_failed, so modes are
    // checked before any file is read. Relative names such as missing.json are expected back as
    // full paths under the work folder. Ports 0 and 65536 lie just outside the valid range 1 to
    // 65535, and abc is no number at all.
    const std::vector<Case> cases = {
        {{"--no-such-option"}, 1, "Unknown option 'no-such-option'"},
        {{"--port"}, 1, "Missing value after '--port'"},
        {{}, 1, "no config file"},
        {{"-c", ""}, 1, "no config file"},
        {{"-c", "missing.json"}, 1,
         "config err config_load_failed:" + QDir(workDir).filePath(QStringLiteral("missing.json")).toUtf8()},
        {{"-c", proc.dataRoot()}, 1, "config err config_load_failed:" + proc.dataRoot().toUtf8()},
        {{"-c", "broken.json", "--init-db"}, 1, "config err config_load_failed:" + notJson.toUtf8()},
        {{"-c", invalid, "--init-db"}, 1, "config err bad_listen_port"},
        {{"-c", unknownKey}, 1, "config err unsupported_node_auth_field:Mode"},
        {{"-c", relativeDbPath, "--init-db"}, 1, "config err db_path_not_absolute"},
        {{"-c", relativeDataPath}, 1, "config err data_root_not_absolute"},
        {{"-c", relativeKeyPath, "--crypto-healthcheck"}, 1, "config err crypto_master_key_path_not_absolute"},
        {{"-c", configPath, "--port", "0"}, 1, "bad port"},
        {{"-c", configPath, "--port", "65536"}, 1, "bad port"},
        {{"-c", configPath, "--port", "abc"}, 1, "bad port"},
        {{"--init-db", "--migrate-db", "-c", "missing.json"}, 1, "choose only one database maintenance mode"},
        {{"--crypto-healthcheck", "--crypto-readiness"}, 1, "choose only one database maintenance mode"},
        {{"--prechecked-database-proof", "proof.json"}, 1, "prechecked database proof is only valid with --migrate-db"},
        {{"-c", configPath, "--crypto-healthcheck"}, 1, "crypto probe requires crypto.enabled=true"},
        {{"-c", configPath, "--crypto-readiness"}, 1, "crypto probe requires crypto.enabled=true"},
        {{"--office-preview-worker", "-c", "missing.json"}, 64,
         "office preview worker cannot load server configuration or maintenance modes"},
        {{"--office-preview-worker", "--migrate-db"}, 64,
         "office preview worker cannot load server configuration or maintenance modes"},
    };
    // Taken after all the variant configurations are written, so the later comparison shows only
    // what the runs themselves add. A configuration written below this line would look like a file
    // left by the server.
    const QStringList filesBefore = filesUnder(workDir);
    for (const Case& c : cases) {
        const ProcessResult r = proc.run(c.args);
        const std::string label = c.args.join(' ').toStdString();
        // Fatal, because the exit code and the output of a run that did not end say nothing about
        // the refusal.
        ASSERT_TRUE(r.finished) << label;
        EXPECT_FALSE(r.crashed) << label;
        EXPECT_EQ(r.exitCode, c.exitCode) << label << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount(c.message), 1) << label << "\n" << describe(r);
        // Guards against a second configuration message beside the expected one. A row expecting
        // "config err bad_listen_port" must show the prefix once; a row expecting "bad port" must
        // not show it at all.
        EXPECT_EQ(r.stderrCount("config err"), c.message.startsWith("config err") ? 1 : 0) << label;
        EXPECT_EQ(r.lastStdoutLine(), QByteArray("_isatty")) << label << ": nothing but the logger's note";
    }
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
    // The whole data root must stay empty, which also rules out database side files and a master
    // key, not just the database itself.
    EXPECT_EQ(filesUnder(proc.dataRoot()), QStringList());
    EXPECT_EQ(filesUnder(workDir), filesBefore);
    EXPECT_EQ(filesUnder(proc.logDir()), QStringList{"zulvas-drogon.log"});
}

TEST_F(StartupCommandLine, WorkerModeIgnoresServerOptionsAndPassesOnTheWorkersCode)
{
    // The arguments include --port abc and a proof without --migrate-db, both of which the server
    // road refuses with code 1. Code 64 and the worker's own message show that neither check was
    // reached.
    const ProcessResult r = proc.run({"--office-preview-worker", "--office-preview-spool", "spool",
                                      "--office-preview-executable", "soffice", "--host", "0.0.0.0", "--port", "abc",
                                      "--prechecked-database-proof", "proof.json"});
    EXPECT_EQ(r.exitCode, 64) << describe(r);
    EXPECT_EQ(r.stderrCount("office preview worker failed: preview_worker_configuration_invalid"), 1) << describe(r);
    EXPECT_EQ(r.stderrCount("bad port"), 0);
    EXPECT_EQ(r.stderrCount("prechecked database proof"), 0);
}

TEST_F(StartupCommandLine, SanitiserReadsNoConfiguration)
{
    const ProcessResult r = proc.run({"--sanitize-schema80-object-storage-rollback", "snap.db", "-c", "missing.json"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    // The counted text ends with a space and leaves the reason after it open, so only the failing
    // step is pinned, not its cause.
    EXPECT_EQ(r.stderrCount("sanitize schema 80 rollback err "), 1) << describe(r);
    EXPECT_EQ(r.stderrCount("config err"), 0);
    // Opening a SQLite file for writing normally creates it, so a mistyped snapshot name could
    // leave an empty database behind. The relative name resolves in the work folder.
    EXPECT_FALSE(QFileInfo::exists(QDir(proc.workDir()).filePath(QStringLiteral("snap.db"))));
}

// The server road with the credential variables of the key service set: the runner serves on the
// command line's port and ends with 0 on SIGTERM, and while it runs the secret is gone from the
// process's environment as the kernel shows it, while other variables stay.
TEST_F(StartupCommandLine, ServerRunsUntilSigtermWithCredentialVariablesScrubbed)
{
    QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
    // The name is padded with spaces while the variable set below has none, so the secret can only
    // be scrubbed if the configured name is trimmed first. Crypto itself stays off in this
    // configuration, and the scrubbing is still expected.
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.xqm.pinEnv"), QStringLiteral(" ZVT_XQM_PIN "));
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.xqm.authCodeEnv"), QStringLiteral("ZVT_XQM_AUTH"));
    zulvas_test::writeConfigJson(configPath, config);
    // The variables must be in place before the first run, since a child process receives its
    // environment when it starts.
    proc.environment().insert(QStringLiteral("ZVT_XQM_PIN"), QStringLiteral("pin-secret-4d1c0e"));
    proc.environment().insert(QStringLiteral("ZVT_XQM_AUTH"), QStringLiteral("auth-secret-93ab7f"));
    proc.environment().insert(QStringLiteral("ZVT_UNRELATED"), QStringLiteral("kept-value-5e2a"));

    // The server road refuses a missing database with db_not_initialized, so the database has to
    // be made first.
    const ProcessResult init = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(init.exitCode, 0) << describe(init);

    ASSERT_TRUE(proc.start({"-c", configPath, "--port", QString::number(proc.port())}));
    // The stop() in the message runs only if the wait fails. On success the server keeps running,
    // which the read of its environment below depends on.
    ASSERT_TRUE(proc.waitForListening()) << describe(proc.stop());
    // On Linux this file shows the memory that held the environment at process start. Removing a
    // variable with unsetenv alone leaves its bytes there, so the secret has to be overwritten in
    // place to disappear from it.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(proc.processId()));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    const QByteArray seen = environ.readAll();
    EXPECT_FALSE(seen.contains("pin-secret-4d1c0e"));
    EXPECT_FALSE(seen.contains("auth-secret-93ab7f"));
    // Also proves that the read returned something: an empty result would satisfy both checks
    // above.
    EXPECT_TRUE(seen.contains("ZVT_UNRELATED=kept-value-5e2a"));

    const ProcessResult r = proc.stop();
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.crashed) << describe(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // The spaces around the word match the form "<step> err <reason>" that the start-up messages
    // use, without also matching words such as "stderr". Zero means that neither the run nor the
    // shutdown reported a failure.
    EXPECT_EQ(r.stderrCount(" err "), 0) << describe(r);
}

// A port taken by another process between its pick and the server's bind: the harness starts the server again on
// another port instead of failing the test.
TEST_F(StartupCommandLine, APortTakenBeforeTheBindIsReplaced)
{
    ASSERT_EQ(proc.run({"-c", configPath, "--init-db"}).exitCode, 0);
    QTcpServer squatter;
    // Kept as a copy because proc.port() is expected to give a different number once the server
    // has moved.
    const quint16 taken = proc.port();
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, taken));

    ASSERT_TRUE(proc.start({"-c", configPath, "--host", "127.0.0.1", "--port", QString::number(taken)}));
    ASSERT_TRUE(proc.waitForListening()) << describe(proc.stop());
    EXPECT_NE(proc.port(), taken);
    // Shows that the port was still occupied at the end, so the server really had to use another
    // one.
    EXPECT_TRUE(squatter.isListening());
    const ProcessResult r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

// --init-db through the real binary: a second run and a server start change nothing (the whole
// .dump, AUTOINCREMENT counters included), and its refusals leave the database as they found it.
class StartupDatabase : public StartupCommandLine {
protected:
    void SetUp() override
    {
        // The base comes first because proc and configPath are needed below. The file it wrote is
        // then replaced by one with a bootstrap section, whose administrator is the single
        // app_user row the tests count.
        StartupCommandLine::SetUp();
        sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        ASSERT_FALSE(sqlite.isEmpty()) << "sqlite3 is installed by scripts/install-deps.sh";
        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.enabled"), true);
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.corpId"), QStringLiteral("corp-test"));
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.username"), QStringLiteral("admin"));
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.password"), QStringLiteral("Init-Test-Pass-1"));
        ASSERT_FALSE(zulvas_test::writeConfigJson(configPath, config).isEmpty());
    }

    // The sqlite3 shell on the database: its output, or a marked failure.
    QByteArray shell(const QString& command)
    {
        QProcess p;
        // The command is passed as an argument of its own, without a command shell in between, so
        // its quotes and semicolons need no escaping. With -bail, sqlite3 stops at the first
        // failing statement instead of going on with the rest.
        p.start(sqlite, {QStringLiteral("-bail"), dbPath(), command});
        // The order matters: waitForFinished is also false when the program could not start or
        // took over 60 seconds, and the exit code has a meaning only after a normal exit. The
        // marked text matches no result the tests expect, so a failure shows up with its reason in
        // the comparison.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return "sqlite3 failed: " + p.readAllStandardError();
        return p.readAllStandardOutput();
    }
    QByteArray dump() { return shell(QStringLiteral(".dump")); }
    // The dump without the records the maintenance pass keeps of its own work (its first pass starts a moment
    // after the server, and on a slow machine a short-lived server reaches its retention and cleanup steps) and
    // without the row the server keeps of itself as an instance.
    QByteArray dumpWithoutMaintenanceRecords()
    {
        static const QList<QByteArray> tables{
            "audit_retention_run",      "audit_retention_cursor",        "maintenance_scan_cursor",
            "maintenance_cleanup_plan", "maintenance_cleanup_plan_item", "maintenance_cleanup_item",
            "maintenance_cleanup_run",  "storage_inventory_scan",        "storage_inventory_entry",
            "server_instance"};
        // Works on the lines of the dump and drops only rows. The CREATE TABLE statements of the
        // listed tables stay, so a change to their structure still shows.
        QList<QByteArray> kept;
        for (const QByteArray& line : dump().split('\n')) {
            bool own = false;
            // The text after the table name keeps the match exact: without " VALUES(",
            // maintenance_cleanup_plan would also match the rows of maintenance_cleanup_plan_item.
            // The second pattern drops the table's AUTOINCREMENT counter, which moves with its
            // rows, and its closing quote serves the same purpose.
            for (const QByteArray& table : tables)
                own = own || line.startsWith("INSERT INTO " + table + " VALUES(") ||
                      line.startsWith("INSERT INTO sqlite_sequence VALUES('" + table + "',");
            if (!own)
                kept << line;
        }
        // Joining with the character used for splitting gives back the identical bytes when
        // nothing was dropped, so the result can be compared with a plain dump().
        return kept.join('\n');
    }

    // Changes only the recorded number; the tables keep their current structure. The function
    // returns void because ASSERT_EQ leaves through a plain return.
    void setVersion(int version)
    {
        // Neither statement prints anything, so empty output means success, and the marked failure
        // text of shell() would differ from it.
        ASSERT_EQ(shell(QStringLiteral("DELETE FROM schema_version; "
                                       "INSERT INTO schema_version(version, applied_at) VALUES(%1, 1);")
                            .arg(version)),
                  QByteArray());
    }

    QString sqlite;
};

TEST_F(StartupDatabase, InitTwiceChangesNothing)
{
    const ProcessResult first = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    EXPECT_EQ(first.lastStdoutLine(), QByteArray("_isatty"));
    // One line per statement: a single version row at 87, one user, then the two settings. Journal
    // mode wal and auto_vacuum are stored in the database file, which is why a separate sqlite3
    // process can see what --init-db chose.
    EXPECT_EQ(shell(QStringLiteral("SELECT COUNT(*), MAX(version) FROM schema_version; "
                                   "SELECT COUNT(*) FROM app_user; PRAGMA journal_mode; PRAGMA auto_vacuum;")),
              QByteArray("1|87\n1\nwal\n2\n"));
    const QByteArray before = dump();
    // If sqlite3 failed, both dumps could hold the same error text and compare equal. Requiring a
    // CREATE TABLE statement makes sure that real contents are compared.
    ASSERT_TRUE(before.contains("CREATE TABLE")) << before.left(200).constData();

    const ProcessResult second = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(second.exitCode, 0) << describe(second);
    EXPECT_EQ(dump(), before);

    // Nor does a server start, whose checks and runtime pass run the same seeders.
    ASSERT_TRUE(proc.start({"-c", configPath, "--port", QString::number(proc.port())}));
    ASSERT_TRUE(proc.waitForListening()) << describe(proc.stop());
    // The server is stopped before the next dump so that it cannot write any more while the
    // contents are compared.
    const ProcessResult served = proc.stop();
    EXPECT_EQ(served.exitCode, 0) << describe(served);
    // The filtered dump is compared with the unfiltered one from before, which works only while
    // --init-db leaves no rows or counters in the filtered tables. A seeder that fills one of them
    // would make this fail.
    EXPECT_EQ(dumpWithoutMaintenanceRecords(), before);

    // The bootstrap password is hashed, never shown.
    QFile log(QDir(proc.logDir()).filePath(QStringLiteral("zulvas-drogon.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Covers the output of both --init-db runs, the log including the server's run, and the dump
    // itself, so the password must not stand in clear text in any table either.
    for (const QByteArray& text : {first.out + first.err, second.out + second.err, log.readAll(), before})
        EXPECT_FALSE(text.contains("Init-Test-Pass-1"));
}

TEST_F(StartupDatabase, InitRefusalsLeaveTheDatabaseAsTheyFoundIt)
{
    // A bad bootstrap section: the new file exists but holds no table.
    QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.enabled"), true);
    // Bootstrap is enabled with a user name only; the corpId and the password of the good
    // configuration are not set.
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.username"), QStringLiteral("admin"));
    const QString badBootstrap =
        zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("bad-bootstrap.json")), config);
    ProcessResult r = proc.run({"-c", badBootstrap, "--init-db"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("init db err bad_bootstrap_config"), 1) << describe(r);
    EXPECT_EQ(r.stderrCount(" err "), 1) << describe(r);
    // Must come before the query: sqlite3 opens a missing file as an empty database and would
    // count 0 tables there too.
    ASSERT_TRUE(QFileInfo::exists(dbPath()));
    EXPECT_EQ(shell(QStringLiteral("SELECT COUNT(*) FROM sqlite_master;")), QByteArray("0\n"));

    // The same file completes with a good configuration.
    r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);

    // A database at an older version is never stamped as current.
    for (int version : {1, 84}) {
        setVersion(version);
        // Taken after setVersion, which changes the database itself, so that only writes of the
        // following run can make a difference.
        const QByteArray before = dump();
        r = proc.run({"-c", configPath, "--init-db"});
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        // The message ends with the version found, for example init_db_requires_migration:84 in
        // the second round.
        EXPECT_EQ(r.stderrCount("init db err init_db_requires_migration:" + QByteArray::number(version)), 1)
            << describe(r);
        EXPECT_EQ(dump(), before) << version;
    }
}

// The server road refuses a database of the wrong version, and so does --migrate-db for a version it
// cannot migrate; none of them writes to the database, and a missing database is not created.
TEST_F(StartupDatabase, ServerRoadAndMigrationRefuseWithoutWriting)
{
    const QString port = QString::number(proc.port());
    // The database does not exist yet at this point, so this must stay ahead of the --init-db run
    // below.
    ProcessResult r = proc.run({"-c", configPath, "--port", port});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("db version err db_not_initialized"), 1) << describe(r);
    EXPECT_EQ(filesUnder(proc.dataRoot()), QStringList()) << "no database file, no WAL, no upload folder";

    r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);

    struct Case {
        int version;
        QStringList extraArgs;
        QByteArray message;
    };
    // The current version is 87, so 86 and 88 are its direct neighbours and pin both edges of the
    // check. Version 88 is tried a second time with --migrate-db, which must refuse it with its
    // own message.
    const std::vector<Case> cases = {
        {86, {"--port", port}, "db version err schema_too_old"},
        {88, {"--port", port}, "db version err schema_too_new"},
        {88, {"--migrate-db"}, "migrate db err schema_migration_unsupported_reinitialize_required"},
    };
    for (const Case& c : cases) {
        setVersion(c.version);
        // Rows the start-up passes would add back if they ran.
        ASSERT_EQ(shell(QStringLiteral("DELETE FROM audit_alert_policy; DELETE FROM tenant_module_capability;")),
                  QByteArray());
        // Taken after the version change and the deletions. If a start-up pass put the deleted
        // rows back before the refusal, the dump afterwards would differ.
        const QByteArray before = dump();
        r = proc.run(QStringList{"-c", configPath} + c.extraArgs);
        const std::string label = c.message.toStdString();
        EXPECT_EQ(r.exitCode, 1) << label << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount(c.message), 1) << label << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount(" err "), 1) << label << "\n" << describe(r);
        EXPECT_EQ(dump(), before) << label;
    }

    // A seeder of the runtime pass fails: the server does not start and the pass's rows are rolled
    // back (the module rows deleted above stay missing).
    setVersion(87);
    QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.enabled"), true);
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.corpId"), QStringLiteral("corp-test"));
    // The database already has the user admin from the earlier --init-db. A bootstrap name that
    // matches no existing user makes the seeder fail instead of adding a second administrator.
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.username"), QStringLiteral("someone-else"));
    zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.password"), QStringLiteral("Other-Pass-1"));
    const QString otherAdmin =
        zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("other-admin.json")), config);
    r = proc.run({"-c", otherAdmin, "--port", port});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("db runtime state err bootstrap_target_admin_missing_with_existing_users"), 1)
        << describe(r);
    // The 0 relies on the DELETE in the last round of the loop: the module rows must not have been
    // restored. The 1 is the original administrator, so no other user was added.
    EXPECT_EQ(shell(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability; SELECT COUNT(*) FROM app_user;")),
              QByteArray("0\n1\n"));
}

TEST_F(StartupCommandLine, CryptoProbesPrintOneReportAsTheLastLine)
{
    QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
    // An absolute path, since a relative one is refused. The test does not create the keys folder
    // or the key.
    const QString masterKey = QDir(proc.dataRoot()).filePath(QStringLiteral("keys/master.key"));
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.masterKeyPath"), masterKey);
    const QString path = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("crypto.json")), config);

    // The order gives two situations: the first probe finds no master key, the second one meets
    // the key left by the first.
    for (const char* probe : {"--crypto-healthcheck", "--crypto-readiness"}) {
        const ProcessResult r = proc.run({"-c", path, QString::fromLatin1(probe)});
        EXPECT_EQ(r.exitCode, 0) << probe << "\n" << describe(r);
        // A last line that is not JSON parses to an empty object, so the field count below fails
        // with 0 instead of the test crashing.
        const QJsonObject report = QJsonDocument::fromJson(r.lastStdoutLine()).object();
        // The exact number of fields is pinned, so a field added to the report or removed from it
        // must be matched here.
        EXPECT_EQ(report.size(), 13) << probe << "\n" << describe(r);
        EXPECT_EQ(report.value(QStringLiteral("status")).toString(), QStringLiteral("pass")) << probe;
        EXPECT_EQ(report.value(QStringLiteral("roundTrip")).toBool(), true) << probe;
        EXPECT_TRUE(r.out.endsWith("}\n")) << probe;
    }
    EXPECT_TRUE(QFileInfo::exists(masterKey)) << "the first probe creates the local master key";

    // A TEE library that cannot be loaded: the reason code is logged, never the library path.
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.bulkProvider"), QStringLiteral("yvok"));
    // The folder name serves as a marker: the loop below searches standard error for it to see
    // whether the path leaked.
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.libPath"), QStringLiteral("/nonexistent/secret-dir/libtee.so"));
    zulvas_test::writeConfigJson(path, config);
    struct Case {
        const char* probe;
        QByteArray message;
    };
    for (const Case& c : {Case{"--crypto-healthcheck", "crypto bulk provider healthcheck failed: "},
                          Case{"--crypto-readiness", "crypto readiness failed: "}}) {
        const ProcessResult r = proc.run({"-c", path, QString::fromLatin1(c.probe)});
        EXPECT_EQ(r.exitCode, 1) << c.probe << "\n" << describe(r);
        // Only the text up to the reason code is compared, so the code itself may change without
        // breaking this test.
        EXPECT_EQ(r.stderrCount(c.message), 1) << c.probe << "\n" << describe(r);
        EXPECT_FALSE(r.err.contains("secret-dir")) << c.probe << "\n" << describe(r);
        EXPECT_EQ(r.lastStdoutLine(), QByteArray("_isatty")) << c.probe;
    }
}

// The configuration the README's run command generates: per folder fresh secrets, 0600 in a 0700
// folder, printed once, kept on later runs; and the real binary initialises a database from it.
TEST(LocalConfiguration, FreshSecretsPerFolderStoredPrivatelyAndUsable)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString script = QStringLiteral(ZULVAS_SOURCE_DIR "/scripts/local-config.sh");
    // Runs the script through bash on a folder the test has not created, and collects the result
    // in the form describe() prints.
    const auto generate = [&script](const QString& folder) {
        QProcess p;
        p.start(QStringLiteral("bash"), {script, folder});
        ProcessResult r;
        r.finished = p.waitForFinished(60000);
        r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    };
    // A file that is missing or does not parse gives an empty object. The lookups below then yield
    // empty strings, which fail the length checks.
    const auto readConfig = [](const QString& folder) {
        QFile f(folder + QStringLiteral("/zulvas.json"));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    };

    const QString varA = root.filePath(QStringLiteral("var-a"));
    const QString varB = root.filePath(QStringLiteral("var-b"));
    const ProcessResult a = generate(varA);
    // Fatal, because the checks below read the file this run was to write.
    ASSERT_EQ(a.exitCode, 0) << describe(a);
    ASSERT_EQ(generate(varB).exitCode, 0);

    const QJsonObject configA = readConfig(varA);
    const QJsonObject configB = readConfig(varB);
    const QString password = configA.value(QStringLiteral("bootstrap")).toObject().value(QStringLiteral("password")).toString();
    EXPECT_GE(password.size(), 16);
    EXPECT_EQ(a.out.count(password.toUtf8()), 1) << "printed once";
    for (const char* key : {"sessionPepper", "passwordPepper"}) {
        const QString pa = configA.value(QStringLiteral("auth")).toObject().value(QLatin1String(key)).toString();
        // The same key from the second folder; comparing the two shows that the value is not a
        // constant in the script.
        const QString pb = configB.value(QStringLiteral("auth")).toObject().value(QLatin1String(key)).toString();
        EXPECT_EQ(pa.size(), 64) << key;
        EXPECT_NE(pa, pb) << key << " is drawn per folder";
    }
    EXPECT_NE(password, configB.value(QStringLiteral("bootstrap")).toObject().value(QStringLiteral("password")).toString());
    // The stored path must be absolute, as the server refuses a relative dbPath.
    EXPECT_EQ(configA.value(QStringLiteral("dbPath")).toString(), varA + QStringLiteral("/zulvas.db"));
    // Storage admission is on, with stop lines a small disk can hold, so that what cannot be written is refused.
    const QJsonObject storage = configA.value(QStringLiteral("storage")).toObject();
    // Compared as a JSON value, so a missing key or the string "true" does not pass for the
    // boolean.
    EXPECT_EQ(storage.value(QStringLiteral("admissionEnabled")), QJsonValue(true));
    // The expected values are 67108864, 33554432 and 16777216 bytes. A missing key would be read
    // as 0 and fail.
    EXPECT_EQ(storage.value(QStringLiteral("dataStopLineBytes")).toInteger(), 64 * 1024 * 1024);
    EXPECT_EQ(storage.value(QStringLiteral("systemStopLineBytes")).toInteger(), 32 * 1024 * 1024);
    EXPECT_EQ(storage.value(QStringLiteral("recoveryHysteresisBytes")).toInteger(), 16 * 1024 * 1024);
    // Qt reports the rights of the owner and those of the current user separately. For a 0600 file
    // owned by the user running the test both pairs are set, and the exact comparison fails on any
    // further bit.
    EXPECT_EQ(QFileInfo(varA + QStringLiteral("/zulvas.json")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(varA).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup |
                                               QFileDevice::ExeOther | QFileDevice::ExeGroup),
              QFileDevice::Permissions());

    // A later run keeps the file and shows nothing.
    const ProcessResult again = generate(varA);
    // This run goes through the same folder as the first, so the empty output below also means
    // that the password is not printed again.
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, QByteArray());
    EXPECT_EQ(readConfig(varA), configA);

    QProcess binary;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the system environment, because setProcessEnvironment replaces everything
    // the child would otherwise inherit. The folder lies under the temporary root, which is
    // removed at the end of the test.
    env.insert(QStringLiteral("ZULVA_LOG_DIR"), varA + QStringLiteral("/log"));
    binary.setProcessEnvironment(env);
    binary.start(QStringLiteral(ZULVAS_BINARY), {QStringLiteral("-c"), varA + QStringLiteral("/zulvas.json"),
                                                 QStringLiteral("--init-db")});
    // The exit code is valid only once the process has ended, so the wait comes first.
    ASSERT_TRUE(binary.waitForFinished(60000));
    EXPECT_EQ(binary.exitCode(), 0) << binary.readAllStandardError().constData();
    EXPECT_TRUE(QFileInfo::exists(varA + QStringLiteral("/zulvas.db")));
}

}  // namespace

}  // namespace startup_test
