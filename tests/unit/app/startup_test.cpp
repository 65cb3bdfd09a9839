// Start-up in process, with every outside call replaced: the order of the checks, the exit codes,
// the messages and what each mode is handed.
#include "app/vyrn_drogon_main.h"

#include "core/vyrn_config.h"
#include "support/temp_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Runs vyrnDrogonMain in process with replaced hooks and checks what it returns, logs and calls.
// StartupTest::run turns an argument list into argv, and each fake hook adds its name to events,
// so one list comparison shows both the order of the calls and the point where start-up stopped.
// StartupMessages catches the Qt log output of a run; its list is static because a Qt message
// handler is a plain function without an object. Events and messages start empty in each run,
// while recorded values and failure switches stay set. The last two tests use neither fixture nor
// hooks.
class StartupMessages {
public:
    // The list is cleared before the handler goes in, so nothing logged earlier is counted. The
    // handler replaced here is kept for the destructor, so captures must end in the reverse order
    // of their start.
    StartupMessages()
    {
        lines().clear();
        previous_ = qInstallMessageHandler(&StartupMessages::handler);
    }
    ~StartupMessages() { qInstallMessageHandler(previous_); }
    static QStringList& lines()
    {
        static QStringList list;
        return list;
    }
    static QStringList critical() { return withPrefix(QStringLiteral("C ")); }
    static QStringList info() { return withPrefix(QStringLiteral("I ")); }
    static QStringList warning() { return withPrefix(QStringLiteral("W ")); }
    static int criticalStartingWith(const QString& prefix)
    {
        int n = 0;
        for (const QString& l : critical())
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    // Takes the two-character tag off again: "C no config file" comes back as "no config file", so
    // tests compare with the plain text.
    static QStringList withPrefix(const QString& prefix)
    {
        QStringList out;
        for (const QString& l : lines()) {
            if (l.startsWith(prefix))
                out << l.mid(2);
        }
        return out;
    }
    // A message that is not critical, info or warning is kept under "- ", which none of the
    // accessors asks for, so debug output cannot disturb an exact comparison.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        const char* tag = type == QtCriticalMsg ? "C " : type == QtInfoMsg ? "I " : type == QtWarningMsg ? "W " : "- ";
        lines() << QString::fromLatin1(tag) + text;
    }
    QtMessageHandler previous_;
};

// The lambdas in hooks and each FakeDb point back to the fixture and may be used only while it
// lives. With the defaults every step succeeds; a test changes the value it needs, such as tlsOk
// or failingDbStep, and then calls run.
class StartupTest : public ::testing::Test {
protected:
    // A database handle that reports each call into the fixture's event list.
    class FakeDb final : public VyrnStartupDb {
    public:
        explicit FakeDb(StartupTest* t) : t_(t) {}
        // Destruction counts as an event: db.closed in the list proves that the handle was
        // released before start-up returned, on the failure paths as well.
        ~FakeDb() override { t_->events << QStringLiteral("db.closed"); }
        bool initFreshSchema(QString* err) override { return t_->dbStep(QStringLiteral("db.init"), err); }
        bool migrate(const QString& proofPath, QString* err) override
        {
            t_->proofPath = proofPath;
            return t_->dbStep(QStringLiteral("db.migrate"), err);
        }
        // The two counts differ so that a mix-up shows: 5 records and 2 tenants must be logged as
        // tenants=2 records=5.
        bool sanitizeSchema80Rollback(qint64* records, qint64* tenants, QString* err) override
        {
            *records = 5;
            *tenants = 2;
            return t_->dbStep(QStringLiteral("db.sanitize"), err);
        }
        bool checkSchemaCurrent(QString* err) override { return t_->dbStep(QStringLiteral("db.version"), err); }
        bool ensureRuntimeState(QString* err) override { return t_->dbStep(QStringLiteral("db.runtime"), err); }
        bool releaseEarlierProcessClaims(QString* err) override { return t_->dbStep(QStringLiteral("db.claims"), err); }

    private:
        StartupTest* t_;
    };

