// The seeders and the seed triggers on the real schema: idempotence, the catalogue refresh, the per-tenant rows
// and every road of the bootstrap account.
#include "db_test_util.h"

#include "db/vyrn_db_schema.h"

namespace {

// Each test gets its own newly initialised database with no tenant added yet, so the expected row
// counts can be absolute numbers.
class SeedTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        ASSERT_TRUE(initDb());
    }
    // Uses a new handle for each call, so two calls in a row behave like two starts on the same
    // database. Returns an empty text on success.
    QString runtimeState()
    {
        VyrnDb db(config);
        QString err;
        return db.ensureRuntimeState(&err) ? QString() : err;
    }
    // Writes the tenant through a separate connection, past the seeders, so what appears next to
    // it comes from the schema's triggers. Status 0 is an active tenant; the tests use 1 and 2 for
    // inactive ones.
    QString insertTenant(const QString& corp, int status)
    {
        return DbInspector(config.dbPath)
            .exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                 "VALUES('%1', '%1', %2, 1, 1)")
                      .arg(corp)
                      .arg(status));
    }
};

} // namespace

TEST_F(SeedTest, SeedingTwiceKeepsOneOfEachRow)
{
    // An active tenant, so the seeders also meet per-tenant rows that the triggers have already
    // made and must not double them.
    ASSERT_TRUE(insertTenant(QStringLiteral("corp-x"), 0).isEmpty());
    for (int i = 0; i < 2; ++i) {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        QString err;
        const QSqlDatabase c = db.database();
        // The chain stops at the first seeder that fails, so err holds the text of that one.
        ASSERT_TRUE(seedNavigationPermissions(c, &err) && seedBuiltinRoles(c, &err) && seedAccountPolicies(c, &err) &&
                    seedAuditAlertPolicies(c, &err) && seedModuleCapabilities(c, &err))
            << err.toStdString();
    }
    DbInspector in(config.dbPath);
    // Catalogue rows do not depend on tenants, while account_policy, audit_alert_policy and
    // tenant_module_capability hold rows per active tenant. With one tenant that gives 1, 2 and 5.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM permission")), 33);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM role")), 3);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM role_permission")), 1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_cursor")), 1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM account_policy")), 1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_policy")), 2);
    EXPECT_EQ(in.column(QStringLiteral("SELECT module_key FROM tenant_module_capability ORDER BY module_key")),
              (QStringList{"antivirus", "archive", "blockchain_log", "quantum_crypto", "watermark_preview"}));
}

TEST_F(SeedTest, EditedCatalogueTextIsRestoredKeepingCreationTime)
{
    {
        DbInspector in(config.dbPath);
        // Three columns are changed, but they are not treated alike: name and category belong to
        // the catalogue, and created_at belongs to the row.
        ASSERT_TRUE(in.exec(QStringLiteral("UPDATE permission SET name = 'edited', category = 'x', created_at = 7 "
                                           "WHERE permission_key = 'audit:read'"))
                        .isEmpty());
    }
    ASSERT_EQ(runtimeState(), QString());
    DbInspector in(config.dbPath);
    // 'edited' and 'x' are replaced by the catalogue's text, while the 7 survives. A seeder that
    // deleted and inserted the row again would lose the 7.
    EXPECT_EQ(in.column(QStringLiteral("SELECT name || '|' || category || '|' || created_at FROM permission "
                                       "WHERE permission_key = 'audit:read'")),
              QStringList{QString::fromUtf8("审计日志查看|audit|7")});
}

