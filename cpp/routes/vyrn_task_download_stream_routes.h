// "/internal/nginx/v1/streams/task-download": the front proxy's pass-through of a granted file-channel download
// of an encrypted task file (GET and HEAD), answered with the plain bytes decrypted from the cipher file as they
// are sent. Only the proxy's own connections with the marker "nginx-download-stream" and an active download
// lease of the decision are served, each lease once (403 "forbidden" for it again). One byte range is answered
// 206; a range that starts past the end, a list of ranges or a value that is not one range is refused with 416.
#pragma once

#include "core/vyrn_config.h"

void registerTaskDownloadStreamRoute(const VyrnConfig& config);
