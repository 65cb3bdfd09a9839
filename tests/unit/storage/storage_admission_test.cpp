/*
 * Checks how storage admission turns an operation into byte and inode needs per role, and how
 * those needs are then reserved, validated, consumed and released. The first tests call the pure
 * calculation and JSON functions; the later ones run against a fixture that supplies a database, a
 * configuration, simulated volumes and a clock the tests move by hand. A reservation goes through
 * reserve, validateReservation, consumeReservation and releaseReservation, and the tests read its
 * rows back after these steps. Two limits decide a grant: the tenant's quota, and the room on the
 * volume behind each role. Many expected figures depend on what earlier lines of the same test
 * left reserved or stored, so the order of statements matters.
 */
#include "admission_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

// The smallest margin the expected values below contain, 64 * 1024 * 1024 bytes. The 2 % margin
// overtakes it only above a payload of 3,355,443,200 bytes, so the small payloads in these tests
// all show this constant.
constexpr qint64 kMiB64 = 67108864;

// Turns a database value into a QString, so that comparisons are made between strings and not
// between a QVariant and a string. A NULL column reads as an empty string here, which is why the
// tests for NULL call isNull on the value itself.
QString str(const QVariant& v)
{
    return v.toString();
}

// ---- requirements -----------------------------------------------------------------------------------------------

struct RequirementsCase {
    // Printed with a failing comparison, since the cases run in one loop and would otherwise look
    // alike.
    const char* name;
    StorageAdmissionRequest request;
    // Expected bytes keyed by role. An empty map means that the operation needs no role at all,
    // which is different from a role that needs 0 bytes.
    QMap<QString, qint64> bytes;
    QMap<QString, qint64> inodes;
};

// Builds a request from positional arguments; the defaults describe one file in one chunk without
// extra copies. The three flags at the end are easy to swap: extra copy of the data, archive
// included, extra copy in the archive.
StorageAdmissionRequest request(const char* op, qint64 payload, int files = 1, int chunks = 1, qint64 metadata = 0,
                                bool extra = false, bool archive = false, bool archiveExtra = false)
{
    StorageAdmissionRequest r;
    r.operationType = QString::fromLatin1(op);
    r.payloadBytes = payload;
    r.fileCount = files;
    r.chunkCount = chunks;
    r.metadataBytes = metadata;
    r.extraDataCopy = extra;
    r.includeArchive = archive;
    r.archiveExtraCopy = archiveExtra;
    return r;
}

TEST(StorageRequirements, PerOperationTable)
{
    const QString data = QStringLiteral("data");
    const QString archive = QStringLiteral("archive");
    const QString database = QStringLiteral("database");
    // The figures follow from copies of the payload plus one margin per role. For the send with
    // every copy, data holds three payloads of 1,000,000,000, another 20,000,000 (2 %) and 65,536
    // for the encrypted copy, and the 67,108,864 margin: 3,087,174,400. Its archive holds two
    // payloads and the margin: 2,067,108,864. The last case shows that an unknown operation name
    // is not refused but charged two copies, here 20 bytes for a payload of 10.
    const RequirementsCase cases[] = {
        {"finalize 10 B", request("finalize", 10), {{data, kMiB64 + 10}}, {{data, 4}}},
        {"finalize 5e9 B takes the 2 % margin", request("finalize", 5000000000LL), {{data, 5100000000LL}}, {{data, 4}}},
        {"send with every copy", request("send", 1000000000LL, 2, 250, 0, true, true, true),
         {{data, 3087174400LL}, {archive, 2067108864LL}}, {{data, 258}, {archive, 6}}},
        {"empty send with the encrypted copy", request("send", 0, 1, 1, 0, true), {{data, kMiB64 + 65536}}, {{data, 5}}},
        {"attachment without metadata", request("approval_attachment", 100, 1, 1, 0), {}, {}},
        {"attachment with metadata", request("approval_attachment", 100, 1, 1, 5000), {{database, 5000}}, {{database, 4}}},
        {"archive, one copy", request("archive", 100, 3), {{archive, kMiB64 + 100}}, {{archive, 6}}},
        {"archive, two copies", request("archive", 100, 3, 1, 0, false, false, true), {{archive, kMiB64 + 200}},
         {{archive, 9}}},
        {"negative payload and no files count as 0 and 1", request("preview", -5, 0), {{data, kMiB64}}, {{data, 4}}},
        {"metadata beside a whole task", request("library_upload", 0, 1, 3, 10),
         {{data, kMiB64}, {database, 10}}, {{data, 7}, {database, 4}}},
        {"operation names are case-sensitive", request("Finalize", 10), {{data, kMiB64 + 20}}, {{data, 5}}},
    };
    for (const RequirementsCase& c : cases) {
        const StorageRequirements r = storageRequirementsFor(c.request);
        // The whole maps are compared, so a role that appears without being expected fails the
        // case just as a wrong figure does.
        EXPECT_EQ(r.bytesByRole, c.bytes) << c.name;
        EXPECT_EQ(r.inodesByRole, c.inodes) << c.name;
    }
}

TEST(StorageRequirements, DefaultsMarginAndSaturation)
{
    // A default request already counts one file and one chunk, so a caller that sets neither still
    // gets inodes reserved.
    const StorageAdmissionRequest plain;
    EXPECT_EQ(plain.fileCount, 1);
    EXPECT_EQ(plain.chunkCount, 1);
    EXPECT_TRUE(plain.operationType.isEmpty());
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // The result is value * 2 / 100 rounded up: 50 gives exactly 1, while 51 gives 102 / 100 and
    // so 2. Rounding down would make the margin of a small payload vanish.
    EXPECT_EQ(ceilMulDiv(0, 2, 100), 0);
    EXPECT_EQ(ceilMulDiv(1, 2, 100), 1);
    EXPECT_EQ(ceilMulDiv(50, 2, 100), 1);
    EXPECT_EQ(ceilMulDiv(51, 2, 100), 2);
    // kMax * 2 does not fit in a qint64, so the division has to be split. kMax / 100 leaves a
    // remainder of 7, and 7 * 2 / 100 rounds up to the 1 added here.
    EXPECT_EQ(ceilMulDiv(kMax, 2, 100), kMax / 100 * 2 + 1);  // no overflow on the way
    // With the largest payload, several copies and a margin, the sums must stop at the largest
    // qint64. A wrapped sum would turn negative and could pass a comparison with the free space.
    // The total over both roles stops at the same limit.
    const StorageRequirements huge = storageRequirementsFor(request("send", kMax, 1, 1, kMax, true, true, true));
    EXPECT_EQ(huge.bytesByRole.value(QStringLiteral("data")), kMax);
    EXPECT_EQ(huge.bytesByRole.value(QStringLiteral("archive")), kMax);
    EXPECT_EQ(totalRequiredBytes(huge), kMax);
    // A negative entry is left out of the total and not subtracted, so it can't hide part of
    // another role's need: 10 and -4 give 10, not 6.
    StorageRequirements mixed;
    mixed.bytesByRole = {{QStringLiteral("data"), 10}, {QStringLiteral("archive"), -4}};
    EXPECT_EQ(totalRequiredBytes(mixed), 10);
}

