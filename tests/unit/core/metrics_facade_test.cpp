// The metrics facility: one handle per family and label set, the exposition of what the handles counted, the
// refreshers run at each exposition, and the benchmark switch that makes events count nothing.
#include "core/vyrn_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Matches a whole line of the exposition: the text between two newlines, or at the very start,
// where no newline comes before it. A plain substring search would let "x 3" pass on a line
// reading "x 30".
bool holds(const std::string& text, const std::string& line)
{
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(MetricsFacade, HandlesOfOneLabelSetShareOneSeriesAndTheExpositionShowsThem)
{
    const VyrnCounter a = vyrnMetricCounter("zulvas_test_events_total", "Test events.", {{"kind", "a"}});
    const VyrnCounter again = vyrnMetricCounter("zulvas_test_events_total", "Test events.", {{"kind", "a"}});
    const VyrnCounter b = vyrnMetricCounter("zulvas_test_events_total", "Test events.", {{"kind", "b"}});
    // The two handles for kind "a" add 1 and 2, so their one line must read 3, while kind "b"
    // stays at 1.
    a.add();
    again.add(2);
    b.add();
    const VyrnGauge level = vyrnMetricGauge("zulvas_test_level", "Test level.");
    level.set(5);
    level.sub(2);
    // Buckets are cumulative: 0.05 falls under 0.1 and 0.5 only under 1, so the lines read 1, 2
    // and, for +Inf, 2.
    const VyrnHistogram seconds = vyrnMetricHistogram("zulvas_test_seconds", "Test durations.", {0.1, 1});
    seconds.observe(0.05);
    seconds.observe(0.5);

    const std::string text = vyrnMetricsText();
    for (const char* line : {"# TYPE zulvas_test_events_total counter", "zulvas_test_events_total{kind=\"a\"} 3",
                             "zulvas_test_events_total{kind=\"b\"} 1", "# TYPE zulvas_test_level gauge",
                             "zulvas_test_level 3", "zulvas_test_seconds_bucket{le=\"0.1\"} 1",
                             "zulvas_test_seconds_bucket{le=\"1\"} 2", "zulvas_test_seconds_bucket{le=\"+Inf\"} 2",
                             "zulvas_test_seconds_count 2"}) {
        EXPECT_TRUE(holds(text, line)) << line << "\n" << text;
    }
    // The process figures are there from the first exposition.
    EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
    // The value differs from run to run, so only the name at a line start and the blank after it
    // are matched.
    EXPECT_NE(text.find("\nprocess_start_time_seconds "), std::string::npos);
}

TEST(MetricsFacade, RefreshersRunAtEachExposition)
{
    static int runs = 0;  // outlives the test: the refresher stays registered for the process
    const VyrnGauge refreshed = vyrnMetricGauge("zulvas_test_refreshed", "Set by a refresher.");
    vyrnMetricsAddRefresher([refreshed] { refreshed.set(++runs); });
    // Read after the registration, so the test holds whatever the count is by now; each exposition
    // must then add exactly one.
    const int before = runs;
    EXPECT_TRUE(holds(vyrnMetricsText(), "zulvas_test_refreshed " + std::to_string(before + 1)));
    EXPECT_TRUE(holds(vyrnMetricsText(), "zulvas_test_refreshed " + std::to_string(before + 2)));
}

TEST(MetricsFacade, WithCountingOffEventsCountNothing)
{
    const VyrnCounter counter = vyrnMetricCounter("zulvas_test_switch_total", "Counted only when on.");
    counter.add();
    // The 10 added while the switch is off is lost for good, not held back: 1 + 1 gives 2.
    // Counting has to be on again before the last add.
    vyrnMetricsSetCountingForBench(false);
    counter.add(10);
    vyrnMetricsSetCountingForBench(true);
    counter.add();
    EXPECT_TRUE(holds(vyrnMetricsText(), "zulvas_test_switch_total 2"));
}

}  // namespace
