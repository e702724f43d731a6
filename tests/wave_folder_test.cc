// Wave folder: drive, the fold above and below the threshold, its edge bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effects/wave_folder.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::ticked_device;

constexpr float STEP = 1.0f / 255.0f;

float render_one(WaveFolder& folder, float x) {
    float frame[2] = {x, -x};
    folder.render(frame, 1, 1.0f);
    // The curve is odd: the negated sample gives the negated output.
    EXPECT_EQ(bits(frame[1]), bits(-frame[0])) << x;
    return frame[0];
}

TEST(WaveFolder, FoldZeroIsAHardClipAfterTheDrive) {
    auto folder = ticked_device<WaveFolder>({0, 100, 0});
    const float t = 100 * STEP;
    EXPECT_EQ(bits(render_one(*folder, 0.25f)), bits(0.25f));
    EXPECT_EQ(bits(render_one(*folder, t)), bits(t));
    for (float x : {std::nextafter(t, 1.0f), 0.5f, 0.99f, 30.0f}) {
        EXPECT_EQ(bits(render_one(*folder, x)), bits(t)) << x;
    }
}

// Inside +-T the driven value comes out, D x, with D = 1 + byte x
// float(100/255) formed exactly and rounded once. Drive 5 tells that apart
// from the exact quotient 100/255, drives 3 and 19 from float arithmetic.
TEST(WaveFolder, InsideTheThresholdTheDrivenValuePasses) {
    for (uint8_t drive : {3, 5, 19}) {
        auto folder = ticked_device<WaveFolder>({drive, 254, 100});
        const float d = static_cast<float>(1.0 + drive * static_cast<double>(100.0f / 255.0f));
        EXPECT_TRUE(d != static_cast<float>(1.0 + drive * 100.0 / 255.0) || d != 1.0f + drive * (100.0f / 255.0f));
        for (int n = 1; n <= 50; ++n) {
            const float x = n * 0.00203f;  // up to 0.1: within T / D for every drive here
            EXPECT_EQ(bits(render_one(*folder, x)), bits(static_cast<float>(x * static_cast<double>(d)))) << x;
        }
    }
}

TEST(WaveFolder, FoldFiguresAboveTheThreshold) {
    const float t = 100 * STEP;
    // Just above T the output falls with slope -A^2.
    for (uint8_t fold : {64, 128, 200, 254}) {
        auto folder = ticked_device<WaveFolder>({0, 100, fold});
        const double a = fold * STEP;
        const float delta = 0.01f;
        EXPECT_NEAR(render_one(*folder, t + delta), t - a * a * delta, 1e-6) << int(fold);
        // Every driven value outside +-T comes out within it.
        for (int n = 1; n <= 400; ++n) {
            const float x = t + n * 0.0123f;
            EXPECT_LE(std::fabs(render_one(*folder, x)), t) << x;
        }
    }
    // A up to 1/2: a sawtooth falling to T (1 - 2A) at the end of a period 2T/A.
    auto saw = ticked_device<WaveFolder>({0, 100, 64});
    const double a = 64 * STEP;
    EXPECT_NEAR(render_one(*saw, static_cast<float>(t + 2 * t / a - 1e-4)), t * (1 - 2 * a), 1e-4);
    EXPECT_NEAR(render_one(*saw, static_cast<float>(t + 2 * t / a + 1e-4)), t, 1e-4);
    // A near 1: almost a triangle, down to 0 one threshold above T.
    auto triangle = ticked_device<WaveFolder>({0, 100, 254});
    EXPECT_NEAR(render_one(*triangle, t + t), 0.0, 0.01 * t);
}

TEST(WaveFolder, OneFoldWorkedThrough) {
    auto folder = ticked_device<WaveFolder>({0, 100, 128});
    const double t = 100 * STEP;
    const double a = 128 * STEP;
    const float v = 0.7f;
    const double w = a * std::fmod(a * (v - t), 2 * t);
    EXPECT_EQ(bits(render_one(*folder, v)), bits(static_cast<float>(std::fabs(w - t))));
}

TEST(WaveFolder, ThresholdZeroFoldsOntoSignedZero) {
    auto folder = ticked_device<WaveFolder>({40, 0, 128});
    constexpr float INF = std::numeric_limits<float>::infinity();
    const float in[] = {0.5f, -0.5f, 0.0f, 1e-30f, -INF, INF};
    const float out[] = {0.0f, -0.0f, 0.0f, 0.0f, -0.0f, 0.0f};
    float buffer[6];
    std::copy(std::begin(in), std::end(in), buffer);
    folder->render(buffer, 3, 1.0f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(buffer[i]), bits(out[i])) << in[i];
}

}  // namespace
}  // namespace zef