TEST(StorageReservationJson, SuccessMembersOrTheRefusal)
{
    StorageReservationResult ok;
    ok.reservationId = QStringLiteral("SRV1");
    ok.expiresAt = 99;
    ok.grantedBytes = 7;
    const QJsonObject granted = storageReservationJson(ok);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical whatever order
    // they were inserted in. A granted answer has no error member.
    EXPECT_EQ(granted.keys(), (QStringList{"expiresAt", "grantedBytes", "reservationId", "volumes"}));
    StorageReservationResult refused;
    refused.error = makeStorageError(QStringLiteral("tenant_quota_exceeded"), QStringLiteral("tenant"), 11, 10,
                                     false, 0);
    // A refused result is answered with exactly the error object, without empty reservation
    // members beside it.
    EXPECT_EQ(storageReservationJson(refused), storageErrorJson(refused.error));
}

// ---- admission off ----------------------------------------------------------------------------------------------

TEST_F(AdmissionTest, AdmissionOffHandsOutThePseudoIdWithoutARow)
{
    // With admission switched off, callers still go through the same calls, so reserve has to give
    // them an id that the later steps accept.
    config().storage.admissionEnabled = false;
    const StorageReservationResult r = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 500}}, 30);
    EXPECT_EQ(r.reservationId, QStringLiteral("admission-disabled"));
    // The ttl asked for is 30 seconds, yet the expiry lies 60 seconds ahead.
    EXPECT_EQ(r.expiresAt, clock + 60);
    EXPECT_EQ(r.grantedBytes, 500);
    EXPECT_TRUE(r.volumes.isEmpty());
    EXPECT_TRUE(r.ok());
    StorageError error;
    QString err;
    // Validation, consumption and release all succeed for the pseudo id although no row backs it;
    // the count at 0 below confirms that none of them wrote one.
    EXPECT_TRUE(storage().validateReservation(r.reservationId, tenantId, QStringLiteral("T1"), QStringLiteral("data"),
                                              500, &error));
    EXPECT_TRUE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), 500, &err));
    EXPECT_TRUE(storage().releaseReservation(r.reservationId, QStringLiteral("done"), &err));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 0);

    // With admission on, the pseudo id consumes nothing; releasing it still succeeds.
    config().storage.admissionEnabled = true;
    // A pseudo id handed out before the switch can still be in use afterwards. It has no row to
    // draw from, so even 1 byte is refused.
    EXPECT_FALSE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), 1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_insufficient"));
    EXPECT_TRUE(storage().releaseReservation(r.reservationId, QStringLiteral("done"), &err));
    EXPECT_TRUE(storage().releaseReservationRole(r.reservationId, QStringLiteral("data"), QStringLiteral("x"), &err));
}

// ---- reserving --------------------------------------------------------------------------------------------------

TEST_F(AdmissionTest, BadArgumentsRefuseBeforeAnyProbe)
{
    // Each case spoils exactly one argument and keeps the others valid, so a refusal can be traced
    // to that argument.
    struct Case {
        const char* name;
        qint64 tenant;
        QString corp, op, ownerType, ownerKey, key;
        qint64 ttl;
    };
    const QString c = corpId;
    const Case cases[] = {
        {"tenant 0", 0, c, "send", "task", "T", "k", 60},
        {"no corp", tenantId, "", "send", "task", "T", "k", 60},
        {"no operation", tenantId, c, "", "task", "T", "k", 60},
        {"no owner type", tenantId, c, "send", "", "T", "k", 60},
        {"no owner key", tenantId, c, "send", "task", "", "k", 60},
        {"no idempotency key", tenantId, c, "send", "task", "T", "", 60},
        {"ttl 0", tenantId, c, "send", "task", "T", "k", 0},
    };
    mainVolume().ready = false;  // a probe would refuse with a volume code
    for (const Case& k : cases) {
        const StorageReservationResult r = storage().reserve(k.tenant, k.corp, k.op, k.ownerType, k.ownerKey, k.key,
                                                             needs({{QStringLiteral("data"), 40}}), k.ttl);
        // Both the id and the error are checked: the caller gets no id, a code that is not tied to
        // a volume role, and its own 40 bytes echoed as the requirement. It is not retryable,
        // since the same arguments would fail again.
        EXPECT_TRUE(r.reservationId.isEmpty()) << k.name;
        EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable")) << k.name;
        EXPECT_FALSE(r.error.retryable) << k.name;
        EXPECT_EQ(r.error.volumeRole, QString()) << k.name;
        EXPECT_EQ(r.error.requiredBytes, 40) << k.name;
        // Besides the returned result, the refusal can be fetched from takeLastStorageError under
        // its own code.
        const auto last = takeLastStorageError(QStringLiteral("storage_metadata_unavailable"));
        EXPECT_TRUE(last.has_value()) << k.name;
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 0);
}

