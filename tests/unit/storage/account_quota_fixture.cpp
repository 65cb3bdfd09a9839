/*
 * Writes the database rows that quota tests start from and wraps the service's admission call with
 * fixed arguments, so a test names just the users, the byte counts and, when it matters, the key.
 * The row builders and admit draw their numbers from one counter, keySeq, which keeps generated
 * ids and keys distinct within a test. Rows inserted here go straight into the tables, so a
 * reservation added this way passes no limit check, unlike one obtained through admit.
 */
#include "account_quota_fixture.h"

#include <QDateTime>

void QuotaTest::SetUp()
{
    // This override replaces the inherited SetUp, so without the explicit call none of the base
    // fixture's preparation would run.
    LedgerTest::SetUp();
}

qint64 QuotaTest::addObject(qint64 size, const QString& state)
{
    // The same number goes into object_id and origin_key, so two objects of one test differ in
    // both. With keySeq at 4 the next object is q-obj-5 with origin key o-5.
    const int n = ++keySeq;
    return insertRow(QStringLiteral("content_object"), {{QStringLiteral("object_id"), QStringLiteral("q-obj-%1").arg(n)},
                                                        {QStringLiteral("corp_id"), corpId},
                                                        {QStringLiteral("tenant_id"), tenantId},
                                                        {QStringLiteral("logical_size"), size},
                                                        {QStringLiteral("origin_kind"), QStringLiteral("test")},
                                                        {QStringLiteral("origin_key"), QStringLiteral("o-%1").arg(n)},
                                                        {QStringLiteral("state"), state},
                                                        {QStringLiteral("created_at"), 1000},
                                                        {QStringLiteral("updated_at"), 1000}});
}

qint64 QuotaTest::addReference(qint64 objectId, const QString& type, qint64 owner, const QVariantMap& fields)
{
    const int n = ++keySeq;
    QVariantMap f{{QStringLiteral("reference_id"), QStringLiteral("q-ref-%1").arg(n)},
                  {QStringLiteral("content_object_id"), objectId},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("reference_type"), type},
                  {QStringLiteral("reference_key"), QStringLiteral("key-%1").arg(n)},
                  {QStringLiteral("owner_user_id"), owner},
                  {QStringLiteral("active"), 1},
                  {QStringLiteral("created_at"), 1000 + n},
                  {QStringLiteral("updated_at"), 1000 + n}};
    // QMap::insert replaces the value under an existing key, so an override beats the default
    // above, and a column not listed there is added to the row.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("content_reference"), f);
}

qint64 QuotaTest::holdBytes(qint64 owner, qint64 size)
{
    const qint64 object = addObject(size);
    addReference(object, QStringLiteral("approval"), owner);
    QString err;
    // A failed reconciliation is recorded but does not stop the test. ASSERT_TRUE could not be
    // used here, because it returns without a value.
    EXPECT_TRUE(quota().reconcileTenant(tenantId, &err)) << err.toStdString();
    return object;
}

qint64 QuotaTest::addReservation(qint64 user, qint64 granted, const QVariantMap& fields)
{
    const int n = ++keySeq;
    // Granted and reserved bytes start equal and the expiry lies an hour ahead, so by default the
    // row is live and counts in full.
    QVariantMap f{{QStringLiteral("reservation_id"), QStringLiteral("AQR-ROW-%1").arg(n)},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("user_id"), user},
                  {QStringLiteral("operation_type"), QStringLiteral("send")},
                  {QStringLiteral("owner_type"), QStringLiteral("task")},
                  {QStringLiteral("owner_key"), QStringLiteral("T")},
                  {QStringLiteral("idempotency_key"), QStringLiteral("row-%1").arg(n)},
                  {QStringLiteral("payload_digest"), QStringLiteral("d")},
                  {QStringLiteral("granted_bytes"), granted},
                  {QStringLiteral("reserved_bytes"), granted},
                  {QStringLiteral("state"), QStringLiteral("active")},
                  {QStringLiteral("created_at"), 1000},
                  {QStringLiteral("updated_at"), 1000},
                  {QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + 3600}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("account_storage_reservation"), f);
}

void QuotaTest::setLimit(qint64 user, const QVariant& limit)
{
    // A null limit makes the user unlimited. An UPDATE that matches no row is no error either, so
    // the user needs a policy row beforehand.
    EXPECT_EQ(exec(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=? WHERE user_id=?"), {limit, user}),
              QString());
}

AccountQuotaAdmission QuotaTest::admit(const QMap<qint64, qint64>& bytes, const QString& key)
{
    // A test that wants a replay passes the same key twice; leaving it empty makes every call a
    // new request.
    const QString k = key.isEmpty() ? QStringLiteral("k-%1").arg(++keySeq) : key;
    return quota().reserve(tenantId, corpId, bytes, QStringLiteral("send"), QStringLiteral("task"),
                           QStringLiteral("T"), k, QStringLiteral("d"), 3600);
}

qint64 QuotaTest::reservationRows(const QString& where, const QVariantList& binds)
{
    // The condition is pasted into the SQL text, while values for its question marks travel
    // separately in binds.
    return count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE %1").arg(where), binds);
}

qint64 QuotaTest::totalChanges()
{
    // SQLite counts changed rows per connection since it was opened, so only the difference
    // between two readings on this connection means anything.
    return count(QStringLiteral("SELECT total_changes()"));
}
