// A fresh database of the project schema in a temporary directory with a data root, a master key and the OpenSSL
// bulk provider, a tenant and a user, and builders for task files stored plain or encrypted the way the upload
// side stores them (final file, or cipher file with its task_file_crypto row), registered with the content ledger.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "db/vyrn_db.h"
#include "task/vyrn_task.h"
#include "support/qstring_print.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

struct StoredTestFile {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    QString fileId;
    QByteArray plain;
    VyrnCryptoFileMeta meta;  // default for a plain file
    QString storagePath;      // final or cipher file
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    QSqlDatabase& conn() { return db_; }
    VyrnConfig& config() { return config_; }
    VyrnTaskService tasks() const { return VyrnTaskService(config_, db_); }

    StoredTestFile addPlainFile(const QByteArray& plain);
    StoredTestFile addEncryptedFile(const QByteArray& plain);
    // A file of those bytes delivered to bob on this node (the task finished), with the clean scan its finalize
    // would have recorded.
    StoredTestFile addDeliveredToBob(const QByteArray& plain, bool encrypted);
    // The account "bob" of the fixture's tenant as a signed-in caller (session "S-bob"); its user row is added here,
    // once per test. A user id of 0 means the row could not be added (the failure is reported).
    AuthUser addBob();

    QVariant value(const QString& sql, const QVariantList& binds = {});
    QVariantMap jobRow(const QString& where, const QVariantList& binds = {});
    qint64 count(const QString& sql, const QVariantList& binds = {}) { return value(sql, binds).toLongLong(); }
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success

    qint64 tenantId = 0;
    qint64 userId = 0;
    QString corpId = QStringLiteral("corp-d");
    QString srcNode = QStringLiteral("node-a");

private:
    StoredTestFile addFileRows(const QByteArray& plain);

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    int seq_ = 0;
};

QByteArray testBytes(int size, int seed);
QString sha256Hex(const QByteArray& data);
