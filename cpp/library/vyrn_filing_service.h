// Filing records: the receivers abroad that a tenant may send files to, with their traffic limits and validity
// windows. Tenant administrators create and update them; every user of the tenant searches them. Owns
// filing_record; single statements, no transaction and no audit of its own.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnFilingService
{
  public:
    VyrnFilingService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnFilingService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // Each: the row JSON (or the paging object) on success; on failure an empty object with the code and status.
    QJsonObject filingAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject filingMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject filingSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The corp id (body corpId, else the caller's, else the configured one) and the caller's tenant:
    // "missing_tenant_id" (403), "missing_corp_id" (400), "forbidden" (403). Sets *status to 200 first.
    bool resolveFilingScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                            QString* err, int* status) const;
    // The scope, then "permission_denied" (403) unless the caller's role is exactly "admin".
    bool resolveFilingAdminScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                                 QString* err, int* status) const;
    // One record by its row id: "filing_not_found" (404), "filing_row_failed:%1" (500).
    QJsonObject filingRowJson(qint64 rowId, QString* err, int* status) const;

  private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};
