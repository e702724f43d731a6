// The example songs (examples/songs/*.zefs): each builds, renders to the
// bytes pinned here, and sits at the loudness the examples promise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "export/loudness.h"
#include "tests/test_files.h"
#include "zef/zef.h"

namespace zef {
namespace {

struct Example {
    const char* file;
    uint64_t pinned_fnv1a;  // of the 16-bit samples, as `zef render` writes them after the header
    uint64_t frames;
};

// Pinned from their renders. When a song is changed on purpose, render it,
// check it by ear and by the figures below, and pin the new values.
const Example EXAMPLES[] = {
    {"pocket_arcade.zefs", 4977037144885263020ull, 3386880},
    {"slow_tide.zefs", 12079090688253009251ull, 5291520},
    {"concrete_run.zefs", 5601441104668231698ull, 3937280},
};

uint64_t fnv1a(const int16_t* samples, size_t count) {
    uint64_t hash = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    for (size_t i = 0; i < 2 * count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

TEST(ExampleSongs, BuildRenderAsPinnedAndMeetTheLoudnessTargets) {
    for (const Example& example : EXAMPLES) {
        SCOPED_TRACE(example.file);
        const std::vector<uint8_t> source = test::read_bytes(std::string(ZEF_SOURCE_DIR) + "/examples/songs/" + example.file);
        ASSERT_FALSE(source.empty());
        void* module = nullptr;
        size_t module_size = 0;
        char errors[4096] = "";
        ASSERT_EQ(zef_compile(reinterpret_cast<const char*>(source.data()), source.size(), &module, &module_size,
                              errors, sizeof errors),
                  0)
            << errors;
        zef_song* song = zef_song_open(module, module_size, errors, sizeof errors);
        zef_free(module);
        ASSERT_NE(song, nullptr) << errors;
        const long long frames = zef_song_frames(song);
        // 1:00 to 3:00.
        EXPECT_GE(frames, 60LL * 44100);
        EXPECT_LE(frames, 180LL * 44100);
        std::vector<int16_t> samples(static_cast<size_t>(2 * frames));
        EXPECT_EQ(zef_song_render_s16(song, samples.data(), static_cast<size_t>(frames)), static_cast<size_t>(frames));
        zef_song_close(song);
        EXPECT_EQ(fnv1a(samples.data(), samples.size()), example.pinned_fnv1a) << std::hex << fnv1a(samples.data(), samples.size());
        EXPECT_EQ(static_cast<uint64_t>(frames), example.frames);

        if (!loudness_available() || !true_peak_available()) continue;
        LoudnessMeter meter;
        constexpr size_t BLOCK = 4096;
        ASSERT_TRUE(meter.open(44100, BLOCK, static_cast<uint64_t>(frames)));
        std::vector<float> block(2 * BLOCK);
        for (size_t at = 0; at < static_cast<size_t>(frames); at += BLOCK) {
            const size_t n = std::min(BLOCK, static_cast<size_t>(frames) - at);
            for (size_t i = 0; i < 2 * n; ++i) block[i] = static_cast<float>(samples[2 * at + i]) / 32768.0f;
            ASSERT_TRUE(meter.add(block.data(), n));
        }
        ASSERT_TRUE(meter.finish());
        const LoudnessFigures figures = meter.figures();
        EXPECT_NEAR(figures.integrated, -14.0, 1.5);
        EXPECT_LE(20.0 * std::log10(figures.true_peak), -1.0);
    }
}

}  // namespace
}  // namespace zef
