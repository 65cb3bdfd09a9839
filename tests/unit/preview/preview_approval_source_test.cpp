// Approval attachments as preview sources: the refusals, the reasons that leave the source unready, and the one
// preview source copy per content with its artifact and storage reservation.
#include "preview_fixture.h"

#include "core/vyrn_storage_error.h"
#include "storage/vyrn_storage_control.h"
#include "support/small_volume.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace preview_test
{
namespace
{

// Seeds approval attachments straight into the database, opens them through
// resolveApprovalMaterialSource and checks the answer together with what it leaves behind: the
// copy under the data root, the artifact row, the queued job and the storage reservations. SetUp
// provides one pending request and one content object; addMaterial hangs attachments on both,
// resolve packs the call's out-parameters into an Outcome, and copyPath computes independently
// where the copy has to be. Tests that involve admission install a reserve hook, which is static
// state shared beyond the fixture, so TearDown clears it.
class ApprovalSourceTest : public PreviewTest
{
  protected:
    // The base fixture has to be set up first, because the inserts use its tenant, corp and user.
    // exec returns an empty string on success, so comparing with "" prints the SQL error when an
    // insert fails.
    void SetUp() override
    {
        PreviewTest::SetUp();
        ASSERT_EQ(exec("INSERT INTO approval_request (corp_id, tenant_id, request_id, approval_type, target_type, "
                       "requester_user_id, status, payload_json, created_at, updated_at) "
                       "VALUES (?,?,'AR1','task_send','task',?,'pending','{}',1,1)",
                       {corpId, tenantId, alice}),
                  "");
        ASSERT_EQ(exec("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, created_at, "
                       "updated_at) VALUES('CO-AM', ?, ?, 'approval_material', 'AM', 1, 1)",
                       {corpId, tenantId}),
                  "");
        // approval_material.content_object_id refers to the numeric row id, not to the text id
        // 'CO-AM', so the id is read back for addMaterial to bind.
        contentObject = value("SELECT id FROM content_object WHERE object_id='CO-AM'").toLongLong();
    }
    void TearDown() override
    {
        // The hook is static and may hold a lambda that captured this fixture. It is cleared
        // before the base teardown so that no later call reaches a destroyed object.
        VyrnStorageControlService::setReserveHookForTesting({});
        PreviewTest::TearDown();
    }
    // Inserts one material of request AR1. The size column is 7 whatever the content, so a test
    // that compares the resolved size with the real length also shows that the size does not come
    // from this column. An empty scan leaves the material without a scan record, which is a
    // different case from a record with a bad status.
    void addMaterial(const QString& id, const QString& name, const QByteArray& content, const QString& scan = "clean",
                     const QString& kind = "attachment", const QString& mime = QString())
    {
        ASSERT_EQ(exec("INSERT INTO approval_material (corp_id, tenant_id, material_id, request_id, approval_type, "
                       "target_type, target_id, material_kind, name, mime_type, size, content_b64, created_by, "
                       "created_at, updated_at, content_object_id) "
                       "VALUES (?,?,?,'AR1','task_send','task','T1',?,?,?,?,?,?,1,1,?)",
                       {corpId, tenantId, id, kind, name, mime.isEmpty() ? QVariant() : QVariant(mime), 7,
                        QString::fromLatin1(content.toBase64()), alice, contentObject}),
                  "");
        // Only a clean record carries engine and signature versions; any other status gets empty
        // versions and a signature time of 0.
        if (!scan.isEmpty()) {
            ASSERT_EQ(exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, material_id, "
                           "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                           "scan_started_at, scan_finished_at, updated_at) "
                           "VALUES(?,?,'approval_material',?,?,0,'',?,?,?,?,1,1,1)",
                           {corpId, tenantId, id, id, scan, scan == "clean" ? "e1" : "", scan == "clean" ? "s1" : "",
                            scan == "clean" ? 1 : 0}),
                      "");
        }
    }
    // The status starts at 200, so an untouched value after a successful call reads as success,
    // while a refusal has to set it.
    struct Outcome {
        bool ok = false;
        VyrnPreviewSource source;
        QString err;
        int status = 200;
    };
    Outcome resolve(qint64 who, const QJsonObject& body)
    {
        Outcome o;
        o.ok = service().resolveApprovalMaterialSource(user(who), body, &o.source, &o.err, &o.status);
        return o;
    }
    // The directory is the first 24 hex digits of the content's SHA-256, so changed content gets a
    // different path. The name has to be passed without any directory part: "dir/notes.txt" is
    // stored as AM1-notes.txt.
    QString copyPath(const QString& materialId, const QString& name, const QByteArray& content)
    {
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        return QDir(config().dataRoot)
            .filePath(QStringLiteral("approval-preview-source/tenant-%1/%2/%3-%4")
                          .arg(tenantId)
                          .arg(sha.left(24), materialId, name));
    }
    // Reservations are handed out by a stand-in while admission is on, and counted.
    void countReservations()
    {
        config().storage.admissionEnabled = true;
        VyrnStorageControlService::setReserveHookForTesting([this](qint64, const QString&, const QString&,
                                                                   const QString&, const QString&, const QString&,
                                                                   const StorageRequirements&, qint64) {
            StorageReservationResult r;
            // The ids run R1, R2 and so on, and the error stays empty, which makes the reservation
            // a granted one. The counter belongs to the fixture, so tests compare it before and
            // after a call.
            r.reservationId = QStringLiteral("R%1").arg(++reservations);
            return r;
        });
    }

    qint64 contentObject = 0;
    int reservations = 0;
};