TEST_F(SeedTest, InactiveTenantGetsOnlyItsStoragePolicyUntilActivated)
{
    ASSERT_TRUE(insertTenant(QStringLiteral("corp-off"), 1).isEmpty());
    // Four counts in one text: account policy, alert policies, modules, storage policy. "0/0/0/1"
    // therefore means that just the storage policy exists.
    const QString perTenant = QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM account_policy WHERE corp_id = 'corp-off') || '/' || "
        "(SELECT COUNT(*) FROM audit_alert_policy WHERE corp_id = 'corp-off') || '/' || "
        "(SELECT COUNT(*) FROM tenant_module_capability WHERE corp_id = 'corp-off') || '/' || "
        "(SELECT COUNT(*) FROM tenant_storage_policy WHERE corp_id = 'corp-off')");
    // No seeder has run since the insert, so the storage policy comes from a trigger, and that
    // trigger does not ask for an active tenant.
    EXPECT_EQ(DbInspector(config.dbPath).scalar(perTenant).toString(), QStringLiteral("0/0/0/1"));

    ASSERT_TRUE(DbInspector(config.dbPath)
                    .exec(QStringLiteral("UPDATE tenant_corp SET status = 0 WHERE corp_id = 'corp-off'"))
                    .isEmpty());
    {
        VyrnDb db(config);
        QString err;
        // Goes through the schema check and then the runtime state on one handle; && keeps the
        // second from running on a schema the first refused.
        ASSERT_TRUE(db.checkSchemaCurrent(&err) && db.ensureRuntimeState(&err)) << err.toStdString();
    }
    // Activation brings one account policy, two alert policies and five modules, and the storage
    // policy is still a single row. The test does not tell whether a trigger or the runtime state
    // added them.
    EXPECT_EQ(DbInspector(config.dbPath).scalar(perTenant).toString(), QStringLiteral("1/2/5/1"));
}

TEST_F(SeedTest, AccountPolicyWithoutTenantIsBackFilledWhenItsCorpExists)
{
    // The tenant is inactive, so no account policy is made for corp-b by itself and the row
    // inserted below is its only one.
    ASSERT_TRUE(insertTenant(QStringLiteral("corp-b"), 1).isEmpty());
    {
        // Rows from before the tenant-scope triggers existed.
        DbInspector in(config.dbPath);
        // While this trigger exists, a policy that names a corp but has no tenant is refused, and
        // the rows below could not be inserted.
        ASSERT_TRUE(in.exec(QStringLiteral("DROP TRIGGER trg_account_policy_tenant_required_ins")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, updated_at) "
                                           "VALUES('corp-b', NULL, 1), ('corp-orphan', NULL, 1)"))
                        .isEmpty());
    }
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    QString err;
    // Calls the one seeder directly, so the back-fill cannot come from another part of the
    // start-up.
    ASSERT_TRUE(seedAccountPolicies(db.database(), &err)) << err.toStdString();
    DbInspector in(config.dbPath);
    // The comparison gives 1 for the right tenant, 0 for a wrong one and NULL when there is
    // nothing to compare with. corp-orphan has no tenant to join, so it shows 'null', and it must
    // not make the seeder fail.
    EXPECT_EQ(in.column(QStringLiteral("SELECT a.corp_id || ':' || IFNULL(a.tenant_id = t.id, 'null') FROM "
                                       "account_policy a LEFT JOIN tenant_corp t ON t.corp_id = a.corp_id "
                                       "ORDER BY a.corp_id")),
              (QStringList{"corp-b:1", "corp-orphan:null"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Bootstrap account

TEST_F(SeedTest, BootstrapSettingsDecideWhatIsCreated)
{
    // One row is one set of settings with its expected outcome. The last two fields are the
    // accounts present afterwards: multi mode with a corp makes one of each kind, single mode
    // makes just the tenant user.
    struct Case {
        const char* name;
        bool enabled;
        const char* mode;
        const char* corp;
        const char* user;
        const char* password;
        const char* error;       // empty: success
        int platformAccounts;
        int tenantUsers;
    } cases[] = {
        {"disabled writes nothing", false, "single", "", "", "", "", 0, 0},
        {"single without corp", true, "single", "", "admin", "pw-1", "bad_bootstrap_config", 0, 0},
        {"missing password", true, "single", "corp-a", "admin", "", "bad_bootstrap_config", 0, 0},
        {"missing user name", true, "multi", "corp-a", "", "pw-1", "bad_bootstrap_config", 0, 0},
        {"mode must be exactly multi", true, "Multi", "", "admin", "pw-1", "bad_bootstrap_config", 0, 0},
        {"multi without corp", true, "multi", "", "root", "pw-1", "", 1, 0},
        {"multi with corp", true, "multi", "corp-a", "admin", "pw-1", "", 1, 1},
        {"single with corp", true, "single", "corp-a", "admin", "pw-1", "", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Accounts left by one case would change the outcome of the next. Storage policies
            // belong to users through user_id, so they go before the users. Tenants are not
            // removed.
            DbInspector in(config.dbPath);
            in.exec(QStringLiteral("DELETE FROM account_storage_policy"));
            in.exec(QStringLiteral("DELETE FROM app_user"));
            in.exec(QStringLiteral("DELETE FROM platform_account"));
        }
        config.bootstrap.enabled = c.enabled;
        config.tenant.mode = QString::fromLatin1(c.mode);
        config.bootstrap.corpId = QString::fromLatin1(c.corp);
        config.bootstrap.username = QString::fromLatin1(c.user);
        config.bootstrap.password = QString::fromLatin1(c.password);
        // Made after the settings are in place, so the case does not depend on whether the handle
        // copies the configuration.
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        QString err;
        // The expected result is derived from the error column: an empty text means success. That
        // includes the disabled case, which succeeds and creates nothing.
        EXPECT_EQ(db.seedBootstrap(&err), QByteArray(c.error).isEmpty());
        EXPECT_EQ(err, QString::fromLatin1(c.error));
        DbInspector in(config.dbPath);
        // Every condition must hold for the row to be counted, so an account made with another
        // algorithm, iteration count or role gives 0 where 1 is expected. For a blob, length()
        // counts bytes, so the salt must have 16.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM platform_account WHERE algo = 'pbkdf2_sha256' "
                                          "AND iterations = 310000 AND role = 'admin' AND length(salt) = 16")),
                  c.platformAccounts);
        // Counts active administrators, so a bootstrap user made with another role or status is
        // missed here and fails the case.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE role = 'admin' AND status = 0")),
                  c.tenantUsers);
    }
}

