// The user cache: which derived copies count as the caller's (owner prefix, tenant, type, state), the active
// protection of any unexpired lease, and the clear that reclaims the rest on real files.
#include "lifecycle_fixture.h"

#include <QJsonArray>

// Checks how a user's cached copies are listed and cleared. Leases tie a copy to a user through
// their owner text, and a live lease of whatever owner protects it. Tests first add objects,
// artifacts and leases, then call the service and compare its totals with the rows and, for the
// clear, with the files on disk.
class UserCache : public LifecycleTest
{
  protected:
    // The user id must stay 1, because the leases below are owned by user-1.
    AuthUser caller() const
    {
        AuthUser u = plainUser();
        u.userId = 1;
        return u;
    }
    QJsonObject summary(const AuthUser& who, QString* err = nullptr, int* code = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject out = service().userCacheSummary(who, &e, &s);
        if (err)
            *err = e;
        if (code)
            *code = s;
        return out;
    }
    // Keeps the order of the rows, so comparing the list checks their order too.
    QStringList rowIds(const QJsonObject& s)
    {
        QStringList ids;
        for (const QJsonValue& v : s.value("rows").toArray())
            ids << v.toObject().value("artifactId").toString();
        return ids;
    }
};

TEST_F(UserCache, SummaryListsOnlyTheCallersDerivedCopies)
{
    const qint64 o = addObject();
    const qint64 mine = addArtifact(o, "prepared");
    // An expired lease still marks the copy as the caller's; it only stops protecting it.
    addLease(o, mine, kNow - 10, "user-1:dl-1", "download", "expired");
    const qint64 previewing = addArtifact(o, "preview", "durable", {{"physical_size", 25}});
    addLease(o, previewing, kNow - 10, "user-1:pv", "preview", "released");
    addLease(o, previewing, kNow + 60, "job:render", "preview");  // someone else's live lease protects it
    // Each entry differs from a visible copy in one point. The owner user-12 begins with user-1,
    // so the colon has to be part of the prefix. Tenant 0 stands for tenant1 and -1 for tenant2.
    const struct {
        const char* name;
        const char* type;
        const char* state;
        const char* owner;
        const char* leaseType;
        qint64 tenant;
    } hidden[] = {
        {"user 12's lease", "plain", "durable", "user-12:dl", "download", 0},
        {"another user", "plain", "durable", "user-2:dl", "download", 0},
        {"processing lease type", "plain", "durable", "user-1:x", "processing", 0},
        {"deleted", "plain", "deleted", "user-1:dl", "download", 0},
        {"final", "final", "durable", "user-1:dl", "download", 0},
        {"cipher", "cipher", "durable", "user-1:dl", "download", 0},
        {"another tenant", "plain", "durable", "user-1:dl", "download", -1},
    };
    for (const auto& h : hidden) {
        const qint64 tenant = h.tenant < 0 ? tenant2 : tenant1;
        const qint64 obj = addObject(tenant);
        const qint64 a = addArtifact(obj, h.type, h.state);
        addLease(obj, a, kNow + 60, h.owner, h.leaseType, "active", tenant);
    }

    QString err;
    int code = 0;
    const QJsonObject s = summary(caller(), &err, &code);
    ASSERT_EQ(code, 200) << err.toStdString();
    EXPECT_EQ(rowIds(s), (QStringList{QString::number(mine), QString::number(previewing)}));
    // 10 for the prepared copy and 25 for the preview. Only the 10 can be cleared, as the lease of
    // job:render holds the preview.
    EXPECT_EQ(s.value("totalBytes"), QJsonValue("35"));
    EXPECT_EQ(s.value("clearableBytes"), QJsonValue("10"));
    EXPECT_EQ(s.value("protectedCount"), QJsonValue(1));
    EXPECT_EQ(s.value("clientPartCacheManagedLocally"), QJsonValue(true));
    const QJsonArray rows = s.value("rows").toArray();
    EXPECT_EQ(rows.at(0).toObject(), (QJsonObject{{"artifactId", QString::number(mine)},
                                                  {"artifactType", "prepared"},
                                                  {"bytes", "10"},
                                                  {"state", "durable"},
                                                  {"active", false},
                                                  {"protectedReason", ""}}));
    EXPECT_EQ(rows.at(1).toObject().value("active"), QJsonValue(true));
    EXPECT_EQ(rows.at(1).toObject().value("protectedReason"), QJsonValue("active_download_or_preview"));

    // Nothing cached at all.
    AuthUser other = caller();
    other.userId = 77;
    // A user without copies gets the full answer with zeros and an empty list, not an error.
    EXPECT_EQ(summary(other), (QJsonObject{{"totalBytes", "0"},
                                           {"clearableBytes", "0"},
                                           {"protectedCount", 0},
                                           {"rows", QJsonArray()},
                                           {"clientPartCacheManagedLocally", true}}));
}

TEST_F(UserCache, ClearReclaimsInactiveCopiesAndLeavesLiveOnes)
{
    const qint64 o = addObject();
    const qint64 idle = addArtifact(o, "plain");
    const QString idlePath = materialize(idle);
    // The lease ends exactly at kNow, the limit case: the end itself no longer protects, while
    // kNow + 60 does.
    const qint64 overdue = addLease(o, idle, kNow, "user-1:dl", "download");  // active but expired by now
    const qint64 busy = addArtifact(o, "prepared");
    const QString busyPath = materialize(busy);
    addLease(o, busy, kNow + 60, "user-1:dl2", "download");

    QString err;
    int code = 0;
    const QJsonObject r = service().userCacheClear(caller(), {}, &err, &code);
    ASSERT_EQ(code, 200) << err.toStdString();
    // The 10 released bytes are those of the idle copy; the busy one is counted as protected and
    // does not make the call fail.
    EXPECT_EQ(r, (QJsonObject{{"clearedCount", 1},
                              {"releasedBytes", "10"},
                              {"protectedCount", 1},
                              {"clientPartCacheManagedLocally", true}}));
    // The clear also closes the overdue lease, giving it a reason and a release time.
    EXPECT_EQ(field("processing_lease", overdue, "state || '|' || release_reason || '|' || released_at"),
              QStringLiteral("expired|user_cache_clear|1800000000"));
    // The row stays and is marked deleted, while the file is really gone.
    EXPECT_EQ(field("content_artifact", idle, "state"), QStringLiteral("deleted"));
    EXPECT_FALSE(QFileInfo::exists(idlePath));
    // The version is compared along with the state, and the file must still be there.
    EXPECT_EQ(field("content_artifact", busy, "state || '|' || version"), QStringLiteral("durable|3"));
    EXPECT_TRUE(QFileInfo::exists(busyPath));
}

TEST_F(UserCache, RefusesCallersWithoutTenantOrUser)
{
    // Each caller lacks just one of the two ids, so both checks are tested apart.
    AuthUser noTenant = caller();
    noTenant.tenantId = 0;
    AuthUser noUser = caller();
    noUser.userId = 0;
    for (const AuthUser& who : {noTenant, noUser}) {
        QString err;
        int code = 0;
        EXPECT_TRUE(service().userCacheSummary(who, &err, &code).isEmpty());
        EXPECT_EQ(code, 403);
        EXPECT_EQ(err, QStringLiteral("permission_denied"));
        // Reset so that the clear cannot pass on the error and code left by the summary.
        err.clear();
        code = 0;
        EXPECT_TRUE(service().userCacheClear(who, {}, &err, &code).isEmpty());
        EXPECT_EQ(code, 403);
        EXPECT_EQ(err, QStringLiteral("permission_denied"));
    }
}