TEST_F(ApprovalSourceTest, SourceKeyVector)
{
    // Pins the text that is hashed into a source key: a fixed prefix, tenant, material and content
    // hash, joined by "|". The service itself is held to the same layout in
    // CopyIsWrittenOnceAndRewrittenWhenItDiffers; changing the layout would change the key of each
    // existing approval source.
    const QString helloSha = QString::fromLatin1(QCryptographicHash::hash("hello", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(sha256HexOfUtf8("approval-source|1|AM0001|" + helloSha),
              "37693f33a498c0207b2cd8b522921ffee5ed66e3b4482d62917b29bdf8224f40");
}

TEST_F(ApprovalSourceTest, Refusals)
{
    addMaterial("AM1", "a.txt", "hello");
    // The note has the same content and a clean scan, so its kind is the only thing that can cause
    // the 404.
    addMaterial("NOTE1", "n.txt", "hello", "clean", "note");
    struct Case {
        const char* name;
        qint64 who;
        QJsonObject body;
        QString err;
        int status;
    } cases[] = {
        {"no material id", alice, {{"corpId", "C1"}}, "missing_material_id", 400},
        {"unknown material", alice, {{"materialId", "AM9"}}, "approval_material_not_found", 404},
        {"a note is no attachment", alice, {{"materialId", "NOTE1"}}, "approval_material_not_found", 404},
        {"other corp in the body", alice, {{"materialId", "AM1"}, {"corpId", "C2"}}, "forbidden", 403},
        {"caller outside the approval", carol, {{"materialId", "AM1"}}, "permission_denied", 403},
    };
    for (const Case& c : cases) {
        const Outcome o = resolve(c.who, c.body);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
    }
    // The attachment may also be named by fileId, and a corpId in the body is accepted when it
    // matches. This success also shows that the refusals for AM1 above come from the caller or the
    // corp, not from the material.
    const Outcome byFileId = resolve(alice, {{"fileId", "AM1"}, {"corpId", "C1"}});
    EXPECT_TRUE(byFileId.ok) << byFileId.err.toStdString();
}

TEST_F(ApprovalSourceTest, ReasonsThatLeaveTheSourceUnready)
{
    addMaterial("SCAN", "a.txt", "hello", "infected");
    addMaterial("NOSCAN", "a.txt", "hello", "");
    addMaterial("EMPTY", "a.txt", "");
    addMaterial("JUNK", "a.txt", "");
    // addMaterial encodes whatever it is given, so it can only store valid base64. Text without a
    // single base64 character has to be written afterwards.
    exec("UPDATE approval_material SET content_b64='!!!' WHERE material_id='JUNK'");
    addMaterial("BIN", "a.bin", "binary");
    // One byte over 1 MiB, while TEXT is exactly 1 MiB: the limit is inclusive, so 1048576 bytes
    // are ready and 1048577 are not.
    addMaterial("BIGTEXT", "a.txt", QByteArray(1048577, 'x'));
    addMaterial("TEXT", "a.txt", QByteArray(1048576, 'x'));
    countReservations();
    struct Case {
        const char* id;
        QString reason;  // "*": any non-empty
        // Whether opening the material takes a reservation. Scan, content and type problems are
        // found before storage is asked for; the oversized text still reserves once and is refused
        // only as a preview.
        bool reserves;
    } cases[] = {
        {"SCAN", "*", false},
        {"NOSCAN", "*", false},
        {"EMPTY", "approval_attachment_content_unavailable", false},
        {"JUNK", "approval_attachment_content_unavailable", false},
        {"BIN", "unsupported_preview", false},
        {"BIGTEXT", "preview_too_large", true},
        {"TEXT", "", true},
    };
    for (const Case& c : cases) {
        const int before = reservations;
        const Outcome o = resolve(alice, {{"materialId", c.id}});
        // An unready source is still a successful call: ok stays true and the reason tells why
        // there is nothing to show.
        ASSERT_TRUE(o.ok) << c.id << " " << o.err.toStdString();
        if (c.reason == "*")
            EXPECT_FALSE(o.source.reason.isEmpty()) << c.id;
        else
            EXPECT_EQ(o.source.reason, c.reason) << c.id;
        // Ready and reason exclude each other. The "*" entry is not empty either, so it expects an
        // unready source as well.
        EXPECT_EQ(o.source.ready, c.reason.isEmpty()) << c.id;
        EXPECT_EQ(reservations - before, c.reserves ? 1 : 0) << c.id;
        EXPECT_EQ(o.source.sourceType, "approval_material");
        EXPECT_EQ(o.source.approvalRequestId, "AR1");
    }
}

TEST_F(ApprovalSourceTest, CopyIsWrittenOnceAndRewrittenWhenItDiffers)
{
    countReservations();
    const QByteArray content = "attachment text";
    // The stored name has a directory part. The copy uses only the last component, while
    // source.fileName keeps the name as stored.
    addMaterial("AM1", "dir/notes.txt", content);
    const QString copy = copyPath("AM1", "notes.txt", content);

    const Outcome first = resolve(alice, {{"materialId", "AM1"}});
    ASSERT_TRUE(first.ok) << first.err.toStdString();
    EXPECT_TRUE(first.source.ready);
    EXPECT_EQ(first.source.path, copy);
    EXPECT_EQ(first.source.viewerKind, "text");
    EXPECT_EQ(first.source.size, content.size());
    EXPECT_EQ(first.source.fileName, "dir/notes.txt");
    EXPECT_EQ(first.source.sourceKey,
              sha256HexOfUtf8(QStringLiteral("approval-source|%1|AM1|%2").arg(tenantId).arg(first.source.sha256)));
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);
    f.close();
    EXPECT_EQ(reservations, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND content_object_id=?",
                    {contentObject}),
              1);

    // An intact copy is reused, so the second open takes no further reservation.
    const Outcome second = resolve(alice, {{"materialId", "AM1"}});
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.source.ready);
    EXPECT_EQ(reservations, 1);

    // Leaves 6 of the 15 bytes, a correct beginning of the content. The mere existence of the file
    // must therefore not be enough for reuse; the copy is written again and costs a second
    // reservation.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("attach");
    f.close();
    const Outcome third = resolve(alice, {{"materialId", "AM1"}});
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(reservations, 2);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);
}

