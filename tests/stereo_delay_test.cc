// Stereo delay: echo timing and levels, feedback, the cursor under length
// changes, independent sides.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dsp/tables.h"
#include "effects/stereo_delay.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::silence;
using testing::ticked_device;

constexpr double G = DENORMAL_GUARD;

// dry L/R, wet L/R, length L/R, two unread bytes, feedback L/R.
std::vector<uint8_t> row(uint8_t dry, uint8_t wet, uint8_t length, uint8_t feedback) {
    return {dry, dry, wet, wet, length, length, 0, 0, feedback, feedback};
}

// What a slot holds after x is written over delayed sample d.
float written(double x, double d, uint8_t feedback) {
    return static_cast<float>(static_cast<float>(x + d * (feedback / 255.0)) + G);
}

float output(double x, double d, uint8_t dry, uint8_t wet) {
    return static_cast<float>(x * (dry / 255.0) + d * (wet / 255.0) + G);
}

TEST(StereoDelay, SilenceFromConstructionGivesTheGuard) {
    auto delay = ticked_device<StereoDelay>(row(200, 100, 3, 50));
    std::vector<float> buffer = silence(3 * 340);
    EXPECT_EQ(delay->render(buffer.data(), 3 * 340, 1.0f), 1);
    for (float v : buffer) ASSERT_EQ(bits(v), bits(DENORMAL_GUARD));
}

// A single left impulse of 1.0, length 1, dry 0: echoes every 340 frames at
// the wet share, each scaled again by the feedback share; the right side
// hears nothing of it.
TEST(StereoDelay, ImpulseEchoesEveryPeriodOnItsOwnSide) {
    const uint8_t wet = 200, feedback = 128;
    auto delay = ticked_device<StereoDelay>(row(0, wet, 1, feedback));
    std::vector<float> buffer = silence(4 * 340);
    buffer[0] = 1.0f;
    delay->render(buffer.data(), 4 * 340, 1.0f);

    // Slot 0 first holds the impulse; every other slot of the first lap the
    // guard. Walk both forward lap by lap.
    float impulse_slot = written(1.0, 0.0, feedback);
    float quiet_slot = written(0.0, 0.0, feedback);
    EXPECT_EQ(bits(buffer[0]), bits(output(1.0, 0.0, 0, wet)));
    for (int lap = 1; lap < 4; ++lap) {
        const int at = lap * 340;
        EXPECT_EQ(bits(buffer[2 * at]), bits(output(0.0, impulse_slot, 0, wet))) << lap;
        EXPECT_EQ(bits(buffer[2 * at + 2]), bits(output(0.0, quiet_slot, 0, wet))) << lap;
        impulse_slot = written(0.0, impulse_slot, feedback);
        quiet_slot = written(0.0, quiet_slot, feedback);
    }
    EXPECT_NEAR(buffer[2 * 340], 200 / 255.0, 1e-7);
    EXPECT_NEAR(buffer[2 * 680], (200 / 255.0) * (128 / 255.0), 1e-7);
    for (int i = 0; i < 4 * 340; ++i) ASSERT_LT(buffer[2 * i + 1], 1e-20f) << i;
}

TEST(StereoDelay, WithoutFeedbackAnInputIsHeardOnceMore) {
    auto delay = ticked_device<StereoDelay>(row(254, 254, 2, 0));
    std::vector<float> buffer = silence(4 * 680);
    for (int i = 0; i < 680; ++i) buffer[2 * i] = 0.001f * (i % 100);
    const std::vector<float> input = buffer;
    delay->render(buffer.data(), 4 * 680, 1.0f);
    for (int i = 680; i < 4 * 680; ++i) {
        const double d = i < 2 * 680 ? written(input[2 * (i - 680)], 0.0, 0) : written(0.0, 0.0, 0);
        ASSERT_EQ(bits(buffer[2 * i]), bits(output(0.0, d, 254, 254))) << i;
    }
}

TEST(StereoDelay, EachSideHasItsOwnPeriod) {
    auto delay = make_device<StereoDelay>({row(0, 254, 2, 0), {255, 255, 255, 255, 255, 1, 255, 255, 255, 255}});
    delay->tick();
    delay->tick();  // only the right length changes, to one step
    std::vector<float> buffer = silence(700);
    buffer[0] = 1.0f;
    buffer[1] = 1.0f;
    delay->render(buffer.data(), 700, 1.0f);
    const float echo = output(0.0, 1.0, 0, 254);
    EXPECT_EQ(buffer[2 * 680], echo);
    EXPECT_LT(buffer[2 * 340], 1e-20f);
    EXPECT_EQ(buffer[2 * 340 + 1], echo);
    EXPECT_LT(buffer[2 * 680 + 1], 1e-20f);
}

