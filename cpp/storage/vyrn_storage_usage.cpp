// Tenant storage usage (what of its quota a tenant occupies) and the process-wide table of running expansions.
#include "storage/vyrn_storage_control.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();

qint64 addSat(qint64 a, qint64 b)
{
    // Tests before adding, because signed overflow is undefined: with a = kMax - 5 and b = 10, b
    // is above 5 and the result stays at kMax.
    if (a > 0 && b > kMax - a)
        return kMax;
    return a + b;
}

// A sum read as SQLite's floating TOTAL: exact far beyond any real volume, and saturating instead of failing.
qint64 saturatedTotal(const QVariant& value)
{
    const double d = value.toDouble();
    // NULL reads as 0.0, so an absent sum ends here too.
    if (d <= 0)
        return 0;
    // As a double this literal is 2^63, the first value that no longer fits a qint64, so the
    // comparison has to include equality before the cast below.
    if (d >= 9223372036854775807.0)
        return kMax;
    return static_cast<qint64>(d);
}

// Volume control key -> expansions running on that volume. Entries exist only while their count is at least 1.
struct ExpansionTable {
    // Held for every look at or change of the counts, by release() as well as beginExpansion().
    QMutex mutex;
    QHash<QString, int> running;
};

ExpansionTable& expansions()
{
    static ExpansionTable* table = new ExpansionTable;  // outlives every thread that may still release a guard
    return *table;
}

}  // namespace

// ---- usage ------------------------------------------------------------------------------------------------------

