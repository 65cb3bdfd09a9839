// Jobs of many owners, taken in turn: each owner with work gets one job taken before any owner gets a second, so
// a stream that queued many jobs does not make the others wait behind all of them. Not locked: its user holds the
// lock around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename Owner, typename Job>
class VyrnRoundRobinQueue {
public:
    // Appends the job to the owner's own; an owner that had none joins the end of the turn.
    void push(const Owner& owner, Job job)
    {
        auto& jobs = jobs_[owner];
        if (jobs.empty())
            turn_.push_back(owner);
        jobs.push_back(std::move(job));
        ++size_;
    }

    // The oldest job of the owner whose turn it is; the owner goes to the end of the turn while it has more.
    std::optional<std::pair<Owner, Job>> pop()
    {
        if (turn_.empty())
            return std::nullopt;
        Owner owner = turn_.front();
        turn_.pop_front();
        auto it = jobs_.find(owner);
        Job job = std::move(it->second.front());
        it->second.pop_front();
        --size_;
        if (it->second.empty())
            jobs_.erase(it);
        else
            turn_.push_back(owner);
        return std::make_pair(std::move(owner), std::move(job));
    }

    // The owner's oldest job, out of turn (an owner that waits for it takes it itself).
    std::optional<Job> popOf(const Owner& owner)
    {
        auto it = jobs_.find(owner);
        if (it == jobs_.end())
            return std::nullopt;
        Job job = std::move(it->second.front());
        it->second.pop_front();
        --size_;
        if (it->second.empty()) {
            jobs_.erase(it);
            leaveTurn(owner);
        }
        return job;
    }

    // Removes every job of the owner and gives them back, oldest first.
    std::vector<Job> drop(const Owner& owner)
    {
        std::vector<Job> dropped;
        auto it = jobs_.find(owner);
        if (it == jobs_.end())
            return dropped;
        for (Job& job : it->second)
            dropped.push_back(std::move(job));
        size_ -= dropped.size();
        jobs_.erase(it);
        leaveTurn(owner);
        return dropped;
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t owners() const { return turn_.size(); }

private:
    void leaveTurn(const Owner& owner) { turn_.erase(std::find(turn_.begin(), turn_.end(), owner)); }

    std::deque<Owner> turn_;
    std::unordered_map<Owner, std::deque<Job>> jobs_;
    std::size_t size_ = 0;
};
