// The six audit dashboards of a tenant: counts over its tasks, files, audit events, transfer diagnostics and
// policies, each answered inside an envelope with a readiness flag and the time it was made. Reads only.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

class VyrnDashboardService;
// One dashboard: (caller, error output, status output) -> the envelope, or the empty object with the error set.
using DashboardCall = QJsonObject (VyrnDashboardService::*)(const AuthUser&, QString*, int*);

// {status: "ready" when a member of data is a number other than 0, a non-empty array or a non-empty object, else
// "empty"; generatedAt: the clock in Unix seconds; data}.
QJsonObject dashboardEnvelope(const QJsonObject& data);

class VyrnDashboardService
{
  public:
    VyrnDashboardService(const VyrnConfig& config, QSqlDatabase db);

    QJsonObject summary(const AuthUser& caller, QString* err, int* status);
    QJsonObject flow(const AuthUser& caller, QString* err, int* status);
    QJsonObject risk(const AuthUser& caller, QString* err, int* status);
    QJsonObject compliance(const AuthUser& caller, QString* err, int* status);
    QJsonObject remediation(const AuthUser& caller, QString* err, int* status);
    QJsonObject reports(const AuthUser& caller, QString* err, int* status);

    // "SELECT COUNT(*) FROM <table> WHERE <condition>" with the values bound in order; 0 with
    // "dashboard_count_failed:<table>:<sql error>" in *err on failure. Table and condition are fixed texts.
    qint64 dashboardCount(const QString& table, const QString& condition, const QVariantList& values, QString* err);

    // The clock of generatedAt and of the last-24-hours count; 0 restores the system clock. Tests only.
    static void setClockForTesting(qint64 fixedNow);
    static qint64 now();

  private:
    struct Figure {
        const char* member;
        const char* table;
        const char* condition;
        bool since24h;  // a second parameter: the clock minus 86400
    };
    template <size_t N>
    QJsonObject counts(const AuthUser& caller, const Figure (&figures)[N], QString* err, int* status);

    VyrnConfig config;
    QSqlDatabase db;
};
