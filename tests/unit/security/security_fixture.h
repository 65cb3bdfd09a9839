// Test fixture of the security pipeline: a fresh database of the project schema (as --init-db makes it) in a
// temporary directory, opened through the real handle, with builders for the task, file, policy and module rows
// that plans and facts read.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"
#include "support/qstring_print.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Every module configured: antivirus over a local socket, crypto with OpenSSL and a master key, an archive root.
VyrnConfig securityTestConfig(const QString& root);

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QSqlDatabase& conn() { return db_; }
    VyrnSecurityPipelineService pipeline() const { return VyrnSecurityPipelineService(config_, db_); }

    // A task of the fixture's tenant on node-a, local unless the fields say otherwise.
    qint64 addTask(const QVariantMap& fields = {});
    qint64 addFile(qint64 taskPk, const QVariantMap& fields = {});
    // The tenant's archive policy row.
    void setArchivePolicy(bool enabled, bool localSends, bool crossNodeSends, qint64 updatedAt = 500);
    // A newest health record of the module for the fixture's tenant.
    void addHealth(const QString& moduleKey, const QString& status, qint64 checkedAt = 100);
    // A task with one file whose plan is frozen (in a transaction that commits).
    void frozenFile(qint64* taskPk, qint64* filePk, const QVariantMap& taskFields = {});
    qint64 addArchiveRecord(qint64 taskPk, qint64 filePk, const QString& status, const QVariantMap& fields = {});
    // A new file of these bytes in the fixture's directory; its path.
    QString writeFile(const QByteArray& bytes);

    qint64 insert(const QString& table, const QVariantMap& fields);
    QVariant value(const QString& sql, const QVariantList& binds = {});
    QVariantMap fact(qint64 taskPk, qint64 filePk, const QString& step);
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success
    void begin();
    void rollback();
    void commit();

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    qint64 tenantId = 0;
    int seq_ = 0;
    int files_ = 0;
};

QString compactText(const QJsonObject& object);

// One line of text for a row: the table's name, then every column but `skipColumn` as name=[value], NULL apart.
QString rowLine(const QString& table, const QSqlRecord& row, const QString& skipColumn = QString());

// The text with every number of 9 to 11 digits between from and to (seconds of this run) replaced by <time>.
QString maskTimesWithin(const QString& text, qint64 from, qint64 to);
