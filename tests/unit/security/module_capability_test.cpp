/*
 * Checks how a module's effective state is worked out and what may be shown or stored about it.
 * The configuration is judged first; only a module that passes takes its state from the newest
 * health record, and provider rows and tenant overrides then fill the summary with secrets
 * removed. Module events go into an audit table through the same kind of redaction. The database
 * tests share the fixture's connection, tenant and base configuration and build a new service per
 * call, so they see rows inserted just before. The text tests at the end need no database.
 */
#include "security_fixture.h"

#include "modules/vyrn_module_capability.h"
#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <functional>

namespace {

class ModuleCapabilityTest : public SecurityTest {
protected:
    // Takes the configuration as an argument so that a test can alter a copy and leave config_ as
    // it was for its later calls.
    VyrnModuleCapabilityService service(const VyrnConfig& c) const { return VyrnModuleCapabilityService(c, db_); }
    VyrnModuleCapabilityService service() const { return service(config_); }
};

// One row of the configuration table. The name becomes part of the test's name, so it must be
// unique and hold only characters GoogleTest accepts there, such as letters and digits; the module
// key can't serve, since it repeats and one key ends in a blank.
struct ConfigCase {
    const char* name;
    const char* module;
    // Edits a copy of the fixture's configuration, which is complete for the antivirus and crypto
    // modules. An empty body therefore tests the settings as they stand, and the others need to
    // state only what differs.
    std::function<void(VyrnConfig&)> change;
    const char* state;
    const char* reason;
};

// TEST_P needs both the database fixture and the parameter interface. GoogleTest makes a new
// object per case, so no case inherits another's configuration.
class ModuleConfigurationRule : public ModuleCapabilityTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ModuleConfigurationRule, DecidesTheEffectiveStateAndReason)
{
    const ConfigCase& c = GetParam();
    // The copy matters: change writes into its argument, and config_ is the starting point for the
    // service() overload without arguments.
    VyrnConfig cfg = config_;
    c.change(cfg);
    const QJsonObject status = service(cfg).moduleStatus(tenantId, QString::fromLatin1(c.module));
    EXPECT_EQ(status.value(QStringLiteral("effectiveState")).toString(), QString::fromLatin1(c.state));
    EXPECT_EQ(status.value(QStringLiteral("effectiveReason")).toString(), QString::fromLatin1(c.reason));
    // No health record is added here, so configured and enabled coincide. An unknown module has no
    // "configured" key at all, and toBool() on the missing value gives false, which fits its
    // disabled state. Wrapping the state in QByteArray compares the text; two plain char pointers
    // would compare addresses.
    EXPECT_EQ(status.value(QStringLiteral("configured")).toBool(), QByteArray(c.state) == "enabled");
    QString reason;
    // The yes or no answer and its reason must agree with the full status object, or callers of
    // the two methods would see different states for one module.
    EXPECT_EQ(service(cfg).isModuleEnabled(tenantId, QString::fromLatin1(c.module), &reason),
              QByteArray(c.state) == "enabled");
    EXPECT_EQ(reason, QString::fromLatin1(c.reason));
}

