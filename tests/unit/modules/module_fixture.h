// Test fixture of the module capability service: a fresh database of the project schema in a temporary folder,
// opened through the real handle, with three tenants (an active one the callers belong to, a second active one and
// a deleted one) and callers of each kind.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "modules/vyrn_module_capability.h"
#include "support/qstring_print.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// A multi-tenant node with the configuration's defaults otherwise: antivirus on a local socket, crypto off, no
// archive root.
VyrnConfig moduleTestConfig(const QString& root);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    VyrnModuleCapabilityService service() const { return VyrnModuleCapabilityService(config_, db_); }

    // A tenant administrator, an ordinary user and a platform administrator.
    AuthUser tenantAdmin() const;
    AuthUser ordinaryUser() const;
    AuthUser platformAdmin() const;

    qint64 insert(const QString& table, const QVariantMap& fields);
    QVariant value(const QString& sql, const QVariantList& binds = {});
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success
    // One module_audit_event row of the fixture's tenant (or the given one), written with SQL.
    qint64 addEvent(qint64 createdAt, const QVariantMap& fields = {});

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    qint64 tenantId = 0;      // "corp-mod", active
    qint64 otherTenantId = 0; // "4200000001", active
    qint64 goneTenantId = 0;  // "corp-gone", deleted
};
