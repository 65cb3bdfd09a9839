// Test fixture of the archive service: a copy of a fresh project-schema database in a temporary directory, opened
// through the real handle, with builders for the tenant, users, tasks, files, policy, plan and record rows that the
// archive reads. Node "node-a", an archive root under the test directory, multi-tenant mode.
#pragma once

#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/qstring_print.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

VyrnConfig archiveTestConfig(const QString& root);

class ArchiveTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    QSqlDatabase& conn()
    {
        return db_;
    }
    VyrnArchiveService archive() const
    {
        return VyrnArchiveService(config_, db_);
    }

    // A finished, approved local task of the fixture's tenant on node-a; fields override.
    qint64 addTask(const QVariantMap& fields = {});
    // A finalized file ('F') of the task; fields override.
    qint64 addFile(qint64 taskPk, const QVariantMap& fields = {});
    void setPolicy(bool enabled, bool localSends = true, bool crossNodeSends = true);
    // The file's plan frozen by the security pipeline as things stand now.
    void freeze(qint64 taskPk, qint64 filePk);
    // A record of the file in the given state (columns from the task and file rows); fields override.
    qint64 addRecord(qint64 taskPk, qint64 filePk, const QString& status, const QVariantMap& fields = {});
    qint64 addUser(const QString& name, const QString& role = QStringLiteral("user"));
    AuthUser caller(const QString& name, const QString& role = QStringLiteral("user")) const;

    qint64 insert(const QString& table, const QVariantMap& fields);
    QVariant value(const QString& sql, const QVariantList& binds = {});
    QVariantMap row(const QString& sql, const QVariantList& binds = {});
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success
    // A statement of the table that fails from now on (a temporary trigger), until the connection closes.
    void failInserts(const QString& table, const QString& message);
    void failUpdates(const QString& table, const QString& message);

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    qint64 tenantId = 0;
    QString corpId = QStringLiteral("C1");
    int seq_ = 0;
};

QString compactText(const QJsonObject& object);
