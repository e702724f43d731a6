// Equalizer: three shared filters stepping over both sides, signed gains,
// per-band retunes.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/state_variable_filter.h"
#include "effects/equalizer.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::ticked_device;

// These are float constants on purpose: the tests widen them to double before multiplying, so
// their float rounding carries into the expected results. Byte 255 maps to 1.0 with the first and
// to about 44100 with the second.
constexpr float ONE_OVER_255 = 1.0f / 255.0f;
constexpr float HZ_STEP = 44100.0f / 255.0f;
// Gains are signed around byte 128: 128 gives 0, 255 gives 20 and 0 gives about -20.16.
constexpr float GAIN_STEP = 20.0f / 127.0f;

// A repeatable signal whose sides differ: left cycles every 17 frames within ±0.32, right every 13
// frames within ±0.36. Frame 0 is -0.32 and 0.36.
std::vector<float> signal(int frames) {
    std::vector<float> buffer(2 * frames);
    for (int i = 0; i < frames; ++i) {
        buffer[2 * i] = ((i * 31) % 17 - 8) * 0.04f;
        buffer[2 * i + 1] = (6 - (i * 7) % 13) * 0.06f;
    }
    return buffer;
}

TEST(Equalizer, NeutralGainsPassSamplesWhileFiltersRun) {
    // The three gain bytes of 128 become 0, so the bands add nothing to the dry sample. The state
    // checks at the end show that the filters were stepped all the same.
    auto eq = ticked_device<Equalizer>({128, 128, 128, 50, 10, 40, 20, 150, 30});
    std::vector<float> buffer = signal(100);
    const std::vector<float> input = buffer;
    EXPECT_EQ(eq->render(buffer.data(), 100, 1.0f), 1);
    for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(bits(buffer[i]), bits(input[i])) << i;
    EXPECT_NE(eq->low_filter().low, 0.0f);
    EXPECT_NE(eq->mid_filter().band, 0.0f);
    EXPECT_NE(eq->high_filter().high, 0.0f);
}

// The bytes are chosen so that each float constant (and the float rounding
// of each factor) changes the result: gain byte 13, cutoff byte 33 and
// resonance byte 3 round differently through the exact quotients.
TEST(Equalizer, SharedFiltersWalkTheInterleavedSamples) {
    // Three gains come first, then a cutoff and resonance pair for low, mid and high. The low
    // cutoff moves 2 Hz per step, so 120 gives 240 Hz, while mid and high use HZ_STEP, so 33 gives
    // about 5707 Hz.
    const std::vector<uint8_t> row = {13, 200, 45, 120, 3, 33, 50, 140, 7};
    auto eq = ticked_device<Equalizer>(row);
    StateVariableFilter low, mid, high;
    low.tune(static_cast<float>(row[3] * 2.0), static_cast<float>(row[4] * static_cast<double>(ONE_OVER_255)));
    mid.tune(static_cast<float>(row[5] * static_cast<double>(HZ_STEP)),
             static_cast<float>(row[6] * static_cast<double>(ONE_OVER_255)));
    high.tune(static_cast<float>(row[7] * static_cast<double>(HZ_STEP)),
              static_cast<float>(row[8] * static_cast<double>(ONE_OVER_255)));
    EXPECT_EQ(bits(eq->low_filter().damping), bits(low.damping));
    EXPECT_EQ(bits(eq->mid_filter().coefficient), bits(mid.coefficient));
    EXPECT_EQ(bits(eq->high_filter().damping), bits(high.damping));
    // The product is formed in double, narrowed to float and widened again, and skipping the
    // narrowing would change the last bits. Byte 13 gives -115 steps, about -18.11.
    const double g_low = static_cast<float>((row[0] - 128) * static_cast<double>(GAIN_STEP));
    const double g_mid = static_cast<float>((row[1] - 128) * static_cast<double>(GAIN_STEP));
    const double g_high = static_cast<float>((row[2] - 128) * static_cast<double>(GAIN_STEP));

    std::vector<float> buffer = signal(257);
    const std::vector<float> input = buffer;
    eq->render(buffer.data(), 257, 1.0f);
    // One filter per band runs over the flat index, so left and right samples alternate through
    // the same state. A separate filter for each side would give other results.
    for (size_t i = 0; i < input.size(); ++i) {
        const float x = input[i];
        const double lp = low.process(x, FILTER_LOW_PASS);
        const double bp = mid.process(x, FILTER_BAND_PASS);
        const double hp = high.process(x, FILTER_HIGH_PASS);
        // The order of the sum matters for a bit-exact match, because floating-point addition is
        // not associative: high plus mid, then low, then the dry sample, narrowed to float once at
        // the end.
        ASSERT_EQ(bits(buffer[i]), bits(static_cast<float>(((hp * g_high + bp * g_mid) + lp * g_low) + x))) << i;
    }
}

