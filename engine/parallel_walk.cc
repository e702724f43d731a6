// The pipelined row walk.
//
// A channel's render in row r needs only its own device after row r - 1 and
// the row-r output of the channels before it in the processing order that
// send into it. So each visited channel with a device is a stage, and each
// (row, stage) a task: it ticks its device, pulls the sends into its own
// buffer (senders in processing order, each sender's routes in route-table
// order, exactly the order in which the one-thread walk adds them), decides
// whether it is active and renders. A further task per row pulls the sends
// into channel 0, the row's output. Several rows are in flight, each in its
// own set of buffers; the host thread hands rows to the sink strictly in
// order.
//
// The devices that use noise share one cursor: their draws are ordered by
// row, then by processing position. Such a device tells ahead how many
// values it draws in a row (NoiseUser), so the host counts them, row by row,
// and each of its tasks draws from a private cursor set to its place in the
// sequence.
//
// A device whose render splits into parts (SplitRender; a poly synth with
// many voices sounding is the longest chain of tasks in a typical song)
// shares its render with helper tasks: they render groups of its items into
// arrays of values that the task adds in, in item order, after rendering the
// first group itself.
#include "engine/parallel_walk.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "engine/capabilities.h"
#include "engine/channel_mixer.h"
#include "engine/graph_rules.h"
#include "engine/row_sink.h"

namespace zef {

namespace {

// Room for the rows in flight: enough to keep every thread busy along the
// song's chains of sends, bounded so that the buffers stay small. A row set
// larger than the budget (long rows times many channels) is alone in
// flight: it is no larger than the song's own channel buffers, so the walk
// takes at most about the one-thread walk's memory once more.
constexpr size_t ROW_SET_BUDGET_BYTES = 48u << 20;
constexpr int MAX_ROWS_IN_FLIGHT = 48;
// Room for the shared renders of the devices that split (each holds all but
// the first group of its items for a whole row); the devices past it render
// in their own task, as any other device.
constexpr size_t SPLIT_BUDGET_BYTES = 48u << 20;

struct Input {
    int stage;  // sender
    float gain;
};

// A render shared with helper tasks: the items split into up to MAX_PARTS
// runs; the task renders the first into its buffer, the helpers the others
// into `values`.
constexpr int MAX_PARTS = SplitRender::MAX_PARTS;

struct SplitState {
    enum State { IDLE, QUEUED, TAKEN, DONE };
    int count = 0;
    int parts = 0;
    int bounds[MAX_PARTS + 1] = {};  // part p renders items [bounds[p], bounds[p + 1])
    State state[MAX_PARTS] = {};
    int frames = 0;
    std::vector<double> values;  // the items from bounds[1] on, `frames` each
};

struct Stage {
    int channel;
    Device* device;
    NoiseUser* noise;     // the device's, or null
    SplitRender* parts;   // the device's, or null
    SplitState split;
    Activity activity;
    int32_t first_row;
    int32_t last_row;
    bool muted;
    std::vector<Input> inputs;    // in the one-thread walk's order of adds
    std::vector<int> senders;     // distinct sender stages
    std::vector<int> receivers;   // distinct receiving stages; the output stage too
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

class Pipeline {
public:
    Pipeline(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
             int32_t longest_row, int threads)
        : next_row_(next_row), song_noise_cursor_(noise_cursor), threads_(threads) {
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
            stage.parts = stage.device->split_render();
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
                int receiver = -1;
                if (send.destination == 0) {
                    inputs = &output_inputs_;
                    receiver = output_stage_;
                } else if (stage_of[send.destination] >= 0) {
                    receiver = stage_of[send.destination];
                    inputs = &stages_[receiver].inputs;
                }
                if (inputs == nullptr) continue;
                inputs->push_back({s, send.gain});
                std::vector<int>& receivers = stages_[s].receivers;
                if (std::find(receivers.begin(), receivers.end(), receiver) == receivers.end()) {
                    receivers.push_back(receiver);
                    if (receiver == output_stage_) output_senders_++;
                    else stages_[receiver].senders.push_back(s);
                }
            }
        }
        for (const Stage& stage : stages_) {
            if (stage.noise != nullptr) forecasts_.push_back(stage.noise->forecast());
        }
        noise_cursor_ = noise_cursor;

