/*
 * Holds one process-wide factory and turns it into a gate for each operation that may need
 * approval. installApprovalGate stores the factory under a mutex; openApprovalGate copies it out
 * under the same mutex and calls the copy on the caller's configuration and connection. When no
 * factory is stored, or it returns null, the caller gets a gate that refuses. Callers therefore
 * handle a missing service through the same error code and status as any other failed call.
 */
#include "task/vyrn_approval_gate.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtDebug>

namespace
{

QMutex g_mutex;
// Guarded by g_mutex. An empty function means that nothing is installed.
VyrnApprovalGateFactory g_factory;

const QString kNotInstalled = QStringLiteral("approval_insert_failed:approval_service_not_installed");

// Stands in while no approval service is installed: every call is refused, and logged, as an approval that could
// not be created.
class RefusingApprovalGate final : public VyrnApprovalGate {
public:
    bool ensureAttachmentReservation(const AuthUser&, const QString&, const QString&, const QString&,
                                     const QJsonObject&, QString* reservationId, QString* err, int* status) override
    {
        // Cleared so that a caller reusing the string can't take an earlier reservation id for a
        // new one.
        if (reservationId)
            reservationId->clear();
        return refuse("ensureAttachmentReservation", err, status);
    }
    void scanAttachmentsAhead(const AuthUser&, const QJsonObject&) override
    {
        // This call has no result to fail with, so the log line is the only trace of the refusal.
        refuse("scanAttachmentsAhead", nullptr, nullptr);
    }
    bool commitMaterials(const AuthUser&, const QString&, const QString&, const QString&, const QString&,
                         const QJsonObject&, const QString&, QString* err, int* status,
                         QList<DeferredApprovalMaterialScan>*) override
    {
        return refuse("commitMaterials", err, status);
    }
    bool persistDeferredScans(const AuthUser&, const QString&, const QString&, const QString&,
                              const QList<DeferredApprovalMaterialScan>&, QString* err, int* status) override
    {
        return refuse("persistDeferredScans", err, status);
    }
    bool validateTaskSendCollaboration(const QString&, qint64, qint64, const QJsonObject&, QString* err,
                                       int* status) override
    {
        return refuse("validateTaskSendCollaboration", err, status);
    }
    QJsonObject submit(const AuthUser&, const QJsonObject&, QString* err, int* status) override
    {
        refuse("submit", err, status);
        // The empty object carries no reason; the caller learns of the refusal from err and
        // status.
        return QJsonObject();
    }
    bool submitTaskSendApproval(qint64, QString*, QString* err, int* status) override
    {
        return refuse("submitTaskSendApproval", err, status);
    }

private:
    // Always returns false, so that a bool override can log, fill its outputs and fail in one
    // statement. Null outputs are skipped.
    static bool refuse(const char* call, QString* err, int* status)
    {
        qCritical("approval gate %s refused: no approval service is installed", call);
        if (err)
            *err = kNotInstalled;
        if (status)
            *status = 500;
        return false;
    }
};

}  // namespace

void installApprovalGate(VyrnApprovalGateFactory factory)
{
    QMutexLocker lock(&g_mutex);
    g_factory = std::move(factory);
}

std::unique_ptr<VyrnApprovalGate> openApprovalGate(const VyrnConfig& config, const QSqlDatabase& db)
{
    VyrnApprovalGateFactory factory;
    {
        QMutexLocker lock(&g_mutex);
        // Copied so that the factory runs with the mutex released: QMutex isn't recursive by
        // default, and a factory that opened or installed a gate while it was held would deadlock.
        factory = g_factory;
    }
    // Calling an empty std::function would throw, hence the test first.
    std::unique_ptr<VyrnApprovalGate> gate = factory ? factory(config, db) : nullptr;
    if (!gate)
        gate = std::make_unique<RefusingApprovalGate>();
    return gate;
}
