// The row walk on several threads, with output identical to the one-thread
// walk: a pipeline over rows in which every (row, channel) is a task.
#pragma once

#include <cstdint>
#include <memory>

namespace zef {

class Song;
class RowSink;
class ProgressBar;

// Why a song must take the one-thread walk, or null when the pipeline
// follows it exactly.
const char* serial_walk_reason(const Song& song);

// Renders rows 0 .. rows - 1 of `song` into `sink` on `threads` worker
// threads (at least 2), with the song's present state as the start. Only for
// songs for which serial_walk_reason is null. False when the sink failed.
bool render_rows_parallel(Song& song, RowSink& sink, ProgressBar* progress, int32_t rows, int threads);

}  // namespace zef
