// The supervision links as the background jobs and the supervision routes call them. This build carries no
// supervision links yet: an automatic synchronisation is either skipped (synchronisation off) or refused with
// "supervision_sync_unavailable", and the registry, search and log routes answer 500 "not_implemented".
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class VyrnSupervisionService
{
  public:
    VyrnSupervisionService(const VyrnConfig& config, QSqlDatabase db);
    // {"automatic": true}: {"skipped": true, "reason": "supervision_sync_disabled"} while synchronisation is off;
    // otherwise 503 "supervision_sync_unavailable" (no child-node log pull in this build).
    QJsonObject autoSync(const QJsonObject& request, QString* err, int* status);

    // Supervision registry, log search, manual synchronisation and the log pull a parent node makes (its caller is
    // the authenticated peer node id): 500 "not_implemented" in this build.
    QJsonObject nodeAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logSync(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logPull(const QString& callerNodeId, const QJsonObject& body, QString* err, int* status);

  private:
    VyrnConfig config;
    QSqlDatabase db;
};
