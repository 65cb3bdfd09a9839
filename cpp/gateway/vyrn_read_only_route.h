// Declared routes that only read: answered on the I/O thread that received the request when that can be done at
// once and quickly, otherwise on the guarded-request pool like every other declared route.
#pragma once

#include "gateway/vyrn_drogon_registrar.h"

#include <chrono>
#include <cstdint>

// How long a read-only handler may work on the I/O thread before its try is given up. The node directory search
// costs about 0.1 ms of processor time; ten times that leaves room for a busy host while bounding how long the other
// connections of that I/O thread can be kept waiting.
inline constexpr std::chrono::microseconds kVyrnInlineReadBudget{1000};

// Like vyrnDrogonRegisterDeclaredHandler, for a handler that writes nothing and has no effect a second run would
// repeat (no audit row, no counter, no message) and that answers before it returns. The I/O thread first runs it
// itself, with its database connections under a VyrnDbReadBudget of kVyrnInlineReadBudget. The answer is sent only
// when the handler answered, did not throw, met no locked database, was not interrupted by the budget and answered
// below 500; otherwise it is thrown away and the request goes to the pool, where the handler runs again from the
// start exactly as for any declared route.
void vyrnDrogonRegisterReadOnlyHandler(const QString& path, VyrnDrogonRouteHandler handler,
                                       const VyrnDrogonMethods& methods);
VyrnDrogonRouteHandler vyrnDrogonGuardReadOnlyHandler(VyrnDrogonRouteHandler handler);

// Tests: the budget of the next tries (zero restores kVyrnInlineReadBudget), and how many tries were answered on
// the I/O thread and how many were handed to the pool since the process started.
void vyrnDrogonSetInlineReadBudgetForTesting(std::chrono::nanoseconds budget);
struct VyrnInlineReadCounts {
    std::uint64_t answered = 0;
    std::uint64_t handedOn = 0;
};
VyrnInlineReadCounts vyrnDrogonInlineReadCountsForTesting();