// Follows one grant over two volumes through each place it must appear: the returned result, the
// JSON answer, the reservation rows, the state file and the volume table.
TEST_F(AdmissionTest, GrantWritesOneRowPerRoleAndPersistsTheVolumes)
{
    // Puts the archive on a device of its own. Without this line both roles would resolve to the
    // main volume, and the two volume keys compared below would be equal.
    mountAt(QStringLiteral("archive"), QStringLiteral("/dev/arch"));
    const StorageReservationResult r =
        storage().reserve(tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T1"),
                          QStringLiteral("send:T1"),
                          needs({{QStringLiteral("data"), 1000}, {QStringLiteral("archive"), 300}},
                                {{QStringLiteral("data"), 5}, {QStringLiteral("archive"), 2}}),
                          86400);
    ASSERT_TRUE(r.ok()) << r.error.code.toStdString();
    // The id is SRV followed by 32 upper-case hexadecimal digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^SRV[0-9A-F]{32}$")).match(r.reservationId).hasMatch());
    EXPECT_EQ(r.expiresAt, clock + 86400);
    // The grant is the sum over the roles, 1000 + 300.
    EXPECT_EQ(r.grantedBytes, 1300);
    ASSERT_EQ(r.volumes.size(), 2);
    // Rows go in role order: "archive" before "data".
    EXPECT_EQ(r.volumes.at(0).toObject().value(QStringLiteral("volumeRole")), QStringLiteral("archive"));
    // The result inside the program carries the full volume key; the shortened public key appears
    // only once storageReservationJson builds the answer.
    EXPECT_EQ(r.volumes.at(0).toObject().value(QStringLiteral("volumeKey")).toString(), volumeKeyOf("archive"));
    EXPECT_EQ(r.volumes.at(1).toObject().value(QStringLiteral("reservedInodes")).toInt(), 5);
    // The answer names each volume by its public key only: no device, no mount folder.
    const QJsonObject answered = storageReservationJson(r);
    const QByteArray answeredText = QJsonDocument(answered).toJson(QJsonDocument::Compact);
    EXPECT_FALSE(answeredText.contains("/dev/")) << answeredText.constData();
    EXPECT_FALSE(answeredText.contains(root().toUtf8())) << answeredText.constData();
    const QJsonArray answeredVolumes = answered.value("volumes").toArray();
    ASSERT_EQ(answeredVolumes.size(), 2);
    EXPECT_EQ(answeredVolumes.at(0).toObject().value("volumeKey").toString(), publicVolumeKey(volumeKeyOf("archive")));
    EXPECT_EQ(answeredVolumes.at(1).toObject().value("volumeKey").toString(), publicVolumeKey(volumeKeyOf(QString())));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                    .match(answeredVolumes.at(0).toObject().value("volumeKey").toString())
                    .hasMatch());
    // Two volumes must stay distinguishable after the shortening, or a client could not tell which
    // one an entry is about.
    EXPECT_NE(publicVolumeKey(volumeKeyOf("archive")), publicVolumeKey(volumeKeyOf(QString())));
    EXPECT_EQ(answeredVolumes.at(1).toObject().value("reservedInodes").toInt(), 5);
    // Ascending ids prove that the rows were inserted in role order, independent of the order in
    // which the result lists them.
    EXPECT_LT(reservationRow(r.reservationId, "archive").value("id").toLongLong(),
              reservationRow(r.reservationId, "data").value("id").toLongLong());

    const QVariantMap data = reservationRow(r.reservationId, QStringLiteral("data"));
    EXPECT_EQ(data.value("granted_bytes").toLongLong(), 1000);
    // A fresh row has granted and reserved bytes equal and nothing consumed. Consumption later
    // moves bytes from reserved to consumed.
    EXPECT_EQ(data.value("reserved_bytes").toLongLong(), 1000);
    EXPECT_EQ(data.value("consumed_bytes").toLongLong(), 0);
    EXPECT_EQ(data.value("reserved_inodes").toLongLong(), 5);
    EXPECT_EQ(str(data.value("state")), QStringLiteral("active"));
    EXPECT_EQ(str(data.value("operation_type")), QStringLiteral("send"));
    EXPECT_EQ(str(data.value("owner_type")), QStringLiteral("task"));
    EXPECT_EQ(str(data.value("owner_key")), QStringLiteral("T1"));
    EXPECT_EQ(str(data.value("idempotency_key")), QStringLiteral("send:T1"));
    EXPECT_EQ(str(data.value("volume_key")), volumeKeyOf(QString()));
    // The difference is compared and not the two times, so the check holds for any clock value: it
    // must equal the ttl of 86400.
    EXPECT_EQ(data.value("expires_at").toLongLong() - data.value("created_at").toLongLong(), 86400);

    // Both volumes reached the state file and the table.
    QFile file(storageControlStatePath(config()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject volumes = QJsonDocument::fromJson(file.readAll()).object().value("volumes").toObject();
    EXPECT_TRUE(volumes.contains(volumeKeyOf(QString())));
    EXPECT_TRUE(volumes.contains(volumeKeyOf("archive")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_volume_state WHERE volume_key IN (?, ?)"),
                    {volumeKeyOf(QString()), volumeKeyOf("archive")}),
              2);
}

// Needing nothing is a success and not an error. The caller gets a result that passes ok(), but
// with no roles there is no row to validate or consume later.
TEST_F(AdmissionTest, EmptyRequirementsGiveAnIdWithoutRows)
{
    const StorageReservationResult r = reserveAs(QStringLiteral("T1"), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.grantedBytes, 0);
    EXPECT_TRUE(r.volumes.isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 0);
}

// The idempotency key decides which reservation a repeated request gets. While it is live, the
// same one comes back unchanged; after a release or past the expiry, the key leads to a new id.
TEST_F(AdmissionTest, SameKeyReusesTheLiveReservationAndAReleasedKeyTakesItsRowsOver)
{
    const StorageReservationResult first = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 100}}, 600);
    ASSERT_TRUE(first.ok());
    // Taken before the repeat so that the comparison below can show that the repeated call wrote
    // nothing.
    const QString before = snapshot();
    clock += 100;
    // Asking for more under the same key changes nothing and checks nothing.
    setQuota(1);
    // With a quota of 1 byte, 5000 new bytes would be refused. The call succeeds because the live
    // reservation is found first, and it keeps its old expiry and its 100 bytes: neither the
    // larger size nor the ttl of 9999 extends it.
    const StorageReservationResult again = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 5000}}, 9999);
    ASSERT_TRUE(again.ok()) << again.error.code.toStdString();
    EXPECT_EQ(again.reservationId, first.reservationId);
    EXPECT_EQ(again.expiresAt, first.expiresAt);
    EXPECT_EQ(again.grantedBytes, 100);
    EXPECT_EQ(again.volumes, first.volumes);
    EXPECT_EQ(snapshot(), before);
    setQuota(GiB);

    // The row id is remembered because the reservation id changes on renewal. Reading the same row
    // again shows that it was taken over in place and that no second row was added.
    const qint64 rowId = reservationRow(first.reservationId, QStringLiteral("data")).value("id").toLongLong();
    // Leaves 30 consumed bytes and a release reason in the row, so that the checks after the
    // renewal have something to find if a column is not reset.
    ASSERT_TRUE(storage().consumeReservation(first.reservationId, QStringLiteral("data"), 30));
    ASSERT_TRUE(storage().releaseReservation(first.reservationId, QStringLiteral("done")));
    const StorageReservationResult renewed = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 70}}, 600);
    ASSERT_TRUE(renewed.ok());
    EXPECT_NE(renewed.reservationId, first.reservationId);
    // Each leftover of the previous use must be gone. Old consumed bytes or an old release time in
    // a row marked active would describe a reservation that never existed.
    const QVariantMap taken = row(QStringLiteral("storage_reservation"), rowId);
    EXPECT_EQ(str(taken.value("reservation_id")), renewed.reservationId);
    EXPECT_EQ(taken.value("consumed_bytes").toLongLong(), 0);
    EXPECT_EQ(taken.value("reserved_bytes").toLongLong(), 70);
    EXPECT_EQ(str(taken.value("state")), QStringLiteral("active"));
    EXPECT_TRUE(taken.value("released_at").isNull());
    EXPECT_TRUE(taken.value("release_reason").isNull());
    EXPECT_TRUE(taken.value("committed_at").isNull());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 1);

    // A key whose reservation is past its time is not reused.
    clock += 601;
    // The reservation was granted for 600 seconds and 601 have passed. Its state was not changed
    // by any call in between, so the expiry time alone must rule out its reuse.
    const StorageReservationResult late = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 70}}, 600);
    ASSERT_TRUE(late.ok());
    EXPECT_NE(late.reservationId, renewed.reservationId);
}

