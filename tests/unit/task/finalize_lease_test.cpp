// The rules of the finalize lease, on the statements the claim, its renewal, the take-over and the release run: a
// claim is free when nobody holds it, when its lease has expired, or when the registry no longer counts its holder
// as live (marked ended, silent past the timeout, unknown); a live holder's unexpired lease is never taken, and this
// very instance's only once expired. A take-over replaces the token, and the run that held the old one finds every
// later renewal, check and release of it refused.
#include "lifecycle_fixture.h"

#include "db/vyrn_server_instance.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QDateTime>
#include <QSqlError>

#include <functional>

namespace {

constexpr int kTimeoutSec = 30;

enum class Holder { None, Live, Ended, Silent, Unknown, ThisInstance, WithoutLease };

struct LeaseCase {
    const char* name;
    Holder holder;
    qint64 expiresIn;  // seconds from now; negative: already expired
    bool finished;     // the file is finished (finished_at set)
    bool claimable;    // the pending pass's claim takes it
    bool takenOver;    // the take-over takes it
};

class FinalizeLeaseTest : public LifecycleTest {
protected:
    // Runs one statement with the values bound in order; the rows it changed, or -1 when it failed.
    int run(const char* sql, const QVariantList& binds)
    {
        QSqlQuery q(conn());
        if (!q.prepare(QString::fromLatin1(sql))) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return -1;
        }
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return -1;
        }
        return q.isSelect() ? (q.next() ? 1 : 0) : q.numRowsAffected();
    }
    void addInstance(const QString& id, qint64 heartbeatAgo, bool ended)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVariantMap fields{{"instance_id", id}, {"node_id", "node-t"}, {"host_id", "host"}, {"host_name", "host"},
                           {"pid", 4242},       {"started_at", now - 3600}, {"heartbeat_at", now - heartbeatAgo}};
        if (ended) {
            fields.insert("ended_at", now - 1);
            fields.insert("ended_reason", "heartbeat_timeout");
        }
        insertRow(QStringLiteral("server_instance"), fields);
    }
    int takeOver(qint64 filePk, const QString& token)
    {
        const QString& self = vyrnThisProcess().instanceId;
        return run(lifecycle_sql::kTakeOverFinalizeLease, {self, token, kTimeoutSec, filePk, self, kTimeoutSec});
    }
    qint64 readyFile()
    {
        const qint64 taskPk = addTask({{"status", "R"}});
        return addFile(taskPk, {{"status", "R"}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1}});
    }
};

class FinalizeLeaseRuleTest : public FinalizeLeaseTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(FinalizeLeaseRuleTest, AClaimIsFreeOnlyWithoutALiveLease)
{
    const LeaseCase& c = GetParam();
    const qint64 filePk = readyFile();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString holder = QStringLiteral("SI-other");
    switch (c.holder) {
    case Holder::Live:
        addInstance(holder, 1, false);
        break;
    case Holder::Ended:
        addInstance(holder, 1, true);
        break;
    case Holder::Silent:
        addInstance(holder, kTimeoutSec + 5, false);
        break;
    case Holder::ThisInstance:
        holder = vyrnThisProcess().instanceId;
        break;
    case Holder::None:
    case Holder::Unknown:
    case Holder::WithoutLease:
        break;
    }
    if (c.holder == Holder::WithoutLease) {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=?, finalize_node_id='node-t', "
                                      "finalize_process_id=4242 WHERE id=?"),
                       {now - 5, filePk}),
                  QString());
    } else if (c.holder != Holder::None) {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=?, finalize_node_id='node-t', "
                                      "finalize_process_id=4242, finalize_instance_id=?, finalize_token='T-old', "
                                      "finalize_expires_at=? WHERE id=?"),
                       {now - 5, holder, now + c.expiresIn, filePk}),
                  QString());
    }
    if (c.finished) {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finished_at=? WHERE id=?"), {now, filePk}), QString());
    }

    EXPECT_EQ(takeOver(filePk, QStringLiteral("T-new")), c.takenOver ? 1 : 0);
    const QString tokenAfter = value(QStringLiteral("SELECT COALESCE(finalize_token, '') FROM task_file WHERE id=?"),
                                     {filePk})
                                   .toString();
    if (c.takenOver) {
        EXPECT_EQ(tokenAfter, QStringLiteral("T-new"));
        EXPECT_EQ(value(QStringLiteral("SELECT finalize_instance_id FROM task_file WHERE id=?"), {filePk}).toString(),
                  vyrnThisProcess().instanceId);
        EXPECT_GT(value(QStringLiteral("SELECT finalize_expires_at FROM task_file WHERE id=?"), {filePk}).toLongLong(),
                  now);
    } else {
        EXPECT_EQ(tokenAfter, c.holder == Holder::None || c.holder == Holder::WithoutLease ? QString()
                                                                                             : QStringLiteral("T-old"));
    }
    // The pending pass's claim takes only a file nobody has claimed.
    EXPECT_EQ(run(lifecycle_sql::kClaimFinalize, {QStringLiteral("node-t"), 1, filePk}), c.claimable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, FinalizeLeaseRuleTest,
    ::testing::Values(LeaseCase{"NoHolder", Holder::None, 0, false, true, false},
                      LeaseCase{"LiveHolder", Holder::Live, 20, false, false, false},
                      LeaseCase{"LiveHolderExpired", Holder::Live, -1, false, false, true},
                      LeaseCase{"EndedHolder", Holder::Ended, 20, false, false, true},
                      LeaseCase{"SilentHolder", Holder::Silent, 20, false, false, true},
                      LeaseCase{"UnknownHolder", Holder::Unknown, 20, false, false, true},
                      LeaseCase{"ThisInstance", Holder::ThisInstance, 20, false, false, false},
                      LeaseCase{"ThisInstanceExpired", Holder::ThisInstance, -1, false, false, true},
                      LeaseCase{"ClaimWithoutLease", Holder::WithoutLease, 0, false, false, true},
                      LeaseCase{"FinishedFile", Holder::Ended, -1, true, false, false}),
    [](const ::testing::TestParamInfo<LeaseCase>& info) { return std::string(info.param.name); });

