// libFuzzer target: arbitrary bytes as a module image. Whatever the loader
// accepts must describe itself, write back to the same bytes, and render
// its first rows without a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/wav_format.h"
#include "song/module_format.h"
#include "song/module_layout.h"
#include "song/module_writer.h"
#include "song/song.h"
#include "tool/module_report.h"

namespace {

// Rows rendered per input, and a bound on channel-frames so that one input
// (255 channels at 88,200 frames a row) cannot take seconds. The first row
// of a small module still renders at its full length.
constexpr int ROWS_PER_INPUT = 4;
constexpr int64_t CHANNEL_FRAME_BUDGET = 400000;

// A broken promise of the loader: stop here so that libFuzzer keeps the input.
[[noreturn]] void broken(const char*) { std::abort(); }

void render_first_rows(zef::Song& song) {
    const zef::ModuleLayout& layout = song.layout();
    int device_channels = 0;
    for (int ch = 0; ch < layout.channel_count; ++ch) device_channels += song.has_device(ch) ? 1 : 0;
    const int64_t cost_per_frame = std::max(1, device_channels);

    std::vector<float> mix(2 * static_cast<size_t>(zef::CHANNEL_BUFFER_FRAMES));
    std::vector<int16_t> pcm(mix.size());
    int64_t budget = CHANNEL_FRAME_BUDGET;
    const int32_t rows = std::min<int32_t>(std::max<int32_t>(layout.song_rows, 0), ROWS_PER_INPUT);
    uint64_t frames_seen = 0;
    for (int32_t r = 0; r < rows && budget > 0; ++r) {
        const int32_t frames = song.begin_row();
        if (frames <= 0 || frames > zef::CHANNEL_BUFFER_FRAMES) broken("row length outside the buffers");
        frames_seen += static_cast<uint64_t>(frames);
        const int32_t rendered = static_cast<int32_t>(std::min<int64_t>(frames, budget / cost_per_frame));
        if (rendered <= 0) break;
        song.mix_row(mix.data(), rendered);
        zef::convert_to_pcm16(mix.data(), pcm.data(), 2 * rendered, song.state().master_volume);
        budget -= rendered * cost_per_frame;
        if (frames_seen != zef::frames_in_rows(layout, 0, r + 1)) broken("frames_in_rows disagrees with the clock");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> image(data, size);
    zef::ModuleLayout layout;
    zef::LoadError error;
    if (!zef::parse_module(image, layout, error)) {
        if (error.message.empty()) broken("a refusal without a message");
        if (error.offset > size) broken("an error offset past the end of the image");
        (void)zef::describe(error);
        return 0;
    }

    // A valid image is exactly what its description writes.
    const std::vector<uint8_t> rewritten = zef::write_module(zef::describe_module(layout));
    if (!std::equal(rewritten.begin(), rewritten.end(), image.begin(), image.end())) broken("round trip");
    if (layout.total_frames != zef::frames_in_rows(layout, 0, layout.song_rows)) broken("total frames");

    (void)zef::tool::info_text(layout, "fuzz.zef");
    (void)zef::tool::info_json(layout, "fuzz.zef");
    (void)zef::tool::graph_dot(layout, "fuzz.zef");

    std::unique_ptr<zef::Song> song = zef::Song::load(image, error);
    if (!song) broken("Song::load refused what parse_module accepted");
    // The image cannot carry more bytes, so let its last byte pick a channel
    // to mute: a muted channel renders but sends nothing.
    if (size % 2 == 1) song->mixer().set_muted(data[size - 1] % layout.channel_count, true);
    render_first_rows(*song);
    return 0;
}
