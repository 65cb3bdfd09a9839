// Tenant scope enforced by the database: every covered table of the real schema refuses a row whose tenant keys
// are missing or disagree, and the identity tables refuse a row without a tenant at all.
#include "db_test_util.h"

#include "db/vyrn_db_schema.h"

namespace {

// Starts from the real schema with two active tenants under fixed ids, 1 for corp-a and 2 for
// corp-b. The pair corp-a with 2 then names an existing tenant that belongs to another corp.
class TriggerTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        ASSERT_TRUE(initDb());
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                           "VALUES(1, 'corp-a', 'a', 0, 1, 1), (2, 'corp-b', 'b', 0, 1, 1)"))
                        .isEmpty());
    }
};

// Looks for the message inside the text, because the driver puts words of its own around what a
// trigger raises.
bool mentions(const QString& error, const char* message)
{
    return error.contains(QString::fromLatin1(message));
}

} // namespace

TEST_F(TriggerTest, EveryCoveredTableRefusesMissingOrForeignTenant)
{
    DbInspector in(config.dbPath);
    // Pins the size of the list, so a table that drops out of it fails here and does not just go
    // unchecked. Adding a table means changing this number.
    ASSERT_EQ(tenantScopedTables().size(), 57);
    for (const QString& t : tenantScopedTables()) {
        SCOPED_TRACE(t.toStdString());
        // BEFORE triggers run ahead of the NOT NULL checks, so the other columns may stay unset.
        const QString missing = in.exec(QStringLiteral("INSERT INTO %1(corp_id, tenant_id) VALUES('corp-a', NULL)").arg(t));
        // Both keys are set, so the check for a missing tenant has nothing to refuse, and it is
        // the disagreement between them that must stop the row.
        const QString foreign = in.exec(QStringLiteral("INSERT INTO %1(corp_id, tenant_id) VALUES('corp-a', 2)").arg(t));
        EXPECT_TRUE(mentions(foreign, "tenant_id_corp_mismatch")) << foreign.toStdString();
        // app_user and auth_session also have an identity trigger that refuses a NULL tenant.
        // SQLite does not define which of several triggers on one event fires first, so either
        // message is right.
        if (t == u"app_user")
            EXPECT_TRUE(mentions(missing, "tenant_id_required") || mentions(missing, "tenant_user_identity_required"));
        else if (t == u"auth_session")
            EXPECT_TRUE(mentions(missing, "tenant_id_required") || mentions(missing, "tenant_session_identity_required"));
        else
            EXPECT_TRUE(mentions(missing, "tenant_id_required")) << missing.toStdString();
    }
}

TEST_F(TriggerTest, TaskRowsFollowTheirTenantKeys)
{
    DbInspector in(config.dbPath);
    // The corp and tenant go in as ready SQL, quotes included, so that a case can pass NULL or an
    // empty string as well as a value.
    const QString insert =
        QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('%1', %2, %3, 1, 1)");
    // An unknown tenant (99) gets the same error as a foreign one. With an empty or NULL corp the
    // keys are not checked at all, so even 99 is accepted there. The row 't-own' is used again
    // below.
    struct Case {
        const char* taskId;
        const char* corp;
        const char* tenant;
        const char* error;  // empty: accepted
    } cases[] = {
        {"t-null-tenant", "'corp-a'", "NULL", "tenant_id_required"},
        {"t-foreign", "'corp-a'", "2", "tenant_id_corp_mismatch"},
        {"t-unknown-tenant", "'corp-a'", "99", "tenant_id_corp_mismatch"},
        {"t-own", "'corp-a'", "1", ""},
        {"t-empty-corp", "''", "99", ""},
        {"t-null-corp", "NULL", "NULL", ""},
    };
    for (const Case& c : cases) {
        // This form of arg() fills all places in one go, so a value is not searched for further
        // place markers.
        const QString e = in.exec(insert.arg(QString::fromLatin1(c.taskId), QString::fromLatin1(c.corp),
                                              QString::fromLatin1(c.tenant)));
        if (QByteArray(c.error).isEmpty())
            EXPECT_TRUE(e.isEmpty()) << c.taskId << ": " << e.toStdString();
        else
            EXPECT_TRUE(mentions(e, c.error)) << c.taskId << ": " << e.toStdString();
    }

    // Moving a row to another tenant needs both keys to move together.
    EXPECT_TRUE(mentions(in.exec(QStringLiteral("UPDATE task SET tenant_id = 2 WHERE task_id = 't-own'")),
                         "tenant_id_corp_mismatch"));
    // The corp stays 'corp-a' here, so clearing the tenant alone is refused in the same way as
    // inserting such a row.
    EXPECT_TRUE(mentions(in.exec(QStringLiteral("UPDATE task SET tenant_id = NULL WHERE task_id = 't-own'")),
                         "tenant_id_required"));
    // Both keys change in one statement. Done in two steps, the first would leave corp-a with 2 or
    // corp-b with 1 and be refused.
    EXPECT_TRUE(
        in.exec(QStringLiteral("UPDATE task SET corp_id = 'corp-b', tenant_id = 2 WHERE task_id = 't-own'")).isEmpty());

    // An update that touches neither key never fires, even when the keys would fail today.
    ASSERT_TRUE(in.exec(QStringLiteral("UPDATE tenant_corp SET corp_id = 'corp-renamed' WHERE id = 2")).isEmpty());
    // The row holds 'corp-b' with tenant 2, which is now called 'corp-renamed', so the pair no
    // longer agrees. Changing the status must still work.
    EXPECT_TRUE(in.exec(QStringLiteral("UPDATE task SET status = 3 WHERE task_id = 't-own'")).isEmpty());
}

