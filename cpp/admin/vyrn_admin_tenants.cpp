// Tenants: creation with the storage quota, rename, disable and re-enable, soft delete, and the list. Writes
// `tenant_corp` and the quota of `tenant_storage_policy` (whose row the schema's insert trigger makes); reads both.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "audit/vyrn_audit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QSqlError>
#include <QStringList>
#include <QVariantList>

namespace {

// Reads the tenant's key from "corpId" and falls back to "id", the second name under which the
// answers below send the same value. {"id":"acme"} gives "acme", and when both are present
// "corpId" wins. With neither the result is empty, so each caller has to test for that before it
// uses the key in SQL.
QString tenantCorpIdOf(const QJsonObject& body)
{
    return jsonStringValue(body, QStringLiteral("corpId"), jsonStringValue(body, QStringLiteral("id"), QString()));
}

// A failed statement inside the plain transaction: the transaction goes back whole before the refusal.
QJsonObject rollBackAndFail(QSqlDatabase& db, QString* err, int* status, const QString& code, int httpStatus)
{
    // The result of the rollback is not looked at: the caller's code describes the failure that
    // matters. Callers build that code, with its error text, as an argument, so it is complete
    // before the rollback runs and cannot be replaced by the rollback's own state.
    db.rollback();
    return adminFail(err, status, code, httpStatus);
}

}  // namespace

// Creates the tenant in two writes under one transaction: the insert into tenant_corp, then the
// quota on the policy row that the insert trigger made. Either both are committed or neither is,
// so a tenant is not left behind with a quota other than the one asked for.
QJsonObject VyrnAdminService::tenantAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // The role check comes before the body is read, so a refused caller gets the same answer
    // whatever the request holds.
    if (!requirePlatformAdmin(caller, err, status))
        return QJsonObject();
    const QString corpId = tenantCorpIdOf(body);
    // A request without a name uses the corpId as the display name.
    const QString name = jsonStringValue(body, QStringLiteral("name"), corpId);
    const qint64 quota = jsonInt64OrMinusOne(body, QStringLiteral("storageQuotaBytes"));
    // The quota is mandatory here, unlike in tenantMod, and the smallest accepted value is 1 byte.
    if (corpId.isEmpty() || name.isEmpty() || quota < 1)
        return adminFail(err, status, QStringLiteral("bad_tenant_request"), 400);

    // Taken once, so created_at, updated_at and the policy row's updated_at hold the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A plain BEGIN: the first statement is the insert, so the write lock is taken under the busy timeout.
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db_, &beginError))
        return adminFail(err, status, QStringLiteral("tenant_insert_begin_failed:%1").arg(beginError.text()), 500);

    // Declared outside the block because the quota update needs it. The block itself ends the
    // insert statement, with its RETURNING cursor, before the next statement and the commit.
    qint64 tenantId = 0;
    {
        // Status 0 means enabled, which is why the answer below can state enabled as true without
        // reading the row back.
        VyrnStatement insert(db_, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                                 "VALUES(?, ?, 0, ?, ?) RETURNING id"));
        insert->addBindValue(corpId);
        insert->addBindValue(name);
        insert->addBindValue(now);
        insert->addBindValue(now);
        if (!insert.isPrepared() || !insert->exec()) {
            const QString text = insert->lastError().text();
            // Tells a duplicate from other failures by the message. SQLite ("UNIQUE constraint
            // failed") and PostgreSQL ("violates unique constraint") both contain the word, hence
            // the test without regard to case. Other errors keep their text and answer 500.
            if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
                return rollBackAndFail(db_, err, status, QStringLiteral("tenant_exists"), 409);
            return rollBackAndFail(db_, err, status, QStringLiteral("tenant_insert_failed:%1").arg(text), 500);
        }
        // The new row's id links it to the policy row. A value of 0 or less counts as a failed
        // insert and takes the transaction back.
        tenantId = vyrnInsertReturningId(insert.query());
        if (tenantId <= 0)
            return rollBackAndFail(db_, err, status, QStringLiteral("tenant_insert_failed:no id returned"), 500);
    }
    {
        VyrnStatement quotaSet(db_, QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, updated_at=? "
                                                   "WHERE tenant_id=? AND corp_id=?"));
        quotaSet->addBindValue(quota);
        quotaSet->addBindValue(now);
        // Both keys must match, so a policy row that carries this tenant id under another corp_id
        // is not touched and shows up as zero rows below.
        quotaSet->addBindValue(tenantId);
        quotaSet->addBindValue(corpId);
        if (!quotaSet.isPrepared() || !quotaSet->exec())
            return rollBackAndFail(
                db_, err, status,
                QStringLiteral("tenant_storage_quota_insert_failed:%1").arg(quotaSet->lastError().text()), 500);
        // An UPDATE that matches nothing is not an SQL error, so the row count is the proof that
        // the trigger made the policy row. Without this check a tenant could be created while its
        // quota was silently dropped.
        if (quotaSet->numRowsAffected() != 1)
            return rollBackAndFail(db_, err, status,
                                   QStringLiteral("tenant_storage_quota_insert_failed:storage_policy_not_seeded"), 500);
    }
    if (!db_.commit())
        return rollBackAndFail(db_, err, status,
                               QStringLiteral("tenant_insert_commit_failed:%1").arg(db_.lastError().text()), 500);

    QJsonObject out;
    out.insert(QStringLiteral("id"), corpId);
    // The 64-bit numbers travel as strings, because a JSON number read as a double is exact only
    // up to 2^53.
    out.insert(QStringLiteral("tenantId"), QString::number(tenantId));
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("name"), name);
    out.insert(QStringLiteral("enabled"), true);
    out.insert(QStringLiteral("storageQuotaBytes"), QString::number(quota));
    return out;
}