        frames_capacity_ = static_cast<size_t>(std::max(longest_row, 1));
        const size_t set_bytes = (stages_.size() + 1) * 2 * frames_capacity_ * sizeof(float);
        const size_t wanted = static_cast<size_t>(std::clamp(4 * threads, 8, MAX_ROWS_IN_FLIGHT));
        rows_in_flight_ = std::max<size_t>(1, std::min(wanted, ROW_SET_BUDGET_BYTES / std::max<size_t>(set_bytes, 1)));
        sets_.resize(rows_in_flight_);
        for (RowSet& set : sets_) {
            set.buffers.assign((stages_.size() + 1) * 2 * frames_capacity_, 0.0f);
            set.results.assign(stages_.size(), 0);
            set.pending.assign(stages_.size() + 1, 0);
            set.noise_start.assign(stages_.size(), 0);
        }
        last_done_.assign(stages_.size(), -1);
        size_t split_bytes = 0;
        for (Stage& stage : stages_) {
            if (stage.parts == nullptr) continue;
            const size_t values = static_cast<size_t>(stage.parts->split_capacity()) * frames_capacity_;
            split_bytes += values * sizeof(double);
            if (split_bytes > SPLIT_BUDGET_BYTES) {
                stage.parts = nullptr;
                continue;
            }
            stage.split.values.assign(values, 0.0);
        }
        // Room for every task in flight, so that no push allocates.
        std::vector<Task> storage;
        storage.reserve(2 * rows_in_flight_ * (stages_.size() + 1));
        ready_ = std::priority_queue<Task>(std::less<Task>(), std::move(storage));
    }

    bool run(RowSink& sink, int32_t rows) {
        std::vector<std::thread> workers;
        workers.reserve(static_cast<size_t>(threads_));
        for (int i = 0; i < threads_; ++i) workers.emplace_back([this] { work(); });
        bool ok = true;
        int32_t next_release = 0;
        for (int32_t row = 0; row < rows && ok; ++row) {
            {
                std::unique_lock lock(mutex_);
                while (next_release < rows && next_release < row + static_cast<int32_t>(rows_in_flight_)) {
                    release(next_release++);
                }
                row_done_.wait(lock, [&] { return set_of(row).remaining == 0; });
            }
            RowSet& set = set_of(row);
            ok = sink.row(row, output_of(set), set.frames, set.master_volume);
        }
        {
            std::unique_lock lock(mutex_);
            // After a failed row, the rows still in flight finish unheard.
            work_done_.wait(lock, [&] { return running_ == 0 && ready_.empty(); });
            stop_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& worker : workers) worker.join();
        song_noise_cursor_ = noise_cursor_;
        return ok;
    }

private:
    struct RowSet {
        int32_t row = -1;
        int32_t frames = 0;
        int32_t row_counter = 0;
        uint8_t master_volume = 0;
        int remaining = 0;  // tasks of the row not yet done
        std::vector<float> buffers;  // one per stage, then the output
        std::vector<int> results;
        std::vector<int> pending;  // unfinished tasks that a task waits for
        std::vector<uint32_t> noise_start;
    };

    struct Task {
        int32_t row;
        int stage;  // -1 - (s * MAX_PARTS + p): part p of the render of stage s
        // Oldest row first, then helpers, then processing order: the front of
        // the pipeline never starves the back.
        bool operator<(const Task& other) const {
            // Helpers first: the task that queued them holds a thread.
            if ((stage < 0) != (other.stage < 0)) return stage >= 0;
            return row != other.row ? row > other.row : stage > other.stage;
        }
    };

    RowSet& set_of(int32_t row) { return sets_[static_cast<size_t>(row) % rows_in_flight_]; }
    float* buffer_of(RowSet& set, int stage) { return set.buffers.data() + static_cast<size_t>(stage) * 2 * frames_capacity_; }
    float* output_of(RowSet& set) { return buffer_of(set, output_stage_); }

