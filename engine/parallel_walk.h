// The row walk on several threads, with output identical to the one-thread
// walk: a pipeline over rows in which every (row, channel) is a task.
#pragma once

#include <cstdint>
#include <functional>

namespace zef {

class ChannelMixer;
class Device;
class RowSink;

// What the clock gives for each row as it starts: its frames, the advanced
// row counter and the master volume in force.
struct RowStart {
    int32_t frames = 0;
    int32_t row_counter = 0;
    uint8_t master_volume = 0;
};

// States a walk saves on its way: the song's state at the start of some of
// its rows, each device's as the one-thread walk has it there, so that a
// walk over many rows need not stop at every row where a state is kept.
class StateCapture {
public:
    // Whether the state at the start of row `row` (counted from the walk's
    // first row) is wanted; the answer must hold for the whole walk.
    virtual bool wanted(int32_t row) const = 0;
    // On the calling thread, before the clock moves into row `row`:
    // `noise_cursor` is the song's noise cursor there.
    virtual void row_starts(int32_t row, uint32_t noise_cursor) = 0;
    // Just before `device`, on channel `channel`, ticks into row `row`.
    // Calls for different channels may come at the same time from different
    // threads; the device is not touched by anything else meanwhile.
    virtual void device_before(int32_t row, int channel, const Device& device) = 0;
    // On the calling thread, once every device has been given for row `row`
    // (rows in order). False stops the walk: the rows already started
    // finish unheard, and the walk returns false.
    virtual bool complete(int32_t row) = 0;

protected:
    ~StateCapture() = default;
};

// Why the mixer's graph must take the one-thread walk, or null when the
// pipeline follows it exactly.
const char* serial_walk_reason(const ChannelMixer& mixer);

// Renders `rows` rows of the mixer's channels into `sink` on `threads`
// worker threads (at least 2), the devices in their present state.
// `next_row` starts each row in turn (on the calling thread); `noise_cursor`
// is the song's noise cursor, moved on as the one-thread walk moves it.
// Rows hold up to `longest_row` frames. Only for graphs for which
// serial_walk_reason is null; each device ticks in its own task (devices of
// channels that the processing order does not visit do not tick). With
// `capture`, saves the states it wants on the way. False when the sink
// failed or the capture stopped the walk.
bool render_rows_parallel(ChannelMixer& mixer, const std::function<RowStart()>& next_row, uint32_t& noise_cursor,
                          int32_t longest_row, RowSink& sink, int32_t rows, int threads,
                          StateCapture* capture = nullptr);

}  // namespace zef
