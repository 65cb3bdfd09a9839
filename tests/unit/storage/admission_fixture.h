// The project schema (through the ledger fixture) with storage admission switched on and volumes measured through a
// table of made-up mounts (the mount whose root is the longest prefix of the path wins), a clock the test moves and
// a recorder in place of the sleeps between attempts to open a reservation transaction. Data, database, archive and
// the configuration start on one volume of 100 GiB with 50 GiB free; stop lines and the recovery margin are 1 GiB.
#pragma once

#include "ledger_fixture.h"
#include "storage/vyrn_storage_control.h"

#include <QMap>
#include <QMutex>

#include <atomic>

struct AdmissionVolume {
    QString device;
    qint64 total = 0;
    qint64 available = 0;
    bool ready = true;
};

class AdmissionTest : public LedgerTest {
protected:
    static constexpr qint64 GiB = 1073741824;

    void SetUp() override;

    StorageControlPlatform platform();
    VyrnStorageControlService storage() { return VyrnStorageControlService(config(), conn(), platform()); }
    VyrnStorageControlService storageOn(const QSqlDatabase& db) { return VyrnStorageControlService(config(), db, platform()); }

    // A mount of its own for the path under the temporary directory ("archive", "db", ...).
    AdmissionVolume& mountAt(const QString& relative, const QString& device);
    AdmissionVolume& mainVolume() { return mounts[root()]; }
    QString volumeKeyOf(const QString& relative) const;

    StorageRequirements needs(const QMap<QString, qint64>& bytes, const QMap<QString, qint64>& inodes = {}) const;
    StorageReservationResult reserveAs(const QString& ownerKey, const QMap<QString, qint64>& bytes,
                                       qint64 ttl = 3600, qint64 tenant = 0, const QString& key = QString());
    void setQuota(qint64 quota, qint64 tenant = 0);
    // A row of the reservation by role, as column -> value.
    QVariantMap reservationRow(const QString& reservationId, const QString& role);
    qint64 addTenant(const QString& corp);
    // An approval attachment whose bytes are still held in the database.
    qint64 addAttachment(qint64 size, const QVariantMap& fields = {});

    QMap<QString, AdmissionVolume> mounts;
    qint64 clock = 1700000000;
    QMutex sleepsMutex;
    QList<int> sleeps;
};