// Updates name, status and, if given, the quota in one transaction. An absent name or quota keeps
// its stored value, but the status is written on every call: a request that just renames a
// disabled tenant also enables it.
QJsonObject VyrnAdminService::tenantMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePlatformAdmin(caller, err, status))
        return QJsonObject();
    const QString corpId = tenantCorpIdOf(body);
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    // Only a JSON false disables; an update without "enabled" is how a deleted tenant comes back.
    const QJsonValue enabledMember = body.value(QStringLiteral("enabled"));
    const bool enabled = !(enabledMember.isBool() && !enabledMember.toBool());
    // Presence is kept apart from the value: an absent quota leaves the policy row alone, while
    // one that is present but below 1, such as 0, is refused with 400.
    const bool quotaGiven = body.contains(QStringLiteral("storageQuotaBytes"));
    const qint64 quota = jsonInt64OrMinusOne(body, QStringLiteral("storageQuotaBytes"));
    if (corpId.isEmpty() || (quotaGiven && quota < 1))
        return adminFail(err, status, QStringLiteral("bad_tenant_request"), 400);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db_, &beginError))
        return adminFail(err, status, QStringLiteral("tenant_update_begin_failed:%1").arg(beginError.text()), 500);
    {
        VyrnStatement update(db_, QStringLiteral("UPDATE tenant_corp SET name=CASE WHEN ? THEN ? ELSE name END, "
                                                 "status=?, updated_at=? WHERE corp_id=?"));
        // The flag drives the CASE: 0 for an empty name keeps the stored name, 1 takes the next
        // bound value. The five binds must stay in the order of the placeholders.
        update->addBindValue(name.isEmpty() ? 0 : 1);
        update->addBindValue(name);
        update->addBindValue(enabled ? 0 : 1);
        update->addBindValue(now);
        update->addBindValue(corpId);
        if (!update.isPrepared() || !update->exec())
            return rollBackAndFail(db_, err, status,
                                   QStringLiteral("tenant_update_failed:%1").arg(update->lastError().text()), 500);
        // The corp_id is tested through the row count, without a SELECT first. This comes before
        // the quota update, so an unknown tenant answers 404 and not the 500 for a missing policy
        // row.
        if (update->numRowsAffected() < 1)
            return rollBackAndFail(db_, err, status, QStringLiteral("tenant_not_found"), 404);
    }
    if (quotaGiven) {
        VyrnStatement quotaSet(db_, QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, updated_at=? "
                                                   "WHERE corp_id=?"));
        quotaSet->addBindValue(quota);
        quotaSet->addBindValue(now);
        quotaSet->addBindValue(corpId);
        if (!quotaSet.isPrepared() || !quotaSet->exec())
            return rollBackAndFail(
                db_, err, status,
                QStringLiteral("tenant_storage_quota_update_failed:%1").arg(quotaSet->lastError().text()), 500);
        // The rollback also undoes the name and status written above, so a refused quota changes
        // nothing.
        if (quotaSet->numRowsAffected() != 1)
            return rollBackAndFail(db_, err, status,
                                   QStringLiteral("tenant_storage_quota_update_failed:storage_policy_not_found"), 500);
    }
    // The error text is read while the arguments are built, before rollBackAndFail rolls back.
    if (!db_.commit())
        return rollBackAndFail(db_, err, status,
                               QStringLiteral("tenant_update_commit_failed:%1").arg(db_.lastError().text()), 500);

    QJsonObject out;
    out.insert(QStringLiteral("id"), corpId);
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("updated"), true);
    if (quotaGiven)
        out.insert(QStringLiteral("storageQuotaBytes"), QString::number(quota));
    return out;
}

