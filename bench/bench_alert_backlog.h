/*
 * Fills a fresh database with a repeatable audit history for benchmarks of the alert pass.
 * buildAlertBacklog inserts the tenant, then the users, whose row ids it collects, and finally the
 * events that refer to them. The same arguments give the same pattern of events, and users must be
 * at least 1.
 */
#pragma once
// The backlog the alert benchmarks drain: one tenant "corp-bench" with `users` users, and `events` audit events
// ending at `now`, every third a sign-in from one of the user's three networks, the others an operation on one of
// four targets with a fresh request identity.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <vector>

inline bool buildAlertBacklog(QSqlDatabase db, int users, int events, qint64 now, qint64* tenant)
{
    QSqlQuery corp(db);
    if (!corp.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES('corp-bench', 'b', 0, 1, 1)"))) {
        std::printf("tenant: %s\n", qPrintable(corp.lastError().text()));
        return false;
    }
    *tenant = corp.lastInsertId().toLongLong();
    if (!db.transaction())
        return false;
    std::vector<qint64> ids;
    QSqlQuery user(db);
    user.prepare(QStringLiteral("INSERT INTO app_user(tenant_id, corp_id, username, role, created_at, updated_at) "
                                "VALUES(?, 'corp-bench', ?, 'user', 1, 1)"));
    for (int i = 0; i < users; ++i) {
        user.addBindValue(*tenant);
        user.addBindValue(QStringLiteral("u%1").arg(i));
        if (!user.exec())
            return false;
        ids.push_back(user.lastInsertId().toLongLong());
    }
    QSqlQuery ev(db);
    ev.prepare(
        QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, user_id, "
                       "username, source_ip, action_key, target_fingerprint, request_identity, status, "
                       "created_at) VALUES(?, 'info', 'corp-bench', ?, 'bench', ?, ?, ?, ?, ?, ?, 'success', ?)"));
    const QVariant none(QMetaType::fromType<QString>());
    for (int i = 0; i < events; ++i) {
        // Scatters neighbouring events over the users: with 500 users, events 0, 1 and 2 go to
        // users 0, 419 and 338. The product stays within int for i up to 271181.
        const int u = (i * 7919) % users;
        const bool login = i % 3 == 0;
        ev.addBindValue(login ? QStringLiteral("login.session_issued") : QStringLiteral("user.operation"));
        ev.addBindValue(*tenant);
        ev.addBindValue(ids[u]);
        ev.addBindValue(QStringLiteral("u%1").arg(u));
        // Event 3 belongs to user 257 and gets 10.57.0.9. Events that are not sign-ins store NULL
        // here, while sign-ins leave the next three columns NULL.
        ev.addBindValue(login ? QVariant(QStringLiteral("10.%1.%2.9").arg(u % 200).arg((i / 7) % 3)) : none);
        ev.addBindValue(login ? none : QVariant(QStringLiteral("file.read")));
        ev.addBindValue(login ? none : QVariant(QStringLiteral("t%1").arg(i % 4)));
        ev.addBindValue(login ? none : QVariant(QStringLiteral("req-%1").arg(i)));
        // Times rise by one per event, from now - events to now - 1.
        ev.addBindValue(now - events + i);
        if (!ev.exec()) {
            std::printf("event: %s\n", qPrintable(ev.lastError().text()));
            return false;
        }
    }
    return db.commit();
}