    // With the lock held: plans row `row` and queues the tasks that can start.
    void release(int32_t row) {
        RowSet& set = set_of(row);
        set.row = row;
        const RowStart start = next_row_();
        set.frames = start.frames;
        set.row_counter = start.row_counter;
        set.master_volume = start.master_volume;
        set.remaining = output_stage_ + 1;
        // Noise: its users in processing order, each at its place in the
        // sequence.
        int user = 0;
        for (int s = 0; s < output_stage_; ++s) {
            Stage& stage = stages_[s];
            if (stage.noise == nullptr) continue;
            NoiseUser::DrawForecast& forecast = *forecasts_[user++];
            forecast.tick();
            set.noise_start[s] = noise_cursor_;
            // It receives nothing (serial_walk_reason), so its activity
            // follows from the row alone.
            if (active(stage, set.row_counter, false)) noise_cursor_ += forecast.render(set.frames);
        }
        for (int s = 0; s < output_stage_; ++s) {
            const bool previous_pending = row > 0 && last_done_[s] < row - 1;
            set.pending[s] = static_cast<int>(stages_[s].senders.size()) + (previous_pending ? 1 : 0);
            if (set.pending[s] == 0) push(row, s);
        }
        set.pending[output_stage_] = output_senders_;
        if (output_senders_ == 0) push(row, output_stage_);
    }

    void push(int32_t row, int stage) {
        ready_.push({row, stage});
        work_ready_.notify_one();
    }

