// The wake-up of the finalize worker: request threads that just made a file ready for finalize call
// requestFinalizeWake() after their commit, so that the file does not wait for the worker's next timer tick. The
// worker registers the handler while it runs; without one (tools, tests without a worker) the call does nothing.
#pragma once

#include <functional>

// Any thread; cheap, never blocks on the worker.
void requestFinalizeWake();
// The worker's own handler (empty clears it). Replacing or clearing waits for a call that is running it.
void setFinalizeWakeHandler(std::function<void()> handler);
