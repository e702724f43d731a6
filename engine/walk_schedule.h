// The threaded walk's schedule: which task runs when, on which worker.
//
// There is no queue of tasks. Each chain holds the last row it has done; a
// task is ready when its chain's previous row is done, its row has been
// released and the chains it reads have done its row. Workers look over the
// chains, cheap ones (pulls, the output) first, then the renders from the
// busiest to the least busy so far, and claim a ready one; a worker that
// finishes a row goes on with its chain's next row when it is ready, so a
// chain keeps its thread (and its caches) while it can; a pull that frees
// its channel's render goes on with it, and a render waiting for its pull
// does the pull. A worker that finds nothing looks again whenever a task
// ends, for a while, then sleeps until one does (past a few such workers,
// it sleeps at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/split_sharing.h"
#include "engine/walk_clock.h"
#include "engine/walk_plan.h"
#include "engine/walk_profile.h"

namespace zef::walk {

// What the workers run: chain `chain`'s row `row`.
class TaskRunner {
public:
    virtual void execute(int chain, int32_t row) = 0;

protected:
    ~TaskRunner() = default;
};

class Schedule {
public:
    // How long an idle worker keeps looking before it sleeps, and the host
    // before it sleeps waiting for a row: about a task of a cheap chain, so
    // that a chain's next task starts at once rather than after a wake-up.
    static constexpr int64_t SPIN_NANOSECONDS = 60'000;

    // `profiler` may be null.
    Schedule(const Plan& plan, SplitSharing& splits, TaskRunner& runner, Profiler* profiler);

    // Before the workers start: a walk of `rows` rows.
    void begin(int32_t rows) { rows_ = rows; }
    // A worker's life: runs ready tasks until stop. A task that throws
    // ends it and fails the walk.
    void work();
    // Whether a task threw; what it threw, once the workers are joined.
    bool failed() const { return failed_.load(); }
    std::exception_ptr failure() const { return failure_; }

    // On the host thread: rows up to `rows` may start (planned), `rows`
    // rows were handed to the sink; drain lets the host wait for every
    // chain; stop ends the workers' lives.
    void release(int32_t rows) {
        released_.store(rows);
        advance(-1);
    }
    void sunk(int32_t rows) {
        sunk_.store(rows);
        advance(-1);
    }
    void drain() {
        draining_.store(true);
        advance(-1);
    }
    void stop();

    // The last row chain `c` has done.
    int32_t done(int c) const { return progress_[c].done.load(); }
    // Every chain has done `row` (a pull is done before its render).
    bool row_done(int32_t row) const;
    // Chain `c`'s nanoseconds in its tasks so far.
    int64_t busy(int c) const { return progress_[c].busy.load(); }
    // The renders from the busiest chain down, for the workers' next looks.
    void rerank();

    // After chain `chain` did a row (-1: after a row was planned, sunk or
    // split): wakes a sleeping worker when none is looking for work, and
    // the host when it may be waiting for that. A worker that is woken
    // looks for a while before it sleeps again, so a burst of tasks wakes
    // few.
    void advance(int chain);

    // On the host thread: until `done` holds, first looking for a while,
    // then asleep until a task ends.
    template <class Done>
    void host_wait(const Done& done) {
        const Clock::time_point began = Clock::now();
        while (nanoseconds_since(began) < SPIN_NANOSECONDS) {
            const uint64_t seen = events_.load();
            if (done()) return;
            while (events_.load(std::memory_order_relaxed) == seen && nanoseconds_since(began) < SPIN_NANOSECONDS) {
                for (int k = 0; k < 16; ++k) spin_pause();
            }
        }
        std::unique_lock sleep(host_mutex_);
        while (true) {
            const uint64_t seen = events_.load();
            host_waiting_.store(true);
            if (done()) break;
            while (events_.load() == seen) host_changed_.wait(sleep);
        }
        host_waiting_.store(false);
    }

private:
    // A chain's progress, on a cache line of its own: the workers of every
    // chain that reads it poll it.
    struct alignas(64) Progress {
        std::atomic<int32_t> done{-1};  // the last row done
        std::atomic<bool> claimed{false};
        std::atomic<int64_t> busy{0};   // nanoseconds in its tasks
    };

    void work_until_stopped();
    bool inputs_ready(int c, int32_t row) const;
    int32_t try_claim(int c);
    bool help();
    int find_work(int32_t& row);
    void idle(uint64_t seen);
    void sleep_until_event(uint64_t seen);
    void run_chain(int c, int32_t row);
    void run_task(int c, int32_t row);

    const Plan& plan_;
    SplitSharing& splits_;
    TaskRunner& runner_;
    Profiler* profiler_;
    int32_t rows_ = 0;
    std::unique_ptr<Progress[]> progress_;  // per chain
    // The render chains, busiest first, in two copies: the host writes one
    // while the workers read the other.
    std::unique_ptr<std::atomic<int>[]> ranked_[2];
    std::atomic<int> ranking_{0};
    std::vector<int> rank_scratch_;
    std::atomic<int32_t> released_{0};  // rows planned: the workers may start them
    std::atomic<int32_t> sunk_{0};      // rows handed to the sink

    // Every task's end and every release count as an event; sleepers wait
    // for the next.
    std::atomic<uint64_t> events_{0};
    std::atomic<bool> stopping_{false};
    std::mutex sleep_mutex_;
    std::condition_variable work_ready_;
    std::atomic<int> sleeping_{0};
    std::atomic<int> spinning_{0};
    std::atomic<bool> draining_{false};  // the host waits for every chain
    std::mutex host_mutex_;
    std::condition_variable host_changed_;
    std::atomic<bool> host_waiting_{false};
    std::atomic<bool> failed_{false};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;  // the first exception a task threw
};

}  // namespace zef::walk
