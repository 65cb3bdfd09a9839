// The evaluation pass beside writers on other connections and passes of other servers: an event another
// connection commits before, during or after a pass is evaluated by exactly one pass, one rolled back never; the
// lease lets one holder run the pass at a time and passes it on once it expires or its holder instance ended.
#include "alert_fixture.h"

#include "audit/vyrn_audit.h"
#include "db/vyrn_server_instance.h"

#include <QDateTime>
#include <QSemaphore>
#include <QUuid>

#include <atomic>
#include <thread>

namespace
{

// A connection of its own on the test database, as another request's or another server's would be.
class WriterConnection
{
  public:
    explicit WriterConnection(const QString& dbPath)
        : name_(QStringLiteral("writer-") + QUuid::createUuid().toString(QUuid::Id128))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(dbPath);
        ok_ = db.open() && QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout=60000"));
    }
    ~WriterConnection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    bool ok() const { return ok_; }
    bool exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return q.exec(sql);
    }
    // One event of type `label`, its id drawn by the table.
    bool insert(const QString& label, qint64 tenant)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return q.prepare(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, "
                                        "details_json, created_at) VALUES(?, 'info', 'C1', ?, 'node-a', '{}', 1)")) &&
               (q.addBindValue(label), q.addBindValue(tenant), q.exec());
    }

  private:
    QString name_;
    bool ok_ = false;
};

class AlertWatermark : public AlertTest
{
  protected:
    void TearDown() override
    {
        VyrnAlertService::setBatchObserverForTesting({});
        vyrnPublishServerInstanceView(nullptr);
        AlertTest::TearDown();
    }

    // The labels of the events the batch ids name, in id order.
    QStringList labels(const QList<qint64>& ids)
    {
        QStringList out;
        for (qint64 id : ids)
            out << scalar(QStringLiteral("SELECT event_type FROM audit_event WHERE id=?"), {id}).toString();
        return out;
    }
    QString leaseRow()
    {
        return scalar(QStringLiteral("SELECT holder_instance_id || '|' || claimed_at || '|' || lease_expires_at "
                                     "FROM audit_alert_lease WHERE worker_key='audit-alert-v1'"))
            .toString();
    }
};

// ---- Writers beside the pass ----------------------------------------------------------------------------------

struct Interleaving {
    const char* name;
    QStringList rolledBackBefore;  // written and rolled back before the first pass
    QStringList committedBefore;   // committed before the first pass, after those rolled back
    QStringList openAtProbe;       // written in a transaction left open over the first pass, committed after it
    QStringList duringPass;        // written from another thread while the first pass is inside its transaction
    QStringList firstPass;         // what the first pass evaluates
    QStringList secondPass;        // what the next pass evaluates
};

