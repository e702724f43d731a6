// The filters' fused multiply-adds against the plain arithmetic: the step on
// its own over millions of random states, and the devices that use it
// against StateVariableFilter::process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/bit_cast.h"
#include "dsp/exact_fma.h"
#include "dsp/state_variable_filter.h"
#include "effects/equalizer.h"
#include "effects/filter_run.h"
#include "effects/resonant_filter.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::ticked_device;

// Floats of every kind the states take: audio-sized values, values near
// zero where the guard is added (below 2^-20) and where it is not, tiny
// and subnormal ones, zeros of both signs, any bit pattern at all.
float random_state(std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    switch (rng() % 8) {
        case 0: return unit(rng) * 4.0f;
        case 1: return std::ldexp(unit(rng), -25 + static_cast<int>(rng() % 3) - 1);  // the guard's edge
        case 2: return std::ldexp(unit(rng), -static_cast<int>(rng() % 150));
        case 3: return bit_cast<float>(static_cast<uint32_t>(rng()) & 0x807FFFFFu);  // subnormal or zero
        case 4: return (rng() & 1) ? -0.0f : 0.0f;
        case 5: {
            const float f = bit_cast<float>(static_cast<uint32_t>(rng()));
            return std::isfinite(f) ? f : 1.0f;
        }
        default: return unit(rng);
    }
}

StateVariableFilter random_filter(std::mt19937& rng) {
    StateVariableFilter filter;
    std::uniform_real_distribution<float> cutoff(0.0f, 44100.0f);
    std::uniform_real_distribution<float> share(0.0f, 1.0f);
    filter.tune(cutoff(rng), share(rng));
    if (rng() % 4 == 0) filter.coefficient = random_state(rng);
    if (rng() % 4 == 0) filter.damping = random_state(rng);
    filter.low = random_state(rng);
    filter.band = random_state(rng);
    filter.high = random_state(rng);
    return filter;
}

struct StepResult {
    float low, band, high, notch;
};

template <bool FUSED>
[[gnu::always_inline]] inline StepResult steps(const StateVariableFilter& filter, const float* x, int n) {
    FilterRun run(filter);
    for (int i = 0; i < n; ++i) run.step<FUSED>(x[i]);
    return {run.low(), run.band(), run.high(), run.notch()};
}

ZEF_TARGET_FMA [[gnu::noinline]] StepResult fused_steps(const StateVariableFilter& filter, const float* x, int n) {
    return steps<true>(filter, x, n);
}

[[gnu::noinline]] StepResult plain_steps(const StateVariableFilter& filter, const float* x, int n) {
    return steps<false>(filter, x, n);
}

TEST(FilterFma, FusedStepRoundsAsThePlainOne) {
    if (!cpu_has_fma()) GTEST_SKIP() << "no FMA on this processor: the plain step is the only one";
    std::mt19937 rng(20270103);
    constexpr int STATES = 3'000'000;
    constexpr int STEPS = 3;
    int guarded = 0;
    for (int s = 0; s < STATES; ++s) {
        const StateVariableFilter filter = random_filter(rng);
        float x[STEPS];
        for (float& v : x) v = random_state(rng);
        const StepResult fused = fused_steps(filter, x, STEPS);
        const StepResult plain = plain_steps(filter, x, STEPS);
        ASSERT_EQ(bits(fused.low), bits(plain.low)) << s;
        ASSERT_EQ(bits(fused.band), bits(plain.band)) << s;
        ASSERT_EQ(bits(fused.high), bits(plain.high)) << s;
        ASSERT_EQ(bits(fused.notch), bits(plain.notch)) << s;
        const double first_low = static_cast<double>(filter.band) * filter.coefficient + filter.low;
        guarded += std::fabs(first_low) < GUARD_NEEDED_BELOW;
    }
    // The guard's side of the test is taken often, not by luck.
    EXPECT_GT(guarded, STATES / 10);
}

#if defined(__SSE2__)
struct PairResult {
    StateVariableFilter a, b;
};

template <bool FUSED>
[[gnu::always_inline]] inline PairResult pair_steps(PairResult filters, const float* x, int n) {
    FilterRunPair pair(filters.a, filters.b);
    for (int i = 0; i < n; ++i) pair.step<FUSED>(static_cast<double>(x[i]) + static_cast<double>(DENORMAL_GUARD));
    pair.finish(filters.a, filters.b);
    return filters;
}

ZEF_TARGET_FMA [[gnu::noinline]] PairResult fused_pair_steps(const PairResult& filters, const float* x, int n) {
    return pair_steps<true>(filters, x, n);
}

[[gnu::noinline]] PairResult plain_pair_steps(const PairResult& filters, const float* x, int n) {
    return pair_steps<false>(filters, x, n);
}

// Each lane of the pair against a FilterRun of its own, fused and plain.
TEST(FilterFma, PairedLanesStepAsTwoFilters) {
    std::mt19937 rng(30);
    constexpr int STATES = 1'000'000;
    constexpr int STEPS = 3;
    for (int s = 0; s < STATES; ++s) {
        const PairResult start = {random_filter(rng), random_filter(rng)};
        float x[STEPS];
        for (float& v : x) v = random_state(rng);
        const StepResult a = plain_steps(start.a, x, STEPS);
        const StepResult b = plain_steps(start.b, x, STEPS);
        for (int fused = 0; fused < 2; ++fused) {
            if (fused && !cpu_has_fma()) continue;
            const PairResult r = fused ? fused_pair_steps(start, x, STEPS) : plain_pair_steps(start, x, STEPS);
            ASSERT_EQ(bits(r.a.low), bits(a.low)) << s << " " << fused;
            ASSERT_EQ(bits(r.a.band), bits(a.band)) << s << " " << fused;
            ASSERT_EQ(bits(r.a.high), bits(a.high)) << s << " " << fused;
            ASSERT_EQ(bits(r.a.notch), bits(a.notch)) << s << " " << fused;
            ASSERT_EQ(bits(r.b.low), bits(b.low)) << s << " " << fused;
            ASSERT_EQ(bits(r.b.band), bits(b.band)) << s << " " << fused;
            ASSERT_EQ(bits(r.b.high), bits(b.high)) << s << " " << fused;
            ASSERT_EQ(bits(r.b.notch), bits(b.notch)) << s << " " << fused;
        }
    }
}
#endif

