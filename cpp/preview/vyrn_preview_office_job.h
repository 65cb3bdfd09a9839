// The runner of Office preview jobs ("preview_office_pdf" backend jobs), called by the preview worker's tick.
#pragma once

#include <QString>

class VyrnPreviewService;

// Runs due jobs one after the other, at most maxJobs (below 1 counts as 1), with the claim owner (empty:
// "preview-worker"). Each job is converted through the spool and blocks the thread up to its deadline. The number
// of jobs handled, or -1 (with *err) when it failed before handling any.
int runPreviewOfficeJob(VyrnPreviewService& service, const QString& owner, int maxJobs, QString* err);