TEST_F(TriggerTest, IdentityTablesNeedATenant)
{
    DbInspector in(config.dbPath);
    // The general tenant check lets an empty corp through, as 't-empty-corp' shows for task. For
    // users the identity trigger has to close that gap.
    const QString user = in.exec(QStringLiteral(
        "INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) VALUES('', 1, 'u1', 1, 1)"));
    EXPECT_TRUE(mentions(user, "tenant_user_identity_required")) << user.toStdString();
    // A session needs both keys as well: tenant 1 is valid here, and the empty corp alone is
    // enough for the refusal.
    const QString session = in.exec(QStringLiteral(
        "INSERT INTO auth_session(corp_id, tenant_id, session_id, user_id, token_hash, created_at, last_seen_at, "
        "expires_at) VALUES('', 1, 's1', 1, x'00', 1, 1, 1)"));
    EXPECT_TRUE(mentions(session, "tenant_session_identity_required")) << session.toStdString();

    ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                       "VALUES('corp-a', 1, 'u2', 1, 1)"))
                    .isEmpty());
    // Emptying the corp later must fail just like inserting without one, or a valid user could
    // lose its tenant afterwards.
    EXPECT_TRUE(mentions(in.exec(QStringLiteral("UPDATE app_user SET corp_id = '' WHERE username = 'u2'")),
                         "tenant_user_identity_required"));
    // A tenant user gets its storage policy at once.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy a JOIN app_user u ON u.id = "
                                      "a.user_id WHERE u.username = 'u2' AND a.limit_bytes IS NULL AND a.revision = 1")),
              1);
}

TEST_F(TriggerTest, InstallingTheGuardAgainKeepsOneTriggerPerName)
{
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    QString err;
    // initDb() has already installed the guard once in SetUp, so this is the second pass over the
    // same database.
    ASSERT_TRUE(checkFreshSchema(&db, &err)) << err.toStdString();
    DbInspector in(config.dbPath);
    // The exact total catches a trigger that got lost as well as one that was added. It differs
    // from the 290 guard statements because that list also holds index statements.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")), 288);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(DISTINCT name) FROM sqlite_master WHERE type = 'trigger'")), 288);
}

