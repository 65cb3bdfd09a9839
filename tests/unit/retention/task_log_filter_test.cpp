// The task-log filter: construction, its JSON form and the WHERE clause it binds, checked as text and by running the
// clause over a small task table.
#include "admin/vyrn_task_log_filter.h"
#include "db/vyrn_sql_forms.h"
#include "upload/vyrn_upload_hash.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

// Has the 64 digits of a SHA-256 in lower case, the form in which the filter binds a hash. The
// letters in it matter: they make toUpper() give a different text, so the case folding is really
// tested.
const QString kHex = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Builds the clause for tenant 42 and returns its values in placeholder order. Callers may pass
// the same where text again, because each build replaces it.
QVariantList bindsOf(const VyrnTaskLogFilter& filter, QString* where = nullptr)
{
    QVariantList binds;
    buildTaskLogWhere(42, filter, where, &binds);
    return binds;
}

}  // namespace

TEST(TaskLogFilter, DefaultAndImpossibleFilters)
{
    QString where;
    // The tenant condition is there even for an empty filter and takes the first bind, so all
    // other binds start at index 1.
    EXPECT_EQ(bindsOf(VyrnTaskLogFilter(), &where), QVariantList{qint64(42)});
    EXPECT_EQ(where, QStringLiteral("t.tenant_id=?"));

    // The arguments are keyword, hash, begin, end and job id. The hash is trimmed, and since xyz
    // is no readable hash the filter becomes impossible: it adds 1=0, which needs no bind, and so
    // selects nothing instead of dropping the condition.
    const VyrnTaskLogFilter bad(QString(), QStringLiteral(" xyz "), QString(), QString(), QString());
    EXPECT_TRUE(bad.impossible);
    EXPECT_EQ(bad.hash, QStringLiteral("xyz"));
    EXPECT_EQ(bindsOf(bad, &where), QVariantList{qint64(42)});
    EXPECT_EQ(where, QStringLiteral("t.tenant_id=? AND 1=0"));

    // Either output may be left out.
    buildTaskLogWhere(1, bad, nullptr, nullptr);
}

TEST(TaskLogFilter, HashesBindTheirLowerCaseHexForm)
{
    // Upper-case hex and base58 must lead to the same lower-case hex. It is bound twice, once for
    // the client's and once for the server's hash column.
    for (const QString& given : {kHex.toUpper(), base58FromSha256Hex(kHex)}) {
        const VyrnTaskLogFilter f(QString(), given, QString(), QString(), QString());
        EXPECT_FALSE(f.impossible) << given.toStdString();
        QString where;
        EXPECT_EQ(bindsOf(f, &where), (QVariantList{qint64(42), kHex, kHex})) << given.toStdString();
        EXPECT_TRUE(where.contains("LOWER(tf.sha256_client)=?")) << where.toStdString();
    }
}

TEST(TaskLogFilter, KeywordPatternAndItsHashAlternative)
{
    const VyrnTaskLogFilter f(QStringLiteral(" 50%_off "), QString(), QString(), QString(), QString());
    QString where;
    QVariantList binds = bindsOf(f, &where);
    // The tenant and eleven patterns, one for each searched text.
    ASSERT_EQ(binds.size(), 12);
    // The outer percent signs are wildcards, while those from the keyword are escaped: 50%_off
    // becomes %50\%\_off% after trimming.
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(binds[i].toString(), QStringLiteral("%50\\%\\_off%")) << i;
    // Each a LIKE that folds ASCII case on both engines, with '\' as its escape.
    EXPECT_EQ(where.count(QStringLiteral("{ilike(")), 11);
    EXPECT_EQ(where.count(QStringLiteral(", ?, '\\')}")), 11);

    const VyrnTaskLogFilter hexKeyword(kHex.toUpper(), QString(), QString(), QString(), QString());
    binds = bindsOf(hexKeyword, &where);
    // A keyword that reads as a hash keeps its eleven patterns and adds two hash binds, so 1 + 11
    // + 2 = 14, with the hashes at 12 and 13.
    ASSERT_EQ(binds.size(), 14);
    EXPECT_EQ(binds[12].toString(), kHex);
    EXPECT_EQ(binds[13].toString(), kHex);
    // Eleven joins of twelve alternatives, and the one inside the file-hash condition.
    EXPECT_EQ(where.count(QStringLiteral(" OR ")), 12);
}

