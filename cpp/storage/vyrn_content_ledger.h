// The content ledger: what stored content exists (content objects), where its copies are (artifacts), who still
// needs it (references) and who is using it right now (processing leases). A service is built on the stack for one
// request or tick, on the caller's connection and inside the caller's transaction; it opens none itself and rolls
// nothing back. Failures return false (or an empty text) with a code in the optional error output: a bare code, or
// a code, a colon and the database driver's text.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

struct ContentArtifactResolution {
    bool found = false;
    qint64 artifactId = 0;
    QString artifactType;
    QString absolutePath;
    QString relativeUri;  // "/" + the normalised relative locator; empty for an external locator
    qint64 physicalSize = 0;
};

// Whether one artifact's bytes may be reclaimed now, and what protects them if not.
struct ContentReclaimCheck {
    qint64 artifactId = 0;
    int artifactVersion = 0;
    bool eligible = false;
    QString artifactType;
    qint64 candidateBytes = 0;
    QStringList protectedReasons;
    QString reclaimAction;
};

class VyrnContentLedgerService {
public:
    // Keeps the node id, the data root and the archive root (shared, not deep copies) and the connection.
    VyrnContentLedgerService(const VyrnConfig& config, const QSqlDatabase& db);

    // A new task file: its content object (once), its chunk artifact and its sender and receiver references. A
    // file that already has an object only gets its references rewritten.
    bool registerTaskFileContent(qint64 taskPk, qint64 filePk, QString* err = nullptr);

    // The file's artifact at (type, locator): inserted, or updated in place (version + 1); *artifactId gets its id.
    bool upsertArtifact(qint64 filePk, const QString& artifactType, const QString& relativePath,
                        const QString& externalPath, const QString& volumeRole, qint64 physicalSize,
                        const QString& sha256, const QString& manifestState, const QString& state,
                        bool soleRetrySource, qint64* artifactId = nullptr, QString* err = nullptr);
    // Size, hash and states of an artifact that is not deleted; an empty hash keeps the stored one.
    bool updateArtifact(qint64 artifactId, qint64 physicalSize, const QString& sha256, const QString& manifestState,
                        const QString& state, bool soleRetrySource, QString* err = nullptr);
    // Once the task is approved, the download window of its files. The retention rules that set the expiries are
    // not part of this build: true with no change, so the files simply stay available longer.
    bool openDownloadWindow(qint64 taskPk, qint64 nowSeconds, QString* err = nullptr);
    // Reclaims the file's live artifacts that have become eligible. The reclaim rules are not part of this build:
    // true, nothing reclaimed (the artifacts stay as they are, no bytes are claimed deleted).
    bool convergeFile(qint64 filePk, QString* err = nullptr);
    // The outputs of a failed file: recorded by the content release, which this build does not have yet.
    bool abandonFailedOutput(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err = nullptr);

    // One reference on (object, type, key). Null owner, task or file store NULL; expiresAt <= 0 stores no expiry.
    // Becoming active clears a revocation; staying inactive keeps it.
    bool upsertReference(qint64 contentObjectId, const QString& corpId, qint64 tenantId, const QString& referenceType,
                         const QString& referenceKey, const QVariant& ownerUserId, const QVariant& taskPk,
                         const QVariant& filePk, bool active, qint64 expiresAt, const QJsonObject& policySnapshot,
                         QString* err = nullptr);
    // An active reference on the content of a task file (owner 0 or below stores NULL).
    bool addFileReference(qint64 filePk, const QString& referenceType, const QString& referenceKey, qint64 ownerUserId,
                          qint64 expiresAt, const QJsonObject& policySnapshot, QString* err = nullptr);
    bool addUnownedFileReference(qint64 filePk, const QString& referenceType, const QString& referenceKey,
                                 qint64 expiresAt, const QJsonObject& policySnapshot, QString* err = nullptr);
    // Switches one reference on or off; no matching row is not an error.
    bool setReferenceActive(qint64 contentObjectId, const QString& referenceType, const QString& referenceKey,
                            bool active, const QString& revokeReason, QString* err = nullptr);
    // SHA-256 (lower-case hex) of the artifact's type, locators, volume role and accounting: it changes exactly when
    // the artifact starts to describe another place. Empty on failure ("artifact_missing").
    QString artifactLocatorDigest(qint64 artifactId, QString* err = nullptr);

