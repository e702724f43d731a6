// Compressor: the static curve, its rounding points and its edge bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effects/compressor.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::ticked_device;

// A threshold byte whose float threshold lies above the exact byte/255, so
// a sample equal to the float is above the exact value.
uint8_t threshold_rounded_up() {
    // The search stops at the first match, which is 1: 1 / 255 is 0.00392156863 and its nearest
    // float is about 0.00392156886. Byte 255 is left out; it gives exactly 1.
    for (int b = 1; b < 255; ++b) {
        if (static_cast<double>(static_cast<float>(b / 255.0)) > b / 255.0) return static_cast<uint8_t>(b);
    }
    // 0 means that no byte was found; the caller asserts against it.
    return 0;
}

// Sends the same sample through both channels of one frame, requires identical bits from them and
// returns the left one. A caller thus checks both channels with one comparison.
float render_one(Compressor& compressor, float x) {
    float frame[2] = {x, x};
    compressor.render(frame, 1, 1.0f);
    EXPECT_EQ(bits(frame[0]), bits(frame[1]));
    return frame[0];
}

TEST(Compressor, CurveAboveAndBelowTheThreshold) {
    const uint8_t b = threshold_rounded_up();
    ASSERT_NE(b, 0);
    // The row bytes are threshold, ratio and gain; a gain byte of 13 gives 13 * 20 / 255, about
    // 1.02.
    auto compressor = ticked_device<Compressor>({b, 4, 13});
    const float t = static_cast<float>(b / 255.0);
    const double g = static_cast<float>(13 * 20.0 / 255.0);
    // At the threshold the sample is only scaled by the gain.
    EXPECT_EQ(bits(render_one(*compressor, t)), bits(static_cast<float>(t * g)));
    EXPECT_EQ(bits(render_one(*compressor, -t)), bits(static_cast<float>(-t * g)));
    const float below = t * 0.5f;
    EXPECT_EQ(bits(render_one(*compressor, below)), bits(static_cast<float>(below * g)));
    // The last value is the next float above the threshold, where the upper branch of the curve
    // begins.
    for (float x : {0.9f, 1.0f, 7.5f, std::nextafter(t, 1.0f)}) {
        // The part above the threshold is divided by the ratio, then the gain is applied, all in
        // double with one final rounding. For x = 1 and t = 0.0039 that is (0.0039 + 0.9961 / 4) *
        // 1.0196, about 0.258.
        const float expected = static_cast<float>((t + (x - static_cast<double>(t)) / 4) * g);
        EXPECT_EQ(bits(render_one(*compressor, x)), bits(expected)) << x;
        EXPECT_EQ(bits(render_one(*compressor, -x)), bits(-expected)) << x;
    }
    EXPECT_EQ(bits(render_one(*compressor, 0.0f)), bits(0.0f));
}

TEST(Compressor, GainIsRoundedToFloatOncePerRender) {
    // The threshold is 254 / 255, about 0.996, and the largest input is 0.97, so only the gain
    // acts on these samples.
    auto compressor = ticked_device<Compressor>({254, 1, 200});
    const double g_float = static_cast<float>(200 * 20.0 / 255.0);
    int told_apart = 0;
    for (int n = 1; n <= 100; ++n) {
        const float x = n * 0.0097f;
        const float expected = static_cast<float>(x * g_float);
        EXPECT_EQ(bits(render_one(*compressor, x)), bits(expected)) << x;
        // Counts inputs for which the unrounded gain would give another float. Without at least
        // one, the comparison above could not tell the two apart.
        told_apart += expected != static_cast<float>(x * (200 * 20.0 / 255.0));
    }
    EXPECT_GT(told_apart, 0);
}

TEST(Compressor, RatioZeroAndOneAreStraight) {
    auto straight = ticked_device<Compressor>({50, 1, 40});
    // Ratio 0 must behave like ratio 1 and must not lead to a division by zero.
    auto zero = ticked_device<Compressor>({50, 0, 40});
    const double g = static_cast<float>(40 * 20.0 / 255.0);
    // 0.19607843f is the threshold itself, 50 / 255, so the inputs lie below, on and above it.
    for (float x : {0.01f, 0.19607843f, 0.5f, -0.75f, 3.0f, 1e-20f}) {
        const float expected = static_cast<float>(x * g);
        EXPECT_EQ(bits(render_one(*straight, x)), bits(expected)) << x;
        EXPECT_EQ(bits(render_one(*zero, x)), bits(expected)) << x;
    }
}

TEST(Compressor, ThresholdZeroDividesEverySample) {
    auto compressor = ticked_device<Compressor>({0, 3, 100});
    const double g = static_cast<float>(100 * 20.0 / 255.0);
    for (float x : {0.3f, -0.3f, 1e-6f, 2.0f}) {
        // With threshold 0 the whole magnitude is excess: 0.3 / 3 times a gain of about 7.84 gives
        // 0.78. The sign is put back afterwards, so -0.3 gives -0.78.
        const float expected = static_cast<float>(std::copysign((std::fabs(x) / 3.0) * g, x));
        EXPECT_EQ(bits(render_one(*compressor, x)), bits(expected)) << x;
    }
}

TEST(Compressor, GainZeroAndZeroSamplesGiveZero) {
    auto silent = ticked_device<Compressor>({100, 2, 0});
    for (float x : {0.5f, -0.5f, 1e-30f, 2.0f}) EXPECT_EQ(render_one(*silent, x), 0.0f) << x;
    // The largest gain used here, about 19.9, with threshold and ratio both 0: a zero sample must
    // still come out as positive zero.
    auto loud = ticked_device<Compressor>({0, 0, 254});
    EXPECT_EQ(bits(render_one(*loud, 0.0f)), bits(0.0f));
}

// A level of 1 takes a shorter path than the others; every level gives the
// curve taken relative to it, signs and infinities included.
TEST(Compressor, CurveIsRelativeToTheLevel) {
    const uint8_t b = 90;
    const double t = static_cast<float>(b * (1.0 / 255.0));
    const double g = static_cast<float>(50 * 20.0 / 255.0);
    const std::vector<float> input = {0.0f,  -0.0f, 0.1f,   -0.1f,   0.35f, -0.8f,
                                      2.5f, -7.0f, 1e-30f, INFINITY, -INFINITY};
    for (float level : {1.0f, 0.75f, 3.0f, 0.001f}) {
        auto compressor = ticked_device<Compressor>({b, 3, 50});
        std::vector<float> buffer = input;
        // Eleven inputs do not fill whole stereo frames, so one zero is added to make six. The
        // loop below checks just the original eleven.
        buffer.resize(input.size() + input.size() % 2, 0.0f);
        compressor->render(buffer.data(), static_cast<int>(buffer.size() / 2), level);
        for (size_t i = 0; i < input.size(); ++i) {
            const float x = input[i];
            const double e = x / static_cast<double>(level);
            const double m = std::fabs(e);
            // The curve works on the magnitude relative to the level. For x = 2.5 at level 3, m is
            // 0.833 and t is 0.353, so y is 0.353 + 0.480 / 3 = 0.513; gain and level then bring
            // it to about 6.04.
            const double y = m <= t ? m : t + (m - t) / 3.0;
            // A zero is returned as it came, which keeps the sign of -0.0f and avoids 0 / 0. An
            // infinite input makes e / m a NaN, which would fail a plain float comparison even
            // against itself, so the bits are compared.
            const float expected = m == 0.0 ? x : static_cast<float>(level * (e / m) * (y * g));
            EXPECT_EQ(bits(buffer[i]), bits(expected)) << level << " " << x;
        }
    }
}

}  // namespace
}  // namespace zef
