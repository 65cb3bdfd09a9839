// Library, workspace and public library preview sources: who may see the file, the reasons of the library chain,
// stored keys that stay inside the data root, and the content found through a finished task file.
#include "preview_fixture.h"

#include <QDir>
#include <QFile>

#include <functional>

namespace preview_test
{
namespace
{

// Each test seeds rows through the fixture, asks the preview service for a library file and
// compares the returned source or error. Two kinds of negative result are kept apart: a refusal,
// where the call returns false with an error code, and a file that resolves but has a reason for
// not being ready. Rows go in by plain SQL, so a state such as a closed workspace with an active
// member needs no service call to build. The signed-in tests go through one helper that fixes the
// corp, while the public share test passes a policy object and no user.
class LibrarySourceTest : public PreviewTest
{
  protected:
    // An empty err stands for success in the case tables, so it has to start empty for each call.
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 200;
        VyrnPreviewSource source;
    };
    // The body is a copy, so adding corpId leaves the caller's case data as it was, and a corpId
    // already in the body would be replaced.
    Outcome library(const AuthUser& caller, QJsonObject body)
    {
        body.insert("corpId", "C1");
        Outcome o;
        o.ok = service().resolveLibraryFileSource(caller, body, &o.source, &o.err, &o.status);
        return o;
    }
    // The id doubles as the workspace name, and alice is always the owner. ASSERT_EQ returns from
    // this helper alone: a failed insert marks the test as failed, but the test body goes on.
    void workspace(const QString& id, const QString& status)
    {
        ASSERT_EQ(exec("INSERT INTO project_workspace (corp_id, tenant_id, workspace_id, name, owner_user_id, status, "
                       "created_at, updated_at) VALUES ('C1',?,?,?,?,?,1,1)",
                       {tenantId, id, id, alice, status}),
                  "");
    }
    void member(const QString& workspaceId, qint64 userId, const QString& status)
    {
        ASSERT_EQ(exec("INSERT INTO project_workspace_member (corp_id, tenant_id, workspace_id, user_id, status, "
                       "created_at, updated_at) VALUES ('C1',?,?,?,?,1,1)",
                       {tenantId, workspaceId, userId, status}),
                  "");
    }
    // Returns the new row's id, which the requests send as the resource id. MAX(id) finds it
    // because nothing else inserts between the two statements. EXPECT_EQ is used since the ASSERT
    // macros cannot return from a function with a value.
    qint64 resource(const QString& workspaceId, const QString& fileId, const QString& mode)
    {
        EXPECT_EQ(exec("INSERT INTO project_workspace_resource (corp_id, tenant_id, workspace_id, resource_type, "
                       "file_id, permission_mode, created_at) VALUES ('C1',?,?,'libraryFile',?,?,1)",
                       {tenantId, workspaceId, fileId, mode}),
                  "");
        return value("SELECT MAX(id) FROM project_workspace_resource").toLongLong();
    }
};

TEST_F(LibrarySourceTest, OwnerAdministratorAndApprovalViewers)
{
    addLibraryFile("L1", alice, "note.txt", "library bytes");
    // The requests are all pending and made by dave, so the cases for dave differ just in what the
    // payload says.
    auto extract = [&](const QString& requestId, const QString& payload) {
        ASSERT_EQ(exec("INSERT INTO approval_request (corp_id, tenant_id, request_id, approval_type, target_type, "
                       "requester_user_id, status, payload_json, created_at, updated_at) "
                       "VALUES ('C1',?,?,'file.extract','library',?,'pending',?,1,1)",
                       {tenantId, requestId, dave, payload}),
                  "");
    };
    // L1 stands second in the list, so a check of the first entry alone would miss it. The next
    // three payloads cover a single id under another key, an array in place of an object, and an
    // object that names just other files.
    extract("AR1", R"({"fileIds":["L0","L1"]})");
    extract("AR2", R"({"file_id":"L1"})");
    extract("AR3", R"(["L1"])");
    extract("AR4", R"({"fileIds":["L9"],"fileId":"L8"})");
    // The role is changed on this copy in memory. Carol does not own L1, so the role is what lets
    // her in.
    AuthUser admin = user(carol);
    admin.role = "admin";
    // The request field is the approval id expected on the granted source; it stays empty when
    // access comes from ownership or the admin role, not from an approval.
    struct Case {
        const char* name;
        AuthUser who;
        QJsonObject body;
        const char* err;
        const char* request;
    };
    // The last two cases use the owner, who could open L1 without any group. The error therefore
    // shows that half of a group and resource pair is refused, not ignored.
    const std::vector<Case> cases{
        {"owner", user(alice), {{"fileId", "L1"}}, "", ""},
        {"owner by id", user(alice), {{"id", "L1"}}, "", ""},
        {"admin", admin, {{"fileId", "L1"}}, "", ""},
        {"stranger", user(dave), {{"fileId", "L1"}}, "forbidden", ""},
        {"listed in fileIds", user(dave), {{"fileId", "L1"}, {"approvalRequestId", "AR1"}}, "", "AR1"},
        {"named by file_id", user(dave), {{"fileId", "L1"}, {"approval_request_id", "AR2"}}, "", "AR2"},
        {"payload not an object", user(dave), {{"fileId", "L1"}, {"approvalRequestId", "AR3"}}, "forbidden", ""},
        {"other files only", user(dave), {{"fileId", "L1"}, {"approvalRequestId", "AR4"}}, "forbidden", ""},
        {"not a viewer", user(bob), {{"fileId", "L1"}, {"approvalRequestId", "AR1"}}, "forbidden", ""},
        {"missing file id", user(alice), {}, "missing_preview_params", ""},
        {"unknown file", user(alice), {{"fileId", "L7"}}, "file_not_found", ""},
        {"group without resource",
         user(alice),
         {{"fileId", "L1"}, {"groupId", "W1"}},
         "missing_group_resource_context",
         ""},
        {"resource without group",
         user(alice),
         {{"fileId", "L1"}, {"groupResourceId", "9"}},
         "missing_group_resource_context",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = library(c.who, c.body);
        EXPECT_EQ(o.err, c.err);
        // The fields below describe a granted source, so a refused case ends with the error check
        // above.
        if (!o.ok)
            continue;
        EXPECT_TRUE(o.source.ready) << o.source.reason.toStdString();
        // This holds for the owner and the administrator as well: without a workspace resource,
        // the source does not offer a download.
        EXPECT_FALSE(o.source.downloadAllowed);
        EXPECT_EQ(o.source.approvalRequestId, c.request);
        EXPECT_EQ(o.source.sourceType, "library");
        EXPECT_EQ(o.source.viewerKind, "text");
        EXPECT_EQ(o.source.path, QDir(config().dataRoot).filePath("library/L1"));
    }
}

// Alice owns both files and none of the callers is alice, so any access seen here has to come from
// the workspace rows.
TEST_F(LibrarySourceTest, WorkspaceMembersSeeResourcesByTheirMode)
{
    addLibraryFile("L1", alice, "note.txt", "library bytes");
    addLibraryFile("LD", alice, "gone.txt", "x", {{"status", "deleted"}});
    workspace("W1", "active");
    workspace("W2", "closed");
    member("W1", bob, "active");
    // Carol has a membership row with another status while dave has none, so the two cases tell a
    // status check from a mere check that a row exists.
    member("W1", carol, "left");
    member("W2", bob, "active");
    // The same file is attached to W1 three times with different modes. The resource id in the
    // request therefore decides the result: previewOnly opens without download, read opens with
    // it, and disabled gives permission_denied, not forbidden.
    const qint64 previewOnly = resource("W1", "L1", "previewOnly");
    const qint64 read = resource("W1", "L1", "read");
    const qint64 disabled = resource("W1", "L1", "disabled");
    // Bob is an active member of W2 and the mode is read, which leaves the workspace status as the
    // cause of the refusal.
    const qint64 closed = resource("W2", "L1", "read");
    const qint64 deleted = resource("W1", "LD", "read");
    struct Case {
        const char* name;
        qint64 who;
        QString group;
        qint64 res;
        QString file;
        const char* err;
        bool download;
    };
    const std::vector<Case> cases{
        {"preview only", bob, "W1", previewOnly, "L1", "", false},
        {"read", bob, "W1", read, "L1", "", true},
        {"disabled", bob, "W1", disabled, "L1", "permission_denied", false},
        {"inactive member", carol, "W1", read, "L1", "forbidden", false},
        {"not a member", dave, "W1", read, "L1", "forbidden", false},
        {"closed workspace", bob, "W2", closed, "L1", "forbidden", false},
        {"deleted file", bob, "W1", deleted, "LD", "forbidden", false},
        {"resource of another file", bob, "W1", read, "LD", "forbidden", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This request uses workspaceId and resourceId, where the owner test uses groupId and
        // groupResourceId. The source reports the workspace as groupId all the same.
        const Outcome o = library(
            user(c.who), {{"fileId", c.file}, {"workspaceId", c.group}, {"resourceId", QString::number(c.res)}});
        EXPECT_EQ(o.err, c.err);
        if (!o.ok)
            continue;
        EXPECT_TRUE(o.source.ready);
        EXPECT_EQ(o.source.downloadAllowed, c.download);
        EXPECT_EQ(o.source.groupId, c.group);
        EXPECT_EQ(o.source.resourceId, QString::number(c.res));
    }
}

// Alice owns each file, so the call succeeds in all cases and the problem appears as the reason on
// the source.
TEST_F(LibrarySourceTest, LibraryChainReasons)
{
    // The row holds column overrides, except name, which is passed separately. The after step runs
    // once the file has been added, so it can change what is on disk.
    struct Case {
        const char* name;
        QVariantMap row;
        std::function<void()> after;
        const char* reason;
    };
    // Ids follow the position in this table, L1 for the first entry. The fifth, sixth and eighth
    // cases spell out L5, L6 and L8, so adding or moving a case means changing those names. The
    // fifth writes a real file outside the data root, so a missing file cannot explain its result.
    // The image has 2 * 1024 * 1024 + 1 = 2097153 bytes.
    const std::vector<Case> cases{
        {"ready", {}, [] {}, ""},
        {"deleted row", {{"status", "deleted"}}, [] {}, "file_content_unavailable"},
        {"no storage key", {{"storage_key", ""}}, [] {}, "file_content_unavailable"},
        {"remote backend", {{"storage_backend", "s3"}}, [] {}, "storage_backend_not_local"},
        {"key leaves the data root",
         {{"storage_key", "../outside/L5"}},
         [&] { writeFileBytes(config().dataRoot + "/../outside/L5", "secret"); },
         "file_content_unavailable"},
        {"stored file missing",
         {},
         [&] { QFile::remove(QDir(config().dataRoot).filePath("library/L6")); },
         "file_content_unavailable"},
        {"binary", {{"name", "a.bin"}}, [] {}, "unsupported_preview"},
        {"big image",
         {{"name", "p.png"}},
         [&] { writeFileBytes(QDir(config().dataRoot).filePath("library/L8"), QByteArray(2097153, 'p')); },
         "preview_too_large"},
        {"office", {{"name", "deck.pptx"}}, [] {}, "conversion_pending"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = QStringLiteral("L%1").arg(++n);
        // The case is const and take() removes the name, so a copy is needed; what remains is
        // passed on as columns.
        QVariantMap row = c.row;
        const QString name = row.take("name").toString();
        addLibraryFile(fileId, alice, name.isEmpty() ? "note.txt" : name, "library bytes", row);
        c.after();
        const Outcome o = library(user(alice), {{"fileId", fileId}});
        ASSERT_TRUE(o.ok) << o.err.toStdString();
        EXPECT_EQ(o.source.reason, c.reason);
        EXPECT_EQ(o.source.ready, QString(c.reason).isEmpty());
    }
}

TEST_F(LibrarySourceTest, MissingStoredFileIsServedFromTheTaskFileWithTheSameContent)
{
    const qint64 taskPk = addTask({});
    const qint64 filePk = addFile(taskPk, "T1", {});
    const qint64 contentObject = value("SELECT content_object_id FROM task_file WHERE id=?", {filePk}).toLongLong();
    // A null column would read as 0 here, and the library row would then be linked to nothing.
    ASSERT_GT(contentObject, 0);
    // The library row shares the task file's content object but is written with empty bytes, so
    // the text read at the end can only have come from the task file.
    addLibraryFile("LT", alice, "a.txt", "", {{"content_object_id", contentObject}});
    QFile::remove(QDir(config().dataRoot).filePath("library/LT"));
    const Outcome o = library(user(alice), {{"fileId", "LT"}});
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_TRUE(o.source.ready) << o.source.reason.toStdString();
    QFile served(o.source.path);
    ASSERT_TRUE(served.open(QIODevice::ReadOnly)) << o.source.path.toStdString();
    EXPECT_EQ(served.readAll(), QByteArray("hello preview"));
}

TEST_F(LibrarySourceTest, PublicLibraryShareListsItsFiles)
{
    addLibraryFile("L1", alice, "note.txt", "one");
    addLibraryFile("L2", alice, "note.txt", "two");
    addLibraryFile("L3", alice, "note.txt", "three");
    // The scope is JSON inside a string, and its list is untidy on purpose: " L1 " must match L1
    // after trimming, the number 2 must not admit L2, and the empty entry must not admit an empty
    // file id. L3 is allowed through policyFileId alone.
    const QJsonObject policy{{"corpId", "C1"},
                             {"tenantId", tenantId},
                             {"policyFileId", "L3"},
                             {"recipientScope", R"({"libraryFileIds":[" L1 ", 2, ""]})"}};
    // L2 exists like the other two files, so its refusal comes from the policy and not from a
    // missing row.
    for (const auto& [file, err] : std::vector<std::pair<QString, QString>>{
             {"L1", ""}, {"L3", ""}, {"L2", "file_not_in_extract_policy"}, {"", "file_not_in_extract_policy"}}) {
        SCOPED_TRACE(file.toStdString());
        VyrnPreviewSource s;
        QString e;
        int status = 200;
        const bool ok = service().resolvePublicLibraryFileSource({{"fileId", file}}, policy, &s, &e, &status);
        EXPECT_EQ(e, err);
        if (ok) {
            EXPECT_EQ(s.taskId, "__library__");
            EXPECT_TRUE(s.ready);
        } else {
            EXPECT_EQ(status, 403);
        }
    }
}

}  // namespace
}  // namespace preview_test
