// The content ledger fixture with the account quota service on the same connection, and builders for the rows
// the quota bookkeeping reads: content objects, the references that back holdings, library entries and
// reservation rows.
#pragma once

#include "ledger_fixture.h"
#include "storage/vyrn_account_storage.h"

#include <QMap>

class QuotaTest : public LedgerTest {
protected:
    void SetUp() override;

    VyrnAccountStorageService quota() { return VyrnAccountStorageService(config(), conn()); }

    // A content object of the fixture's tenant.
    qint64 addObject(qint64 size, const QString& state = QStringLiteral("active"));
    // A reference of `type` owned by `owner` on the object; `fields` overrides columns.
    qint64 addReference(qint64 objectId, const QString& type, qint64 owner, const QVariantMap& fields = {});
    // An object of `size` held by `owner` through an approval reference, reconciled into a holding.
    qint64 holdBytes(qint64 owner, qint64 size);
    // A reservation row; `fields` overrides columns.
    qint64 addReservation(qint64 user, qint64 granted, const QVariantMap& fields = {});
    void setLimit(qint64 user, const QVariant& limit);

    // Admission of `bytes` per user under a fresh key; digest "d".
    AccountQuotaAdmission admit(const QMap<qint64, qint64>& bytes, const QString& key = QString());
    qint64 reservationRows(const QString& where = QStringLiteral("1=1"), const QVariantList& binds = {});
    qint64 totalChanges();

    int keySeq = 0;
};
