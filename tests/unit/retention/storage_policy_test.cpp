// The tenant storage policy routes (merge, validation, the quota rule of the node administrator in both tenant
// modes, refusals that change nothing) and the storage status with its plan and inventory accounting.
#include "lifecycle_fixture.h"

#include <QJsonArray>

// Drives the routes that read and change a tenant's storage policy and checks each answer against
// the stored row. A call goes through service() and yields a JSON object, an error text and a
// status; policyRow then reads tenant_storage_policy directly, so a refusal can be shown to have
// written nothing. The tenant mode in config decides who may change the quota, so the tests that
// depend on it set it before their calls.
class StoragePolicy : public LifecycleTest
{
  protected:
    // Joins the row into one text in the order quota, upload days, approval days, completed days,
    // wait days, updated_at, so one comparison covers them all. In SQL a NULL in any of these
    // columns makes the whole text NULL.
    QString policyRow(qint64 tenant)
    {
        return scalar("SELECT quota_bytes || '|' || incomplete_upload_days || '|' || pending_approval_file_days || "
                      "'|' || completed_file_days || '|' || cross_node_capacity_wait_days || '|' || updated_at FROM "
                      "tenant_storage_policy WHERE tenant_id=?",
                      {tenant})
            .toString();
    }
    QJsonObject update(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
    {
        return service().storagePolicyMod(caller, body, err, status);
    }
    AuthUser tenantAdminOf(qint64 tenant)
    {
        AuthUser u = tenantAdmin();
        u.tenantId = tenant;
        u.corpId = corpOf(tenant);
        return u;
    }
};

TEST_F(StoragePolicy, ReadAnswersTheSeededPolicy)
{
    QString err;
    int status = 0;
    const QJsonObject p = service().storagePolicy(tenantAdmin(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // The nine members are exactly the ones checked below, so adding one to the answer means
    // changing this count too.
    EXPECT_EQ(p.size(), 9);
    EXPECT_EQ(p.value("corpId"), QJsonValue("C1"));
    EXPECT_EQ(p.value("tenantId"), QJsonValue(QString::number(tenant1)));
    // Byte counts and ids travel as text because a JSON number read as a double is exact only up
    // to 2^53; the day counts stay numbers.
    EXPECT_EQ(p.value("storageQuotaBytes"), QJsonValue("1073741824"));
    EXPECT_EQ(p.value("incompleteUploadDays"), QJsonValue(1));
    EXPECT_EQ(p.value("pendingApprovalFileDays"), QJsonValue(7));
    EXPECT_EQ(p.value("completedFileDays"), QJsonValue(7));
    EXPECT_EQ(p.value("crossNodeCapacityWaitDays"), QJsonValue(7));
    EXPECT_TRUE(p.value("createdAt").isDouble());
    EXPECT_TRUE(p.value("updatedAt").isDouble());

    // With the row gone the same read must answer 404 and not fall back to default values.
    run("DELETE FROM tenant_storage_policy WHERE tenant_id=?", {tenant1});
    service().storagePolicy(tenantAdmin(), {}, &err, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(err, QStringLiteral("storage_policy_not_found"));
}

TEST_F(StoragePolicy, UpdatesOfATenantAdministratorInMultiMode)
{
    config.tenant.mode = QStringLiteral("multi");
    const QString seeded = policyRow(tenant1);
    struct Case {
        const char* name;
        QJsonObject body;
        int status;
        const char* err;
        const char* row;  // quota|days...|updated_at after the call; empty: unchanged
    };
    // The cases share one row and are not reset, so their order matters: the first stores 5 upload
    // days and the next two expect that 5 again. A fraction of 2.5 is accepted but leaves the 7 in
    // place. Sending back the current quota is no change and passes. Quota 0 answers 400 and not
    // 403, so the range check comes before the quota rule. The two 403 cases also carry 3 upload
    // days, which must not be stored either.
    const Case cases[] = {
        {"day count as text", {{"incompleteUploadDays", "5"}}, 200, "", "1073741824|5|7|7|7|1800000000"},
        {"fraction keeps the value", {{"pendingApprovalFileDays", 2.5}}, 200, "", "1073741824|5|7|7|7|1800000000"},
        {"current quota with new days",
         {{"storageQuotaBytes", "1073741824"}, {"completedFileDays", 30}, {"crossNodeCapacityWaitDays", 1}},
         200,
         "",
         "1073741824|5|7|30|1|1800000000"},
        {"upload days 8", {{"incompleteUploadDays", 8}}, 400, "bad_storage_policy", ""},
        {"completed days 0", {{"completedFileDays", 0}}, 400, "bad_storage_policy", ""},
        {"wait days 31", {{"crossNodeCapacityWaitDays", 31}}, 400, "bad_storage_policy", ""},
        {"quota 0", {{"storageQuotaBytes", 0}}, 400, "bad_storage_policy", ""},
        {"another quota",
         {{"storageQuotaBytes", "2048"}, {"incompleteUploadDays", 3}},
         403,
         "storage_quota_requires_node_admin",
         ""},
        {"another corp", {{"corpId", "C2"}, {"incompleteUploadDays", 3}}, 403, "permission_denied", ""},
    };
    for (const Case& c : cases) {
        // Read anew for each case, because the accepted ones move the row on.
        const QString before = policyRow(tenant1);
        QString err;
        int status = 0;
        const QJsonObject p = update(tenantAdmin(), c.body, &err, &status);
        EXPECT_EQ(status, c.status) << c.name << " " << err.toStdString();
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        // An empty expected row stands for no change, so the first character decides which text to
        // compare with.
        EXPECT_EQ(policyRow(tenant1), *c.row ? QString::fromLatin1(c.row) : before) << c.name;
        if (c.status == 200) {
            // Section 1 is the second field, for example 5 in 1073741824|5|7|7|7|1800000000. toInt
            // gives 0 for a JSON string, so the answer must carry the day count as a number.
            EXPECT_EQ(p.value("incompleteUploadDays").toInt(), policyRow(tenant1).section('|', 1, 1).toInt()) << c.name;
        } else {
            EXPECT_TRUE(p.isEmpty()) << c.name;
        }
    }
    // Shows that the accepted cases really wrote, since the refused ones pass on an untouched row.
    EXPECT_NE(policyRow(tenant1), seeded);

    QString err;
    int status = 0;
    update(plainUser(), {{"incompleteUploadDays", 3}}, &err, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

TEST_F(StoragePolicy, TheQuotaBelongsToTheNodeAdministrator)
{
    config.tenant.mode = QStringLiteral("multi");
    // The node administrator has to name the tenant through corpId; without it the call is refused
    // and no tenant is picked for them.
    const struct {
        const char* name;
        QJsonObject body;
        int status;
        const char* err;
    } cases[] = {
        {"named tenant", {{"corpId", "C2"}, {"storageQuotaBytes", "2048"}}, 200, ""},
        {"no corp", {{"storageQuotaBytes", "4096"}}, 400, "missing_corp_id"},
        {"inactive tenant", {{"corpId", "C3"}, {"storageQuotaBytes", "4096"}}, 404, "tenant_not_found"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject p = update(platformAdmin(), c.body, &err, &status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        if (c.status == 200) {
            // The literal fits because only the first case succeeds.
            EXPECT_EQ(p.value("storageQuotaBytes"), QJsonValue("2048")) << c.name;
        }
    }
    // The bar after the number keeps a value such as 20480 from matching. The second check shows
    // that naming C2 left the caller's neighbour tenant1 alone.
    EXPECT_TRUE(policyRow(tenant2).startsWith(QLatin1String("2048|")));
    EXPECT_TRUE(policyRow(tenant1).startsWith(QLatin1String("1073741824|")));

    // In single mode the tenant administrator is the node administrator.
    config.tenant.mode = QStringLiteral("single");
    QString err;
    int status = 0;
    // No corpId is needed here, and the quota may arrive as a number although it is answered as
    // text.
    const QJsonObject p = update(tenantAdmin(), {{"storageQuotaBytes", 5000}}, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(p.value("storageQuotaBytes"), QJsonValue("5000"));
}

class StorageStatus : public LifecycleTest
{
  protected:
    // Uses its own error and code variables so that tests may leave out either pointer.
    QJsonObject status(const AuthUser& caller, QString* err = nullptr, int* code = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject out = service().storageStatus(caller, &e, &s);
        if (err)
            *err = e;
        if (code)
            *code = s;
        return out;
    }
    // All plans get the same created_at and updated_at, so the times cannot tell which plan is the
    // last one; only the order of insertion and the ids differ.
    void addPlan(const QString& state, qint64 candidateBytes, qint64 protectedBytes)
    {
        insert("maintenance_cleanup_plan", {{"plan_id", QStringLiteral("CLP%1").arg(++seq)},
                                            {"job_key", QStringLiteral("content_lifecycle:tenant:%1").arg(tenant1)},
                                            {"corp_id", "C1"},
                                            {"tenant_id", tenant1},
                                            {"origin", "manual"},
                                            {"state", state},
                                            {"candidate_bytes", candidateBytes},
                                            {"protected_bytes", protectedBytes},
                                            {"created_at", 1},
                                            {"updated_at", 1}});
    }
    // Sets no finished_at, which the status then reports as 0. The fixed counts 12, 7 and 3 come
    // back in the inventory check.
    void addScan(const QString& state, qint64 tenant, qint64 tracked = 0)
    {
        insert("storage_inventory_scan", {{"scan_id", QStringLiteral("SIS%1").arg(++seq)},
                                          {"job_key", "inventory"},
                                          {"corp_id", corpOf(tenant)},
                                          {"tenant_id", tenant},
                                          {"state", state},
                                          {"rows_scanned", 12},
                                          {"tracked_bytes", tracked},
                                          {"untracked_protected_bytes", 7},
                                          {"conflict_bytes", 3},
                                          {"created_at", 5},
                                          {"updated_at", 6}});
    }
};

TEST_F(StorageStatus, UsageAloneWithoutPlanOrScan)
{
    QString err;
    int code = 0;
    const QJsonObject s = status(tenantAdmin(), &err, &code);
    ASSERT_EQ(code, 200) << err.toStdString();
    QStringList keys = s.keys();
    keys.sort();
    // Comparing the whole key list also proves that the plan, inventory and accounting members are
    // absent, not just empty.
    EXPECT_EQ(keys, (QStringList{"activeReservationBytes", "approvalAttachmentBytes", "availableQuotaBytes", "corpId",
                                 "inventoryProtectedBytes", "quotaBytes", "registeredArtifactBytes", "usedBytes",
                                 "volumes", "waitingTaskCount"}));
    EXPECT_EQ(s.value("corpId"), QJsonValue("C1"));

    // A scan of another tenant is not this tenant's.
    addScan("ready", tenant2);
    EXPECT_FALSE(status(tenantAdmin()).contains("storageInventory"));
}

TEST_F(StorageStatus, AccountingFromTheLastPlanAndScan)
{
    // The older plan carries 1 and 1, so the 500 and 40 expected below can only come from the
    // second one.
    addPlan("completed", 1, 1);
    addPlan("building", 500, 40);
    addScan("failed", tenant1);
    addScan("ready", tenant1, 123);
    // Must be read right after addScan, while seq still holds the number of the ready scan.
    const QString scanId = QStringLiteral("SIS%1").arg(seq);
    // Registered bytes, and bytes that are neither registered nor inventoried: an active reservation.
    const qint64 o = addObject();
    addArtifact(o, "final", "durable", {{"physical_size", 100}});
    insert("storage_reservation", {{"reservation_id", "R1"},
                                   {"corp_id", "C1"},
                                   {"tenant_id", tenant1},
                                   {"operation_type", "upload"},
                                   {"owner_type", "task"},
                                   {"owner_key", "T"},
                                   {"idempotency_key", "k"},
                                   {"volume_key", "v"},
                                   {"volume_role", "data"},
                                   {"reserved_bytes", 50},
                                   {"state", "active"},
                                   {"created_at", 1},
                                   {"updated_at", 1},
                                   {"expires_at", 4'000'000'000LL}});

    QString err;
    int code = 0;
    QJsonObject s = status(tenantAdmin(), &err, &code);
    ASSERT_EQ(code, 200) << err.toStdString();
    EXPECT_EQ(s.value("lastCleanupPlan").toObject().value("state"), QJsonValue("building"));
    const QJsonObject inventory = s.value("storageInventory").toObject();
    // QJsonObject keeps its keys sorted, so the order written here does not matter, and a mismatch
    // prints both texts in full.
    EXPECT_EQ(QJsonDocument(inventory).toJson(QJsonDocument::Compact).toStdString(),
              QJsonDocument(QJsonObject{{"scanId", scanId},
                                        {"state", "ready"},
                                        {"registeredBytes", "123"},
                                        {"untrackedProtectedBytes", "7"},
                                        {"conflictBytes", "3"},
                                        {"rowsScanned", 12},
                                        {"updatedAt", 6},
                                        {"finishedAt", 0}})
                  .toJson(QJsonDocument::Compact)
                  .toStdString());
    // The accounting takes its registered bytes from the artifact (100), not from the scan (123).
    // The 50 reserved bytes end up under otherBytes, and the 500 and 40 are the plan's candidate
    // and protected bytes.
    const QJsonObject accounting = s.value("storageAccounting").toObject();
    EXPECT_EQ(accounting.size(), 6);
    EXPECT_EQ(accounting.value("completeScan"), QJsonValue(false));
    EXPECT_EQ(accounting.value("reclaimableBytes"), QJsonValue("500"));
    EXPECT_EQ(accounting.value("businessProtectedBytes"), QJsonValue("40"));
    EXPECT_EQ(accounting.value("registeredBytes"), QJsonValue("100"));
    EXPECT_EQ(accounting.value("untrackedProtectedBytes"), QJsonValue("0"));
    EXPECT_EQ(accounting.value("otherBytes"), QJsonValue("50"));

    // Only the plan's state changes, so the state alone turns completeScan from false to true.
    run("UPDATE maintenance_cleanup_plan SET state='ready' WHERE state='building'");
    s = status(tenantAdmin());
    EXPECT_EQ(s.value("storageAccounting").toObject().value("completeScan"), QJsonValue(true));
}

TEST_F(StorageStatus, RefusalsAndUsageFailure)
{
    AuthUser noTenant = tenantAdmin();
    noTenant.tenantId = 0;
    // The first caller lacks the role and the second only the tenant. The node administrator is
    // refused as well, as this call has no request in which to name a corp.
    for (const AuthUser& caller : {plainUser(), noTenant, platformAdmin()}) {
        QString err;
        int code = 0;
        EXPECT_TRUE(status(caller, &err, &code).isEmpty());
        EXPECT_EQ(code, 403);
        EXPECT_EQ(err, QStringLiteral("permission_denied"));
    }
    // Has to come after the refusals, since it breaks the status for the tenant. The missing row
    // is a 500 here, while the policy read answers 404 for it.
    run("DELETE FROM tenant_storage_policy WHERE tenant_id=?", {tenant1});
    QString err;
    int code = 0;
    EXPECT_TRUE(status(tenantAdmin(), &err, &code).isEmpty());
    EXPECT_EQ(code, 500);
    EXPECT_EQ(err, QStringLiteral("storage_quota_missing"));
}
