#include "core/vyrn_finalize_wake.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace {

QMutex g_wakeMutex;
std::function<void()> g_wakeHandler;

}  // namespace

void requestFinalizeWake()
{
    // Held while the handler runs, so a worker that clears its handler on the way out never has it called after.
    QMutexLocker lock(&g_wakeMutex);
    if (g_wakeHandler)
        g_wakeHandler();
}

void setFinalizeWakeHandler(std::function<void()> handler)
{
    QMutexLocker lock(&g_wakeMutex);
    g_wakeHandler = std::move(handler);
}
