// The row loop shared by the standalone program and the tool.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/parallel_walk.h"
#include "engine/row_sink.h"
#include "song/song.h"

namespace zef {

// What follows the rows as they are handed on (the programs' progress bar).
class RowProgress {
public:
    virtual ~RowProgress() = default;
    // After row `row` (0-based) went to the sink.
    virtual void row_done(int32_t row) = 0;
};

// Renders every song row into `sink`, telling `progress` when given. The
// mix buffer holds the longest row any tempo allows. False when the sink
// failed. With `row_limit` at 0 or more, stops after that many rows. With
// `threads` above 1 the rows render on that many worker threads, with the
// same output byte for byte; songs whose graph the pipeline does not follow
// (see serial_walk_reason) take the one-thread walk. With `capture`, saves
// the states it wants on the way (on either walk); false also when the
// capture stopped the walk.
bool render_rows(Song& song, RowSink& sink, RowProgress* progress, int32_t row_limit = -1, int threads = 1,
                 StateCapture* capture = nullptr);
// The same with the threaded walk's options (`walk.threads` threads, its
// capture and observer); where the system gives no thread, the one-thread
// walk.
bool render_rows(Song& song, RowSink& sink, RowProgress* progress, int32_t row_limit, const WalkOptions& walk);

// Why `song` must take the one-thread walk, or null when the threaded walk
// follows it exactly.
const char* serial_walk_reason(const Song& song);

// The number of threads that rendering uses by default: one per core.
int default_render_threads();

}  // namespace zef
