// A scan attempt whose owner text names this process's pid but is not this process's own: without the instance
// registry it was an earlier process under the same pid; with the registry the registry decides, so that a server
// that is pid 1 of a pid namespace of its own (as this one may be) keeps its attempts while it lives. An attempt of
// this process is its claiming connection's: the id of a claim rolled back, given again to another connection's
// claim, is not ended by the first run's end.
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "support/template_db.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

namespace {

VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

// The other server under this pid, as the registry holds it.
enum class Other { None, LiveInAnotherNamespace, EndedInAnotherNamespace };

struct OwnerCase {
    const char* name;
    bool registry;  // a view of the registry is published
    Other other;
    bool gone;
};

class AntivirusRegistryDatabase {
protected:
    void SetUp()
    {
        static zulvas_test::TemplateDatabase database;
        const QString source = database.path(baseConfig);
        ASSERT_TRUE(dir.isValid());
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
    }
    void TearDown()
    {
        vyrnPublishServerInstanceView(nullptr);
        handle.reset();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
};

class AntivirusOwnerUnderThisPid : public AntivirusRegistryDatabase, public ::testing::TestWithParam<OwnerCase> {
protected:
    void SetUp() override { AntivirusRegistryDatabase::SetUp(); }
    void TearDown() override { AntivirusRegistryDatabase::TearDown(); }
    void insert(const QString& id, const QString& pidNamespace, const QString& processStart, qint64 startedAgo,
                bool ended)
    {
        QSqlQuery q(handle->database());
        ASSERT_TRUE(q.prepare(QStringLiteral(
            "INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, process_start, "
            "started_at, heartbeat_at, ended_at, ended_reason) VALUES(?, 'node-a', ?, 'h', ?, ?, ?, "
            "CAST(strftime('%s','now') AS INTEGER)-?, CAST(strftime('%s','now') AS INTEGER), ?, ?)")));
        for (const QVariant& v : {QVariant(id), QVariant(vyrnThisProcess().hostId), QVariant(pidNamespace),
                                  QVariant(QCoreApplication::applicationPid()), QVariant(processStart),
                                  QVariant(startedAgo), ended ? QVariant(qint64(1)) : QVariant(),
                                  ended ? QVariant(QStringLiteral("heartbeat_timeout")) : QVariant()})
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
};

TEST_P(AntivirusOwnerUnderThisPid, TheRegistryDecidesWhenThereIsOne)
{
    const OwnerCase& c = GetParam();
    const VyrnThisProcess& self = vyrnThisProcess();
    // This process registered a moment ago; the attempt was made ten minutes ago under this pid by another process.
    insert(self.instanceId, self.pidNamespace, processIdentity(self.pid).identity, 0, false);
    if (c.other != Other::None)
        insert(QStringLiteral("SI0123456789abcdef0123456789abcdef"), QStringLiteral("pid:[1]"),
               QStringLiteral("linux-proc-start:other:1"), 3600, c.other == Other::EndedInAnotherNamespace);
    if (HasFatalFailure())
        return;
    if (c.registry) {
        auto view = std::make_shared<VyrnServerInstanceView>();
        QString err;
        ASSERT_TRUE(VyrnServerInstances::readView(handle->database(), 30, view.get(), &err)) << err.toStdString();
        vyrnPublishServerInstanceView(view);
    }
    const QString owner = QStringLiteral("node-a:%1:%2:0b4c6f1e-0000-4000-8000-000000000002")
                              .arg(QCoreApplication::applicationPid())
                              .arg(QDateTime::currentSecsSinceEpoch() - 600);
    ASSERT_NE(owner, scanLeaseOwner(QStringLiteral("node-a")));
    EXPECT_EQ(scanLeaseOwnerGone(owner, QStringLiteral("node-a")), c.gone);
    EXPECT_FALSE(scanLeaseOwnerGone(scanLeaseOwner(QStringLiteral("node-a")), QStringLiteral("node-a")))
        << "this process's own attempts are never another's";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, AntivirusOwnerUnderThisPid,
    ::testing::Values(OwnerCase{"NoRegistryAnEarlierProcess", false, Other::None, true},
                      OwnerCase{"LiveServerOfAnotherNamespace", true, Other::LiveInAnotherNamespace, false},
                      OwnerCase{"EndedServerOfAnotherNamespace", true, Other::EndedInAnotherNamespace, true},
                      OwnerCase{"NoInstanceHadStartedByThen", true, Other::None, true}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

class AntivirusAttemptOfThisProcess : public AntivirusRegistryDatabase, public ::testing::Test {
protected:
    void SetUp() override { AntivirusRegistryDatabase::SetUp(); }
    void TearDown() override { AntivirusRegistryDatabase::TearDown(); }
};

TEST_F(AntivirusAttemptOfThisProcess, AnIdGivenAgainAfterARolledBackClaimStaysTheNewClaimers)
{
    const QString sha = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    VyrnAntivirusScanResult templ;
    templ.provider = QStringLiteral("clamav");
    templ.mode = QStringLiteral("stream");
    templ.policyFingerprint = QStringLiteral("policy-1");
    const QString owner = scanLeaseOwner(config.nodeId);
    {
        QSqlDatabase first = handle->database();
        QSqlDatabase second = QSqlDatabase::cloneDatabase(first, QStringLiteral("antivirus-second-claimer"));
        ASSERT_TRUE(second.open()) << second.lastError().text().toStdString();
        VyrnAntivirusService a(config, first);
        VyrnAntivirusService b(config, second);
        const auto claim = [&](VyrnAntivirusService& service, qint64* id, QString* err) {
            return service.claimScanAttempt(QStringLiteral("corp"), 0, QStringLiteral("approval_material"),
                                            QStringLiteral("m-1"), 0, 0, QStringLiteral("m-1"), QString(),
                                            QStringLiteral("f.bin"), 4, sha, templ, id, err, QStringLiteral("user"),
                                            QStringLiteral("u-1"));
        };
        QString err;
        // The first claim is made inside a transaction that rolls back (as a claim run does when clamd's versions
        // come back other than read); its run has not said yet that its attempt ended.
        qint64 rolledBack = 0;
        ASSERT_TRUE(first.transaction());
        ASSERT_TRUE(claim(a, &rolledBack, &err)) << err.toStdString();
        ASSERT_TRUE(first.rollback());
        qint64 live = 0;
        ASSERT_TRUE(claim(b, &live, &err)) << err.toStdString();
        ASSERT_EQ(live, rolledBack) << "the database gave the claim a new id: the case does not arise";

        noteScanAttemptEnded(first, rolledBack);
        EXPECT_FALSE(scanAttemptAbandoned(first, live, owner, config.nodeId));
        qint64 third = 0;
        EXPECT_FALSE(claim(a, &third, &err)) << "the second connection's live attempt was ended as abandoned";
        EXPECT_TRUE(b.markScanScanning(live, &err)) << err.toStdString();

        noteScanAttemptEnded(second, live);
        EXPECT_TRUE(scanAttemptAbandoned(first, live, owner, config.nodeId)) << "the claimer's own end is taken";
        second.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("antivirus-second-claimer"));
}

}  // namespace