// Walks the quota through exceeded, exactly met, already overdrawn and missing. Later steps build
// on the bytes granted by the earlier ones.
TEST_F(AdmissionTest, QuotaRefusals)
{
    // Used: an attachment of 100 bytes held in the database. Quota 110: 10 bytes left.
    addAttachment(100);
    const qint64 used = storage().tenantUsedBytes(tenantId);
    ASSERT_EQ(used, 100);
    setQuota(used + 10);
    // 11 bytes against the 10 that are left. The refusal is not retryable, because stored bytes
    // fill the quota and waiting does not free them.
    const StorageReservationResult refused = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 11}});
    EXPECT_TRUE(refused.reservationId.isEmpty());
    EXPECT_EQ(refused.error.code, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(refused.error.volumeRole, QStringLiteral("tenant"));
    EXPECT_EQ(refused.error.requiredBytes, 11);
    EXPECT_EQ(refused.error.availableBytes, 10);
    EXPECT_FALSE(refused.error.retryable);
    // Exactly the remaining 10 bytes must pass; the limit itself is still allowed. From here on
    // 110 bytes count as used.
    EXPECT_TRUE(reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 10}}).ok());

    // Live reservations count as used; a tenant above its quota reports 0 available.
    setQuota(used + 5);
    const StorageReservationResult over = reserveAs(QStringLiteral("T3"), {{QStringLiteral("data"), 1}});
    EXPECT_EQ(over.error.code, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(over.error.availableBytes, 0);

    // A tenant without a policy row has no known quota. That is treated as unavailable metadata
    // and refused as retryable; it is not read as unlimited or as a quota of 0.
    exec(QStringLiteral("DELETE FROM tenant_storage_policy WHERE tenant_id=?"), {tenantId});
    const StorageReservationResult missing = reserveAs(QStringLiteral("T4"), {{QStringLiteral("data"), 1}});
    EXPECT_EQ(missing.error.code, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_TRUE(missing.error.retryable);
    // The one row is the grant of T2; none of the refusals left a trace in the table.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 1);
}

// A refusal over the quota also breaks the quota down: stored bytes, reserved bytes, number of
// reservations, and who may raise the limit.
TEST_F(AdmissionTest, QuotaRefusalSaysWhatHoldsTheQuotaAndWhoRaisesIt)
{
    // Stored: an attachment of 100 bytes. In flight: two live reservations of 30 and 20 bytes. Not counted: a
    // reservation past its time and one of another tenant.
    addAttachment(100);
    setQuota(1000);
    const qint64 other = addTenant(QStringLiteral("corp-other"));
    setQuota(1000, other);
    ASSERT_TRUE(reserveAs(QStringLiteral("O1"), {{QStringLiteral("data"), 400}}, 3600, other).ok());
    ASSERT_TRUE(reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 30}}).ok());
    ASSERT_TRUE(reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 20}}).ok());
    // Expires after 10 seconds, so the step of 11 below ends it in effect while its row remains in
    // the table.
    ASSERT_TRUE(reserveAs(QStringLiteral("T3"), {{QStringLiteral("data"), 300}}, 10).ok());
    clock += 11;

    struct Case {
        const char* mode;
        const char* raisedBy;
    };
    // The tenant mode decides who is named as able to raise the quota; the figures must be the
    // same in both modes.
    for (const Case& c : {Case{"single", "tenant_admin"}, Case{"multi", "platform_admin"}}) {
        SCOPED_TRACE(c.mode);
        config().tenant.mode = QString::fromLatin1(c.mode);
        // Free is 1000 - 100 - 30 - 20 = 850, so 851 is refused by a single byte. Counting the
        // expired 300 or the other tenant's 400 would change the reported 850.
        const StorageReservationResult refused = reserveAs(QStringLiteral("T4"), {{QStringLiteral("data"), 851}});
        ASSERT_EQ(refused.error.code, QStringLiteral("tenant_quota_exceeded"));
        EXPECT_EQ(refused.error.requiredBytes, 851);
        EXPECT_EQ(refused.error.availableBytes, 850);
        const StorageQuotaHolders& q = refused.error.quota;
        EXPECT_EQ(q.quotaBytes, 1000);
        EXPECT_EQ(q.storedBytes, 100);
        EXPECT_EQ(q.reservedBytes, 50);
        EXPECT_EQ(q.reservationCount, 2);
        EXPECT_EQ(q.raisedBy, QString::fromLatin1(c.raisedBy));

        // The envelope the route answers with (built from the thread's last storage error) carries the figures.
        const std::optional<StorageError> held = takeLastStorageError(QStringLiteral("tenant_quota_exceeded"));
        ASSERT_TRUE(held.has_value());
        const QJsonObject json = storageErrorJson(*held);
        EXPECT_EQ(json.value("quotaBytes").toInteger(), 1000);
        EXPECT_EQ(json.value("storedBytes").toInteger(), 100);
        EXPECT_EQ(json.value("reservedBytes").toInteger(), 50);
        EXPECT_EQ(json.value("reservationCount").toInteger(), 2);
        EXPECT_EQ(json.value("availableBytes").toInteger(), 850);
        EXPECT_EQ(json.value("quotaRaisedBy").toString(), QString::fromLatin1(c.raisedBy));
    }
    // The mode is set back before the remaining steps, since the loop leaves it at multi.
    config().tenant.mode = QStringLiteral("single");

    // Exactly what is free still fits; a refusal of a volume carries no quota figures.
    EXPECT_TRUE(reserveAs(QStringLiteral("T5"), {{QStringLiteral("data"), 850}}).ok());
    // The quota is raised far above the request so that the volume is what refuses: 60 GiB does
    // not fit in the room the main volume offers.
    setQuota(100 * GiB);
    const StorageReservationResult full = reserveAs(QStringLiteral("T6"), {{QStringLiteral("data"), 60 * GiB}});
    EXPECT_EQ(full.error.code, QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(full.error.quota.quotaBytes, 0);
    // The figures are left out of the JSON altogether, so a client can tell a volume refusal from
    // a quota of 0.
    EXPECT_FALSE(storageErrorJson(full.error).contains("quotaBytes"));
}

// Room on a volume is shared between tenants, unlike the quota: a reservation of one tenant
// reduces what another can get, but only while it is live.
TEST_F(AdmissionTest, FreeSpaceCountsOtherTenantsLiveReservationsOnly)
{
    // 50 GiB available, 1 GiB stop line: 49 GiB free.
    const qint64 other = addTenant(QStringLiteral("corp-other"));
    setQuota(100 * GiB, other);
    setQuota(100 * GiB);
    ASSERT_TRUE(reserveAs(QStringLiteral("O1"), {{QStringLiteral("data"), 20 * GiB}}, 600, other).ok());
    // Expired in effect: active, but its time is up.
    ASSERT_TRUE(reserveAs(QStringLiteral("O2"), {{QStringLiteral("data"), 20 * GiB}}, 10, other).ok());
    // The clock now equals the expiry of the second reservation exactly, and it no longer counts.
    // A reservation is live only while the clock is before its expiry.
    clock += 10;
    // 49 GiB free less the live 20 GiB leaves 29 GiB. One byte more is refused, and the next
    // request for exactly 29 GiB passes.
    const StorageReservationResult refused = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 29 * GiB + 1}});
    EXPECT_EQ(refused.error.code, QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(refused.error.volumeRole, QStringLiteral("data"));
    EXPECT_EQ(refused.error.requiredBytes, 29 * GiB + 1);
    EXPECT_EQ(refused.error.availableBytes, 29 * GiB);
    EXPECT_TRUE(refused.error.retryable);
    EXPECT_TRUE(reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 29 * GiB}}).ok());

    // The sum is 20 + 29 GiB, over both tenants and without the expired 20 GiB. The inodes below
    // leave out the expired reservation in the same way.
    EXPECT_EQ(storage().activeReservedBytesOnVolume(volumeKeyOf(QString()), clock), 49 * GiB);
    EXPECT_EQ(storage().activeReservedInodesOnVolume(volumeKeyOf(QString()), clock), 6);
}

