// libFuzzer target: arbitrary bytes as a module image. Whatever the loader
// accepts must render its first rows to the same mix on several threads as
// on one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/render_loop.h"
#include "song/module_format.h"
#include "song/song.h"

namespace {

// At most this many rows, and a bound on channel-frames per input, so that
// one input cannot take seconds.
constexpr int32_t MAX_ROWS = 24;
constexpr uint64_t MAX_CHANNEL_FRAMES = 2'000'000;

class Collect : public zef::RowSink {
public:
    bool row(int32_t, const float* mix, int32_t frames, uint8_t master_volume) override {
        const size_t at = bytes.size();
        bytes.resize(at + 8 * static_cast<size_t>(frames) + 1);
        std::memcpy(bytes.data() + at, mix, 8 * static_cast<size_t>(frames));
        bytes.back() = master_volume;
        return true;
    }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> render(const uint8_t* data, size_t size, int32_t rows, int threads) {
    zef::LoadError error;
    std::unique_ptr<zef::Song> song = zef::Song::load({data, size}, error);
    Collect sink;
    zef::render_rows(*song, sink, nullptr, rows, threads);
    return sink.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef::ModuleLayout layout;
    zef::LoadError error;
    if (!zef::parse_module({data, size}, layout, error)) return 0;
    int32_t rows = layout.song_rows < MAX_ROWS ? layout.song_rows : MAX_ROWS;
    if (rows <= 0) return 0;
    const uint64_t per_row = zef::frames_in_rows(layout, 0, rows) / static_cast<uint64_t>(rows) + 1;
    const uint64_t budget = MAX_CHANNEL_FRAMES / (per_row * static_cast<uint64_t>(layout.channel_count));
    if (budget < static_cast<uint64_t>(rows)) rows = static_cast<int32_t>(budget);
    if (rows <= 0) return 0;
    const std::vector<uint8_t> serial = render(data, size, rows, 1);
    const std::vector<uint8_t> threaded = render(data, size, rows, 3);
    if (serial != threaded) {
        std::fprintf(stderr, "threaded render differs from the one-thread walk\n");
        std::abort();
    }
    return 0;
}