// The run that held the token a take-over replaced: its renewal, its check and its release of the claim are all
// refused, and the new holder's go through.
TEST_F(FinalizeLeaseTest, ATokenThatNoLongerMatchesIsRefusedEverywhere)
{
    const qint64 filePk = readyFile();
    ASSERT_EQ(run(lifecycle_sql::kClaimFinalize, {QStringLiteral("node-t"), 1, filePk}), 1);
    ASSERT_EQ(run(lifecycle_sql::kTakeFinalizeLease, {QStringLiteral("SI-gone"), QStringLiteral("T-old"), 1, filePk}),
              1);
    EXPECT_EQ(run(lifecycle_sql::kTakeFinalizeLease, {QStringLiteral("SI-late"), QStringLiteral("T-late"), 1, filePk}),
              0)
        << "a claim takes one lease only";
    ASSERT_EQ(run(lifecycle_sql::kRenewFinalizeLease, {kTimeoutSec, filePk, QStringLiteral("T-old")}), 1);
    // The holder, unknown to the registry, is ended: the lease passes.
    ASSERT_EQ(takeOver(filePk, QStringLiteral("T-new")), 1);

    struct Use {
        const char* what;
        const char* sql;
        std::function<QVariantList(const QString& token)> binds;
    };
    const Use uses[] = {
        {"renewal", lifecycle_sql::kRenewFinalizeLease,
         [&](const QString& t) { return QVariantList{kTimeoutSec, filePk, t}; }},
        {"check", lifecycle_sql::kFinalizeLeaseHeld, [&](const QString& t) { return QVariantList{filePk, t}; }},
    };
    for (const Use& use : uses) {
        EXPECT_EQ(run(use.sql, use.binds(QStringLiteral("T-old"))), 0) << use.what;
        EXPECT_EQ(run(use.sql, use.binds(QStringLiteral("T-new"))), 1) << use.what;
    }
    EXPECT_EQ(run(lifecycle_sql::kReleaseFinalizeClaim, {filePk, QStringLiteral("T-old")}), 0);
    EXPECT_FALSE(value(QStringLiteral("SELECT finalize_started_at FROM task_file WHERE id=?"), {filePk}).isNull());
    EXPECT_EQ(run(lifecycle_sql::kReleaseFinalizeClaim, {filePk, QStringLiteral("T-new")}), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT (finalize_started_at IS NULL) || (finalize_token IS NULL) || "
                                   "(finalize_instance_id IS NULL) || (finalize_expires_at IS NULL) FROM task_file "
                                   "WHERE id=?"),
                    {filePk})
                  .toString(),
              QStringLiteral("1111"));
}

}  // namespace
