// The embedded song: what the module holds, and the WAV that zef2wav writes
// from it, pinned by a checksum so that any change to the engine's numerics
// or to song/song.zefs shows up here. When the song is changed on purpose,
// render it, check it by ear, and pin the new values below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "host/audio_device.h"
#include "host/standalone.h"
#include "song/embedded_song.h"
#include "format/module_format.h"
#include "format/module_layout.h"
#include "tests/test_files.h"

namespace zef {
namespace {

// Pinned from the render of song/song.zefs.
constexpr uint64_t PINNED_WAV_FNV1A = 0x328964d37557b0e9ull;
constexpr uint64_t PINNED_WAV_BYTES = 36960044;

constexpr int SAMPLE_RATE = 44100;

std::span<const uint8_t> embedded() { return {EMBEDDED_SONG, EMBEDDED_SONG_SIZE}; }

ModuleLayout embedded_layout() {
    ModuleLayout layout;
    LoadError error;
    EXPECT_TRUE(parse_module(embedded(), layout, error)) << describe(error);
    return layout;
}

// 64-bit FNV-1a.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

TEST(EmbeddedSong, EveryDeviceTypeIsPresentAndReachesTheMaster) {
    const ModuleLayout layout = embedded_layout();
    ASSERT_GT(layout.channel_count, 1);
    EXPECT_EQ(layout.types[0], CHANNEL_MASTER_TRACK);

    const std::set<uint8_t> present(layout.types.begin(), layout.types.end());
    for (const uint8_t type : {CHANNEL_DRUM_SYNTH, CHANNEL_CLIPPER, CHANNEL_MONO_SYNTH, CHANNEL_RESONANT_FILTER,
                               CHANNEL_STEREO_DELAY, CHANNEL_COMPRESSOR, CHANNEL_POLY_SYNTH, CHANNEL_MODULATED_DELAY,
                               CHANNEL_EQUALIZER, CHANNEL_WAVE_FOLDER, CHANNEL_REVERB}) {
        EXPECT_TRUE(present.count(type)) << "no channel of type " << int(type);
    }

    // Every channel's sound reaches channel 0 along routes that go forward
    // in the processing order (a send to an earlier channel is never heard).
    std::vector<int> position(static_cast<size_t>(layout.channel_count), -1);
    for (size_t i = 0; i < layout.order.size(); ++i) position[layout.order[i]] = static_cast<int>(i);
    std::vector<bool> reaches(static_cast<size_t>(layout.channel_count), false);
    reaches[0] = true;
    for (int i = static_cast<int>(layout.order.size()) - 1; i >= 0; --i) {
        const int ch = layout.order[static_cast<size_t>(i)];
        for (const Route& r : layout.routes) {
            if (r.source == ch && r.amount > 0 && (r.destination == 0 || position[r.destination] > i) &&
                reaches[r.destination]) {
                reaches[static_cast<size_t>(ch)] = true;
            }
        }
    }
    for (int ch = 1; ch < layout.channel_count; ++ch) EXPECT_TRUE(reaches[static_cast<size_t>(ch)]) << "channel " << ch;
}

TEST(EmbeddedSong, LastsThreeToFourAndAHalfMinutes) {
    const ModuleLayout layout = embedded_layout();
    EXPECT_GE(int(layout.bpm) * int(layout.rows_per_beat), 30);
    const double seconds = double(layout.total_frames) / SAMPLE_RATE;
    EXPECT_GE(seconds, 180.0);
    EXPECT_LE(seconds, 270.0);
}

// One render (a few seconds) serves both the checksum and the mastering
// facts that no change to the song may break: no sample at full scale, no DC,
// a stereo image (L/R correlation 0.6 to 0.85), no silence before the fade of
// the last eight bars.
TEST(EmbeddedSong, RendersToThePinnedWavWithACleanMaster) {
    test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    AudioDevice audio;
    const int status = run_standalone(audio, embedded(), "output.wav");
    std::filesystem::current_path(previous);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> wav = test::read_bytes(dir.file("output.wav"));

    const ModuleLayout layout = embedded_layout();
    ASSERT_EQ(wav.size(), 44 + 4 * layout.total_frames);
    EXPECT_EQ(wav.size(), PINNED_WAV_BYTES);
    EXPECT_EQ(fnv1a(wav), PINNED_WAV_FNV1A) << std::hex << "FNV-1a of output.wav: 0x" << fnv1a(wav);

    const size_t frames = (wav.size() - 44) / 4;
    auto sample = [&](size_t frame, int side) {
        const size_t at = 44 + 4 * frame + 2 * static_cast<size_t>(side);
        return static_cast<int16_t>(wav[at] | (wav[at + 1] << 8));
    };

    double sum[2] = {0, 0}, square[2] = {0, 0}, cross = 0;
    int full_scale = 0;
    size_t quiet_run = 0, longest_quiet = 0;
    // Silence is allowed only in the fade of the last eight bars.
    const size_t fade_start =
        frames - static_cast<size_t>(frames_in_rows(layout, layout.song_rows - 8 * 16, layout.song_rows));
    for (size_t f = 0; f < frames; ++f) {
        const int16_t l = sample(f, 0), r = sample(f, 1);
        for (const int16_t s : {l, r}) full_scale += (s == 32767 || s == -32768);
        sum[0] += l;
        sum[1] += r;
        square[0] += double(l) * l;
        square[1] += double(r) * r;
        cross += double(l) * r;
        if (f < fade_start) {
            quiet_run = (std::abs(l) < 4 && std::abs(r) < 4) ? quiet_run + 1 : 0;
            longest_quiet = std::max(longest_quiet, quiet_run);
        }
    }
    EXPECT_EQ(full_scale, 0);
    const double n = double(frames);
    for (int side = 0; side < 2; ++side) EXPECT_LT(std::abs(sum[side] / n) / 32768.0, 0.001) << "DC, side " << side;
    const double mean_l = sum[0] / n, mean_r = sum[1] / n;
    const double correlation = (cross / n - mean_l * mean_r) /
                               std::sqrt((square[0] / n - mean_l * mean_l) * (square[1] / n - mean_r * mean_r));
    // Wide, but mostly in the middle: the pads, arp and stabs panned, the
    // kick and bass in the centre.
    EXPECT_GE(correlation, 0.6);
    EXPECT_LE(correlation, 0.85);
    EXPECT_LT(longest_quiet, static_cast<size_t>(SAMPLE_RATE / 2));
}

}  // namespace
}  // namespace zef
