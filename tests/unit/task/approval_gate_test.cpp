// The approval gate of the roads that submit approvals: with no approval service installed every call is refused,
// loudly, as an approval that could not be created; once one is installed every gate opened is that one's.

#include "core/vyrn_common.h"
#include "security/vyrn_antivirus.h"
#include "support/log_capture.h"
#include "task/vyrn_approval_gate.h"

#include <QJsonArray>
#include <QSqlDatabase>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Checks what openApprovalGate hands out in the two states installApprovalGate can leave behind:
// no factory, or a factory that builds gates. The first test looks at the result, error text,
// status and log lines of the refusing gate. The second installs a factory of CountingGate
// objects, whose shared counter shows whether a call reached the installed service. The installed
// factory outlives a single test, so the fixture clears it around each one.
const QString kRefused = QStringLiteral("approval_insert_failed:approval_service_not_installed");

class ApprovalGateTest : public ::testing::Test {
protected:
    void SetUp() override { installApprovalGate({}); }
    // A factory may capture locals of its test by reference, as the counting one below does, so
    // none may stay installed after the body returns.
    void TearDown() override { installApprovalGate({}); }

    AuthUser caller;
    QJsonObject body{{QStringLiteral("approvalAttachments"), QJsonArray{}}};
};

// Stands in for the approval service: answers every call as accepted and counts them.
class CountingGate final : public VyrnApprovalGate {
public:
    explicit CountingGate(int* calls) : calls_(calls) {}
    bool ensureAttachmentReservation(const AuthUser&, const QString&, const QString&, const QString&,
                                     const QJsonObject&, QString* reservationId, QString*, int*) override
    {
        // The reservation id is a required output here, while submitTaskSendApproval accepts a
        // null requestId.
        ++*calls_;
        *reservationId = QStringLiteral("SR-1");
        return true;
    }
    void scanAttachmentsAhead(const AuthUser&, const QJsonObject&) override { ++*calls_; }
    bool commitMaterials(const AuthUser&, const QString&, const QString&, const QString&, const QString&,
                         const QJsonObject&, const QString&, QString*, int*,
                         QList<DeferredApprovalMaterialScan>*) override
    {
        ++*calls_;
        return true;
    }
    bool persistDeferredScans(const AuthUser&, const QString&, const QString&, const QString&,
                              const QList<DeferredApprovalMaterialScan>&, QString*, int*) override
    {
        ++*calls_;
        return true;
    }
    bool validateTaskSendCollaboration(const QString&, qint64, qint64, const QJsonObject&, QString*, int*) override
    {
        ++*calls_;
        return true;
    }
    QJsonObject submit(const AuthUser&, const QJsonObject&, QString*, int*) override
    {
        ++*calls_;
        // Differs from the AR-2 of submitTaskSendApproval, so a test can tell which method
        // answered.
        return QJsonObject{{QStringLiteral("requestId"), QStringLiteral("AR-1")}};
    }
    bool submitTaskSendApproval(qint64, QString* requestId, QString*, int*) override
    {
        ++*calls_;
        if (requestId)
            *requestId = QStringLiteral("AR-2");
        return true;
    }

private:
    // Borrowed from the test and shared by every gate its factory builds; it must outlive them.
    int* calls_;
};

