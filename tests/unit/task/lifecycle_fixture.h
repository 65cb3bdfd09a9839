// Test fixture of the task lifecycle: a fresh database of the project schema in a temporary directory, opened
// through the real handle (WAL, foreign keys), with small builders for the rows the transitions read and write.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "task/vyrn_lifecycle.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

struct TaskEventRow {
    qint64 filePk = 0;  // 0 for NULL
    QString eventType;
    QString fromState;  // "<null>" for NULL
    QString toState;
    QString reason;
    QString message;
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QSqlDatabase& conn() { return db_; }
    VyrnLifecycleService service() const { return VyrnLifecycleService(db_); }

    // A send task of the fixture's tenant; `fields` overrides columns (status, stage, cancelled_at ...).
    qint64 addTask(const QVariantMap& fields = {});
    // A file of the task; `fields` overrides columns (status, chunk_cnt, hash_scheme ...).
    qint64 addFile(qint64 taskPk, const QVariantMap& fields = {});
    // Rows of the other subsystems the shared steps touch.
    qint64 addStorageReservation(const QString& reservationId, const QVariantMap& fields = {});
    qint64 addAccountReservation(qint64 taskPk, const QVariantMap& fields = {});
    qint64 addContentReference(qint64 taskPk, const QString& type, const QString& key, const QVariantMap& fields = {});
    qint64 addDeliveryJob(qint64 taskPk, const QString& status, const QVariantMap& fields = {});
    // The account-quota reconciliation of a task seeds every user's policy row: with the rows gone beforehand,
    // their return shows that it ran. Breaking it makes the seeding fail with "quota down".
    void dropQuotaPolicies();
    qint64 quotaPolicies();
    void breakQuotaReconciliation();
    // Rows of the file library, workspaces and the content ledger.
    qint64 addPolicy(const QString& policyId, const QVariantMap& fields = {});
    qint64 addWorkspace(const QString& workspaceId, const QString& status, const QVariantMap& fields = {});
    qint64 addMember(const QString& workspaceId, qint64 memberUserId, const QString& status);
    qint64 addResource(const QString& workspaceId, const QVariantMap& fields = {});
    qint64 addContentObject();
    qint64 addLibraryFile(const QString& fileId, const QVariantMap& fields = {});
    qint64 addArtifact(qint64 contentObjectId, const QString& type, const QString& state,
                       const QVariantMap& fields = {});
    qint64 addLease(qint64 contentObjectId, const QVariant& artifactId, const QString& state, qint64 expiresAt);
    // A user of the fixture's tenant besides `userId`.
    qint64 addUser(const QString& username);

    // Reads through the same connection.
    QVariant value(const QString& sql, const QVariantList& binds = {});
    QVariantMap row(const QString& table, qint64 id);
    qint64 count(const QString& sql, const QVariantList& binds = {});
    std::vector<TaskEventRow> events(qint64 taskPk);
    QStringList eventTypes(qint64 taskPk);
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success

    // A snapshot of every row the lifecycle may change, to show that a failed call left all of them alone.
    QString snapshot();

    QString dbPath() const { return dir_.path() + QStringLiteral("/db/zulvas.db"); }
    const VyrnConfig& config() const { return config_; }

    qint64 tenantId = 0;
    qint64 userId = 0;
    qint64 recipientPk = 0;

    // One row with created_at/updated_at defaulted; its id.
    qint64 insert(const QString& table, QVariantMap fields);
    // One row exactly as given.
    qint64 insertRow(const QString& table, const QVariantMap& fields);

private:

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    int seq_ = 0;
};

class StatementCounter;

// Registers on access entry keys of the revocation registry and records each revocation with the statement the
// connection ran last before it, which shows whether the revocation came after the savepoint's release. Drops
// whatever is still registered when it goes.
class RevocationProbe {
public:
    struct Hit {
        QString key;
        QString lastStatement;
    };
    explicit RevocationProbe(const StatementCounter& counter) : counter_(counter) {}
    ~RevocationProbe();
    RevocationProbe(const RevocationProbe&) = delete;
    RevocationProbe& operator=(const RevocationProbe&) = delete;

    void watch(qint64 tenantId, const QString& entryKey);
    QStringList keys() const;
    std::vector<Hit> hits;

private:
    const StatementCounter& counter_;
    struct Watch {
        qint64 tenantId;
        QString entryKey;
        QString handle;
    };
    std::vector<Watch> handles_;
};

// Counts the SQL statements a connection runs (trigger programs excluded) while it lives.
class StatementCounter {
public:
    explicit StatementCounter(const QSqlDatabase& db);
    ~StatementCounter();
    int count() const { return static_cast<int>(statements.size()); }
    QStringList statements;

private:
    void* handle_ = nullptr;
};
