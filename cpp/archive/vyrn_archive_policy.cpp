// The tenant's archive policy routes and the per-file archive plan view.
#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_security_pipeline.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

// Reads and saves a tenant's archive policy, and works out whether archiving applies to one file
// of a task. Both policy routes pass the admin check and then the module check before they touch
// the policy, and both answer through loadArchivePolicy, so a save returns what is stored. The
// plan view asks the security pipeline first and falls back to the live policy row only when no
// plan was frozen for the file. Its ModuleState carries results from one file to the next, so the
// module lookup need not be repeated.
QJsonObject VyrnArchiveService::archivePolicy(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireArchiveAdmin(caller, body, &corpId, &tenantId, err, status) ||
        !requireArchiveModule(db, tenantId, err, status))
        return QJsonObject();
    return loadArchivePolicy(corpId, tenantId, err, status);
}

// Saves the policy as a whole and does not merge: a flag missing from the body gets its default,
// not its stored value. A body with only enabled=true stores 1, 1, 1, and an empty body stores 0,
// 1, 1.
QJsonObject VyrnArchiveService::archivePolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireArchiveAdmin(caller, body, &corpId, &tenantId, err, status) ||
        !requireArchiveModule(db, tenantId, err, status))
        return QJsonObject();
    // Two readers on purpose: "enabled" knows no "enabled"/"disabled" words, the send flags do.
    const bool enabled = jsonFlagValue(body, QStringLiteral("enabled"), false);
    const bool localSends =
        jsonBoolValue(body, QStringLiteral("archiveLocalSends"), QStringLiteral("archive_local_sends"), true);
    const bool crossNodeSends =
        jsonBoolValue(body, QStringLiteral("archiveCrossNodeSends"), QStringLiteral("archive_cross_node_sends"), true);
    // Only switching on needs a root directory; a policy can still be saved as disabled without
    // one.
    if (enabled && config.archive.rootDir.isEmpty()) {
        if (err)
            *err = QStringLiteral("archive_root_not_configured");
        if (status)
            *status = 409;
        return QJsonObject();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(db);
    // One row per corp_id. On conflict created_at is not in the update list, so the first creation
    // time survives although a new value is bound.
    q.prepare(QStringLiteral(
        "INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, archive_local_sends, archive_cross_node_sends, "
        "updated_by, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(corp_id) DO UPDATE SET "
        "tenant_id=excluded.tenant_id, enabled=excluded.enabled, archive_local_sends=excluded.archive_local_sends, "
        "archive_cross_node_sends=excluded.archive_cross_node_sends, updated_by=excluded.updated_by, "
        "updated_at=excluded.updated_at"));
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(enabled ? 1 : 0);
    q.addBindValue(localSends ? 1 : 0);
    q.addBindValue(crossNodeSends ? 1 : 0);
    q.addBindValue(caller.userId > 0 ? QVariant(caller.userId) : QVariant(QMetaType::fromType<qint64>()));
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("archive_policy_upsert_failed:%1").arg(sqliteErrorText(q.lastError()));
        if (status)
            *status = 500;
        return QJsonObject();
    }
    return loadArchivePolicy(corpId, tenantId, err, status);
}

// Starts with a fresh ModuleState, so a single view looks everything up anew. Code that walks many
// files can call planView with a shared one.
QJsonObject VyrnArchiveService::archivePlanView(qint64 taskPk, qint64 filePk, qint64 tenantId) const
{
    ModuleState module;
    return planView(taskPk, filePk, tenantId, &module);
}

// The module pointer must not be null. Reuse one ModuleState for files of a single tenant only,
// because the stored module result is not keyed by tenant.
QJsonObject VyrnArchiveService::planView(qint64 taskPk, qint64 filePk, qint64 tenantId, ModuleState* module) const
{
    // Looks the module up on first need, so files that are not applicable cost no lookup. A
    // disabled module does not change the state: it stays "applicable" with moduleBlocked set, and
    // the reason, if there is one, also becomes errorCode.
    auto applicable = [&](bool frozen) {
        if (!module->known) {
            module->enabled = VyrnModuleCapabilityService(config, db)
                                  .isModuleEnabled(tenantId, QStringLiteral("archive"), &module->reason);
            module->known = true;
        }
        QJsonObject out{{QStringLiteral("state"), QStringLiteral("applicable")},
                        {QStringLiteral("frozen"), frozen},
                        {QStringLiteral("moduleBlocked"), !module->enabled},
                        {QStringLiteral("moduleReason"), module->reason}};
        if (!module->enabled && !module->reason.isEmpty())
            out.insert(QStringLiteral("errorCode"), module->reason);
        return out;
    };

    const SecurityArchivePlan plan =
        VyrnSecurityPipelineService(config, db).archivePlanForFile(taskPk, filePk, tenantId);
    // The files of one task usually share their plan's configuration: the view of the last one serves again.
    const auto frozenView = [&](bool isApplicable) {
        // The stored view is reused only when serial and applicability both match. After a view
        // for serial 7 and applicable, the next such file gets the same one, while serial 8, or
        // serial 7 not applicable, builds a new one. Serial 0 is built each time.
        if (plan.configurationSerial == 0 || plan.configurationSerial != module->lastSerial ||
            isApplicable != module->lastApplicable) {
            module->lastView = isApplicable ? applicable(true) : archivePlanInapplicable(true, plan.configuration);
            module->lastSerial = plan.configurationSerial;
            module->lastApplicable = isApplicable;
        }
        return module->lastView;
    };
    // Only CurrentPolicy goes on to the live policy below; the other decisions return here, so
    // later policy changes do not alter a frozen plan.
    switch (plan.decision) {
    case ArchivePlanDecision::Error:
        return archivePlanQueryError(plan.error.isEmpty() ? QStringLiteral("security_archive_plan_query_failed")
                                                          : plan.error);
    case ArchivePlanDecision::NotApplicable:
        return frozenView(false);
    case ArchivePlanDecision::Applicable:
        return frozenView(true);
    case ArchivePlanDecision::CurrentPolicy:
        break;
    }

    // No frozen plan: the live policy decides for the kind of send.
    bool crossNode = false;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(local_node,''), COALESCE(src_node,''), "
                                           "COALESCE(dst_node,'') FROM task WHERE id=? AND tenant_id=? LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(taskPk), q->addBindValue(tenantId), !q->exec()))
            return archivePlanQueryError(
                QStringLiteral("archive_legacy_task_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return archivePlanQueryError(QStringLiteral("archive_legacy_task_not_found"));
        const QString localNode = q->value(0).toString();
        const QString srcNode = q->value(1).toString();
        const QString dstNode = q->value(2).toString();
        // Local means that this node is the source and the target is empty or the same node. With
        // local A: source A and no target is local, source A and target B is cross-node, and
        // source B is cross-node whatever the target.
        crossNode = localNode != srcNode || (!dstNode.isEmpty() && dstNode != localNode);
    }
    {
        VyrnStatement q(db, QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends FROM "
                                           "file_archive_policy WHERE tenant_id=? LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(tenantId), !q->exec()))
            return archivePlanQueryError(
                QStringLiteral("archive_legacy_policy_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        // No policy row counts as disabled. Otherwise column 0 must be on, and so must the flag
        // for this kind of send: column 2 for cross-node, column 1 for local.
        if (!q->next() || q->value(0).toLongLong() == 0 || q->value(crossNode ? 2 : 1).toLongLong() == 0)
            return archivePlanInapplicable(false, QJsonObject());
    }
    return applicable(false);
}