TEST_F(SeedTest, BootstrapFindsItsAdministratorOnTheSecondRun)
{
    enableBootstrap();
    ASSERT_EQ(runtimeState(), QString());
    // Hash, salt and update time as one text. Hashing the same password again with a new salt
    // would change it even though the account looks the same.
    const QString account = QStringLiteral("SELECT hex(password_hash) || hex(salt) || updated_at FROM app_user");
    const QString first = DbInspector(config.dbPath).scalar(account).toString();
    // The second run must recognise the administrator by its settings and accept it without
    // writing.
    ASSERT_EQ(runtimeState(), QString());
    DbInspector in(config.dbPath);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM app_user")), 1);
    EXPECT_EQ(in.scalar(account).toString(), first);
}

TEST_F(SeedTest, ExistingPlatformAdministratorIsLeftAsItIs)
{
    enableBootstrap();
    // Multi mode without a corp concerns the platform account alone, so no tenant user is
    // involved.
    config.tenant.mode = QStringLiteral("multi");
    config.bootstrap.corpId.clear();
    {
        DbInspector in(config.dbPath);
        // The values are too short to come from a real hash run, so an overwrite by the bootstrap
        // would be plain to see.
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO platform_account(username, password_hash, salt, iterations, "
                                           "created_at, updated_at) VALUES('admin', x'01', x'02', 3, 4, 4)"))
                        .isEmpty());
    }
    ASSERT_EQ(runtimeState(), QString());
    DbInspector in(config.dbPath);
    // "010234" is hash 01, salt 02, 3 iterations and updated_at 4, so neither the credentials nor
    // the time was touched.
    EXPECT_EQ(in.column(QStringLiteral("SELECT hex(password_hash) || hex(salt) || iterations || updated_at "
                                       "FROM platform_account")),
              QStringList{QStringLiteral("010234")});
}

// Any platform account, under any name and in any state, stops the configured one from being made (again).
TEST_F(SeedTest, PlatformAdministratorIsMadeOnlyWhileThereIsNone)
{
    enableBootstrap();
    config.tenant.mode = QStringLiteral("multi");
    config.bootstrap.corpId.clear();
    // The field after is the full list of user names expected in the table, not just the new ones.
    struct Case {
        const char* name;
        const char* existing;  // nullptr: none
        QStringList after;
    } cases[] = {
        {"none yet", nullptr, {QStringLiteral("admin")}},
        {"another name", "renamed", {QStringLiteral("renamed")}},
        {"a disabled one", "admin", {QStringLiteral("admin")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DbInspector in(config.dbPath);
            in.exec(QStringLiteral("DELETE FROM platform_account"));
            if (c.existing) {
                // Status 1 makes the existing account a disabled one in both cases that insert it,
                // under the other name as well as under 'admin'.
                ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO platform_account(username, password_hash, salt, "
                                                   "iterations, status, created_at, updated_at) "
                                                   "VALUES('%1', x'01', x'02', 3, 1, 4, 4)")
                                        .arg(QLatin1String(c.existing)))
                                .isEmpty());
            }
        }
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        QString err;
        // Finding an account already there is a success, not an error.
        EXPECT_TRUE(db.seedBootstrap(&err)) << err.toStdString();
        DbInspector in(config.dbPath);
        // For "renamed" the list must stay at that one name: adding the configured 'admin' beside
        // it would give two.
        EXPECT_EQ(in.column(QStringLiteral("SELECT username FROM platform_account ORDER BY id")), c.after);
        if (c.existing) {
            // In the 'admin' case the name list looks the same whether the row was kept or made
            // again. The hash 01 tells the two apart.
            EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM platform_account WHERE hex(password_hash)='01'")), 1)
                << "left as it was";
        }
    }
}

