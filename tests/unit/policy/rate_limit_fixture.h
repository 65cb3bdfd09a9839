// The rate-limit runtime on a fresh database: tenant "C1" with users alice and bob, rate-limit rules written
// straight into their table, a service on a test clock whose sleeper only advances the clock (and may run a
// hook), and readers of the runtime tables.
#pragma once

#include "core/vyrn_common.h"
#include "policy/vyrn_rate_limit.h"
#include "support/org_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <functional>
#include <vector>

namespace zulvas_test {

// One row for rate_limit_policy, written by addRule(). The first five fields have no default; the
// others make a UTC rule for all subjects that share one schedule, with empty exceptions. So {"U",
// "upload", "bytes", 1048576, 1} allows uploads 1 MiB in a window of 1 s.
struct RateRule {
    const char* id;
    const char* direction;
    const char* metric;
    qint64 limit;
    int window;
    const char* subjectType = "all";
    const char* subjectKey = "";
    const char* mode = "shared";
    const char* exceptions = "{}";
    const char* schedule = "{}";
    const char* timezone = "UTC";
};

class RateLimitTest : public OrgDbTest {
protected:
    // A multiple of 60 s (2023-11-14T22:14:00Z) and then some milliseconds into that second.
    static constexpr qint64 kStartMs = 1700000040000LL + 345;

    void SetUp() override
    {
        // The base set-up has to come first, since the seeding below writes through it.
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        aliceId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("alice"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        alice.userId = aliceId;
        alice.tenantId = tenant;
        alice.corpId = QStringLiteral("C1");
        alice.username = QStringLiteral("alice");
        // Bob starts as a copy so that both users share tenant and corp; just the id and the name
        // differ.
        bob = alice;
        bob.userId = bobId;
        bob.username = QStringLiteral("bob");
    }

    void addRule(const RateRule& r, int priority = 1000)
    {
        // The values are bound in column order, not in the field order of RateRule: the metric
        // follows the subject key here.
        seed.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                                 "subject_type, subject_key, metric, limit_value, window_seconds, mode, "
                                 "exception_json, schedule_json, timezone, priority, created_at, updated_at) "
                                 "VALUES('C1', ?, ?, 'n', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1)"),
                  {tenant, QString::fromUtf8(r.id), QString::fromUtf8(r.direction), QString::fromUtf8(r.subjectType),
                   QString::fromUtf8(r.subjectKey), QString::fromUtf8(r.metric), r.limit, r.window,
                   QString::fromUtf8(r.mode), QString::fromUtf8(r.exceptions), QString::fromUtf8(r.schedule),
                   QString::fromUtf8(r.timezone), priority});
        // A failed assertion leaves this helper, not the calling test, which goes on after the
        // failure is recorded.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Builds a new service on each call. Both callbacks reach the fixture through this, so a test
    // that changes now moves the time for services already made as well.
    VyrnRateLimitService service()
    {
        VyrnRateLimitService s(config, db());
        s.setClock([this] { return now; },
                   [this](int ms) {
                       sleeps.push_back(ms);
                       now += ms;
                       // The hook runs after the clock has moved, so it sees the time at which the
                       // sleeper wakes.
                       if (onSleep)
                           onSleep();
                   });
        return s;
    }

    QVariant cell(const QString& sql, const QVariantList& values = {}) { return seed.exec(sql, values); }
    qint64 number(const QString& sql, const QVariantList& values = {}) { return cell(sql, values).toLongLong(); }
    qint64 rows(const char* table)
    {
        // The table name is put into the text because SQL placeholders cannot stand for
        // identifiers.
        return number(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)));
    }
    qint64 scheduleEnd(const char* policyId, const QString& bucket = QStringLiteral("shared"))
    {
        return number(QStringLiteral("SELECT next_available_at_ms FROM rate_limit_schedule WHERE policy_id=? AND "
                                     "subject_bucket=?"),
                      {QString::fromUtf8(policyId), bucket});
    }
    QString leaseState(const QString& leaseId)
    {
        // In SQLite a NULL operand makes the whole concatenation NULL, so IFNULL is what lets a
        // lease without a reason read as "active/".
        return cell(QStringLiteral("SELECT state || '/' || IFNULL(release_reason,'') FROM rate_limit_transfer_lease "
                                   "WHERE lease_id=?"),
                    {leaseId})
            .toString();
    }

    QString markerDir() const { return rateTransferCompletionDir(config); }
    // A marker file with the given content and modification time (Unix seconds; 0 keeps the current time).
    QString writeMarker(const QString& id, const QByteArray& content = "done\n", qint64 mtimeSecs = 0)
    {
        QDir().mkpath(markerDir());
        const QString path = markerDir() + QLatin1Char('/') + id + QStringLiteral(".log");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.flush();  // a write still buffered at close would set the time to now
        // Without a given time the file carries the host's clock, not the test clock. That is
        // later than kStartMs, so such a marker counts as newer than a lease opened in a test.
        if (mtimeSecs > 0) {
            // Qt sets file times through an open file, so this has to come before close().
            EXPECT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtimeSecs), QFileDevice::FileModificationTime));
        }
        f.close();
        return path;
    }

    qint64 tenant = 0, aliceId = 0, bobId = 0;
    AuthUser alice, bob;
    qint64 now = kStartMs;
    std::vector<int> sleeps;
    std::function<void()> onSleep;
};

}  // namespace zulvas_test