// The cursor steps modulo the period in force at each sample: after a
// shortening, a cursor beyond the new period comes back inside at once.
TEST(StereoDelay, ShorterLengthTakesTheCursorBackIntoThePeriod) {
    auto delay = make_device<StereoDelay>({row(0, 254, 3, 0), row(255, 255, 1, 255), row(255, 255, 3, 255)});
    delay->tick();
    std::vector<float> buffer = silence(500);
    buffer[2 * 161] = 0.5f;  // lands in slot 161
    buffer[2 * 499] = 0.25f;  // slot 499, outside the later period
    delay->render(buffer.data(), 500, 1.0f);
    EXPECT_EQ(delay->left_cursor(), 500);

    delay->tick();
    buffer = silence(400);
    delay->render(buffer.data(), 1, 1.0f);
    // Slot 500 was read and written once more, then the cursor wrapped to
    // 501 mod 340.
    EXPECT_EQ(delay->left_cursor(), 161);
    delay->render(buffer.data() + 2, 399, 1.0f);
    EXPECT_EQ(bits(buffer[2 * 1]), bits(output(0.0, written(0.5, 0.0, 0), 0, 254)));
    // Without feedback nothing else comes back, and slot 499 lies outside
    // the period of 340.
    for (int i = 2; i < 400; ++i) ASSERT_LT(buffer[2 * i], 1e-20f) << i;

    // Growing again reaches slot 499 with its contents kept.
    ASSERT_EQ(delay->left_cursor(), (161 + 399) % 340);
    delay->tick();
    buffer = silence(300);
    delay->render(buffer.data(), 300, 1.0f);
    const int at = 499 - (161 + 399) % 340;
    EXPECT_EQ(bits(buffer[2 * at]), bits(output(0.0, written(0.25, 0.0, 0), 0, 254)));
}

// A length byte of 0 gives a one-sample period: each side hears what it
// wrote one frame earlier.
TEST(StereoDelay, LengthZeroEchoesAfterOneFrame) {
    auto delay = ticked_device<StereoDelay>(row(0, 254, 0, 0));
    std::vector<float> buffer = silence(3);
    buffer[0] = 1.0f;
    buffer[1] = 0.5f;
    delay->render(buffer.data(), 3, 1.0f);
    EXPECT_EQ(delay->left_cursor(), 0);
    const float expected[] = {
        static_cast<float>(G), static_cast<float>(G),  // nothing written yet
        output(0.0, 1.0, 0, 254), output(0.0, 0.5, 0, 254),  // the impulses back
        output(0.0, G, 0, 254), output(0.0, G, 0, 254),
    };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(buffer[i]), bits(expected[i])) << i;
}

TEST(StereoDelay, UnreadColumnsChangeNothing) {
    auto plain = ticked_device<StereoDelay>({90, 30, 160, 220, 2, 5, 0, 0, 100, 200});
    auto other = ticked_device<StereoDelay>({90, 30, 160, 220, 2, 5, 17, 254, 100, 200});
    std::vector<float> a = silence(2000);
    for (int i = 0; i < 300; ++i) a[i] = 0.003f * i;
    std::vector<float> b = a;
    plain->render(a.data(), 2000, 1.0f);
    other->render(b.data(), 2000, 1.0f);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
}

// The delay a sample at a time, as written out above, against the device's
// runs of independent steps: random lengths on each side (0 included) that
// grow and shrink under the cursor, random shares and render sizes, every
// output sample the same bits and the cursors in the same places.
TEST(StereoDelay, RunsOfStepsGiveTheOneSampleWalksBits) {
    std::mt19937 rng(18);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    testing::Rows rows;
    for (int k = 0; k < 60; ++k) {
        auto length = [&] { return static_cast<uint8_t>(below(5) == 0 ? 0 : 1 + below(4)); };
        rows.push_back({static_cast<uint8_t>(below(256)), static_cast<uint8_t>(below(256)),
                        static_cast<uint8_t>(below(256)), static_cast<uint8_t>(below(256)), length(), length(), 0, 0,
                        static_cast<uint8_t>(below(256)), static_cast<uint8_t>(below(256))});
    }
    auto delay = make_device<StereoDelay>(rows);
    std::vector<float> lines[2] = {std::vector<float>(2000, 0.0f), std::vector<float>(2000, 0.0f)};
    int cursors[2] = {0, 0};
    std::vector<uint8_t> r(StereoDelay::COLUMNS, 0);
    for (const std::vector<uint8_t>& changes : rows) {
        for (int c = 0; c < StereoDelay::COLUMNS; ++c) {
            if (changes[c] != 255) r[c] = changes[c];  // 255 leaves a column as it is
        }
        delay->tick();
        const int frames = below(3) == 0 ? below(5) : below(1500);
        std::vector<float> buffer(2 * static_cast<size_t>(frames));
        for (float& x : buffer) x = static_cast<float>(below(2001) - 1000) * 1e-3f;
        std::vector<float> expected = buffer;
        for (int side = 0; side < 2; ++side) {
            const int period = r[4 + side] == 0 ? 1 : r[4 + side] * DELAY_STEP;
            const uint8_t dry = r[side], wet = r[2 + side], feedback = r[8 + side];
            int& cursor = cursors[side];
            for (int i = 0; i < frames; ++i) {
                float& x = expected[2 * i + side];
                const double d = lines[side][cursor];
                lines[side][cursor] = written(x, d, feedback);
                x = output(x, d, dry, wet);
                if (++cursor >= period) cursor %= period;
            }
        }
        delay->render(buffer.data(), frames, 1.0f);
        for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(bits(buffer[i]), bits(expected[i])) << i;
        ASSERT_EQ(delay->left_cursor(), cursors[0]);
        ASSERT_EQ(delay->right_cursor(), cursors[1]);
    }
}

}  // namespace
}  // namespace zef