    // Leaves the configuration as an object in memory, so that a test can change it before
    // writeConfig puts it on disk.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        hooks.installLogger = [this] { events << QStringLiteral("logger"); };
        hooks.officePreviewWorker = [this](const QString& spool, const QString& exe, bool once, QString* err) {
            events << QStringLiteral("worker");
            workerSpool = spool;
            workerExe = exe;
            workerOnce = once;
            *err = workerErr;
            return workerRc;
        };
        // Each opening hands over a new handle, which start-up then owns. The configuration is
        // copied, so a test can look at it after the run.
        hooks.openDb = [this](const VyrnConfig& config) -> std::unique_ptr<VyrnStartupDb> {
            events << QStringLiteral("db.open");
            dbConfig = config;
            return std::make_unique<FakeDb>(this);
        };
        hooks.configureNodeTlsBackend = [this](const VyrnConfig& config) {
            events << QStringLiteral("tls");
            tlsConfigNode = config.nodeId;
            // Called while the check is in progress, which lets a test look at process state, such
            // as the environment, at exactly this point.
            if (onTls)
                onTls();
            return tlsOk;
        };
        hooks.cryptoProbe = [this](const VyrnConfig&, VyrnCryptoProbeKind kind) {
            events << QStringLiteral("probe");
            probeKind = kind;
            if (onProbe)
                onProbe();
            return probeRc;
        };
        hooks.runServer = [this](const VyrnConfig&, const QString& host, quint16 port) {
            events << QStringLiteral("server");
            serverHost = host;
            serverPort = port;
            return serverRc;
        };
        config = zulvas_test::minimalValidConfig(dir.filePath(QStringLiteral("data")));
    }

    // Every fake database step passes through here. The name is recorded before the failure is
    // decided, so the list includes the step that failed. The colon in the error text shows that
    // the text reaches the log uncut.
    bool dbStep(const QString& name, QString* err)
    {
        events << name;
        if (failingDbStep == name) {
            *err = QStringLiteral("boom:detail");
            return false;
        }
        return true;
    }

    // Call it after the last change to config, since later changes do not reach the file. The
    // result is the path to pass with -c.
    QString writeConfig()
    {
        return zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("config.json")), config);
    }

    // Takes the arguments without the program name. Values recorded by the hooks are not reset
    // here: proofPath or probeKind from an earlier run stays until a hook overwrites it.
    int run(const QStringList& args)
    {
        events.clear();
        // emplace destroys the old capture before it builds the new one, so the outer handler is
        // put back first. Otherwise previous_ would hold the test's own handler and the outer one
        // would be lost.
        capture.emplace();
        std::vector<QByteArray> storage{QByteArrayLiteral("zulvas-drogon")};
        for (const QString& a : args)
            storage.push_back(a.toLocal8Bit());
        // The pointers are taken once storage is complete, because a growing vector moves its
        // elements. data() gives each argument a writable buffer, which storage keeps alive during
        // the call.
        std::vector<char*> argv;
        for (QByteArray& s : storage)
            argv.push_back(s.data());
        // As for a real main, argv ends with a null pointer that argc leaves out: one option with
        // one value gives argc 3 and four entries.
        argv.push_back(nullptr);
        return vyrnDrogonMain(int(storage.size()), argv.data(), hooks);
    }

    // An absolute argument comes back unchanged, and a relative one keeps any ".." in it, since
    // QDir does not clean the path here.
    static QString cwdPath(const QString& relative) { return QDir::current().absoluteFilePath(relative); }

    QTemporaryDir dir;
    QJsonObject config;
    VyrnStartupHooks hooks;
    std::optional<StartupMessages> capture;
    QStringList events;

    int workerRc = 0;
    QString workerErr;
    bool tlsOk = true;
    // Name of the step to fail, spelled as in events; empty lets all of them succeed. It stays in
    // force over several runs until a test changes it.
    QString failingDbStep;
    int probeRc = 0;
    int serverRc = 0;
    std::function<void()> onTls;
    std::function<void()> onProbe;

    QString workerSpool, workerExe;
    bool workerOnce = false;
    VyrnConfig dbConfig;
    // Starts with a text no run passes, so an empty path handed to migrate can be told from a
    // migrate that was not called.
    QString proofPath = QStringLiteral("unset");
    QString tlsConfigNode;
    std::optional<VyrnCryptoProbeKind> probeKind;
    QString serverHost;
    quint16 serverPort = 0;
};

