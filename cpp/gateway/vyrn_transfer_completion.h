// The front proxy's reports that a transfer it was granted has ended: the rate-limit transfer lease that paced it
// goes back, and for a task file download the download lease too, the prepared copy's own lease after a whole-file
// GET, and the content ledger gets the chance to reclaim the prepared copy. Everything comes in request headers;
// a handled report is answered 204 with an empty body, a repeated one as well.
#pragma once

#include "core/vyrn_http_reply.h"
#include "gateway/vyrn_drogon_request.h"

#include <QString>

struct VyrnConfig;

// "RL" and 32 upper-case hexadecimal digits, exactly.
bool isRateLimitTransferLeaseId(const QString& leaseId);
// "CL" and 32 upper-case hexadecimal digits, exactly.
bool isDownloadLeaseId(const QString& leaseId);

// "/internal/nginx/v1/events/rate-transfer-complete": the marker "nginx-rate-completion" (403 "permission_denied"),
// a well-formed "X-Vyr-Rate-Limit-Lease" (400 "bad_rate_limit_transfer_lease"), then the release; 204.
VyrnHttpResponse rateTransferCompletion(const VyrnConfig& config, const VyrnDrogonRequestInput& request);
// "/internal/nginx/v1/events/task-download-complete": the marker "nginx-download-completion", a well-formed
// "X-Vyr-Download-Lease" ("bad_download_lease"), an optional rate-limit lease with its "X-Vyr-Body-Bytes-Sent",
// then the releases and the reclaim; 204.
VyrnHttpResponse taskDownloadCompletion(const VyrnConfig& config, const VyrnDrogonRequestInput& request);
