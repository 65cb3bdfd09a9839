// The alert event search: newest activity first, the rule filter, paging and its refusals.
#include "alert_fixture.h"

#include <QJsonArray>

// Writes alert events straight into audit_alert_event and checks the pages that eventsSearch
// builds from them. addAlert() sets id, tenant, rule and time by hand, so the expected order can
// be worked out without running an evaluation pass. search() asks as the tenant admin unless a
// caller is given, and ids() reduces a page to its alert ids, so order and selection are checked
// in one list comparison.
class AlertSearch : public AlertTest
{
  protected:
    // The alert id is ALT- followed by the row id, and the first activity lies 5 seconds before
    // the last. Text arguments left out are bound as typed nulls, so the columns hold NULL and not
    // an empty text.
    void addAlert(qint64 id, qint64 tenant, const QString& rule, qint64 lastSeen, const QVariant& username = QVariant(),
                  const QVariant& previous = QVariant(), const QVariant& source = QVariant(), int occurrences = 1)
    {
        run(QStringLiteral("INSERT INTO audit_alert_event(id, alert_id, corp_id, tenant_id, rule_key, username, "
                           "previous_source_network, source_network, occurrence_count, first_seen_at, last_seen_at, "
                           "cooldown_until, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 1, 1)"),
            {id, QStringLiteral("ALT-%1").arg(id), corpOf(tenant), tenant, rule,
             username.isValid() ? username : QVariant(QMetaType::fromType<QString>()),
             previous.isValid() ? previous : QVariant(QMetaType::fromType<QString>()),
             source.isValid() ? source : QVariant(QMetaType::fromType<QString>()), occurrences, lastSeen - 5,
             lastSeen});
    }
    QJsonObject search(const QJsonObject& body, QString* err, int* status, const AuthUser* caller = nullptr)
    {
        return service().eventsSearch(caller ? *caller : tenantAdmin(), body, err, status);
    }
    static QStringList ids(const QJsonObject& page)
    {
        QStringList out;
        for (const QJsonValue& row : page.value("rows").toArray())
            out << row.toObject().value("alertId").toString();
        return out;
    }
};