TEST_F(ApprovalSourceTest, StorageRefusalIs507AndOtherFailuresAre500)
{
    addMaterial("AM1", "a.txt", "hello");
    config().storage.admissionEnabled = true;
    // The hook captures this variable by reference, so it has to outlive the hook's use; the hook
    // is replaced before the test ends.
    QString code = "storage_volume_unavailable";
    VyrnStorageControlService::setReserveHookForTesting([&code](qint64, const QString&, const QString&, const QString&,
                                                                const QString&, const QString&,
                                                                const StorageRequirements&, qint64) {
        StorageReservationResult r;
        r.error.code = code;
        return r;
    });
    Outcome o = resolve(alice, {{"materialId", "AM1"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "storage_volume_unavailable");
    EXPECT_EQ(o.status, 507);

    // Without a content object the artifact cannot be registered: the copy is removed again.
    VyrnStorageControlService::setReserveHookForTesting({});
    // With the hook gone and admission off, the open gets past the reservation and fails at
    // registering the artifact, the step this half is about.
    config().storage.admissionEnabled = false;
    exec("UPDATE approval_material SET content_object_id=NULL");
    o = resolve(alice, {{"materialId", "AM1"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "preview_content_object_missing");
    EXPECT_EQ(o.status, 500);
    EXPECT_FALSE(QFileInfo::exists(copyPath("AM1", "a.txt", "hello")));
}

// The copy finds a full data volume: a storage refusal the caller may try again (507 with the storage code and
// retryable true), not a source that is missing, and no partial copy; once space returns the next open has it.
TEST_F(ApprovalSourceTest, AFullVolumeIsARetryable507UntilSpaceReturns)
{
    const QByteArray content(32 * 1024, 'm');
    addMaterial("AM1", "big.txt", content);
    const QString copy = copyPath("AM1", "big.txt", content);
    // The small volume sits exactly where the copies go, so a full disk hits the copy and not the
    // database or the rest of the data root. At 256 KiB it has ample room for the 32 KiB copy once
    // the filler is released.
    SmallVolume volume(QDir(config().dataRoot).filePath("approval-preview-source"), 256 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    ASSERT_TRUE(volume.fill(0));
    Outcome o = resolve(alice, {{"materialId", "AM1"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status, 507);
    EXPECT_EQ(o.err, "download_preparation_storage_insufficient");
    // Outcome carries only code and status. The retryable flag is in the stored error, which is
    // fetched by the code just returned.
    const std::optional<StorageError> refusal = takeLastStorageError(o.err);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->retryable);
    EXPECT_FALSE(QFileInfo::exists(copy));
    // Hidden files are listed too, so a temporary file with a leading dot would also be noticed.
    QStringList left = QDir(QFileInfo(copy).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left.join(' ').toStdString(), "") << "no partial copy";

    volume.release();
    o = resolve(alice, {{"materialId", "AM1"}});
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_TRUE(o.source.ready);
    QFile made(copy);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    EXPECT_EQ(made.readAll(), content);
}

TEST_F(ApprovalSourceTest, OfficeAttachmentQueuesAConversion)
{
    // The bytes are no real document. Opening only queues the job and does not convert, so the
    // suffix is enough to get there.
    addMaterial("AM1", "plan.docx", "docx bytes");
    const Outcome o = resolve(alice, {{"materialId", "AM1"}});
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(o.source.viewerKind, "pdf");
    EXPECT_TRUE(o.source.pending);
    EXPECT_EQ(o.source.reason, "conversion_pending");
    // The job's idempotency key is the source key, which ties the conversion to this tenant,
    // material and content.
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job WHERE job_type='preview_office_pdf' AND idempotency_key=?",
                    {o.source.sourceKey}),
              1);
}

}  // namespace
}  // namespace preview_test
