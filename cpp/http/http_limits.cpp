// Connection admission and the accept-failure log throttle; no Asio or Beast here.
#include "http/http_internal.h"

namespace zhttp::detail {

// Counts open connections in total and per peer under one mutex, so each successful admit needs
// one release with the same peer string, and thins out repeated log lines.
void ConnectionAdmission::setLimits(std::size_t total, std::size_t perPeer) {
    const std::lock_guard lock(mutex_);
    total_ = total;
    perPeer_ = perPeer;
}

bool ConnectionAdmission::admit(const std::string& peer) {
    const std::lock_guard lock(mutex_);
    // A limit of zero switches that cap off.
    if (total_ && open_ >= total_)
        return false;
    std::size_t& fromPeer = byPeer_[peer];
    if (perPeer_ && fromPeer >= perPeer_)
        return false;
    ++fromPeer;
    ++open_;
    return true;
}

void ConnectionAdmission::release(const std::string& peer) {
    const std::lock_guard lock(mutex_);
    const auto it = byPeer_.find(peer);
    if (it == byPeer_.end())
        return;
    if (--it->second == 0)
        byPeer_.erase(it);
    if (open_ > 0)
        --open_;
}

// Returns 0 for silence, else the events since the last report: three calls within one interval
// give 1, 0, 0, and the first call after it gives 3.
std::size_t LogThrottle::note(Clock::time_point now) {
    ++pending_;
    if (logged_ && now - last_ < interval_)
        return 0;
    logged_ = true;
    last_ = now;
    const std::size_t count = pending_;
    pending_ = 0;
    return count;
}

}  // namespace zhttp::detail
