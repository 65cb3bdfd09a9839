// The HTTP families of the metrics: requests by route group, method and status class, their latency, the requests
// in flight and the body bytes in and out. A route group is the declaring service of the route's declaration row
// (the owner's part before "::"), so the label set is bounded by the declaration table, never by a path.
#pragma once

namespace zhttp {
class HttpApp;
}

// Installs the observer on the server (before run()); the observer lives as long as the process.
void vyrnInstallHttpMetrics(zhttp::HttpApp& app);
