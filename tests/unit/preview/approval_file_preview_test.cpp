// Previews of approval materials and original files: which source reaches the preview service, the refusals in
// their order, and the preview service's reply and refusals passed through unchanged.

#include "unit/approval/approval_view_fixture.h"
#include "preview/vyrn_preview_service.h"

#include <QJsonArray>

namespace zulvas_test
{
namespace
{

// Stands in for the preview service's open step: each request that gets that far is kept in
// `opened`, and the answer is a fixed reply, or `refusal` with status 451 when that is set. A case
// can so tell a request turned down before the service from one turned down by it.
class ApprovalPreviewTest : public ApprovalViewTest
{
  protected:
    void SetUp() override
    {
        ApprovalViewTest::SetUp();
        VyrnPreviewService::setOpenHookForTesting(
            [this](const AuthUser&, const QJsonObject& request, QString* err, int* status) {
                // Recorded before the refusal is looked at, so a request the hook refuses still
                // counts as having reached the service.
                opened.append(request);
                if (!refusal.isEmpty()) {
                    *err = refusal;
                    *status = 451;
                    return QJsonObject();
                }
                return QJsonObject{{"previewId", "PV1"}, {"viewer", "pdf"}};
            });
    }
    void TearDown() override
    {
        // The hook is set on the class and captures this fixture, so left installed it would be
        // called with a dangling pointer once the test object is gone.
        VyrnPreviewService::setOpenHookForTesting({});
        ApprovalViewTest::TearDown();
    }
    // Takes the body by value, so adding the tenant leaves the case table untouched. The status is
    // preset to 200 here, whatever the caller put in it; a refusal therefore has to write its own.
    QJsonObject filePreview(qint64 who, QJsonObject body, QString* err, int* status)
    {
        body.insert("corpId", "C1");
        *status = 200;
        return preview().approvalOriginalFilePreview(caller(who), body, err, status);
    }
    VyrnPreviewService preview() const { return VyrnPreviewService(config, db()); }
    QList<QJsonObject> opened;
    // Empty means the hook answers with success.
    QString refusal;
};

TEST_F(ApprovalPreviewTest, MaterialPreviewNamesTheMaterial)
{
    const qint64 user = person("amy");
    assertSeeded();
    struct Case {
        const char* body;
        const char* material;  // empty: refused with missing_material_id
    };
    // A materialId comes before id, and a number is turned into text, so 77 is sent as "77". A
    // materialId that is present but blank is refused; it does not fall back to the usable id M1.
    for (const Case& c : std::vector<Case>{{R"({"corpId":"C1","id":"M1"})", "M1"},
                                           {R"({"corpId":"C1","materialId":77,"id":"M1"})", "77"},
                                           {R"({"corpId":"C1","materialId":" ","id":"M1"})", ""},
                                           {R"({"corpId":"C1"})", ""}}) {
        opened.clear();
        QString err;
        int status = 200;
        const QJsonObject reply = preview().approvalMaterialPreview(caller(user), jsonObject(c.body), &err, &status);
        if (QString::fromLatin1(c.material).isEmpty()) {
            EXPECT_EQ(status, 400) << c.body;
            EXPECT_EQ(err, QStringLiteral("missing_material_id")) << c.body;
            EXPECT_TRUE(opened.isEmpty()) << c.body;
            continue;
        }
        EXPECT_EQ(reply.value("previewId"), QJsonValue("PV1")) << c.body;
        // Stops the test here when nothing was recorded, since the next check indexes the list.
        ASSERT_EQ(opened.size(), 1) << c.body;
        EXPECT_EQ(opened[0], QJsonObject({{"sourceType", "approval_material"},
                                          {"corpId", "C1"},
                                          {"materialId", QString::fromLatin1(c.material)}}))
            << c.body;
    }
}

TEST_F(ApprovalPreviewTest, FilePreviewPicksTheSourceOrRefuses)
{
    const qint64 requester = person("req");
    const qint64 stranger = person("stranger", QString(), true);
    // The payload names no task, so the expected TK1 can only come from the request's target.
    request("RT", requester, "task.send", "pending", {{"password", "x"}}, 100, "task", "TK1");
    // Payload and target disagree here: TK2 is expected, so the payload's taskId wins over the
    // target's TK1.
    request("RT2", requester, "task.send", "pending", {{"taskId", "TK2"}}, 100, "task", "TK1");
    // Neither the payload nor the target gives a task id, which leads to
    // missing_task_preview_target.
    request("RT0", requester, "task.send", "pending", {}, 100, "task", QVariant());
    // The list mixes strings with the number 9 and a lower-case "l2", so that asking for "9" or
    // "L2" must find nothing.
    request("RX", requester, "file.extract", "pending", {{"fileIds", QJsonArray{"L1", 9, "l2"}}}, 100, "file_extract",
            "P1");
    request("RG", requester, "group.create", "pending", {}, 100, "group", "W1");
    // Lists L1 just as RX does but is still refused as unsupported, so a matching file id alone is
    // not enough.
    request("RF", requester, "file.outbound_policy", "pending", {{"fileIds", QJsonArray{"L1"}}}, 100, "x", "P1");
    // Belongs to tenant C2 while filePreview asks as C1; the answer is 404, not 403.
    request("RO", requester, "demo.request", "pending", {}, 100, "demo", "T", "snapshot",
            seed.tenant(QStringLiteral("C2")));
    assertSeeded();

    struct Case {
        const char* name;
        qint64 who;
        QJsonObject body;
        int status;
        QString err;
        QJsonObject sent;  // what reaches the preview service on success
    };
    // Both spellings of the ids are accepted: requestId or id, fileId or file_id. A fileId that is
    // present but blank is refused even with a good file_id beside it. For extract requests the
    // file must be in the payload's list, compared as exact text, while for tasks the file id is
    // passed on without such a list.
    const std::vector<Case> cases{
        {"task file",
         requester,
         {{"requestId", "RT"}, {"fileId", "F1"}},
         200,
         "",
         {{"corpId", "C1"}, {"sourceType", "task"}, {"taskId", "TK1"}, {"fileId", "F1"}, {"approvalRequestId", "RT"}}},
        {"task named by the payload",
         requester,
         {{"id", "RT2"}, {"file_id", "F2"}},
         200,
         "",
         {{"corpId", "C1"}, {"sourceType", "task"}, {"taskId", "TK2"}, {"fileId", "F2"}, {"approvalRequestId", "RT2"}}},
        {"library file",
         requester,
         {{"requestId", "RX"}, {"fileId", "L1"}},
         200,
         "",
         {{"corpId", "C1"}, {"sourceType", "library"}, {"fileId", "L1"}, {"approvalRequestId", "RX"}}},
        {"no request id", requester, {{"fileId", "F1"}}, 400, "missing_approval_file_preview_params", {}},
        {"blank file id",
         requester,
         {{"requestId", "RT"}, {"fileId", " "}, {"file_id", "F1"}},
         400,
         "missing_approval_file_preview_params",
         {}},
        {"another tenant", requester, {{"requestId", "RO"}, {"fileId", "F1"}}, 404, "not_found", {}},
        {"not visible", stranger, {{"requestId", "RX"}, {"fileId", "L1"}}, 403, "permission_denied", {}},
        {"send task without task id",
         requester,
         {{"requestId", "RT0"}, {"fileId", "F1"}},
         400,
         "missing_task_preview_target",
         {}},
        {"number never matches", requester, {{"requestId", "RX"}, {"fileId", "9"}}, 404, "file_not_found", {}},
        {"letter case matters", requester, {{"requestId", "RX"}, {"fileId", "L2"}}, 404, "file_not_found", {}},
        {"group creation",
         requester,
         {{"requestId", "RG"}, {"fileId", "L1"}},
         400,
         "unsupported_approval_file_preview",
         {}},
        {"outbound policy",
         requester,
         {{"requestId", "RF"}, {"fileId", "L1"}},
         400,
         "unsupported_approval_file_preview",
         {}},
    };
    for (const Case& c : cases) {
        opened.clear();
        QString err;
        int status = 0;
        const QJsonObject reply = filePreview(c.who, c.body, &err, &status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(reply, QJsonObject({{"previewId", "PV1"}, {"viewer", "pdf"}})) << c.name;
            ASSERT_EQ(opened.size(), 1) << c.name;
            EXPECT_EQ(opened[0], c.sent) << c.name;
        } else {
            // A refusal made by the approval checks must never reach the preview service.
            EXPECT_TRUE(opened.isEmpty()) << c.name;
        }
    }

    // The preview service's refusal passes through with its status; without a seam the service itself answers, here
    // for a task whose file does not exist.
    refusal = "preview_source_denied";
    QString err;
    int status = 0;
    // The same request succeeded in the table above, so only the hook's refusal can account for
    // the different outcome.
    EXPECT_TRUE(filePreview(requester, {{"requestId", "RT"}, {"fileId", "F1"}}, &err, &status).isEmpty());
    EXPECT_EQ(status, 451);
    EXPECT_EQ(err, QStringLiteral("preview_source_denied"));
    VyrnPreviewService::setOpenHookForTesting({});
    // Still holds the refusal from the call before; the status needs no reset because filePreview
    // presets it.
    err.clear();
    EXPECT_TRUE(filePreview(requester, {{"requestId", "RT"}, {"fileId", "F1"}}, &err, &status).isEmpty());
    EXPECT_EQ(status, 404);
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
}

}  // namespace
}  // namespace zulvas_test
