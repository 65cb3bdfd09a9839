// The per-tenant module state: the default node's answer, the stored health values, the newest provider row and
// tenant override, and the scope every module route starts with.
#include "db/vyrn_db_schema.h"
#include "module_fixture.h"

#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

namespace {

// Renders the whole object as one string, so a comparison also catches a key too many or one
// missing. QJsonObject keeps its keys sorted, which is why the expected strings list them
// alphabetically ("maxFileBytes" before "mode") and not in the order the service inserts them.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Pins the registry as a contract: position, texts and modes are compared entry by entry, so
// reordering or renaming a module fails here. It reads the static definitions alone and therefore
// needs no database fixture.
TEST(ModuleRegistry, FiveModulesInTheirFixedOrderAndExactLookup)
{
    const QVector<ModuleDefinition>& r = moduleRegistry();
    // Stops the test on a wrong size, because the loop below indexes the vector from 0 to 4 and a
    // shorter one would be read out of range.
    ASSERT_EQ(r.size(), 5);
    // The six arrays are parallel: index i in each describes the same module, so a new module
    // needs an entry at the same place in each of them and a new bound in the loop.
    const char* keys[] = {"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"};
    const char* labels[] = {"病毒查杀", "量子加密", "区块链日志", "归档能力", "水印预览"};
    const char* providers[] = {"clamav", "yvok-xqm", "local-verifiable-ledger", "archive-store", "preview-watermark"};
    const char* categories[] = {"security", "security", "audit", "compliance", "preview"};
    const char* steps[] = {"virus", "crypto", "ledger", "archive", ""};
    const char* blocking[] = {"fail_closed", "no_plaintext", "non_blocking_async", "async_retry", "preview_policy"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r[i].moduleKey, QLatin1String(keys[i]));
        // The labels hold Chinese text and are decoded as UTF-8; the keys around them are plain
        // ASCII, for which QLatin1String is enough.
        EXPECT_EQ(r[i].label, QString::fromUtf8(labels[i]));
        EXPECT_EQ(r[i].providerKey, QLatin1String(providers[i]));
        EXPECT_EQ(r[i].category, QLatin1String(categories[i]));
        EXPECT_EQ(r[i].securityStepKey, QLatin1String(steps[i]));
        EXPECT_EQ(r[i].blockingMode, QLatin1String(blocking[i]));
        EXPECT_TRUE(r[i].ordinaryUserVisible);
        // Ties the two accessors together: each key the registry lists must also be found by the
        // lookup.
        ASSERT_TRUE(findModuleDefinition(QLatin1String(keys[i])).has_value());
    }
    // The lookup neither trims nor folds case: "Antivirus" and "antivirus " both miss although
    // "antivirus" exists. Callers have to pass the key exactly as the registry spells it.
    for (const char* unknown : {"Antivirus", "antivirus ", " archive", "", "ARCHIVE"})
        EXPECT_FALSE(findModuleDefinition(QLatin1String(unknown)).has_value()) << unknown;
}

