// Administrators acting at once, each request on its own connection: creations of one corp id give one tenant and
// "tenant_exists" for the others (never a busy failure, since the first statement of the transaction is the write),
// creations of different corps all succeed, and binding upserts of one corp and node keep one row. Counted outcomes.
#include "admin_fixture.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using admin_test::AdminDbTest;
using admin_test::json;
using admin_test::platformAdmin;
using S = VyrnAdminService;

// Races eight administration calls against one database and judges them by error codes and
// leftover rows, because the order in which they finish cannot be foreseen. race() gives each
// thread its own handle and service, holds them at a barrier, and collects one outcome from each.
// A test passes in the single operation to repeat, then checks the tables through the fixture's
// count() once all threads have been joined. The threads share the fixture's config, the ready
// counter and the outcome list, which is written under a mutex.
class AdminConcurrency : public AdminDbTest {
protected:
    static constexpr int kThreads = 8;

    // Runs body(i) on kThreads threads, each with a connection of its own; outcomes by error code ("" = success).
    QStringList race(const std::function<QJsonObject(VyrnAdminService&, int, QString*, int*)>& body)
    {
        QStringList outcomes;
        std::mutex lock;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                QString err;
                int status = 200;
                {
                    // This block destroys the service and then the handle before
                    // releaseThreadConnections() runs on the same thread.
                    VyrnDb handle(config);
                    if (handle.open(&err)) {
                        VyrnAdminService service(config, handle.database());
                        // A thread reports ready only after opening its connection, so the time
                        // spent connecting does not spread the calls apart.
                        ++ready;
                        while (ready.load() < kThreads)
                            std::this_thread::yield();
                        body(service, i, &err, &status);
                    }
                }
                VyrnDb::releaseThreadConnections();
                std::lock_guard<std::mutex> guard(lock);
                // Keeps the text before the first colon, so an error of the form code:detail
                // counts under its code. A success leaves err empty and adds an empty string.
                outcomes << err.section(QLatin1Char(':'), 0, 0);
            });
        }
        // The threads hold references to this function's locals, so all must end before the list
        // is read or race() returns.
        for (std::thread& t : threads)
            t.join();
        outcomes.sort();
        return outcomes;
    }
};

TEST_F(AdminConcurrency, OneCorpIdGivesOneTenant)
{
    const QStringList outcomes = race([](VyrnAdminService& s, int, QString* err, int* status) {
        return s.tenantAdd(platformAdmin(), json(R"({"corpId":"corp-race","storageQuotaBytes":64})"), err, status);
    });
    // One success and seven tenant_exists make up all eight outcomes, so a different code from
    // even one thread fails the test.
    EXPECT_EQ(outcomes.count(QString()), 1) << outcomes.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(outcomes.count(QStringLiteral("tenant_exists")), kThreads - 1)
        << outcomes.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_corp WHERE corp_id='corp-race'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE corp_id='corp-race' "
                                   "AND quota_bytes=64")),
              1);
}

TEST_F(AdminConcurrency, DifferentCorpsAllCreatedAndOneBindingRowPerNode)
{
    QStringList outcomes = race([](VyrnAdminService& s, int i, QString* err, int* status) {
        // Thread 3, for example, creates corp-3 with a quota of 103.
        const QString body = QStringLiteral(R"({"corpId":"corp-%1","storageQuotaBytes":%2})").arg(i).arg(100 + i);
        return s.tenantAdd(platformAdmin(), json(body.toUtf8().constData()), err, status);
    });
    EXPECT_EQ(outcomes.count(QString()), kThreads) << outcomes.join(QLatin1Char(',')).toStdString();
    // substr from position 6 drops the five characters of "corp-", so corp-3 must carry 100 + 3 =
    // 103. A quota stored under another thread's corp is not counted.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy tsp JOIN tenant_corp tc "
                                   "ON tc.id=tsp.tenant_id AND tc.corp_id=tsp.corp_id "
                                   "WHERE tsp.quota_bytes = 100 + CAST(substr(tc.corp_id, 6) AS INTEGER)")),
              kThreads);

    outcomes = race([](VyrnAdminService& s, int i, QString* err, int* status) {
        const QString body = QStringLiteral(R"({"corpId":"corp-0","nodeId":"node-b","alias":"A%1"})").arg(i);
        return s.tenantNodeMod(platformAdmin(), json(body.toUtf8().constData()), err, status);
    });
    EXPECT_EQ(outcomes.count(QString()), kThreads) << outcomes.join(QLatin1Char(',')).toStdString();
    // The aliases sent are A0 to A7 and whichever is written last stays, so the pattern accepts
    // them all.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_node_visibility WHERE corp_id='corp-0' "
                                   "AND node_id='node-b' AND alias LIKE 'A%'")),
              1);
}

}  // namespace
