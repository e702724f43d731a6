// The row loop shared by the standalone program and the tool.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/row_sink.h"
#include "song/song.h"

namespace zef {

class ProgressBar;

// Renders every song row into `sink`, drawing `progress` when given. The
// mix buffer holds the longest row any tempo allows. False when the sink
// failed. With `row_limit` at 0 or more, stops after that many rows. With
// `threads` above 1 the rows render on that many worker threads, with the
// same output byte for byte; songs whose graph the pipeline does not follow
// (see serial_walk_reason) take the one-thread walk.
bool render_rows(Song& song, RowSink& sink, ProgressBar* progress, int32_t row_limit = -1, int threads = 1);

// Why `song` must take the one-thread walk, or null when the threaded walk
// follows it exactly.
const char* serial_walk_reason(const Song& song);

// The number of threads that rendering uses by default: one per core.
int default_render_threads();

// Writes 16-bit rows to an output: sample data only.
class Pcm16Writer : public RowSink {
public:
    explicit Pcm16Writer(class OutputFile& out);
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;
    uint64_t frames_written() const { return frames_written_; }

private:
    OutputFile& out_;
    std::vector<int16_t> pcm_;
    uint64_t frames_written_ = 0;
};

}  // namespace zef