TEST_F(AlertSearch, NewestActivityFirstWithTiesNewestRowFirst)
{
    addAlert(1, tenant1, "login_origin_changed", 1000, "bob", "10.0.0.0/24", "10.9.9.0/24", 3);
    addAlert(2, tenant1, "repeated_operation", 3000);
    addAlert(3, tenant1, "repeated_operation", 2000);
    addAlert(4, tenant1, "login_origin_changed", 2000);
    // The newest of all, but of another tenant: it would head the page and raise the total to 5 if
    // the search crossed tenants.
    addAlert(5, tenant2, "repeated_operation", 9000);

    QString err;
    int status = 0;
    const QJsonObject page = search(QJsonObject(), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    // By last activity 3000, 2000, 2000, 1000; the tie at 2000 goes to the higher row id, so ALT-4
    // comes before ALT-3.
    EXPECT_EQ(ids(page), (QStringList{"ALT-2", "ALT-4", "ALT-3", "ALT-1"}));
    EXPECT_EQ(page.value("total"), QJsonValue(4));
    // An empty body gets the defaults: page 0 with 25 rows, so 4 events fill one page.
    EXPECT_EQ(page.value("pageIdx"), QJsonValue(0));
    EXPECT_EQ(page.value("pageRow"), QJsonValue(25));
    EXPECT_EQ(page.value("pageCnt"), QJsonValue(1));

    const QJsonArray rows = page.value("rows").toArray();
    const QJsonObject login = rows.at(3).toObject();
    // Compares every key at once. The columns that addAlert does not fill answer as empty text,
    // and firstSeenAt is 1000 - 5 = 995.
    EXPECT_EQ(login, (QJsonObject{{"alertId", "ALT-1"},
                                  {"ruleKey", "login_origin_changed"},
                                  {"title", "登录来源发生变化"},
                                  {"username", "bob"},
                                  {"actionKey", ""},
                                  {"targetFingerprint", ""},
                                  {"previousSourceNetwork", "10.0.0.0/24"},
                                  {"sourceNetwork", "10.9.9.0/24"},
                                  {"occurrenceCount", 3},
                                  {"firstSeenAt", alertLocalTime(995)},
                                  {"lastSeenAt", alertLocalTime(1000)}}));
    // ALT-2 was stored with NULL for its name and networks; the answer turns them into empty text,
    // not JSON null.
    const QJsonObject repeat = rows.at(0).toObject();
    EXPECT_EQ(repeat.value("title").toString(), "短时间重复操作");
    EXPECT_EQ(repeat.value("username"), QJsonValue(""));
    EXPECT_EQ(repeat.value("sourceNetwork"), QJsonValue(""));
}

TEST_F(AlertSearch, RuleFilterAndPaging)
{
    // Odd ids get the repeat rule and even ids the login rule; the time grows with the id, so
    // newest first means highest id first.
    for (int i = 1; i <= 7; ++i)
        addAlert(i, tenant1, i % 2 ? "repeated_operation" : "login_origin_changed", 100 * i);

    QString err;
    int status = 0;
    // The key is trimmed as in the policy update, and the total counts the 4 matching events, not
    // all 7.
    QJsonObject page = search(QJsonObject{{"ruleKey", " repeated_operation "}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(ids(page), (QStringList{"ALT-7", "ALT-5", "ALT-3", "ALT-1"}));
    EXPECT_EQ(page.value("total"), QJsonValue(4));

    // Pages count from 0: 7, 6, 5, then 4, 3, 2, then 1, which makes three pages.
    page = search(QJsonObject{{"pageIdx", 1}, {"pageRow", 3}}, &err, &status);
    EXPECT_EQ(ids(page), (QStringList{"ALT-4", "ALT-3", "ALT-2"}));
    EXPECT_EQ(page.value("pageCnt"), QJsonValue(3));

    // A page past the end is not an error; it has no rows but still gives the full total.
    page = search(QJsonObject{{"pageIdx", 9}, {"pageRow", 3}}, &err, &status);
    ASSERT_TRUE(err.isEmpty());
    EXPECT_TRUE(page.value("rows").toArray().isEmpty());
    EXPECT_EQ(page.value("total"), QJsonValue(7));

    // Numbers sent as text are ignored, so the defaults apply and all 7 events fit on the page.
    page = search(QJsonObject{{"pageIdx", "1"}, {"pageRow", "3"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty());
    EXPECT_EQ(page.value("pageIdx"), QJsonValue(0));
    EXPECT_EQ(page.value("pageRow"), QJsonValue(25));
    EXPECT_EQ(ids(page).size(), 7);

    // 200 is the largest page accepted. An empty rule key means no filter here, whereas the policy
    // update refuses it.
    page = search(QJsonObject{{"pageRow", 200}, {"ruleKey", ""}}, &err, &status);
    ASSERT_TRUE(err.isEmpty());
    EXPECT_EQ(ids(page).size(), 7);
}

TEST_F(AlertSearch, Refusals)
{
    const AuthUser platform = platformAdmin();
    const AuthUser plain = plainUser();
    // "login" is only the beginning of a real key, so the rule must match in full and in the same
    // case. The permission cases send an empty body, which the tenant admin may send, so only the
    // caller can be the reason.
    const struct {
        const char* name;
        QJsonObject body;
        const AuthUser* caller;
        int status;
        const char* code;
    } cases[] = {
        {"pageRow 0", {{"pageRow", 0}}, nullptr, 400, "bad_page"},
        {"pageRow 201", {{"pageRow", 201}}, nullptr, 400, "bad_page"},
        {"pageIdx -1", {{"pageIdx", -1}}, nullptr, 400, "bad_page"},
        {"unknown rule", {{"ruleKey", "login"}}, nullptr, 400, "bad_alert_rule"},
        {"rule in another case", {{"ruleKey", "Repeated_Operation"}}, nullptr, 400, "bad_alert_rule"},
        {"platform account", {}, &platform, 403, "permission_denied"},
        {"caller without the key", {}, &plain, 403, "permission_denied"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        EXPECT_TRUE(search(c.body, &err, &status, c.caller).isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.name;
    }
}
