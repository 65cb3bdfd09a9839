// The process's metrics: counters, gauges and histograms, each registered once under a fixed family name and a
// fixed, small label set, and the Prometheus text exposition of all of them. A handle is resolved once (at
// start-up or in a function-local static) and is then a pointer bump from any thread: no lookup per event.
// This header keeps the metrics library out of every other file's includes; only vyrn_metrics.cpp sees it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using VyrnMetricLabels = std::initializer_list<std::pair<const char*, const char*>>;

class VyrnCounter {
public:
    VyrnCounter() = default;
    explicit VyrnCounter(void* metric) : metric_(metric) {}
    void add(double value = 1.0) const;

private:
    void* metric_ = nullptr;
};

class VyrnGauge {
public:
    VyrnGauge() = default;
    explicit VyrnGauge(void* metric) : metric_(metric) {}
    void set(double value) const;
    void add(double value = 1.0) const;
    void sub(double value = 1.0) const;

private:
    void* metric_ = nullptr;
};

class VyrnHistogram {
public:
    VyrnHistogram() = default;
    explicit VyrnHistogram(void* metric) : metric_(metric) {}
    void observe(double value) const;

private:
    void* metric_ = nullptr;
};

// The same family name and labels give the same handle. A family name registered with another type is a
// programming error and aborts. Histogram buckets are fixed by the family's first registration.
VyrnCounter vyrnMetricCounter(const char* family, const char* help, VyrnMetricLabels labels = {});
VyrnGauge vyrnMetricGauge(const char* family, const char* help, VyrnMetricLabels labels = {});
VyrnHistogram vyrnMetricHistogram(const char* family, const char* help, const std::vector<double>& buckets,
                                  VyrnMetricLabels labels = {});

// Bucket bounds in seconds for durations from a millisecond to a few minutes.
const std::vector<double>& vyrnMetricSecondsBuckets();

// Called at each exposition, before the families are read: for gauges that are cheap to read at that moment
// (process figures, cached values). Never for anything that waits on the database's write side.
void vyrnMetricsAddRefresher(std::function<void()> refresher);

// The text exposition (format 0.0.4) of every family, refreshers run first.
std::string vyrnMetricsText();

// Benchmarks only: with counting off, handles ignore events (the families stay registered).
void vyrnMetricsSetCountingForBench(bool on);
