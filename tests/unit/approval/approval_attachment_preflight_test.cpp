// Room for approval attachments on the database volume: the preflight route over HTTP (in-process, behind the real
// registration, gate and sessions) and the reservation check a submitting service runs before its transaction,
// with the reservations that both leave for the commit of materials.
#include "material_fixture.h"

#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_approval_directory_routes.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "storage/vyrn_storage_control.h"

#include "unit/http/http_test_client.h"

#include <QCryptographicHash>

namespace
{

using zulvas_test::jsonObject;
using zulvas_test::MaterialDbTest;
using zulvas_test::MaterialOutcome;

// The request line is assembled by hand in post(), so the path has to match the registered route
// exactly.
constexpr char kPreflight[] = "/api/v2/storage/approval-attachments/preflight";
// Batch digest of a single attachment named a.png, of type image/png and size 3. Metadata alone is
// enough to produce it, so a preflight without content and a later submission with content arrive
// at the same value.
const QString kOnePngDigest = QStringLiteral("7301797c5981dd07de78a62672794ee9a370ab1afeb1e8b9d9b2a6dfa707f81b");

class ApprovalAttachmentPreflight : public MaterialDbTest
{
  protected:
    // The server is not started here: a test may still change config, and only then calls start()
    // to register the routes and open the port.
    void SetUp() override
    {
        MaterialDbTest::SetUp();
        httptest::ensureQtApp();
        token = seed.tenantSession(amyId, tenant, QStringLiteral("C1"));
        assertSeeded();
        // Routes registered by an earlier test are dropped before this fixture's app becomes the
        // one that registration writes to.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    // The routes keep the configuration they were registered with.
    void start()
    {
        // Settings such as storage.admissionEnabled have to be in config before this call; a later
        // change would not reach the routes.
        registerVyrnDrogonApprovalDirectoryRoutes(config);
        ASSERT_TRUE(server.start());
    }
    // Undoes the set-up in reverse: the server stops first, so no request can be running when the
    // app pointer and the route registry are cleared.
    void TearDown() override
    {
        // The hook is static and outlives the fixture, so a refusal installed by one test would
        // otherwise answer the reservations of the next.
        VyrnStorageControlService::setReserveHookForTesting({});
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        MaterialDbTest::TearDown();
    }
    // A parsed HTTP answer. Status 0 means that no answer came back, which makes a test fail on
    // its status check instead of on a missing value.
    struct Reply {
        int status = 0;
        QJsonObject body;
        QString err() const
        {
            return body.value(QStringLiteral("err")).toString();
        }
        QJsonObject data() const
        {
            return body.value(QStringLiteral("data")).toObject();
        }
    };
    // Sends one authenticated preflight over a real socket round trip and returns the parsed
    // envelope. The session token from SetUp goes in the Authorization header.
    Reply post(const QJsonObject& json)
    {
        // The body is turned into bytes before the header is built, because Content-Length counts
        // bytes and must agree with what follows the blank line.
        const std::string body = QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
        const std::string request = std::string("POST ") + kPreflight +
                                    " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token.toStdString() +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (r) {
            out.status = r->status;
            // A body that is not a JSON object becomes an empty object, so err() and data() then
            // return empty values.
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    }
    // Builds an attachment that only declares its size and carries no content, which is all a
    // preflight needs.
    static QJsonObject sized(const QString& name, qint64 size, const QString& mimeType = QStringLiteral("image/png"))
    {
        return QJsonObject{
            {QStringLiteral("name"), name}, {QStringLiteral("mimeType"), mimeType}, {QStringLiteral("size"), size}};
    }
    // Calls that leave out the key share k1, so repeating one with the same items asks for the
    // same reservation again.
    static QJsonObject request(const QJsonArray& items, const QString& key = QStringLiteral("k1"))
    {
        return QJsonObject{{QStringLiteral("idempotencyKey"), key}, {QStringLiteral("approvalAttachments"), items}};
    }

    // app must stay declared before server: members are built in this order and destroyed in
    // reverse, so the server never outlives the app it was built on.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    QString token;
};

// Each body breaks a rule, and some break two, so that the code in the answer shows which check
// runs first. The bodies are sent in turn to the same server.
TEST_F(ApprovalAttachmentPreflight, RefusalsInOrder)
{
    start();
    // The six entries are numbers and not objects, so each would also fail as a bad attachment.
    // The count refusal shows that the length of the list is checked before its items.
    QJsonArray six;
    for (int i = 0; i < 6; ++i)
        six.append(7);
    QJsonObject otherCorp = request({sized("a.png", 3)});
    otherCorp.insert(QStringLiteral("corpId"), QStringLiteral("C2"));
    otherCorp.remove(QStringLiteral("idempotencyKey"));  // the corp is checked first
    // The sizes sit right at the limits. One item may have 2097152 bytes, so 2097153 is too large.
    // Three such items make 6291456 bytes, and the fourth item of 1 byte takes the total to
    // 6291457, which is refused as a payload although no single item is too large. The key of 161
    // characters is one longer than the longest accepted.
    const struct {
        const char* what;
        QJsonObject body;
        int status;
        const char* code;
    } cases[] = {
        {"another corp", otherCorp, 403, "tenant_mismatch"},
        {"no key", QJsonObject{{QStringLiteral("approvalAttachments"), QJsonArray{sized("a.png", 3)}}}, 400,
         "bad_storage_preflight_idempotency_key"},
        {"key of 161", request({sized("a.png", 3)}, QString(161, QLatin1Char('k'))), 400,
         "bad_storage_preflight_idempotency_key"},
        {"empty list", request({}), 400, "missing_approval_attachments"},
        {"six items", request(six), 400, "approval_attachment_count_exceeded"},
        {"not an object", request({sized("a.png", 3), 5}), 400, "bad_approval_attachment"},
        {"no size and no content", request({QJsonObject{{QStringLiteral("name"), QStringLiteral("a.png")}}}), 400,
         "bad_approval_attachment"},
        {"no name", request({sized(" ", 3)}), 400, "bad_approval_attachment"},
        {"too large", request({sized("a.png", 2097153)}), 413, "approval_attachment_too_large"},
        {"total over",
         request({sized("a.png", 2097152), sized("b.png", 2097152), sized("c.png", 2097152), sized("d.png", 1)}), 413,
         "approval_attachment_payload_too_large"},
        {"not previewable", request({sized("a.exe", 3, QStringLiteral("application/octet-stream"))}), 400,
         "approval_attachment_not_previewable"},
    };
    for (const auto& c : cases) {
        const Reply r = post(c.body);
        // The case label is printed with a failure, since all cases share these two lines.
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err(), QString::fromLatin1(c.code)) << c.what;
    }
}

TEST_F(ApprovalAttachmentPreflight, AdmissionOffAnswersTheDisabledReservation)
{
    start();
    // The route also reads requestId as the key and attachments as the list. The key has 160
    // characters, the longest that passes.
    QJsonObject body{{QStringLiteral("requestId"), QString(160, QLatin1Char('r'))},
                     {QStringLiteral("attachments"), QJsonArray{sized("a.png", 3)}}};
    const Reply r = post(body);
    ASSERT_EQ(r.status, 200) << r.err().toStdString();
    const QJsonObject data = r.data();
    // With admission off the call still succeeds, and both id fields carry a fixed word in place
    // of a stored reservation's id.
    EXPECT_EQ(data.value(QStringLiteral("reservationId")), QStringLiteral("admission-disabled"));
    EXPECT_EQ(data.value(QStringLiteral("storageReservationId")), QStringLiteral("admission-disabled"));
    // The digest and the required bytes are worked out even when nothing is reserved. The 4104
    // bytes asked for are well above the 3 bytes declared, so the requirement is not simply the
    // attachment's size.
    EXPECT_EQ(data.value(QStringLiteral("attachmentBatchId")), kOnePngDigest);
    EXPECT_EQ(data.value(QStringLiteral("requiredBytes")).toInteger(), 4104);
}

TEST_F(ApprovalAttachmentPreflight, TheReservationServesTheCommitOfTheSameAttachments)
{
    // This has to come before start(), which hands the configuration to the routes.
    config.storage.admissionEnabled = true;
    start();

    const Reply first = post(request({sized("a.png", 3)}));
    ASSERT_EQ(first.status, 200) << first.err().toStdString();
    const QString id = first.data().value(QStringLiteral("storageReservationId")).toString();
    EXPECT_TRUE(id.startsWith(QLatin1String("SRV"))) << id.toStdString();
    EXPECT_EQ(first.data().value(QStringLiteral("reservationId")).toString(), id);
    // The same key with the same attachments finds the first reservation again, while k2 below
    // gets one of its own although the attachments are equal.
    EXPECT_EQ(post(request({sized("a.png", 3)})).data().value(QStringLiteral("storageReservationId")).toString(), id);
    EXPECT_NE(post(request({sized("a.png", 3)}, QStringLiteral("k2")))
                  .data()
                  .value(QStringLiteral("storageReservationId"))
                  .toString(),
              id);
    // The preflight knows no target yet, so the owner is the batch and its key is the digest. The
    // stored idempotency key joins the caller's k1 with the same digest, which is why another key
    // or other attachments lead to another row. The lifetime is 900, against 3600 for a
    // reservation taken for a task.
    EXPECT_EQ(value(QStringLiteral("SELECT owner_type || '|' || owner_key || '|' || idempotency_key || '|' || "
                                   "(expires_at - created_at) || '|' || reserved_bytes FROM storage_reservation WHERE "
                                   "reservation_id=? AND volume_role='database'"),
                    {id})
                  .toString(),
              QStringLiteral("approval_attachment_batch|%1|approval-preflight:k1:%1|900|4104").arg(kOnePngDigest));

    // The submission carries content with the same name, type and size: the batch digest matches.
    const MaterialOutcome stored = commit(bodyWith({png(3)}), QStringLiteral("T1"), QString(), id);
    ASSERT_TRUE(stored.ok) << stored.err.toStdString();
    // The commit uses up the whole amount and closes the reservation in one go: 4104 bytes
    // consumed and the state released.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || consumed_bytes FROM storage_reservation WHERE "
                                   "reservation_id=? AND volume_role='database'"),
                    {id})
                  .toString(),
              QStringLiteral("released/4104"));

    // A refused reservation is a 507 whose envelope carries the storage refusal.
    VyrnStorageControlService::setReserveHookForTesting([](qint64, const QString&, const QString&, const QString&,
                                                           const QString&, const QString&, const StorageRequirements&,
                                                           qint64) {
        // The hook answers in place of the real reservation from here on, so the refusal does not
        // depend on filling a quota. The three posts above ran without it.
        StorageReservationResult refused;
        refused.error =
            makeStorageError(QStringLiteral("tenant_quota_exceeded"), QStringLiteral("database"), 4104, 10, false, 0);
        return refused;
    });
    // k3 has not been used before, so no earlier reservation can answer this call.
    const Reply refused = post(request({sized("a.png", 3)}, QStringLiteral("k3")));
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.err(), QStringLiteral("tenant_quota_exceeded"));
    // The storage fields are at the top level of the envelope beside err, not inside data. Both
    // values come from the error made in the hook.
    EXPECT_EQ(refused.body.value(QStringLiteral("requiredBytes")).toInteger(), 4104);
    EXPECT_EQ(refused.body.value(QStringLiteral("volumeRole")), QStringLiteral("database"));
}

