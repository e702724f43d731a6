// The pipelined row walk: the plan (engine/walk_plan.h) makes each visited
// channel a chain of tasks, one per row, with a pull chain for the sends it
// receives and a last chain that pulls the sends into the output; the
// schedule (engine/walk_schedule.h) runs the tasks on the workers as they
// become ready; devices whose render splits share it with idle workers
// (engine/split_sharing.h); a capture saves states on the way
// (engine/walk_capture.h). Here: the walk that ties them, the host thread
// planning rows ahead and handing them to the sink strictly in order, and
// the tasks themselves.
//
// The devices that use noise share one cursor: their draws are ordered by
// row, then by processing position. Such a device tells ahead how many
// values it draws in a row (NoiseUser), so the host counts them, row by row,
// and each of its tasks draws from a private cursor set to its place in the
// sequence.
#include "engine/parallel_walk.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "dsp/tables.h"
#include "engine/capabilities.h"
#include "engine/channel_mixer.h"
#include "engine/graph_rules.h"
#include "engine/row_sink.h"
#include "engine/split_sharing.h"
#include "engine/walk_capture.h"
#include "engine/walk_plan.h"
#include "engine/walk_profile.h"
#include "engine/walk_schedule.h"

namespace zef {

namespace {

using walk::Chain;
using walk::Input;
using walk::Kind;
using walk::Stage;

// How far ahead of the sink the host plans rows, in rings: farther than a
// chain can run ahead along any usual graph, and a bound on what the walk
// renders unheard after a sink fails.
constexpr int PLAN_AHEAD_RINGS = 8;

class Pipeline final : public walk::TaskRunner {
public:
    Pipeline(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
             int32_t longest_row, const WalkOptions& options)
        : next_row_(next_row),
          song_noise_cursor_(noise_cursor),
          threads_(std::clamp(options.threads, 1, MAX_WALK_THREADS)),
          start_thread_(options.start_thread),
          observer_(options.observer),
          plan_(walk::make_plan(mixer, longest_row, threads_)),
          captures_(options.capture),
          profiler_(observer_ != nullptr ? std::make_unique<walk::Profiler>(plan_) : nullptr),
          schedule_(plan_, splits_, *this, profiler_.get()) {
        for (Stage& stage : plan_.stages) {
            if (stage.noise != nullptr) forecasts_.push_back(stage.noise->forecast());
        }
        noise_cursor_ = noise_cursor;

        const size_t ring_places = (plan_.stages.size() + 1) * static_cast<size_t>(plan_.ring);
        // Left unset: every place is written (a pull's sum, or zeros before a
        // render that has no pull) before anything reads it, and pages that
        // are never touched are never mapped.
        buffers_.reset(new float[ring_places * 2 * plan_.frames_capacity]);
        results_.assign(ring_places, 0);
        has_input_.assign(ring_places, 0);
        splits_.setup(plan_.stages, plan_.frames_capacity, [this] { schedule_.advance(-1); });
    }

    WalkResult run(RowSink& sink, int32_t rows) {
        if (profiler_) profiler_->begin(rows);
        schedule_.begin(rows);
        plans_.assign(static_cast<size_t>(rows), RowPlan{});
        captures_.begin(rows);
        noise_starts_.assign(static_cast<size_t>(rows) * forecasts_.size(), 0);
        Workers workers(schedule_);
        if (!workers.start(threads_, start_thread_)) return WalkResult::NO_THREADS;
        bool ok = true;
        int32_t next_release = 0;
        const int32_t ring = plan_.ring;
        for (int32_t row = 0; row < rows && ok; ++row) {
            // Rows are planned ahead whenever the output is not ready.
            const int32_t plan_limit = captures_.plan_limit(row, std::min(rows, row + PLAN_AHEAD_RINGS * ring), ring);
            while (next_release < plan_limit && schedule_.done(plan_.output_chain) < row) release(next_release++);
            schedule_.host_wait([&] { return schedule_.failed() || schedule_.done(plan_.output_chain) >= row; });
            if (schedule_.failed()) break;
            const RowPlan& plan = plans_[static_cast<size_t>(row)];
            ok = sink.row(row, output_of(row), plan.frames, plan.master_volume);
            schedule_.sunk(row + 1);
            if (row % 32 == 31) schedule_.rerank();
            ok = ok && complete_captures(next_release);
        }
        // After a failed row, the rows released finish unheard.
        schedule_.sunk(rows);
        schedule_.drain();
        schedule_.host_wait([&] { return schedule_.failed() || schedule_.row_done(next_release - 1); });
        workers.join();
        if (schedule_.failed()) std::rethrow_exception(schedule_.failure());
        ok = ok && complete_captures(rows);
        song_noise_cursor_ = noise_cursor_;
        if (profiler_) {
            std::vector<int64_t> busy(plan_.chains.size());
            for (size_t c = 0; c < busy.size(); ++c) busy[c] = schedule_.busy(static_cast<int>(c));
            observer_->walk_done(profiler_->finish(busy, workers.count(), next_release));
        }
        return ok ? WalkResult::DONE : WalkResult::STOPPED;
    }

