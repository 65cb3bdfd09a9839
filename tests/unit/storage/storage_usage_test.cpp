/*
 * Checks how much storage a tenant is said to use and how many expansions may run on a volume at a
 * time. The usage tests put artifacts, attachments, scans and reservations into the database, then
 * read the sums back through tenantStorageUsage, tenantUsedBytes and tenantUsage. The expansion
 * tests set the free bytes of a made-up volume, call beginExpansion and read the verdict from its
 * result, the error text and the guard. Slots are counted across services, so a guard still held
 * by one step decides what the next call gets.
 */
#include "admission_fixture.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Adds row builders for the tables the usage sums read. They write the rows directly, so a test
// can set up states without running the code that normally leads there.
class UsageTest : public AdmissionTest {
protected:
    // The one content object that the artifact rows of a test refer to.
    qint64 object = 0;

    void SetUp() override
    {
        // The base fixture goes first, because the calls after it use its helpers and its tenant.
        AdmissionTest::SetUp();
        const qint64 task = addTask();
        object = registeredObject(task, addFile(task));
        ASSERT_GT(object, 0);
        // Start from a tenant without artifacts; each test adds its own.
        exec(QStringLiteral("UPDATE content_artifact SET state='deleted'"));
    }
    qint64 artifact(const QString& relative, const QString& external, qint64 size, const QString& state = "committed")
    {
        // The counter runs on through all tests of the process, so each row gets its own
        // artifact_id and artifact_type, such as CA-U1 with final_plain_1.
        static int seq = 0;
        // A null QString would be bound as SQL NULL, so the two path columns below turn it into an
        // empty text.
        return insertRow(QStringLiteral("content_artifact"),
                         {{QStringLiteral("artifact_id"), QStringLiteral("CA-U%1").arg(++seq)},
                          {QStringLiteral("content_object_id"), object},
                          {QStringLiteral("corp_id"), corpId},
                          {QStringLiteral("tenant_id"), tenantId},
                          {QStringLiteral("artifact_type"), QStringLiteral("final_plain_%1").arg(seq)},
                          {QStringLiteral("relative_path"), relative.isNull() ? QStringLiteral("") : relative},
                          {QStringLiteral("external_path"), external.isNull() ? QStringLiteral("") : external},
                          {QStringLiteral("physical_accounting"), QStringLiteral("file")},
                          {QStringLiteral("physical_size"), size},
                          {QStringLiteral("state"), state},
                          {QStringLiteral("created_at"), 1000},
                          {QStringLiteral("updated_at"), 1000}});
    }
    // Inserts a scan and returns its id for entry(). Each scan has the same created_at and
    // updated_at, so the order of the calls is what makes one newer than another.
    QString scan(const QString& state)
    {
        static int seq = 0;
        const QString id = QStringLiteral("INV-U%1").arg(++seq);
        insertRow(QStringLiteral("storage_inventory_scan"), {{QStringLiteral("scan_id"), id},
                                                             {QStringLiteral("job_key"), id},
                                                             {QStringLiteral("corp_id"), corpId},
                                                             {QStringLiteral("tenant_id"), tenantId},
                                                             {QStringLiteral("state"), state},
                                                             {QStringLiteral("created_at"), 1000},
                                                             {QStringLiteral("updated_at"), 1000}});
        return id;
    }
    // The locator also stands in the digest column, so different locators give different digests.
    // The default arguments describe an entry that counts as protected: untracked and still there.
    void entry(const QString& scanId, const QString& role, const QString& locator, qint64 size,
               const QString& classification = "untracked_protected", int existsNow = 1)
    {
        insertRow(QStringLiteral("storage_inventory_entry"), {{QStringLiteral("scan_id"), scanId},
                                                              {QStringLiteral("corp_id"), corpId},
                                                              {QStringLiteral("tenant_id"), tenantId},
                                                              {QStringLiteral("volume_role"), role},
                                                              {QStringLiteral("relative_locator"), locator},
                                                              {QStringLiteral("locator_digest"), locator},
                                                              {QStringLiteral("classification"), classification},
                                                              {QStringLiteral("physical_size"), size},
                                                              {QStringLiteral("exists_now"), existsNow},
                                                              {QStringLiteral("created_at"), 1000},
                                                              {QStringLiteral("updated_at"), 1000}});
    }
    TenantStorageUsage usage()
    {
        QString err;
        const TenantStorageUsage u = storage().tenantStorageUsage(tenantId, &err);
        // This is an EXPECT, so a failed call reports its error text and the test goes on with the
        // figures it got.
        EXPECT_TRUE(u.ok) << err.toStdString();
        return u;
    }
};

