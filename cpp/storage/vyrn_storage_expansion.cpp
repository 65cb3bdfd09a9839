/*
 * Lets one writer at a time in this process fill a volume. beginExpansion turns roles into volume
 * keys, refuses a volume whose probe reports trouble, and then claims all the keys under the mutex
 * or none of them. The guard carries the claim until release or its destructor gives the keys
 * back. The claims live in process memory, so they do not hold back another process.
 */
#include "storage/vyrn_storage_control.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

// Volumes some writer of this process is filling right now, by volume key.
QMutex g_expansionMutex;
QSet<QString> g_expandingVolumes;

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

} // namespace

StorageExpansionGuard::~StorageExpansionGuard()
{
    release();
}

void StorageExpansionGuard::release()
{
    if (volumeKeys_.isEmpty())
        return;
    QMutexLocker lock(&g_expansionMutex);
    for (const QString& key : std::as_const(volumeKeys_))
        g_expandingVolumes.remove(key);
    // Clearing the list makes a second release do nothing; otherwise it could remove a key that
    // another guard has claimed since.
    volumeKeys_.clear();
}

bool VyrnStorageControlService::beginExpansion(const QStringList& volumeRoles, StorageExpansionGuard* guard,
                                               QString* err)
{
    if (volumeRoles.isEmpty() || !guard || guard->isActive()) {
        setErr(err, QStringLiteral("storage_expansion_bad_request"));
        return false;
    }
    QStringList keys;
    for (const QString& role : volumeRoles) {
        const VolumeState v = probeVolume(role);
        if (v.error == QLatin1String("storage_metadata_unavailable") || v.state == QLatin1String("recovery_only")) {
            setErr(err, QStringLiteral("storage_metadata_unavailable"));
            return false;
        }
        if (v.volumeKey.isEmpty() || !v.error.isEmpty() || v.state == QLatin1String("unavailable")) {
            setErr(err, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (v.state == QLatin1String("write_blocked")) {
            setErr(err, QStringLiteral("source_storage_space_insufficient"));
            return false;
        }
        const QString key = volumeControlKey(config, v.volumeKey);
        if (!keys.contains(key))
            keys << key;
    }
    // The check of all keys and their insertion share one lock, so two callers cannot both find a
    // key free, and a busy volume leaves nothing claimed.
    QMutexLocker lock(&g_expansionMutex);
    for (const QString& key : std::as_const(keys)) {
        if (g_expandingVolumes.contains(key)) {
            setErr(err, QStringLiteral("storage_expansion_busy"));
            return false;
        }
    }
    for (const QString& key : std::as_const(keys))
        g_expandingVolumes.insert(key);
    guard->volumeKeys_ = keys;
    return true;
}
