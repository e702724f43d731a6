// The pipelined row walk.
//
// A channel's render in row r needs only its own device after row r - 1 and
// the row-r output of the channels before it in the processing order that
// send into it. So each visited channel with a device is a chain of tasks,
// one per row: it ticks its device, decides whether it is active and
// renders. A channel that receives sends has a second chain, the pull: it
// adds the sends into the channel's buffer (senders in processing order,
// each sender's routes in route-table order, exactly the order in which the
// one-thread walk adds them) as soon as the senders are done, so that the
// adding is not on the channel's own chain. A last chain pulls the sends
// into channel 0, the row's output; the host thread hands rows to the sink
// strictly in order.
//
// Each channel has a ring of buffers, one per row, and may render a row as
// soon as the chains that read its buffer are done with the row that had
// the same place in the ring. So a chain is held back only by the chains
// that read it, not by the slowest chain of the graph: two long chains that
// meet late (two synthesizers into one equalizer) may drift apart by a ring
// at every step between them.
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
//
// The devices that use noise share one cursor: their draws are ordered by
// row, then by processing position. Such a device tells ahead how many
// values it draws in a row (NoiseUser), so the host counts them, row by row,
// and each of its tasks draws from a private cursor set to its place in the
// sequence.
//
// A device whose render splits into parts (SplitRender; a poly synth with
// many voices sounding, say) shares its render with idle workers: they take
// parts of its items and render them into arrays of values that the task
// adds in, in item order, after rendering the first part itself.
#include "engine/parallel_walk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp/tables.h"
#include "engine/capabilities.h"
#include "engine/channel_mixer.h"
#include "engine/graph_rules.h"
#include "engine/row_sink.h"

