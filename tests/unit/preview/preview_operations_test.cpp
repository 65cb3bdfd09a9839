// The preview operations: source dispatch, status and resource calls that resolve everything again from the
// identifier, and the public share flow (open with a code, status and resource under the issued grant).
#include "preview_fixture.h"

namespace preview_test
{
namespace
{

// Each test starts with an approved task T1 from alice to bob and its stored, clean-scanned file
// F000001. The helpers wrap the service calls that report through an error text and a status.
class PreviewOperationsTest : public PreviewTest
{
  protected:
    void SetUp() override
    {
        // Has to come first: the builders need the open database and the ids of the tenant and
        // users.
        PreviewTest::SetUp();
        // The empty braces take the default specs. The literal "T1" must equal the default task
        // id, because it decides where the file is stored.
        addFile(addTask({}), "T1", {});
    }
    // Presets the status to 200, so a success reads as 200 without the service having to write it.
    // The error text is not reset, so a test that reuses it after a refusal must clear it.
    QJsonObject open(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
    {
        *status = 200;
        return service().open(caller, body, err, status);
    }
    QJsonObject taskBody() const
    {
        return QJsonObject{{"sourceType", "task"}, {"corpId", "C1"}, {"taskId", "T1"}, {"fileId", "F000001"}};
    }
    // Takes no caller: a public request is judged by the share named in its body, not by a
    // signed-in user.
    QJsonObject publicOpen(const QJsonObject& body, QString* err, int* status)
    {
        *status = 200;
        return service().publicOpen(body, err, status);
    }
};

TEST_F(PreviewOperationsTest, DispatchBySourceType)
{
    addLibraryFile("L1", alice, "note.txt", "lib");
    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    };
    // An absent sourceType falls back to "type", but sourceType wins when both are given, so the
    // fourth case opens the task file. Names are case-sensitive, which is why "Task" is refused,
    // while "taskFile" and "fileLibrary" are accepted as aliases. The 404 for the material proves
    // that dispatch reached its resolver; an unknown source type stops at 400.
    const std::vector<Case> cases{
        {{{"corpId", "C1"}, {"taskId", "T1"}, {"fileId", "F000001"}},
         "missing_preview_source:sourceType must be task, library or approval_material", 400},
        {{{"sourceType", "Task"}, {"taskId", "T1"}, {"fileId", "F000001"}},
         "missing_preview_source:sourceType must be task, library or approval_material", 400},
        {{{"type", "taskFile"}, {"taskId", "T1"}, {"fileId", "F000001"}}, "", 200},
        {{{"sourceType", "task"}, {"type", "library"}, {"taskId", "T1"}, {"fileId", "F000001"}}, "", 200},
        {{{"sourceType", "fileLibrary"}, {"fileId", "L1"}}, "", 200},
        {{{"sourceType", "approval_material"}, {"materialId", "M1"}}, "approval_material_not_found", 404},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        // Most bodies leave out corpId, which works because the single-tenant configuration
        // supplies it.
        const QJsonObject reply = open(user(alice), c.body, &err, &status);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(status, c.status);
        // The reply is filled exactly when there is no error, so callers can test either one.
        EXPECT_EQ(reply.isEmpty(), !err.isEmpty());
        if (err.isEmpty()) {
            EXPECT_EQ(reply.value("state").toString(), "ready");
        }
    }
}

TEST_F(PreviewOperationsTest, StatusAndResourceResolveAgainFromTheIdentifier)
{
    QString err;
    int status = 0;
    const QJsonObject opened = open(user(bob), taskBody(), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString id = opened.value("previewId").toString();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(opened.value("resourceUrl").toString(), "/api/v2/file-access/preview/resource/" + id);

    status = 200;
    // A status call signs a fresh identifier, which is why it differs from the one sent. The old
    // one is not cancelled and is used again below.
    QJsonObject again = service().status(user(bob), {{"previewId", id}}, &err, &status);
    EXPECT_EQ(again.value("state").toString(), "ready");
    EXPECT_NE(again.value("previewId").toString(), id);

    VyrnPreviewResource res = service().resource(user(bob), id);
    ASSERT_TRUE(res.ok) << res.error.toStdString();
    EXPECT_EQ(res.httpStatus, 200);
    // The charset is part of the served type even though the stored name yields plain text, so
    // browsers do not have to guess the encoding.
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(res.fileName, "a.txt");
    EXPECT_EQ(res.tenantId, tenantId);
    EXPECT_EQ(resourceBytes(res), QByteArray("hello preview"));

    // Another caller holding the same identifier is checked as itself.
    res = service().resource(user(dave), id);
    // The signature is still valid; the refusal comes from resolving the task for dave, who
    // neither created nor receives it. Holding an identifier grants nothing by itself.
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, "forbidden");
    EXPECT_EQ(res.httpStatus, 403);

    // A share revoked after the identifier was issued takes effect at once.
    addPolicy("P1", "T1", QVariant(), "download", 10, {{"revoked_at", 20}});
    status = 200;
    err.clear();
    // The identifier has not changed since it was issued. The refusal comes from the share row,
    // which is read again on each call, so neither status nor resource may rely on the state at
    // open time.
    EXPECT_TRUE(service().status(user(bob), {{"previewId", id}}, &err, &status).isEmpty());
    EXPECT_EQ(err, "policy_revoked");
    EXPECT_EQ(status, 403);
    res = service().resource(user(bob), id);
    EXPECT_EQ(res.error, "policy_revoked");

    // A body without an identifier and one with a malformed identifier get different codes but the
    // same 400.
    for (const auto& [body, code] : std::vector<std::pair<QJsonObject, QString>>{
             {{}, "missing_preview_id"}, {{{"previewId", "a.b.c"}}, "invalid_preview_id"}}) {
        status = 200;
        err.clear();
        service().status(user(bob), body, &err, &status);
        EXPECT_EQ(err, code);
        EXPECT_EQ(status, 400);
    }
    // The resource call has no output pointers; error and HTTP status travel inside the returned
    // object.
    res = service().resource(user(bob), "x");
    EXPECT_EQ(res.error, "invalid_preview_id");
    EXPECT_EQ(res.httpStatus, 400);
}

TEST_F(PreviewOperationsTest, ResourceOfASourceThatIsNotReady)
{
    TaskSpec spec;
    spec.taskId = "T2";
    FileSpec uploading;
    uploading.status = "U";
    addFile(addTask(spec), "T2", uploading);
    VyrnPreviewSource source;
    source.sourceType = "task";
    source.corpId = "C1";
    source.taskId = "T2";
    source.fileId = "F000001";
    source.pending = true;  // an identifier handed out while the file was still being prepared
    // Signing by hand leads straight to the resource check without an open. The pending flag is
    // not part of the payload, so the state has to be read from the file row.
    const QString id = service().signPreviewId(source);
    const VyrnPreviewResource res = service().resource(user(alice), id);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, "file_not_ready");
    EXPECT_EQ(res.httpStatus, 409);
}

TEST_F(PreviewOperationsTest, PublicShareFlow)
{
    const qint64 now = 1800000000;
    // Pins the time for the grant and the identifiers alike, so neither can expire during the
    // flow.
    VyrnPreviewService::setClockForTesting(now);
    // A null file id makes the share cover the whole task, F000001 included. The hash has to be
    // made with the configured session pepper, or the code "1234" would not match, and the
    // previewOnly mode is what turns downloadAllowed off below.
    addPolicy("P1", "T1", QVariant(), "previewOnly", 10,
              {{"extract_code_hash", extractCodeHash(config().auth.sessionPepper, "1234")}});
    const QJsonObject base{{"policyId", "P1"}, {"fileId", "F000001"}, {"_publicClientIp", "10.1.1.1"}};
    QString err;
    int status = 0;
    // Without the code nothing is handed out, not even a partial reply.
    EXPECT_TRUE(publicOpen(base, &err, &status).isEmpty());
    EXPECT_EQ(err, "extract_code_required");
    EXPECT_EQ(status, 403);

    QJsonObject withCode = base;
    withCode.insert("code", "1234");
    // The refusal above left its code in err, and the helper resets the status alone.
    err.clear();
    const QJsonObject opened = publicOpen(withCode, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(opened.value("state").toString(), "ready");
    EXPECT_EQ(opened.value("downloadAllowed"), QJsonValue(false));
    EXPECT_EQ(opened.value("policyId").toString(), "P1");
    const QString grant = opened.value("grantId").toString();
    EXPECT_TRUE(grant.startsWith("FPG"));
    const QString id = opened.value("previewId").toString();
    EXPECT_EQ(opened.value("resourceUrl").toString(), "/api/public/v2/file-access/preview/resource/" + id);

    // Public identifiers serve only the public calls, signed-in ones only the signed-in calls.
    EXPECT_EQ(service().resource(user(alice), id).error, "invalid_preview_id");
    // Obtains a genuine identifier from a signed-in open. Its signature is good, so the refusals
    // below can come only from the missing public flag.
    const QString signedIn =
        open(user(alice), QJsonObject{{"sourceType", "task"}, {"taskId", "T1"}, {"fileId", "F000001"}}, &err, &status)
            .value("previewId")
            .toString();
    ASSERT_FALSE(signedIn.isEmpty());
    status = 200;
    err.clear();
    service().publicStatus({{"previewId", signedIn}}, &err, &status);
    EXPECT_EQ(err, "invalid_preview_id");
    EXPECT_EQ(service().publicResource(signedIn, "10.1.1.1").error, "invalid_preview_id");
    // The signed-in status does not look at the public flag: it resolves the payload for the caller.
    status = 200;
    err.clear();
    EXPECT_EQ(service().status(user(bob), {{"previewId", id}}, &err, &status).value("state").toString(), "ready")
        << err.toStdString();

    status = 200;
    err.clear();
    // No code is sent this time: the grant named in the identifier stands in for it. The reply has
    // to carry the same grant, not a new one.
    const QJsonObject st = service().publicStatus({{"previewId", id}, {"_publicClientIp", "10.1.1.1"}}, &err, &status);
    EXPECT_EQ(st.value("state").toString(), "ready") << err.toStdString();
    EXPECT_EQ(st.value("grantId").toString(), grant);
    // The client address comes as an argument here, while open and status read it from the body;
    // the flow uses one address throughout.
    VyrnPreviewResource res = service().publicResource(id, "10.1.1.1");
    ASSERT_TRUE(res.ok) << res.error.toStdString();
    EXPECT_EQ(resourceBytes(res), QByteArray("hello preview"));
    EXPECT_EQ(res.corpId, "C1");

    // A spent grant serves no bytes; a revoked share refuses the status call.
    ASSERT_EQ(exec("UPDATE file_extract_grant SET remaining_count=0 WHERE grant_id=?", {grant}), "");
    // The identifier itself is untouched, so the grant row must be read again for each download. A
    // used-up grant gives the same code as a missing one, which tells the client to ask for the
    // code again.
    EXPECT_EQ(service().publicResource(id, "10.1.1.1").error, "extract_code_required");
    ASSERT_EQ(exec("UPDATE file_outbound_policy SET revoked_at=1 WHERE policy_id='P1'"), "");
    status = 200;
    err.clear();
    // The grant still stands at 0 here, yet the answer is "policy_revoked": the withdrawn share is
    // what gets reported.
    service().publicStatus({{"previewId", id}}, &err, &status);
    EXPECT_EQ(err, "policy_revoked");
    EXPECT_EQ(status, 403);
}

TEST_F(PreviewOperationsTest, PublicResolverRefusals)
{
    const qint64 now = 1800000000;
    VyrnPreviewService::setClockForTesting(now);
    TaskSpec pending;
    pending.taskId = "TP";
    pending.approvalStatus = "pending";
    addFile(addTask(pending), "TP", {});
    // A valid_until of 0 means no end: the share opens although the pinned clock is far past 0. It
    // has no extract code either, so the open needs none.
    addPolicy("P-ok", "T1", QVariant(), "download", 1, {{"valid_until", 0}});
    addPolicy("P-disabled", "T1", QVariant(), "disabled", 1);
    addPolicy("P-pending", "T1", QVariant(), "download", 1, {{"approval_status", "pending"}});
    addPolicy("P-expired", "T1", QVariant(), "download", 1, {{"valid_until", now - 1}});
    // A share that starts five seconds from now reports "policy_expired" as well; the code covers
    // both ends of the validity window.
    addPolicy("P-early", "T1", QVariant(), "download", 1, {{"valid_from", now + 5}});
    // Bound to F000002, so asking for F000001 through it is refused although that file belongs to
    // the same task.
    addPolicy("P-file", "T1", "F000002", "download", 1);
    // The share itself is in order but its task still awaits approval, which gives
    // "state_conflict" with 409. In P-pending it is the share that waits, which gives 403.
    addPolicy("P-unapproved", "TP", QVariant(), "download", 1);
    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    };
    // Most shares here belong to T1 at once. That works because a public open takes the share
    // named by policyId, so a disabled or expired neighbour does not affect P-ok.
    const std::vector<Case> cases{
        {{{"fileId", "F000001"}}, "missing_preview_params", 400},
        {{{"policyId", "P-ok"}}, "missing_preview_params", 400},
        {{{"policyId", "P-none"}, {"fileId", "F000001"}}, "policy_not_found", 404},
        {{{"policyId", "P-ok"}, {"fileId", "F000001"}}, "", 200},
        {{{"policyId", "P-disabled"}, {"fileId", "F000001"}}, "permission_denied", 403},
        {{{"policyId", "P-pending"}, {"fileId", "F000001"}}, "extract_pending_approval", 403},
        {{{"policyId", "P-expired"}, {"fileId", "F000001"}}, "policy_expired", 403},
        {{{"policyId", "P-early"}, {"fileId", "F000001"}}, "policy_expired", 403},
        {{{"policyId", "P-file"}, {"fileId", "F000001"}}, "file_not_in_extract_policy", 403},
        {{{"policyId", "P-unapproved"}, {"fileId", "F000001"}}, "state_conflict", 409},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        publicOpen(c.body, &err, &status);
        EXPECT_EQ(err, c.err) << c.body.value("policyId").toString().toStdString();
        EXPECT_EQ(status, c.status);
    }
}

// The uploader's declared type is shown in the open reply but never served: text kinds go out as plain text, images
// only as the raster type their bytes are, and an image that is no raster image (SVG, a page named or declared as
// an image) is not previewable at all, in the open reply and at the resource.
TEST_F(PreviewOperationsTest, TheServedTypeIsChosenByTheServer)
{
    const QByteArray page = "<!doctype html><script>alert(document.cookie)</script>";
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    // The explicit length is needed because the bytes contain zeros: read as a plain C string, the
    // array would end after the first 8 bytes instead of holding all 16.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Case {
        const char* fileId;
        const char* name;
        const char* declared;  // "": none stored
        QByteArray bytes;
        const char* served;  // "": not previewable, reason "unsupported_preview"
    };
    // Two decisions meet here. The declared type, or the name when none is stored, selects the
    // viewer kind, and the bytes then decide what an image is served as. PNG bytes declared as GIF
    // go out as image/png, while markup under a PNG name is refused. For XML the declared type
    // matters: text/xml is shown as text, application/xml has no preview.
    const std::vector<Case> cases{
        {"L-HTML", "page.html", "text/html", page, "text/plain; charset=utf-8"},
        {"L-HTML-NAME", "page.html", "", page, "text/plain; charset=utf-8"},
        {"L-TXT-HTML", "note.txt", "text/html", page, "text/plain; charset=utf-8"},
        {"L-XML", "data.xml", "text/xml", "<?xml version=\"1.0\"?><a/>", "text/plain; charset=utf-8"},
        {"L-PNG", "photo.png", "image/png", png, "image/png"},
        {"L-PNG-AS-GIF", "photo.gif", "image/gif", png, "image/png"},
        {"L-SVG", "pic.svg", "", svg, ""},
        {"L-SVG-DECLARED", "pic.svg", "image/svg+xml", svg, ""},
        {"L-SVG-AS-PNG", "pic.png", "image/png", svg, ""},
        {"L-HTML-AS-PNG", "pic.png", "", page, ""},
        {"L-XML-APP", "data.xml", "application/xml", "<a/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileId);
        QVariantMap extra;
        // An empty string means the column is left out, so the service has to derive the type from
        // the file name.
        if (*c.declared)
            extra.insert("mime_type", QString::fromLatin1(c.declared));
        // The file id also names the stored file, so each case needs its own or it would overwrite
        // another's bytes.
        addLibraryFile(c.fileId, alice, c.name, c.bytes, extra);
        const QJsonObject body{{"sourceType", "library"}, {"fileId", c.fileId}};
        QString err;
        int status = 0;
        const QJsonObject opened = open(user(alice), body, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The declared type stays what the listing shows.
        if (*c.declared) {
            EXPECT_EQ(opened.value("mimeType").toString(), QString::fromLatin1(c.declared));
        }

        VyrnPreviewSource source;
        source.sourceType = "library";
        source.corpId = "C1";
        source.fileId = c.fileId;
        source.ready = true;  // an identifier as an open would hand it out for a ready source
        // Signing by hand tests the resource call independently of the open reply, which gives no
        // identifier for unavailable sources. The ready flag is not part of the payload, so the
        // resource call must reach its own verdict.
        const VyrnPreviewResource res = service().resource(user(alice), service().signPreviewId(source));
        if (*c.served) {
            EXPECT_EQ(opened.value("state").toString(), "ready");
            ASSERT_TRUE(res.ok) << res.error.toStdString();
            EXPECT_EQ(res.contentType, QString::fromLatin1(c.served));
            // Only the type is replaced; the content goes out exactly as uploaded, script tags
            // included.
            EXPECT_EQ(resourceBytes(res), c.bytes);
        } else {
            EXPECT_EQ(opened.value("state").toString(), "unavailable");
            EXPECT_EQ(opened.value("reason").toString(), "unsupported_preview");
            // Without an identifier the client has nothing to ask the resource route with; the
            // checks below show that the route refuses on its own as well.
            EXPECT_FALSE(opened.contains("previewId"));
            EXPECT_FALSE(res.ok);
            EXPECT_EQ(res.error, "unsupported_preview");
            EXPECT_EQ(res.httpStatus, 409);
        }
    }
}

}  // namespace
}  // namespace preview_test