TenantStorageUsage VyrnStorageControlService::tenantStorageUsage(qint64 tenantId, QString* err)
{
    TenantStorageUsage usage;
    QString prefix;
    // The query joins this prefix to an entry's relative path, so it must end in exactly one
    // slash: "/srv/a/" is cleaned to "/srv/a" and becomes "/srv/a/" again, while "/" stays as it
    // is. Without an archive root it stays empty, and the query then matches no archive entry to
    // an artifact.
    if (!config.archive.rootDir.isEmpty()) {
        prefix = QDir::cleanPath(config.archive.rootDir);
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
    }
    // One statement gives all four sums, so they describe the same moment. Artifacts with the same
    // locator count once at their largest size: rows of 100 and 120 bytes add 120. Entries of the
    // newest ready scan count only if no live artifact covers the same path. Reservations count
    // without their margin, so 1000 bytes with a margin of 200 add 800.
    VyrnStatement q(
        db,
        QStringLiteral(
            "WITH live AS (SELECT relative_path, external_path, physical_size FROM content_artifact "
            "  WHERE tenant_id=:t AND physical_accounting='file' AND state<>'deleted'), "
            "located AS (SELECT CASE WHEN relative_path<>'' THEN 'relative:' || relative_path "
            "  ELSE 'external:' || external_path END AS locator, MAX(physical_size) AS size FROM live GROUP BY 1), "
            "scan AS (SELECT scan_id FROM storage_inventory_scan WHERE tenant_id=:t AND state='ready' "
            "  ORDER BY id DESC LIMIT 1) "
            "SELECT (SELECT {total(size)} FROM located), "
            "(SELECT {total(e.physical_size)} FROM storage_inventory_entry e WHERE e.scan_id=(SELECT scan_id FROM scan) "
            "  AND e.exists_now=1 AND e.artifact_id IS NULL "
            "  AND e.classification IN ('untracked_protected','conflict') "
            "  AND NOT (e.volume_role='data' AND EXISTS(SELECT 1 FROM live a WHERE a.relative_path=e.relative_locator)) "
            "  AND NOT (e.volume_role='archive' AND :prefix<>'' AND EXISTS(SELECT 1 FROM live a "
            "    WHERE a.relative_path='' AND a.external_path=:prefix || e.relative_locator))), "
            "(SELECT {total(original_size)} FROM approval_material WHERE tenant_id=:t AND material_kind='attachment' "
            "  AND content_b64 IS NOT NULL AND content_cleared_at IS NULL), "
            "(SELECT {total(CASE WHEN reserved_bytes > margin_bytes THEN reserved_bytes - margin_bytes ELSE 0 END)} FROM storage_reservation WHERE tenant_id=:t "
            "  AND state='active' "
            "  AND expires_at>:now)"));
    if (q.isPrepared()) {
        q->bindValue(QStringLiteral(":t"), tenantId);
        q->bindValue(QStringLiteral(":prefix"), prefix);
        q->bindValue(QStringLiteral(":now"), now());
        // The outer SELECT has no FROM and gives one row even for a tenant without data, so a
        // missing row is a failure and not zero usage.
        if (q->exec() && q->next()) {
            usage.registeredArtifactBytes = saturatedTotal(q->value(0));
            usage.inventoryProtectedBytes = saturatedTotal(q->value(1));
            usage.approvalAttachmentBytes = saturatedTotal(q->value(2));
            usage.activeReservationBytes = saturatedTotal(q->value(3));
            usage.usedBytes = addSat(addSat(usage.registeredArtifactBytes, usage.inventoryProtectedBytes),
                                     addSat(usage.approvalAttachmentBytes, usage.activeReservationBytes));
            usage.ok = true;
            return usage;
        }
    }
    // A failed prepare, a failed run and a missing row all end here, with ok not set by this
    // method.
    setErr(err, QStringLiteral("storage_usage_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    return usage;
}

qint64 VyrnStorageControlService::tenantUsedBytes(qint64 tenantId, QString* err)
{
    const TenantStorageUsage usage = tenantStorageUsage(tenantId, err);
    // -1 can stand for failure because the four sums and their total never fall below 0.
    return usage.ok ? usage.usedBytes : -1;
}

QJsonObject VyrnStorageControlService::tenantUsage(qint64 tenantId, QString* err)
{
    const TenantStorageUsage usage = tenantStorageUsage(tenantId, err);
    const qint64 quota = tenantQuotaBytes(tenantId, err);
    // An empty object tells the caller that the usage could not be read or that there is no quota
    // of at least 1.
    if (!usage.ok || quota < 1)
        return {};

    QJsonArray volumes;
    QSet<QString> seen;
    for (const QString& role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"),
                                QStringLiteral("system")}) {
        const VolumeState v = probeVolume(role);
        // Roles that share a volume yield one entry, under the first role in the list above. A
        // role whose volume could not be found has no key and is left out.
        if (v.volumeKey.isEmpty() || seen.contains(v.volumeKey))
            continue;
        seen.insert(v.volumeKey);
        volumes.append(volumePublicJson(v));
    }

    // Stays 0 if the query fails; the rest of the answer is still given.
    qint64 waiting = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task WHERE tenant_id=? AND storage_block_code IS NOT "
                                           "NULL AND status<>'C'"));
        if (q.isPrepared()) {
            q->addBindValue(tenantId);
            if (q->exec() && q->next())
                waiting = q->value(0).toLongLong();
        }
    }
    // Usage may be above the quota: with a quota of 100 and 130 used, left is -30 and 0 is
    // reported.
    const qint64 left = quota - usage.usedBytes;
    return QJsonObject{{QStringLiteral("quotaBytes"), static_cast<double>(quota)},
                       {QStringLiteral("usedBytes"), static_cast<double>(usage.usedBytes)},
                       {QStringLiteral("availableQuotaBytes"), static_cast<double>(left >= 1 ? left : 0)},
                       {QStringLiteral("registeredArtifactBytes"), static_cast<double>(usage.registeredArtifactBytes)},
                       {QStringLiteral("inventoryProtectedBytes"), static_cast<double>(usage.inventoryProtectedBytes)},
                       {QStringLiteral("approvalAttachmentBytes"), static_cast<double>(usage.approvalAttachmentBytes)},
                       {QStringLiteral("activeReservationBytes"), static_cast<double>(usage.activeReservationBytes)},
                       {QStringLiteral("waitingTaskCount"), static_cast<double>(waiting)},
                       {QStringLiteral("volumes"), volumes}};
}

// ---- expansions -------------------------------------------------------------------------------------------------

StorageExpansionGuard::~StorageExpansionGuard()
{
    release();
}