// Covers an unknown option and two options that lack their value.
TEST_F(StartupTest, ParseErrorsExitOneAfterTheLoggerIsInstalled)
{
    for (const QStringList& args : {QStringList{"--no-such-option"}, QStringList{"--port"}, QStringList{"-c"}}) {
        EXPECT_EQ(run(args), 1) << args.join(' ').toStdString();
        EXPECT_EQ(events, QStringList{"logger"});
    }
}

// The exit code is the worker's own in each case. Code 75 ends without an error line while 70 is
// logged, so a worker that is already running is not reported as a failure.
TEST_F(StartupTest, WorkerModeRunsFirstWithoutConfiguration)
{
    struct Case {
        int workerRc;
        const char* workerErr;
        QStringList failedMessages;
    };
    const std::vector<Case> cases = {
        {0, "", {}},
        {75, "preview_worker_already_running", {}},
        {70, "preview_worker_supervisor_unavailable",
         {QStringLiteral("office preview worker failed: preview_worker_supervisor_unavailable")}},
    };
    for (const Case& c : cases) {
        workerRc = c.workerRc;
        workerErr = QString::fromLatin1(c.workerErr);
        // Host, port and the proof are not looked at in this mode, not even a port that is no number.
        const int rc = run({"--office-preview-worker", "--office-preview-spool", "spool/dir",
                            "--office-preview-executable", "/opt/lo/program/soffice", "--office-preview-once",
                            "--host", "0.0.0.0", "--port", "abc", "--prechecked-database-proof", "proof.json"});
        EXPECT_EQ(rc, c.workerRc);
        EXPECT_EQ(events, (QStringList{"logger", "worker"}));
        // The relative spool path arrives absolute, while the executable, absolute already, is
        // passed on as given.
        EXPECT_EQ(workerSpool, cwdPath(QStringLiteral("spool/dir")));
        EXPECT_EQ(workerExe, QStringLiteral("/opt/lo/program/soffice"));
        EXPECT_TRUE(workerOnce);
        EXPECT_EQ(StartupMessages::critical(), c.failedMessages) << c.workerRc;
    }
    // The loop left workerOnce true and a spool path set, so these checks hold only if the hook is
    // called again with the new values.
    run({"--office-preview-worker"});
    EXPECT_FALSE(workerOnce);
    EXPECT_TRUE(workerSpool.isEmpty()) << "an absent path stays empty for the worker to refuse";
}

// An option is refused for being present, whatever its value: --config with an empty value still
// ends in 64.
TEST_F(StartupTest, WorkerMixedWithConfigurationOrModeExits64)
{
    // The file is valid, so the refusal cannot come from a configuration that fails to load.
    const QString cfg = writeConfig();
    for (const QStringList& extra :
         {QStringList{"-c", cfg}, QStringList{"--config", ""}, QStringList{"--init-db"}, QStringList{"--migrate-db"},
          QStringList{"--sanitize-schema80-object-storage-rollback", "snap.db"}, QStringList{"--crypto-healthcheck"},
          QStringList{"--crypto-readiness"}}) {
        EXPECT_EQ(run(QStringList{"--office-preview-worker"} + extra), 64) << extra.join(' ').toStdString();
        EXPECT_EQ(events, QStringList{"logger"}) << "neither the worker nor the configuration is touched";
        EXPECT_EQ(StartupMessages::critical(),
                  QStringList{"office preview worker cannot load server configuration or maintenance modes"});
    }
}

// The combinations pin the order: a proof with both --init-db and --migrate-db gives the mode
// conflict, not the complaint about the proof. Cases naming missing.json show that no file was
// read, as its load error would appear instead.
TEST_F(StartupTest, ModeChecksComeBeforeConfigurationAndInOrder)
{
    const QString choose = QStringLiteral("choose only one database maintenance mode");
    const QString proofOnly = QStringLiteral("prechecked database proof is only valid with --migrate-db");
    struct Case {
        QStringList args;
        QString message;
    };
    const std::vector<Case> cases = {
        {{"--init-db", "--migrate-db"}, choose},
        {{"--crypto-healthcheck", "--crypto-readiness", "-c", "missing.json"}, choose},
        {{"--sanitize-schema80-object-storage-rollback", "snap.db", "--init-db"}, choose},
        {{"--prechecked-database-proof", "p.json", "--init-db", "--migrate-db"}, choose},
        {{"--prechecked-database-proof", "p.json"}, proofOnly},
        {{"--prechecked-database-proof", "p.json", "--init-db", "-c", "missing.json"}, proofOnly},
        {{"--prechecked-database-proof", "p.json", "--sanitize-schema80-object-storage-rollback", "snap.db"},
         proofOnly},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(events, QStringList{"logger"}) << c.args.join(' ').toStdString();
        // The whole list is compared, so a second complaint logged after the first would fail the
        // test.
        EXPECT_EQ(StartupMessages::critical(), QStringList{c.message}) << c.args.join(' ').toStdString();
    }
}

