// Start-up of the zulvas-drogon program: command line, logger, configuration and the one mode it
// runs (Office conversion worker, rollback sanitiser, database initialisation or migration, crypto
// probe, or the server), and the process exit code.
#pragma once

#include "app/vyrn_crypto_probe.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

struct VyrnConfig;

// The database operations start-up runs on one handle built from the configuration. The handle
// lives until the mode ends; in server mode until the server runner returns.
class VyrnStartupDb {
public:
    virtual ~VyrnStartupDb() = default;
    virtual bool initFreshSchema(QString* err) = 0;
    virtual bool migrate(const QString& proofPath, QString* err) = 0;
    virtual bool sanitizeSchema80Rollback(qint64* recordsChanged, qint64* tenantsAffected, QString* err) = 0;
    virtual bool checkSchemaCurrent(QString* err) = 0;
    virtual bool ensureRuntimeState(QString* err) = 0;
    // Lets go of the claims an earlier process of this node held when it ended, and logs what it let go.
    virtual bool releaseEarlierProcessClaims(QString* err) = 0;
};

// The database layer as start-up reaches it: the single seam between start-up and the database.
std::unique_ptr<VyrnStartupDb> openVyrnStartupDb(const VyrnConfig& config);

// What start-up calls outside itself. vyrnDefaultStartupHooks() gives the production set; tests
// replace single members.
struct VyrnStartupHooks {
    std::function<void()> installLogger;
    std::function<int(const QString& spoolRoot, const QString& executablePath, bool once, QString* err)>
        officePreviewWorker;
    std::function<std::unique_ptr<VyrnStartupDb>(const VyrnConfig& config)> openDb;
    std::function<bool(const VyrnConfig& config)> configureNodeTlsBackend;
    std::function<int(const VyrnConfig& config, VyrnCryptoProbeKind kind)> cryptoProbe;
    std::function<int(const VyrnConfig& config, const QString& host, quint16 port)> runServer;
};

VyrnStartupHooks vyrnDefaultStartupHooks();

// The program: answers the process exit code.
int vyrnDrogonMain(int argc, char** argv);
int vyrnDrogonMain(int argc, char** argv, const VyrnStartupHooks& hooks);

// The version text the program reports: printable ASCII only, at most 100 characters.
QString vyrnApplicationVersion(const QString& buildVersion);