// Follows one full reply for a tenant without any health or provider row added by the test, so the
// states come from the node's configuration and the schema's own data.
TEST_F(ModuleTest, DefaultNodeAnswersWithTheFiveModulesInRegistryOrder)
{
    QString err;
    // Starts at a value that is no HTTP status, so the 200 below proves that the call sets it on
    // success too.
    int status = 0;
    const QJsonObject reply = service().capabilities(tenantAdmin(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-mod"));
    // The tenant id travels as a JSON string. QJsonValue compares the type as well, so a numeric
    // id with the same digits would fail.
    EXPECT_EQ(reply.value(QStringLiteral("tenantId")), QJsonValue(QString::number(tenantId)));
    // The reply has exactly three members: corpId, tenantId and modules. A further member has to
    // be added here on purpose.
    EXPECT_EQ(reply.keys().size(), 3);
    struct Row {
        const char* key;
        const char* state;
        const char* reason;
        const char* text;
    };
    // The rows stand in registry order and are matched by index, so the order of the reply is
    // checked along with its content. Two modules are misconfigured for different reasons:
    // quantum_crypto because its external service is not connected, archive because the node has
    // no archive root.
    const Row expected[] = {
        {"antivirus", "enabled", "module_ready", "模块已启用"},
        {"quantum_crypto", "misconfigured", "external_integration_not_connected", "外部量子安全服务尚未接入"},
        {"blockchain_log", "enabled", "module_ready", "模块已启用"},
        {"archive", "misconfigured", "module_config_missing", "模块运行配置不完整"},
        {"watermark_preview", "enabled", "module_ready", "模块已启用"},
    };
    const QJsonArray modules = reply.value(QStringLiteral("modules")).toArray();
    ASSERT_EQ(modules.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QJsonObject m = modules[i].toObject();
        EXPECT_EQ(m.value(QStringLiteral("moduleKey")).toString(), QLatin1String(expected[i].key));
        EXPECT_EQ(m.value(QStringLiteral("key")).toString(), QLatin1String(expected[i].key));
        EXPECT_EQ(m.value(QStringLiteral("effectiveState")).toString(), QLatin1String(expected[i].state));
        EXPECT_EQ(m.value(QStringLiteral("effectiveReason")).toString(), QLatin1String(expected[i].reason));
        EXPECT_EQ(m.value(QStringLiteral("reasonText")).toString(), QString::fromUtf8(expected[i].text));
        // In these rows "configured" is true exactly where the state is "enabled". The QByteArray
        // makes this a comparison of characters; two const char* would compare addresses.
        EXPECT_EQ(m.value(QStringLiteral("configured")).toBool(), QByteArray(expected[i].state) == "enabled");
        // "enabled" stays true for the misconfigured modules as well: it is a separate flag from
        // "configured", and a reader who wants to know whether a module can work needs
        // effectiveState.
        EXPECT_TRUE(m.value(QStringLiteral("enabled")).toBool());
        EXPECT_EQ(m.value(QStringLiteral("healthStatus")).toString(), QStringLiteral("unknown"));
        EXPECT_EQ(m.value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-mod"));
        EXPECT_EQ(m.value(QStringLiteral("tenantId")), QJsonValue(QString::number(tenantId)));
    }
    // The summary says whether a socket or a TCP endpoint is configured, as booleans, and not
    // which one. maxFileBytes is a string, like the tenant id.
    EXPECT_EQ(compact(modules[0].toObject().value(QStringLiteral("configSummary")).toObject()),
              QStringLiteral(R"({"maxFileBytes":"0","mode":"localSocket","provider":"clamav",)"
                             R"("socketConfigured":true,"tcpConfigured":true})"));
    EXPECT_EQ(compact(modules[1].toObject().value(QStringLiteral("configSummary")).toObject()),
              QStringLiteral(R"({"bulkProvider":"yvok","decryptOnDownload":true,"libraryConfigured":false,)"
                             R"("provider":"yvok","xqmLibraryConfigured":false,"xqmPreferred":false,)"
                             R"("xqmRequired":false})"));
    // Index 3 is the archive. Its rootConfigured false is the counterpart of the
    // module_config_missing reason expected above.
    EXPECT_EQ(compact(modules[3].toObject().value(QStringLiteral("configSummary")).toObject()),
              QStringLiteral(R"({"rootConfigured":false})"));
    // The capability answer adds no audit record of its own.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), 0);
}

// One stored health value with the state and reason it must lead to. The stored word also becomes
// the test's name, so it may hold only letters, digits and underscores.
struct HealthCase {
    const char* stored;
    const char* state;
    const char* reason;
};

// ModuleTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class StoredHealth : public ModuleTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(StoredHealth, OnlyDegradedAndUnavailableChangeAConfiguredModule)
{
    const HealthCase& c = GetParam();
    // blockchain_log is ready on the default node, so a different state below can come only from
    // this record. The message column is left out on purpose for the fallback check further down.
    insert(QStringLiteral("module_health_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-mod")},
                                                    {QStringLiteral("tenant_id"), tenantId},
                                                    {QStringLiteral("module_key"), QStringLiteral("blockchain_log")},
                                                    {QStringLiteral("provider_key"), QStringLiteral("p")},
                                                    {QStringLiteral("health_status"), QLatin1String(c.stored)},
                                                    {QStringLiteral("checked_at"), 5}});
    const QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("blockchain_log"));
    EXPECT_EQ(s.value(QStringLiteral("healthStatus")).toString(), QLatin1String(c.stored));
    EXPECT_EQ(s.value(QStringLiteral("effectiveState")).toString(), QLatin1String(c.state));
    EXPECT_EQ(s.value(QStringLiteral("effectiveReason")).toString(), QLatin1String(c.reason));
    // Every configured module counts as enabled; the reason tells the caller whether it is healthy.
    QString reason;
    // The answer is true for "unavailable" too. A caller that must not go on with an unhealthy
    // module has to look at the reason, for example module_unavailable, and not at the return
    // value alone.
    EXPECT_TRUE(service().isModuleEnabled(tenantId, QStringLiteral("blockchain_log"), &reason));
    EXPECT_EQ(reason, QLatin1String(c.reason));
    // The reason output is optional and leaving it out does not change the answer.
    EXPECT_TRUE(service().isModuleEnabled(tenantId, QStringLiteral("blockchain_log")));
    // A record without message still shows one.
    EXPECT_EQ(s.value(QStringLiteral("healthMessage")).toString(), QString::fromUtf8(kModuleFallbackMessage));
    EXPECT_EQ(s.value(QStringLiteral("healthCheckedAt")).toInteger(), 5);
}