// The missing file given with -c does not matter and the result is still 0. The list has no tls
// event either: this mode goes from the logger straight to the database.
TEST_F(StartupTest, SanitiserRunsOnDefaultsAndReadsNoConfiguration)
{
    EXPECT_EQ(run({"--sanitize-schema80-object-storage-rollback", "rollback/snap.db", "-c", "missing.json"}), 0);
    EXPECT_EQ(events, (QStringList{"logger", "db.open", "db.sanitize", "db.closed"}));
    EXPECT_EQ(dbConfig.dbPath, cwdPath(QStringLiteral("rollback/snap.db")));
    EXPECT_EQ(dbConfig.nodeId, QStringLiteral("rollback-snapshot"));
    EXPECT_TRUE(dbConfig.configPath.isEmpty());
    EXPECT_TRUE(dbConfig.tenant.mode.isEmpty()) << "the default-constructed value, not the loader's defaults";
    EXPECT_TRUE(dbConfig.listen.host.isEmpty());
    EXPECT_TRUE(StartupMessages::critical().isEmpty());
    EXPECT_TRUE(StartupMessages::info().contains(
        QStringLiteral("schema 80 rollback object-storage configuration sanitized: tenants=2 records=5")));

    failingDbStep = QStringLiteral("db.sanitize");
    EXPECT_EQ(run({"--sanitize-schema80-object-storage-rollback", "/abs/snap.db"}), 1);
    EXPECT_EQ(dbConfig.dbPath, QStringLiteral("/abs/snap.db"));
    EXPECT_EQ(StartupMessages::critical(), QStringList{"sanitize schema 80 rollback err boom:detail"});
}

// The list ends at the logger, so even the TLS check is not reached, with or without a mode. An
// empty -c value counts as no file; a missing file, a directory and broken JSON share one code,
// followed by the absolute path.
TEST_F(StartupTest, ConfigurationProblemsStopBeforeAnyMode)
{
    const QString notJson =
        zulvas_test::writeConfigText(dir.filePath(QStringLiteral("broken.json")), QByteArrayLiteral("{\"nodeId\": "));
    // A copy, so the fixture's config keeps its nodeId. The file parses but lacks a required
    // value, which gives missing_node_id instead of a load error.
    QJsonObject invalid = config;
    invalid.remove(QStringLiteral("nodeId"));
    const QString invalidPath = zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("invalid.json")), invalid);
    struct Case {
        QStringList args;
        QString message;
    };
    const std::vector<Case> cases = {
        {{}, QStringLiteral("no config file")},
        {{"--init-db"}, QStringLiteral("no config file")},
        {{"-c", ""}, QStringLiteral("no config file")},
        {{"-c", "missing.json"}, QStringLiteral("config err config_load_failed:") + cwdPath("missing.json")},
        {{"-c", dir.path()}, QStringLiteral("config err config_load_failed:") + dir.path()},
        {{"-c", notJson, "--init-db"}, QStringLiteral("config err config_load_failed:") + notJson},
        {{"-c", invalidPath, "--migrate-db"}, QStringLiteral("config err missing_node_id")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(events, QStringList{"logger"}) << c.args.join(' ').toStdString();
        // The sum must be one, so a run may not log both "no config file" and a load error. Other
        // critical lines remain allowed, which is why the text itself is looked up with contains.
        EXPECT_EQ(StartupMessages::criticalStartingWith(QStringLiteral("config err ")) +
                      StartupMessages::critical().count(QStringLiteral("no config file")),
                  1)
            << "exactly one error code: " << c.args.join(' ').toStdString();
        EXPECT_TRUE(StartupMessages::critical().contains(c.message))
            << c.args.join(' ').toStdString() << ": " << StartupMessages::critical().join('|').toStdString();
    }
}

