// Modulated delay: read before write, the left-only line, the swept offset,
// the guard and the combine modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/tables.h"
#include "effects/delay_line.h"
#include "effects/modulated_delay.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::silence;
using testing::ticked_device;

constexpr double G = DENORMAL_GUARD;

// Distinct left samples per frame, well above the guard; the right side
// carries something else entirely.
std::vector<float> ramp(int frames, int first = 0) {
    std::vector<float> buffer(2 * frames);
    for (int i = 0; i < frames; ++i) {
        buffer[2 * i] = (first + i + 1) * 1e-4f;
        buffer[2 * i + 1] = -0.5f - (first + i) * 1e-5f;
    }
    return buffer;
}

TEST(ModulatedDelay, DepthZeroReadsTwoSecondsBackBeforeWriting) {
    auto delay = ticked_device<ModulatedDelay>({100, 0, ModulatedDelay::COMBINE_REPLACE});
    std::vector<float> first = ramp(DELAY_LINE_SAMPLES);
    const std::vector<float> input = first;
    EXPECT_EQ(delay->render(first.data(), DELAY_LINE_SAMPLES, 1.0f), 1);
    // Every slot still held its cleared 0: the guard alone, on both sides.
    for (float v : first) ASSERT_EQ(bits(v), bits(DENORMAL_GUARD));
    std::vector<float> second = silence(1000);
    delay->render(second.data(), 1000, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        const float expected = static_cast<float>(input[2 * i] + G);
        ASSERT_EQ(bits(second[2 * i]), bits(expected)) << i;
        ASSERT_EQ(bits(second[2 * i + 1]), bits(expected)) << i;
    }
    EXPECT_EQ(delay->write_index(), 1000);
}

// Rate 0 holds the offset at exactly `depth` frames. Each mode meets the
// guarded delayed left sample d with the frame's own samples.
TEST(ModulatedDelay, CombineModesWithAFixedOffset) {
    constexpr int DEPTH = 3;
    for (uint8_t mode : {0, 1, 2, 3, 4, 5, 9, 254}) {
        auto delay = ticked_device<ModulatedDelay>({0, DEPTH, mode});
        std::vector<float> buffer = ramp(200);
        const std::vector<float> input = buffer;
        delay->render(buffer.data(), 200, 1.0f);
        for (int i = 0; i < 200; ++i) {
            const double d = (i >= DEPTH ? input[2 * (i - DEPTH)] : 0.0f) + G;
            for (int side = 0; side < 2; ++side) {
                const float x = input[2 * i + side];
                float expected = x;
                switch (mode) {
                    case 0: expected = static_cast<float>(d); break;
                    case 1: expected = static_cast<float>(x + d); break;
                    case 2: expected = static_cast<float>(x - d); break;
                    case 3: expected = static_cast<float>(d - x); break;
                    case 4: expected = static_cast<float>(d * x); break;
                }
                ASSERT_EQ(bits(buffer[2 * i + side]), bits(expected)) << int(mode) << " " << i << " " << side;
            }
        }
    }
}

// The guard is added to d before combining: unscaled in replace, scaled by
// the input in multiply.
TEST(ModulatedDelay, GuardReachesTheOutput) {
    auto replace = ticked_device<ModulatedDelay>({0, 10, 0});
    auto multiply = ticked_device<ModulatedDelay>({0, 10, 4});
    float a[2] = {3.0f, -2.0f};
    float b[2] = {3.0f, -2.0f};
    replace->render(a, 1, 1.0f);
    multiply->render(b, 1, 1.0f);
    EXPECT_EQ(bits(a[0]), bits(DENORMAL_GUARD));
    EXPECT_EQ(bits(a[1]), bits(DENORMAL_GUARD));
    EXPECT_EQ(bits(b[0]), bits(static_cast<float>(G * 3.0)));
    EXPECT_EQ(bits(b[1]), bits(static_cast<float>(G * -2.0)));
}

// With the LFO running, a frame reads the left sample written ceil(offset)
// frames ago (offset itself when whole), offset = (sin(n step) + 1) depth,
// with the step rounded to a float once per render. Rate 77 at full depth
// reaches frames where an unrounded step would read another slot.
TEST(ModulatedDelay, SweptOffsetReadsCeilingOfOffsetBack) {
    struct Case {
        uint8_t rate;
        uint8_t depth;
        int frames;
    };
    for (const Case& c : {Case{254, 1, 4500}, Case{254, 2, 4500}, Case{77, 254, 9000}}) {
        auto delay = ticked_device<ModulatedDelay>({c.rate, c.depth, 0});
        const double exact_step = c.rate * 0.2463992156862745 * 2.2675736961451248e-05;
        const double step = static_cast<float>(exact_step);
        std::vector<float> buffer = ramp(c.frames);
        const std::vector<float> input = buffer;
        delay->render(buffer.data(), c.frames, 1.0f);
        auto back = [&](int n, double s) {
            const double offset = (std::sin(n * s) + 1.0) * c.depth;
            return offset == 0.0 ? DELAY_LINE_SAMPLES : static_cast<int>(std::ceil(offset));
        };
        int below_one = 0;
        int step_matters = 0;
        for (int i = 0; i < c.frames; ++i) {
            const int k = back(i, step);
            below_one += k == 1;
            step_matters += k != back(i, exact_step);
            const float delayed = i >= k ? input[2 * (i - k)] : 0.0f;
            ASSERT_EQ(bits(buffer[2 * i]), bits(static_cast<float>(delayed + G))) << int(c.rate) << " " << i;
        }
        if (c.depth <= 2) {
            EXPECT_GT(below_one, 0) << "the trough never came within one frame";
        } else {
            EXPECT_GT(step_matters, 0) << "no frame depends on the rounding of the step";
        }
    }
}

