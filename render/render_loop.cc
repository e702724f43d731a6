// The row loop: tick, master track, counter, mix, then hand the row on.
#include "render/render_loop.h"

#include <functional>
#include <thread>

#include "engine/parallel_walk.h"
#include "render/wav_format.h"
#include "format/module_format.h"

namespace zef {

namespace {

// Hands each row on, then tells the progress when there is one.
class ProgressSink final : public RowSink {
public:
    ProgressSink(RowSink& sink, RowProgress* progress) : sink_(sink), progress_(progress) {}
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        // A row the sink refuses ends the walk and is not counted as progress.
        if (!sink_.row(row_index, mix, frames, master_volume)) return false;
        if (progress_ != nullptr) progress_->row_done(row_index);
        return true;
    }

private:
    RowSink& sink_;
    RowProgress* progress_;
};

// Lets the parallel walk pull rows from the song: the callback advances the clock one row at a
// time, and the walk does the mixing and feeds the sink.
WalkResult render_threaded(Song& song, RowSink& sink, RowProgress* progress, int32_t rows, const WalkOptions& walk) {
    const std::function<RowStart()> next_row = [&song] {
        // A statement of its own, so that the counter and volume below are read after the clock
        // has moved to the new row.
        const int32_t frames = song.advance_clock();
        return RowStart{frames, song.state().row_counter, song.state().master_volume};
    };
    // The walk works on this copy of the cursor; it is put back afterwards so that the song's
    // noise carries on from where the walk left it.
    uint32_t noise_cursor = song.noise().cursor();
    ProgressSink with_progress(sink, progress);
    const WalkResult result =
        render_rows_parallel(song.mixer(), next_row, noise_cursor, song.longest_row(), with_progress, rows, walk);
    song.noise().set_cursor(noise_cursor);
    return result;
}

}  // namespace

// Null means the song may be rendered on several threads. The cast is there only to reach mixer()
// from a const song.
const char* serial_walk_reason(const Song& song) { return serial_walk_reason(const_cast<Song&>(song).mixer()); }

bool render_rows(Song& song, RowSink& sink, RowProgress* progress, int32_t row_limit, int threads,
                 StateCapture* capture) {
    WalkOptions walk;
    walk.threads = threads;
    walk.capture = capture;
    return render_rows(song, sink, progress, row_limit, walk);
}

bool render_rows(Song& song, RowSink& sink, RowProgress* progress, int32_t row_limit, const WalkOptions& walk) {
    int32_t rows = song.state().song_rows;
    // A negative limit means the whole song: with 100 rows, a limit of 40 renders 40, while 200 or
    // -1 renders 100.
    if (row_limit >= 0 && row_limit < rows) rows = row_limit;
    if (rows <= 0) return true;
    if (walk.threads > 1 && serial_walk_reason(song) == nullptr) {
        const WalkResult result = render_threaded(song, sink, progress, rows, walk);
        // NO_THREADS falls through to the serial loop below; any other result is final.
        if (result != WalkResult::NO_THREADS) return result == WalkResult::DONE;
    }
    StateCapture* capture = walk.capture;
    // Two floats a frame, sized for the longest row so that one buffer serves the whole loop.
    std::vector<float> mix(2 * static_cast<size_t>(song.longest_row()));
    for (int32_t i = 0; i < rows; ++i) {
        // Captured before begin_row() moves the song on, so the cursor and devices are those the
        // row starts from.
        if (capture != nullptr && capture->wanted(i)) {
            capture->row_starts(i, song.noise().cursor());
            for (int c = 0; c < song.layout().channel_count; ++c) {
                if (song.device(c) != nullptr) capture->device_before(i, c, *song.device(c));
            }
            if (!capture->complete(i)) return false;
        }
        const int32_t frames = song.begin_row();
        song.mix_row(mix.data(), frames);
        if (!sink.row(i, mix.data(), frames, song.state().master_volume)) return false;
        if (progress != nullptr) progress->row_done(i);
    }
    return true;
}

int default_render_threads() {
    // The count is 0 when the system cannot tell; 1 then makes render_rows() take the serial loop.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace zef
