// A fresh database of the project schema in a temporary directory, opened through the real handle (WAL, foreign
// keys on), with a tenant, two users and builders for the task rows the content ledger reads. The data root and the
// archive root are real directories under the same temporary directory.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>

class LedgerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QSqlDatabase& conn() { return db_; }
    VyrnContentLedgerService ledger() const { return VyrnContentLedgerService(config_, db_); }
    VyrnConfig& config() { return config_; }
    QString root() const { return dir_.path(); }

    // A task of the fixture's tenant sent by alice on node-a; `fields` overrides columns.
    qint64 addTask(const QVariantMap& fields = {});
    // A file of the task; `fields` overrides columns.
    qint64 addFile(qint64 taskPk, const QVariantMap& fields = {});
    qint64 addRecipient(qint64 taskPk, const QString& username, const QString& dstNode,
                        const QVariantMap& fields = {});
    qint64 addUser(const QString& username, qint64 tenant = 0);
    // A file registered through the ledger; its content object id.
    qint64 registeredObject(qint64 taskPk, qint64 filePk);

    qint64 insertRow(const QString& table, const QVariantMap& fields);
    QVariant value(const QString& sql, const QVariantList& binds = {});
    QVariantMap row(const QString& table, qint64 id);
    qint64 count(const QString& sql, const QVariantList& binds = {});
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success
    // Every row of the ledger tables and the task files, to show that a refused call left all of them alone.
    QString snapshot();

    qint64 tenantId = 0;
    qint64 aliceId = 0;
    qint64 bobId = 0;
    QString corpId = QStringLiteral("corp-l");

private:
    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    int seq_ = 0;
};
