// Reverb: the comb timing that crosses channels, the gains and their
// figures, cursors stepping twice per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/tables.h"
#include "effects/reverb.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::silence;
using testing::ticked_device;

constexpr double G = DENORMAL_GUARD;

// dry, wet, feedback, tail_mix, spare.
std::vector<uint8_t> row(uint8_t dry, uint8_t wet, uint8_t feedback, uint8_t tail_mix, uint8_t spare = 0) {
    return {dry, wet, feedback, tail_mix, spare};
}

// With tail_mix at 254/255 a comb's output is mostly its delayed sample.
// A left impulse written at step 0 of every comb comes back at step L: on
// the left for even L, on the right for odd L (the right run of frame
// (L - 1) / 2). Left runs before right within each comb; the other order
// would put the odd echoes one frame later, on the left.
TEST(Reverb, ImpulseComesBackPerCombOnTheSideItsLengthGives) {
    auto reverb = ticked_device<Reverb>(row(0, 254, 0, 254));
    std::vector<float> buffer = silence(700);
    buffer[0] = 1.0f;
    reverb->render(buffer.data(), 700, 1.0f);
    std::vector<int> left_echoes, right_echoes;
    for (int i = 1; i < 700; ++i) {
        if (buffer[2 * i] > 0.5f) left_echoes.push_back(i);
        if (buffer[2 * i + 1] > 0.5f) right_echoes.push_back(i);
    }
    EXPECT_EQ(left_echoes, (std::vector<int>{558, 594, 650, 678}));
    EXPECT_EQ(right_echoes, (std::vector<int>{569, 605, 638, 689}));
}

// With the tail mix at 0 each comb returns its input plus the guard, so the
// output is about x (dry + 8 wet); the eight-term sum is rounded to a float
// after every addition.
TEST(Reverb, TailMixZeroSumsTheInputEightTimes) {
    auto reverb = ticked_device<Reverb>(row(100, 30, 200, 0));
    const double dry = static_cast<float>(100 * 0.00392156862745098);
    const double wet = static_cast<float>(30 * 0.00392156862745098);
    constexpr int FRAMES = 3000;
    std::vector<float> buffer = silence(FRAMES);
    for (int i = 0; i < 2 * FRAMES; ++i) buffer[i] = (i % 2 ? -0.0123f : 0.0771f) * (1 + i % 97);
    const std::vector<float> input = buffer;
    reverb->render(buffer.data(), FRAMES, 1.0f);
    int rounding_matters = 0;
    for (int i = 0; i < 2 * FRAMES; ++i) {
        const double comb_out = input[i] + G;
        float sum = 0.0f;
        double exact = 0.0;
        for (int j = 0; j < COMB_COUNT; ++j) {
            sum = static_cast<float>(sum + comb_out);
            exact += comb_out;
        }
        const float expected = static_cast<float>(sum * wet + input[i] * dry);
        ASSERT_EQ(bits(buffer[i]), bits(expected)) << i;
        rounding_matters += expected != static_cast<float>(exact * wet + input[i] * dry);
    }
    EXPECT_GT(rounding_matters, 0);
}

// Comb 0 (1116 steps, 558 frames) is the only comb holding a left impulse
// at frames 558 and 1116 (the others add guards that vanish in the rounding);
// its second lap carries the impulse times the feedback gain, 0.73 for byte
// 0 up to 0.98 for byte 254 (0.73 + 254 x 0.25/255).
TEST(Reverb, FeedbackScalesEachLap) {
    const double tail = static_cast<float>(254 * 0.00392156862745098);  // also the wet gain
    // An amplitude at which the float rounding of the feedback gain of byte
    // 254 shows in the second lap.
    constexpr float IMPULSE = 0.7f;
    const double fb_254 = 0.7300000190734863 + 254 * 0.000980392156862745;
    ASSERT_NE(static_cast<float>(static_cast<float>(fb_254) * IMPULSE), static_cast<float>(fb_254 * IMPULSE));
    for (uint8_t feedback : {0, 100, 254}) {
        const double fb = static_cast<float>(0.7300000190734863 + feedback * 0.000980392156862745);
        auto reverb = ticked_device<Reverb>(row(0, 254, feedback, 254));
        std::vector<float> buffer = silence(1117);
        buffer[0] = IMPULSE;
        reverb->render(buffer.data(), 1117, 1.0f);
        // What slot 0 of comb 0 holds: x + fb d, then plus the guard, each
        // stored as a float.
        const double first = static_cast<float>(static_cast<float>(IMPULSE) + G);
        const double second = static_cast<float>(static_cast<float>(fb * first) + G);
        const float lap1 = static_cast<float>(static_cast<float>(first * tail + G) * tail);
        const float lap2 = static_cast<float>(static_cast<float>(second * tail + G) * tail);
        EXPECT_EQ(bits(buffer[2 * 558]), bits(lap1)) << int(feedback);
        EXPECT_EQ(bits(buffer[2 * 1116]), bits(lap2)) << int(feedback);
        EXPECT_NEAR(buffer[2 * 1116] / buffer[2 * 558], fb, 1e-6);
    }
    EXPECT_EQ(static_cast<float>(0.7300000190734863 + 0 * 0.000980392156862745), 0.73f);
    EXPECT_NEAR(static_cast<float>(0.7300000190734863 + 254 * 0.000980392156862745), 0.98f, 1e-3);
}