namespace zef {

namespace {

// Rows in each channel's ring of buffers: enough to keep every thread busy
// along the song's chains of sends, bounded so that the buffers stay small.
// Rows too long for the budget (long rows times many channels) have rings
// of one row: no larger than the song's own channel buffers, so the walk
// takes at most about the one-thread walk's memory once more.
constexpr size_t RING_BUDGET_BYTES = 48u << 20;
constexpr int MAX_RING_ROWS = 64;
// How far ahead of the sink the host plans rows, in rings: farther than a
// chain can run ahead along any usual graph, and a bound on what the walk
// renders unheard after a sink fails.
constexpr int PLAN_AHEAD_RINGS = 8;
// How far past the first state to capture that is not yet complete.
constexpr int CAPTURE_AHEAD_RINGS = 2;
// Room for the shared renders of the devices that split (each holds all but
// the first group of its items for a whole row); the devices past it render
// in their own task, as any other device.
constexpr size_t SPLIT_BUDGET_BYTES = 48u << 20;

// How long an idle worker keeps looking before it sleeps, and the host
// before it sleeps waiting for a row: about a task of a cheap chain, so that
// a chain's next task starts at once rather than after a wake-up.
constexpr int64_t SPIN_NANOSECONDS = 60'000;
// Idle workers that look for work at once; the others sleep, leaving the
// cores to the workers that have work (the machine may have no spare ones).
constexpr int MAX_SPINNING = 3;

using Clock = std::chrono::steady_clock;

int64_t nanoseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct Input {
    int stage;  // sender
    float gain;
};

constexpr int MAX_PARTS = SplitRender::MAX_PARTS;

// A render shared with idle workers: the items split into up to MAX_PARTS
// runs; the task renders the first into its buffer, the others (taken by
// whoever claims them first, the task itself included) go into `values`.
struct SplitState {
    int count = 0;
    int parts = 0;
    int bounds[MAX_PARTS + 1] = {};  // part p renders items [bounds[p], bounds[p + 1])
    int frames = 0;
    std::vector<double> values;  // the items from bounds[1] on, `frames` each
};

// The claims on a split: the split's number, its parts and the next part
// to take, in one word, so that a claim on a split that has ended fails.
constexpr uint64_t claim_word(uint64_t split, int parts, int next) {
    return (split << 32) | (static_cast<uint64_t>(parts) << 16) | static_cast<uint64_t>(next);
}

struct Stage {
    int channel;
    Device* device;
    NoiseUser* noise;     // the device's, or null
    SplitRender* parts;   // the device's, or null
    Activity activity;
    int32_t first_row;
    int32_t last_row;
    bool muted;
    std::vector<Input> inputs;    // in the one-thread walk's order of adds
    std::vector<int> senders;     // distinct sender stages
    int pull_chain = -1;          // the chain that pulls its sends, if any
    int noise_user = -1;          // its place among the noise users, if one
};

// The visited channels that have a device, in processing order, or none when
// a channel is visited twice.
bool visited_channels(const ChannelMixer& mixer, std::vector<int>& visited) {
    const int n = mixer.channel_count();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    const int walked = visited_positions(mixer.order());
    for (int p = 0; p < walked; ++p) {
        const int ch = mixer.order()[p];
        if (seen[ch]) return false;
        seen[ch] = true;
        if (mixer.channel(ch).device != nullptr) visited.push_back(ch);
    }
    return true;
}

// What a chain's tasks do: render stage `stage`, pull its sends, or pull the
// sends into the output.
enum class Kind { RENDER, PULL, OUTPUT };

// A chain's progress, on a cache line of its own: the workers of every
// chain that reads it poll it.
struct alignas(64) Progress {
    std::atomic<int32_t> done{-1};  // the last row done
    std::atomic<bool> claimed{false};
    std::atomic<int64_t> busy{0};   // nanoseconds in its tasks
};

struct alignas(64) SplitClaim {
    std::atomic<uint64_t> word{0};
    std::atomic<int> left{0};  // parts claimed by others not yet rendered
};

// A chain waits for chain `chain` to have done row r - `lag` before it does
// row r.
struct Wait {
    int chain;
    int32_t lag;
};

struct Chain {
    Kind kind;
    int stage;                // the stage rendered or pulled into; -1 for the output
    std::vector<Wait> waits;  // beyond its own previous row
    std::vector<int> reads;   // the chains whose row it reads (for the critical path)
};

// ZEF_WALK_PROFILE=1 in the environment prints each chain's busy time and
// the walk's critical path (the longest sequence of tasks, each after its
// chain's previous row and the chains it reads) on the standard error at the
// end of the walk.
bool profile_asked() {
    const char* profile = std::getenv("ZEF_WALK_PROFILE");
    return profile != nullptr && profile[0] != '\0' && profile[0] != '0';
}

class Pipeline {
public:
    Pipeline(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
             int32_t longest_row, int threads, StateCapture* capture)
        : next_row_(next_row),
          song_noise_cursor_(noise_cursor),
          threads_(threads),
          profiling_(profile_asked()),
          capture_(capture) {
        std::vector<int> visited;
        visited_channels(mixer, visited);
        std::vector<int> stage_of(static_cast<size_t>(mixer.channel_count()), -1);
        for (int ch : visited) {
            stage_of[ch] = static_cast<int>(stages_.size());
            Stage stage;
            stage.channel = ch;
            stage.device = mixer.channel(ch).device;
            stage.activity = mixer.channel(ch).activity;
            stage.noise = stage.device->noise_user();
            stage.parts = stage.noise == nullptr ? stage.device->split_render() : nullptr;
            stage.first_row = mixer.channel(ch).first_row;
            stage.last_row = mixer.channel(ch).last_row;
            stage.muted = mixer.muted(ch);
            stages_.push_back(std::move(stage));
        }
        output_stage_ = static_cast<int>(stages_.size());
        // Senders in processing order, each one's routes in route-table
        // order; only the sends that are heard, into a channel 0 or a later
        // channel with a device to render what it receives.
        for (int s = 0; s < output_stage_; ++s) {
            for (const ChannelMixer::Send& send : mixer.sends(stages_[s].channel)) {
                if (!send_is_heard(mixer.order(), stages_[s].channel, true, send.destination)) continue;
                std::vector<Input>* inputs = nullptr;
                std::vector<int>* senders = nullptr;
                if (send.destination == 0) {
                    inputs = &output_inputs_;
                    senders = &output_senders_;
                } else if (stage_of[send.destination] >= 0) {
                    Stage& receiver = stages_[stage_of[send.destination]];
                    inputs = &receiver.inputs;
                    senders = &receiver.senders;
                }
                if (inputs == nullptr) continue;
                inputs->push_back({s, send.gain});
                if (std::find(senders->begin(), senders->end(), s) == senders->end()) senders->push_back(s);
            }
        }
        frames_capacity_ = static_cast<size_t>(std::max(longest_row, 1));
        const size_t row_bytes = (stages_.size() + 1) * 2 * frames_capacity_ * sizeof(float);
        const size_t wanted = static_cast<size_t>(std::clamp(4 * threads, 8, MAX_RING_ROWS));
        ring_ = static_cast<int32_t>(std::clamp<size_t>(RING_BUDGET_BYTES / std::max<size_t>(row_bytes, 1), 1, wanted));
        // The chains: each stage's render, its pull first when it receives,
        // in processing order, then the output; that order is one in which
        // every chain comes after the chains it reads.
        for (int s = 0; s < output_stage_; ++s) {
            Stage& stage = stages_[s];
            render_chain_.push_back(-1);
            if (!stage.senders.empty()) {
                stage.pull_chain = static_cast<int>(chains_.size());
                Chain pull{Kind::PULL, s, {}, {}};
                for (int sender : stage.senders) pull.reads.push_back(render_chain_[sender]);
                chains_.push_back(std::move(pull));
            }
            render_chain_[s] = static_cast<int>(chains_.size());
            Chain render{Kind::RENDER, s, {}, {}};
            if (stage.pull_chain >= 0) render.reads.push_back(stage.pull_chain);
            chains_.push_back(std::move(render));
        }
        Chain output{Kind::OUTPUT, -1, {}, {}};
        for (int sender : output_senders_) output.reads.push_back(render_chain_[sender]);
        output_chain_ = static_cast<int>(chains_.size());
        chains_.push_back(std::move(output));
        // The readers of each stage's ring: the pulls of its receivers, the
        // output.
        std::vector<std::vector<int>> readers(stages_.size());
        for (size_t c = 0; c < chains_.size(); ++c) {
            if (chains_[c].kind == Kind::RENDER) continue;
            for (int read : chains_[c].reads) readers[chains_[read].stage].push_back(static_cast<int>(c));
        }
        for (Chain& chain : chains_) {
            for (int read : chain.reads) chain.waits.push_back({read, 0});
            // What overwrites a place in the ring waits for its readers and,
            // for a pull, for the render that worked in place there.
            const bool writes_ring = chain.kind == Kind::PULL || (chain.kind == Kind::RENDER && stages_[chain.stage].pull_chain < 0);
            if (!writes_ring) continue;
            for (int reader : readers[chain.stage]) chain.waits.push_back({reader, ring_});
            if (chain.kind == Kind::PULL) chain.waits.push_back({render_chain_[chain.stage], ring_});
        }
        progress_ = std::make_unique<Progress[]>(chains_.size());
        // Pulls and the output first: they are short and free other tasks.
        for (size_t c = 0; c < chains_.size(); ++c) {
            if (chains_[c].kind != Kind::RENDER) cheap_chains_.push_back(static_cast<int>(c));
        }
        ranked_[0] = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(output_stage_));
        ranked_[1] = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(output_stage_));
        for (int s = 0; s < output_stage_; ++s) ranked_[0][s].store(render_chain_[s], std::memory_order_relaxed);

