// A fresh project database with one tenant ("C1", single-tenant mode, node "node-a"), four users (alice creates,
// bob receives, carol and dave stand apart) and builders for send tasks with stored plain files, share policies,
// library files and workspaces, for the preview sources and operations.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "preview/vyrn_preview_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace preview_test
{

struct TaskSpec {
    QString taskId = QStringLiteral("T1");
    QString dstUser = QStringLiteral("bob");
    QString dstNode = QStringLiteral("node-a");
    QString status = QStringLiteral("F");
    QString approvalStatus = QStringLiteral("approved");  // empty: NULL
    QString approvalRequestId;
    bool cancelled = false;
};

struct FileSpec {
    QString fileId = QStringLiteral("F000001");
    QString name = QStringLiteral("a.txt");
    QByteArray bytes = QByteArrayLiteral("hello preview");
    QString status = QStringLiteral("F");
    QString errorCode;
    bool store = true;                       // write the final file
    QString scan = QStringLiteral("clean");  // the file's scan record; empty: none
};

class PreviewTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

  public:
    VyrnPreviewService service()
    {
        return VyrnPreviewService(config_, db_);
    }
    AuthUser user(qint64 id) const;
    QSqlDatabase& conn()
    {
        return db_;
    }
    VyrnConfig& config()
    {
        return config_;
    }

    qint64 addTask(const TaskSpec& spec);
    qint64 addFile(qint64 taskPk, const QString& taskId, const FileSpec& spec);
    // One share row of the task; fileId null: a task-wide row.
    qint64 addPolicy(const QString& policyId, const QString& taskId, const QVariant& fileId, const QString& mode,
                     qint64 updatedAt, const QVariantMap& extra = {});
    // A library file of the owner stored under the data root at "library/<fileId>", scanned clean.
    qint64 addLibraryFile(const QString& fileId, qint64 ownerId, const QString& name, const QByteArray& bytes,
                          const QVariantMap& extra = {});
    // One antivirus record; "clean" carries the engine and signature versions a clean verdict needs.
    void addScanRecord(const QString& targetType, const QString& targetId, qint64 taskPk, qint64 filePk,
                       const QString& status, const QString& reasonCode = QString());
    QString exec(const QString& sql, const QVariantList& binds = {});
    QVariant value(const QString& sql, const QVariantList& binds = {});
    qint64 count(const QString& sql, const QVariantList& binds = {})
    {
        return value(sql, binds).toLongLong();
    }

    qint64 tenantId = 0;
    qint64 alice = 0;
    qint64 bob = 0;
    qint64 carol = 0;
    qint64 dave = 0;
    const QString corpId = QStringLiteral("C1");
    const QString node = QStringLiteral("node-a");

  private:
    qint64 addUser(const QString& name, const QString& role);

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
};

bool writeFileBytes(const QString& path, const QByteArray& bytes);
// HMAC-SHA256 of the code under the pepper, as the share row stores it.
QByteArray extractCodeHash(const QByteArray& pepper, const QString& code);
QByteArray resourceBytes(const VyrnPreviewResource& resource);

}  // namespace preview_test