// ---------------------------------------------------------------------------------------------------------------
// The check a submitting service runs before its transaction

class ApprovalAttachmentReservationCheck : public MaterialDbTest
{
  protected:
    // No HTTP is involved in these tests: they call the service directly, with admission on so
    // that reservations are really stored.
    void SetUp() override
    {
        MaterialDbTest::SetUp();
        config.storage.admissionEnabled = true;
    }
    // Runs the check with a task target by default. The id is filled with a stale value
    // beforehand, so an empty id afterwards proves that the call cleared it and did not merely
    // leave it alone.
    MaterialOutcome ensure(const QJsonObject& body, QString* id, const QString& targetType = QStringLiteral("task"),
                           const QString& targetId = QStringLiteral("T1"),
                           const QString& operationKey = QStringLiteral("task.send:T1"))
    {
        MaterialOutcome out;
        out.status = 200;
        *id = QStringLiteral("stale");
        out.ok = service().ensureApprovalAttachmentReservation(amy, targetType, targetId, operationKey, body, id,
                                                               &out.err, &out.status);
        return out;
    }
};

TEST_F(ApprovalAttachmentReservationCheck, NothingToReserveAndMissingMetadata)
{
    QString id;
    // Neither entry gives anything to reserve: one has a name but no content, the other is not an
    // object. The call succeeds even with an empty type, target and operation key, so this is
    // settled before the metadata is looked at.
    const MaterialOutcome nothing =
        ensure(jsonObject(R"({"approvalAttachments":[{"name":"a.png"},7],"approvalNote":"n"})"), &id, QString(),
               QString(), QString());
    EXPECT_TRUE(nothing.ok);
    EXPECT_TRUE(id.isEmpty());
    // Each row leaves out one of the target type, the target id and the operation key. With a real
    // attachment to reserve, any one of them missing is enough for the refusal.
    const std::initializer_list<std::tuple<const char*, const char*, const char*>> missing = {
        {"", "T1", "op"}, {"task", "", "op"}, {"task", "T1", ""}};
    for (const auto& [type, target, key] : missing) {
        const MaterialOutcome refused =
            ensure(bodyWith({png(3)}), &id, QLatin1String(type), QLatin1String(target), QLatin1String(key));
        EXPECT_EQ(refused.err, QStringLiteral("storage_metadata_unavailable"));
        EXPECT_EQ(refused.status, 507);
        EXPECT_TRUE(id.isEmpty());
    }
}

