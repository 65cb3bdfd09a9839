// The ledger fixture with a frozen ledger clock and builders for the rows reclaim decisions read: tasks and files
// in a given status with a content object, artifacts in any state with real files under the data root, leases,
// references, archive records and approval materials.
#pragma once

#include "ledger_fixture.h"

class ReclaimTest : public LedgerTest
{
  public:
    static constexpr qint64 kNow = 2000000000;

    struct Scene {
        qint64 taskPk = 0;
        qint64 filePk = 0;
        qint64 objectId = 0;
    };

  protected:
    void SetUp() override;
    void TearDown() override;

    // A task and a file (status "F" each unless overridden) bound to a fresh content object.
    Scene scene(const QVariantMap& task = {}, const QVariantMap& file = {});
    // An artifact of the scene's object and file, at "task/<taskPk>/<filePk>/<type><n>" unless `fields` says
    // otherwise.
    qint64 artifact(const Scene& s, const QString& type, const QString& state, const QString& manifest,
                    const QVariantMap& fields = {});
    // The artifact's file (or, for a chunk, its directory with two chunk files) under the data root.
    QString materialize(qint64 artifactId, const QByteArray& bytes = QByteArray("0123456789"));
    QString absolutePath(qint64 artifactId);
    qint64 lease(qint64 objectId, qint64 artifactId, qint64 expiresAt, const QString& state = QStringLiteral("active"));
    qint64 reference(const Scene& s, const QString& type, bool active, const QVariant& expiresAt);
    qint64 archiveRecord(const Scene& s, const QString& status, const QVariant& archiveArtifact = QVariant(),
                         const QVariant& captureArtifact = QVariant(), const QVariant& filePk = QVariant(-1));
    qint64 material(qint64 objectId, int legalHold, const QVariant& expiresAt, const QVariant& clearedAt = QVariant());
    QString state(qint64 artifactId);
    int version(qint64 artifactId);

  private:
    int n_ = 0;
};
