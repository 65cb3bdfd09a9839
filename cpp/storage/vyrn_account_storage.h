// Per-user storage quota holdings: the maintenance reconciliation that the background jobs run. This build
// carries no quota bookkeeping yet: maintenance succeeds with nothing reconciled, and a test seam makes it
// fail instead. It never writes a table.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

class VyrnAccountStorageService {
public:
    VyrnAccountStorageService(const VyrnConfig& config, const QSqlDatabase& db);

    // Reconciles the holdings of up to limit tasks and of every tenant with expired or unbound
    // reservations: the number reconciled, or a negative value with the error text in *err (may be null).
    int runMaintenance(int limit, QString* err);

    // Test seam, process-wide: a non-empty code makes runMaintenance fail with it; empty restores success.
    static void setFailureCodeForTesting(const QString& code);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