// Roles on the same volume are checked together, because each alone could fit while their sum does
// not.
TEST_F(AdmissionTest, SpaceAndVolumeRefusalsNameTheRolesOfTheVolume)
{
    // Large enough that the quota does not refuse first.
    setQuota(100 * GiB);
    // Data and archive share the main volume: one refusal names both, with the archive code.
    const StorageReservationResult shared =
        reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 30 * GiB}, {QStringLiteral("archive"), 30 * GiB}});
    EXPECT_EQ(shared.error.code, QStringLiteral("archive_storage_space_insufficient"));
    EXPECT_EQ(shared.error.volumeRole, QStringLiteral("archive,data"));
    EXPECT_EQ(shared.error.requiredBytes, 60 * GiB);
    EXPECT_EQ(shared.error.availableBytes, 49 * GiB);

    // A write-blocked volume refuses before the transaction, with its measured bytes.
    mountAt(QStringLiteral("archive"), QStringLiteral("/dev/arch")).available = GiB / 2;
    const StorageReservationResult blocked =
        reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 1}, {QStringLiteral("archive"), 1}});
    // Here the code is the source one although the role is archive, unlike the shared-volume
    // refusal above. Code that needs to know the volume should read volumeRole and not the error
    // code.
    EXPECT_EQ(blocked.error.code, QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(blocked.error.volumeRole, QStringLiteral("archive"));
    // The measured free bytes are reported as they are, without taking off the stop line.
    EXPECT_EQ(blocked.error.availableBytes, GiB / 2);
    EXPECT_TRUE(blocked.error.retryable);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 0);
}

// Each reservation needs the database to record it, so the database volume is checked even when
// the request asks for data alone.
TEST_F(AdmissionTest, MetadataHeadroomRefusals)
{
    // The database on a volume of its own that is write-blocked: metadata, retry after a minute.
    AdmissionVolume& db = mountAt(QStringLiteral("db"), QStringLiteral("/dev/db"));
    db.available = GiB / 2;
    StorageReservationResult r = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 10}});
    EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(r.error.volumeRole, QStringLiteral("database"));
    EXPECT_EQ(r.error.retryAfterSeconds, 60);
    EXPECT_TRUE(r.error.retryable);

    // Not ready: the volume code.
    db.available = 50 * GiB;
    db.ready = false;
    // The volume has plenty of room again but is not ready, which gives a different code. Both
    // refusals name the database role and ask for a retry after 60 seconds.
    r = reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 10}});
    EXPECT_EQ(r.error.code, QStringLiteral("storage_volume_unavailable"));
    EXPECT_EQ(r.error.volumeRole, QStringLiteral("database"));
    EXPECT_EQ(r.error.requiredBytes, 10);
    EXPECT_EQ(r.error.retryAfterSeconds, 60);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 0);
}

// A second connection keeps the write lock for the whole call, so the attempts all fail and the
// complete series of waits becomes visible.
TEST_F(AdmissionTest, ALockedDatabaseIsWaitedForFourteenTimes)
{
    // A random connection name keeps this connection apart from the others in Qt's global
    // registry. The block below makes sure that the handle and its query are gone before
    // removeDatabase, which Qt requires for a connection that is no longer in use.
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        holder.setDatabaseName(config().dbPath);
        ASSERT_TRUE(holder.open());
        QSqlQuery hold(holder);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
        ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE"))) << hold.lastError().text().toStdString();
        QSqlQuery fast(conn());
        // Without a busy timeout SQLite reports the lock immediately. Otherwise each attempt would
        // first wait inside SQLite, and the test would take many times longer.
        ASSERT_TRUE(fast.exec(QStringLiteral("PRAGMA busy_timeout = 0")));
        const StorageReservationResult r = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 10}});
        ASSERT_TRUE(fast.exec(QStringLiteral("PRAGMA busy_timeout = 15000")));
        // The lock is given up before the checks, so a failing expectation does not leave the
        // database locked.
        hold.exec(QStringLiteral("ROLLBACK"));
        EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable"));
        EXPECT_EQ(r.error.volumeRole, QString());
        // Fourteen attempts have thirteen waits between them. The wait grows by 50 ms each time
        // and stays at 500 ms from the tenth on, which adds up to 4250 ms. The list records the
        // requested waits.
        EXPECT_EQ(sleeps, (QList<int>{50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500, 500, 500}));
        int total = 0;
        for (int ms : std::as_const(sleeps))
            total += ms;
        EXPECT_EQ(total, 4250);
        holder.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Each request fits the quota of 1000 alone, but together the two need 1200. If the usage were
