// The administration's read of the server instances of this database: each instance with its state, heartbeat age
// and the claims it holds now (transfers, backend jobs, finalize runs, scan attempts, processing leases). Reads
// `server_instance` and the claim columns of `xfer_diagnostic`, `backend_job`, `task_file`,
// `antivirus_scan_record` and `processing_lease`; writes nothing.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;
struct VyrnConfig;

class VyrnServerInstancesService {
public:
    VyrnServerInstancesService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives it
    VyrnServerInstancesService(const VyrnConfig&&, QSqlDatabase) = delete;

    // Needs "system:diagnostics" (403 with the check's code) and the node's scope: a platform administrator, or any
    // holder on a single-tenant node (403 "permission_denied" otherwise). A failed statement: 500
    // "server_instances_unavailable".
    QJsonObject list(const AuthUser& user, QString* err, int* status);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};