TEST(TaskLogFilter, TimesAndTheirRange)
{
    EXPECT_EQ(parseTaskLogTime("2024-05-01 08:30"), parseTaskLogTime("2024-05-01T08:30:00"));
    // A time without a zone is local time. The expected value is built the same way, so the check
    // holds in whatever zone the test runs.
    EXPECT_EQ(parseTaskLogTime(" 2024-05-01 08:30 "),
              QDateTime(QDate(2024, 5, 1), QTime(8, 30)).toSecsSinceEpoch());
    EXPECT_EQ(parseTaskLogTime("2024-05-01"), QDateTime(QDate(2024, 5, 1), QTime(0, 0)).toSecsSinceEpoch());
    // The Z makes it UTC, and the half second is dropped.
    EXPECT_EQ(parseTaskLogTime("2024-05-01T08:30:00.5Z"),
              QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC).toSecsSinceEpoch());
    // Zero means no time, so an unreadable text puts no limit on the range.
    EXPECT_EQ(parseTaskLogTime("yesterday"), 0);
    EXPECT_EQ(parseTaskLogTime(""), 0);

    // A begin after the end is neither refused nor swapped. Both limits are bound as given, and no
    // row can meet them.
    const VyrnTaskLogFilter late(QString(), QString(), QStringLiteral("2024-05-02"), QStringLiteral("2024-05-01"),
                                 QString());
    EXPECT_FALSE(late.impossible);
    QString where;
    EXPECT_EQ(bindsOf(late, &where), (QVariantList{qint64(42), late.beginAt, late.endAt}));
    EXPECT_TRUE(where.endsWith("t.created_at>=? AND t.created_at<=?")) << where.toStdString();
}

TEST(TaskLogFilter, JsonFormAndRebuild)
{
    const VyrnTaskLogFilter open(QStringLiteral("k"), QString(), QString(), QString(), QStringLiteral(" J1 "));
    const QJsonObject json = taskLogFilterJson(open);
    EXPECT_EQ(json, (QJsonObject{{"kw", "k"}, {"hash", ""}, {"jobId", "J1"}, {"begin", ""}, {"end", ""},
                                 {"beginAt", "0"}, {"endAt", "0"}, {"impossible", false}}));

    // The stored absolute times and impossibility win over a re-parse.
    const VyrnTaskLogFilter rebuilt(QJsonObject{{"kw", " k "}, {"hash", kHex}, {"begin", "2024-05-01"},
                                                {"beginAt", "1700000000"}, {"endAt", 12.9}, {"impossible", true}});
    EXPECT_EQ(rebuilt.kw, QStringLiteral("k"));
    EXPECT_EQ(rebuilt.beginAt, 1700000000);
    EXPECT_EQ(rebuilt.endAt, 12);
    EXPECT_TRUE(rebuilt.impossible);
    QString where;
    bindsOf(rebuilt, &where);
    EXPECT_TRUE(where.contains("1=0"));
    EXPECT_FALSE(where.contains("sha256_client)=? OR")) << "an impossible filter adds no hash condition";

    // Without stored members the texts decide; non-string members count as empty.
    const VyrnTaskLogFilter parsed(QJsonObject{{"begin", "2024-05-01"}, {"kw", 5}});
    EXPECT_EQ(parsed.beginAt, parseTaskLogTime("2024-05-01"));
    EXPECT_TRUE(parsed.kw.isEmpty());
    // Cuts toward zero, so -3.7 gives -3 and not -4.
    EXPECT_EQ(taskLogJsonInt64(QJsonObject{{"v", -3.7}}, "v"), -3);
    EXPECT_EQ(taskLogJsonInt64(QJsonObject{{"v", "x"}}, "v"), 0);
    EXPECT_EQ(taskLogJsonInt64(QJsonObject{{"v", true}}, "v"), 0);
}

