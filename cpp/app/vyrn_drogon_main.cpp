#include "app/vyrn_drogon_main.h"

#include "app/vyrn_service_hooks.h"
#include "app/vyrn_startup_claims.h"
#include "app/vyrn_startup_warnings.h"

#include "core/log.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_copy_to_postgresql.h"
#include "app/vyrn_drogon_server.h"
#include "preview/vyrn_preview_worker_mode.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>
#include <optional>

// ---------------------------------------------------------------------------------------------
// Database seam. Start-up reaches the database layer only through openVyrnStartupDb; the handle
// behind it is built from the configuration and closed when the returned object is destroyed.
// ---------------------------------------------------------------------------------------------
namespace {

class StartupDb final : public VyrnStartupDb {
public:
    explicit StartupDb(const VyrnConfig& config) : config_(config), db_(config) {}
    bool initFreshSchema(QString* err) override { return db_.initFreshSchema(err); }
    bool migrate(const QString& proofPath, QString* err) override { return db_.migrate(proofPath, err); }
    bool sanitizeSchema80Rollback(qint64* records, qint64* tenants, QString* err) override
    {
        return db_.sanitizeSchema80Rollback(records, tenants, err);
    }
    bool checkSchemaCurrent(QString* err) override { return db_.checkSchemaCurrent(err); }
    bool ensureRuntimeState(QString* err) override { return db_.ensureRuntimeState(err); }
    bool releaseEarlierProcessClaims(QString* err) override
    {
        if (!db_.open(err))
            return false;
        VyrnReleasedClaims released;
        const bool ok = ::releaseEarlierProcessClaims(config_, db_.database(), &released, err);
        if (!released.isEmpty())
            qInfo("released claims of ended processes %s", qUtf8Printable(releasedClaimsText(released)));
        return ok;
    }

private:
    const VyrnConfig& config_;
    VyrnDb db_;
};

}  // namespace

