// The health check over the real probes of a node with default module settings: one row per checked module with
// one shared time, misconfigured modules recorded without a probe, redaction of the caller's name, the refusals
// that write nothing, a failed insert that keeps the earlier rows, and a reply that still shows the previous
// effective state.
#include "module_fixture.h"

#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace
{

// Compares what the service's health check replies with what module_health_record holds
// afterwards. check() makes the call, rows() counts the stored records and row() reads a module's
// newest one, so a test can tell a refusal from a partial write. The expected counts are absolute
// and therefore rely on the fixture's fresh database.
class ModuleHealthCheckTest : public ModuleTest
{
  protected:
    // Builds a new service from config_ and db_ for the call, so whatever a test changed
    // beforehand takes effect. err and status may be null; they are filled in only when given.
    QJsonObject check(const AuthUser& who, const QJsonObject& body, QString* err = nullptr, int* status = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject r = service().healthCheck(who, body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return r;
    }
    qint64 rows()
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM module_health_record")).toLongLong();
    }
    QVariantMap row(const QString& moduleKey)
    {
        QSqlQuery q(db_);
        // The result map is keyed by column position as text: "0" corp_id, "1" tenant_id, "2"
        // provider_key, "3" health_status, "4" reason_code, "5" message, "6" details_json, "7"
        // checked_at, "8" created_at. Reordering the columns shifts what the tests read.
        q.prepare(QStringLiteral("SELECT corp_id, tenant_id, provider_key, health_status, reason_code, message, "
                                 "details_json, checked_at, created_at FROM module_health_record WHERE module_key=? "
                                 "ORDER BY id DESC LIMIT 1"));
        q.addBindValue(moduleKey);
        QVariantMap out;
        // A failed query or a module without a record leaves the map empty; a lookup then gives an
        // invalid QVariant, which reads as an empty string or 0.
        if (q.exec() && q.next())
            for (int i = 0; i < 9; ++i)
                out.insert(QString::number(i), q.value(i));
        return out;
    }
};

TEST_F(ModuleHealthCheckTest, AnEmptyBodyChecksAllFiveWithOneTime)
{
    int status = 0;
    const QJsonObject reply = check(tenantAdmin(), {}, nullptr, &status);
    ASSERT_EQ(status, 200);
    const QJsonArray modules = reply.value("modules").toArray();
    // The loop below reads positions 0 to 4, so the size has to hold before it starts.
    ASSERT_EQ(modules.size(), 5);
    const QStringList order{"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"};
    const qint64 checkedAt = reply.value("checkedAt").toInteger();
    for (int i = 0; i < 5; ++i) {
        const QJsonObject m = modules.at(i).toObject();
        EXPECT_EQ(m.value("moduleKey").toString(), order.at(i));
        EXPECT_EQ(m.value("healthCheckedAt").toInteger(), checkedAt);
        EXPECT_EQ(m.value("healthMessage").toString(), m.value("reasonText").toString());
        EXPECT_FALSE(m.contains("details")) << "details are stored, never returned";
    }
    EXPECT_EQ(rows(), 5);
    // Binding checkedAt ties the table to the reply: the count is 1 when a row has both of its
    // times equal to that value and 0 when none has.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(DISTINCT checked_at) FROM module_health_record WHERE "
                                   "checked_at=created_at AND checked_at=?"),
                    {checkedAt})
                  .toInt(),
              1);
    // Crypto is off on this node: recorded as misconfigured, no probe, details only the caller.
    const QVariantMap crypto = row("quantum_crypto");
    EXPECT_EQ(crypto["3"].toString(), QStringLiteral("misconfigured"));
    EXPECT_EQ(crypto["4"].toString(), QStringLiteral("external_integration_not_connected"));
    EXPECT_EQ(crypto["6"].toString(), QStringLiteral("{\"checkedBy\":\"admin\"}"));
    EXPECT_EQ(crypto["0"].toString(), QStringLiteral("corp-mod"));
    EXPECT_EQ(crypto["1"].toLongLong(), tenantId);
    const QVariantMap archive = row("archive");
    EXPECT_EQ(archive["3"].toString(), QStringLiteral("misconfigured"));
    EXPECT_EQ(archive["4"].toString(), QStringLiteral("module_config_missing"));
    // Probed: the default scanner socket does not exist here; the ledger table does.
    const QVariantMap antivirus = row("antivirus");
    EXPECT_EQ(antivirus["4"].toString(), QStringLiteral("clamav_socket_unavailable"));
    // Parsed before comparing, so the order of the three keys in the stored text does not matter.
    EXPECT_EQ(QJsonDocument::fromJson(antivirus["6"].toString().toUtf8()).object(),
              (QJsonObject{{"socketConfigured", true}, {"provider", "clamav"}, {"checkedBy", "admin"}}));
    EXPECT_EQ(row("blockchain_log")["3"].toString(), QStringLiteral("healthy"));
    // Position 2 is blockchain_log in the order above. The test asks that reply and record agree
    // on the provider, whatever its name.
    EXPECT_EQ(modules.at(2).toObject().value("providerKey").toString(), row("blockchain_log")["2"].toString());
}

