// Menu badges: for each of eight menus, how many things changed for the caller since he last cleared it ("normal")
// and how many wait for his attention whatever he cleared ("abnormal"), recomputed on every read from the tables
// of the task, draft, library, workspace, approval and alert areas; plus the caller's send tasks held for storage.
// The only rows written are the caller's cursors in user_notification_cursor.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class VyrnNotificationService {
public:
    // Keeps a reference to the request's configuration (it outlives the service) and shares the connection.
    VyrnNotificationService(const VyrnConfig& config, QSqlDatabase db);

    // Answer: counts (by menu key), rows (the eight menu rows in fixed order), total, storageBlocks (at most 100,
    // newest first-blocked first), storageBlockTotal. The body is not read.
    QJsonObject notificationCounts(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Body: menuKey, else menu. Moves that menu's cursor (time menus to now, "audit-alerts" to the tenant's alert
    // watermark) and answers the menu's row as it stands after the clear.
    QJsonObject clearNotificationMenu(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The menu keys in answer order.
    static const QStringList& menuKeys();

private:
    bool menuRow(const AuthUser& caller, const QString& menuKey, qint64 now, QJsonObject* row, QString* err);
    bool readCursor(const AuthUser& caller, const QString& menuKey, qint64 now, qint64* cursor, QString* err);
    bool alertWatermark(const AuthUser& caller, qint64* watermark, QString* err);

    const VyrnConfig& config;
    QSqlDatabase db;
};

// The SQL of one menu's counts (empty when the menu has no such count). Parameters: ?1 tenant id, ?2 user id,
// ?3 cursor, ?4 user name, ?5 node id, ?6 account role. The storage-block count and page take ?1 and ?2.
QString notificationNormalCountSql(const QString& menuKey);
QString notificationAbnormalCountSql(const QString& menuKey);
QString notificationStorageBlockCountSql();
QString notificationStorageBlockPageSql();