// Settings are judged only for the mode in use: with localSocket an empty path fails even though
// host and port are set, and with tcp the port counts. Mode names and module keys match exactly,
// so "Bypass" is misconfigured and both "Antivirus" and "antivirus " are unknown. The ledger and
// the preview pass even with a default-constructed VyrnConfig, so they depend on no setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleConfigurationRule,
    ::testing::Values(
        ConfigCase{"AntivirusConfigured", "antivirus", [](VyrnConfig&) {}, "enabled", "module_ready"},
        ConfigCase{"AntivirusOff", "antivirus", [](VyrnConfig& c) { c.antivirus.enabled = false; }, "misconfigured",
                   "module_config_missing"},
        ConfigCase{"AntivirusOffInBypass", "antivirus",
                   [](VyrnConfig& c) {
                       // Bypass alone counts as configured, as the next case shows, but it doesn't
                       // stand in for the enabled switch: with that off, the module stays
                       // misconfigured.
                       c.antivirus.enabled = false;
                       c.antivirus.mode = QStringLiteral("bypass");
                   },
                   "misconfigured", "module_config_missing"},
        ConfigCase{"AntivirusBypass", "antivirus", [](VyrnConfig& c) { c.antivirus.mode = QStringLiteral("bypass"); },
                   "enabled", "module_ready"},
        ConfigCase{"LocalSocketWithoutPathIgnoresTcp", "antivirus",
                   [](VyrnConfig& c) { c.antivirus.socketPath.clear(); }, "misconfigured", "module_config_missing"},
        ConfigCase{"TcpWithHostAndPort", "antivirus", [](VyrnConfig& c) { c.antivirus.mode = QStringLiteral("tcp"); },
                   "enabled", "module_ready"},
        ConfigCase{"TcpWithoutPort", "antivirus",
                   [](VyrnConfig& c) {
                       // Switching to tcp makes the port matter. The case before passes with the
                       // fixture's host and port, so the zero is what tips this one.
                       c.antivirus.mode = QStringLiteral("tcp");
                       c.antivirus.port = 0;
                   },
                   "misconfigured", "module_config_missing"},
        ConfigCase{"ModeInOtherCase", "antivirus", [](VyrnConfig& c) { c.antivirus.mode = QStringLiteral("Bypass"); },
                   "misconfigured", "module_config_missing"},
        ConfigCase{"CryptoLocalKey", "quantum_crypto", [](VyrnConfig&) {}, "enabled", "module_ready"},
        ConfigCase{"CryptoWithoutMasterKey", "quantum_crypto", [](VyrnConfig& c) { c.crypto.masterKeyPath.clear(); },
                   "misconfigured", "external_integration_not_connected"},
        ConfigCase{"CryptoWithoutBulkLibrary", "quantum_crypto",
                   [](VyrnConfig& c) { c.crypto.bulkProvider = QStringLiteral("yvok"); }, "misconfigured",
                   "external_integration_not_connected"},
        ConfigCase{"CryptoTeeLibrary", "quantum_crypto",
                   [](VyrnConfig& c) {
                       // The same provider fails in the case above without a library path, so the
                       // path is the deciding setting. Only the text is set; the case expects a
                       // ready module from the configuration alone.
                       c.crypto.bulkProvider = QStringLiteral("yvok");
                       c.crypto.libPath = QStringLiteral("/lib/tee.so");
                   },
                   "enabled", "module_ready"},
        ConfigCase{"CryptoXqmRequiredWithoutPeer", "quantum_crypto",
                   [](VyrnConfig& c) {
                       // Everything the remote provider needs is filled in except peerAccount, so
                       // a check that forgets this one field would wrongly report the module as
                       // ready.
                       c.crypto.provider = QStringLiteral("xqmRequired");
                       XqmConfig& x = c.crypto.xqm;
                       x.enabled = true;
                       x.libPath = x.morvUrl = x.orgCode = x.orgKey = x.account = x.appID = x.pin = x.authCode =
                           QStringLiteral("v");
                   },
                   "misconfigured", "external_integration_not_connected"},
        ConfigCase{"CryptoXqmRequiredComplete", "quantum_crypto",
                   [](VyrnConfig& c) {
                       c.crypto.provider = QStringLiteral("xqmRequired");
                       // Clearing the local master key shows that xqmRequired doesn't fall back on
                       // it. In the default setup the same change makes the module misconfigured,
                       // as CryptoWithoutMasterKey shows.
                       c.crypto.masterKeyPath.clear();
                       // Must be a reference: a copy would take the values and leave c unchanged.
                       XqmConfig& x = c.crypto.xqm;
                       x.enabled = true;
                       // With peerAccount added to the eight values of the previous case, the set
                       // is complete and the module is ready.
                       x.libPath = x.morvUrl = x.orgCode = x.orgKey = x.account = x.appID = x.pin = x.authCode =
                           x.peerAccount = QStringLiteral("v");
                   },
                   "enabled", "module_ready"},
        ConfigCase{"ArchiveWithoutRoot", "archive", [](VyrnConfig& c) { c.archive.rootDir.clear(); }, "misconfigured",
                   "module_config_missing"},
        ConfigCase{"LedgerAlways", "blockchain_log", [](VyrnConfig& c) { c = VyrnConfig(); }, "enabled",
                   "module_ready"},
        ConfigCase{"PreviewAlways", "watermark_preview", [](VyrnConfig& c) { c = VyrnConfig(); }, "enabled",
                   "module_ready"},
        ConfigCase{"UnknownKey", "Antivirus", [](VyrnConfig&) {}, "disabled", "module_unknown"},
        ConfigCase{"UnknownKeyWithBlank", "antivirus ", [](VyrnConfig&) {}, "disabled", "module_unknown"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// With no health record or provider row, the provider key comes from the registry, the provider
// counts as configured and the health as unknown. An unknown health doesn't hold the module back:
// it stays enabled.
TEST_F(ModuleCapabilityTest, StatusWithoutTenantRowsUsesTheRegistryAndDefaults)
{
    const QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("blockchain_log"));
    EXPECT_EQ(s.value(QStringLiteral("providerKey")).toString(), QStringLiteral("local-verifiable-ledger"));
    EXPECT_EQ(s.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("configured"));
    EXPECT_EQ(s.value(QStringLiteral("healthStatus")).toString(), QStringLiteral("unknown"));
    EXPECT_EQ(s.value(QStringLiteral("reasonText")).toString(), QStringLiteral("模块已启用"));
    EXPECT_EQ(s.value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-sec"));
    // The id is sent as a JSON string. Were it a number, toString() would return an empty string
    // and this would fail.
    EXPECT_EQ(s.value(QStringLiteral("tenantId")).toString(), QString::number(tenantId));
    EXPECT_EQ(s.value(QStringLiteral("securityStepKey")).toString(), QStringLiteral("ledger"));
    EXPECT_EQ(s.value(QStringLiteral("blockingMode")).toString(), QStringLiteral("non_blocking_async"));
    EXPECT_TRUE(s.value(QStringLiteral("enabled")).toBool());
    // Health details that don't exist are left out rather than sent as empty values, so a reader
    // has to test for the key.
    for (const char* absent : {"healthReason", "healthMessage", "healthCheckedAt"})
        EXPECT_FALSE(s.contains(QLatin1String(absent))) << absent;
    // A tenant without row takes the configured corp id.
    EXPECT_EQ(service().moduleStatus(tenantId + 100, QStringLiteral("archive")).value(QStringLiteral("corpId")),
              QStringLiteral("corp-config"));

    // Compared as a QJsonValue, so the type counts too: the limit must be the string "0", not the
    // number 0. The antivirus policy fingerprint writes this field the same way.
    const QJsonObject av = service().moduleStatus(tenantId, QStringLiteral("antivirus"));
    EXPECT_EQ(av.value(QStringLiteral("configSummary")).toObject().value(QStringLiteral("maxFileBytes")),
              QJsonValue(QStringLiteral("0")));
    const QJsonObject unknown = service().moduleStatus(tenantId, QStringLiteral("Antivirus"));
    // An unknown key gets a short object without provider, tenant or health fields. QJsonObject
    // returns its keys sorted, hence the alphabetical list.
    EXPECT_EQ(unknown.keys(), (QStringList{QStringLiteral("effectiveReason"), QStringLiteral("effectiveState"),
                                           QStringLiteral("moduleKey"), QStringLiteral("reasonText")}));
    EXPECT_EQ(unknown.value(QStringLiteral("reasonText")).toString(), QStringLiteral("未知模块"));

    const QHash<QString, QJsonObject> all = service().resolveModuleCapability(tenantId);
    // Stops the test if the number is off, before the loop looks up each registry entry. A missing
    // module would give an empty object there, whose moduleKey doesn't match.
    ASSERT_EQ(all.size(), 5);
    for (const ModuleDefinition& d : moduleRegistry())
        EXPECT_EQ(all.value(d.moduleKey).value(QStringLiteral("moduleKey")).toString(), d.moduleKey);
}

TEST_F(ModuleCapabilityTest, NewestHealthRecordDecidesAConfiguredModule)
{
    // The older record says healthy. It must lose to the one checked at 100, or the module would
    // show as enabled.
    addHealth(QStringLiteral("antivirus"), QStringLiteral("healthy"), 50);
    insert(QStringLiteral("module_health_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                    {QStringLiteral("tenant_id"), tenantId},
                                                    {QStringLiteral("module_key"), QStringLiteral("antivirus")},
                                                    {QStringLiteral("provider_key"), QStringLiteral("clamav")},
                                                    {QStringLiteral("health_status"), QStringLiteral("degraded")},
                                                    {QStringLiteral("reason_code"), QStringLiteral("module_degraded")},
                                                    {QStringLiteral("message"), QStringLiteral("  扫描服务缓慢  ")},
                                                    {QStringLiteral("checked_at"), 100}});
    QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("antivirus"));
    EXPECT_EQ(s.value(QStringLiteral("effectiveState")).toString(), QStringLiteral("degraded"));
    EXPECT_EQ(s.value(QStringLiteral("healthReason")).toString(), QStringLiteral("module_degraded"));
    // The blanks stored around the message are trimmed before it is shown.
    EXPECT_EQ(s.value(QStringLiteral("healthMessage")).toString(), QStringLiteral("扫描服务缓慢"));
    EXPECT_EQ(s.value(QStringLiteral("healthCheckedAt")).toInteger(), 100);
    QString reason;
    // Degraded still counts as enabled, so work goes on, but the reason passes the trouble on to
    // the caller. Callers that look only at the boolean can't tell it from a ready module.
    EXPECT_TRUE(service().isModuleEnabled(tenantId, QStringLiteral("antivirus"), &reason));
    EXPECT_EQ(reason, QStringLiteral("module_degraded"));

    // Same check time: the later row counts. An English message is never shown.
    insert(QStringLiteral("module_health_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                    {QStringLiteral("tenant_id"), tenantId},
                                                    {QStringLiteral("module_key"), QStringLiteral("antivirus")},
                                                    {QStringLiteral("provider_key"), QStringLiteral("clamav")},
                                                    {QStringLiteral("health_status"), QStringLiteral("unavailable")},
                                                    {QStringLiteral("message"), QStringLiteral("connect refused")},
                                                    {QStringLiteral("checked_at"), 100}});
    s = service().moduleStatus(tenantId, QStringLiteral("antivirus"));
    EXPECT_EQ(s.value(QStringLiteral("effectiveState")).toString(), QStringLiteral("unavailable"));
    // This row has no reason code, so the effective reason is derived from the health status:
    // unavailable gives module_unavailable. The derived code isn't presented as the record's own,
    // which is why healthReason is absent.
    EXPECT_EQ(s.value(QStringLiteral("effectiveReason")).toString(), QStringLiteral("module_unavailable"));
    EXPECT_FALSE(s.contains(QStringLiteral("healthReason")));
    // The stored text can't be shown and there is no reason code to take a text from, so the
    // general fallback is used.
    EXPECT_EQ(s.value(QStringLiteral("healthMessage")).toString(), QString::fromUtf8(kModuleFallbackMessage));

    // A health record cannot make up for a missing configuration.
    VyrnConfig off = config_;
    // The records from above are still in the table, the newest saying unavailable, yet the state
    // is misconfigured: the configuration is judged before health is considered.
    off.antivirus.enabled = false;
    EXPECT_EQ(service(off).moduleStatus(tenantId, QStringLiteral("antivirus")).value(QStringLiteral("effectiveState")),
              QStringLiteral("misconfigured"));

    // A check time of zero means no time is known. The record still decides the state, but
    // healthCheckedAt is left out instead of showing the start of the epoch.
    addHealth(QStringLiteral("archive"), QStringLiteral("degraded"), 0);
    s = service().moduleStatus(tenantId, QStringLiteral("archive"));
    EXPECT_EQ(s.value(QStringLiteral("effectiveState")).toString(), QStringLiteral("degraded"));
    EXPECT_FALSE(s.contains(QStringLiteral("healthCheckedAt")));
}

TEST_F(ModuleCapabilityTest, TenantOverrideAndNewestProviderRowFillTheSummaryWithoutSecrets)
{
    // Every tenant starts with its module rows; their settings are what an administrator changes.
    const QString setOverride =
        QStringLiteral("UPDATE tenant_module_capability SET config_json=? WHERE tenant_id=? AND module_key=?");
    // exec returns the error text, so an empty string means the statement ran. An UPDATE that
    // matches no row also runs without error; the check on providerOverride below proves that the
    // row was there.
    ASSERT_EQ(exec(setOverride, {QStringLiteral(R"({"orgKey":"k","endpoint":"https://kms"})"), tenantId,
                                 QStringLiteral("quantum_crypto")}),
              QString());
    // Valid JSON, but not an object. Such an override is ignored as a whole, so the key is missing
    // from the summary at the end of this test.
    ASSERT_EQ(exec(setOverride, {QStringLiteral("[1]"), tenantId, QStringLiteral("archive")}), QString());
    // The older provider row. If the order by updated_at were lost, its key "old" could turn up in
    // the status.
    insert(QStringLiteral("module_provider_config"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                      {QStringLiteral("tenant_id"), tenantId},
                                                      {QStringLiteral("module_key"), QStringLiteral("quantum_crypto")},
                                                      {QStringLiteral("provider_key"), QStringLiteral("old")},
                                                      {QStringLiteral("updated_at"), 10}});
    // The newer row wins with 20 against 10. Its values are dirty on purpose: blanks around the
    // key, a status containing the word token, and a secret beside a harmless setting.
    insert(QStringLiteral("module_provider_config"),
           {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
            {QStringLiteral("tenant_id"), tenantId},
            {QStringLiteral("module_key"), QStringLiteral("quantum_crypto")},
            {QStringLiteral("provider_key"), QStringLiteral(" xqm-remote ")},
            {QStringLiteral("status"), QStringLiteral("token-expired")},
            {QStringLiteral("config_summary_json"), QStringLiteral(R"({"region":"east","apiKey":"z"})")},
            {QStringLiteral("updated_at"), 20}});
    const QJsonObject s = service().moduleStatus(tenantId, QStringLiteral("quantum_crypto"));
    EXPECT_EQ(s.value(QStringLiteral("providerKey")).toString(), QStringLiteral("xqm-remote"));
    // "token-expired" reads as sensitive, so the default takes its place. The result equals that
    // of a tenant with no provider row.
    EXPECT_EQ(s.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("configured"));
    const QJsonObject summary = s.value(QStringLiteral("configSummary")).toObject();
    // Only the secret key is dropped; the endpoint next to it stays. The override and the provider
    // summary are redacted separately and kept under separate names.
    EXPECT_EQ(compactText(summary.value(QStringLiteral("providerOverride")).toObject()),
              QStringLiteral(R"({"endpoint":"https://kms"})"));
    EXPECT_EQ(compactText(summary.value(QStringLiteral("providerSummary")).toObject()),
              QStringLiteral(R"({"region":"east"})"));
    EXPECT_FALSE(service()
                     .moduleStatus(tenantId, QStringLiteral("archive"))
                     .value(QStringLiteral("configSummary"))
                     .toObject()
                     .contains(QStringLiteral("providerOverride")));
}

TEST_F(ModuleCapabilityTest, ModuleEventsStoreActorsAndRedactedDetails)
{
    QString err;
    // Module keys are case sensitive here too. The refusal must come before the insert, so the
    // table has to be empty afterwards.
    EXPECT_FALSE(service().recordModuleEvent(tenantId, QString(), QStringLiteral("Archive"), QStringLiteral("x.y"),
                                             QStringLiteral("success"), QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("unknown_module"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM module_audit_event")).toInt(), 0);

    // The first four fields are what the caller passes, the rest what the row must hold. An
    // invalid QVariant in userId or username stands for a NULL column.
    struct Case {
        qint64 tenant;
        QString corp;
        QJsonObject details;
        QString reason;
        QString storedCorp;
        QVariant userId;
        QVariant username;
        QString storedDetails;
    };
    // Covers both kinds of redaction and the actor columns at once: orgKey goes because of its
    // key, the note is replaced because its value contains "password", and the two actor fields
    // fill columns of their own while staying in the stored details.
    const QJsonObject secretDetails{{QStringLiteral("orgKey"), QStringLiteral("k")},
                                    {QStringLiteral("note"), QStringLiteral("the password is x")},
                                    {QStringLiteral("actorUserId"), QStringLiteral("42")},
                                    {QStringLiteral("actorUsername"), QStringLiteral("alice")}};
    // A given corp id wins, then the tenant's own, then the configured one. The actor id is taken
    // only from a JSON string: "42" is stored as 42, the number 42 leaves the column NULL, and
    // "abc" converts to 0.
    const std::vector<Case> cases{
        {tenantId, QString(), {}, QString(), QStringLiteral("corp-sec"), QVariant(), QVariant(), QStringLiteral("{}")},
        {tenantId + 100, QString(), {{QStringLiteral("actorUserId"), 42}}, QStringLiteral("r"),
         QStringLiteral("corp-config"), QVariant(), QVariant(), QStringLiteral(R"({"actorUserId":42})")},
        {tenantId, QStringLiteral("corp-given"), secretDetails, QString(), QStringLiteral("corp-given"), 42,
         QStringLiteral("alice"),
         QStringLiteral(R"({"actorUserId":"42","actorUsername":"alice","note":"已隐藏敏感信息"})")},
        {tenantId, QString(), {{QStringLiteral("actorUserId"), QStringLiteral("abc")}}, QString(),
         QStringLiteral("corp-sec"), 0, QVariant(), QStringLiteral(R"({"actorUserId":"abc"})")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(service().recordModuleEvent(c.tenant, c.corp, QStringLiteral("archive"),
                                                QStringLiteral("archive.task.skipped"), QStringLiteral("success"),
                                                c.reason, c.details, &err))
            << err.toStdString();
        QSqlQuery q(db_);
        // The cases share one table, so the row just written is the one with the highest id.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT corp_id, actor_user_id, actor_username, details_json, reason_code "
                                          "FROM module_audit_event ORDER BY id DESC LIMIT 1")) &&
                    q.next());
        EXPECT_EQ(q.value(0).toString(), c.storedCorp);
        // NULL is checked apart from the value, because toLongLong() gives 0 for NULL as well and
        // couldn't tell it from the 0 stored for "abc".
        EXPECT_EQ(q.value(1).isNull(), !c.userId.isValid());
        if (c.userId.isValid()) {
            EXPECT_EQ(q.value(1).toLongLong(), c.userId.toLongLong());
        }
        EXPECT_EQ(q.value(2).isNull(), !c.username.isValid());
        EXPECT_EQ(q.value(3).toString(), c.storedDetails);
        // An empty reason is stored as NULL, not as an empty string, which matters to queries that
        // filter on the column.
        EXPECT_EQ(q.value(4).isNull(), c.reason.isEmpty());
    }
}

// A sensitive key takes its whole entry away, whatever the value: sessionToken goes although it
// holds the number 1, and masterKeyPath although it is only a path. Under a harmless key a
// sensitive text is replaced instead. Objects and arrays are searched as well, without regard to
// case.
TEST(ModuleTexts, RedactionDropsSecretKeysAndHidesSecretValues)
{
    const QJsonObject input{
        {QStringLiteral("orgKey"), QStringLiteral("k")},
        {QStringLiteral("provider"), QStringLiteral("clamav")},
        {QStringLiteral("masterKeyPath"), QStringLiteral("/etc/key")},
        {QStringLiteral("nested"), QJsonObject{{QStringLiteral("sessionToken"), 1},
                                               {QStringLiteral("hint"), QStringLiteral("my PASSWORD here")}}},
        {QStringLiteral("list"), QJsonArray{QStringLiteral("Secret sauce"), 3}}};
    const QJsonObject once = redactSensitiveJson(input);
    // Array positions survive: the sensitive string becomes the placeholder and the 3 stays
    // second. Keys come out sorted, so the expected text doesn't follow the order of the input.
    EXPECT_EQ(compactText(once),
              QStringLiteral(R"({"list":["已隐藏敏感信息",3],"nested":{"hint":"已隐藏敏感信息"},"provider":"clamav"})"));
    // A second pass must change nothing, so data that was redacted when stored can be redacted
    // again when read.
    EXPECT_EQ(redactSensitiveJson(once), once);
}

TEST(ModuleTexts, MessagesAndShortValuesAreCleanedForDisplay)
{
    using S = VyrnModuleCapabilityService;
    EXPECT_EQ(S::reasonText(QStringLiteral("module_ready")), QStringLiteral("模块已启用"));
    // A code without a text comes back as itself, so a new code is still visible to the user; an
    // empty code stays empty.
    EXPECT_EQ(S::reasonText(QStringLiteral("no_row")), QStringLiteral("no_row"));
    EXPECT_EQ(S::reasonText(QString()), QString());
    // The message is used only if it is fit to show. Otherwise the text for the reason code
    // replaces it, and if the code has none, the general fallback. Being in Chinese isn't enough:
    // the last row is rejected because it contains "token".
    const std::vector<std::array<QString, 3>> messages{
        {QStringLiteral("module_degraded"), QStringLiteral("  服务缓慢 "), QStringLiteral("服务缓慢")},
        {QStringLiteral("module_degraded"), QStringLiteral("socket error"), QStringLiteral("模块已启用，但健康状态异常")},
        {QStringLiteral("no_row"), QStringLiteral("socket error"), QString::fromUtf8(kModuleFallbackMessage)},
        {QString(), QString(), QString::fromUtf8(kModuleFallbackMessage)},
        {QStringLiteral("module_degraded"), QStringLiteral("服务token失效"), QStringLiteral("模块已启用，但健康状态异常")},
    };
    for (const auto& [code, message, expected] : messages)
        EXPECT_EQ(S::sanitizeModuleMessage(code, message), expected) << message.toStdString();
    // Blank and sensitive values both give way to the fallback. With an empty fallback a sensitive
    // value becomes the redaction text, so the reader can see that something was withheld.
    // Harmless values are only trimmed.
    const std::vector<std::array<QString, 3>> values{
        {QStringLiteral("   "), QStringLiteral("unknown"), QStringLiteral("unknown")},
        {QStringLiteral("refresh token"), QStringLiteral("module.event"), QStringLiteral("module.event")},
        {QStringLiteral("my secret"), QString(), QString::fromUtf8(kModuleRedactedText)},
        {QStringLiteral("success "), QStringLiteral("unknown"), QStringLiteral("success")},
    };
    for (const auto& [v, fallback, expected] : values)
        EXPECT_EQ(sanitizeModuleText(v, fallback), expected) << v.toStdString();
    // An array, an empty text and broken JSON all yield an empty object, so a damaged column reads
    // like one without settings and callers need no error path.
    for (const char* text : {"[1,2]", "", "not json"})
        EXPECT_TRUE(jsonObjectFromText(QString::fromLatin1(text)).isEmpty()) << text;
}

}  // namespace