    void execute(int c, int32_t row) override {
        const Chain& chain = plan_.chains[c];
        if (chain.kind == Kind::OUTPUT) {
            pull(row, plan_.output_inputs, output_of(row));
            return;
        }
        const int s = chain.stage;
        Stage& stage = plan_.stages[s];
        float* buffer = buffer_of(s, row);
        const size_t at = plan_.place(s, row);
        if (chain.kind == Kind::PULL) {
            has_input_[at] = pull(row, stage.inputs, buffer) ? 1 : 0;
            return;
        }
        const RowPlan& plan = plans_[static_cast<size_t>(row)];
        if (captures_.wanted(row)) captures_.capture().device_before(row, stage.channel, *stage.device);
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
            results_[at] = splits_.render(s, buffer, plan.frames);
        } else {
            results_[at] = stage.device->render(buffer, plan.frames, LEVEL);
        }
    }

private:
    // The worker threads, as many as the system gives up to the number
    // asked; stopped and joined however the walk ends, so that an
    // exception on the host thread (a capture out of memory, say) leaves
    // no thread running.
    class Workers {
    public:
        explicit Workers(walk::Schedule& schedule) : schedule_(schedule) {}
        Workers(const Workers&) = delete;
        Workers& operator=(const Workers&) = delete;
        ~Workers() { join(); }

        // False when not even one starts.
        bool start(int count, const ThreadStarter& start_thread) {
            threads_.reserve(static_cast<size_t>(count));
            const std::function<void()> body = [this] { schedule_.work(); };
            try {
                for (int i = 0; i < count; ++i) {
                    threads_.push_back(start_thread ? start_thread(body) : std::thread(body));
                }
            } catch (const std::system_error&) {
                // The system gives no more threads: the walk goes on with
                // those it has; the output is the same.
            } catch (const std::bad_alloc&) {
            }
            started_ = static_cast<int>(threads_.size());
            return started_ > 0;
        }
        void join() {
            if (threads_.empty()) return;
            schedule_.stop();
            for (std::thread& thread : threads_) thread.join();
            threads_.clear();
        }
        int count() const { return started_; }

    private:
        walk::Schedule& schedule_;
        std::vector<std::thread> threads_;
        int started_ = 0;
    };

    // What the clock gave for a row.
    struct RowPlan {
        int32_t frames = 0;
        int32_t row_counter = 0;
        uint8_t master_volume = 0;
    };

    float* buffer_of(int stage, int32_t row) {
        return buffers_.get() + plan_.place(stage, row) * 2 * plan_.frames_capacity;
    }
    float* output_of(int32_t row) { return buffer_of(plan_.output_stage, row); }

    // Hands over the wanted states whose every device has been given, up to
    // the rows released (`released` rows); false when the capture stops
    // the walk.
    bool complete_captures(int32_t released) {
        return captures_.complete(released, [this](int32_t row) {
            for (int s = 0; s < plan_.output_stage; ++s) {
                if (schedule_.done(plan_.render_chain[s]) < row) return false;
            }
            return true;
        });
    }

    // Plans row `row`, then lets the workers at it. The clock and the noise
    // forecasts move on on this thread only.
    void release(int32_t row) {
        if (captures_.wanted(row)) captures_.capture().row_starts(row, noise_cursor_ & NOISE_CURSOR_MASK);
        RowPlan& plan = plans_[static_cast<size_t>(row)];
        const RowStart start = next_row_();
        plan.frames = start.frames;
        plan.row_counter = start.row_counter;
        plan.master_volume = start.master_volume;
        // Noise: its users in processing order, each at its place in the
        // sequence.
        uint32_t* noise_start = noise_starts_.data() + static_cast<size_t>(row) * forecasts_.size();
        for (int s = 0; s < plan_.output_stage; ++s) {
            Stage& stage = plan_.stages[s];
            if (stage.noise == nullptr) continue;
            NoiseUser::DrawForecast& forecast = *forecasts_[static_cast<size_t>(stage.noise_user)];
            forecast.tick();
            noise_start[stage.noise_user] = noise_cursor_;
            // It receives nothing (serial_walk_reason), so its activity
            // follows from the row alone.
            if (active(stage, plan.row_counter, false)) noise_cursor_ += forecast.render(plan.frames);
        }
        schedule_.release(row + 1);
    }

    static bool active(const Stage& stage, int32_t row_counter, bool has_input) {
        return channel_active(stage.activity, stage.first_row, stage.last_row, row_counter, has_input);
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
            if (results_[plan_.place(input.stage, row)] == 0 || plan_.stages[input.stage].muted) continue;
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

    const std::function<RowStart()>& next_row_;
    uint32_t& song_noise_cursor_;
    int threads_;
    const ThreadStarter& start_thread_;
    WalkObserver* observer_;
    walk::Plan plan_;
    walk::CaptureRows captures_;
    walk::SplitSharing splits_;
    std::unique_ptr<walk::Profiler> profiler_;
    walk::Schedule schedule_;
    std::vector<std::unique_ptr<NoiseUser::DrawForecast>> forecasts_;  // of the noise users, in stage order
    uint32_t noise_cursor_ = 0;
    std::unique_ptr<float[]> buffers_;  // per stage, then the output, a ring of row buffers
    std::vector<int> results_;      // per place in the rings: what the render returned
    std::vector<uint8_t> has_input_;  // per place: whether the pull found a send
    std::vector<RowPlan> plans_;    // per row
    std::vector<uint32_t> noise_starts_;  // per row, each noise user's place in the sequence
};

}  // namespace

const char* serial_walk_reason(const ChannelMixer& mixer) {
    if (mixer.has_tap()) return "a tap sees every channel in walk order";
    if (mixer.channel(0).device != nullptr) return "channel 0 has a device";
    std::vector<int> visited;
    if (!walk::visited_channels(mixer, visited)) return "the processing order visits a channel twice";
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

WalkResult render_rows_parallel(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
                                int32_t longest_row, RowSink& sink, int32_t rows, const WalkOptions& options) {
    Pipeline pipeline(mixer, next_row, noise_cursor, longest_row, options);
    return pipeline.run(sink, rows);
}

}  // namespace zef