    // Ends what a cancelled or failed task holds: its sender and receiver references, its files' artifacts (made
    // reclaimable) and its active storage reservation rows. No transaction of its own; server clock.
    bool releaseTerminalTaskContent(qint64 taskPk, const QString& reason, QString* err = nullptr);
    // Ends what one delivered task file holds (its references, its non-archive artifacts made reclaimable). Not
    // part of this build yet: answers "content_ledger_not_built" and changes nothing.
    bool releaseDeliveredFileContent(qint64 filePk, const QString& reason, QString* err = nullptr);

    // Processing leases: "CL" + 32 upper-case hex digits. Acquire renews the owner's lease in force (never
    // shortening it) or inserts a new one; artifact 0 or below means the whole object.
    QString acquireLease(qint64 contentObjectId, qint64 artifactId, qint64 tenantId, const QString& corpId,
                         const QString& leaseType, const QString& ownerType, const QString& ownerKey, int ttlSeconds,
                         QString* err = nullptr);
    // Sets the expiry to now + ttl (may shorten); "processing_lease_not_active" unless the lease is still active.
    bool renewLease(const QString& leaseId, int ttlSeconds, QString* err = nullptr);
    // Releasing a lease that is not active, or unknown, succeeds and changes nothing.
    bool releaseLease(const QString& leaseId, const QString& reason, QString* err = nullptr);
    bool releaseOwnerLeases(const QString& ownerType, const QString& ownerKey, const QString& reason,
                            QString* err = nullptr);

    // Frees the artifact's stored bytes when nothing protects them; true when the call finished, whether or not it
    // reclaimed (check->eligible says which). The eligibility rules and the delete are not part of this build
    // yet: every artifact is left as it is, protected by "reclaim_not_built", and the call touches nothing.
    bool reclaimArtifact(qint64 artifactId, const QString& runId, ContentReclaimCheck* check, QString* err,
                         qint64 tenantId, int plannedVersion, const QString& plannedType,
                         const QString& plannedLocatorDigest);

    // A usable copy of the file's content: complete, inside its root and a regular file on disk now. The first of
    // the types that has one wins, the newest row within a type. True whenever the lookup ran; `found` says more.
    bool resolveArtifact(qint64 filePk, const QStringList& artifactTypes, ContentArtifactResolution* out,
                         QString* err = nullptr);

    const QString& dataRoot() const { return dataRoot_; }

private:
    bool writeArtifact(qint64 contentObjectId, const QString& corpId, qint64 tenantId, qint64 filePk,
                       const QString& artifactType, const QString& relativePath, const QString& externalPath,
                       const QString& volumeRole, qint64 physicalSize, const QString& sha256,
                       const QString& manifestState, const QString& state, bool soleRetrySource, qint64* artifactId,
                       QString* err);
    bool checkedRelativeLocator(const QString& relativePath, const QString& externalPath, QString* normalized,
                                QString* err) const;
    bool addReferenceToFile(qint64 filePk, const QString& referenceType, const QString& referenceKey,
                            const QVariant& owner, qint64 expiresAt, const QJsonObject& policySnapshot, QString* err);

    QString nodeId_;
    QString dataRoot_;
    QString archiveRoot_;
    QSqlDatabase db;
};

// Releases its processing lease with "scope_finished" when destroyed (an empty id releases nothing).
class ProcessingLeaseGuard {
public:
    ProcessingLeaseGuard(VyrnContentLedgerService* ledger, QString leaseId)
        : ledger_(ledger), leaseId_(std::move(leaseId))
    {
    }
    ~ProcessingLeaseGuard()
    {
        if (ledger_ && !leaseId_.isEmpty())
            ledger_->releaseLease(leaseId_, QStringLiteral("scope_finished"));
    }
    ProcessingLeaseGuard(const ProcessingLeaseGuard&) = delete;
    ProcessingLeaseGuard& operator=(const ProcessingLeaseGuard&) = delete;

private:
    VyrnContentLedgerService* ledger_;
    QString leaseId_;
};

// The comparison key of a locator: the external path when not blank, else the data root joined with the relative
// path; absolute, clean and case-folded, so two spellings of one file give one key. Empty when neither is given.
QString artifactLocatorKey(const VyrnContentLedgerService& service, const QString& relativePath,
                           const QString& externalPath);
// Compact JSON text of an array, or of the value's object for anything else ("{}" for a scalar).
QString compactJsonValueText(const QJsonValue& value);
// A fresh ledger identity: the prefix and the 32 upper-case hex digits of a random UUID.
QString newContentLedgerId(const QString& prefix);