// The empty last entry stands for the server road. The sanitiser is not listed because it runs
// without this check.
TEST_F(StartupTest, FailedTlsBackendCheckStopsEveryModeBeforeTheDatabase)
{
    const QString cfg = writeConfig();
    tlsOk = false;
    for (const QStringList& mode : {QStringList{"--init-db"}, QStringList{"--migrate-db"},
                                    QStringList{"--crypto-readiness"}, QStringList{}}) {
        EXPECT_EQ(run(QStringList{"-c", cfg} + mode), 1) << mode.join(' ').toStdString();
        EXPECT_EQ(events, (QStringList{"logger", "tls"})) << mode.join(' ').toStdString();
    }
    EXPECT_EQ(tlsConfigNode, QStringLiteral("node-test")) << "the check sees the loaded configuration";
}

// The environment is looked at from inside the run, through onTls before the removal and onProbe
// after it; a look after the run could not show when the variables went.
TEST_F(StartupTest, CredentialVariablesAreRemovedAfterTheTlsCheck)
{
    // The blanks around the name are the point of this value: without trimming, the lookup would
    // miss the variable and leave it in the environment.
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.xqm.orgKeyEnv"), QStringLiteral("  ZULVAS_UT_ORG_KEY "));
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.xqm.pinEnv"), QStringLiteral("ZULVAS_UT_PIN"));
    // Named in the configuration but not set, so the removal also meets a variable that does not
    // exist.
    zulvas_test::setConfigValue(config, QStringLiteral("crypto.xqm.authCodeEnv"), QStringLiteral("ZULVAS_UT_UNSET"));
    zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.accessKeySecretEnv"),
                                QStringLiteral("ZULVAS_UT_SMS"));
    const QString cfg = writeConfig();
    ::unsetenv("ZULVAS_UT_UNSET");
    ::setenv("ZULVAS_UT_ORG_KEY", "org-key-value", 1);
    ::setenv("ZULVAS_UT_PIN", "1234", 1);
    ::setenv("ZULVAS_UT_SMS", "sms-secret", 1);

    bool presentAtTls = false;
    onTls = [&] { presentAtTls = std::getenv("ZULVAS_UT_ORG_KEY") && std::getenv("ZULVAS_UT_PIN"); };
    bool goneAtProbe = false;
    bool smsKept = false;
    onProbe = [&] {
        goneAtProbe = !std::getenv("ZULVAS_UT_ORG_KEY") && !std::getenv("ZULVAS_UT_PIN");
        smsKept = std::getenv("ZULVAS_UT_SMS") != nullptr;
    };
    EXPECT_EQ(run({"-c", cfg, "--crypto-healthcheck"}), 0);
    EXPECT_TRUE(presentAtTls);
    EXPECT_TRUE(goneAtProbe) << "the trimmed names are removed before the mode runs";
    EXPECT_TRUE(smsKept) << "other ...Env variables stay";
    ::unsetenv("ZULVAS_UT_SMS");
}

TEST_F(StartupTest, MaintenanceModesAndProbesAreDispatched)
{
    const QString cfg = writeConfig();
    EXPECT_EQ(run({"-c", cfg, "--init-db"}), 0);
    // The mode ends after its own step: neither the version check nor the server follows.
    EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.init", "db.closed"}));
    EXPECT_EQ(dbConfig.nodeId, QStringLiteral("node-test"));

    failingDbStep = QStringLiteral("db.init");
    EXPECT_EQ(run({"-c", cfg, "--init-db"}), 1);
    EXPECT_EQ(StartupMessages::critical(), QStringList{"init db err boom:detail"});

    failingDbStep.clear();
    EXPECT_EQ(run({"-c", cfg, "--migrate-db", "--prechecked-database-proof", "proofs/p.json"}), 0);
    EXPECT_EQ(proofPath, cwdPath(QStringLiteral("proofs/p.json")));
    // Without a proof the path must arrive empty, which also shows that the value of the run
    // before was overwritten.
    EXPECT_EQ(run({"-c", cfg, "--migrate-db"}), 0);
    EXPECT_TRUE(proofPath.isEmpty());
    failingDbStep = QStringLiteral("db.migrate");
    EXPECT_EQ(run({"-c", cfg, "--migrate-db"}), 1);
    EXPECT_EQ(StartupMessages::critical(), QStringList{"migrate db err boom:detail"});

    // failingDbStep still names db.migrate here. That has no effect on the probes, since they do
    // not open the database, as the last list shows.
    probeRc = 1;
    EXPECT_EQ(run({"-c", cfg, "--crypto-readiness"}), 1);
    EXPECT_EQ(probeKind, VyrnCryptoProbeKind::Readiness);
    probeRc = 0;
    EXPECT_EQ(run({"-c", cfg, "--crypto-healthcheck", "--port", "abc"}), 0) << "a probe never parses the port";
    EXPECT_EQ(probeKind, VyrnCryptoProbeKind::Healthcheck);
    EXPECT_EQ(events, (QStringList{"logger", "tls", "probe"}));
}

