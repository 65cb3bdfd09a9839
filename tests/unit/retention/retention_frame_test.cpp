// The retention frame: the gates and scope resolvers, the request getters, the vocabularies, the settings slot claim
// and the text and history helpers.
#include "retention_fixture.h"

#include "upload/vyrn_upload_hash.h"

#include <QJsonArray>
#include <QUrlQuery>


namespace {

// One row of the scope table: the node mode, the caller and corp asked for, and what the resolver
// must return and write. For a refusal corpOut is empty, which also checks that no corp is handed
// out.
struct GateCase {
    const char* name;
    const char* mode;
    AuthUser caller;
    const char* requestedCorp;
    bool tenantScope;  // resolveTenantScope, else resolveOwnTenantScope
    bool pass;
    // Expected value of a status that starts at 0. A passing resolveTenantScope writes 200, a
    // passing resolveOwnTenantScope leaves the 0, and both write the HTTP code on refusal.
    int status;
    const char* err;
    const char* corpOut;
};

}  // namespace

class RetentionGates : public RetentionTest {};

// Runs both resolvers through one loop, so their differences show side by side. The own-scope
// resolver turns a platform account away even in multi mode; the tenant-scope one lets it name a
// live tenant there, but not on a single-tenant node.
TEST_F(RetentionGates, ScopeResolversTable)
{
    const AuthUser admin = tenantAdmin();
    // Consistent in itself, corp C2 with tenant2, but not the configured corp C1. Single mode
    // therefore refuses this caller its own corp, while multi mode accepts it.
    AuthUser other = tenantAdmin();
    other.corpId = QStringLiteral("C2");
    other.tenantId = tenant2;
    const AuthUser platform = platformAdmin();
    const AuthUser plain = plainUser();
    // Keeps tenant1's id but has no corp, so the corp can only come from the configuration.
    AuthUser noCorp = tenantAdmin();
    noCorp.corpId.clear();
    const GateCase cases[] = {
        {"own: blanks mean the caller's corp", "single", admin, "  ", false, true, 0, "", "C1"},
        {"own: another corp", "multi", admin, "C2", false, false, 403, "permission_denied", ""},
        {"own: single mode, caller corp not the configured one", "single", other, "C2", false, false, 403,
         "permission_denied", ""},
        {"own: multi mode, the caller's own corp", "multi", other, "", false, true, 0, "", "C2"},
        {"own: platform account", "multi", platform, "", false, false, 403, "permission_denied", ""},
        {"tenant: administrator names another corp (single)", "single", admin, "C2", true, false, 403,
         "permission_denied", ""},
        {"tenant: administrator names another corp (multi)", "multi", admin, "C2", true, false, 403,
         "permission_denied", ""},
        {"tenant: administrator without corp gets the configured one", "single", noCorp, "", true, true, 200, "",
         "C1"},
        {"tenant: plain user", "single", plain, "", true, false, 403, "permission_denied", ""},
        {"tenant: platform, deleted tenant", "multi", platform, "C3", true, false, 404, "tenant_not_found", ""},
        {"tenant: platform, no corp", "multi", platform, "", true, false, 400, "missing_corp_id", ""},
        {"tenant: platform names a live tenant", "multi", platform, "C2", true, true, 200, "", "C2"},
        {"tenant: platform on a single-tenant node", "single", platform, "C1", true, false, 403, "permission_denied",
         ""},
    };
    for (const GateCase& c : cases) {
        // The mode has to be set before service() is called, because the service is built from
        // config at that point.
        config.tenant.mode = QLatin1String(c.mode);
        const VyrnRetentionService s = service();
        QString err, corp;
        qint64 tenant = -1;
        int status = 0;  // resolveOwnTenantScope leaves it alone on success
        const AuthUser& caller = c.caller;
        const bool ok = c.tenantScope
                            ? s.resolveTenantScope(caller, QLatin1String(c.requestedCorp), &corp, &tenant, &err, &status)
                            : s.resolveOwnTenantScope(caller, QLatin1String(c.requestedCorp), &corp, &tenant, &err,
                                                      &status);
        EXPECT_EQ(ok, c.pass) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(corp, QLatin1String(c.corpOut)) << c.name;
        if (c.pass) {
            // The tenant must belong to the corp that came out: C2 gives tenant2, and C1, the only
            // other corp that passes, gives tenant1. After a refusal the tenant output is not
            // checked.
            EXPECT_EQ(tenant, corp == QLatin1String("C2") ? tenant2 : tenant1) << c.name;
        }
    }
    // No corp anywhere.
    config.tenant.corpId.clear();
    // With the caller's corp, the requested corp and the configured corp all empty the answer is
    // 400, not 403. The call also shows that the corp and tenant outputs may be null.
    QString err;
    int status = 0;
    EXPECT_FALSE(service().resolveOwnTenantScope(noCorp, QString(), nullptr, nullptr, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(status, 400);
}

TEST_F(RetentionGates, PermissionAndAdministratorGates)
{
    const VyrnRetentionService s = service();
    QString err;
    int status = 0;
    EXPECT_TRUE(s.requirePermission(tenantAdmin(), QStringLiteral("audit:retention_manage"), &err, &status));
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(s.requirePermission(plainUser(), QStringLiteral("audit:retention_manage"), &err, &status));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    // The check's own text passes through.
    EXPECT_FALSE(s.requirePermission(tenantAdmin(), QString(), &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_permission_key"));
    EXPECT_EQ(status, 403);

    // The administrator role alone is not enough: without a tenant id both gates refuse.
    AuthUser noTenant = tenantAdmin();
    noTenant.tenantId = 0;
    // The two flags differ in one row only: a platform administrator in multi mode passes
    // requireTenantOrPlatformAdmin but not requireTenantAdmin. In single mode the platform account
    // fails both.
    const struct {
        const char* mode;
        AuthUser caller;
        bool tenantOrPlatform;
        bool tenantAdminOnly;
    } cases[] = {
        {"single", tenantAdmin(), true, true},
        {"single", plainUser(), false, false},
        {"single", noTenant, false, false},
        {"multi", platformAdmin(), true, false},
        {"single", platformAdmin(), false, false},
    };
    for (const auto& c : cases) {
        config.tenant.mode = QLatin1String(c.mode);
        const VyrnRetentionService gate = service();
        err.clear();
        // Both gates write to the same status, so it is checked after each call, before the next
        // one overwrites it.
        EXPECT_EQ(gate.requireTenantOrPlatformAdmin(c.caller, &err, &status), c.tenantOrPlatform)
            << c.caller.username.toStdString() << " " << c.mode;
        EXPECT_EQ(status, c.tenantOrPlatform ? 200 : 403);
        EXPECT_EQ(gate.requireTenantAdmin(c.caller, &err, &status), c.tenantAdminOnly)
            << c.caller.username.toStdString() << " " << c.mode;
        EXPECT_EQ(status, c.tenantAdminOnly ? 200 : 403);
    }
    // Holds the text from the last row, where both gates refuse; err is cleared at the start of
    // each row.
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

TEST(RetentionGetters, ReadEachKindOfValue)
{
    // The numbers sit around the limits: 1e19 is above the largest qint64, about 9.22e18, while
    // 9.0e18 fits and is exact as a double. Several values come both as number and as text, since
    // the getters treat the two differently.
    const QJsonObject body = QJsonDocument::fromJson(
                                 R"({"yes":" YES ","enabled":"enabled","on":"on","twoHalf":2.5,"two":2,"zero":0,
                                     "neg":-5,"negText":"-5","huge":1e19,"big":9.0e18,"thirtyHalf":30.5,"thirty":"30",
                                     "trunc":-7.9,"null":null,"arr":[1],"t":true,"text":"  x  "})")
                                 .object();
    // Booleans.
    EXPECT_TRUE(retentionJsonBool(body, "yes", false));
    // The word enabled is not known to this getter, so the default comes back both times.
    EXPECT_TRUE(retentionJsonBool(body, "enabled", true));
    EXPECT_FALSE(retentionJsonBool(body, "enabled", false));
    EXPECT_TRUE(retentionJsonBool(body, "on", true));
    EXPECT_FALSE(retentionJsonBool(body, "twoHalf", true)) << "a fraction is false, not the default";
    // A whole number other than zero is true, whereas the 2.5 above is false.
    EXPECT_TRUE(retentionJsonBool(body, "two", false));
    EXPECT_FALSE(retentionJsonBool(body, "zero", true));
    EXPECT_TRUE(retentionJsonBool(body, "t", false));
    EXPECT_TRUE(retentionJsonBool(body, "null", true));
    EXPECT_FALSE(jsonFlagValue(body, "enabled", false)) << "the core getter differs: it reads enabled";
    // 64-bit integers.
    EXPECT_EQ(retentionJsonInt64(body, "neg", 7), 7);
    EXPECT_EQ(retentionJsonInt64(body, "negText", 7), -5);
    EXPECT_EQ(retentionJsonInt64(body, "huge", 7), 7);
    EXPECT_EQ(retentionJsonInt64(body, "big", 7), qint64(9.0e18));
    EXPECT_EQ(retentionJsonInt64(body, "arr", 7), 7);
    // int.
    EXPECT_EQ(retentionJsonInt(body, "thirtyHalf", 9), 9);
    EXPECT_EQ(retentionJsonInt(body, "thirty", 9), 30);
    EXPECT_EQ(retentionJsonInt(body, "big", 9), 9);
    EXPECT_EQ(retentionJsonInt(body, "missing", 9), 9);
    // Text.
    EXPECT_EQ(retentionJsonText(body, "trunc", "d"), QStringLiteral("-7"));
    EXPECT_EQ(retentionJsonText(body, "twoHalf", "d"), QStringLiteral("2"));
    EXPECT_EQ(retentionJsonText(body, "text", "d"), QStringLiteral("x"));
    EXPECT_EQ(retentionJsonText(body, "huge", "d"), QStringLiteral("d"));
    EXPECT_EQ(retentionJsonText(body, "t", "d"), QStringLiteral("d"));

    // Percent escapes are decoded before trimming: %20C%2B1%20 becomes " C+1 " and then "C+1".
    QUrlQuery query;
    query.setQuery(QStringLiteral("corpId=%20C%2B1%20&empty="));
    EXPECT_EQ(retentionQueryText(query, "corpId"), QStringLiteral("C+1"));
    EXPECT_EQ(retentionQueryText(query, "missing"), QString());
}

TEST(RetentionVocabulary, CategoriesSeveritiesAndSensitivities)
{
    // The second argument says whether the wildcard * counts as a category. It loosens nothing
    // else: System and audit stay refused with it.
    EXPECT_TRUE(isRetentionCategory("alert", false));
    EXPECT_FALSE(isRetentionCategory("System", false));
    EXPECT_FALSE(isRetentionCategory("System", true));
    EXPECT_FALSE(isRetentionCategory("*", false));
    EXPECT_TRUE(isRetentionCategory("*", true));
    EXPECT_FALSE(isRetentionCategory("audit", true));
    for (const char* s : {"*", "info", "warning", "error", "critical"})
        EXPECT_TRUE(isRetentionSeverity(s)) << s;
    // Matching is exact, with no trimming or case folding, so callers must pass the stored
    // spelling.
    for (const char* s : {"Info", " info", "", "fatal"})
        EXPECT_FALSE(isRetentionSeverity(s)) << s;
    for (const char* s : {"*", "normal", "sensitive", "restricted"})
        EXPECT_TRUE(isRetentionSensitivity(s)) << s;
    EXPECT_FALSE(isRetentionSensitivity("Restricted"));
}

TEST(RetentionText, CsvFieldsHashListsAndLabels)
{
    // A field is quoted only if it holds a quote, a comma, LF or CR, and inner quotes are doubled:
    // a"b becomes "a""b". A leading space or equals sign does not cause quoting.
    const struct {
        const char* in;
        const char* out;
    } fields[] = {
        {"a\"b", "\"a\"\"b\""}, {"x,y", "\"x,y\""}, {"l1\nl2", "\"l1\nl2\""}, {"cr\rx", "\"cr\rx\""},
        {"=1+1", "=1+1"},       {" lead", " lead"}, {"", ""},
    };
    for (const auto& f : fields)
        EXPECT_EQ(csvField(QString::fromLatin1(f.in)), QString::fromLatin1(f.out)) << f.in;

    // 64 hex digits whose first byte is zero. Base58 writes a leading zero byte as the digit 1,
    // hence the check on the first character.
    const QString hex = QStringLiteral("00") + QString(62, QLatin1Char('a'));
    const QString base58 = base58FromSha256Hex(hex);
    ASSERT_FALSE(base58.isEmpty());
    EXPECT_TRUE(base58.startsWith(QLatin1Char('1')));
    // Five entries shrink to two. The upper and lower case forms of the hash count as one, the
    // blank is dropped, and text that is no hash is trimmed, lowered and kept once as it stands.
    EXPECT_EQ(joinHashesBase58({hex.toUpper(), QStringLiteral(" "), hex, QStringLiteral(" NotAHash "),
                                QStringLiteral("notahash")}),
              base58 + QStringLiteral(";notahash"));

    EXPECT_EQ(userNodeLabel("", "n"), QStringLiteral("n"));
    EXPECT_EQ(userNodeLabel("u", ""), QStringLiteral("u"));
    EXPECT_EQ(userNodeLabel("u", "n"), QStringLiteral("u@n"));
    EXPECT_EQ(userNodeLabel("", ""), QString());
    // QJsonObject keeps its keys sorted, so b before a in the source still prints a first. Tests
    // that compare stored JSON as text rely on this order.
    EXPECT_EQ(retentionCompactJson(QJsonObject{{"b", 1}, {"a", "x"}}), QStringLiteral(R"({"a":"x","b":1})"));
}

TEST_F(RetentionGates, SettingsSlotClaim)
{
    QString err;
    int status = 0;
    // No row: nothing to claim, nothing written.
    EXPECT_TRUE(backfillTenantSlot(db(), RetentionSettingsTable::AuditExportJob, "C1", tenant1, "mismatch", &err,
                                   &status));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_export_job").toInt(), 0);

    // The triggers would refuse the NULL tenant in the next insert.
    allowLegacyTenantRows("log_export_job");
    run("INSERT INTO log_export_job(corp_id, tenant_id, updated_at) VALUES('C1', NULL, 1)");
    // A row that has the corp but no tenant is taken over: its tenant_id is filled in and the call
    // succeeds.
    EXPECT_TRUE(backfillTenantSlot(db(), RetentionSettingsTable::LogExportJob, "C1", tenant1, "mismatch", &err,
                                   &status));
    EXPECT_EQ(scalar("SELECT tenant_id FROM log_export_job WHERE corp_id='C1'").toLongLong(), tenant1);
    // The same tenant again passes; another tenant is refused with the caller's code.
    EXPECT_TRUE(backfillTenantSlot(db(), RetentionSettingsTable::LogExportJob, "C1", tenant1, "mismatch", &err,
                                   &status));
    // Hands the row to tenant2 directly by SQL, so that the next claim by tenant1 meets an owner
    // that is not itself.
    run("UPDATE log_export_job SET tenant_id=? WHERE corp_id='C1'", {tenant2});
    EXPECT_FALSE(backfillTenantSlot(db(), RetentionSettingsTable::LogExportJob, "C1", tenant1,
                                    "log_export_job_tenant_mismatch", &err, &status));
    EXPECT_EQ(err, QStringLiteral("log_export_job_tenant_mismatch"));
    EXPECT_EQ(status, 409);
    // A refused claim must leave the owner as it was.
    EXPECT_EQ(scalar("SELECT tenant_id FROM log_export_job WHERE corp_id='C1'").toLongLong(), tenant2);

    // Without the table the lookup itself fails. That must come out as a 500 with the table's name
    // in the code, not as "no row", which would let the caller go on.
    run("DROP TABLE audit_export_job");
    EXPECT_FALSE(backfillTenantSlot(db(), RetentionSettingsTable::AuditExportJob, "C1", tenant1, "m", &err, &status));
    EXPECT_TRUE(err.startsWith("audit_export_job_slot_lookup_failed:")) << err.toStdString();
    EXPECT_EQ(status, 500);
}

TEST_F(RetentionGates, SchemaSwitchAndHistoryHelpers)
{
    // True as first argument settles the answer alone; the invalid database passed here could not
    // be queried.
    EXPECT_TRUE(contentLifecycleSchemaReady(true, QSqlDatabase()));
    // Replaces the recorded versions so that the boundary can be tested: 77 alone is too old, and
    // adding 78 makes the schema ready.
    run("DELETE FROM schema_version");
    run("INSERT INTO schema_version(version, applied_at) VALUES(77, 1)");
    EXPECT_FALSE(contentLifecycleSchemaReady(false, db()));
    run("INSERT INTO schema_version(version, applied_at) VALUES(78, 1)");
    EXPECT_TRUE(contentLifecycleSchemaReady(false, db()));

    // Catches the two numbers that the prune helper binds to its statement.
    run("CREATE TABLE prune_probe(kept INTEGER, most INTEGER)");
    int deleted = -1;
    QString err;
    // An INSERT is used in place of a DELETE so the bound values can be read back: first 100, then
    // 256. The deleted output is simply the count of affected rows, here 1.
    ASSERT_TRUE(runHistoryPruneStatement(db(), "INSERT INTO prune_probe(kept, most) VALUES(?, ?)", "p", &deleted, &err))
        << err.toStdString();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(scalar("SELECT kept || '/' || most FROM prune_probe").toString(), QStringLiteral("100/256"));
    EXPECT_FALSE(runHistoryPruneStatement(db(), "DELETE FROM no_such_table WHERE ? AND ?", "prune_failed", &deleted,
                                          &err));
    EXPECT_TRUE(err.startsWith("prune_failed:")) << err.toStdString();

    qint64 value = 0;
    EXPECT_TRUE(queryHistoryScalar(db(), "SELECT 42", &value, "q", &err));
    EXPECT_EQ(value, 42);
    // No row and a failed statement are both errors, told apart by the text: the bare code for no
    // row, the code followed by a colon and the database's message for a failure.
    EXPECT_FALSE(queryHistoryScalar(db(), "SELECT 1 WHERE 0", &value, "history_query_failed", &err));
    EXPECT_EQ(err, QStringLiteral("history_query_failed"));
    EXPECT_FALSE(queryHistoryScalar(db(), "SELECT nope FROM nothing", &value, "history_query_failed", &err));
    EXPECT_TRUE(err.startsWith("history_query_failed:")) << err.toStdString();
}