StorageExpansionGuard& StorageExpansionGuard::operator=(StorageExpansionGuard&& other) noexcept
{
    // Without this test a self-move would release the guard's own expansions.
    if (this == &other)
        return *this;
    // The counts this guard already holds must go down before its keys are overwritten, or nothing
    // would lower them later.
    release();
    volumeKeys_ = std::move(other.volumeKeys_);
    active_ = other.active_;
    underPressure_ = other.underPressure_;
    // The source is left inactive, so its destructor does not lower the same counts a second time.
    other.volumeKeys_.clear();
    other.active_ = false;
    other.underPressure_ = false;
    return *this;
}

void StorageExpansionGuard::release()
{
    // Makes a second release do nothing, such as the destructor after an explicit release or after
    // a move.
    if (!active_)
        return;
    ExpansionTable& table = expansions();
    const QMutexLocker lock(&table.mutex);
    for (const QString& key : std::as_const(volumeKeys_)) {
        auto it = table.running.find(key);
        if (it == table.running.end())
            continue;
        // The last expansion removes the entry and so keeps the table's rule of counts from 1 up;
        // a count of 2 becomes 1.
        if (*it <= 1)
            table.running.erase(it);
        else
            --*it;
    }
    volumeKeys_.clear();
    active_ = false;
    underPressure_ = false;
}

bool VyrnStorageControlService::beginExpansion(const QStringList& volumeRoles, StorageExpansionGuard* guard,
                                               QString* err)
{
    if (!guard || volumeRoles.isEmpty()) {
        setErr(err, QStringLiteral("storage_expansion_bad_request"));
        return false;
    }
    // A reused guard gives up its old place first, otherwise it would compete with itself: on a
    // volume that allows one expansion it would be told busy. This has to happen before the table
    // is locked below, since release() takes the same mutex. The old place is gone even if this
    // call then fails.
    guard->release();

    QStringList keys;        // in the order first seen
    QHash<QString, int> levels;  // volume control key -> expansions allowed at once
    for (const QString& role : volumeRoles) {
        // Empty names are passed over; a list of nothing else leaves keys empty and is refused
        // after the loop.
        if (role.isEmpty())
            continue;
        const VolumeState v = probeVolume(role);
        int level = 0;
        // One unusable volume refuses the whole request, and no count has been raised yet.
        if (v.volumeKey.isEmpty() || v.state == QLatin1String("unavailable")) {
            setErr(err, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (v.state == QLatin1String("normal")) {
            level = 2;
        } else if (v.state == QLatin1String("pressure")) {
            level = 1;
        } else {
            // Only normal and pressure admit expansions; a write-blocked volume gets the space
            // code.
            setErr(err, v.state == QLatin1String("recovery_only") ? QStringLiteral("storage_metadata_unavailable")
                                                                   : QStringLiteral("source_storage_space_insufficient"));
            return false;
        }
        const QString key = volumeControlKey(config, v.volumeKey);
        auto it = levels.find(key);
        // Several roles on one volume take one place together. Should the state change between two
        // probes, the lower limit holds.
        if (it == levels.end()) {
            levels.insert(key, level);
            keys << key;
        } else {
            *it = qMin(*it, level);
        }
    }
    if (keys.isEmpty()) {
        setErr(err, QStringLiteral("storage_expansion_bad_request"));
        return false;
    }

    ExpansionTable& table = expansions();
    // The volumes were probed before this lock. Checking and raising stay under one lock, or two
    // callers could both see the last free place and both take it.
    const QMutexLocker lock(&table.mutex);
    // All volumes are checked before one is raised, so a busy second volume leaves the count of
    // the first untouched.
    for (const QString& key : std::as_const(keys)) {
        if (table.running.value(key, 0) >= levels.value(key)) {
            setErr(err, QStringLiteral("storage_expansion_busy"));
            return false;
        }
    }
    for (const QString& key : std::as_const(keys))
        ++table.running[key];
    // From here the guard owes one count on each of these keys, which release() pays back.
    guard->volumeKeys_ = keys;
    guard->active_ = true;
    // Level 2 belongs to a normal volume, so a lower one means that at least one volume was under
    // pressure.
    guard->underPressure_ =
        std::any_of(keys.cbegin(), keys.cend(), [&](const QString& key) { return levels.value(key) < 2; });
    return true;
}