QJsonObject VyrnAdminService::tenantDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePlatformAdmin(caller, err, status))
        return QJsonObject();
    const QString corpId = tenantCorpIdOf(body);
    if (corpId.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_tenant_request"), 400);

    // Only the tenant row changes: everything else looks tenants up with status 0 and simply stops finding it.
    VyrnStatement update(db_, QStringLiteral("UPDATE tenant_corp SET status=1, updated_at=? WHERE corp_id=?"));
    // A single statement needs no explicit transaction, so the failures below have nothing to roll
    // back and call adminFail directly.
    update->addBindValue(QDateTime::currentSecsSinceEpoch());
    update->addBindValue(corpId);
    if (!update.isPrepared() || !update->exec())
        return adminFail(err, status, QStringLiteral("tenant_delete_failed:%1").arg(update->lastError().text()), 500);
    // The WHERE does not ask for status 0, so a tenant that is already disabled still matches, and
    // deleting it again succeeds with a new updated_at.
    if (update->numRowsAffected() < 1)
        return adminFail(err, status, QStringLiteral("tenant_not_found"), 404);

    QJsonObject out;
    out.insert(QStringLiteral("id"), corpId);
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("status"), 1);
    return out;
}

QJsonObject VyrnAdminService::tenantSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePlatformAdmin(caller, err, status))
        return QJsonObject();
    QString pageErr;
    // Both readers report into the same pageErr, which is tested once after the second.
    const int pageIdx = adminPageIdx(body, &pageErr);
    const int pageRow = adminPageRow(body, &pageErr);
    if (!pageErr.isEmpty())
        return adminFail(err, status, pageErr, 400);

    // Conditions and binds grow side by side. The finished WHERE text serves the count and the
    // page, so both apply the same filter.
    QStringList conditions;
    QVariantList binds;
    const QJsonValue includeDisabled = body.value(QStringLiteral("includeDisabled"));
    // Disabled tenants are listed only for a JSON true; a string "true" or a number 1 keeps the
    // filter.
    if (!(includeDisabled.isBool() && includeDisabled.toBool()))
        conditions << QStringLiteral("tc.status=0");
    const QString text = adminSearchText(body);
    if (!text.isEmpty()) {
        conditions << QStringLiteral("({ilike(tc.corp_id, ?, '\\')} OR {ilike(tc.name, ?, '\\')})");
        // One pattern is bound twice, for the corp_id and for the name. The parentheses around the
        // OR keep the status condition in force for both sides.
        const QString pattern = likeContainsPattern(text);
        binds << pattern << pattern;
    }
    // With no condition left, 1=1 keeps the WHERE clause valid.
    const QString where = conditions.isEmpty() ? QStringLiteral("1=1") : conditions.join(QStringLiteral(" AND "));

    int total = 0;
    {
        VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) FROM tenant_corp tc WHERE %1").arg(where));
        for (const QVariant& v : binds)
            count->addBindValue(v);
        if (!count.isPrepared() || !count->exec() || !count->next())
            return adminFail(err, status, QStringLiteral("tenant_count_failed:%1").arg(count->lastError().text()), 500);
        total = count->value(0).toInt();
    }

    QJsonArray rows;
    {
        // The LEFT JOIN keeps a tenant without a policy row in the list, with quota 0. Ordering by
        // corp_id gives the pages a stable sequence.
        VyrnStatement page(db_, QStringLiteral("SELECT tc.id, tc.corp_id, tc.name, tc.status, tc.created_at, "
                                               "tc.updated_at, COALESCE(tsp.quota_bytes, 0) "
                                               "FROM tenant_corp tc "
                                               "LEFT JOIN tenant_storage_policy tsp ON tsp.tenant_id=tc.id "
                                               "WHERE %1 ORDER BY tc.corp_id LIMIT ? OFFSET ?")
                                    .arg(where));
        for (const QVariant& v : binds)
            page->addBindValue(v);
        page->addBindValue(pageRow);
        // The page index starts at 0: index 2 with 50 rows skips 100. Widening to 64 bits before
        // multiplying keeps a large index from overflowing an int.
        page->addBindValue(qint64(pageIdx) * pageRow);
        if (!page.isPrepared() || !page->exec())
            return adminFail(err, status, QStringLiteral("tenant_query_failed:%1").arg(page->lastError().text()), 500);
        while (page->next()) {
            const QString corpId = page->value(1).toString();
            const int tenantStatus = page->value(3).toInt();
            QJsonObject row;
            row.insert(QStringLiteral("id"), corpId);
            row.insert(QStringLiteral("tenantId"), QString::number(page->value(0).toLongLong()));
            row.insert(QStringLiteral("corpId"), corpId);
            row.insert(QStringLiteral("name"), page->value(2).toString());
            row.insert(QStringLiteral("status"), tenantStatus);
            // Seconds since the epoch fit a double exactly, so these go out as numbers, unlike the
            // id and the quota.
            row.insert(QStringLiteral("createdAt"), double(page->value(4).toLongLong()));
            row.insert(QStringLiteral("updatedAt"), double(page->value(5).toLongLong()));
            row.insert(QStringLiteral("enabled"), tenantStatus == 0);
            row.insert(QStringLiteral("storageQuotaBytes"), QString::number(page->value(6).toLongLong()));
            rows.append(row);
        }
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
