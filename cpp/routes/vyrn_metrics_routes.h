// The route "/metrics": the Prometheus text exposition of the process's metrics for a scraper that presents
// the bearer token of web.metricsToken. With no token set the route answers 404, as for a path nobody serves.
#pragma once

struct VyrnConfig;

void registerVyrnMetricsRoute(const VyrnConfig& config);
