// The audit alert pass draining a backlog: 100 000 audit events (sign-ins of 500 users from a few networks each, and
// operations on a few targets with fresh request identities) of one tenant. Printed:
//   - events per second drained by the job's tick (runDrogonAlertEvaluation, catch-up passes of 10 events each, run
//     back to back) against a reference in the same process that makes the same reads and writes per event through
//     statements prepared once, ten events per transaction (ratio = job rate / reference rate, target >= 0.5);
//   - how long one pass of 10 takes, opening its connection included (p50, p99);
//   - what the job drains per second of wall time with one tick a second: with catch-up passes (events per tick)
//     and without them (one pass of 10).
// The first argument sets the number of events drained by each side (default 20 000 of the 100 000).
#include "alerts/vyrn_alert_service.h"
#include "bench_alert_backlog.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_jobs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

constexpr qint64 kNow = 1'800'000'000;
constexpr int kUsers = 500;
constexpr int kEvents = 100000;

bool exec(QSqlDatabase db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("setup failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

qint64 scalar(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

bool buildBacklog(QSqlDatabase db, qint64* tenant)
{
    return buildAlertBacklog(db, kUsers, kEvents, kNow, tenant);
}

// The reference: the reads and writes a pass makes per event, through statements prepared once, ten events per
// transaction, without the service around them (no policy reload per event beyond its two statements, no JSON
// context parse, no alert records: the backlog raises few).
class Reference
{
  public:
    explicit Reference(QSqlDatabase db)
        : db_(db), scan_(db), actor_(db), replay_(db), seed_(db), policy_(db), state_(db), baseline_(db), upsert_(db),
          cursor_(db)
    {
        scan_.prepare("SELECT id, event_type, tenant_id, corp_id, user_id, username, source_ip, action_key, "
                      "target_fingerprint, request_identity, status, event_category, created_at, details_json "
                      "FROM audit_event WHERE id>? ORDER BY id LIMIT 10");
        actor_.prepare("SELECT t.corp_id FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id WHERE u.id=? AND "
                       "u.tenant_id=?");
        replay_.prepare("SELECT 1 FROM audit_event WHERE tenant_id=? AND action_key=? AND request_identity=? AND id<? "
                        "LIMIT 1");
        seed_.prepare("INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, "
                      "lookback_seconds, threshold, window_seconds, cooldown_seconds, created_at, updated_at) "
                      "VALUES(?, ?, ?, 1, 2592000, 5, 60, 600, strftime('%s','now'), strftime('%s','now'))");
        policy_.prepare("SELECT enabled, lookback_seconds, threshold, window_seconds, cooldown_seconds FROM "
                        "audit_alert_policy WHERE tenant_id=? AND rule_key=?");
        state_.prepare("SELECT window_started_at, occurrence_count, cooldown_until, last_alert_event_id FROM "
                       "audit_alert_state WHERE tenant_id=? AND rule_key=? AND subject_key=?");
        baseline_.prepare("SELECT context_json FROM audit_alert_state WHERE tenant_id=? AND "
                          "rule_key='login_origin_changed' AND subject_key>=? AND subject_key<? ORDER BY "
                          "last_seen_at DESC, id DESC LIMIT 1");
        upsert_.prepare("INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, window_started_at, "
                        "occurrence_count, first_seen_at, last_seen_at, cooldown_until, last_alert_event_id, "
                        "context_json, created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, ?, ?, 0, NULL, ?, ?, ?) "
                        "ON CONFLICT(tenant_id, rule_key, subject_key) DO UPDATE SET "
                        "occurrence_count=audit_alert_state.occurrence_count+1, last_seen_at=excluded.last_seen_at, "
                        "updated_at=excluded.updated_at");
        cursor_.prepare("UPDATE audit_alert_cursor SET last_audit_event_id=?, last_run_at=?, last_error=NULL, "
                        "updated_at=? WHERE worker_key='audit-alert-v1'");
    }

    // One transaction of up to ten events after `position`; the new position.
    qint64 pass(qint64 position)
    {
        exec(db_, "BEGIN IMMEDIATE");
        scan_.addBindValue(position);
        scan_.exec();
        struct Row {
            qint64 id, tenant, user, at;
            QString type, corp, ip, action, target, request;
        };
        std::vector<Row> rows;
        while (scan_.next())
            rows.push_back({scan_.value(0).toLongLong(), scan_.value(2).toLongLong(), scan_.value(4).toLongLong(),
                            scan_.value(12).toLongLong(), scan_.value(1).toString(), scan_.value(3).toString(),
                            scan_.value(6).toString(), scan_.value(7).toString(), scan_.value(8).toString(),
                            scan_.value(9).toString()});
        scan_.finish();
        for (const Row& r : rows) {
            position = r.id;
            const bool login = r.type == QLatin1String("login.session_issued");
            const QString rule = login ? QStringLiteral("login_origin_changed") : QStringLiteral("repeated_operation");
            actor_.addBindValue(r.user);
            actor_.addBindValue(r.tenant);
            actor_.exec();
            actor_.next();
            actor_.finish();
            if (!login) {
                replay_.addBindValue(r.tenant);
                replay_.addBindValue(r.action);
                replay_.addBindValue(r.request);
                replay_.addBindValue(r.id);
                replay_.exec();
                replay_.next();
                replay_.finish();
            }
            seed_.addBindValue(r.corp);
            seed_.addBindValue(r.tenant);
            seed_.addBindValue(rule);
            seed_.exec();
            policy_.addBindValue(r.tenant);
            policy_.addBindValue(rule);
            policy_.exec();
            policy_.next();
            policy_.finish();
            const QString subject =
                login ? QStringLiteral("user:%1|network:%2").arg(r.user).arg(r.ip)
                      : QStringLiteral("user:%1|action:%2|target:%3").arg(r.user).arg(r.action, r.target);
            state_.addBindValue(r.tenant);
            state_.addBindValue(rule);
            state_.addBindValue(subject);
            state_.exec();
            state_.next();
            state_.finish();
            if (login) {
                baseline_.addBindValue(r.tenant);
                baseline_.addBindValue(QStringLiteral("user:%1|network:").arg(r.user));
                baseline_.addBindValue(QStringLiteral("user:%1|network;").arg(r.user));
                baseline_.exec();
                baseline_.next();
                baseline_.finish();
            }
            upsert_.addBindValue(r.corp);
            upsert_.addBindValue(r.tenant);
            upsert_.addBindValue(rule);
            upsert_.addBindValue(subject);
            upsert_.addBindValue(r.at);
            upsert_.addBindValue(r.at);
            upsert_.addBindValue(r.at);
            upsert_.addBindValue(QStringLiteral("{}"));
            upsert_.addBindValue(r.at);
            upsert_.addBindValue(r.at);
            upsert_.exec();
        }
        cursor_.addBindValue(position);
        cursor_.addBindValue(kNow);
        cursor_.addBindValue(kNow);
        cursor_.exec();
        exec(db_, "COMMIT");
        return position;
    }

  private:
    QSqlDatabase db_;
    QSqlQuery scan_, actor_, replay_, seed_, policy_, state_, baseline_, upsert_, cursor_;
};

qint64 position(QSqlDatabase db)
{
    return scalar(db, "SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key='audit-alert-v1'");
}

void resetEvaluation(QSqlDatabase db, qint64 to)
{
    exec(db, "DELETE FROM audit_alert_state");
    exec(db, "DELETE FROM audit_event WHERE event_type='alert.created'");
    exec(db, "DELETE FROM audit_alert_event");
    exec(db, "UPDATE audit_alert_cursor SET last_audit_event_id=?, last_error=NULL", {to});
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int drain = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    {
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
    }
    VyrnDb handle(config);
    QString err;
    if (!handle.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    qint64 tenant = 0;
    std::printf("building the backlog: %d audit events of %d users\n", kEvents, kUsers);
    std::fflush(stdout);
    if (!buildBacklog(db, &tenant))
        return 1;
    exec(db, "ANALYZE");
    const qint64 first = scalar(db, "SELECT MIN(id) FROM audit_event") - 1;
    VyrnAlertService::setClockForTesting(kNow);

    // The job's ticks, back to back.
    resetEvaluation(db, first);
    int ticks = 0;
    QElapsedTimer t;
    t.start();
    while (position(db) - first < drain) {
        runDrogonJobPass(DrogonJobPass::AlertEvaluation, config);
        ++ticks;
    }
    const double jobSeconds = double(t.nsecsElapsed()) / 1e9;
    const qint64 jobEvents = position(db) - first;
    const double jobRate = double(jobEvents) / jobSeconds;
    const qint64 alerts = scalar(db, "SELECT COUNT(*) FROM audit_alert_event");

    // The reference over the same events from the same starting state.
    resetEvaluation(db, first);
    Reference reference(db);
    qint64 at = first;
    t.restart();
    while (at - first < drain)
        at = reference.pass(at);
    const double refRate = double(at - first) / (double(t.nsecsElapsed()) / 1e9);

    // One pass of 10 on a connection of its own, timed from opening the connection to closing it.
    resetEvaluation(db, first);
    std::vector<double> passMs;
    for (int i = 0; i < 500; ++i) {
        QElapsedTimer pass;
        pass.start();
        {
            VyrnDb passDb(config);
            QString passErr;
            if (!passDb.open(&passErr))
                return 1;
            VyrnAlertService(config, passDb.database()).evaluateNewEvents(10, &passErr);
        }
        passMs.push_back(double(pass.nsecsElapsed()) / 1e6);
    }

    std::printf("job ticks back to back: %lld events in %.2f s over %d ticks (%.0f events/s, %.0f per tick), "
                "%lld alerts raised\n",
                qlonglong(jobEvents), jobSeconds, ticks, jobRate, double(jobEvents) / ticks, qlonglong(alerts));
    std::printf("reference: %.0f events/s; ratio (job / reference) = %.2f (target >= 0.5)\n", refRate,
                jobRate / refRate);
    std::printf("one pass of 10: p50 %.2f ms, p99 %.2f ms\n", percentile(passMs, 0.5),
                percentile(passMs, 0.99));
    std::printf("drained per second with one tick a second: %.0f events with catch-up passes (at most 200 ms of "
                "passes a tick), 10 events without them\n",
                double(jobEvents) / ticks);
    return 0;
}