TEST_F(ModuleHealthCheckTest, OneModuleByKeyAndUnknownKeys)
{
    // Spaces around the key are tolerated, while its letter case counts: "Archive" is refused
    // below.
    const QJsonObject one = check(tenantAdmin(), {{"moduleKey", " blockchain_log "}});
    ASSERT_EQ(one.value("modules").toArray().size(), 1);
    EXPECT_EQ(rows(), 1);
    for (const char* key : {"Archive", "virus"}) {
        QString err;
        int status = 0;
        EXPECT_TRUE(check(tenantAdmin(), {{"moduleKey", key}}, &err, &status).isEmpty());
        EXPECT_EQ(status, 400);
        EXPECT_EQ(err, QStringLiteral("unknown_module"));
    }
    QString err;
    int status = 0;
    EXPECT_TRUE(check(ordinaryUser(), {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    // The one row left is from the successful blockchain_log check at the start.
    EXPECT_EQ(rows(), 1) << "refusals write nothing";
}

TEST_F(ModuleHealthCheckTest, ACallerNamedWithASensitiveWordIsStoredRedacted)
{
    AuthUser secretary = tenantAdmin();
    // The name contains "secret" inside a longer word. The stored checkedBy is the whole
    // placeholder, not a partly masked name.
    secretary.username = QStringLiteral("secretary");
    check(secretary, {{"moduleKey", "archive"}});
    EXPECT_EQ(QJsonDocument::fromJson(row("archive")["6"].toString().toUtf8()).object(),
              (QJsonObject{{"checkedBy", QString::fromUtf8(kModuleRedactedText)}}));
}

TEST_F(ModuleHealthCheckTest, AFailedInsertKeepsTheEarlierRowsAndStops)
{
    // ABORT undoes just the failing INSERT, so the rows written before it can stay. blockchain_log
    // is third in the checking order, which leaves two modules before it and two after.
    ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER refuse_ledger BEFORE INSERT ON module_health_record WHEN "
                                  "NEW.module_key='blockchain_log' BEGIN SELECT RAISE(ABORT, 'no room'); END")),
              QString());
    QString err;
    int status = 0;
    EXPECT_TRUE(check(tenantAdmin(), {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_health_record_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no room")));
    // Two names in id order show both halves: the earlier rows survived, and archive and
    // watermark_preview were not recorded after the failure.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(module_key) FROM (SELECT module_key FROM "
                                   "module_health_record ORDER BY id)"))
                  .toString(),
              QStringLiteral("antivirus,quantum_crypto"));
}

TEST_F(ModuleHealthCheckTest, TheReplyShowsTheEffectiveStateOfThePreviousRecord)
{
    const QJsonObject before = service().moduleStatus(tenantId, QStringLiteral("blockchain_log"));
    // With its table renamed away the ledger probe fails, although the module's settings are
    // unchanged.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE task_security_processing RENAME TO task_security_processing_away")),
              QString());
    const QJsonObject first =
        check(tenantAdmin(), {{"moduleKey", "blockchain_log"}}).value("modules").toArray().at(0).toObject();
    EXPECT_EQ(first.value("healthStatus").toString(), QStringLiteral("unavailable"));
    // healthStatus is already the new result, while effectiveState still equals the one read
    // before any check was recorded.
    EXPECT_EQ(first.value("effectiveState").toString(), before.value("effectiveState").toString());
    const QJsonObject second =
        check(tenantAdmin(), {{"moduleKey", "blockchain_log"}}).value("modules").toArray().at(0).toObject();
    // Both records now say unavailable, so the state computed from the first equals the one
    // moduleStatus gives after the second.
    EXPECT_EQ(second.value("effectiveState").toString(),
              service().moduleStatus(tenantId, QStringLiteral("blockchain_log")).value("effectiveState").toString());
    EXPECT_NE(second.value("effectiveState").toString(), before.value("effectiveState").toString())
        << "the second check sees the first one's failure";
}

}  // namespace
