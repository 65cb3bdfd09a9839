// A scan attempt whose owner text names this process's pid but is not this process's own: without the instance
// registry it was an earlier process under the same pid; with the registry the registry decides, so that a server
// that is pid 1 of a pid namespace of its own (as this one may be) keeps its attempts while it lives.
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

class AntivirusOwnerUnderThisPid : public ::testing::TestWithParam<OwnerCase> {
protected:
    void SetUp() override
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
    void TearDown() override
    {
        vyrnPublishServerInstanceView(nullptr);
        handle.reset();
    }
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

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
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

}  // namespace
