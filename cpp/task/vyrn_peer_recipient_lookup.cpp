/*
 * Keeps one process-wide lookup function behind a mutex and forwards each peer recipient question
 * to it, or fails with a fixed code while none is installed.
 */
#include "task/vyrn_peer_recipient_lookup.h"

#include <QMutex>
#include <QMutexLocker>

namespace
{

QMutex g_mutex;
VyrnPeerRecipientLookup g_lookup;

}  // namespace

void installPeerRecipientLookup(VyrnPeerRecipientLookup lookup)
{
    QMutexLocker lock(&g_mutex);
    g_lookup = std::move(lookup);
}

bool lookupPeerRecipient(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                         const QString& peerNodeId, const QString& username, VyrnPeerRecipientProfile* profile,
                         QString* err)
{
    // Copied under the lock and called after it, so a slow lookup holds up no other caller.
    VyrnPeerRecipientLookup lookup;
    {
        QMutexLocker lock(&g_mutex);
        lookup = g_lookup;
    }
    if (!lookup) {
        if (err)
            *err = QStringLiteral("peer_directory_not_installed");
        return false;
    }
    return lookup(config, db, caller, peerNodeId, username, profile, err);
}
