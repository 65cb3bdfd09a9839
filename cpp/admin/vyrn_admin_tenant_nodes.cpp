// Tenant-node bindings: which registered peer nodes a tenant sees and under which alias. Writes
// `tenant_node_visibility` (one row per corp and node, upserted on that pair); reads it with `node_peer`.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "audit/vyrn_audit.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QSqlError>
#include <QStringList>
#include <QVariantList>

// Stores and lists, per tenant, the binding that gives a peer node its alias and visibility. Both
// operations first resolve the corp the caller administers and then its tenant id. A change either
// renames a binding already visible to the tenant or, for a platform administrator or a node not
// in multi mode, creates or replaces the whole binding. The list starts from the registered peers
// and joins the bindings by tenant id, whereas the upsert is keyed by corp and node, so a row's
// two identifiers must agree.
QJsonObject VyrnAdminService::tenantNodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!requireCorpAdmin(caller, body, &corpId, err, status))
        return QJsonObject();
    const bool platform = isPlatformAdmin(config_, caller);
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();

    const QString nodeId =
        jsonStringValue(body, QStringLiteral("nodeId"), jsonStringValue(body, QStringLiteral("node"), QString()));
    // An alias that is missing or empty is stored as NULL in both branches, so a request that
    // changes just the visibility also clears the alias.
    const QString alias =
        jsonStringValue(body, QStringLiteral("alias"), jsonStringValue(body, QStringLiteral("name"), QString()));
    const QJsonValue visibleMember = body.value(QStringLiteral("visible"));
    // Just a JSON boolean is honoured: an absent member, 0 or the string "false" all mean visible.
    bool visible = visibleMember.isBool() ? visibleMember.toBool() : true;
    if (nodeId.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_tenant_node_request"), 400);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    if (!platform && config_.tenant.mode == QLatin1String("multi")) {
        // A tenant administrator of a multi-tenant node only names the nodes it was given; visibility stays the
        // platform administrator's decision.
        VyrnStatement rename(db_, QStringLiteral("UPDATE tenant_node_visibility SET alias=?, updated_at=? "
                                                 "WHERE tenant_id=? AND node_id=? AND visible=1"));
        rename->addBindValue(adminNullableText(alias));
        rename->addBindValue(now);
        rename->addBindValue(tenantId);
        rename->addBindValue(nodeId);
        if (!rename.isPrepared() || !rename->exec())
            return adminFail(err, status,
                             QStringLiteral("tenant_node_alias_update_failed:%1").arg(rename->lastError().text()), 500);
        // No row is changed when the tenant has no binding for the node, when its binding is
        // hidden, or when the row still lacks a tenant id; the same 403 answers all three.
        if (rename->numRowsAffected() < 1)
            return adminFail(err, status, QStringLiteral("tenant_node_not_visible"), 403);
        // The update matched visible=1, so the answer reports that state and not the "visible" the
        // request may have sent.
        visible = true;
    } else {
        bool exists = false;
        QVariant existingTenant;
        {
            VyrnStatement existing(db_, QStringLiteral("SELECT tenant_id FROM tenant_node_visibility "
                                                       "WHERE corp_id=? AND node_id=? LIMIT 1"));
            existing->addBindValue(corpId);
            existing->addBindValue(nodeId);
            if (!existing.isPrepared() || !existing->exec())
                return adminFail(
                    err, status,
                    QStringLiteral("tenant_node_existing_lookup_failed:%1").arg(existing->lastError().text()), 500);
            if (existing->next()) {
                exists = true;
                existingTenant = existing->value(0);
            }
        }
        if (exists && existingTenant.isNull()) {
            // Rows from before tenants carried ids: completed here, so the tenant-id join of the lists finds them.
            VyrnStatement backfill(db_, QStringLiteral("UPDATE tenant_node_visibility SET tenant_id=? "
                                                       "WHERE corp_id=? AND node_id=? AND tenant_id IS NULL"));
            // The IS NULL condition keeps this from replacing a tenant id that another connection
            // has filled in since the read.
            backfill->addBindValue(tenantId);
            backfill->addBindValue(corpId);
            backfill->addBindValue(nodeId);
            if (!backfill.isPrepared() || !backfill->exec())
                return adminFail(
                    err, status,
                    QStringLiteral("tenant_node_tenant_backfill_failed:%1").arg(backfill->lastError().text()), 500);
        } else if (exists && existingTenant.toLongLong() != tenantId) {
            // Without this refusal the upsert would move the binding to the new tenant id: a row
            // stored with tenant 3, while the corp now resolves to 7, would vanish from the joined
            // list of tenant 3.
            return adminFail(err, status, QStringLiteral("tenant_node_tenant_mismatch"), 409);
        }
        // A new row takes the same second for both time columns; on conflict created_at keeps its
        // old value. Hiding a node sets visible to 0 and leaves the row in place.
        VyrnStatement upsert(db_, QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, "
                                                 "alias, visible, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                                                 "ON CONFLICT(corp_id, node_id) DO UPDATE SET "
                                                 "tenant_id=excluded.tenant_id, alias=excluded.alias, "
                                                 "visible=excluded.visible, updated_at=excluded.updated_at"));
        upsert->addBindValue(corpId);
        upsert->addBindValue(tenantId);
        upsert->addBindValue(nodeId);
        upsert->addBindValue(adminNullableText(alias));
        upsert->addBindValue(visible ? 1 : 0);
        upsert->addBindValue(now);
        upsert->addBindValue(now);
        if (!upsert.isPrepared() || !upsert->exec())
            return adminFail(err, status, QStringLiteral("tenant_node_update_failed:%1").arg(upsert->lastError().text()),
                             500);
    }

    QJsonObject out;
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("nodeId"), nodeId);
    out.insert(QStringLiteral("alias"), alias);
    out.insert(QStringLiteral("visible"), visible);
    return out;
}