TEST_F(SeedTest, ExistingAccountsThatDoNotFitAreRefusedUnchanged)
{
    // Each case leaves one account in corp-a that the bootstrap must neither adopt nor repair:
    // another name, a plain user, a disabled user, and a good user in a disabled tenant.
    struct Case {
        const char* name;
        const char* setup;
        const char* error;
    } cases[] = {
        {"other users only",
         "INSERT INTO app_user(corp_id, tenant_id, username, role, created_at, updated_at) "
         "VALUES('corp-a', 1, 'someone', 'admin', 1, 1)",
         "bootstrap_target_admin_missing_with_existing_users"},
        {"configured user is a plain user",
         "INSERT INTO app_user(corp_id, tenant_id, username, role, created_at, updated_at) "
         "VALUES('corp-a', 1, 'admin', 'user', 1, 1)",
         "bootstrap_target_admin_invalid"},
        {"configured user is disabled",
         "INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
         "VALUES('corp-a', 1, 'admin', 'admin', 1, 1, 1)",
         "bootstrap_target_admin_invalid"},
        {"its tenant is disabled",
         "INSERT INTO app_user(corp_id, tenant_id, username, role, created_at, updated_at) "
         "VALUES('corp-a', 1, 'admin', 'admin', 1, 1); UPDATE tenant_corp SET status = 2",
         "bootstrap_target_admin_invalid"},
    };
    enableBootstrap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Tenants are rebuilt too, because the last case changes the tenant's status.
            // Dependent rows are deleted before the rows they refer to.
            DbInspector in(config.dbPath);
            in.exec(QStringLiteral("DELETE FROM account_storage_policy"));
            in.exec(QStringLiteral("DELETE FROM app_user"));
            in.exec(QStringLiteral("DELETE FROM tenant_storage_policy"));
            in.exec(QStringLiteral("DELETE FROM tenant_corp"));
            ASSERT_TRUE(insertTenant(QStringLiteral("corp-a"), 0).isEmpty());
            // The setup statements write tenant_id 1, while a tenant inserted again may get
            // another id. Without this the tenant-scope triggers could refuse the pair corp-a and
            // 1.
            in.exec(QStringLiteral("UPDATE tenant_corp SET id = 1"));
            // Qt's SQLite driver runs one statement per exec, and the last case holds two, an
            // insert and an update. Splitting is enough because no value in the setups contains a
            // semicolon.
            for (const QString& sql : QString::fromLatin1(c.setup).split(u';'))
                ASSERT_TRUE(in.exec(sql).isEmpty()) << sql.toStdString();
        }
        // One text for all users. For the disabled user it starts with "adminadmin11": name, role,
        // status 1 and updated_at 1. An added user, a changed role or a new password would alter
        // it.
        const QString rows = QStringLiteral("SELECT group_concat(username || role || status || updated_at || "
                                            "IFNULL(hex(password_hash), '-')) FROM app_user");
        const QString before = DbInspector(config.dbPath).scalar(rows).toString();
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        QString err;
        EXPECT_FALSE(db.seedBootstrap(&err));
        EXPECT_EQ(err, QString::fromLatin1(c.error));
        // A refusal must come without side effects: the plain user is not promoted, the disabled
        // one is not enabled and no administrator is added.
        EXPECT_EQ(DbInspector(config.dbPath).scalar(rows).toString(), before);
    }
}