// Needs no database: it checks the list of statements as text, with their order and their end
// points.
TEST(GuardStatements, FollowTheInstallationOrder)
{
    const QStringList s = freshSchemaGuardStatements();
    ASSERT_EQ(s.size(), 290);
    // In "CREATE TRIGGER IF NOT EXISTS name ..." the words count from 0, so the name is word 5.
    // This relies on single spaces and on the IF NOT EXISTS being there.
    auto name = [](const QString& stmt) { return stmt.section(u' ', 5, 5); };
    // The first four entries show the pattern for one table: required on insert, required on
    // update, match on insert, match on update.
    EXPECT_EQ(name(s[0]), QStringLiteral("trg_app_user_tenant_required_ins"));
    EXPECT_EQ(name(s[1]), QStringLiteral("trg_app_user_tenant_required_upd"));
    EXPECT_EQ(name(s[2]), QStringLiteral("trg_app_user_tenant_match_ins"));
    EXPECT_EQ(name(s[3]), QStringLiteral("trg_app_user_tenant_match_upd"));
    EXPECT_EQ(name(s[223]), QStringLiteral("trg_storage_inventory_entry_tenant_match_upd"));
    // Four statements for each of the 57 covered tables make 4 * 57 = 228, so 227 is the last of
    // them and the tenant seeds start at 228.
    EXPECT_EQ(name(s[227]), QStringLiteral("trg_account_provenance_tenant_match_upd"));
    EXPECT_EQ(name(s[228]), QStringLiteral("trg_tenant_account_policy_seed"));
    // The five modules take the places 229 to 233, the same number that a new tenant gets.
    EXPECT_EQ(name(s[229]), QStringLiteral("trg_tenant_module_capability_seed_antivirus"));
    EXPECT_EQ(name(s[233]), QStringLiteral("trg_tenant_module_capability_seed_watermark_preview"));
    EXPECT_EQ(name(s[235]), QStringLiteral("trg_tenant_audit_alert_repeated_operation_seed"));
    EXPECT_TRUE(s[236].startsWith(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_storage_wait ")));
    EXPECT_EQ(name(s[241]), QStringLiteral("trg_tenant_storage_policy_seed"));
    EXPECT_EQ(name(s[244]), QStringLiteral("trg_app_user_account_storage_policy_seed"));
    EXPECT_EQ(name(s[246]), QStringLiteral("trg_auth_session_tenant_identity_required_upd"));
    // From here on the test names the ends of longer runs, such as 247 and 252 or 253 and 270. A
    // new statement inside a run moves what follows, so the later numbers must be raised with it.
    EXPECT_EQ(name(s[247]), QStringLiteral("trg_app_user_auth_revision_ins"));
    EXPECT_EQ(name(s[252]), QStringLiteral("trg_account_policy_auth_revision_del"));
    EXPECT_EQ(name(s[253]), QStringLiteral("trg_access_policy_access_revision_ins"));
    EXPECT_EQ(name(s[270]), QStringLiteral("trg_app_user_access_revision_del"));
    EXPECT_EQ(name(s[271]), QStringLiteral("trg_content_reference_account_holding_ins"));
    EXPECT_EQ(name(s[289]), QStringLiteral("trg_account_content_holding_account_holding_del"));
    // The list is run again on databases that have these objects already, and a plain CREATE would
    // fail there.
    for (const QString& stmt : s)
        EXPECT_TRUE(stmt.contains(QStringLiteral("IF NOT EXISTS"))) << stmt.toStdString();
}

TEST_F(TriggerTest, NewActiveTenantGetsItsDefaultRowsFromTheSeedTriggers)
{
    // No seeder ran since the two tenants were inserted in SetUp.
    DbInspector in(config.dbPath);
    // One text for all default rows. The modules count only when disabled with an empty
    // configuration. The cooldowns are 86400 seconds, a day, and 600, ten minutes; the lookback of
    // 2592000 is 30 days; the quota of 1073741824 bytes is 1 GiB. A missing storage policy would
    // make the whole text NULL.
    EXPECT_EQ(in.scalar(QStringLiteral(
                            "SELECT (SELECT COUNT(*) FROM account_policy WHERE tenant_id = 2) || '/' || "
                            "(SELECT COUNT(*) FROM tenant_module_capability WHERE tenant_id = 2 AND enabled = 0 "
                            "AND config_json = '{}') || '/' || "
                            "(SELECT group_concat(rule_key || ':' || cooldown_seconds || ':' || lookback_seconds || ':' "
                            "|| threshold || ':' || window_seconds, ',') FROM audit_alert_policy WHERE tenant_id = 2) "
                            "|| '/' || (SELECT quota_bytes || ':' || incomplete_upload_days || ':' || "
                            "pending_approval_file_days || ':' || completed_file_days || ':' || "
                            "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id = 2)"))
                  .toString(),
              QStringLiteral("1/5/login_origin_changed:86400:2592000:5:60,repeated_operation:600:2592000:5:60/"
                             "1073741824:1:7:7:7"));
}

// A database made before a change of an account-holding trigger's text gets the current text from the guard pass
// (which the finishing pass of a migration runs); a database that has it already is left untouched.
TEST_F(TriggerTest, AnAccountHoldingTriggerWithOtherTextIsReplacedOnce)
{
    const QString name = QStringLiteral("trg_content_reference_account_holding_ins");
    DbInspector in(config.dbPath);
    // Takes the installed text from sqlite_master, so the expected value follows the code when the
    // trigger changes.
    const QString current =
        in.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = '%1'").arg(name)).toString();
    ASSERT_FALSE(current.isEmpty());
    // The IN list means the same as the chain of comparisons, so just the text differs. That is
    // enough: the guard has to compare wording, not behaviour.
    QString older = current;
    older.replace(QStringLiteral("(NEW.reference_type = 'approval' OR NEW.reference_type = 'library' OR "
                                 "NEW.reference_type = 'sender' OR NEW.reference_type = 'receiver')"),
                  QStringLiteral("NEW.reference_type IN ('approval','library','sender','receiver')"));
    // If the condition were no longer found, replace() would change nothing and the rest would
    // pass without testing a replacement.
    ASSERT_NE(older, current);
    ASSERT_TRUE(in.exec(QStringLiteral("DROP TRIGGER %1").arg(name)).isEmpty());
    ASSERT_TRUE(in.exec(older).isEmpty());

    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    QString err;
    // IF NOT EXISTS alone would keep the older trigger, since its name is taken. The pass must
    // notice the other text and drop the trigger before creating it again.
    ASSERT_TRUE(checkFreshSchema(&db, &err)) << err.toStdString();
    EXPECT_EQ(in.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = '%1'").arg(name)).toString(),
              current);
    // The total is unchanged, so the trigger was exchanged and no second one was added.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")), 288);

    // SQLite raises this counter when the schema changes. Dropping and creating the trigger again
    // with the same text would leave sqlite_master looking alike but would still move the counter.
    const qint64 schemaVersion = in.count(QStringLiteral("PRAGMA schema_version"));
    ASSERT_TRUE(checkFreshSchema(&db, &err)) << err.toStdString();
    EXPECT_EQ(in.count(QStringLiteral("PRAGMA schema_version")), schemaVersion);
}
