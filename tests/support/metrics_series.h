// The value of one series of the metrics exposition, for tests that read what a counter or gauge shows.
#pragma once

#include "core/vyrn_metrics.h"

#include <string>

namespace zulvas_test {

// `series` is the name with its labels as the exposition writes them (`zulvas_x{a="b"}`); `missing` is the answer
// when `text` (an exposition) has no such line.
inline double metricSeries(const std::string& text, const std::string& series, double missing = 0)
{
    const std::string lines = "\n" + text;
    const std::string needle = "\n" + series + " ";
    const auto at = lines.find(needle);
    return at == std::string::npos ? missing : std::stod(lines.substr(at + needle.size()));
}

// The same, in the process's exposition as it is now.
inline double metricSeries(const std::string& series)
{
    return metricSeries(vyrnMetricsText(), series);
}

}  // namespace zulvas_test