// The comb bank stepped literally: eight lines, each comb taking the left and
// then the right sample, its output kept in double precision and added into
// a float sum. A tail mix between the ends makes comb outputs that a float
// rounding before the sum would change; on silence only the guards are left,
// in the outputs and in the lines.
TEST(Reverb, CombBankAsStepped) {
    const std::vector<uint8_t> parameters = row(77, 190, 150, 113);
    const double dry = static_cast<float>(parameters[0] * 0.00392156862745098);
    const double wet = static_cast<float>(parameters[1] * 0.00392156862745098);
    const double fb = static_cast<float>(0.7300000190734863 + parameters[2] * 0.000980392156862745);
    const double tail = static_cast<float>(parameters[3] * 0.00392156862745098);
    constexpr int FRAMES = 3000;
    std::vector<float> sound = silence(FRAMES);
    for (int i = 0; i < FRAMES; ++i) {
        sound[2 * i] = i < 800 ? 0.37f * std::sin(i * 0.05f) : 0.0f;
        sound[2 * i + 1] = i < 400 ? 0.21f * std::sin(i * 0.13f + 1.0f) : 0.0f;
    }
    int rounding_matters = 0;
    for (const std::vector<float>& input : {sound, silence(FRAMES)}) {
        auto reverb = ticked_device<Reverb>(parameters);
        std::vector<std::vector<float>> lines(COMB_COUNT);
        for (int j = 0; j < COMB_COUNT; ++j) lines[j].assign(COMB_LENGTHS[j], 0.0f);
        int cursors[COMB_COUNT] = {};
        auto step = [&](float x, int j) {
            float& slot = lines[j][cursors[j]];
            const double d = slot;
            const double out = x * (1.0 - tail) + d * tail + G;
            slot = static_cast<float>(x + fb * d);
            slot = static_cast<float>(slot + G);
            cursors[j] = (cursors[j] + 1) % COMB_LENGTHS[j];
            return out;
        };
        std::vector<float> buffer = input;
        reverb->render(buffer.data(), FRAMES, 1.0f);
        for (int i = 0; i < FRAMES; ++i) {
            const float xl = input[2 * i];
            const float xr = input[2 * i + 1];
            float sl = 0.0f, sr = 0.0f;
            for (int j = 0; j < COMB_COUNT; ++j) {
                const double out_l = step(xl, j);
                rounding_matters += static_cast<float>(sl + out_l) != static_cast<float>(sl + static_cast<float>(out_l));
                sl = static_cast<float>(sl + out_l);
                sr = static_cast<float>(sr + step(xr, j));
            }
            ASSERT_EQ(bits(buffer[2 * i]), bits(static_cast<float>(sl * wet + xl * dry))) << i;
            ASSERT_EQ(bits(buffer[2 * i + 1]), bits(static_cast<float>(sr * wet + xr * dry))) << i;
        }
    }
    EXPECT_GT(rounding_matters, 0);
}

TEST(Reverb, WetZeroGivesTheDryInputWhileCombsRun) {
    auto reverb = ticked_device<Reverb>(row(200, 0, 100, 128));
    const double dry = static_cast<float>(200 * 0.00392156862745098);
    std::vector<float> buffer = silence(500);
    for (int i = 0; i < 1000; ++i) buffer[i] = (i % 37) * 0.01f;
    const std::vector<float> input = buffer;
    reverb->render(buffer.data(), 500, 1.0f);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bits(buffer[i]), bits(static_cast<float>(input[i] * dry))) << i;
    for (int j = 0; j < COMB_COUNT; ++j) EXPECT_EQ(reverb->comb_cursor(j), 1000 % COMB_LENGTHS[j]) << j;
}

TEST(Reverb, SilentFramesStillStepEveryCombTwice) {
    auto reverb = make_device<Reverb>({row(10, 20, 30, 40)});
    reverb->tick();
    std::vector<float> buffer = silence(2000);
    reverb->render(buffer.data(), 1234, 1.0f);
    reverb->render(buffer.data(), 0, 1.0f);
    reverb->render(buffer.data(), 766, 1.0f);
    for (int j = 0; j < COMB_COUNT; ++j) EXPECT_EQ(reverb->comb_cursor(j), 4000 % COMB_LENGTHS[j]) << j;
}

TEST(Reverb, SpareChangesNothing) {
    auto a = ticked_device<Reverb>(row(90, 160, 220, 100, 0));
    auto b = ticked_device<Reverb>(row(90, 160, 220, 100, 77));
    std::vector<float> x = silence(3000);
    for (int i = 0; i < 400; ++i) x[i] = 0.002f * (i % 50) - 0.03f;
    std::vector<float> y = x;
    a->render(x.data(), 3000, 1.0f);
    b->render(y.data(), 3000, 1.0f);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << i;
}

}  // namespace
}  // namespace zef
