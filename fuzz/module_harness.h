// What the fuzzer asks of every input, shared with the corpus replay test:
// the loader refuses it with a message, or it describes itself exactly,
// loads and renders its first rows without a fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "render/render_loop.h"
#include "render/wav_format.h"
#include "instruments/poly_synth.h"
#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "song/song.h"

namespace zef::fuzz {

// At most this many rows per input, and a bound on channel-frames so that
// one input (255 channels at 88,200 frames a row) cannot take seconds: a
// small module still renders its first row at full length, a fast one many
// short rows (so devices run on past the end of their patterns).
inline constexpr int ROWS_PER_INPUT = 32;
inline constexpr int64_t CHANNEL_FRAME_BUDGET = 150000;
// The rows that also render on threads, to compare with one thread: whole
// rows within this many channel-frames.
inline constexpr int64_t THREADED_FRAME_BUDGET = 60000;
inline constexpr int THREADS = 3;

// Keeps every row's mix and master volume, to compare two renders.
class RowRecorder : public RowSink {
public:
    bool row(int32_t, const float* mix, int32_t frames, uint8_t master_volume) override {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(mix);
        bytes_.insert(bytes_.end(), bytes, bytes + 8 * static_cast<size_t>(frames));
        bytes_.push_back(master_volume);
        return true;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

enum class Verdict { REFUSED, RENDERED };

// Calls `broken(what)` for a broken promise (the fuzzer aborts there, the
// test records a failure and returns).
template <typename Broken>
Verdict exercise_module(std::span<const uint8_t> image, ModuleLayout& layout, Broken&& broken) {
    LoadError error;
    if (!parse_module(image, layout, error)) {
        if (error.message.empty()) broken("a refusal without a message");
        if (error.offset > image.size()) broken("an error offset past the end of the image");
        (void)describe(error);
        return Verdict::REFUSED;
    }
    // A valid image is exactly what its description writes.
    const std::vector<uint8_t> rewritten = write_module(describe_module(layout));
    if (!std::equal(rewritten.begin(), rewritten.end(), image.begin(), image.end())) broken("write-back differs");
    if (layout.total_frames != frames_in_rows(layout, 0, layout.song_rows)) broken("total frames differ");

    std::unique_ptr<Song> song = Song::load(image, error);
    if (!song) {
        broken("Song::load refused what parse_module accepted");
        return Verdict::REFUSED;
    }
    // The image cannot carry more bytes, so its last byte picks a channel to
    // mute when its size is odd: a muted channel renders but sends nothing.
    if (image.size() % 2 == 1) song->set_muted(image.back() % layout.channel_count, true);

    int device_channels = 0;
    for (int ch = 0; ch < layout.channel_count; ++ch) device_channels += song->has_device(ch) ? 1 : 0;
    const int64_t cost_per_frame = std::max(1, device_channels);
    std::vector<float> mix(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES));
    std::vector<int16_t> pcm(mix.size());
    int64_t budget = CHANNEL_FRAME_BUDGET;
    const int32_t rows = std::min<int32_t>(std::max<int32_t>(layout.song_rows, 0), ROWS_PER_INPUT);
    uint64_t frames_seen = 0;
    for (int32_t r = 0; r < rows && budget > 0; ++r) {
        const int32_t frames = song->begin_row();
        if (frames <= 0 || frames > CHANNEL_BUFFER_FRAMES) {
            broken("a row length outside the channel buffers");
            break;
        }
        frames_seen += static_cast<uint64_t>(frames);
        if (frames_seen != frames_in_rows(layout, 0, r + 1)) broken("frames_in_rows differs from the song clock");
        const int32_t rendered = static_cast<int32_t>(std::min<int64_t>(frames, budget / cost_per_frame));
        if (rendered <= 0) break;
        song->mix_row(mix.data(), rendered);
        convert_to_pcm16(mix.data(), pcm.data(), 2 * rendered, song->state().master_volume);
        budget -= rendered * cost_per_frame;
    }

    // The threaded walk must give the one-thread walk's rows byte for byte.
    int32_t whole_rows = 0;
    while (whole_rows < rows &&
           static_cast<int64_t>(frames_in_rows(layout, 0, whole_rows + 1)) * cost_per_frame <= THREADED_FRAME_BUDGET) {
        ++whole_rows;
    }
    if (whole_rows > 0) {
        std::unique_ptr<Song> one = Song::load(image, error);
        std::unique_ptr<Song> many = Song::load(image, error);
        if (image.size() % 2 == 1) {
            one->set_muted(image.back() % layout.channel_count, true);
            many->set_muted(image.back() % layout.channel_count, true);
        }
        // The one-thread walk renders its poly voices one at a time, the
        // threaded walk in vector lanes where the processor has them: both
        // must give the same bytes.
        for (int ch = 0; ch < layout.channel_count; ++ch) {
            if (layout.types[ch] == CHANNEL_POLY_SYNTH && one->has_device(ch)) {
                static_cast<PolySynth*>(one->device(ch))->set_voice_lanes(false);
            }
        }
        RowRecorder serial, threaded;
        render_rows(*one, serial, nullptr, whole_rows, 1);
        render_rows(*many, threaded, nullptr, whole_rows, THREADS);
        if (serial.bytes() != threaded.bytes()) {
            broken("the threaded walk with voice lanes differs from the one-thread walk with voices one at a time");
        }
    }
    return Verdict::RENDERED;
}

}  // namespace zef::fuzz
