// Requests with nodes and user steps written straight into the tables, and one call of the action engine with its
// outcome, for the tests of decisions, dynamic actions and decision effects.
#pragma once

#include "approval_view_fixture.h"

#include <QStringList>
#include <vector>

namespace zulvas_test
{

// Seeds approval requests directly through SQL helpers and sends single actions through the
// approval service. A test builds its request with flow, calls act as one of the seeded users, and
// reads the effect back from the tables as short strings that compare in one line. ActionOutcome
// holds what one call produced: it counts as ok when there is no error text and the detail object
// is not empty, and its status stays 200 unless the service writes another.
struct ActionOutcome {
    QJsonObject detail;
    QString err;
    int status = 200;
    bool ok() const
    {
        return err.isEmpty() && !detail.isEmpty();
    }
};

class ApprovalActionTest : public ApprovalViewTest
{
  protected:
    // The base set-up comes first, since the users are added to what it prepares.
    void SetUp() override
    {
        ApprovalViewTest::SetUp();
        requester = person(QStringLiteral("req"), QStringLiteral("Requester"));
        amy = person(QStringLiteral("amy"), QStringLiteral("Amy"), true);
        bob = person(QStringLiteral("bob"), QStringLiteral("Bob"), true);
        cat = person(QStringLiteral("cat"), QStringLiteral("Cat"), true);
        boss = person(QStringLiteral("boss"), QStringLiteral("Boss"), false, 0, QStringLiteral("admin"));
        assertSeeded();
    }

  public:
    // A pending request whose nodes are at 1000, 2000, ...: the first "pending" with "pending" steps, the others
    // "waiting" with "waiting" steps, one user step per approver id. Returns the node ids.
    std::vector<qint64> flow(const QString& id, const std::vector<std::vector<qint64>>& nodes,
                             const QString& type = QStringLiteral("demo.request"),
                             const QString& targetType = QStringLiteral("demo"),
                             const QVariant& targetId = QStringLiteral("T1"),
                             const QJsonObject& payload = QJsonObject())
    {
        request(id, requester, type, QStringLiteral("pending"), payload, 100, targetType, targetId);
        std::vector<qint64> out;
        for (size_t i = 0; i < nodes.size(); ++i) {
            // For {{amy, bob}, {cat}} this gives node 1000 pending with participants 1 and 2, and
            // node 2000 waiting with participant 1. The participant count starts again in each
            // node, and an empty inner list makes a node without steps.
            const int order = int(i + 1) * 1000;
            const QString status = i == 0 ? QStringLiteral("pending") : QStringLiteral("waiting");
            const qint64 n = node(id, order, status);
            out.push_back(n);
            int participant = 0;
            for (const qint64 user : nodes[i]) {
                const QString name =
                    seed.exec(QStringLiteral("SELECT username FROM app_user WHERE id=?"), {user}).toString();
                step(id, n, QStringLiteral("user"), name, user, status, 0, order, ++participant);
            }
        }
        return out;
    }
    ActionOutcome act(qint64 userId, const QJsonObject& body, const QString& role = QStringLiteral("user"))
    {
        ActionOutcome o;
        AuthUser u = caller(userId, role);
        // The name is read from the table, so the caller's id and name belong to the same user.
        u.username = seed.exec(QStringLiteral("SELECT username FROM app_user WHERE id=?"), {userId}).toString();
        VyrnApprovalService s = service();
        o.detail = s.approvalRouteAction(u, body, &o.err, &o.status);
        return o;
    }
    // Lets a test write the body as JSON text; a string literal picks this overload.
    ActionOutcome act(qint64 userId, const char* body, const QString& role = QStringLiteral("user"))
    {
        return act(userId, jsonObject(body), role);
    }
    QString value(const QString& sql, const QVariantList& values = {})
    {
        return seed.exec(sql, values).toString();
    }
    QString requestState(const QString& id)
    {
        return value(
            QStringLiteral("SELECT status || ':' || workflow_version FROM approval_request WHERE request_id=?"), {id});
    }
    // "status" of each row of the query, joined with ",".
    QString column(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        // A failed query returns its error as the result, so the comparison in the test fails and
        // shows the cause.
        if (!q.exec())
            return QStringLiteral("query failed: ") + q.lastError().text();
        QStringList out;
        while (q.next())
            out.append(q.value(0).toString());
        return out.join(QLatin1Char(','));
    }
    // Has the form "bob=pending,cat=waiting". The id comes last in the order to keep the result
    // stable when level and participant are equal.
    QString stepStates(const QString& id)
    {
        return column(QStringLiteral("SELECT actor_ref || '=' || status FROM approval_step WHERE request_id=? "
                                     "ORDER BY level, participant_order, id"),
                      {id});
    }
    // A fresh flow with two nodes reads "1000=pending,2000=waiting".
    QString nodeStates(const QString& id)
    {
        return column(QStringLiteral("SELECT node_order || '=' || status FROM approval_node WHERE request_id=? "
                                     "ORDER BY node_order"),
                      {id});
    }
    // Meant for comparing before and after an action: an equal sum means no rows were added. The
    // audit part is not limited to the request and counts the approval events of all of them.
    qint64 writtenRows(const QString& id)
    {
        return seed.count(QStringLiteral("SELECT (SELECT COUNT(*) FROM approval_dynamic_action WHERE request_id=?)"
                                         " + (SELECT COUNT(*) FROM approval_event WHERE request_id=?)"
                                         " + (SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'approval.%')"),
                          {id, id});
    }
    // The highest id is the latest action.
    QJsonObject lastTargets(const QString& id)
    {
        return jsonObjectFrom(
            value(QStringLiteral(
                      "SELECT target_json FROM approval_dynamic_action WHERE request_id=? ORDER BY id DESC LIMIT 1"),
                  {id}));
    }
    // Text that is empty, broken or not an object gives an empty object, so a missing row and a
    // stored {} look the same here.
    static QJsonObject jsonObjectFrom(const QString& text)
    {
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }

    qint64 requester = 0, amy = 0, bob = 0, cat = 0, boss = 0;
};

}  // namespace zulvas_test
