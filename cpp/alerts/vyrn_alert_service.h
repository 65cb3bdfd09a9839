// The audit alert pass and the supervision synchronisation as the background jobs call them. This build carries
// no alert rules and no supervision links yet: the alert pass finds nothing to evaluate, and an automatic
// synchronisation is either skipped (synchronisation off) or refused with "supervision_sync_unavailable".
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class VyrnAlertService {
public:
    VyrnAlertService(const VyrnConfig& config, QSqlDatabase db);
    // Number of audit events evaluated (0 here: there are no rules to apply); negative with *err on failure.
    int evaluateNewEvents(int limit, QString* err);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

class VyrnSupervisionService {
public:
    VyrnSupervisionService(const VyrnConfig& config, QSqlDatabase db);
    // {"automatic": true}: {"skipped": true, "reason": "supervision_sync_disabled"} while synchronisation is off;
    // otherwise 503 "supervision_sync_unavailable" (no child-node log pull in this build).
    QJsonObject autoSync(const QJsonObject& request, QString* err, int* status);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
