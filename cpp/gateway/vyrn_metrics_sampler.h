// The gauges of the metrics that need a query: files waiting by stage and reason with the age of the oldest,
// backend jobs by kind and state, leases held, sessions live, and the free bytes of the data and database
// volumes. A thread of its own reads them every few seconds with plain reads (never a write transaction), so a
// scrape only reads the last values and costs the same at any size of database.
#pragma once

struct VyrnConfig;

// Starts the thread once per process (later calls do nothing); it keeps its own copy of the configuration and
// runs until the process ends.
void vyrnStartMetricsSampler(const VyrnConfig& config);

// One round now, on the calling thread (tests, benchmarks); false with *err when a read failed.
class QString;
bool vyrnSampleMetricsOnce(const VyrnConfig& config, QString* err);
