// Built on prometheus-cpp's core library (registry, families, text serializer); its web server is not used, the
// exposition is served by our own HTTP layer. Process figures come from /proc/self at exposition time.
#include "core/vyrn_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace
{

// Gates add, sub and observe on the handles; VyrnGauge::set does not read it. Relaxed order is
// enough, as no other data is published through it.
std::atomic<bool> gCounting{true};

// The registry owns the families and the maps hold plain pointers into it, one map per type so
// that checkUnique can find a name used under another type. The mutex guards the maps and the
// refresher list.
struct Families {
    std::mutex mutex;
    prometheus::Registry registry;
    std::map<std::string, prometheus::Family<prometheus::Counter>*> counters;
    std::map<std::string, prometheus::Family<prometheus::Gauge>*> gauges;
    std::map<std::string, prometheus::Family<prometheus::Histogram>*> histograms;
    std::vector<std::function<void()>> refreshers;
};

Families& families()
{
    static Families* f = new Families; // never destroyed: handles stay valid through static destruction
    return *f;
}

// Copies the texts into strings, so the caller's pointers need not outlive the call. emplace keeps
// the first value when a key comes twice.
prometheus::Labels toLabels(VyrnMetricLabels labels)
{
    prometheus::Labels out;
    for (const auto& [key, value] : labels)
        out.emplace(key, value);
    return out;
}

// type is 0 for a counter, 1 for a gauge and 2 for a histogram. The map of the caller's own type
// is skipped, so asking again with the same type passes. Call it with f.mutex held and before the
// slot is created.
void checkUnique(Families& f, const std::string& name, int type)
{
    const bool clash = (type != 0 && f.counters.count(name)) || (type != 1 && f.gauges.count(name)) ||
                       (type != 2 && f.histograms.count(name));
    if (clash)
        qFatal("metric family %s registered with two types", name.c_str());
}

} // namespace

// The cast relies on metric_ having come from vyrnMetricCounter, since a void pointer carries no
// type. A default-constructed handle holds null and does nothing.
void VyrnCounter::add(double value) const
{
    if (metric_ && gCounting.load(std::memory_order_relaxed))
        static_cast<prometheus::Counter*>(metric_)->Increment(value);
}

void VyrnGauge::set(double value) const
{
    if (metric_)
        static_cast<prometheus::Gauge*>(metric_)->Set(value);
}

void VyrnGauge::add(double value) const
{
    if (metric_ && gCounting.load(std::memory_order_relaxed))
        static_cast<prometheus::Gauge*>(metric_)->Increment(value);
}

void VyrnGauge::sub(double value) const
{
    if (metric_ && gCounting.load(std::memory_order_relaxed))
        static_cast<prometheus::Gauge*>(metric_)->Decrement(value);
}

void VyrnHistogram::observe(double value) const
{
    if (metric_ && gCounting.load(std::memory_order_relaxed))
        static_cast<prometheus::Histogram*>(metric_)->Observe(value);
}

VyrnCounter vyrnMetricCounter(const char* family, const char* help, VyrnMetricLabels labels)
{
    Families& f = families();
    std::lock_guard<std::mutex> lock(f.mutex);
    const std::string name(family);
    checkUnique(f, name, 0);
    // operator[] makes a null slot for a new name, which Register then fills; later calls reuse
    // that family and their help text is ignored. Add returns the existing metric when the labels
    // are already known, so equal calls share one metric.
    auto& slot = f.counters[name];
    if (!slot)
        slot = &prometheus::BuildCounter().Name(name).Help(help).Register(f.registry);
    return VyrnCounter(&slot->Add(toLabels(labels)));
}

VyrnGauge vyrnMetricGauge(const char* family, const char* help, VyrnMetricLabels labels)
{
    Families& f = families();
    std::lock_guard<std::mutex> lock(f.mutex);
    const std::string name(family);
    checkUnique(f, name, 1);
    auto& slot = f.gauges[name];
    if (!slot)
        slot = &prometheus::BuildGauge().Name(name).Help(help).Register(f.registry);
    return VyrnGauge(&slot->Add(toLabels(labels)));
}

VyrnHistogram vyrnMetricHistogram(const char* family, const char* help, const std::vector<double>& buckets,
                                  VyrnMetricLabels labels)
{
    Families& f = families();
    std::lock_guard<std::mutex> lock(f.mutex);
    const std::string name(family);
    checkUnique(f, name, 2);
    auto& slot = f.histograms[name];
    if (!slot)
        slot = &prometheus::BuildHistogram().Name(name).Help(help).Register(f.registry);
    // The bounds are used when Add creates a histogram for new labels; for known labels the
    // existing one comes back with its bounds unchanged.
    return VyrnHistogram(&slot->Add(toLabels(labels), buckets));
}

// A histogram needs its bounds in ascending order. An observation of 0.3 s falls in the bucket
// bounded by 0.5, and one above 300 s in the implicit +Inf bucket.
const std::vector<double>& vyrnMetricSecondsBuckets()
{
    static const std::vector<double> buckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,      2.5,   5,    10,    30,   60,  300};
    return buckets;
}

void vyrnMetricsAddRefresher(std::function<void()> refresher)
{
    Families& f = families();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.refreshers.push_back(std::move(refresher));
}

namespace
{

// Resident bytes, open descriptors and threads of this process, read from /proc/self.
void refreshProcessFigures()
{
    // Static handles, so the registration is paid for once. That first run locks the mutex inside
    // vyrnMetricGauge, so this function must not be called with it held.
    static const VyrnGauge resident =
        vyrnMetricGauge("process_resident_memory_bytes", "Resident memory size in bytes.");
    static const VyrnGauge openFds = vyrnMetricGauge("process_open_fds", "Number of open file descriptors.");
    static const VyrnGauge threads = vyrnMetricGauge("zulvas_process_threads", "Threads of the server process.");
    static const VyrnGauge start = vyrnMetricGauge(
        "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.");
    static const double startedAt = double(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    start.set(startedAt);

    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long pages = 0, rss = 0;
        // The second field is the resident size in pages: 2560 pages of 4096 bytes give 10485760.
        // If the read fails, the gauge keeps its last value.
        if (std::fscanf(statm, "%ld %ld", &pages, &rss) == 2)
            resident.set(double(rss) * double(sysconf(_SC_PAGESIZE)));
        std::fclose(statm);
    }
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            long n = 0;
            if (std::sscanf(line, "Threads: %ld", &n) == 1) {
                threads.set(double(n));
                break;
            }
        }
        std::fclose(status);
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
        long n = 0;
        while (const dirent* entry = readdir(dir)) {
            // Leaves out the . and .. entries, which are not descriptors.
            if (entry->d_name[0] != '.')
                ++n;
        }
        closedir(dir);
        openFds.set(double(n - 1)); // less the descriptor of the listing itself
    }
}

} // namespace

std::string vyrnMetricsText()
{
    // Registered at the first exposition at the latest, so the start time is set even before any refresher.
    refreshProcessFigures();
    Families& f = families();
    std::vector<std::function<void()>> refreshers;
    {
        // The list is copied so that the refreshers run unlocked: one that registers a metric
        // takes this same non-recursive mutex and would deadlock. A refresher added meanwhile
        // first runs at the next exposition.
        std::lock_guard<std::mutex> lock(f.mutex);
        refreshers = f.refreshers;
    }
    for (const auto& refresher : refreshers)
        refresher();
    return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

void vyrnMetricsSetCountingForBench(bool on)
{
    gCounting.store(on, std::memory_order_relaxed);
}
