// The isolated Office conversion worker mode of zulvas-drogon: it serves the preview spool and
// never loads the server configuration. Until the conversion worker exists it refuses to run.
#pragma once

#include <QString>

// Runs the worker against the absolute spool root with the absolute LibreOffice entry point.
// Exit codes: 0 ended normally, 64 "preview_worker_configuration_invalid", 70
// "preview_worker_supervisor_unavailable", 73 "preview_worker_spool_unavailable", 74
// "preview_worker_claim_failed", 75 "preview_worker_already_running" (or, with once, nothing was
// processed). *err is filled on failure.
int runOfficePreviewWorker(const QString& spoolRoot, const QString& executablePath, bool once, QString* err);
