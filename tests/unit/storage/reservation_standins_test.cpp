/*
 * Exercises the reservation calls of the storage control service on a default-constructed
 * QSqlDatabase, so whatever passes here works without a connection. With admission off, reserving
 * hands out one fixed id that later calls accept at once; with admission on, it makes a new id or
 * returns what a test hook answers. A last test fixes which refusal codes count as renewable.
 */
#include "storage/vyrn_storage_control.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(StorageReservationStandIn, AdmissionOffUsesTheDisabledId)
{
    VyrnConfig config;
    config.storage.admissionEnabled = false;
    VyrnStorageControlService storage(config, QSqlDatabase());
    const StorageReservationResult reserved =
        storage.reserve(1, QStringLiteral("c"), QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T"),
                        QStringLiteral("send:T"), StorageRequirements(), 86400);
    EXPECT_EQ(reserved.reservationId, QStringLiteral("admission-disabled"));
    EXPECT_TRUE(reserved.error.code.isEmpty());
    EXPECT_EQ(storage.refreshTaskReservation(1, QStringLiteral("x"), StorageRequirements(), 60).reservationId,
              QStringLiteral("admission-disabled"));
    QString err;
    // The disabled id is consumed at once, even for a count that would be refused otherwise.
    EXPECT_TRUE(storage.consumeReservation(QStringLiteral("admission-disabled"), QStringLiteral("data"), -1, &err));
    // For any other id the count is checked first: -1 is refused as a bad consumption although no
    // reservation could be looked up.
    EXPECT_FALSE(storage.consumeReservation(QStringLiteral("SR1"), QStringLiteral("data"), -1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_bad_consumption"));
    // Releasing the disabled id or none touches no table (there is no connection here to touch).
    EXPECT_TRUE(storage.releaseReservation(QStringLiteral("admission-disabled"), QStringLiteral("r"), &err));
    EXPECT_TRUE(storage.releaseReservation(QString(), QStringLiteral("r"), &err));
}

TEST(StorageReservationStandIn, AdmissionOnGrantsWithAnIdOfItsOwn)
{
    VyrnConfig config;
    config.storage.admissionEnabled = true;
    VyrnStorageControlService storage(config, QSqlDatabase());
    const StorageReservationResult reserved =
        storage.reserve(1, QStringLiteral("c"), QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T"),
                        QStringLiteral("send:T"), StorageRequirements(), 86400);
    EXPECT_TRUE(reserved.reservationId.contains(QRegularExpression(QStringLiteral("^SR[0-9A-F]{32}$"))))
        << reserved.reservationId.toStdString();
    // The result has to exceed the lifetime of 86400 that was passed in, which shows that the
    // expiry is a point in time and not the bare duration.
    EXPECT_GT(reserved.expiresAt, 86400);

    StorageReservationResult refused;
    refused.error.code = QStringLiteral("tenant_quota_exceeded");
    // The hook is a static of the service and captures the local result by reference, so it must
    // be cleared before this test ends. It is cleared right after the one call that needs it.
    VyrnStorageControlService::setReserveHookForTesting(
        [&](qint64, const QString&, const QString&, const QString&, const QString&, const QString&,
            const StorageRequirements&, qint64) { return refused; });
    const StorageReservationResult answer =
        storage.reserve(1, QStringLiteral("c"), QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T"),
                        QStringLiteral("send:T"), StorageRequirements(), 86400);
    VyrnStorageControlService::setReserveHookForTesting({});
    EXPECT_TRUE(answer.reservationId.isEmpty());
    // The refusal is this thread's last storage error, for the error envelope.
    const auto last = takeLastStorageError(QStringLiteral("tenant_quota_exceeded"));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->code, QStringLiteral("tenant_quota_exceeded"));
}

// Four of the five renewable codes concern the state or size of a reservation; an owner mismatch
// is not among them, so a caller cannot renew its way past it.
TEST(StorageReservationStandIn, RenewableCodes)
{
    for (const char* renewable : {"storage_reservation_expired", "storage_reservation_not_found",
                                  "storage_reservation_not_active", "storage_reservation_role_missing",
                                  "storage_reservation_insufficient"})
        EXPECT_TRUE(isStorageReservationRenewable(QString::fromLatin1(renewable))) << renewable;
    EXPECT_FALSE(isStorageReservationRenewable(QStringLiteral("storage_reservation_owner_mismatch")));
}

}  // namespace
