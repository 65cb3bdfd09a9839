// Fixture of the draft and menu-notification tests: a fresh project-schema database (node "node-a", tenant "C1")
// with the users alice and bob, and builders that write the rows the menus count in the shapes their owning
// areas write them.
#pragma once

#include "support/org_support.h"

#include "workspace/vyrn_notification.h"
#include "workspace/vyrn_remote_draft.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

namespace zulvas_test {

// Parses a JSON literal written in a test. No parse error is reported: malformed text, or text
// whose root is an array, gives an empty object, so a typo in a literal looks like an empty body.
inline QJsonObject jsonObject(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The array counterpart of jsonObject; malformed text or an object at the root gives an empty
// array.
inline QJsonArray jsonArray(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

// Gives a fixed order, so a test can compare the exact key set with a literal list.
inline QStringList sortedKeys(const QJsonObject& o)
{
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

// Bundles the returned body with the two out-parameters of a service call. A status of 0 means the
// service wrote none.
struct Answer {
    QJsonObject body;
    QString err;
    int status = 0;
};

class WorkspaceDbTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        // The tenant comes first because both users, and later caller(), take its id.
        tenant = seed.tenant(QStringLiteral("C1"));
        aliceId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("alice"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        // One check after the three inserts covers them all; a failure here keeps the test body
        // from running.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        alice = caller(aliceId, QStringLiteral("alice"));
        bob = caller(bobId, QStringLiteral("bob"));
    }

    // Builds the identity in memory only and writes no row, so a test can pass an id or role the
    // database does not hold. It reads tenant, which SetUp must have filled.
    AuthUser caller(qint64 id, const QString& name, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.username = name;
        u.role = role;
        return u;
    }

    Answer drafts(RemoteDraftCall op, const AuthUser& who, const QJsonObject& body)
    {
        // A new service for each call, so nothing kept in the service object carries over from one
        // call to the next.
        VyrnRemoteDraftService service(config, db());
        Answer a;
        a.body = (service.*op)(who, body, &a.err, &a.status);
        return a;
    }

    using NotificationCall = QJsonObject (VyrnNotificationService::*)(const AuthUser&, const QJsonObject&, QString*,
                                                                     int*);
    Answer notifications(NotificationCall op, const AuthUser& who, const QJsonObject& body = {})
    {
        VyrnNotificationService service(config, db());
        Answer a;
        a.body = (service.*op)(who, body, &a.err, &a.status);
        return a;
    }

    // One row of named columns; its id. A failed insert fails the test.
    qint64 row(const QString& table, const QVariantMap& fields)
    {
        QStringList names;
        QStringList marks;
        QVariantList values;
        // Names, marks and values grow in one pass, so the n-th mark binds the n-th column. The
        // map iterates in key order: size=10 and name="a.bin" become (name,size) VALUES(?,?).
        // Table and column names go into the SQL as plain text; only the values are bound.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            names << it.key();
            marks << QStringLiteral("?");
            values << it.value();
        }
        QString err;
        const QVariant id = orgExec(db(),
                                    QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                                        .arg(table, names.join(QLatin1Char(',')), marks.join(QLatin1Char(','))),
                                    values, &err);
        // EXPECT rather than ASSERT, since ASSERT needs a void function. The test is marked failed
        // but runs on with the returned id.
        EXPECT_TRUE(err.isEmpty()) << table.toStdString() << ": " << err.toStdString();
        return id.toLongLong();
    }

    // A NULL or non-numeric result converts to 0, so it cannot be told apart from a real 0.
    qint64 scalar(const QString& sql, const QVariantList& values = {})
    {
        QString err;
        const QVariant v = orgExec(db(), sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return v.toLongLong();
    }

    void exec(const QString& sql, const QVariantList& values = {})
    {
        QString err;
        orgExec(db(), sql, values, &err);
        // ASSERT leaves only this helper; the calling test continues after the failure.
        ASSERT_TRUE(err.isEmpty()) << sql.toStdString() << ": " << err.toStdString();
    }

    // A null that still carries the QString type, unlike a default-constructed QVariant, which has
    // no type.
    static QVariant null() { return QVariant(QMetaType::fromType<QString>()); }

    // A task of the tenant created by `creator`; `fields` overrides columns.
    qint64 task(qint64 creator, const QVariantMap& fields = {})
    {
        QVariantMap f{{"task_id", QStringLiteral("T%1").arg(++seq)}, {"local_node", "node-a"},
                      {"src_node", "node-a"}, {"corp_id", "C1"}, {"tenant_id", tenant},
                      {"creator_user_id", creator}, {"dst_type", "user"}, {"status", "W"},
                      {"created_at", 100}, {"updated_at", 100}};
        // Overrides go in after the defaults: insert() replaces the value of an existing key, so
        // no column is named twice, and a new key adds a column.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        // The result is the row id that taskFile() and recipient() take as taskPk, not the "T1"
        // style task_id.
        return row(QStringLiteral("task"), f);
    }
    qint64 taskFile(qint64 taskPk, const QVariantMap& fields = {})
    {
        // The defaults describe a finished file of 10 bytes in one chunk of 10. Overrides do not
        // recompute related columns: passing size 25 alone leaves chunk_cnt at 1.
        QVariantMap f{{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq)}, {"name", "a.bin"},
                      {"size", 10}, {"chunk_size", 10}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1},
                      {"chunk_bitmap", QByteArray(1, '\x01')}, {"stage", "F"}, {"status", "F"},
                      {"created_at", 100}, {"updated_at", 100}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return row(QStringLiteral("task_file"), f);
    }
    void recipient(qint64 taskPk, const QString& username, const QString& node = QStringLiteral("node-a"))
    {
        // The recipient row stores the task's text id beside its key, so the task must be inserted
        // first.
        const QString taskId = orgExec(db(), QStringLiteral("SELECT task_id FROM task WHERE id=?"), {taskPk}).toString();
        row(QStringLiteral("task_recipient"), {{"task_pk", taskPk}, {"corp_id", "C1"}, {"tenant_id", tenant},
                                               {"task_id", taskId}, {"username", username}, {"dst_node", node},
                                               {"created_at", 100}});
    }
    void cursor(qint64 userId, const QString& menu, qint64 clearedAt)
    {
        // REPLACE lets a test move a cursor by calling again, as far as the table's unique key
        // matches the earlier row.
        exec(QStringLiteral("INSERT OR REPLACE INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, "
                            "cleared_at, created_at, updated_at) VALUES('C1',?,?,?,?,1,1)"),
             {tenant, userId, menu, clearedAt});
    }

    qint64 tenant = 0;
    qint64 aliceId = 0;
    qint64 bobId = 0;
    AuthUser alice;
    AuthUser bob;
    // Shared by task() and taskFile() and raised before use: a task then its file get T1 and F2.
    // GoogleTest builds a new fixture for each test, so numbering restarts.
    int seq = 0;
};

}  // namespace zulvas_test