std::unique_ptr<VyrnStartupDb> openVyrnStartupDb(const VyrnConfig& config)
{
    return std::make_unique<StartupDb>(config);
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* kBuildVersion = "1.7.0";
constexpr qint64 kLogRotateBytes = 33554432;  // 32 MiB

// The absolute form of a path option: relative values are taken against the working directory;
// symbolic links and ".." are left as written, so the path names what the operator typed.
QString absolutePathOption(const QString& value)
{
    if (value.isEmpty())
        return value;
    return QDir::current().absoluteFilePath(value);
}

void writeStdout(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

struct Options {
    QCommandLineOption config{{QStringLiteral("c"), QStringLiteral("config")}, QStringLiteral("config file"),
                              QStringLiteral("path")};
    QCommandLineOption initDb{QStringLiteral("init-db"), QStringLiteral("initialize database schema")};
    QCommandLineOption migrateDb{QStringLiteral("migrate-db"), QStringLiteral("run database migrations")};
    QCommandLineOption copyToPostgresql{
        QStringLiteral("copy-db-to-postgresql"),
        QStringLiteral("copy this stopped node's SQLite database (dbPath) into the empty PostgreSQL database of "
                       "database.postgresql.connection")};
    QCommandLineOption proof{QStringLiteral("prechecked-database-proof"),
                             QStringLiteral("root-controlled proof for the exact offline database being migrated"),
                             QStringLiteral("path")};
    QCommandLineOption sanitize{
        QStringLiteral("sanitize-schema80-object-storage-rollback"),
        QStringLiteral("remove retired object-storage credentials from an offline schema 80 rollback database"),
        QStringLiteral("database")};
    QCommandLineOption healthcheck{
        QStringLiteral("crypto-healthcheck"),
        QStringLiteral("run a redacted bulk-crypto and key-envelope roundtrip without starting the server")};
    QCommandLineOption readiness{
        QStringLiteral("crypto-readiness"),
        QStringLiteral("validate local crypto inputs and report external XQM availability without starting the server")};
    QCommandLineOption worker{
        QStringLiteral("office-preview-worker"),
        QStringLiteral("run the isolated Office preview spool worker without loading server configuration")};
    QCommandLineOption spool{QStringLiteral("office-preview-spool"), QStringLiteral("absolute Office preview spool root"),
                             QStringLiteral("path")};
    QCommandLineOption executable{QStringLiteral("office-preview-executable"),
                                  QStringLiteral("absolute isolated LibreOffice console entrypoint"),
                                  QStringLiteral("path")};
    QCommandLineOption once{QStringLiteral("office-preview-once"),
                            QStringLiteral("process at most one pending Office preview job and exit")};
    // Without these the configuration's listen section decides where the server binds.
    QCommandLineOption host{QStringLiteral("host"), QStringLiteral("listen host (default: listen.host)"),
                            QStringLiteral("host")};
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("listen port (default: listen.port)"),
                            QStringLiteral("port")};

    void addTo(QCommandLineParser& parser) const
    {
        for (const QCommandLineOption* o : {&config, &initDb, &migrateDb, &copyToPostgresql, &proof, &sanitize,
                                            &healthcheck, &readiness, &worker, &spool, &executable, &once, &host,
                                            &port})
            parser.addOption(*o);
    }
};

// "bad port" unless the text is a decimal number in 1..65535.
std::optional<quint16> parsePort(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || value == 0 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

// hostText / portText are absent when the command line did not give them: the configuration's values are used.
int runServerRoad(const VyrnConfig& config, const std::optional<QString>& hostText,
                  const std::optional<QString>& portText, const VyrnStartupHooks& hooks)
{
    const QString host = hostText.value_or(config.listen.host);
    // The port is checked before the database is opened, so a typo never touches the database. The loader has
    // validated listen.port already; parsing it the same way keeps one rule for both sources.
    const std::optional<quint16> port = parsePort(portText.value_or(QString::number(config.listen.port)));
    if (!port) {
        qCritical("bad port");
        return 1;
    }
    // The handle stays open, with its connection, until the runner returns.
    const std::unique_ptr<VyrnStartupDb> db = hooks.openDb(config);
    QString err;
    if (!db->checkSchemaCurrent(&err)) {
        qCritical("db version err %s", qUtf8Printable(err));
        return 1;
    }
    if (!db->ensureRuntimeState(&err)) {
        qCritical("db runtime state err %s", qUtf8Printable(err));
        return 1;
    }
    // No worker of this process runs yet, so every claim of this node whose owner process has ended is an earlier
    // process's; its work would otherwise wait for the claim to expire. Not letting go delays work, nothing more.
    err.clear();
    if (!db->releaseEarlierProcessClaims(&err))
        qWarning("claims of ended processes not all released %s", qUtf8Printable(err));
    return hooks.runServer(config, host, *port);
}

int runStartup(const QStringList& args, const VyrnStartupHooks& hooks)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("VYR server"));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const Options opt;
    opt.addTo(parser);

    if (!parser.parse(args)) {
        const QByteArray text =
            (QCoreApplication::applicationName() + QStringLiteral(": ") + parser.errorText() + QLatin1Char('\n'))
                .toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
        return 1;
    }
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        writeStdout(parser.helpText());
        return 0;
    }
    if (parser.isSet(versionOption)) {
        writeStdout(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion() +
                    QLatin1Char('\n'));
        return 0;
    }

    const bool anyMaintenanceMode = parser.isSet(opt.initDb) || parser.isSet(opt.migrateDb) ||
                                    parser.isSet(opt.copyToPostgresql) ||
                                    parser.isSet(opt.sanitize) || parser.isSet(opt.healthcheck) ||
                                    parser.isSet(opt.readiness);

    // The conversion worker runs isolated from everything the server holds: it never sees the
    // configuration (with its peppers and key-service secrets) nor a database mode.
    if (parser.isSet(opt.worker)) {
        if (parser.isSet(opt.config) || anyMaintenanceMode) {
            qCritical("office preview worker cannot load server configuration or maintenance modes");
            return 64;
        }
        QString err;
        const int rc = hooks.officePreviewWorker(absolutePathOption(parser.value(opt.spool)),
                                                 absolutePathOption(parser.value(opt.executable)),
                                                 parser.isSet(opt.once), &err);
        if (rc != 0 && rc != 75)
            qCritical("office preview worker failed: %s", qUtf8Printable(err));
        return rc;
    }

    int modeCount = 0;
    for (const QCommandLineOption* o :
         {&opt.initDb, &opt.migrateDb, &opt.copyToPostgresql, &opt.sanitize, &opt.healthcheck, &opt.readiness})
        modeCount += parser.isSet(*o) ? 1 : 0;
    if (modeCount > 1) {
        qCritical("choose only one database maintenance mode");
        return 1;
    }
    if (parser.isSet(opt.proof) && !parser.isSet(opt.migrateDb)) {
        qCritical("prechecked database proof is only valid with --migrate-db");
        return 1;
    }

    // The sanitiser works on a rollback snapshot, not on this node's live set-up: it reads no
    // configuration file, even when one is named.
    if (parser.isSet(opt.sanitize)) {
        VyrnConfig config;
        config.dbPath = absolutePathOption(parser.value(opt.sanitize));
        config.nodeId = QStringLiteral("rollback-snapshot");
        const std::unique_ptr<VyrnStartupDb> db = hooks.openDb(config);
        qint64 records = 0;
        qint64 tenants = 0;
        QString err;
        if (!db->sanitizeSchema80Rollback(&records, &tenants, &err)) {
            qCritical("sanitize schema 80 rollback err %s", qUtf8Printable(err));
            return 1;
        }
        qInfo("schema 80 rollback object-storage configuration sanitized: tenants=%lld records=%lld",
              static_cast<long long>(tenants), static_cast<long long>(records));
        return 0;
    }

    const QString configValue = parser.value(opt.config);
    if (configValue.isEmpty()) {
        qCritical("no config file");
        return 1;
    }
    QString err;
    const VyrnConfig config = loadConfig(absolutePathOption(configValue), &err);
    if (!err.isEmpty()) {
        qCritical("config err %s", qUtf8Printable(err));
        return 1;
    }

    // Before any mode touches the database: a node that cannot do mTLS must not migrate either.
    if (!hooks.configureNodeTlsBackend(config))
        return 1;

    // The loader has taken the key-service credentials; from here on neither this process nor
    // anything it starts can read them from the environment.
    scrubCredentialEnvironment(config);

    if (parser.isSet(opt.initDb)) {
        const std::unique_ptr<VyrnStartupDb> db = hooks.openDb(config);
        if (!db->initFreshSchema(&err)) {
            qCritical("init db err %s", qUtf8Printable(err));
            return 1;
        }
        return 0;
    }
    if (parser.isSet(opt.migrateDb)) {
        const QString proofPath = parser.isSet(opt.proof) ? absolutePathOption(parser.value(opt.proof)) : QString();
        const std::unique_ptr<VyrnStartupDb> db = hooks.openDb(config);
        if (!db->migrate(proofPath, &err)) {
            qCritical("migrate db err %s", qUtf8Printable(err));
            return 1;
        }
        return 0;
    }
    if (parser.isSet(opt.copyToPostgresql)) {
        VyrnCopyReport report;
        if (!vyrnCopyDbToPostgresql(config, &report, &err)) {
            qCritical("copy db to postgresql err %s", qUtf8Printable(err));
            return 1;
        }
        writeStdout(vyrnCopyReportText(config, report));
        return 0;
    }
    if (parser.isSet(opt.healthcheck))
        return hooks.cryptoProbe(config, VyrnCryptoProbeKind::Healthcheck);
    if (parser.isSet(opt.readiness))
        return hooks.cryptoProbe(config, VyrnCryptoProbeKind::Readiness);

    const auto given = [&parser](const QCommandLineOption& o) {
        return parser.isSet(o) ? std::optional<QString>(parser.value(o)) : std::nullopt;
    };
    return runServerRoad(config, given(opt.host), given(opt.port), hooks);
}

}  // namespace