// The stored words "disabled" and "misconfigured" do not switch a module off: healthStatus repeats
// them, yet the state stays "enabled" with module_ready. Just the last two rows move the state,
// each to its own word.
INSTANTIATE_TEST_SUITE_P(Values, StoredHealth,
                         ::testing::Values(HealthCase{"healthy", "enabled", "module_ready"},
                                           HealthCase{"unknown", "enabled", "module_ready"},
                                           HealthCase{"disabled", "enabled", "module_ready"},
                                           HealthCase{"misconfigured", "enabled", "module_ready"},
                                           HealthCase{"degraded", "degraded", "module_degraded"},
                                           HealthCase{"unavailable", "unavailable", "module_unavailable"}),
                         [](const ::testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.stored); });

TEST_F(ModuleTest, NewestProviderRowWinsTiesByLargerIdAndIsCleaned)
{
    // Adds one provider row for the archive module of the fixture's tenant. Rows pile up within
    // the test, so each call competes with the earlier ones.
    auto provider = [this](const QVariant& key, const QVariant& status, const QVariant& summary, qint64 updatedAt) {
        insert(QStringLiteral("module_provider_config"), {{QStringLiteral("corp_id"), QStringLiteral("corp-mod")},
                                                          {QStringLiteral("tenant_id"), tenantId},
                                                          {QStringLiteral("module_key"), QStringLiteral("archive")},
                                                          {QStringLiteral("provider_key"), key},
                                                          {QStringLiteral("status"), status},
                                                          {QStringLiteral("config_summary_json"), summary},
                                                          {QStringLiteral("updated_at"), updatedAt}});
    };
    // Three rows compete with updated_at 40, 30 and 40. The second loses by time although it was
    // inserted after the first; the first and third tie at 40 and the third wins by its larger id.
    provider(QStringLiteral("newer-but-lower-id"), QStringLiteral("ok"), QStringLiteral("{}"), 40);
    provider(QStringLiteral("later"), QStringLiteral("ok"), QStringLiteral("{}"), 30);
    // The winning row is also the awkward one: its key contains "token", its status is blank and
    // its summary has a member named secretRef.
    provider(QStringLiteral("s3-archive-token"), QStringLiteral("  "), QStringLiteral(R"({"bucket":"b","secretRef":1})"),
             40);
    QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("archive"));
    // Same updated_at: the larger id counts; a sensitive provider key and a blank status take the fallbacks.
    EXPECT_EQ(s.value(QStringLiteral("providerKey")).toString(), QStringLiteral("archive-store"));
    EXPECT_EQ(s.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("configured"));
    // secretRef is dropped together with its key while bucket stays, and the provider's summary is
    // nested beside the node's own rootConfigured instead of replacing it.
    EXPECT_EQ(compact(s.value(QStringLiteral("configSummary")).toObject()),
              QStringLiteral(R"({"providerSummary":{"bucket":"b"},"rootConfigured":false})"));

    // updated_at 50 beats the earlier rows. Key and status are stored with blanks around them and
    // shown trimmed; the summary is valid JSON but an array.
    provider(QStringLiteral(" s3 "), QStringLiteral(" active "), QStringLiteral("[1]"), 50);
    s = service().moduleStatus(tenantId, QStringLiteral("archive"));
    EXPECT_EQ(s.value(QStringLiteral("providerKey")).toString(), QStringLiteral("s3"));
    EXPECT_EQ(s.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("active"));
    // A summary that is no JSON object is left out altogether. The first row's "{}" is not used in
    // its place, since one row supplies all provider fields.
    EXPECT_FALSE(s.value(QStringLiteral("configSummary")).toObject().contains(QStringLiteral("providerSummary")));
    // Rows of another tenant are not read.
    EXPECT_EQ(service().moduleStatus(otherTenantId, QStringLiteral("archive")).value(QStringLiteral("providerKey")),
              QStringLiteral("archive-store"));
}