// Relative path options are taken against the working directory as written: a symbolic link and a
// ".." in them stay, so the path names exactly what the operator typed.
TEST_F(StartupTest, PathOptionsBecomeAbsoluteWithoutResolvingLinks)
{
    // Puts the working directory back even when an ASSERT leaves the test early. Otherwise later
    // tests would resolve relative paths against a temporary directory that is gone.
    struct RestoreCwd {
        QString path = QDir::currentPath();
        ~RestoreCwd() { QDir::setCurrent(path); }
    } restore;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("real/inner")));
    // link points to real/inner, so on disk link/../spool means real/spool, while cleaning the
    // text would give plain spool. The expected path keeps both parts, so either kind of
    // shortening fails the test.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("real/inner")), dir.filePath(QStringLiteral("link"))));
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // Read back after the change, because the system may name the directory differently from
    // dir.path() when a link lies on the way to it.
    const QString base = QDir::currentPath();
    ASSERT_FALSE(writeConfig().isEmpty());

    run({"--office-preview-worker", "--office-preview-spool", "link/../spool", "--office-preview-executable",
         "link/soffice"});
    EXPECT_EQ(workerSpool, base + QStringLiteral("/link/../spool"));
    EXPECT_EQ(workerExe, base + QStringLiteral("/link/soffice"));

    run({"-c", "config.json", "--migrate-db", "--prechecked-database-proof", "link/../proof.json"});
    EXPECT_EQ(proofPath, base + QStringLiteral("/link/../proof.json"));
    EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.migrate", "db.closed"})) << "config.json was found";

    run({"--sanitize-schema80-object-storage-rollback", "link/snap.db"});
    EXPECT_EQ(dbConfig.dbPath, base + QStringLiteral("/link/snap.db"));
}

// 0 and 65536 lie just outside the range 1 to 65535, and 99999999999 does not fit into 32 bits. An
// empty value counts as given and fails instead of falling back to the configured port.
TEST_F(StartupTest, BadPortStopsTheServerRoadBeforeTheDatabase)
{
    const QString cfg = writeConfig();
    for (const char* port : {"0", "65536", "abc", "-1", "", "99999999999"}) {
        EXPECT_EQ(run({"-c", cfg, "--port", port}), 1) << port;
        EXPECT_EQ(events, (QStringList{"logger", "tls"})) << port;
        EXPECT_EQ(StartupMessages::critical(), QStringList{"bad port"}) << port;
    }
}

// The configuration's listen section decides where the server binds; each command-line option overrides its own
// half only.
TEST_F(StartupTest, ServerListensOnConfiguredAddressUnlessTheCommandLineOverridesIt)
{
    zulvas_test::setConfigValue(config, QStringLiteral("listen.host"), QStringLiteral("127.0.0.3"));
    zulvas_test::setConfigValue(config, QStringLiteral("listen.port"), 9999);
    const QString cfg = writeConfig();
    struct Case {
        QStringList extraArgs;
        QString host;
        quint16 port;
    };
    const std::vector<Case> cases = {
        {{}, QStringLiteral("127.0.0.3"), 9999},
        {{"--port", "18081"}, QStringLiteral("127.0.0.3"), 18081},
        {{"--host", "0.0.0.0"}, QStringLiteral("0.0.0.0"), 9999},
        {{"--host", "0.0.0.0", "--port", "65535"}, QStringLiteral("0.0.0.0"), 65535},
    };
    for (const Case& c : cases) {
        const std::string label = c.extraArgs.join(' ').toStdString();
        // Reset so that a run which skips the server cannot pass with the values of the case
        // before.
        serverHost.clear();
        serverPort = 0;
        EXPECT_EQ(run(QStringList{"-c", cfg} + c.extraArgs), 0) << label;
        // db.closed comes after server: the handle has to stay open for as long as the server
        // runs.
        EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.version", "db.runtime", "db.claims", "server",
                                       "db.closed"}))
            << label;
        EXPECT_EQ(serverHost, c.host) << label;
        EXPECT_EQ(serverPort, c.port) << label;
    }

    serverRc = 1;
    EXPECT_EQ(run({"-c", cfg}), 1) << "the runner's own result";
}