// The clause as the database runs it: the literal keyword, the hash of either side, the job and the range.
TEST(TaskLogFilter, ClauseSelectsTheRightTasks)
{
    // Connection names are global in Qt, so a fresh one avoids replacing another connection.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // Task 3 matches the keyword but belongs to tenant 7. Task 2 would match 50%_off if the
        // percent sign and underscore worked as wildcards, so it proves the escaping.
        for (const char* sql : {
                 "CREATE TABLE task(id INTEGER PRIMARY KEY, tenant_id INTEGER, task_id TEXT, display_no TEXT, "
                 "subject TEXT, src_user TEXT, dst_user TEXT, src_node TEXT, dst_node TEXT, dst_address TEXT, "
                 "created_at INTEGER)",
                 "CREATE TABLE task_file(id INTEGER PRIMARY KEY, task_pk INTEGER, name TEXT, sha256_client TEXT, "
                 "sha256_server TEXT)",
                 "CREATE TABLE audit_event(id INTEGER PRIMARY KEY, tenant_id INTEGER, task_id TEXT, event_type TEXT, "
                 "details_json TEXT)",
                 "INSERT INTO task VALUES(1, 42, 'T1', 'N1', '50%_off sale', 'alice', 'bob', NULL, 'nb', NULL, 100)",
                 "INSERT INTO task VALUES(2, 42, 'T2', 'N2', '50 percent off', 'alice', 'bob', 'na', NULL, NULL, 200)",
                 "INSERT INTO task VALUES(3, 7, 'T3', 'N3', '50%_off too', 'carol', 'dan', NULL, NULL, NULL, 300)",
                 "INSERT INTO task_file VALUES(1, 2, 'report.pdf', 'x', NULL)",
                 "INSERT INTO audit_event VALUES(1, 42, 'T2', 'object_storage.delivery_done', '{\"jobId\":\"J9\"}')",
             })
            ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << q.lastError().text().toStdString();
        // Only the server's hash is set, and in upper case, so a match needs that column and its
        // folding to lower case.
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task_file SET sha256_server='%1'").arg(kHex.toUpper())));

        // The clause still holds forms such as {ilike(...)}, so it goes through vyrnPrepare and
        // not straight to SQLite. Values are bound by position and must keep the order of the
        // list.
        const auto ids = [&db](const VyrnTaskLogFilter& f) {
            QString where;
            QVariantList binds;
            buildTaskLogWhere(42, f, &where, &binds);
            QSqlQuery s(db);
            EXPECT_TRUE(vyrnPrepare(s, QStringLiteral("SELECT t.id FROM task t WHERE ") + where + " ORDER BY t.id"))
                << s.lastError().text().toStdString();
            for (const QVariant& v : binds)
                s.addBindValue(v);
            EXPECT_TRUE(s.exec()) << s.lastError().text().toStdString();
            QList<int> out;
            while (s.next())
                out << s.value(0).toInt();
            return out;
        };
        const QString none;
        EXPECT_EQ(ids(VyrnTaskLogFilter()), (QList<int>{1, 2}));
        EXPECT_EQ(ids(VyrnTaskLogFilter("50%_off", none, none, none, none)), QList<int>{1});
        // A user and node are searched as one text. Task 1 also has alice but no source node, so
        // only task 2 matches.
        EXPECT_EQ(ids(VyrnTaskLogFilter("alice@na", none, none, none, none)), QList<int>{2});
        EXPECT_EQ(ids(VyrnTaskLogFilter("bob@nb", none, none, none, none)), QList<int>{1});
        EXPECT_EQ(ids(VyrnTaskLogFilter("REPORT", none, none, none, none)), QList<int>{2});
        EXPECT_EQ(ids(VyrnTaskLogFilter(kHex, none, none, none, none)), QList<int>{2});
        EXPECT_EQ(ids(VyrnTaskLogFilter(none, base58FromSha256Hex(kHex), none, none, none)), QList<int>{2});
        EXPECT_EQ(ids(VyrnTaskLogFilter(none, "xyz", none, none, none)), QList<int>{});
        // The job id is found through the audit event of T2, not in the task row.
        EXPECT_EQ(ids(VyrnTaskLogFilter(none, none, none, none, "J9")), QList<int>{2});
        VyrnTaskLogFilter range;
        range.beginAt = 150;
        EXPECT_EQ(ids(range), QList<int>{2});
        // The begin of 150 stays set, so the range 150 to 120 is empty.
        range.endAt = 120;
        EXPECT_EQ(ids(range), QList<int>{});
    }
    // Comes after the inner block because Qt wants the database handle and its queries gone before
    // a connection is removed.
    QSqlDatabase::removeDatabase(name);
}
