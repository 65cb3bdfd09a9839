#include "preview/vyrn_preview_worker_mode.h"

int runOfficePreviewWorker(const QString& spoolRoot, const QString& executablePath, bool once, QString* err)
{
    Q_UNUSED(spoolRoot);
    Q_UNUSED(executablePath);
    Q_UNUSED(once);
    // The conversion worker is not part of this build: refuse as a configuration that cannot run,
    // so a supervisor never mistakes the mode for a worker that is serving the spool.
    if (err)
        *err = QStringLiteral("preview_worker_configuration_invalid");
    return 64;
}