// read outside the write transaction, both threads could see 0 bytes used and both be granted.
TEST_F(AdmissionTest, TwoConnectionsRacingForTheLastQuotaBytesGrantOnce)
{
    setQuota(1000);
    // The threads share these counters by reference, and both are joined before the function reads
    // them for its checks.
    std::atomic<int> granted{0};
    std::atomic<int> quotaRefusals{0};
    std::atomic<int> ready{0};
    // Runs in each thread with a connection of its own, because a QSqlDatabase may be used only
    // from the thread that created it.
    auto run = [&](const QString& owner) {
        const QString name = QUuid::createUuid().toString(QUuid::Id128);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(config().dbPath);
            // The loser of the race for the write lock waits up to 15 seconds and then sees the
            // winner's row, so it is refused by the quota and not by a locked database.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
            if (db.open()) {
                // A simple barrier: both threads spin here until both connections are open, which
                // makes the two reserve calls overlap as closely as possible.
                ++ready;
                while (ready.load() < 2)
                    QThread::yieldCurrentThread();
                const StorageReservationResult r = storageOn(db).reserve(
                    tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"), owner,
                    QStringLiteral("send:") + owner, needs({{QStringLiteral("data"), 600}}), 600);
                if (r.ok())
                    ++granted;
                else if (r.error.code == QLatin1String("tenant_quota_exceeded"))
                    ++quotaRefusals;
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(name);
    };
    std::thread a(run, QStringLiteral("TA"));
    std::thread b(run, QStringLiteral("TB"));
    a.join();
    b.join();
    EXPECT_EQ(granted.load(), 1);
    // The second outcome has to be a quota refusal. Two failures, or a failure for another reason,
    // would leave this counter wrong.
    EXPECT_EQ(quotaRefusals.load(), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 1);
}

// ---- validating, consuming, releasing ---------------------------------------------------------------------------

TEST_F(AdmissionTest, ValidationRefusesInOrder)
{
    const StorageReservationResult r = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 100}}, 600);
    ASSERT_TRUE(r.ok());
    // Wraps validateReservation and also checks its contract on each call: it returns true exactly
    // when the error code is empty.
    auto check = [&](const QString& id, qint64 tenant, const QString& owner, const QString& role, qint64 bytes) {
        StorageError e;
        const bool ok = storage().validateReservation(id, tenant, owner, role, bytes, &e);
        EXPECT_EQ(ok, e.code.isEmpty());
        return e;
    };
    EXPECT_EQ(check(r.reservationId, tenantId, "T1", "data", 100).code, QString());
    // The refusals are checked from the outside in: the id, then its owner and tenant, then the
    // role, and the byte count after that.
    EXPECT_EQ(check("SRVNONE", tenantId, "T1", "data", 1).code, QStringLiteral("storage_reservation_not_found"));
    const StorageError mismatch = check(r.reservationId, tenantId, "T2", "data", 1);
    EXPECT_EQ(mismatch.code, QStringLiteral("storage_reservation_owner_mismatch"));
    EXPECT_FALSE(mismatch.retryable);
    // The right owner key under another tenant is refused with the same code as a wrong owner, so
    // the answer does not reveal which of the two differed.
    EXPECT_EQ(check(r.reservationId, tenantId + 1, "T1", "data", 1).code,
              QStringLiteral("storage_reservation_owner_mismatch"));
    EXPECT_EQ(check(r.reservationId, tenantId, "T1", "archive", 1).code,
              QStringLiteral("storage_reservation_role_missing"));
    // One byte more than granted. The error gives the 100 bytes still reserved, for which the
    // caller could ask instead.
    const StorageError short_ = check(r.reservationId, tenantId, "T1", "data", 101);
    EXPECT_EQ(short_.code, QStringLiteral("storage_reservation_insufficient"));
    EXPECT_EQ(short_.availableBytes, 100);
    EXPECT_EQ(short_.volumeRole, QStringLiteral("data"));
    EXPECT_EQ(short_.requiredBytes, 101);

    // The volume as it is now.
    mainVolume().available = GiB / 2;
    const StorageError blocked = check(r.reservationId, tenantId, "T1", "data", 1);
    EXPECT_EQ(blocked.code, QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(blocked.availableBytes, GiB / 2);
    mainVolume().available = 50 * GiB;
    clock += 61;  // the blocked state lasts until the volume has been above its recovery line for a minute
    // The returned code is not compared here; only the lambda's own check of result against code
    // applies.
    check(r.reservationId, tenantId, "T1", "data", 1);

    ASSERT_TRUE(storage().releaseReservation(r.reservationId, QStringLiteral("done")));
    // Once the reservation is released the id is still known, so the answer is not_active and not
    // not_found.
    EXPECT_EQ(check(r.reservationId, tenantId, "T1", "data", 1).code, QStringLiteral("storage_reservation_not_active"));
}

// An expired reservation is noticed when someone validates it. That call also writes the expiry
// into the rows and gives the reserved bytes back.
TEST_F(AdmissionTest, ValidationPastTheExpiryMarksTheReservationExpired)
{
    const StorageReservationResult r =
        reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 100}, {QStringLiteral("archive"), 50}}, 600);
    ASSERT_TRUE(r.ok());
    // Gives one row a release reason beforehand, to show that expiring fills in an empty reason
    // but does not overwrite an existing one.
    exec(QStringLiteral("UPDATE storage_reservation SET release_reason='kept' WHERE volume_role='archive'"));
    clock += 600;
    // The first round finds an active row past its time and marks it; the second finds a row
    // already marked. The caller must get the same code both times.
    for (int round = 0; round < 2; ++round) {
        StorageError e;
        EXPECT_FALSE(storage().validateReservation(r.reservationId, tenantId, QStringLiteral("T1"),
                                                   QStringLiteral("data"), 1, &e));
        EXPECT_EQ(e.code, QStringLiteral("storage_reservation_expired")) << round;
    }
    const QVariantMap data = reservationRow(r.reservationId, QStringLiteral("data"));
    EXPECT_EQ(str(data.value("state")), QStringLiteral("expired"));
    EXPECT_EQ(str(data.value("release_reason")), QStringLiteral("reservation_expired"));
    EXPECT_EQ(data.value("released_at").toLongLong(), clock);
    // The bytes and inodes drop to 0 along with the state, so sums over the reserved columns no
    // longer contain this row.
    EXPECT_EQ(data.value("reserved_bytes").toLongLong(), 0);
    EXPECT_EQ(data.value("reserved_inodes").toLongLong(), 0);
    EXPECT_EQ(str(reservationRow(r.reservationId, QStringLiteral("archive")).value("release_reason")),
              QStringLiteral("kept"));
}

// Roles can be released one at a time. Archive is the first row in role order, so releasing it
// shows that validation does not judge the whole reservation by its first row.
TEST_F(AdmissionTest, AReleasedFirstRoleLeavesTheOtherRolesValid)
{
    const StorageReservationResult r =
        reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 100}, {QStringLiteral("archive"), 50}}, 600);
    ASSERT_TRUE(r.ok());
    QString err;
    // An empty role is refused and does not mean all roles, so a caller that lost the role name
    // can't release the whole reservation by accident.
    EXPECT_FALSE(storage().releaseReservationRole(r.reservationId, QString(), QStringLiteral("x"), &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_role_required"));
    ASSERT_TRUE(storage().releaseReservationRole(r.reservationId, QStringLiteral("archive"),
                                                 QStringLiteral("archive_durable"), &err));
    StorageError e;
    EXPECT_TRUE(storage().validateReservation(r.reservationId, tenantId, QStringLiteral("T1"), QStringLiteral("data"),
                                              100, &e))
        << e.code.toStdString();
    EXPECT_FALSE(storage().validateReservation(r.reservationId, tenantId, QStringLiteral("T1"),
                                               QStringLiteral("archive"), 1, &e));
    // While another role is still active, a released role is reported as missing from the
    // reservation, not as an inactive reservation.
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_role_missing"));
    const QVariantMap archive = reservationRow(r.reservationId, QStringLiteral("archive"));
    EXPECT_EQ(str(archive.value("release_reason")), QStringLiteral("archive_durable"));
    EXPECT_EQ(archive.value("reserved_bytes").toLongLong(), 0);
}

// Consuming records bytes for work that has already been let in, so it is limited by what is
// reserved but not by the expiry time.
TEST_F(AdmissionTest, ConsumptionNeverOverdrawsAndIgnoresTheExpiry)
{
    const StorageReservationResult r = reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 4}}, 600);
    ASSERT_TRUE(r.ok());
    QString err;
    // A negative amount would add to the reserved bytes, so it is refused with a code of its own.
    EXPECT_FALSE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), -1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_bad_consumption"));
    const QString before = snapshot();
    EXPECT_FALSE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), 5, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_insufficient"));
    // An overdraw of 5 from 4 bytes is refused whole: nothing is taken in part and no column
    // changes.
    EXPECT_EQ(snapshot(), before);
    // Consuming 0 bytes still needs a row for the role, as the successful 0 on the data role in
    // the next line shows by contrast.
    EXPECT_FALSE(storage().consumeReservation(r.reservationId, QStringLiteral("archive"), 0, &err));
    EXPECT_TRUE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), 0, &err));
    // One second past the expiry. Validation would refuse now, but the 3 bytes are still booked,
    // leaving 1 reserved.
    clock += 601;
    EXPECT_TRUE(storage().consumeReservation(r.reservationId, QStringLiteral("data"), 3, &err));
    const QVariantMap data = reservationRow(r.reservationId, QStringLiteral("data"));
    EXPECT_EQ(data.value("consumed_bytes").toLongLong(), 3);
    EXPECT_EQ(data.value("reserved_bytes").toLongLong(), 1);
    EXPECT_EQ(data.value("updated_at").toLongLong(), clock);

    EXPECT_TRUE(storage().releaseReservation(r.reservationId, QStringLiteral("first"), &err));
    // Releasing is repeatable and also accepts an empty id, so cleanup code can call it without
    // knowing whether it ran before. The first reason is kept.
    EXPECT_TRUE(storage().releaseReservation(r.reservationId, QStringLiteral("second"), &err));
    EXPECT_TRUE(storage().releaseReservation(QString(), QStringLiteral("none"), &err));
    EXPECT_EQ(str(reservationRow(r.reservationId, QStringLiteral("data")).value("release_reason")),
              QStringLiteral("first"));
}

