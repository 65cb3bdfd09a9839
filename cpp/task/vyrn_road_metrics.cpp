/*
 * Sorts each answer by operation and outcome and adds one to the matching counter.
 */
#include "task/vyrn_road_metrics.h"

#include "core/vyrn_metrics.h"

#include <array>
#include <cstring>

void vyrnNoteRoadAnswer(const char* operation, int status)
{
    static const char* const kOperations[] = {"ack", "commit"};
    static const char* const kOutcomes[] = {"accepted", "refused", "failed"};
    // Built once, on the first call; C++ makes that initialisation thread-safe. Its indexes follow
    // the order of the two name arrays.
    static const std::array<std::array<VyrnCounter, 3>, 2> counters = [] {
        std::array<std::array<VyrnCounter, 3>, 2> out;
        for (std::size_t o = 0; o < 2; ++o) {
            for (std::size_t k = 0; k < 3; ++k)
                out[o][k] = vyrnMetricCounter("zulvas_road_answers_total",
                                              "Chunk acknowledgements and manifest commits by outcome "
                                              "(refused: 4xx, failed: 5xx).",
                                              {{"operation", kOperations[o]}, {"outcome", kOutcomes[k]}});
        }
        return out;
    }();
    // Text other than "commit" counts as "ack".
    const std::size_t o = std::strcmp(operation, "commit") == 0 ? 1 : 0;
    // 503 gives 2 (failed), 409 gives 1 (refused), 200 gives 0.
    const std::size_t k = status >= 500 ? 2 : status >= 400 ? 1 : 0;
    counters[o][k].add();
}
