/*
 * Builds the simulated storage environment for admission tests and the helpers that fill its
 * tables. SetUp fills the mount table, and platform() hands the service functions that read that
 * table and the clock at call time. A test can therefore change a volume or the time between calls
 * and the next measurement sees it. The remaining helpers reserve space, change quotas and insert
 * or read rows through the ledger fixture's connection.
 */
#include "admission_fixture.h"

#include <QDir>
#include <QMutexLocker>

void AdmissionTest::SetUp()
{
    LedgerTest::SetUp();
    VyrnConfig& c = config();
    // Only the directory is created; no configuration file is written here.
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/etc")));
    c.configPath = root() + QStringLiteral("/etc/zulvas.json");
    c.storage.admissionEnabled = true;
    c.storage.dataStopLineBytes = GiB;
    c.storage.systemStopLineBytes = GiB;
    c.storage.recoveryHysteresisBytes = GiB;
    // Catches absolute paths outside the temporary directory, on a different device from the main
    // volume.
    mounts[QStringLiteral("/")] = AdmissionVolume{QStringLiteral("/dev/rootfs"), 100 * GiB, 50 * GiB};
    mounts[root()] = AdmissionVolume{QStringLiteral("/dev/main"), 100 * GiB, 50 * GiB};
}

// The functions capture this fixture, so it must outlive any service built with them. The mount
// table and clock are read without a lock, so a test should not change them while other threads
// use the service.
StorageControlPlatform AdmissionTest::platform()
{
    StorageControlPlatform p;
    p.measure = [this](const QString& path) {
        QString best;
        for (auto it = mounts.constBegin(); it != mounts.constEnd(); ++it) {
            const QString& m = it.key();
            // Appending the slash keeps a mount at "/x/db" from claiming "/x/db2". The root mount
            // already ends in one.
            const bool under = path == m || path.startsWith(m == QLatin1String("/") ? m : m + QLatin1Char('/'));
            if (under && m.size() > best.size())
                best = m;
        }
        // With no matching mount this is a default volume, ready but with zero sizes.
        const AdmissionVolume v = mounts.value(best);
        VolumeMeasurement out;
        out.valid = true;
        out.ready = v.ready;
        out.bytesTotal = v.total;
        out.bytesAvailable = v.available;
        out.fileSystemType = QStringLiteral("fakefs");
        out.mountRoot = best;
        out.deviceId = v.device;
        return out;
    };
    p.now = [this] { return clock; };
    p.sleepMs = [this](int ms) {
        // Services on several threads may record their waits at once. Nothing really sleeps.
        const QMutexLocker lock(&sleepsMutex);
        sleeps << ms;
    };
    return p;
}

// Returns the table entry itself, so a test can lower the free space or clear ready later. A
// second call for the same path puts the default sizes back.
AdmissionVolume& AdmissionTest::mountAt(const QString& relative, const QString& device)
{
    const QString path = root() + QLatin1Char('/') + relative;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(QDir().mkpath(path));
    mounts[path] = AdmissionVolume{device, 100 * GiB, 50 * GiB};
    return mounts[path];
}

// Looks the path up exactly, without the prefix search of measure, so it needs a path that was
// given to mountAt, or an empty one for the main volume.
QString AdmissionTest::volumeKeyOf(const QString& relative) const
{
    const QString path = relative.isEmpty() ? root() : root() + QLatin1Char('/') + relative;
    return mounts.value(path).device + QLatin1Char('|') + path;
}

StorageRequirements AdmissionTest::needs(const QMap<QString, qint64>& bytes, const QMap<QString, qint64>& inodes) const
{
    StorageRequirements r;
    r.bytesByRole = bytes;
    r.inodesByRole = inodes;
    return r;
}

// A tenant of 0 means the fixture's own. Each role asks for 3 inodes along with its bytes. Without
// a key, the owner decides it: owner "T1" sends "send:T1" every time, so a test that needs
// distinct keys for one owner must pass them.
StorageReservationResult AdmissionTest::reserveAs(const QString& ownerKey, const QMap<QString, qint64>& bytes,
                                                  qint64 ttl, qint64 tenant, const QString& key)
{
    const qint64 t = tenant > 0 ? tenant : tenantId;
    const QString corp = value(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"), {t}).toString();
    QMap<QString, qint64> inodes;
    for (auto it = bytes.constBegin(); it != bytes.constEnd(); ++it)
        inodes.insert(it.key(), 3);
    return storage().reserve(t, corp, QStringLiteral("send"), QStringLiteral("task"), ownerKey,
                             key.isEmpty() ? QStringLiteral("send:") + ownerKey : key, needs(bytes, inodes), ttl);
}

// An empty string from exec means the statement succeeded. An UPDATE that matches no row succeeds
// too, so the tenant must already have a policy row.
void AdmissionTest::setQuota(qint64 quota, qint64 tenant)
{
    EXPECT_EQ(exec(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=? WHERE tenant_id=?"),
                   {quota, tenant > 0 ? tenant : tenantId}),
              QString());
}

QVariantMap AdmissionTest::reservationRow(const QString& reservationId, const QString& role)
{
    const qint64 id = value(QStringLiteral("SELECT id FROM storage_reservation WHERE reservation_id=? AND "
                                           "volume_role=?"),
                            {reservationId, role})
                          .toLongLong();
    // A missing row reads as id 0 and gives an empty map.
    return id > 0 ? row(QStringLiteral("storage_reservation"), id) : QVariantMap();
}

qint64 AdmissionTest::addTenant(const QString& corp)
{
    return insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), corp},
                                                      {QStringLiteral("name"), corp},
                                                      {QStringLiteral("created_at"), 1000},
                                                      {QStringLiteral("updated_at"), 1000}});
}

qint64 AdmissionTest::addAttachment(qint64 size, const QVariantMap& fields)
{
    // Counts on across the tests of one process, so material ids do not repeat within it.
    static int seq = 0;
    QVariantMap f{{QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("material_id"), QStringLiteral("M%1").arg(++seq)},
                  {QStringLiteral("approval_type"), QStringLiteral("send")},
                  {QStringLiteral("target_type"), QStringLiteral("task")},
                  {QStringLiteral("target_id"), QStringLiteral("T0")},
                  {QStringLiteral("material_kind"), QStringLiteral("attachment")},
                  {QStringLiteral("content_b64"), QStringLiteral("QUJD")},
                  {QStringLiteral("original_size"), size},
                  {QStringLiteral("created_by"), aliceId},
                  {QStringLiteral("created_at"), 1000},
                  {QStringLiteral("updated_at"), 1000}};
    // Runs after the defaults, so a caller's value replaces the default for the same column.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("approval_material"), f);
}