        for (Stage& stage : stages_) {
            if (stage.noise == nullptr) continue;
            stage.noise_user = static_cast<int>(forecasts_.size());
            forecasts_.push_back(stage.noise->forecast());
        }
        noise_cursor_ = noise_cursor;

        const size_t ring_places = (stages_.size() + 1) * static_cast<size_t>(ring_);
        // Left unset: every place is written (a pull's sum, or zeros before a
        // render that has no pull) before anything reads it, and pages that
        // are never touched are never mapped.
        buffers_.reset(new float[ring_places * 2 * frames_capacity_]);
        results_.assign(ring_places, 0);
        has_input_.assign(ring_places, 0);
        splits_.resize(stages_.size());
        split_numbers_.assign(stages_.size(), 0);
        split_claims_ = std::make_unique<SplitClaim[]>(stages_.size());
        size_t split_bytes = 0;
        for (int s = 0; s < output_stage_; ++s) {
            Stage& stage = stages_[s];
            if (stage.parts == nullptr) continue;
            const size_t values = static_cast<size_t>(stage.parts->split_capacity()) * frames_capacity_;
            split_bytes += values * sizeof(double);
            if (split_bytes > SPLIT_BUDGET_BYTES) {
                stage.parts = nullptr;
                continue;
            }
            splits_[s].values.assign(values, 0.0);
            splitting_stages_.push_back(s);
        }
        if (profiling_) {
            costs_.assign(chains_.size(), {});
            idle_.assign(chains_.size(), 0);
            plan_waits_.assign(chains_.size(), 0);
            last_end_.assign(chains_.size(), 0);
            path_.assign(chains_.size(), 0);
            part_busy_ = std::make_unique<std::atomic<int64_t>[]>(stages_.size());
        }
    }

