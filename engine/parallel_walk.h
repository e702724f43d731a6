// The row walk on several threads, with output identical to the one-thread
// walk: a pipeline over rows in which every (row, channel) is a task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/walk_capture.h"

namespace zef {

class ChannelMixer;
class RowSink;

// What the clock gives for each row as it starts: its frames, the advanced
// row counter and the master volume in force.
struct RowStart {
    int32_t frames = 0;
    int32_t row_counter = 0;
    uint8_t master_volume = 0;
};

// Why the mixer's graph must take the one-thread walk, or null when the
// pipeline follows it exactly.
const char* serial_walk_reason(const ChannelMixer& mixer);

// The most worker threads a walk starts; a walk asked for more starts this
// many.
constexpr int MAX_WALK_THREADS = 1024;

// What a walk measured of itself, for a profiler (WalkOptions::observer).
struct WalkProfile {
    struct Chain {
        int channel = 0;
        const char* what = "";  // "render", "pull" or "output"
        int64_t busy_ns = 0;    // in its tasks
        int64_t idle_ns = 0;    // between the end of a row and the start of the next
        int plan_waits = 0;     // rows that waited for the host to plan them
        int64_t helpers_ns = -1;  // a shared render's helpers in its parts; -1: it does not share
    };
    int32_t rows = 0;
    int threads = 0;  // the workers started
    int32_t ring = 0;  // rows in each ring
    int64_t wall_ns = 0;
    int64_t busy_ns = 0;  // every task and every helper's part
    // The longest sequence of tasks, each after its chain's previous row
    // and the chains it reads: what bounds the walk however many threads.
    int64_t critical_path_ns = 0;
    std::vector<Chain> chains;  // busiest first
};

// Told of each threaded walk's profile as it ends, on the walk's calling
// thread; a benchmark or the tool prints it. Measuring costs a little, so a
// walk measures only when it has an observer.
class WalkObserver {
public:
    virtual void walk_done(const WalkProfile& profile) = 0;

protected:
    ~WalkObserver() = default;
};

// A profile as lines of text: the walk, then each chain, busiest first.
std::string describe(const WalkProfile& profile);

// Starts a thread that runs `body`; throws std::system_error (or
// std::bad_alloc) when the system gives no thread.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

struct WalkOptions {
    // Worker threads, up to MAX_WALK_THREADS; fewer when the system gives
    // fewer (the output is the same for every count). render_rows takes the
    // one-thread walk for 1.
    int threads = 1;
    // Saves the states it wants on the way.
    StateCapture* capture = nullptr;
    // Told of the walk's profile at its end.
    WalkObserver* observer = nullptr;
    // Starts each worker; std::thread when empty.
    ThreadStarter start_thread;
};

enum class WalkResult {
    DONE,
    STOPPED,     // the sink failed or the capture stopped the walk
    NO_THREADS,  // the system gave no thread: nothing rendered, nothing moved
};

// Renders `rows` rows of the mixer's channels into `sink` on worker
// threads, the devices in their present state. `next_row` starts each row
// in turn (on the calling thread); `noise_cursor` is the song's noise
// cursor, moved on as the one-thread walk moves it. Rows hold up to
// `longest_row` frames. Only for graphs for which serial_walk_reason is
// null; each device ticks in its own task (devices of channels that the
// processing order does not visit do not tick). With as few as one worker
// the output is the same; with none, the caller takes the one-thread walk.
// What a task throws (a capture out of memory, say) ends the walk and is
// thrown again here, on the calling thread, once every worker has ended.
WalkResult render_rows_parallel(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
                                int32_t longest_row, RowSink& sink, int32_t rows, const WalkOptions& options);

}  // namespace zef
