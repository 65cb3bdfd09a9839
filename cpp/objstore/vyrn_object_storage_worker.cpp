#include "objstore/vyrn_object_storage_worker.h"

#include "db/vyrn_db.h"
#include "objstore/vyrn_object_storage.h"

#include <algorithm>
#include <utility>

namespace {

VyrnPassObserver g_observer;

} // namespace

// Deliveries wait on remote replies; polling faster than four times a second gains nothing.
VyrnObjectStorageWorker::VyrnObjectStorageWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, std::max(config.objectStorageRecipients.pollIntervalMs, 250), parent) {}

void VyrnObjectStorageWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_observer.set(std::move(observer));
}

void VyrnObjectStorageWorker::runPass() {
    QString err;
    {
        VyrnDb handle(config);
        if (handle.open(&err)) {
            // The service goes before the connection does.
            VyrnObjectStorageService service(config, handle.database());
            if (service.runOnce(QStringLiteral("object-storage-worker"), 1, &err) >= 0)
                err.clear();
        }
    }
    // A job's own outcomes are in its rows; only a pass that could not record one, or no connection, is logged.
    if (!err.isEmpty())
        qWarning("object storage delivery worker failed: %s", err.toLocal8Bit().constData());
    g_observer.notify();
}