// ---- what a send is charged: its stored bytes on the quota, one margin per volume ---------------------------------

// One row of the table: sends of one size reserved one after another, then what the tenant and the volume hold.
struct HeldRoomCase {
    // Used as the trace text of the loop, so a failure names its case.
    const char* name;
    qint64 quota;
    qint64 payload;        // of each send
    int sends;             // reserved in turn, all expected to pass unless refusedCode is set for the last one
    const char* refusedCode;  // the last send's refusal, or nullptr
    // This flag and the wait below are compared only for a case that expects a refusal.
    bool retryable;
    int retryAfter;
    qint64 tenantHeld;     // the tenant's live reservation bytes afterwards
    qint64 volumeHeld;     // stored bytes held on the volume afterwards
    qint64 volumeMargin;   // the margin the volume keeps for them
};

// A margin is room the volume must keep free, not something the tenant stores. It is therefore
// left out of the quota, and sends in flight on one volume share a single margin.
TEST_F(AdmissionTest, SendsAreChargedTheirStoredBytesAndTheVolumeKeepsOneMargin)
{
    constexpr qint64 kSmall = 65536;
    // Room on the main volume: 50 GiB available less the 1 GiB stop line.
    const qint64 room = 49 * GiB;
    // 2 % of the payload, not of the two stored copies: 30 GiB gives 644,245,095 bytes after
    // rounding up.
    const qint64 bigMargin = ceilMulDiv(30 * GiB, 2, 100);
    // A send stores two copies, so each small one counts 131,072 bytes. A thousand of them hold
    // 131,072,000 bytes, well inside the 1 GiB quota, beside one 64 MiB margin. The last two cases
    // differ in what fills the quota: at 131,071 bytes a send can never fit, so the refusal is
    // final, while at 262,144 the third send only has to wait for one of the two before it.
    const HeldRoomCase cases[] = {
        {"one small send", GiB, kSmall, 1, nullptr, false, 0, 2 * kSmall, 2 * kSmall, kMiB64},
        // 1,000 margins would be 62.5 GiB: past the quota and the volume both.
        {"1,000 small sends in flight", GiB, kSmall, 1000, nullptr, false, 0, 1000 * 2 * kSmall, 1000 * 2 * kSmall,
         kMiB64},
        {"a send larger than the volume", 100 * GiB, 30 * GiB, 1, "source_storage_space_insufficient", true, 0, 0, 0, 0},
        {"a quota exactly met", 2 * kSmall, kSmall, 1, nullptr, false, 0, 2 * kSmall, 2 * kSmall, kMiB64},
        {"one byte over a quota with nothing in flight", 2 * kSmall - 1, kSmall, 1, "tenant_quota_exceeded", false, 0,
         0, 0, 0},
        {"a quota full of sends in flight", 4 * kSmall, kSmall, 3, "tenant_quota_exceeded", true, 30, 4 * kSmall,
         4 * kSmall, kMiB64},
    };
    int run = 0;
    for (const HeldRoomCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty table, because the sums checked at its end cover all live
        // reservations.
        exec(QStringLiteral("DELETE FROM storage_reservation"));
        setQuota(c.quota);
        const StorageRequirements needs = storageRequirementsFor(request("send", c.payload));
        StorageReservationResult last;
        for (int i = 0; i < c.sends; ++i) {
            // The run number and the index make each owner and key unique. A repeated key would
            // return the earlier reservation and hold no further room.
            last = storage().reserve(tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"),
                                     QStringLiteral("R%1-%2").arg(run).arg(i),
                                     QStringLiteral("send:R%1-%2").arg(run).arg(i), needs, 3600);
            // The last send is left out of this check only when the case expects it to be refused;
            // the ones before it must always pass.
            if (i + 1 < c.sends || !c.refusedCode) {
                ASSERT_TRUE(last.ok()) << "send " << i << ": " << last.error.code.toStdString();
            }
        }
        ++run;
        if (c.refusedCode) {
            EXPECT_EQ(last.error.code, QString::fromLatin1(c.refusedCode));
            EXPECT_EQ(last.error.retryable, c.retryable);
            EXPECT_EQ(last.error.retryAfterSeconds, c.retryAfter);
            // A refusal that passes by itself says so; a final one keeps the code's own words.
            const bool held = c.retryAfter > 0;
            EXPECT_EQ(last.error.message == storageHeldByWorkInFlightMessage(), held);
            const std::optional<StorageError> envelope = takeLastStorageError(last.error.code);
            ASSERT_TRUE(envelope.has_value());
            EXPECT_EQ(envelope->message, last.error.message);
            EXPECT_EQ(envelope->retryable, c.retryable);
        } else {
            // The row keeps the margin it was granted beside the stored bytes, so that validation still sees it.
            const QVariantMap row = reservationRow(last.reservationId, QStringLiteral("data"));
            // The column includes the margin, 131,072 + 67,108,864 for a small send, with the
            // margin's share recorded separately. The sums below subtract it again.
            EXPECT_EQ(row.value("reserved_bytes").toLongLong(), 2 * c.payload + kMiB64);
            EXPECT_EQ(row.value("margin_bytes").toLongLong(), kMiB64);
        }
        const TenantStorageUsage usage = storage().tenantStorageUsage(tenantId);
        ASSERT_TRUE(usage.ok);
        EXPECT_EQ(usage.activeReservationBytes, c.tenantHeld);
        EXPECT_EQ(storage().activeReservedBytesOnVolume(volumeKeyOf(QString()), clock), c.volumeHeld);
        // The margin of the volume stays at 64 MiB for one send and for a thousand alike.
        EXPECT_EQ(storage().activeReservedMarginOnVolume(volumeKeyOf(QString()), clock), c.volumeMargin);
    }
    // The send larger than the volume asked for its two copies and its own margin, against the whole room.
    setQuota(100 * GiB);
    exec(QStringLiteral("DELETE FROM storage_reservation"));
    const StorageReservationResult big =
        storage().reserve(tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("BIG"),
                          QStringLiteral("send:BIG"), storageRequirementsFor(request("send", 30 * GiB)), 3600);
    EXPECT_EQ(big.error.requiredBytes, 60 * GiB + bigMargin);
    EXPECT_EQ(big.error.availableBytes, room);
}