    static bool active(const Stage& stage, int32_t row_counter, bool has_input) {
        return channel_active(stage.activity, stage.first_row, stage.last_row, row_counter, has_input);
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [&] { return stop_ || !ready_.empty(); });
            if (ready_.empty()) return;  // stopped
            const Task task = ready_.top();
            ready_.pop();
            if (task.stage < 0) {
                const int helper = -1 - task.stage;
                Stage& stage = stages_[helper / MAX_PARTS];
                const int part = helper % MAX_PARTS;
                // The task that queued it may have run it already.
                if (stage.split.state[part] == SplitState::QUEUED) {
                    stage.split.state[part] = SplitState::TAKEN;
                    ++running_;
                    lock.unlock();
                    run_part(stage, part);
                    lock.lock();
                    --running_;
                    stage.split.state[part] = SplitState::DONE;
                    helper_done_.notify_all();
                }
                if (running_ == 0 && ready_.empty()) work_done_.notify_all();
                continue;
            }
            ++running_;
            lock.unlock();
            execute(task);
            lock.lock();
            --running_;
            finish(task);
        }
    }

    void run_part(Stage& stage, int part) {
        SplitState& split = stage.split;
        const size_t stride = static_cast<size_t>(split.frames);
        double* values = split.values.data() + static_cast<size_t>(split.bounds[part] - split.bounds[1]) * stride;
        stage.parts->render_part(part, split.bounds[part], split.bounds[part + 1], nullptr, values, split.frames, LEVEL);
    }

    // A render split into up to MAX_PARTS runs of its items on helper tasks.
    int render_split(Stage& stage, int stage_index, int32_t row, float* buffer, int frames) {
        SplitState& split = stage.split;
        const int count = stage.parts->begin_split(buffer, frames);
        // Whole groups per part: a group renders side by side in about the
        // time of one item.
        const int group = std::max(stage.parts->split_group(), 1);
        const int parts = std::min((count + group - 1) / group, MAX_PARTS);
        if (parts < 2) {
            stage.parts->render_part(0, 0, count, buffer, nullptr, frames, LEVEL);
            return stage.parts->end_split(buffer, frames, count, count, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            split.count = count;
            split.parts = parts;
            split.frames = frames;
            for (int p = 0; p <= parts; ++p) split.bounds[p] = std::min(p * group, count);
            for (int p = 1; p < parts; ++p) {
                split.state[p] = SplitState::QUEUED;
                push(row, -1 - (stage_index * MAX_PARTS + p));
            }
        }
        stage.parts->render_part(0, 0, split.bounds[1], buffer, nullptr, frames, LEVEL);
        // Then any part still queued here, and wait for the others.
        std::unique_lock lock(mutex_);
        for (int p = 1; p < parts; ++p) {
            if (split.state[p] != SplitState::QUEUED) continue;
            split.state[p] = SplitState::TAKEN;
            lock.unlock();
            run_part(stage, p);
            lock.lock();
            split.state[p] = SplitState::DONE;
        }
        helper_done_.wait(lock, [&] {
            for (int p = 1; p < parts; ++p) {
                if (split.state[p] != SplitState::DONE) return false;
            }
            return true;
        });
        for (int p = 1; p < parts; ++p) split.state[p] = SplitState::IDLE;
        lock.unlock();
        return stage.parts->end_split(buffer, frames, count, split.bounds[1], split.values.data());
    }

    // With the lock held.
    void finish(const Task& task) {
        RowSet& set = set_of(task.row);
        if (task.stage != output_stage_) {
            last_done_[task.stage] = task.row;
            for (int receiver : stages_[task.stage].receivers) {
                if (--set.pending[receiver] == 0) push(task.row, receiver);
            }
            const int32_t next = task.row + 1;
            RowSet& next_set = set_of(next);
            if (next_set.row == next && next_set.remaining > 0) {
                if (--next_set.pending[task.stage] == 0) push(next, task.stage);
            }
        }
        if (--set.remaining == 0) row_done_.notify_all();
        if (running_ == 0 && ready_.empty()) work_done_.notify_all();
    }

    // Adds the sends listed in `inputs` into `buffer`, clearing it first.
    // True when at least one send arrived (a send of amount 0 included).
    bool pull(RowSet& set, const std::vector<Input>& inputs, float* buffer) {
        const int count = 2 * set.frames;
        // In runs of up to MAX_RUN sends, each run summed in one pass.
        constexpr int MAX_RUN = 16;
        ScaledSource run[MAX_RUN];
        int n = 0;
        bool has_input = false;
        bool onto = false;
        for (const Input& input : inputs) {
            if (set.results[input.stage] == 0 || stages_[input.stage].muted) continue;
            has_input = true;
            if (n == MAX_RUN) {
                sum_scaled(run, n, buffer, count, onto);
                onto = true;
                n = 0;
            }
            run[n++] = {buffer_of(set, input.stage), input.gain};
        }
        sum_scaled(run, n, buffer, count, onto);
        return has_input;
    }

    void execute(const Task& task) {
        RowSet& set = set_of(task.row);
        if (task.stage == output_stage_) {
            pull(set, output_inputs_, output_of(set));
            return;
        }
        Stage& stage = stages_[task.stage];
        stage.device->tick();
        float* buffer = buffer_of(set, task.stage);
        const bool has_input = pull(set, stage.inputs, buffer);
        if (!active(stage, set.row_counter, has_input)) {
            set.results[task.stage] = 0;
            return;
        }
        if (stage.noise != nullptr) {
            set.results[task.stage] = stage.noise->render_from(buffer, set.frames, LEVEL, set.noise_start[task.stage]);
        } else if (stage.parts != nullptr) {
            set.results[task.stage] = render_split(stage, task.stage, task.row, buffer, set.frames);
        } else {
            set.results[task.stage] = stage.device->render(buffer, set.frames, LEVEL);
        }
    }

    const std::function<RowStart()>& next_row_;
    uint32_t& song_noise_cursor_;
    int threads_;
    std::vector<Stage> stages_;
    int output_stage_ = 0;
    std::vector<Input> output_inputs_;
    int output_senders_ = 0;
    std::vector<std::unique_ptr<NoiseUser::DrawForecast>> forecasts_;  // of the noise users, in stage order
    uint32_t noise_cursor_ = 0;
    size_t frames_capacity_ = 0;
    size_t rows_in_flight_ = 0;
    std::vector<RowSet> sets_;
    std::vector<int32_t> last_done_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable row_done_;
    std::condition_variable work_done_;
    std::condition_variable helper_done_;
    std::priority_queue<Task> ready_;
    int running_ = 0;
    bool stop_ = false;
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
                          int32_t longest_row, RowSink& sink, int32_t rows, int threads) {
    Pipeline pipeline(mixer, next_row, noise_cursor, longest_row, threads);
    return pipeline.run(sink, rows);
}

}  // namespace zef