TEST(Equalizer, RightSignalAloneReachesTheLeftOutput) {
    // Only the high band has a gain, (200 - 128) * 20 / 127 or about 11.3, so what reaches the
    // left output comes from that filter's shared state.
    auto eq = ticked_device<Equalizer>({128, 128, 200, 0, 0, 0, 0, 200, 100});
    std::vector<float> buffer(2 * 64, 0.0f);
    for (int i = 0; i < 64; ++i) buffer[2 * i + 1] = (i % 2 == 0) ? 0.5f : -0.5f;
    eq->render(buffer.data(), 64, 1.0f);
    // Frame 0's left sample comes before any right sample: only the guards.
    EXPECT_LT(std::abs(buffer[0]), 1e-20f);
    int loud = 0;
    // Left input is zero throughout, so each of frames 1 to 63 can be loud only through right
    // samples that went before it.
    for (int i = 1; i < 64; ++i) loud += std::abs(buffer[2 * i]) > 1e-3f;
    EXPECT_EQ(loud, 63);
}

TEST(Equalizer, EachBandRetunesOnlyFromItsOwnColumns) {
    // Each tick applies the next row, and a 255 leaves its column as it was. The device starts
    // unticked because the loop below ticks before every comparison.
    auto eq = make_device<Equalizer>({
        {100, 150, 200, 255, 255, 255, 255, 255, 255},  // gains only
        {255, 255, 255, 100, 10, 255, 255, 255, 255},   // low band
        {255, 255, 255, 255, 200, 255, 255, 255, 255},  // low resonance only
        {255, 255, 255, 255, 255, 90, 255, 255, 255},   // mid cutoff only
        {255, 255, 255, 255, 255, 255, 255, 255, 40},   // high resonance only
    });
    auto tuned = [](float cutoff, float resonance) {
        StateVariableFilter f;
        f.tune(cutoff, resonance);
        return f;
    };
    const StateVariableFilter untuned;  // coefficient and damping 0
    // Entry n is the state after tick n + 1, and settings accumulate. The third row changes only
    // the low resonance to 200, yet the cutoff of 200 Hz from the second row must survive the
    // retune.
    const StateVariableFilter expected[][3] = {
        {untuned, untuned, untuned},
        {tuned(200, 10 * ONE_OVER_255), untuned, untuned},
        {tuned(200, 200 * ONE_OVER_255), untuned, untuned},
        {tuned(200, 200 * ONE_OVER_255), tuned(90 * HZ_STEP, 0), untuned},
        {tuned(200, 200 * ONE_OVER_255), tuned(90 * HZ_STEP, 0), tuned(0, 40 * ONE_OVER_255)},
    };
    for (const auto& bands : expected) {
        eq->tick();
        const StateVariableFilter* actual[3] = {&eq->low_filter(), &eq->mid_filter(), &eq->high_filter()};
        for (int b = 0; b < 3; ++b) {
            // Only the values derived from tuning are compared. Bands that no row has touched must
            // still match a default-constructed filter.
            EXPECT_EQ(bits(actual[b]->coefficient), bits(bands[b].coefficient)) << eq->row_cursor() << " " << b;
            EXPECT_EQ(bits(actual[b]->damping), bits(bands[b].damping)) << eq->row_cursor() << " " << b;
        }
    }
}

}  // namespace
}  // namespace zef
