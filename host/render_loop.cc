// The row loop: tick, master track, counter, mix, then hand the row on.
#include "host/render_loop.h"

#include <thread>

#include "host/output_file.h"
#include "engine/parallel_walk.h"
#include "host/progress_bar.h"
#include "host/wav_format.h"
#include "format/module_format.h"

namespace zef {

bool render_rows(Song& song, RowSink& sink, ProgressBar* progress, int32_t row_limit, int threads) {
    int32_t rows = song.state().song_rows;
    // The limit can only shorten the song: with 100 rows, a limit of 250 still renders 100, and 0
    // returns true with the sink untouched.
    if (row_limit >= 0 && row_limit < rows) rows = row_limit;
    if (rows <= 0) return true;
    if (threads > 1 && serial_walk_reason(song) == nullptr) {
        return render_rows_parallel(song, sink, progress, rows, threads);
    }
    // Allocated once for the longest row, two floats a frame, so no row resizes it.
    std::vector<float> mix(2 * static_cast<size_t>(song.longest_row()));
    for (int32_t i = 0; i < rows; ++i) {
        // Must come before the mix, which needs this row's frame count.
        const int32_t frames = song.begin_row();
        song.mix_row(mix.data(), frames);
        if (!sink.row(i, mix.data(), frames, song.state().master_volume)) return false;
        if (progress != nullptr) progress->row_done(i);
    }
    return true;
}

int default_render_threads() {
    // The standard lets this return 0 when the count is unknown.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

Pcm16Writer::Pcm16Writer(OutputFile& out) : out_(out), pcm_(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES)) {}

bool Pcm16Writer::row(int32_t, const float* mix, int32_t frames, uint8_t master_volume) {
    // No bounds check here: `frames` must not exceed CHANNEL_BUFFER_FRAMES, or the conversion
    // overruns `pcm_`.
    convert_to_pcm16(mix, pcm_.data(), 2 * frames, master_volume);
    frames_written_ += static_cast<uint64_t>(frames);
    // Four bytes a frame, two 16-bit samples: 100 frames write 400 bytes.
    return out_.write(pcm_.data(), 4 * static_cast<size_t>(frames));
}

}  // namespace zef