// The two rows for t/a count once with the larger size, 30. The external path adds 7, the deleted
// row adds nothing, and the sum is 37.
TEST_F(UsageTest, ArtifactsCountTheLargestCopyPerLocatorAndNothingDeleted)
{
    artifact(QStringLiteral("t/a"), QString(), 10);
    artifact(QStringLiteral("t/a"), QString(), 30);
    artifact(QString(), QStringLiteral("/ext/b"), 7);
    artifact(QStringLiteral("t/c"), QString(), 1000, QStringLiteral("deleted"));
    EXPECT_EQ(usage().registeredArtifactBytes, 37);
}

TEST_F(UsageTest, ProtectedBytesComeFromTheNewestReadyScanOnly)
{
    // Without a scan the figure is 0, and usage() still expects ok.
    EXPECT_EQ(usage().inventoryProtectedBytes, 0);
    const QString older = scan(QStringLiteral("ready"));
    entry(older, QStringLiteral("data"), QStringLiteral("old/x"), 1000);
    const QString newest = scan(QStringLiteral("ready"));
    // This scan is newer than the ready one but not finished. Its 2000 bytes must not count, nor
    // may it keep the ready scan before it from being used.
    const QString running = scan(QStringLiteral("reconciling"));
    entry(running, QStringLiteral("data"), QStringLiteral("run/x"), 2000);
    entry(newest, QStringLiteral("data"), QStringLiteral("loose/1"), 5);
    // A conflict counts like an untracked entry, whereas the tracked one and the one with
    // exists_now 0 below do not.
    entry(newest, QStringLiteral("data"), QStringLiteral("loose/2"), 6, QStringLiteral("conflict"));
    entry(newest, QStringLiteral("data"), QStringLiteral("tracked/1"), 100, QStringLiteral("tracked"));
    entry(newest, QStringLiteral("data"), QStringLiteral("gone/1"), 200, QStringLiteral("untracked_protected"), 0);
    // Entries that match a live artifact: by relative path on "data", behind the archive root on "archive".
    artifact(QStringLiteral("known/1"), QString(), 1);
    entry(newest, QStringLiteral("data"), QStringLiteral("known/1"), 300);
    artifact(QString(), config().archive.rootDir + QStringLiteral("/arch/1"), 2);
    entry(newest, QStringLiteral("archive"), QStringLiteral("arch/1"), 400);
    entry(newest, QStringLiteral("archive"), QStringLiteral("arch/2"), 8);
    // Left out are 100 tracked, 200 gone, and the 300 and 400 that live artifacts already account
    // for. Counting those two here as well would charge the tenant twice.
    EXPECT_EQ(usage().inventoryProtectedBytes, 5 + 6 + 8);
}

TEST_F(UsageTest, AttachmentsAndLiveReservationsAddUp)
{
    // Only this attachment counts. The next three each break one condition: the content was
    // cleared, the content is NULL, or the material kind is a note.
    addAttachment(50);
    addAttachment(70, {{QStringLiteral("content_cleared_at"), 2000}});
    addAttachment(90, {{QStringLiteral("content_b64"), QVariant(QMetaType::fromType<QString>())}});
    addAttachment(110, {{QStringLiteral("material_kind"), QStringLiteral("note")}});
    artifact(QStringLiteral("t/a"), QString(), 3);
    ASSERT_TRUE(reserveAs(QStringLiteral("T1"), {{QStringLiteral("data"), 400}}, 100).ok());
    ASSERT_TRUE(reserveAs(QStringLiteral("T2"), {{QStringLiteral("data"), 20}}, 10).ok());
    // The second reservation was made with a lifetime of 10, so the clock now stands exactly at
    // its end. It no longer counts there, which leaves 400 of the 420 bytes.
    clock += 10;
    const TenantStorageUsage u = usage();
    EXPECT_EQ(u.approvalAttachmentBytes, 50);
    EXPECT_EQ(u.activeReservationBytes, 400);
    // 50 attachment bytes, 400 reserved bytes and 3 artifact bytes make 453. The short form
    // tenantUsedBytes has to agree with it.
    EXPECT_EQ(u.usedBytes, 453);
    EXPECT_EQ(storage().tenantUsedBytes(tenantId), 453);
}