QString vyrnApplicationVersion(const QString& buildVersion)
{
    QString version;
    for (const QChar c : buildVersion) {
        if (c.unicode() >= 32 && c.unicode() <= 126)
            version.append(c);
        if (version.size() == 100)
            break;
    }
    return version;
}

VyrnStartupHooks vyrnDefaultStartupHooks()
{
    VyrnStartupHooks hooks;
    hooks.installLogger = [] {
        logInit(QStringLiteral("zulvas-drogon"), kLogRotateBytes);
        // Before any connection exists: SQLite's memory statistics cost a global mutex per allocation.
        VyrnDb::configureSqliteProcess();
    };
    hooks.officePreviewWorker = runOfficePreviewWorker;
    hooks.openDb = openVyrnStartupDb;
    hooks.configureNodeTlsBackend = [](const VyrnConfig& config) { return configureRequiredNodeTlsBackend(config); };
    hooks.cryptoProbe = [](const VyrnConfig& config, VyrnCryptoProbeKind kind) {
        return runVyrnCryptoProbe(config, kind);
    };
    hooks.runServer = [](const VyrnConfig& config, const QString& host, quint16 port) {
        logVyrnStartupWarnings(config);
        return runVyrnDrogonServer(config, host, port);
    };
    return hooks;
}

int vyrnDrogonMain(int argc, char** argv, const VyrnStartupHooks& hooks)
{
    // One application object per process; an embedding test process may already have one.
    int appArgc = argc;
    std::optional<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app.emplace(appArgc, argv);

    hooks.installLogger();
    installVyrnServiceHooks();
    QCoreApplication::setApplicationVersion(vyrnApplicationVersion(QString::fromLatin1(kBuildVersion)));

    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return runStartup(args, hooks);
}

int vyrnDrogonMain(int argc, char** argv)
{
    return vyrnDrogonMain(argc, argv, vyrnDefaultStartupHooks());
}