// The same code can mean wait or give up. The difference is whether the request would fit once the
// reservations in flight have ended.
TEST_F(AdmissionTest, RoomHeldByWorkInFlightIsARefusalThatPassesAndStoredBytesAreFinal)
{
    constexpr qint64 kSmall = 65536;
    const StorageRequirements small = storageRequirementsFor(request("send", kSmall));
    auto reserveSmall = [&](const QString& owner) {
        return storage().reserve(tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"), owner,
                                 QStringLiteral("send:") + owner, small, 3600);
    };
    // The volume: another tenant's send in flight holds all but 10 GiB of the room.
    const qint64 other = addTenant(QStringLiteral("corp-other"));
    setQuota(100 * GiB, other);
    setQuota(100 * GiB);
    const StorageReservationResult wide = reserveAs(QStringLiteral("O1"), {{QStringLiteral("data"), 39 * GiB}}, 3600,
                                                    other);
    ASSERT_TRUE(wide.ok());
    // 6 GiB need two copies plus 2 %, about 12.12 GiB. That exceeds the 10 GiB left now but not
    // the whole 49 GiB, so the refusal asks for a retry after 30 seconds.
    const StorageReservationResult crowded = storage().reserve(
        tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T0"),
        QStringLiteral("send:T0"), storageRequirementsFor(request("send", 6 * GiB)), 3600);
    EXPECT_EQ(crowded.error.code, QStringLiteral("source_storage_space_insufficient"));
    EXPECT_TRUE(crowded.error.retryable);
    EXPECT_EQ(crowded.error.retryAfterSeconds, 30);
    EXPECT_EQ(crowded.error.message, storageHeldByWorkInFlightMessage());
    ASSERT_TRUE(storage().releaseReservation(wide.reservationId, QStringLiteral("done")));
    // The same owner and key as the refused attempt. It succeeds once the large reservation is
    // released, so a refusal does not use up the key.
    EXPECT_TRUE(storage().reserve(tenantId, corpId, QStringLiteral("send"), QStringLiteral("task"),
                                  QStringLiteral("T0"), QStringLiteral("send:T0"),
                                  storageRequirementsFor(request("send", 6 * GiB)), 3600)
                    .ok());

    // The quota: two small sends fill it while in flight; once they end, the room is there again.
    exec(QStringLiteral("DELETE FROM storage_reservation"));
    // Room for exactly two small sends of 131,072 bytes each.
    setQuota(4 * kSmall);
    const StorageReservationResult a = reserveSmall(QStringLiteral("T1"));
    const StorageReservationResult b = reserveSmall(QStringLiteral("T2"));
    ASSERT_TRUE(a.ok() && b.ok());
    const StorageReservationResult waiting = reserveSmall(QStringLiteral("T3"));
    EXPECT_EQ(waiting.error.code, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_TRUE(waiting.error.retryable);
    EXPECT_EQ(waiting.error.retryAfterSeconds, 30);
    EXPECT_EQ(waiting.error.quota.reservationCount, 2);
    ASSERT_TRUE(storage().releaseReservation(a.reservationId, QStringLiteral("done")));
    // Releasing one of the two frees exactly what the third send needs.
    EXPECT_TRUE(reserveSmall(QStringLiteral("T3")).ok());

    // Stored bytes that leave no room for the send make the refusal final, even with sends in flight beside them.
    addAttachment(3 * kSmall);
    const StorageReservationResult final = reserveSmall(QStringLiteral("T4"));
    EXPECT_EQ(final.error.code, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_FALSE(final.error.retryable);
    EXPECT_EQ(final.error.retryAfterSeconds, 0);
    EXPECT_EQ(final.error.message, storageErrorUserMessage(QStringLiteral("tenant_quota_exceeded")));
}

// The bytes of a role include its margin, and the stored part is what remains after taking the
// margin off.
TEST_F(AdmissionTest, RequirementsSplitTheStoredBytesFromTheMargin)
{
    // A finalize's requirements carry their margin; the quota is charged the rest.
    const StorageRequirements finalize = storageRequirementsFor(request("finalize", 10));
    EXPECT_EQ(requiredMarginBytes(finalize, QStringLiteral("data")), kMiB64);
    EXPECT_EQ(storedRequiredBytes(finalize), 10);
    const StorageRequirements archive = storageRequirementsFor(request("archive", 100, 1, 1, 0, false, false, true));
    // Two archive copies of 100 bytes; the margin that the role also carries is not part of the
    // figure.
    EXPECT_EQ(storedRequiredBytes(archive, QStringLiteral("archive")), 200);
    // Hand-made requirements have no margin: all their bytes are charged.
    EXPECT_EQ(storedRequiredBytes(needs({{QStringLiteral("data"), 500}})), 500);
    StorageRequirements odd = needs({{QStringLiteral("data"), 5}});
    // A margin larger than the role's bytes is cut down to them: 9 becomes 5, and the stored part
    // is 0. Without the cut the quota would be charged -4.
    odd.marginBytesByRole.insert(QStringLiteral("data"), 9);
    EXPECT_EQ(requiredMarginBytes(odd, QStringLiteral("data")), 5);
    EXPECT_EQ(storedRequiredBytes(odd), 0);
}

TEST_F(AdmissionTest, QuotaReadAndHeldSpaceReads)
{
    QString err;
    EXPECT_EQ(storage().tenantQuotaBytes(tenantId, &err), GiB);
    exec(QStringLiteral("DELETE FROM tenant_storage_policy WHERE tenant_id=?"), {tenantId});
    // A missing policy is told apart from a quota of 0 by the value -1 together with an error
    // text, so callers have to check for it before calculating.
    EXPECT_EQ(storage().tenantQuotaBytes(tenantId, &err), -1);
    EXPECT_EQ(err, QStringLiteral("storage_quota_missing"));
    // A volume key without reservations sums to 0 and is not an error.
    EXPECT_EQ(storage().activeReservedBytesOnVolume(QStringLiteral("nothing"), clock, &err), 0);
}

}  // namespace

namespace {

TEST(StorageReservationCodes, RenewableCodes)
{
    // With these codes a caller can get going again by reserving anew, since the reservation is
    // gone, ended or too small.
    for (const char* renewable : {"storage_reservation_expired", "storage_reservation_not_found",
                                  "storage_reservation_not_active", "storage_reservation_role_missing",
                                  "storage_reservation_insufficient"})
        EXPECT_TRUE(isStorageReservationRenewable(QString::fromLatin1(renewable))) << renewable;
    // A mismatched owner is different: the reservation belongs to someone else, and a new one must
    // not cover that up.
    EXPECT_FALSE(isStorageReservationRenewable(QStringLiteral("storage_reservation_owner_mismatch")));
}

}  // namespace