// In both lists db.closed follows the failing step directly, so no later step is tried and the
// handle is still released. Each step has its own message, so the log tells which one failed.
TEST_F(StartupTest, DatabaseChecksGateTheServer)
{
    const QString cfg = writeConfig();
    failingDbStep = QStringLiteral("db.version");
    EXPECT_EQ(run({"-c", cfg}), 1);
    EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.version", "db.closed"}));
    EXPECT_EQ(StartupMessages::critical(), QStringList{"db version err boom:detail"});

    failingDbStep = QStringLiteral("db.runtime");
    EXPECT_EQ(run({"-c", cfg}), 1);
    EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.version", "db.runtime", "db.closed"}));
    EXPECT_EQ(StartupMessages::critical(), QStringList{"db runtime state err boom:detail"});
}

// Claims an ended process left behind only delay work until they expire: a failure to let them go is logged and
// the server starts all the same.
TEST_F(StartupTest, ClaimsOfEndedProcessesAreReleasedBeforeTheServerAndNeverStopIt)
{
    const QString cfg = writeConfig();
    serverRc = 0;
    // Of the three steps between db.open and server, this is the one whose failure does not change
    // the exit code; the 0 below is the runner's result.
    failingDbStep = QStringLiteral("db.claims");
    EXPECT_EQ(run({"-c", cfg}), 0);
    EXPECT_EQ(events, (QStringList{"logger", "tls", "db.open", "db.version", "db.runtime", "db.claims", "server",
                                   "db.closed"}));
    EXPECT_TRUE(StartupMessages::critical().isEmpty());
    EXPECT_EQ(StartupMessages::warning(), QStringList{"claims of ended processes not all released boom:detail"});
}

// The production seam reaches the real database layer: the two offline modes refuse a missing file
// with their own codes and touch nothing, and the server-road check never creates a file.
TEST(StartupDbSeam, ReachesTheDatabaseLayer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-test");
    // Neither the file nor its db directory exists. Opening still yields a handle, and the
    // refusals come from the calls made on it.
    config.dbPath = dir.filePath(QStringLiteral("db/zulvas.db"));
    auto db = openVyrnStartupDb(config);
    // Starting at -1 gives the zeros below their meaning: the sanitiser resets both counts even
    // when it refuses.
    qint64 records = -1;
    qint64 tenants = -1;
    QString err;
    EXPECT_FALSE(db->migrate(QString(), &err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    EXPECT_FALSE(db->sanitizeSchema80Rollback(&records, &tenants, &err));
    EXPECT_EQ(err, QStringLiteral("schema80_rollback_database_invalid"));
    EXPECT_EQ(records, 0);
    EXPECT_EQ(tenants, 0);
    EXPECT_FALSE(db->checkSchemaCurrent(&err));
    EXPECT_EQ(err, QStringLiteral("db_not_initialized"));
    // Looks at the parent directory rather than the file, so a directory created in passing is
    // caught too.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(config.dbPath).absolutePath()));
}

// Other characters are dropped, not replaced: tab, line feed and é vanish and 1.7.0 is left. A
// text of 150 characters is cut to 100.
TEST(StartupVersion, KeepsPrintableAsciiUpTo100Characters)
{
    EXPECT_EQ(vyrnApplicationVersion(QStringLiteral("1.7.0")), QStringLiteral("1.7.0"));
    EXPECT_EQ(vyrnApplicationVersion(QStringLiteral("1.7\t.0\n\u00e9")), QStringLiteral("1.7.0"));
    EXPECT_EQ(vyrnApplicationVersion(QString(150, QLatin1Char('x'))).size(), 100);
}

}  // namespace
