// The system diagnostics report (readiness, module health, build facts). Not part of this build: the operation
// answers 500 "not_implemented" until the module diagnostics are in place.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class VyrnSystemDiagnosticsService {
public:
    VyrnSystemDiagnosticsService(const VyrnConfig& config, QSqlDatabase db);
    QJsonObject read(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