// Where add_guard leaves the guard out, adding it would change nothing: from
// 2^-25 up, for both signs, powers of two (where the spacing halves below)
// and their neighbours included. Just below, it does change some values.
TEST(FilterFma, GuardLeftOutOnlyWhereItChangesNothing) {
    const double g = DENORMAL_GUARD;
    std::mt19937 rng(25);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    for (int e = -25; e <= 0; ++e) {
        for (int i = 0; i < 20000; ++i) {
            double s = std::ldexp(i < 3 ? 1.0 : mantissa(rng), e);
            if (i == 1) s = std::nextafter(s, 0.0) * 2.0;  // the largest double of the binade
            if (i == 2) s = std::nextafter(s, 2.0 * s);
            for (const double v : {s, -s}) {
                ASSERT_EQ(bits(add_guard(v)), bits(v + g)) << v;
                ASSERT_EQ(bits(add_guard(v)), bits(v)) << v;
            }
        }
    }
    EXPECT_NE(-0x1p-26 + g, -0x1p-26);
    EXPECT_NE(bits(add_guard(-0x1p-26)), bits(-0x1p-26));
}

// The products the fused form takes are exact only for float operands: with
// a double one it rounds differently, which the test above would see.
TEST(FilterFma, FusedFormDiffersWhereTheProductIsNotExact) {
    const double a = 1.0 + 0x1p-30;  // not a float
    const double b = 1.0 - 0x1p-30;
    const double c = -1.0;
    EXPECT_NE(std::fma(a, b, c), a * b + c);
    const double fa = 1.0 + 0x1p-20;  // floats: the product is exact
    const double fb = 1.0 - 0x1p-20;
    EXPECT_EQ(std::fma(fa, fb, c), fa * fb + c);
}

std::vector<float> test_signal(std::mt19937& rng, int frames) {
    std::vector<float> buffer(2 * static_cast<size_t>(frames));
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (size_t i = 0; i < buffer.size(); ++i) {
        // Loud stretches, quiet ones and silence, where the states decay
        // towards zero and the guard comes in.
        const size_t stretch = (i / 512) % 4;
        buffer[i] = stretch == 0 ? unit(rng) : stretch == 1 ? std::ldexp(unit(rng), -24) : 0.0f;
    }
    return buffer;
}

// The equalizer's and the resonant filter's renders, on this processor's
// path, against process() row by row for random settings.
TEST(FilterFma, DevicesRenderAsProcessDoes) {
    std::mt19937 rng(7);
    constexpr int FRAMES = 3000;
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<uint8_t> row(Equalizer::COLUMNS);
        for (uint8_t& b : row) b = static_cast<uint8_t>(rng() % 255);
        auto eq = ticked_device<Equalizer>(row);
        StateVariableFilter low = eq->low_filter();
        StateVariableFilter mid = eq->mid_filter();
        StateVariableFilter high = eq->high_filter();
        const auto gain = [](uint8_t b) {
            return static_cast<double>(static_cast<float>((b - 128) * static_cast<double>(20.0f / 127.0f)));
        };
        std::vector<float> buffer = test_signal(rng, FRAMES);
        const std::vector<float> input = buffer;
        for (int part = 0; part < 3; ++part) eq->render(buffer.data() + part * 1000 * 2, 1000, 1.0f);
        for (size_t i = 0; i < input.size(); ++i) {
            const float x = input[i];
            const double lp = low.process(x, FILTER_LOW_PASS);
            const double bp = mid.process(x, FILTER_BAND_PASS);
            const double hp = high.process(x, FILTER_HIGH_PASS);
            const float expected = static_cast<float>(((hp * gain(row[2]) + bp * gain(row[1])) + lp * gain(row[0])) + x);
            ASSERT_EQ(bits(buffer[i]), bits(expected)) << "trial " << trial << " sample " << i;
        }
        EXPECT_EQ(bits(eq->low_filter().low), bits(low.low));
        EXPECT_EQ(bits(eq->mid_filter().band), bits(mid.band));
        EXPECT_EQ(bits(eq->high_filter().notch), bits(high.notch));

        const uint8_t mode = static_cast<uint8_t>(1 + trial % 5);
        auto resonant = ticked_device<ResonantFilter>({mode, row[3], row[4]});
        StateVariableFilter left = resonant->left_filter();
        StateVariableFilter right = resonant->right_filter();
        buffer = input;
        resonant->render(buffer.data(), FRAMES, 1.0f);
        for (int k = 0; k < FRAMES; ++k) {
            ASSERT_EQ(bits(buffer[2 * k]), bits(left.process(input[2 * k], mode))) << trial << " " << k;
            ASSERT_EQ(bits(buffer[2 * k + 1]), bits(right.process(input[2 * k + 1], mode))) << trial << " " << k;
        }
    }
}

}  // namespace
}  // namespace zef
