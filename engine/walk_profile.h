// What the threaded walk measures of itself for an observer: each chain's
// busy time, its idle time between rows and its waits for the plan, and the
// walk's critical path (the longest sequence of tasks, each after its
// chain's previous row and the chains it reads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/parallel_walk.h"
#include "engine/walk_clock.h"
#include "engine/walk_plan.h"

namespace zef::walk {

class Profiler {
public:
    explicit Profiler(const Plan& plan);
    // At the start of a walk over `rows` rows.
    void begin(int32_t rows);
    Clock::time_point start() const { return start_; }

    // Chain `c`'s task of row `row`, begun at `began`, took `cost` ns.
    void task(int c, int32_t row, Clock::time_point began, int64_t cost) {
        if (row > 0) {
            idle_[c] += std::chrono::duration_cast<std::chrono::nanoseconds>(began - start_).count() - last_end_[c];
        }
        costs_[c][static_cast<size_t>(row)] = cost;
        last_end_[c] = nanoseconds_since(start_);
    }
    // Chain `c` stopped at a row not yet planned.
    void waited_for_plan(int c) { plan_waits_[c]++; }
    // A helper rendered part of stage `s`'s shared render in `cost` ns.
    void helped(int s, int64_t cost) { part_busy_[s].fetch_add(cost, std::memory_order_relaxed); }

    // At the end of a walk on `threads` threads that planned `released`
    // rows; `busy` holds each chain's busy time.
    WalkProfile finish(const std::vector<int64_t>& busy, int threads, int32_t released);

private:
    void follow_path(int32_t row);

    const Plan& plan_;
    int32_t rows_ = 0;
    Clock::time_point start_;
    std::vector<int64_t> idle_;      // per chain, between the end of a row and the start of the next
    std::vector<int> plan_waits_;  // per chain, rows that waited for the host to plan them
    std::vector<std::vector<int64_t>> costs_;  // per chain, each row's task, in nanoseconds
    std::vector<int64_t> last_end_;  // per chain
    std::vector<int64_t> path_;      // the longest sequence of tasks ending at each chain's last row
    std::unique_ptr<std::atomic<int64_t>[]> part_busy_;  // helpers' share of the splits, per stage
    int64_t critical_path_ = 0;
};

}  // namespace zef::walk