// Past the first few seconds: the slots stay those of the library's sine
// through the LFO's arguments from 0 to past 1e4, where the way the sine is
// approximated changes, at the greatest depth and rate.
TEST(ModulatedDelay, LongRunsReadTheSlotsOfTheLibrarySine) {
    constexpr uint8_t RATE = 254;
    constexpr uint8_t DEPTH = 254;
    auto delay = ticked_device<ModulatedDelay>({RATE, DEPTH, 0});
    const double step = static_cast<float>(RATE * 0.2463992156862745 * 2.2675736961451248e-05);
    // Left samples that differ across any thousand frames (more than the
    // deepest offset).
    auto left = [](int64_t j) { return static_cast<float>((j % 1000 + 1) * 1e-4); };
    constexpr int CHUNK = 5000;
    const int64_t frames = static_cast<int64_t>(1.02e4 / step);
    std::vector<float> buffer(2 * CHUNK);
    for (int64_t start = 0; start < frames; start += CHUNK) {
        for (int i = 0; i < CHUNK; ++i) {
            buffer[2 * i] = left(start + i);
            buffer[2 * i + 1] = 0.25f;
        }
        delay->render(buffer.data(), CHUNK, 1.0f);
        for (int i = 0; i < CHUNK; ++i) {
            const int64_t n = start + i;
            // The slot as the library's sine gives it; k frames back (a
            // whole line back for the slot being written).
            const int w = static_cast<int>(n % DELAY_LINE_SAMPLES);
            const int slot = modulated_read_index(w, (std::sin(static_cast<double>(n) * step) + 1.0) * DEPTH);
            const int64_t back = (w - slot + DELAY_LINE_SAMPLES) % DELAY_LINE_SAMPLES;
            const int64_t k = back == 0 ? DELAY_LINE_SAMPLES : back;
            const float delayed = n >= k ? left(n - k) : 0.0f;
            ASSERT_EQ(bits(buffer[2 * i]), bits(static_cast<float>(delayed + G))) << n;
        }
    }
}

TEST(ModulatedDelay, PassThroughModesKeepRecording) {
    auto delay = make_device<ModulatedDelay>({{0, 10, 7}, {255, 255, 0}});
    delay->tick();
    std::vector<float> buffer = ramp(100);
    const std::vector<float> input = buffer;
    delay->render(buffer.data(), 100, 1.0f);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(bits(buffer[i]), bits(input[i]));
    delay->tick();
    std::vector<float> later = silence(10);
    delay->render(later.data(), 10, 1.0f);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(bits(later[2 * i]), bits(static_cast<float>(input[2 * (90 + i)] + G))) << i;
    }
}

TEST(ModulatedDelay, LfoCountsRenderedFramesOnly) {
    auto delay = make_device<ModulatedDelay>({{50, 100, 1}, {60, 255, 255}, {70, 255, 255}});
    std::vector<float> buffer = silence(300);
    delay->tick();
    delay->render(buffer.data(), 300, 1.0f);
    delay->tick();
    delay->tick();  // a row in which the channel got no input
    delay->render(buffer.data(), 0, 1.0f);
    delay->render(buffer.data(), -5, 1.0f);
    EXPECT_EQ(delay->lfo_counter(), 300);
    delay->render(buffer.data(), 250, 1.0f);
    EXPECT_EQ(delay->lfo_counter(), 550);
    EXPECT_EQ(delay->write_index(), 550);
}

TEST(ModulatedDelay, ReadIndexOfEveryOffset) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double INF = std::numeric_limits<double>::infinity();
    struct Case {
        int w;
        double offset;
        int slot;
    };
    const Case cases[] = {
        {0, 0.0, 0},           {0, 1.0, 88199},     {10, 0.5, 9},      {10, 1.0, 9},   {10, 1.5, 8},
        {88199, 0.0, 88199},   {5, 508.0, 87697},   {600, 508.0, 92}, {7, NaN, 7},    {7, INF, 7},
        {7, -INF, 7},          {7, 1e300, 7},       {7, -1e300, 7},    {7, 3e9, 7},    {7, -3e9, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(modulated_read_index(c.w, c.offset), c.slot) << c.w << " " << c.offset;
}

}  // namespace
}  // namespace zef