TEST_F(ApprovalAttachmentReservationCheck, ANewReservationForTheTarget)
{
    QJsonObject body = bodyWith({png(3)});
    // An empty approvalStorageReservationId hides the other key: a new reservation is taken.
    body.insert(QStringLiteral("approvalStorageReservationId"), QStringLiteral(""));
    body.insert(QStringLiteral("storageReservationId"), QStringLiteral("SRV-NAMED"));
    QString id;
    const MaterialOutcome out = ensure(body, &id);
    ASSERT_TRUE(out.ok) << out.err.toStdString();
    ASSERT_TRUE(id.startsWith(QLatin1String("SRV")));
    // This is the SHA-256 of the attachment array as compact JSON, content included. It differs
    // from the batch digest, which takes only name, type and size.
    const QString sent = QString::fromLatin1(
        QCryptographicHash::hash(
            QJsonDocument(body.value(QStringLiteral("approvalAttachments")).toArray()).toJson(QJsonDocument::Compact),
            QCryptographicHash::Sha256)
            .toHex());
    // Finding a row under this id also shows that SRV-NAMED was not used, since that name has the
    // same prefix but no stored reservation. The owner is the task itself, and the operation key
    // is extended with the digest of the array sent.
    EXPECT_EQ(value(QStringLiteral("SELECT owner_type || '|' || owner_key || '|' || idempotency_key || '|' || "
                                   "(expires_at - created_at) || '|' || reserved_bytes FROM storage_reservation WHERE "
                                   "reservation_id=? AND volume_role='database'"),
                    {id})
                  .toString(),
              QStringLiteral("task|T1|task.send:T1:%1|3600|4104").arg(sent));
    // An unchanged body gives the same extended key, so a retried submission gets its first
    // reservation back and does not hold the space twice.
    QString again;
    ASSERT_TRUE(ensure(body, &again).ok);
    EXPECT_EQ(again, id);
    // The commit accepts it under the target's key.
    ASSERT_TRUE(commit(body, QStringLiteral("T1"), QString(), id).ok);
}

