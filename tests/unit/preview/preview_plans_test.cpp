// The lookups of every preview call search their tables by index, however many tasks, shares and grants a tenant
// holds: the signed-in open and status, and the public open, status and resource under a share with an extract
// code, each traced statement by statement and its query plan read.
#include "preview_fixture.h"

#include "support/statement_plans.h"

namespace preview_test
{
namespace
{

class PreviewPlansTest : public PreviewTest
{
};

TEST_F(PreviewPlansTest, EveryPreviewCallSearchesTasksSharesAndGrantsByIndex)
{
    // Enough rows beside the measured ones that the planner has something to choose between.
    for (int i = 0; i < 50; ++i) {
        const QString taskId = QStringLiteral("T-OTHER-%1").arg(i);
        addFile(addTask({taskId}), taskId, {});
        addPolicy(QStringLiteral("P-OTHER-%1").arg(i), taskId, QVariant(), QStringLiteral("download"), 1);
    }
    addFile(addTask({}), "T1", {});
    addPolicy("P1", "T1", QVariant(), "previewOnly", 10,
              {{"extract_code_hash", extractCodeHash(config().auth.sessionPepper, "1234")}});

    zulvas_test::StatementTrace trace(conn());
    QString err;
    int status = 200;
    const QJsonObject opened = service().open(
        user(alice), QJsonObject{{"sourceType", "task"}, {"taskId", "T1"}, {"fileId", "F000001"}}, &err, &status);
    ASSERT_EQ(opened.value("state").toString(), "ready") << err.toStdString();
    service().status(user(alice), {{"previewId", opened.value("previewId").toString()}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();

    const QJsonObject shared = service().publicOpen(
        {{"policyId", "P1"}, {"fileId", "F000001"}, {"code", "1234"}, {"_publicClientIp", "10.1.1.1"}}, &err, &status);
    ASSERT_EQ(shared.value("state").toString(), "ready") << err.toStdString();
    const QString id = shared.value("previewId").toString();
    service().publicStatus({{"previewId", id}, {"_publicClientIp", "10.1.1.1"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const VyrnPreviewResource resource = service().publicResource(id, "10.1.1.1");
    ASSERT_TRUE(resource.ok) << resource.error.toStdString();

    const QStringList tables{"task", "task_file", "file_outbound_policy", "file_extract_grant"};
    for (const QString& table : tables)
        EXPECT_TRUE(trace.touched(table)) << table.toStdString() << " was never looked up";
    const QStringList scans = trace.scanning(tables);
    EXPECT_TRUE(scans.isEmpty()) << scans.join(QStringLiteral("\n\n")).toStdString();
}

}  // namespace
}  // namespace preview_test
