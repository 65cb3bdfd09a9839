/*
 * Each pass opens its own database handle, runs at most one queued conversion through a fresh
 * preview service, logs a failure as a warning and then notifies the test observer, even when the
 * database could not be opened.
 */
#include "preview/vyrn_preview_worker.h"

#include "db/vyrn_db.h"
#include "preview/vyrn_preview_office_job.h"
#include "preview/vyrn_preview_service.h"

#include <algorithm>
#include <utility>

namespace
{

VyrnPassObserver g_observer;

}  // namespace

// Office conversions take seconds each: never poll more often than once a second.
VyrnPreviewWorker::VyrnPreviewWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, std::max(config.xfer.pollIntervalMs, 1000), parent)
{
}

void VyrnPreviewWorker::setTickObserverForTesting(std::function<void()> observer)
{
    g_observer.set(std::move(observer));
}

void VyrnPreviewWorker::runPass()
{
    QString err;
    {
        VyrnDb handle(config);
        if (handle.open(&err)) {
            VyrnPreviewService service(config, handle.database());
            // Only a negative result is a failure; otherwise err is cleared so that leftover text
            // is not logged.
            if (runPreviewOfficeJob(service, QStringLiteral("preview-worker"), 1, &err) >= 0)
                err.clear();
        }
    }
    if (!err.isEmpty())
        qWarning("preview worker job failed: %s", qUtf8Printable(err));
    g_observer.notify();
}
