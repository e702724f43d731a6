// The row walk on several threads, with output identical to the one-thread
// walk: a pipeline over rows in which every (row, channel) is a task.
#pragma once

#include <cstdint>
#include <functional>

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