// Optional health fields are left out of the status instead of being sent as empty text or zero,
// so clients can test for their presence.
TEST_F(ModuleTest, HealthFieldsAppearOnlyWithTheirValues)
{
    struct Case {
        QVariant reason;
        QVariant message;
        qint64 checkedAt;
        bool hasReason;
        QString shownMessage;
        bool hasCheckedAt;
    };
    // The first two rows show that a null reason and a null time stamp of 0 or -3 give no field;
    // the second also shows the message trimmed. In the third a known reason code is present and
    // the raw connection error is replaced by a text meant for users.
    const Case cases[] = {
        {QVariant(QMetaType::fromType<QString>()), QVariant(QMetaType::fromType<QString>()), 0, false,
         QString::fromUtf8(kModuleFallbackMessage), false},
        {QString(), QStringLiteral(" 服务缓慢 "), -3, false, QStringLiteral("服务缓慢"), false},
        {QStringLiteral("clamav_socket_unavailable"), QStringLiteral("connect: No such file"), 9, true,
         QStringLiteral("ClamAV 本地服务不可用"), true},
    };
    for (const Case& c : cases) {
        // Leaves the record inserted next as the single one, so a case cannot be answered from the
        // record of the case before it.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM module_health_record")), QString());
        insert(QStringLiteral("module_health_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-mod")},
                                                        {QStringLiteral("tenant_id"), tenantId},
                                                        {QStringLiteral("module_key"), QStringLiteral("antivirus")},
                                                        {QStringLiteral("provider_key"), QStringLiteral("clamav")},
                                                        {QStringLiteral("health_status"), QStringLiteral("degraded")},
                                                        {QStringLiteral("reason_code"), c.reason},
                                                        {QStringLiteral("message"), c.message},
                                                        {QStringLiteral("checked_at"), c.checkedAt}});
        const QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("antivirus"));
        // contains() is needed here: toString() on a missing member returns an empty string and
        // would hide the difference between absent and empty. checkedAt differs in each case (0,
        // -3, 9) and so names the failing one.
        EXPECT_EQ(s.contains(QStringLiteral("healthReason")), c.hasReason) << c.checkedAt;
        if (c.hasReason) {
            EXPECT_EQ(s.value(QStringLiteral("healthReason")).toString(), c.reason.toString());
        }
        EXPECT_EQ(s.value(QStringLiteral("healthMessage")).toString(), c.shownMessage) << c.checkedAt;
        EXPECT_EQ(s.contains(QStringLiteral("healthCheckedAt")), c.hasCheckedAt) << c.checkedAt;
    }
}