TEST_F(UsageTest, UsageReport)
{
    addAttachment(120);
    // The quota is set below the 120 bytes in use, so the available quota must come out as 0 and
    // not as -20.
    setQuota(100);
    mountAt(QStringLiteral("archive"), QStringLiteral("/dev/arch"));
    // Both tasks carry the block code, but the second has status C and is not counted as waiting.
    addTask({{QStringLiteral("storage_block_code"), QStringLiteral("tenant_quota_exceeded")}});
    addTask({{QStringLiteral("storage_block_code"), QStringLiteral("tenant_quota_exceeded")},
             {QStringLiteral("status"), QStringLiteral("C")}});
    QString err;
    const QJsonObject report = storage().tenantUsage(tenantId, &err);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(report.value("quotaBytes").toInteger(), 100);
    EXPECT_EQ(report.value("usedBytes").toInteger(), 120);
    EXPECT_EQ(report.value("availableQuotaBytes").toInteger(), 0);
    EXPECT_EQ(report.value("approvalAttachmentBytes").toInteger(), 120);
    EXPECT_EQ(report.value("waitingTaskCount").toInteger(), 1);
    // Data, database and system share the main volume; the archive has its own: two volumes, each once.
    const QJsonArray volumes = report.value("volumes").toArray();
    // An ASSERT, because the two indexed reads below need both elements. The volume that holds the
    // data comes first.
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes.at(0).toObject(), volumePublicJson(storage().probeVolume(QStringLiteral("data"))));
    EXPECT_EQ(volumes.at(1).toObject(), volumePublicJson(storage().probeVolume(QStringLiteral("archive"))));
    // An answer names no device nor folder of the server.
    for (const QJsonValue& v : volumes) {
        const QJsonObject volume = v.toObject();
        for (const char* hidden : {"rootPath", "rootPaths", "controlRootPath", "error"})
            EXPECT_FALSE(volume.contains(QLatin1String(hidden))) << hidden;
        // The public key is 16 lowercase hex digits, so the internal key with its device and mount
        // path does not show through.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                        .match(volume.value("volumeKey").toString())
                        .hasMatch())
            << volume.value("volumeKey").toString().toStdString();
    }
    // The public key is derived from the internal one by publicVolumeKey, so the same volume can
    // be recognized between answers.
    EXPECT_EQ(volumes.at(0).toObject().value("volumeKey").toString(),
              publicVolumeKey(storage().probeVolume(QStringLiteral("data")).volumeKey));

    // With room under the quota the difference is reported: 500 - 120 = 380.
    setQuota(500);
    EXPECT_EQ(storage().tenantUsage(tenantId).value("availableQuotaBytes").toInteger(), 380);
    // A tenant without a policy row gets an empty report and an error text, not an unlimited
    // quota.
    exec(QStringLiteral("DELETE FROM tenant_storage_policy WHERE tenant_id=?"), {tenantId});
    err.clear();
    EXPECT_TRUE(storage().tenantUsage(tenantId, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("storage_quota_missing"));
}

// ---- expansions -------------------------------------------------------------------------------------------------