TEST_F(ApprovalGateTest, WithoutAnApprovalServiceEveryCallIsRefusedAndLogged)
{
    // Has to exist before the first gate call, or that call's line would be absent from the count
    // at the end.
    zulvas_test::LogCapture log;
    // A default-constructed QSqlDatabase is an invalid connection, so no refusal below can rest on
    // a database answer.
    const std::unique_ptr<VyrnApprovalGate> gate = openApprovalGate(VyrnConfig(), QSqlDatabase());
    ASSERT_NE(gate, nullptr);
    QList<DeferredApprovalMaterialScan> scans;

    // A stale id goes in to prove that a refused reservation clears it.
    QString reservationId = QStringLiteral("left-over");
    QString err;
    int status = 200;
    EXPECT_FALSE(gate->ensureAttachmentReservation(caller, "task", "T1", "task.send:T1", body, &reservationId, &err,
                                                   &status));
    EXPECT_EQ(reservationId, QString());
    EXPECT_EQ(err, kRefused);
    EXPECT_EQ(status, 500);

    // Gives each call a fresh error and a status of 200, so a refusal cannot pass on values left
    // by the call before it. The run function returns true for "accepted".
    const auto refused = [&](const char* call, const std::function<bool(QString*, int*)>& run) {
        QString callErr;
        int callStatus = 200;
        EXPECT_FALSE(run(&callErr, &callStatus)) << call;
        EXPECT_EQ(callErr, kRefused) << call;
        EXPECT_EQ(callStatus, 500) << call;
    };
    refused("commitMaterials", [&](QString* e, int* s) {
        return gate->commitMaterials(caller, "task.send", "task", "T1", QString(), body, "SR-1", e, s, &scans);
    });
    refused("persistDeferredScans", [&](QString* e, int* s) {
        return gate->persistDeferredScans(caller, "task.send", "task", "T1", scans, e, s);
    });
    refused("validateTaskSendCollaboration", [&](QString* e, int* s) {
        return gate->validateTaskSendCollaboration("C1", 1, 2, body, e, s);
    });
    // submit has no bool result: an empty object is its refusal, hence the negation.
    refused("submit", [&](QString* e, int* s) { return !gate->submit(caller, body, e, s).isEmpty(); });
    refused("submitTaskSendApproval", [&](QString* e, int* s) {
        // Unlike the reservation id above, a refused request id is left as the caller had it.
        QString requestId = QStringLiteral("kept");
        const bool ok = gate->submitTaskSendApproval(7, &requestId, e, s);
        EXPECT_EQ(requestId, QStringLiteral("kept"));
        return ok;
    });
    // Returns nothing and has no error output, so the log line is the only sign of its refusal.
    gate->scanAttachmentsAhead(caller, body);

    int logged = 0;
    for (const QString& line : log.lines())
        logged += line.contains(QStringLiteral("no approval service is installed")) ? 1 : 0;
    // One direct reservation call, five calls through refused and one scan make seven; opening the
    // gate adds no such line.
    EXPECT_EQ(logged, 7);
}

TEST_F(ApprovalGateTest, AnInstalledServiceAnswersEveryGateUntilItIsTakenAway)
{
    int calls = 0;
    int opened = 0;
    installApprovalGate([&](const VyrnConfig&, const QSqlDatabase&) {
        ++opened;
        return std::make_unique<CountingGate>(&calls);
    });
    QString err;
    int status = 200;
    QString requestId;
    // The temporary gate is destroyed at the end of this statement; only the counter outside it
    // keeps the call.
    EXPECT_TRUE(openApprovalGate(VyrnConfig(), QSqlDatabase())->submitTaskSendApproval(1, &requestId, &err, &status));
    EXPECT_EQ(requestId, QStringLiteral("AR-2"));
    const std::unique_ptr<VyrnApprovalGate> gate = openApprovalGate(VyrnConfig(), QSqlDatabase());
    EXPECT_EQ(gate->submit(caller, body, &err, &status).value(QStringLiteral("requestId")).toString(),
              QStringLiteral("AR-1"));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(status, 200);
    // The factory runs once per open, not once per installation: two opens, with one call on each
    // gate.
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(calls, 2);

    // A factory that opens nothing leaves the refusing gate, as does taking the service away.
    installApprovalGate([](const VyrnConfig&, const QSqlDatabase&) { return std::unique_ptr<VyrnApprovalGate>(); });
    EXPECT_FALSE(openApprovalGate(VyrnConfig(), QSqlDatabase())->submitTaskSendApproval(1, nullptr, &err, &status));
    EXPECT_EQ(err, kRefused);
    installApprovalGate({});
    // Still holds the refusal from the previous call, which would let the next check pass by
    // itself.
    err.clear();
    EXPECT_TRUE(openApprovalGate(VyrnConfig(), QSqlDatabase())->submit(caller, body, &err, &status).isEmpty());
    EXPECT_EQ(err, kRefused);
    // Unchanged, so neither of the last two calls reached a CountingGate.
    EXPECT_EQ(calls, 2);
}

}  // namespace