// Looking up a tenant's corp id does not check that the tenant is active; deciding whether a
// caller may act on it is left to resolveRouteScope.
TEST_F(ModuleTest, CorpOfATenantIsReadWhateverItsStatus)
{
    EXPECT_EQ(service().corpIdForTenant(tenantId), QStringLiteral("corp-mod"));
    EXPECT_EQ(service().corpIdForTenant(goneTenantId), QStringLiteral("corp-gone"));
    // No tenant has this id, so the corp id of the node's configuration is returned. The result
    // alone does not tell a caller that the tenant was unknown.
    EXPECT_EQ(service().corpIdForTenant(999999), QStringLiteral("corp-config"));
    // The result is a QHash and has no order, so the loop below asks for each module by its
    // registry key.
    const QHash<QString, QJsonObject> all = service().resolveModuleCapability(goneTenantId);
    ASSERT_EQ(all.size(), 5);
    for (const ModuleDefinition& d : moduleRegistry())
        EXPECT_EQ(all.value(d.moduleKey).value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-gone"));
    // A failed lookup falls back to the configured corp id.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE tenant_corp")), QString());
    // Comes last because the table is gone from here on. Each test has its own fresh database, so
    // the drop does not reach other tests.
    EXPECT_EQ(service().corpIdForTenant(tenantId), QStringLiteral("corp-config"));
}

// One request and the decision expected for it. On a refusal corp and tenant are not compared and
// stay blank in the table.
struct ScopeCase {
    const char* name;
    const char* caller;  // "admin", "user", "platform", "notenant"
    const char* mode;    // tenant mode of the node
    const char* body;
    const char* err;     // empty: allowed
    int status;
    const char* corp;    // the resolved corp when allowed
    const char* tenant;  // "own", "other" when allowed
};

class RouteScope : public ModuleTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(RouteScope, DecidesTheTenantAModuleRouteActsOn)
{
    const ScopeCase& c = GetParam();
    // Has to happen before service() is called, since each service is built from config_ at that
    // moment.
    config_.tenant.mode = QLatin1String(c.mode);
    const QByteArray caller(c.caller);
    // Any word other than "user" and "platform" gives the tenant administrator, so "notenant" is
    // that same administrator with the tenant id cleared in the next step.
    AuthUser user = caller == "user" ? ordinaryUser() : caller == "platform" ? platformAdmin() : tenantAdmin();
    if (caller == "notenant")
        user.tenantId = 0;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray(c.body)).object();
    // Start values that no allowed case expects, so a scope that reports success without filling
    // its outputs fails.
    QString corp = QStringLiteral("untouched");
    qint64 tenant = -1;
    QString err;
    int status = 0;
    const bool ok = service().resolveRouteScope(user, body, &corp, &tenant, &err, &status);
    EXPECT_EQ(err, QLatin1String(c.err));
    EXPECT_EQ(status, c.status);
    // Return value and error code must agree: success goes with no error text and status 200,
    // refusal with a code and its status.
    EXPECT_EQ(ok, QByteArray(c.err).isEmpty());
    if (ok) {
        EXPECT_EQ(corp, QLatin1String(c.corp));
        EXPECT_EQ(tenant, QByteArray(c.tenant) == "own" ? tenantId : otherTenantId);
    }
    // The null outputs are allowed.
    EXPECT_EQ(service().resolveRouteScope(user, body, nullptr, nullptr, nullptr, nullptr), ok);
}

// The same body means different things by caller. With "{}" a tenant administrator gets the own
// tenant, while a platform administrator, who has none to fall back on, gets 404. A corpId given
// as a number is read by its digits: 4200000001 is above the signed 32-bit limit of 2147483647, so
// it must not pass through an int. A boolean counts as not given.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteScope,
    ::testing::Values(
        ScopeCase{"OwnTenantByDefault", "admin", "multi", "{}", "", 200, "corp-mod", "own"},
        ScopeCase{"OwnCorpNamedWithBlanks", "admin", "multi", R"({"corpId":" corp-mod "})", "", 200, "corp-mod",
                  "own"},
        ScopeCase{"OtherCorpRefused", "admin", "multi", R"({"corpId":"4200000001"})", "permission_denied", 403, "",
                  ""},
        ScopeCase{"OtherCorpAsNumberRefused", "admin", "multi", R"({"corpId":4200000001})", "permission_denied", 403,
                  "", ""},
        ScopeCase{"EmptyCorpFallsToTheConfiguredOne", "admin", "multi", R"({"corpId":""})", "permission_denied", 403,
                  "", ""},
        ScopeCase{"NonTextCorpIsTheCallers", "admin", "multi", R"({"corpId":true})", "", 200, "corp-mod", "own"},
        ScopeCase{"CallerWithoutTenant", "notenant", "multi", "{}", "permission_denied", 403, "", ""},
        ScopeCase{"WithoutModuleManage", "user", "multi", "{}", "permission_denied", 403, "", ""},
        ScopeCase{"PlatformNamesAnActiveTenant", "platform", "multi", R"({"corpId":" 4200000001"})", "", 200,
                  "4200000001", "other"},
        ScopeCase{"PlatformNamesATenantByNumber", "platform", "multi", R"({"corpId":4200000001})", "", 200,
                  "4200000001", "other"},
        ScopeCase{"PlatformNamesADeletedTenant", "platform", "multi", R"({"corpId":"corp-gone"})", "tenant_not_found",
                  404, "", ""},
        ScopeCase{"PlatformNamesNoTenant", "platform", "multi", "{}", "tenant_not_found", 404, "", ""},
        ScopeCase{"PlatformOnSingleTenantNode", "platform", "single", R"({"corpId":"corp-mod"})", "permission_denied",
                  403, "", ""}),
    [](const ::testing::TestParamInfo<ScopeCase>& info) { return std::string(info.param.name); });