TEST_F(ApprovalAttachmentReservationCheck, ANamedReservationMustCoverTheSameAttachments)
{
    // Takes a reservation as a preflight would leave it, owned by the batch digest, but straight
    // through the storage service because this fixture has no server.
    StorageRequirements needs;
    needs.bytesByRole.insert(QStringLiteral("database"), 4104);
    const StorageReservationResult batch =
        VyrnStorageControlService(config, db())
            .reserve(tenant, QStringLiteral("C1"), QStringLiteral("approval_attachment"),
                     QStringLiteral("approval_attachment_batch"), kOnePngDigest, QStringLiteral("p1"), needs, 900);
    ASSERT_TRUE(batch.ok()) << batch.error.code.toStdString();

    QJsonObject body = bodyWith({png(3)});
    // Without approvalStorageReservationId the general key is read, and the blanks around the id
    // are trimmed. The same id comes back, so no second reservation is made.
    body.insert(QStringLiteral("storageReservationId"), QStringLiteral("  %1 ").arg(batch.reservationId));
    QString id;
    ASSERT_TRUE(ensure(body, &id).ok);
    EXPECT_EQ(id, batch.reservationId);

    // png(4) has another batch digest than the one that owns the reservation. The named
    // reservation is refused, and no new one is taken in its place.
    QJsonObject other = bodyWith({png(4)});
    other.insert(QStringLiteral("approvalStorageReservationId"), batch.reservationId);
    const MaterialOutcome refused = ensure(other, &id);
    EXPECT_EQ(refused.err, QStringLiteral("storage_reservation_owner_mismatch"));
    EXPECT_EQ(refused.status, 507);
    EXPECT_TRUE(id.isEmpty());
    // Besides the code and the status, the refusal leaves a storage error that a caller can fetch
    // by that code.
    EXPECT_TRUE(takeLastStorageError(refused.err).has_value());
}

}  // namespace