TEST_F(AlertWatermark, AnEventIsEvaluatedByExactlyOnePassWhateverTheInterleaving)
{
    const Interleaving cases[] = {
        {"committed before the pass", {}, {"e1", "e2"}, {}, {}, {"e1", "e2"}, {}},
        {"open at the idle probe", {}, {}, {"e1"}, {}, {}, {"e1"}},
        {"written while the pass runs", {}, {"e1"}, {}, {"e2"}, {"e1"}, {"e2"}},
        {"two written while the pass runs", {}, {"e1", "e2"}, {}, {"e3", "e4"}, {"e1", "e2"}, {"e3", "e4"}},
        {"rolled back before the pass, its id drawn again", {"gone"}, {"e1"}, {}, {}, {"e1"}, {}},
        {"rolled back, then one written while the pass runs", {"gone"}, {"e1"}, {}, {"e2"}, {"e1"}, {"e2"}},
    };
    for (const Interleaving& c : cases) {
        SCOPED_TRACE(c.name);
        run(QStringLiteral("DELETE FROM audit_event"));
        run(QStringLiteral("DELETE FROM audit_alert_lease"));
        // The cursor row as a server's first start leaves it, so that the idle probe judges the first pass.
        run(QStringLiteral("INSERT OR REPLACE INTO audit_alert_cursor(worker_key, last_audit_event_id, updated_at) "
                           "VALUES('audit-alert-v1', 0, 1)"));
        WriterConnection writer(config.dbPath);
        ASSERT_TRUE(writer.ok());
        for (const QString& label : c.rolledBackBefore) {
            ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN IMMEDIATE")));
            ASSERT_TRUE(writer.insert(label, tenant1));
            ASSERT_TRUE(writer.exec(QStringLiteral("ROLLBACK")));
        }
        for (const QString& label : c.committedBefore)
            ASSERT_TRUE(writer.insert(label, tenant1));
        if (!c.openAtProbe.isEmpty()) {
            ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN IMMEDIATE")));
            for (const QString& label : c.openAtProbe)
                ASSERT_TRUE(writer.insert(label, tenant1));
        }

        std::vector<QList<qint64>> batches;
        std::thread during;
        std::atomic<bool> duringWritten{false};
        VyrnAlertService::setBatchObserverForTesting([&](const QList<qint64>& ids) {
            batches.push_back(ids);
            if (batches.size() != 1 || c.duringPass.isEmpty())
                return;
            // The writer starts while this pass holds its transaction and commits once it may.
            QSemaphore started;
            during = std::thread([&] {
                WriterConnection other(config.dbPath);
                started.release();
                // Waits in the busy handler for the pass's commit.
                bool ok = other.ok() && other.exec(QStringLiteral("BEGIN IMMEDIATE"));
                for (const QString& label : c.duringPass)
                    ok = ok && other.insert(label, tenant1);
                duringWritten = ok && other.exec(QStringLiteral("COMMIT"));
            });
            started.acquire();
        });

        QString err;
        const int first = service().evaluateNewEvents(10, &err);
        ASSERT_GE(first, 0) << err.toStdString();
        if (during.joinable())
            during.join();
        if (!c.duringPass.isEmpty()) {
            EXPECT_TRUE(duringWritten.load());
        }
        if (!c.openAtProbe.isEmpty()) {
            ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")));
        }
        const QStringList firstSeen = first > 0 ? labels(batches.front()) : QStringList();
        EXPECT_EQ(firstSeen, c.firstPass);

        const std::size_t before = batches.size();
        const int second = service().evaluateNewEvents(10, &err);
        ASSERT_GE(second, 0) << err.toStdString();
        const QStringList secondSeen = batches.size() > before ? labels(batches.back()) : QStringList();
        EXPECT_EQ(secondSeen, c.secondPass);

        EXPECT_EQ(service().evaluateNewEvents(10, &err), 0) << "nothing is left for a third pass";
        EXPECT_EQ(cursorPosition(), scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event")).toLongLong())
            << "the cursor stands on the last committed event";
        VyrnAlertService::setBatchObserverForTesting({});
    }
}

TEST_F(AlertWatermark, TheWatermarkIsTheHighestCommittedId)
{
    QString err;
    qint64 watermark = -1;
    ASSERT_TRUE(auditCommittedWatermark(db(), &watermark, &err)) << err.toStdString();
    EXPECT_EQ(watermark, 0) << "an empty table";
    operation(7, bobId, QStringLiteral("r7"), kNow);
    operation(9, bobId, QStringLiteral("r9"), kNow);
    ASSERT_TRUE(auditCommittedWatermark(db(), &watermark, &err));
    EXPECT_EQ(watermark, 9);

    WriterConnection writer(config.dbPath);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN IMMEDIATE")));
    ASSERT_TRUE(writer.insert(QStringLiteral("open"), tenant1));
    ASSERT_TRUE(auditCommittedWatermark(db(), &watermark, &err));
    EXPECT_EQ(watermark, 9) << "another connection's open transaction is not below the watermark";
    ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")));
    ASSERT_TRUE(auditCommittedWatermark(db(), &watermark, &err));
    EXPECT_EQ(watermark, 10);

    run(QStringLiteral("ALTER TABLE audit_event RENAME TO moved"));
    EXPECT_FALSE(auditCommittedWatermark(db(), &watermark, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("audit_watermark_read_failed:"))) << err.toStdString();
    run(QStringLiteral("ALTER TABLE moved RENAME TO audit_event"));
}

// ---- One pass across servers ----------------------------------------------------------------------------------

enum class Registry { None, FirstLive, FirstEnded };

struct LeaseCase {
    const char* name;
    qint64 renewAt;        // seconds after the first holder's pass that it runs another; -1: none
    Registry registry;     // what the published instance view says of the first holder
    bool sameInstance;     // the second holder is another process under the first one's instance id
    qint64 secondAt;       // seconds after the first holder's pass that the second tries
    bool secondRuns;
    qint64 claimedAt;      // the lease after the second's try, relative to kNow
    qint64 expiresAt;
};

TEST_F(AlertWatermark, OneHolderRunsThePassUntilItsLeaseExpiresOrItsInstanceEnds)
{
    const VyrnAlertPassHolder first{QStringLiteral("SI-first"), QStringLiteral("token-first")};
    const LeaseCase cases[] = {
        {"a standing lease", -1, Registry::None, false, 1, false, 0, 30},
        {"a standing lease of a live instance", -1, Registry::FirstLive, false, 29, false, 0, 30},
        {"an expired lease", -1, Registry::None, false, 30, true, 30, 60},
        {"a lease of an ended instance", -1, Registry::FirstEnded, false, 1, true, 1, 31},
        {"a renewed lease", 20, Registry::None, false, 40, false, 0, 50},
        {"a renewed lease, expired", 20, Registry::None, false, 50, true, 50, 80},
        {"another process under the same instance id", -1, Registry::None, true, 1, false, 0, 30},
    };
    for (const LeaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(QStringLiteral("DELETE FROM audit_event"));
        run(QStringLiteral("DELETE FROM audit_alert_cursor"));
        run(QStringLiteral("DELETE FROM audit_alert_lease"));
        vyrnPublishServerInstanceView(nullptr);
        const VyrnAlertPassHolder second{c.sameInstance ? first.instanceId : QStringLiteral("SI-second"),
                                         QStringLiteral("token-second")};
        QString err;
        qint64 id = 0;
        // Events no rule acts on: each pass evaluates exactly the new ones.
        auto addPlainEvent = [&] {
            TestEvent e;
            e.id = ++id;
            e.createdAt = kNow;
            addEvent(e);
        };

        VyrnAlertService::setClockForTesting(kNow);
        addPlainEvent();
        ASSERT_EQ(service().evaluateNewEvents(first, 10, &err), 1) << err.toStdString();
        if (c.renewAt >= 0) {
            VyrnAlertService::setClockForTesting(kNow + c.renewAt);
            addPlainEvent();
            ASSERT_EQ(service().evaluateNewEvents(first, 10, &err), 1) << err.toStdString();
        }
        if (c.registry != Registry::None) {
            auto view = std::make_shared<VyrnServerInstanceView>();
            view->now = QDateTime::currentSecsSinceEpoch();
            VyrnServerInstance holder;
            holder.instanceId = first.instanceId;
            holder.nodeId = config.nodeId;
            holder.hostId = QStringLiteral("another-host");
            holder.startedAt = view->now - 100;
            holder.heartbeatAt = view->now;
            holder.endedAt = c.registry == Registry::FirstEnded ? view->now : 0;
            view->instances.append(holder);
            vyrnPublishServerInstanceView(view);
        }

        const qint64 positionBefore = cursorPosition();
        addPlainEvent();
        VyrnAlertService::setClockForTesting(kNow + c.secondAt);
        EXPECT_EQ(service().evaluateNewEvents(second, 10, &err), c.secondRuns ? 1 : 0) << err.toStdString();
        EXPECT_EQ(cursorPosition(), c.secondRuns ? id : positionBefore);
        const QString holderId = c.secondRuns ? second.instanceId : first.instanceId;
        EXPECT_EQ(leaseRow(), QStringLiteral("%1|%2|%3").arg(holderId).arg(kNow + c.claimedAt).arg(kNow + c.expiresAt));
        if (!c.secondRuns) {
            // The holder goes on where the cursor stands.
            EXPECT_EQ(service().evaluateNewEvents(first, 10, &err), 1) << err.toStdString();
            EXPECT_EQ(cursorPosition(), id);
        }
    }
}

TEST_F(AlertWatermark, AFailedLeaseReadFailsThePassAndKeepsTheCursor)
{
    operation(1, bobId, QStringLiteral("r1"), kNow);
    run(QStringLiteral("ALTER TABLE audit_alert_lease RENAME TO moved"));
    QString err;
    EXPECT_EQ(service().evaluateNewEvents(10, &err), -1);
    EXPECT_TRUE(err.startsWith(QLatin1String("alert_lease_read_failed:"))) << err.toStdString();
    EXPECT_EQ(cursorPosition(), 0);
    run(QStringLiteral("ALTER TABLE moved RENAME TO audit_alert_lease"));
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 1) << err.toStdString();
}

}  // namespace