// Separates two database failures: a tenant lookup that breaks answers 500, a permission check
// that breaks answers 403, so a caller whose rights cannot be read is refused.
TEST_F(ModuleTest, ScopeFailuresOfTheDatabaseCarryTheirText)
{
    QString err;
    int status = 0;
    // The platform administrator is used because naming a tenant makes the scope look it up in
    // this table.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE tenant_corp")), QString());
    EXPECT_FALSE(service().resolveRouteScope(platformAdmin(), {{QStringLiteral("corpId"), QStringLiteral("corp-mod")}},
                                             nullptr, nullptr, &err, &status));
    EXPECT_EQ(status, 500);
    // Compared by its beginning only: the prefix is the service's own code and the rest is the
    // database driver's text.
    EXPECT_TRUE(err.startsWith(QStringLiteral("tenant_lookup_failed:no such table"))) << err.toStdString();

    // The permission check's own code is passed on, with 403; the operations answer an empty object. The access
    // revision triggers, which the rows the drop deletes would run and which write the tenants' revisions, go
    // first: the tenants are gone.
    for (const QString& trigger : accessRevisionTriggerNames())
        ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER ") + trigger), QString());
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE permission")), QString());
    // Removes the lookup error of the first half, so the text checked below must come from this
    // call. status still holds 500 and has to be overwritten with 403.
    err.clear();
    const QJsonObject reply = service().capabilities(tenantAdmin(), {}, &err, &status);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(err.startsWith(QStringLiteral("permission_check_failed:"))) << err.toStdString();
}

}  // namespace

namespace {

// Covers texts from two sources, the node's configuration and the tenant's stored override, which
// both end up in configSummary.
TEST_F(ModuleTest, ConfiguredTextsWithSensitiveWordsAreHiddenInTheSummary)
{
    // The capital T shows that sensitive words are found regardless of case. "openssl" below has
    // no such word and must come through unchanged.
    config_.antivirus.provider = QStringLiteral("clamav-Token");
    config_.crypto.provider = QStringLiteral("secret-kms");
    config_.crypto.bulkProvider = QStringLiteral("openssl");
    // Changes the override of each module row the tenant has. An UPDATE that matches no row also
    // reports success; the providerOverride check below is what proves that a row was there.
    ASSERT_EQ(exec(QStringLiteral("UPDATE tenant_module_capability SET config_json=? WHERE tenant_id=?"),
                   {QStringLiteral(R"({"url":"https://x","apiKey":"z","note":"a password"})"), tenantId}),
              QString());
    const QHash<QString, QJsonObject> all = service().resolveModuleCapability(tenantId);
    const QJsonObject av = all.value(QStringLiteral("antivirus")).value(QStringLiteral("configSummary")).toObject();
    EXPECT_EQ(av.value(QStringLiteral("provider")).toString(), QString::fromUtf8(kModuleRedactedText));
    EXPECT_EQ(av.value(QStringLiteral("mode")).toString(), QStringLiteral("localSocket"));
    const QJsonObject crypto =
        all.value(QStringLiteral("quantum_crypto")).value(QStringLiteral("configSummary")).toObject();
    EXPECT_EQ(crypto.value(QStringLiteral("provider")).toString(), QString::fromUtf8(kModuleRedactedText));
    EXPECT_EQ(crypto.value(QStringLiteral("bulkProvider")).toString(), QStringLiteral("openssl"));
    // The three members take three paths: apiKey disappears because of its name, note keeps its
    // name but has its value replaced because it mentions a password, and url passes unchanged.
    EXPECT_EQ(compact(crypto.value(QStringLiteral("providerOverride")).toObject()),
              QStringLiteral(R"({"note":"已隐藏敏感信息","url":"https://x"})"));
    // Nothing a second redaction would still change is ever returned.
    for (const QJsonObject& status : all) {
        const QJsonObject summary = status.value(QStringLiteral("configSummary")).toObject();
        // Redacting a summary again must leave it as it is. This finds a sensitive text in any
        // module's summary, including the modules without an expectation of their own above.
        EXPECT_EQ(redactSensitiveJson(summary), summary)
            << status.value(QStringLiteral("moduleKey")).toString().toStdString();
    }
}

}  // namespace