    bool run(RowSink& sink, int32_t rows) {
        start_ = Clock::now();
        rows_ = rows;
        plans_.assign(static_cast<size_t>(rows), RowPlan{});
        wanted_.assign(static_cast<size_t>(rows), 0);
        captures_.clear();
        for (int32_t row = 0; capture_ != nullptr && row < rows; ++row) {
            if (!capture_->wanted(row)) continue;
            wanted_[static_cast<size_t>(row)] = 1;
            captures_.push_back(row);
        }
        next_capture_ = 0;
        noise_starts_.assign(static_cast<size_t>(rows) * forecasts_.size(), 0);
        if (profiling_) {
            for (std::vector<int64_t>& cost : costs_) cost.assign(static_cast<size_t>(rows), 0);
        }
        std::vector<std::thread> workers;
        workers.reserve(static_cast<size_t>(threads_));
        for (int i = 0; i < threads_; ++i) workers.emplace_back([this] { work(); });
        bool ok = true;
        int32_t next_release = 0;
        for (int32_t row = 0; row < rows && ok; ++row) {
            // Rows are planned ahead whenever the output is not ready.
            const Progress& output = progress_[output_chain_];
            int32_t plan_limit = std::min(rows, row + PLAN_AHEAD_RINGS * ring_);
            // A capture may stop the walk once its row is done: not far
            // past it, so that little is rendered unheard then; but always
            // up to the row the sink waits for, since a chain that nothing
            // reads may hold the capture back while the output goes on.
            if (next_capture_ < captures_.size()) {
                plan_limit = std::min(plan_limit, std::max(row + 1, captures_[next_capture_] + CAPTURE_AHEAD_RINGS * ring_));
            }
            while (next_release < plan_limit && output.done.load() < row) release(next_release++);
            host_wait([&] { return output.done.load() >= row; });
            const RowPlan& plan = plans_[static_cast<size_t>(row)];
            ok = sink.row(row, output_of(row), plan.frames, plan.master_volume);
            sunk_.store(row + 1);
            advance(-1);
            if (row % 32 == 31) rerank();
            ok = ok && complete_captures(next_release);
        }
        // After a failed row, the rows released finish unheard.
        sunk_.store(rows);
        draining_.store(true);
        advance(-1);
        host_wait([&] { return row_done(next_release - 1); });
        stopping_.store(true);
        {
            std::lock_guard sleep(sleep_mutex_);
            work_ready_.notify_all();
        }
        for (std::thread& worker : workers) worker.join();
        ok = ok && complete_captures(rows);
        song_noise_cursor_ = noise_cursor_;
        if (profiling_) {
            for (int32_t row = 0; row < next_release; ++row) follow_path(row);
            print_profile();
        }
        return ok;
    }

private:
    // What the clock gave for a row.
    struct RowPlan {
        int32_t frames = 0;
        int32_t row_counter = 0;
        uint8_t master_volume = 0;
    };

    // The place of `stage`'s row `row` in the rings (the output's too, as
    // stage output_stage_).
    size_t place(int stage, int32_t row) const {
        return static_cast<size_t>(stage) * static_cast<size_t>(ring_) + static_cast<size_t>(row % ring_);
    }
    float* buffer_of(int stage, int32_t row) { return buffers_.get() + place(stage, row) * 2 * frames_capacity_; }
    float* output_of(int32_t row) { return buffer_of(output_stage_, row); }

    // Every chain has done `row` (a pull is done before its render).
    bool row_done(int32_t row) const {
        for (int s = 0; s < output_stage_; ++s) {
            if (progress_[render_chain_[s]].done.load() < row) return false;
        }
        return progress_[output_chain_].done.load() >= row;
    }

    // Hands over the wanted states whose every device has been given, up to
    // the rows released (`released` rows); false when the capture stops
    // the walk.
    bool complete_captures(int32_t released) {
        while (next_capture_ < captures_.size()) {
            const int32_t row = captures_[next_capture_];
            if (row >= released) return true;
            for (int s = 0; s < output_stage_; ++s) {
                if (progress_[render_chain_[s]].done.load() < row) return true;
            }
            ++next_capture_;
            if (!capture_->complete(row)) return false;
        }
        return true;
    }

    // Plans row `row`, then lets the workers at it. The clock and the noise
    // forecasts move on on this thread only.
    void release(int32_t row) {
        if (wanted_[static_cast<size_t>(row)] != 0) capture_->row_starts(row, noise_cursor_ & NOISE_CURSOR_MASK);
        RowPlan& plan = plans_[static_cast<size_t>(row)];
        const RowStart start = next_row_();
        plan.frames = start.frames;
        plan.row_counter = start.row_counter;
        plan.master_volume = start.master_volume;
        // Noise: its users in processing order, each at its place in the
        // sequence.
        uint32_t* noise_start = noise_starts_.data() + static_cast<size_t>(row) * forecasts_.size();
        for (int s = 0; s < output_stage_; ++s) {
            Stage& stage = stages_[s];
            if (stage.noise == nullptr) continue;
            NoiseUser::DrawForecast& forecast = *forecasts_[static_cast<size_t>(stage.noise_user)];
            forecast.tick();
            noise_start[stage.noise_user] = noise_cursor_;
            // It receives nothing (serial_walk_reason), so its activity
            // follows from the row alone.
            if (active(stage, plan.row_counter, false)) noise_cursor_ += forecast.render(plan.frames);
        }
        released_.store(row + 1);
        advance(-1);
    }

