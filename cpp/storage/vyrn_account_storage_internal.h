// Shared by the reservation, holdings and route sources of the account storage service.
//
// Byte sums in the statements are taken with TOTAL and capped, so that they saturate at the largest signed 64-bit
// value where SUM would fail with an integer overflow (exact up to 2^53 bytes, rounded above that).
#pragma once

#include "core/vyrn_error_kit.h"

#include <functional>

#include <QSqlDatabase>
#include <QString>

namespace account_storage_detail {

// The statement fragment that decides whether content reference `alias` backs a holding of its owner on its
// content object: owned, active, unexpired at the one bound time (exactly one '?'), and of a type whose
// condition holds ("approval" always, "library" with the owner's ready library entry, "sender" and "receiver"
// with a finished task file). The release, the upsert and the maintenance selection all use this one text.
QString backingRule(const QString& alias);

// What a holding statement covers: the whole tenant, one user of it, one (user, content object) pair, or the
// pairs of a JSON array of [user id, content object id] arrays.
enum class HoldingScope { Tenant, User, Pair, Pairs };

// The tenant reconciliation's holding statements (the refresh that releases unbacked holdings and brings backed
// ones up to date, then the insert of holdings not yet recorded) and the maintenance pass's tenant selection,
// all built on backingRule (their plans are checked by the tests). Parameters: the refresh takes four times
// "now", the tenant id, then the user id and the object id as its scope has them; the insert takes "now", then
// the tenant id (Tenant), the tenant and user ids (User), the object, tenant and user ids (Pair) or the pairs
// array and the tenant id (Pairs), then "now"; the refresh of Pairs takes the pairs' array and the tenant id
// again after the tenant id.
const QString& refreshHoldingsStatement(HoldingScope scope = HoldingScope::Tenant);
const QString& insertHoldingsStatement(HoldingScope scope = HoldingScope::Tenant);
const QString& staleTenantsStatement();

qint64 nowSeconds();
// "COMMIT" / "ROLLBACK" on the connection; the commit gives the database's error text in *err.
bool commitWork(const QSqlDatabase& db, QString* err);
void rollbackWork(const QSqlDatabase& db);
// work inside a write transaction of its own (5 attempts), committed when it succeeds and rolled back when it or the
// commit fails; beginCode and commitCode name those two failures.
bool runInOwnTransaction(QSqlDatabase db, const QString& beginCode, const QString& commitCode, QString* err,
                         const std::function<bool(QString*)>& work);
QString sha256Hex(const QByteArray& bytes);
// "AQR" followed by 32 upper-case hexadecimal digits of a new random UUID.
QString newReservationId();
// 32 upper-case hexadecimal digits of a new random UUID.
QString newUuidHex();

}  // namespace account_storage_detail
