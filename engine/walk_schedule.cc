// The threaded walk's schedule.
#include "engine/walk_schedule.h"

#include <algorithm>

namespace zef::walk {

namespace {

// Idle workers that look for work at once; the others sleep, leaving the
// cores to the workers that have work (the machine may have no spare ones).
constexpr int MAX_SPINNING = 3;

}  // namespace

Schedule::Schedule(const Plan& plan, SplitSharing& splits, TaskRunner& runner, Profiler* profiler)
    : plan_(plan), splits_(splits), runner_(runner), profiler_(profiler) {
    progress_ = std::make_unique<Progress[]>(plan.chains.size());
    const int renders = plan.output_stage;
    ranked_[0] = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(renders));
    ranked_[1] = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(renders));
    for (int s = 0; s < renders; ++s) ranked_[0][s].store(plan.render_chain[s], std::memory_order_relaxed);
}

void Schedule::stop() {
    stopping_.store(true);
    std::lock_guard sleep(sleep_mutex_);
    work_ready_.notify_all();
}

bool Schedule::row_done(int32_t row) const {
    for (int s = 0; s < plan_.output_stage; ++s) {
        if (progress_[plan_.render_chain[s]].done.load() < row) return false;
    }
    return progress_[plan_.output_chain].done.load() >= row;
}

void Schedule::rerank() {
    std::vector<int>& order = rank_scratch_;
    order.assign(plan_.render_chain.begin(), plan_.render_chain.end());
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return progress_[a].busy.load(std::memory_order_relaxed) > progress_[b].busy.load(std::memory_order_relaxed);
    });
    const int next = 1 - ranking_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < order.size(); ++i) ranked_[next][i].store(order[i], std::memory_order_relaxed);
    ranking_.store(next, std::memory_order_release);
}

// Whether chain `c` can do row `row` as far as the rows and the chains it
// reads go (its own previous row is `row` - 1 by the caller's reading).
bool Schedule::inputs_ready(int c, int32_t row) const {
    if (row >= released_.load()) return false;
    for (const Wait& wait : plan_.chains[c].waits) {
        if (progress_[wait.chain].done.load() < row - wait.lag) return false;
    }
    // The output's ring waits for the sink.
    return c != plan_.output_chain || row - plan_.ring < sunk_.load();
}

// Claims chain `c` when its next row is ready; that row, or -1.
int32_t Schedule::try_claim(int c) {
    Progress& p = progress_[c];
    if (p.claimed.load(std::memory_order_relaxed)) return -1;
    const int32_t row = p.done.load() + 1;
    if (row >= rows_ || !inputs_ready(c, row)) return -1;
    if (p.claimed.exchange(true)) return -1;
    // Another worker may have done the row between the look and the claim.
    if (p.done.load() + 1 != row) {
        p.claimed.store(false);
        return -1;
    }
    return row;
}

void Schedule::advance(int chain) {
    events_.fetch_add(1);
    if (spinning_.load() == 0 && sleeping_.load() > 0) {
        std::lock_guard sleep(sleep_mutex_);
        work_ready_.notify_one();
    }
    if (host_waiting_.load() && (chain == plan_.output_chain || draining_.load(std::memory_order_relaxed))) {
        std::lock_guard sleep(host_mutex_);
        host_changed_.notify_one();
    }
}

// Takes part of a shared render that is waiting for helpers, if any.
bool Schedule::help() {
    if (splits_.open(std::memory_order_relaxed) == 0) return false;
    const Clock::time_point began = profiler_ != nullptr ? Clock::now() : Clock::time_point();
    const int s = splits_.help();
    if (s < 0) return false;
    if (profiler_ != nullptr) profiler_->helped(s, nanoseconds_since(began));
    return true;
}

// A ready task claimed, or -1: shared renders first, then the cheap
// chains, then the renders, busiest first.
int Schedule::find_work(int32_t& row) {
    for (int c : plan_.cheap_chains) {
        if ((row = try_claim(c)) >= 0) return c;
    }
    const std::atomic<int>* ranked = ranked_[ranking_.load(std::memory_order_acquire)].get();
    for (int i = 0; i < plan_.output_stage; ++i) {
        const int c = ranked[i].load(std::memory_order_relaxed);
        if ((row = try_claim(c)) >= 0) return c;
    }
    return -1;
}

