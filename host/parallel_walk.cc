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
// The drums share one noise cursor: their draws are ordered by row, then by
// processing position. How many values a drum draws in a row follows from
// its rows and decay positions alone, so the host counts them ahead, row by
// row (DrumDrawCounter), and each drum task draws from its own cursor set to
// its place in the sequence.
//
// A poly synth with many voices sounding is the longest chain of tasks in a
// typical song; its render is shared with helper tasks: they render groups
// of its playing voices (four, which render side by side in about the time
// of one) into arrays of values that the task adds in, in voice order,
// after rendering the first group itself.
#include "host/parallel_walk.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "engine/channel_mixer.h"
#include "host/progress_bar.h"
#include "host/render_loop.h"
#include "instruments/drum_synth.h"
#include "instruments/poly_synth.h"
#include "song/module_format.h"
#include "song/song.h"

namespace zef {

namespace {

// Room for the rows in flight: enough to keep every thread busy along the
// song's chains of sends, bounded so that the buffers stay small. A row set
// larger than the budget (long rows times many channels) is alone in
// flight: it is no larger than the song's own channel buffers, so the walk
// takes at most about the one-thread walk's memory once more.
constexpr size_t ROW_SET_BUDGET_BYTES = 48u << 20;
constexpr int MAX_ROWS_IN_FLIGHT = 48;
// Room for the poly synths' shared renders (each holds all but the first
// group of its voices for a whole row); the poly synths past it render
// their voices in their own task, as any other device.
constexpr size_t SPLIT_BUDGET_BYTES = 48u << 20;

struct Input {
    int stage;  // sender
    float gain;
};

// A poly synth's render shared with helper tasks: the playing voices split
// into up to MAX_PARTS runs; the task renders the first into its buffer, the
// helpers the others into `values`.
constexpr int MAX_PARTS = 6;

struct SplitRender {
    enum State { IDLE, QUEUED, TAKEN, DONE };
    int playing[2 * PolySynth::MAX_NOTE_COLUMNS] = {};
    int count = 0;
    int parts = 0;
    int bounds[MAX_PARTS + 1] = {};  // part p renders voices [bounds[p], bounds[p + 1])
    State state[MAX_PARTS] = {};
    int frames = 0;
    std::vector<double> values;  // the voices from bounds[1] on, `frames` each
    // The filter coefficients of parts 1 on (part 0 uses the synth's own).
    std::vector<SweepCoefficients> caches;
};

struct Stage {
    int channel;
    Device* device;
    DrumSynth* drum;  // the same device when it is a drum, else null
    PolySynth* poly;  // the same device when it is a poly synth with voices
    SplitRender split;
    uint8_t type;
    int32_t first_row;
    int32_t last_row;
    bool muted;
    std::vector<Input> inputs;    // in the one-thread walk's order of adds
    std::vector<int> senders;     // distinct sender stages
    std::vector<int> receivers;   // distinct receiving stages; the output stage too
};

bool is_generator_type(uint8_t type) { return type == 1 || type == 3 || type == 7; }

// The visited channels that have a device, in processing order, or none when
// a channel is visited twice.
bool visited_channels(const Song& song, std::vector<int>& visited) {
    const ChannelMixer& mixer = const_cast<Song&>(song).mixer();
    const int n = mixer.channel_count();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int p = 0; p + 1 < n; ++p) {
        const int ch = mixer.order()[p];
        if (seen[ch]) return false;
        seen[ch] = true;
        if (song.has_device(ch)) visited.push_back(ch);
    }
    return true;
}

class Pipeline {
public:
    Pipeline(Song& song, int threads) : song_(song), threads_(threads) {
        ChannelMixer& mixer = song.mixer();
        std::vector<int> visited;
        visited_channels(song, visited);
        std::vector<int> stage_of(static_cast<size_t>(mixer.channel_count()), -1);
        for (int ch : visited) {
            stage_of[ch] = static_cast<int>(stages_.size());
            Stage stage;
            stage.channel = ch;
            stage.device = song.device(ch);
            stage.type = mixer.channel(ch).type;
            stage.drum = stage.type == CHANNEL_DRUM_SYNTH ? static_cast<DrumSynth*>(stage.device) : nullptr;
            stage.poly = nullptr;
            if (stage.type == CHANNEL_POLY_SYNTH && static_cast<PolySynth*>(stage.device)->voices() >= 1) {
                stage.poly = static_cast<PolySynth*>(stage.device);
                stage.split.caches.resize(MAX_PARTS - 1);
            }
            stage.first_row = mixer.channel(ch).first_row;
            stage.last_row = mixer.channel(ch).last_row;
            stage.muted = mixer.muted(ch);
            stages_.push_back(std::move(stage));
        }
        output_stage_ = static_cast<int>(stages_.size());
        // Senders in processing order, each one's routes in route-table
        // order; only sends into later channels are heard (and every send
        // into channel 0, whose buffer is the output).
        for (int s = 0; s < output_stage_; ++s) {
            for (const ChannelMixer::Send& send : mixer.sends(stages_[s].channel)) {
                std::vector<Input>* inputs = nullptr;
                int receiver = -1;
                if (send.destination == 0) {
                    inputs = &output_inputs_;
                    receiver = output_stage_;
                } else if (stage_of[send.destination] > s) {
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
            if (stage.drum != nullptr) counters_.emplace_back(*stage.drum);
        }
        drum_noise_.assign(stages_.size(), DrumNoise{NoiseSource(shared_dsp_tables().noise)});
        noise_cursor_ = song.noise().cursor();

        frames_capacity_ = static_cast<size_t>(std::max(song.longest_row(), 1));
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
            if (stage.poly == nullptr) continue;
            const size_t values = 2 * static_cast<size_t>(stage.poly->voices()) * frames_capacity_;
            split_bytes += values * sizeof(double);
            if (split_bytes > SPLIT_BUDGET_BYTES) {
                stage.poly = nullptr;
                stage.split.caches.clear();
                continue;
            }
            stage.split.values.assign(values, 0.0);
        }
        // Room for every task in flight, so that no push allocates.
        std::vector<Task> storage;
        storage.reserve(2 * rows_in_flight_ * (stages_.size() + 1));
        ready_ = std::priority_queue<Task>(std::less<Task>(), std::move(storage));
    }

    bool run(RowSink& sink, ProgressBar* progress, int32_t rows) {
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
            if (ok && progress != nullptr) progress->row_done(row);
        }
        {
            std::unique_lock lock(mutex_);
            // After a failed row, the rows still in flight finish unheard.
            work_done_.wait(lock, [&] { return running_ == 0 && ready_.empty(); });
            stop_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& worker : workers) worker.join();
        song_.noise().set_cursor(noise_cursor_);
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
        set.frames = song_.advance_clock();
        set.row_counter = song_.state().row_counter;
        set.master_volume = song_.state().master_volume;
        set.remaining = output_stage_ + 1;
        // Noise: drums in processing order, each at its place in the sequence.
        int drum = 0;
        for (int s = 0; s < output_stage_; ++s) {
            Stage& stage = stages_[s];
            if (stage.drum == nullptr) continue;
            DrumDrawCounter& counter = counters_[drum++];
            counter.tick();
            set.noise_start[s] = noise_cursor_;
            if (in_window(stage, set.row_counter)) noise_cursor_ += counter.render(set.frames);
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

    static bool in_window(const Stage& stage, int32_t row_counter) {
        return stage.first_row <= row_counter && row_counter <= stage.last_row;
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
                if (stage.split.state[part] == SplitRender::QUEUED) {
                    stage.split.state[part] = SplitRender::TAKEN;
                    ++running_;
                    lock.unlock();
                    run_part(stage, part);
                    lock.lock();
                    --running_;
                    stage.split.state[part] = SplitRender::DONE;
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
        SplitRender& split = stage.split;
        const size_t stride = static_cast<size_t>(split.frames);
        double* values = split.values.data() + static_cast<size_t>(split.bounds[part] - split.bounds[1]) * stride;
        stage.poly->render_voices(split.playing, split.bounds[part], split.bounds[part + 1], nullptr, values,
                                  split.frames, LEVEL, split.caches[part - 1]);
    }

    // The poly synth's render, its playing voices split into up to
    // MAX_PARTS runs on helper tasks.
    int render_poly(Stage& stage, int stage_index, int32_t row, float* buffer, int frames) {
        SplitRender& split = stage.split;
        const int count = stage.poly->begin_split(buffer, frames, split.playing);
        // Whole groups of voices per part: a group renders side by side in
        // about the time of one voice.
        const int parts = std::min((count + PolyVoice::GROUP - 1) / PolyVoice::GROUP, MAX_PARTS);
        if (parts < 2) {
            stage.poly->render_voices(split.playing, 0, count, buffer, nullptr, frames, LEVEL,
                                      stage.poly->coefficient_cache());
            return stage.poly->end_split(buffer, frames, count, count, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            split.count = count;
            split.parts = parts;
            split.frames = frames;
            for (int p = 0; p <= parts; ++p) split.bounds[p] = std::min(p * PolyVoice::GROUP, count);
            for (int p = 1; p < parts; ++p) {
                split.state[p] = SplitRender::QUEUED;
                push(row, -1 - (stage_index * MAX_PARTS + p));
            }
        }
        stage.poly->render_voices(split.playing, 0, split.bounds[1], buffer, nullptr, frames, LEVEL,
                                  stage.poly->coefficient_cache());
        // Then any part still queued here, and wait for the others.
        std::unique_lock lock(mutex_);
        for (int p = 1; p < parts; ++p) {
            if (split.state[p] != SplitRender::QUEUED) continue;
            split.state[p] = SplitRender::TAKEN;
            lock.unlock();
            run_part(stage, p);
            lock.lock();
            split.state[p] = SplitRender::DONE;
        }
        helper_done_.wait(lock, [&] {
            for (int p = 1; p < parts; ++p) {
                if (split.state[p] != SplitRender::DONE) return false;
            }
            return true;
        });
        for (int p = 1; p < parts; ++p) split.state[p] = SplitRender::IDLE;
        lock.unlock();
        return stage.poly->end_split(buffer, frames, count, split.bounds[1], split.values.data());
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
        std::fill_n(buffer, count, 0.0f);
        bool has_input = false;
        for (const Input& input : inputs) {
            if (set.results[input.stage] == 0 || stages_[input.stage].muted) continue;
            add_scaled(buffer_of(set, input.stage), buffer, input.gain, count);
            has_input = true;
        }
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
        const bool active = (is_generator_type(stage.type) && in_window(stage, set.row_counter)) ||
                            stage.type == CHANNEL_STEREO_DELAY || has_input;
        if (!active) {
            set.results[task.stage] = 0;
            return;
        }
        if (stage.drum != nullptr) {
            NoiseSource& noise = drum_noise_[task.stage].source;
            noise.set_cursor(set.noise_start[task.stage]);
            set.results[task.stage] = stage.drum->render_with(buffer, set.frames, LEVEL, noise);
        } else if (stage.poly != nullptr) {
            set.results[task.stage] = render_poly(stage, task.stage, task.row, buffer, set.frames);
        } else {
            set.results[task.stage] = stage.device->render(buffer, set.frames, LEVEL);
        }
    }

    Song& song_;
    int threads_;
    std::vector<Stage> stages_;
    int output_stage_ = 0;
    std::vector<Input> output_inputs_;
    int output_senders_ = 0;
    std::vector<DrumDrawCounter> counters_;
    // A cursor per drum, each on a cache line of its own: drums on several
    // threads move their cursors at every draw.
    struct alignas(64) DrumNoise {
        NoiseSource source;
    };
    std::vector<DrumNoise> drum_noise_;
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

const char* serial_walk_reason(const Song& song) {
    Song& s = const_cast<Song&>(song);
    ChannelMixer& mixer = s.mixer();
    if (mixer.has_tap()) return "a tap sees every channel in walk order";
    if (song.has_device(0)) return "channel 0 has a device";
    std::vector<int> visited;
    if (!visited_channels(song, visited)) return "the processing order visits a channel twice";
    std::vector<int> position(static_cast<size_t>(mixer.channel_count()), -1);
    for (size_t p = 0; p < visited.size(); ++p) position[visited[p]] = static_cast<int>(p);
    for (int ch : visited) {
        for (const ChannelMixer::Send& send : mixer.sends(ch)) {
            if (send.destination == ch) return "a channel sends into itself";
            const int d = send.destination;
            // A drum that can receive is active on its input, which decides
            // whether it draws noise: its count would wait for its senders.
            if (position[d] > position[ch] && mixer.channel(d).type == CHANNEL_DRUM_SYNTH) {
                return "a drum receives sends";
            }
        }
    }
    return nullptr;
}

bool render_rows_parallel(Song& song, RowSink& sink, ProgressBar* progress, int32_t rows, int threads) {
    Pipeline pipeline(song, threads);
    return pipeline.run(sink, progress, rows);
}

}  // namespace zef