TEST_F(AdmissionTest, ExpansionLevelsFollowTheVolumeState)
{
    // A volume in the normal state has two slots: a and b take them, and c is refused as busy.
    const QStringList data{QStringLiteral("data")};
    QString err;
    StorageExpansionGuard a, b, c;
    ASSERT_TRUE(storage().beginExpansion(data, &a, &err)) << err.toStdString();
    ASSERT_TRUE(storage().beginExpansion(data, &b, &err)) << err.toStdString();
    EXPECT_FALSE(a.underPressure());
    EXPECT_FALSE(b.underPressure());
    EXPECT_FALSE(storage().beginExpansion(data, &c, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_busy"));
    EXPECT_FALSE(c.isActive());
    a.release();
    a.release();  // once only
    EXPECT_TRUE(storage().beginExpansion(data, &c, &err)) << err.toStdString();
    // Had the second release of a counted as well, it would have given away the slot b still
    // holds, and this call would succeed. The refusal shows that b and c fill both slots.
    EXPECT_FALSE(storage().beginExpansion(data, &a, &err));
    b.release();
    c.release();

    // Under pressure one at a time; data and archive on the same volume count once, at the smaller level.
    mountAt(QStringLiteral("archive"), QStringLiteral("/dev/arch")).available = GiB + GiB / 2;
    // The archive now has its own volume with 1.5 GiB free, which puts it under pressure and
    // leaves it one slot. The data volume stays normal with two.
    StorageExpansionGuard both, dataOnly, archiveOnly;
    ASSERT_TRUE(storage().beginExpansion({QStringLiteral("data"), QStringLiteral("archive")}, &both, &err));
    EXPECT_EQ(both.volumeKeys().size(), 2);
    // One volume under pressure is enough to say so; the volume beside it is not.
    EXPECT_TRUE(both.underPressure());
    // The guard named both took one of the two data slots, so the second is still free, while the
    // only archive slot is taken.
    EXPECT_TRUE(storage().beginExpansion(data, &dataOnly, &err)) << err.toStdString();
    EXPECT_FALSE(dataOnly.underPressure());
    EXPECT_FALSE(storage().beginExpansion({QStringLiteral("archive")}, &archiveOnly, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_busy"));
    both.release();
    dataOnly.release();
    // Without its own mount the archive falls back to the main volume, which is then put under
    // pressure itself.
    mounts.remove(root() + QStringLiteral("/archive"));
    mainVolume().available = GiB + GiB / 2;
    clock += 1;
    StorageExpansionGuard shared, second;
    // Two roles on one volume need one slot between them. Counted once per role, this request
    // would want two slots where pressure allows one. The empty role is passed over.
    ASSERT_TRUE(storage().beginExpansion({QStringLiteral("data"), QStringLiteral("archive"), QString()}, &shared,
                                         &err))
        << err.toStdString();
    EXPECT_EQ(shared.volumeKeys().size(), 1);
    EXPECT_TRUE(shared.underPressure());
    EXPECT_FALSE(storage().beginExpansion(data, &second, &err));
    // The state goes with the registration when it is handed on, and ends with it.
    second = std::move(shared);
    EXPECT_TRUE(second.underPressure());
    // A guard that was moved from reads as empty, so asking it here is part of what is checked.
    EXPECT_FALSE(shared.underPressure());
    second.release();
    EXPECT_FALSE(second.underPressure());
}

// Refusals come in an order that the steps below build up: a bad request, too little space, a
// metadata failure on top of the shortage, and an unavailable volume ahead of both.
TEST_F(AdmissionTest, ExpansionRefusalsArePlainTexts)
{
    QString err;
    StorageExpansionGuard g;
    EXPECT_FALSE(storage().beginExpansion({}, &g, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_bad_request"));
    // A list that holds only empty roles is treated like an empty list, as neither names a volume.
    EXPECT_FALSE(storage().beginExpansion({QString(), QString()}, &g, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_bad_request"));
    EXPECT_FALSE(storage().beginExpansion({QStringLiteral("data")}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_bad_request"));

    // Clears what earlier calls may have left on this thread, so the check at the end sees only
    // what this test caused.
    setLastStorageError(StorageError());
    mainVolume().available = GiB / 2;
    EXPECT_FALSE(storage().beginExpansion({QStringLiteral("data")}, &g, &err));
    EXPECT_EQ(err, QStringLiteral("source_storage_space_insufficient"));
    // The volume is as short as before, but the report marks the metadata as unavailable, and that
    // answer now comes before the one about space.
    storage().reportSpaceFailure(QStringLiteral("data"), QStringLiteral("source_storage_space_insufficient"));
    EXPECT_FALSE(storage().beginExpansion({QStringLiteral("data")}, &g, &err));
    EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
    mainVolume().ready = false;
    EXPECT_FALSE(storage().beginExpansion({QStringLiteral("data")}, &g, &err));
    EXPECT_EQ(err, QStringLiteral("storage_volume_unavailable"));
    // None of these became the thread's last storage error.
    for (const char* code : {"source_storage_space_insufficient", "storage_metadata_unavailable",
                             "storage_volume_unavailable", "storage_expansion_bad_request"})
        EXPECT_FALSE(takeLastStorageError(QString::fromLatin1(code)).has_value()) << code;
}

TEST_F(AdmissionTest, GuardsGiveTheirSlotsBackOnceWhateverEndsThem)
{
    const QStringList data{QStringLiteral("data")};
    QString err;
    StorageExpansionGuard held;
    {
        // The end of this scope gives the slot back through the destructor, while held keeps its
        // own.
        StorageExpansionGuard scoped;
        ASSERT_TRUE(storage().beginExpansion(data, &scoped, &err));
        ASSERT_TRUE(storage().beginExpansion(data, &held, &err));
    }
    // A guard that still holds its slot releases it before asking again, also when the new call is refused.
    ASSERT_TRUE(storage().beginExpansion(data, &held, &err)) << err.toStdString();
    StorageExpansionGuard other;
    // This works only if held gave up its first slot when it asked again. Otherwise held would
    // count twice and the volume would be full.
    ASSERT_TRUE(storage().beginExpansion(data, &other, &err));
    // The request is invalid, yet the slot that held had is released, so a caller must not count
    // on keeping the old slot after a refusal. The third guard then takes the free one.
    EXPECT_FALSE(storage().beginExpansion({QString()}, &held, &err));
    EXPECT_FALSE(held.isActive());
    StorageExpansionGuard third;
    EXPECT_TRUE(storage().beginExpansion(data, &third, &err)) << err.toStdString();

    // Move assignment releases the target first and empties the source.
    other = std::move(third);
    EXPECT_TRUE(other.isActive());
    EXPECT_FALSE(third.isActive());
    // A move to itself must keep the slot, although a move otherwise releases its target first.
    other = std::move(other);
    EXPECT_TRUE(other.isActive());
    StorageExpansionGuard fourth;
    // One guard is active after the moves, so one of the two slots must be free. A slot lost in
    // the move assignment would make this call fail.
    EXPECT_TRUE(storage().beginExpansion(data, &fourth, &err)) << err.toStdString();
}

// Eight threads compete for the two slots of a normal volume, each through its own service, so the
// limit has to hold across service objects.
TEST_F(AdmissionTest, ThreadsRacingForANormalVolumeGetTwoSlots)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    const StorageControlPlatform p = platform();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            VyrnStorageControlService s(config(), QSqlDatabase(), p);
            for (int i = 0; i < kRounds; ++i) {
                // Declared inside the loop, so the slot returns at the end of each round, after
                // inside has been lowered. That order keeps inside from exceeding the slots really
                // held.
                StorageExpansionGuard g;
                QString err;
                if (!s.beginExpansion({QStringLiteral("data")}, &g, &err)) {
                    // Only the busy refusal is counted. A refusal for another reason would miss
                    // both counters and show up as a wrong sum at the end.
                    if (err == QLatin1String("storage_expansion_busy"))
                        ++busy;
                    continue;
                }
                ++granted;
                const int now = ++inside;
                int seen = most.load();
                // Raises most to now unless another thread has already stored a higher value. A
                // failed exchange reloads seen, so the loop ends once the stored value is at least
                // now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Gives other threads a chance to run while this one holds its slot, which makes
                // overlaps likelier.
                std::this_thread::yield();
                --inside;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // The upper bound is the rule under test. Two holders at once depend on the scheduler, so the
    // lower bound asks for one only.
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
    // Each of the 8 * 50 = 400 attempts must be either granted or refused as busy.
    EXPECT_EQ(granted.load() + busy.load(), kThreads * kRounds);
    StorageExpansionGuard a, b;
    // With the threads gone both slots must be free again, so none leaked. The null error pointer
    // is accepted too.
    EXPECT_TRUE(storage().beginExpansion({QStringLiteral("data")}, &a, nullptr));
    EXPECT_TRUE(storage().beginExpansion({QStringLiteral("data")}, &b, nullptr));
}

}  // namespace