    // The renders from the busiest chain down, for the workers' next looks.
    void rerank() {
        std::vector<int>& order = rank_scratch_;
        order.assign(render_chain_.begin(), render_chain_.end());
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return progress_[a].busy.load(std::memory_order_relaxed) > progress_[b].busy.load(std::memory_order_relaxed);
        });
        const int next = 1 - ranking_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < order.size(); ++i) ranked_[next][i].store(order[i], std::memory_order_relaxed);
        ranking_.store(next, std::memory_order_release);
    }

    static bool active(const Stage& stage, int32_t row_counter, bool has_input) {
        return channel_active(stage.activity, stage.first_row, stage.last_row, row_counter, has_input);
    }

    // Whether chain `c` can do row `row` as far as the rows and the chains it
    // reads go (its own previous row is `row` - 1 by the caller's reading).
    bool inputs_ready(int c, int32_t row) const {
        if (row >= released_.load()) return false;
        for (const Wait& wait : chains_[c].waits) {
            if (progress_[wait.chain].done.load() < row - wait.lag) return false;
        }
        // The output's ring waits for the sink.
        return c != output_chain_ || row - ring_ < sunk_.load();
    }

    // Claims chain `c` when its next row is ready; that row, or -1.
    int32_t try_claim(int c) {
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

    // After chain `chain` did a row (-1: after a row was planned, sunk or
    // split): wakes a sleeping worker when none is looking for work, and the
    // host when it may be waiting for that. A worker that is woken looks for
    // a while before it sleeps again, so a burst of tasks wakes few.
    void advance(int chain) {
        events_.fetch_add(1);
        if (spinning_.load() == 0 && sleeping_.load() > 0) {
            std::lock_guard sleep(sleep_mutex_);
            work_ready_.notify_one();
        }
        if (host_waiting_.load() && (chain == output_chain_ || draining_.load(std::memory_order_relaxed))) {
            std::lock_guard sleep(host_mutex_);
            host_changed_.notify_one();
        }
    }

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

    // Takes part of a shared render that is waiting for helpers, if any.
    bool help() {
        if (open_splits_.load(std::memory_order_relaxed) == 0) return false;
        for (int s : splitting_stages_) {
            SplitClaim& claim = split_claims_[s];
            uint64_t word = claim.word.load(std::memory_order_acquire);
            const int parts = static_cast<int>((word >> 16) & 0xffff);
            const int next = static_cast<int>(word & 0xffff);
            if (next >= parts) continue;
            if (!claim.word.compare_exchange_strong(word, word + 1, std::memory_order_acq_rel)) continue;
            const Clock::time_point began = profiling_ ? Clock::now() : Clock::time_point();
            run_part(s, next);
            if (profiling_) part_busy_[s].fetch_add(nanoseconds_since(began), std::memory_order_relaxed);
            claim.left.fetch_sub(1, std::memory_order_release);
            return true;
        }
        return false;
    }

    // A ready task claimed, or -1: shared renders first, then the cheap
    // chains, then the renders, busiest first.
    int find_work(int32_t& row) {
        for (int c : cheap_chains_) {
            if ((row = try_claim(c)) >= 0) return c;
        }
        const std::atomic<int>* ranked = ranked_[ranking_.load(std::memory_order_acquire)].get();
        for (int i = 0; i < output_stage_; ++i) {
            const int c = ranked[i].load(std::memory_order_relaxed);
            if ((row = try_claim(c)) >= 0) return c;
        }
        return -1;
    }

    void work() {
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
    void idle(uint64_t seen) {
        if (spinning_.fetch_add(1) >= MAX_SPINNING) {
            spinning_.fetch_sub(1);
            sleep_until_event(seen);
            return;
        }
        const Clock::time_point began = Clock::now();
        for (int i = 1; events_.load(std::memory_order_relaxed) == seen; ++i) {
            if (stopping_.load(std::memory_order_relaxed) || open_splits_.load(std::memory_order_relaxed) > 0) break;
            spin_pause();
            if (i % 64 == 0 && nanoseconds_since(began) > SPIN_NANOSECONDS) break;
        }
        spinning_.fetch_sub(1);
        if (events_.load(std::memory_order_relaxed) == seen) sleep_until_event(seen);
    }

    void sleep_until_event(uint64_t seen) {
        std::unique_lock sleep(sleep_mutex_);
        sleeping_.fetch_add(1);
        while (events_.load() == seen && !stopping_.load() && open_splits_.load() == 0) work_ready_.wait(sleep);
        sleeping_.fetch_sub(1);
    }

    // Runs chain `c` from `row` on, as long as its next row is ready, then
    // lets it go. A render that waits for its pull does the pull itself when
    // the senders are done, and a pull that frees its render goes on with
    // the render: the render chains are the long ones.
    void run_chain(int c, int32_t row) {
        while (true) {
            run_task(c, row++);
            const Chain& chain = chains_[c];
            if (row >= rows_) break;
            if (chain.kind == Kind::RENDER && !inputs_ready(c, row)) {
                const int pull = stages_[chain.stage].pull_chain;
                if (pull >= 0) {
                    const int32_t pull_row = try_claim(pull);
                    if (pull_row >= 0) {
                        run_task(pull, pull_row);
                        progress_[pull].claimed.store(false);
                    }
                }
            }
            if (chain.kind == Kind::PULL) {
                const int render = render_chain_[chain.stage];
                const int32_t render_row = try_claim(render);
                if (render_row >= 0) {
                    progress_[c].claimed.store(false);
                    c = render;
                    row = render_row;
                    continue;
                }
            }
            if (inputs_ready(c, row)) continue;
            if (profiling_ && row >= released_.load()) plan_waits_[c]++;
            break;
        }
        // The worker looks for work again at once, this chain included.
        progress_[c].claimed.store(false);
    }

    // One task: chain `c`'s row `row`, claimed.
    void run_task(int c, int32_t row) {
        Progress& p = progress_[c];
        const Clock::time_point began = Clock::now();
        if (profiling_ && row > 0) {
            idle_[c] += std::chrono::duration_cast<std::chrono::nanoseconds>(began - start_).count() - last_end_[c];
        }
        execute(c, row);
        const int64_t cost = nanoseconds_since(began);
        p.busy.fetch_add(cost, std::memory_order_relaxed);
        if (profiling_) {
            costs_[c][static_cast<size_t>(row)] = cost;
            last_end_[c] = nanoseconds_since(start_);
        }
        p.done.store(row);
        advance(c);
    }

    void run_part(int s, int part) {
        SplitState& split = splits_[s];
        const size_t stride = static_cast<size_t>(split.frames);
        double* values = split.values.data() + static_cast<size_t>(split.bounds[part] - split.bounds[1]) * stride;
        stages_[s].parts->render_part(part, split.bounds[part], split.bounds[part + 1], nullptr, values, split.frames,
                                      LEVEL);
    }

    // A render split into up to MAX_PARTS runs of its items, shared with
    // idle workers.
    int render_split(int s, float* buffer, int frames) {
        Stage& stage = stages_[s];
        SplitState& split = splits_[s];
        const int count = stage.parts->begin_split(buffer, frames);
        // Whole groups per part: a group renders side by side in about the
        // time of one item.
        const int group = std::max(stage.parts->split_group(), 1);
        const int parts = std::min((count + group - 1) / group, MAX_PARTS);
        if (parts < 2) {
            stage.parts->render_part(0, 0, count, buffer, nullptr, frames, LEVEL);
            return stage.parts->end_split(buffer, frames, count, count, nullptr);
        }
        split.count = count;
        split.parts = parts;
        split.frames = frames;
        for (int p = 0; p < parts; ++p) split.bounds[p] = std::min(p * group, count);
        split.bounds[parts] = count;
        SplitClaim& claim = split_claims_[s];
        const uint64_t number = ++split_numbers_[s];
        claim.left.store(0, std::memory_order_relaxed);
        claim.word.store(claim_word(number, parts, 1), std::memory_order_release);
        open_splits_.fetch_add(1);
        advance(-1);
        stage.parts->render_part(0, 0, split.bounds[1], buffer, nullptr, frames, LEVEL);
        // Then the parts nobody took, and a wait for the others: they are
        // rendering, so it is short.
        int taken_here = 0;
        while (true) {
            uint64_t word = claim.word.load(std::memory_order_acquire);
            const int next = static_cast<int>(word & 0xffff);
            if (next >= parts) break;
            if (!claim.word.compare_exchange_strong(word, word + 1, std::memory_order_acq_rel)) continue;
            run_part(s, next);
            ++taken_here;
        }
        open_splits_.fetch_sub(1);
        // The helpers took (parts - 1 - taken_here) parts; each counts down once done.
        const int helpers = parts - 1 - taken_here;
        for (int i = 1; claim.left.load(std::memory_order_acquire) + helpers > 0; ++i) {
            if (i % 256 == 0) std::this_thread::yield();
            else spin_pause();
        }
        return stage.parts->end_split(buffer, frames, count, split.bounds[1], split.values.data());
    }

    // Adds the sends listed in `inputs` into `buffer`, clearing it first.
    // True when at least one send arrived (a send of amount 0 included).
    bool pull(int32_t row, const std::vector<Input>& inputs, float* buffer) {
        const int count = 2 * plans_[static_cast<size_t>(row)].frames;
        // In runs of up to MAX_RUN sends, each run summed in one pass.
        constexpr int MAX_RUN = 16;
        ScaledSource run[MAX_RUN];
        int n = 0;
        bool has_input = false;
        bool onto = false;
        for (const Input& input : inputs) {
            if (results_[place(input.stage, row)] == 0 || stages_[input.stage].muted) continue;
            has_input = true;
            if (n == MAX_RUN) {
                sum_scaled(run, n, buffer, count, onto);
                onto = true;
                n = 0;
            }
            run[n++] = {buffer_of(input.stage, row), input.gain};
        }
        sum_scaled(run, n, buffer, count, onto);
        return has_input;
    }

    void execute(int c, int32_t row) {
        const Chain& chain = chains_[c];
        if (chain.kind == Kind::OUTPUT) {
            pull(row, output_inputs_, output_of(row));
            return;
        }
        const int s = chain.stage;
        Stage& stage = stages_[s];
        float* buffer = buffer_of(s, row);
        const size_t at = place(s, row);
        if (chain.kind == Kind::PULL) {
            has_input_[at] = pull(row, stage.inputs, buffer) ? 1 : 0;
            return;
        }
        const RowPlan& plan = plans_[static_cast<size_t>(row)];
        if (wanted_[static_cast<size_t>(row)] != 0) capture_->device_before(row, stage.channel, *stage.device);
        stage.device->tick();
        bool has_input = false;
        if (stage.pull_chain < 0) std::fill_n(buffer, 2 * plan.frames, 0.0f);
        else has_input = has_input_[at] != 0;
        if (!active(stage, plan.row_counter, has_input)) {
            results_[at] = 0;
            return;
        }
        if (stage.noise != nullptr) {
            const uint32_t cursor = noise_starts_[static_cast<size_t>(row) * forecasts_.size() + static_cast<size_t>(stage.noise_user)];
            results_[at] = stage.noise->render_from(buffer, plan.frames, LEVEL, cursor);
        } else if (stage.parts != nullptr) {
            results_[at] = render_split(s, buffer, plan.frames);
        } else {
            results_[at] = stage.device->render(buffer, plan.frames, LEVEL);
        }
    }

    // The longest sequence of tasks up to this row.
    void follow_path(int32_t row) {
        for (size_t c = 0; c < chains_.size(); ++c) {
            int64_t before = path_[c];  // its own previous row
            for (int read : chains_[c].reads) before = std::max(before, path_[read]);
            path_[c] = before + costs_[c][static_cast<size_t>(row)];
        }
        critical_path_ = std::max(critical_path_, path_[output_chain_]);
        for (size_t c = 0; c < chains_.size(); ++c) critical_path_ = std::max(critical_path_, path_[c]);
    }

    void print_profile() const {
        const double wall = static_cast<double>(nanoseconds_since(start_)) * 1e-9;
        int64_t total = 0;
        for (size_t c = 0; c < chains_.size(); ++c) total += progress_[c].busy.load();
        for (int s = 0; s < output_stage_; ++s) total += part_busy_[s].load();
        std::fprintf(stderr,
                     "walk: %d rows on %d threads, rings of %d rows: wall %.3f s, busy %.3f s, "
                     "critical path %.3f s\n",
                     rows_, threads_, ring_, wall, static_cast<double>(total) * 1e-9,
                     static_cast<double>(critical_path_) * 1e-9);
        std::vector<int> order(chains_.size());
        for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return progress_[a].busy.load() > progress_[b].busy.load(); });
        for (int c : order) {
            const Chain& chain = chains_[c];
            const char* what = chain.kind == Kind::RENDER ? "render" : chain.kind == Kind::PULL ? "pull" : "output";
            const int channel = chain.stage >= 0 ? stages_[chain.stage].channel : 0;
            std::fprintf(stderr, "  ch %2d %-6s  busy %.3f s  idle between rows %.3f s  waits for the plan %d",
                         channel, what, static_cast<double>(progress_[c].busy.load()) * 1e-9,
                         static_cast<double>(idle_[c]) * 1e-9, plan_waits_[c]);
            if (chain.kind == Kind::RENDER && stages_[chain.stage].parts != nullptr) {
                std::fprintf(stderr, "  helpers %.3f s", static_cast<double>(part_busy_[chain.stage].load()) * 1e-9);
            }
            std::fprintf(stderr, "\n");
        }
    }

    const std::function<RowStart()>& next_row_;
    uint32_t& song_noise_cursor_;
    int threads_;
    bool profiling_;
    StateCapture* capture_;
    std::vector<uint8_t> wanted_;   // by row: whether its state is captured
    std::vector<int32_t> captures_;  // the rows wanted, in order
    size_t next_capture_ = 0;       // the first not yet complete
    int32_t rows_ = 0;
    std::vector<Stage> stages_;
    int output_stage_ = 0;
    std::vector<Input> output_inputs_;
    std::vector<int> output_senders_;
    std::vector<Chain> chains_;
    std::vector<int> render_chain_;  // per stage
    int output_chain_ = 0;
    std::vector<int> cheap_chains_;
    std::unique_ptr<Progress[]> progress_;  // per chain
    // The render chains, busiest first, in two copies: the host writes one
    // while the workers read the other.
    std::unique_ptr<std::atomic<int>[]> ranked_[2];
    std::atomic<int> ranking_{0};
    std::vector<int> rank_scratch_;
    std::vector<std::unique_ptr<NoiseUser::DrawForecast>> forecasts_;  // of the noise users, in stage order
    uint32_t noise_cursor_ = 0;
    size_t frames_capacity_ = 0;
    int32_t ring_ = 0;  // rows in each ring
    std::unique_ptr<float[]> buffers_;  // per stage, then the output, a ring of row buffers
    std::vector<int> results_;      // per place in the rings: what the render returned
    std::vector<uint8_t> has_input_;  // per place: whether the pull found a send
    std::vector<RowPlan> plans_;    // per row
    std::vector<uint32_t> noise_starts_;  // per row, each noise user's place in the sequence
    std::atomic<int32_t> released_{0};  // rows planned: the workers may start them
    std::atomic<int32_t> sunk_{0};      // rows handed to the sink

    std::vector<SplitState> splits_;  // per stage
    std::unique_ptr<SplitClaim[]> split_claims_;
    std::vector<uint64_t> split_numbers_;  // per stage, the splits so far
    std::vector<int> splitting_stages_;
    std::atomic<int> open_splits_{0};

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

    Clock::time_point start_;
    std::vector<int64_t> idle_;      // per chain, between the end of a row and the start of the next
    std::vector<int> plan_waits_;  // per chain, rows that waited for the host to plan them
    std::vector<std::vector<int64_t>> costs_;  // per chain, each row's task, in nanoseconds
    std::vector<int64_t> last_end_;  // per chain
    std::vector<int64_t> path_;      // the longest sequence of tasks ending at each chain's last row
    std::unique_ptr<std::atomic<int64_t>[]> part_busy_;  // helpers' share of the splits, per stage
    int64_t critical_path_ = 0;
};

}  // namespace

const char* serial_walk_reason(const ChannelMixer& mixer) {
    if (mixer.has_tap()) return "a tap sees every channel in walk order";
    if (mixer.channel(0).device != nullptr) return "channel 0 has a device";
    std::vector<int> visited;
    if (!visited_channels(mixer, visited)) return "the processing order visits a channel twice";
    for (int ch : visited) {
        for (const ChannelMixer::Send& send : mixer.sends(ch)) {
            if (send.destination == ch) return "a channel sends into itself";
            const int d = send.destination;
            // A noise user that can receive is active on its input, which
            // decides whether it draws: its count would wait for its senders.
            Device* receiver = mixer.channel(d).device;
            if (send_is_heard(mixer.order(), ch, true, d) && receiver != nullptr && receiver->noise_user() != nullptr) {
                return "a device that draws noise receives sends";
            }
        }
    }
    return nullptr;
}

bool render_rows_parallel(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
                          int32_t longest_row, RowSink& sink, int32_t rows, int threads, StateCapture* capture) {
    Pipeline pipeline(mixer, next_row, noise_cursor, longest_row, threads, capture);
    return pipeline.run(sink, rows);
}

}  // namespace zef