void Schedule::work() {
    try {
        work_until_stopped();
    } catch (...) {
        // The task that threw never ends, so nothing after it can run: the
        // walk fails, and the host hands the exception to the caller.
        {
            std::lock_guard lock(failure_mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        failed_.store(true);
        advance(plan_.output_chain);
    }
}

void Schedule::work_until_stopped() {
    while (!stopping_.load(std::memory_order_relaxed)) {
        const uint64_t seen = events_.load();
        if (help()) continue;
        int32_t row = -1;
        const int c = find_work(row);
        if (c >= 0) {
            // There may be more: a sleeping worker looks too, and so on.
            if (spinning_.load() == 0 && sleeping_.load() > 0) {
                std::lock_guard sleep(sleep_mutex_);
                work_ready_.notify_one();
            }
            run_chain(c, row);
            continue;
        }
        idle(seen);
    }
}

// Nothing to do: looks again at every event for a while, then sleeps
// until one.
void Schedule::idle(uint64_t seen) {
    if (spinning_.fetch_add(1) >= MAX_SPINNING) {
        spinning_.fetch_sub(1);
        sleep_until_event(seen);
        return;
    }
    const Clock::time_point began = Clock::now();
    for (int i = 1; events_.load(std::memory_order_relaxed) == seen; ++i) {
        if (stopping_.load(std::memory_order_relaxed) || splits_.open(std::memory_order_relaxed) > 0) break;
        spin_pause();
        if (i % 64 == 0 && nanoseconds_since(began) > SPIN_NANOSECONDS) break;
    }
    spinning_.fetch_sub(1);
    if (events_.load(std::memory_order_relaxed) == seen) sleep_until_event(seen);
}

void Schedule::sleep_until_event(uint64_t seen) {
    std::unique_lock sleep(sleep_mutex_);
    sleeping_.fetch_add(1);
    while (events_.load() == seen && !stopping_.load() && splits_.open() == 0) work_ready_.wait(sleep);
    sleeping_.fetch_sub(1);
}

// Runs chain `c` from `row` on, as long as its next row is ready, then
// lets it go. A render that waits for its pull does the pull itself when
// the senders are done, and a pull that frees its render goes on with
// the render: the render chains are the long ones.
void Schedule::run_chain(int c, int32_t row) {
    while (true) {
        run_task(c, row++);
        const Chain& chain = plan_.chains[c];
        if (row >= rows_) break;
        if (chain.kind == Kind::RENDER && !inputs_ready(c, row)) {
            const int pull = plan_.stages[chain.stage].pull_chain;
            if (pull >= 0) {
                const int32_t pull_row = try_claim(pull);
                if (pull_row >= 0) {
                    run_task(pull, pull_row);
                    progress_[pull].claimed.store(false);
                }
            }
        }
        if (chain.kind == Kind::PULL) {
            const int render = plan_.render_chain[chain.stage];
            const int32_t render_row = try_claim(render);
            if (render_row >= 0) {
                progress_[c].claimed.store(false);
                c = render;
                row = render_row;
                continue;
            }
        }
        if (inputs_ready(c, row)) continue;
        if (profiler_ != nullptr && row >= released_.load()) profiler_->waited_for_plan(c);
        break;
    }
    // The worker looks for work again at once, this chain included.
    progress_[c].claimed.store(false);
}

// One task: chain `c`'s row `row`, claimed.
void Schedule::run_task(int c, int32_t row) {
    Progress& p = progress_[c];
    const Clock::time_point began = Clock::now();
    runner_.execute(c, row);
    const int64_t cost = nanoseconds_since(began);
    p.busy.fetch_add(cost, std::memory_order_relaxed);
    if (profiler_ != nullptr) profiler_->task(c, row, began, cost);
    p.done.store(row);
    advance(c);
}

}  // namespace zef::walk
