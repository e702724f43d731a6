// Resonant filter: per-side filtering, shared tuning, retunes only on filter
// columns, bypass outputs.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/state_variable_filter.h"
#include "effects/resonant_filter.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::ticked_device;

// A frame-varying test signal, different on each side.
std::vector<float> signal(int frames, float left_step, float right_step) {
    std::vector<float> buffer(2 * frames);
    for (int i = 0; i < frames; ++i) {
        buffer[2 * i] = ((i * 37) % 23 - 11) * left_step;
        buffer[2 * i + 1] = ((i * 53) % 19 - 9) * right_step;
    }
    return buffer;
}

StateVariableFilter tuned(uint8_t cutoff, uint8_t resonance) {
    StateVariableFilter filter;
    filter.tune(static_cast<float>(cutoff * 44100.0 / 255.0), static_cast<float>(resonance / 255.0));
    return filter;
}

void expect_same_state(const StateVariableFilter& a, const StateVariableFilter& b) {
    EXPECT_EQ(bits(a.low), bits(b.low));
    EXPECT_EQ(bits(a.high), bits(b.high));
    EXPECT_EQ(bits(a.band), bits(b.band));
    EXPECT_EQ(bits(a.notch), bits(b.notch));
}

// Each side runs through its own filter, tuned from the cutoff and
// resonance bytes; for every output number the result is that filter's.
TEST(ResonantFilter, EachSideIsItsOwnFilter) {
    for (uint8_t mode = 1; mode <= 5; ++mode) {
        auto device = ticked_device<ResonantFilter>({mode, 33, 77});
        StateVariableFilter left = tuned(33, 77);
        StateVariableFilter right = left;
        std::vector<float> buffer = signal(300, 0.05f, 0.03f);
        const std::vector<float> input = buffer;
        EXPECT_EQ(device->render(buffer.data(), 300, 1.0f), 1);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(bits(buffer[2 * i]), bits(left.process(input[2 * i], mode))) << int(mode) << " " << i;
            ASSERT_EQ(bits(buffer[2 * i + 1]), bits(right.process(input[2 * i + 1], mode))) << int(mode) << " " << i;
        }
        expect_same_state(device->left_filter(), left);
        expect_same_state(device->right_filter(), right);
    }
}

TEST(ResonantFilter, RightOutputIgnoresTheLeftInput) {
    auto a = ticked_device<ResonantFilter>({3, 120, 200});
    auto b = ticked_device<ResonantFilter>({3, 120, 200});
    std::vector<float> one = signal(200, 0.1f, 0.02f);
    std::vector<float> other = signal(200, -0.7f, 0.02f);
    a->render(one.data(), 200, 1.0f);
    b->render(other.data(), 200, 1.0f);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(bits(one[2 * i + 1]), bits(other[2 * i + 1])) << i;
}

TEST(ResonantFilter, BypassOutputsLeaveSamplesAndStateAlone) {
    for (uint8_t mode : {0, 6, 7, 100, 254}) {
        auto device = make_device<ResonantFilter>({{1, 90, 40}, {mode, 255, 255}});
        device->tick();
        std::vector<float> warm = signal(50, 0.2f, 0.1f);
        device->render(warm.data(), 50, 1.0f);
        const StateVariableFilter left = device->left_filter();
        const StateVariableFilter right = device->right_filter();
        device->tick();
        std::vector<float> buffer = signal(64, 0.3f, -0.4f);
        const std::vector<float> input = buffer;
        EXPECT_EQ(device->render(buffer.data(), 64, 1.0f), 1);
        for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(bits(buffer[i]), bits(input[i])) << int(mode);
        expect_same_state(device->left_filter(), left);
        expect_same_state(device->right_filter(), right);
    }
}

TEST(ResonantFilter, RetunesOnlyWhenAFilterColumnIsSet) {
    auto device = make_device<ResonantFilter>({{2, 255, 255}, {255, 60, 255}, {1, 255, 255}, {255, 255, 3}});
    // A first row with only the mode leaves the start tuning of 0.
    device->tick();
    EXPECT_EQ(device->left_filter().coefficient, 0.0f);
    EXPECT_EQ(device->left_filter().damping, 0.0f);
    EXPECT_EQ(device->right_filter().damping, 0.0f);

    // Each later row: what the filters must be tuned to after it.
    const uint8_t tunings[][2] = {{60, 0}, {60, 0}, {60, 3}};
    for (const auto& tuning : tunings) {
        std::vector<float> buffer = signal(40, 0.25f, -0.15f);
        device->render(buffer.data(), 40, 1.0f);
        const StateVariableFilter left = device->left_filter();
        const StateVariableFilter right = device->right_filter();
        device->tick();
        const StateVariableFilter expected = tuned(tuning[0], tuning[1]);
        EXPECT_EQ(bits(device->left_filter().coefficient), bits(expected.coefficient));
        EXPECT_EQ(bits(device->left_filter().damping), bits(expected.damping));
        EXPECT_EQ(bits(device->right_filter().coefficient), bits(expected.coefficient));
        EXPECT_EQ(bits(device->right_filter().damping), bits(expected.damping));
        // No retune clears either side's state.
        expect_same_state(device->left_filter(), left);
        expect_same_state(device->right_filter(), right);
    }
    // Resonance byte 3 is one whose float differs between rounding byte/255
    // and byte * float(1/255); the filter takes the first.
    EXPECT_NE(static_cast<float>(3 / 255.0), static_cast<float>(3 * static_cast<double>(1.0f / 255.0f)));
}

}  // namespace
}  // namespace zef