// The count and the page share one FROM and WHERE text, so the total and the rows follow the same
// filter. A peer without a binding for the tenant still gives a row to callers who may see it,
// with an empty alias and visible false.
QJsonObject VyrnAdminService::tenantNodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!requireCorpAdmin(caller, body, &corpId, err, status))
        return QJsonObject();
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();
    const bool platform = isPlatformAdmin(config_, caller);
    QString pageErr;
    const int pageIdx = adminPageIdx(body, &pageErr);
    const int pageRow = adminPageRow(body, &pageErr);
    if (!pageErr.isEmpty())
        return adminFail(err, status, pageErr, 400);

    // The constant condition keeps the WHERE clause valid when neither filter below is added.
    QStringList conditions{QStringLiteral("1=1")};
    QVariantList binds;
    // For a tenant administrator of a multi-tenant node a missing binding counts as hidden: the
    // join then gives NULL, which COALESCE turns into 0.
    if (!platform && config_.tenant.mode == QLatin1String("multi"))
        conditions << QStringLiteral("COALESCE(v.visible, 0)=1");
    const QString text = adminSearchText(body);
    if (!text.isEmpty()) {
        conditions << QStringLiteral("({ilike(p.node_id, ?, '\\')} OR {ilike(p.api_base, ?, '\\')} "
                                     "OR {ilike(COALESCE(v.alias, ''), ?, '\\')})");
        const QString pattern = likeContainsPattern(text);
        binds << pattern << pattern << pattern;
    }
    // The tenant condition belongs in ON: moved to WHERE, it would drop the peers without a
    // binding for this tenant. Its placeholder stands before the filter's, so the tenant id is
    // bound first; with a search text the page query takes the tenant id, the pattern three times,
    // the row limit and the offset, six values in all.
    const QString from = QStringLiteral("FROM node_peer p LEFT JOIN tenant_node_visibility v "
                                        "ON v.node_id=p.node_id AND v.tenant_id=? WHERE ") +
                         conditions.join(QStringLiteral(" AND "));

    int total = 0;
    {
        VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) ") + from);
        count->addBindValue(tenantId);
        for (const QVariant& v : binds)
            count->addBindValue(v);
        if (!count.isPrepared() || !count->exec() || !count->next())
            return adminFail(err, status, QStringLiteral("tenant_node_count_failed:%1").arg(count->lastError().text()),
                             500);
        total = count->value(0).toInt();
    }

    QJsonArray rows;
    {
        // For an unbound peer the two times are those of the peer record itself.
        VyrnStatement page(db_, QStringLiteral("SELECT p.node_id, p.api_base, p.enabled, COALESCE(v.alias, ''), "
                                               "COALESCE(v.visible, 0), p.overseas, "
                                               "COALESCE(v.updated_at, p.updated_at), "
                                               "COALESCE(v.created_at, p.created_at) ") +
                                    from + QStringLiteral(" ORDER BY p.node_id LIMIT ? OFFSET ?"));
        page->addBindValue(tenantId);
        for (const QVariant& v : binds)
            page->addBindValue(v);
        page->addBindValue(pageRow);
        // Index 3 with 25 rows skips 75; widening before the multiplication keeps a large index
        // from overflowing int.
        page->addBindValue(qint64(pageIdx) * pageRow);
        if (!page.isPrepared() || !page->exec())
            return adminFail(err, status, QStringLiteral("tenant_node_query_failed:%1").arg(page->lastError().text()),
                             500);
        while (page->next()) {
            const QString nodeId = page->value(0).toString();
            const QString alias = page->value(3).toString();
            const bool overseas = page->value(5).toLongLong() != 0;
            QJsonObject row;
            row.insert(QStringLiteral("id"), nodeId);
            row.insert(QStringLiteral("nodeId"), nodeId);
            row.insert(QStringLiteral("node"), nodeId);
            row.insert(QStringLiteral("addr"), page->value(1).toString());
            // Enabled needs exactly 1 in the column, whereas visible and overseas accept anything
            // but 0.
            row.insert(QStringLiteral("enabled"), page->value(2).toLongLong() == 1);
            row.insert(QStringLiteral("alias"), alias);
            row.insert(QStringLiteral("visible"), page->value(4).toLongLong() != 0);
            row.insert(QStringLiteral("overseas"), overseas);
            row.insert(QStringLiteral("targetNodeOverseas"), overseas);
            // The node id stands in where the tenant has set no alias, so an unbound peer still
            // has a name to show.
            row.insert(QStringLiteral("displayName"), alias.isEmpty() ? nodeId : alias);
            row.insert(QStringLiteral("updatedAt"), double(page->value(6).toLongLong()));
            row.insert(QStringLiteral("createdAt"), double(page->value(7).toLongLong()));
            rows.append(row);
        }
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
