// The shortcuts of the render loops against the plain arithmetic they stand
// for: the modulated delay's read slots from an approximate sine, and the
// facts about the tables that the drum's shortcuts rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/tables.h"
#include "effects/delay_line.h"
#include "effects/modulated_delay.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

// The modulated delay in mode "add", written frame by frame with the
// library's sine.
struct PlainModulatedDelay {
    std::vector<float> line = std::vector<float>(DELAY_LINE_SAMPLES, 0.0f);
    int32_t w = 0;
    int64_t n = 0;

    void render(float* buffer, int frames, double step, double depth) {
        for (int i = 0; i < frames; ++i) {
            const double offset = (std::sin(static_cast<double>(n) * step) + 1.0) * depth;
            const double d = line[modulated_read_index(w, offset)] + static_cast<double>(DENORMAL_GUARD);
            const float left = buffer[2 * i];
            line[w] = left;
            w = (w + 1) % DELAY_LINE_SAMPLES;
            buffer[2 * i] = static_cast<float>(left + d);
            buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] + d);
            ++n;
        }
    }
};

TEST(FastPaths, ModulatedDelayReadsTheSlotsOfTheLibrarySine) {
    // Rates and depths across their range; long enough for the LFO to pass
    // through every quadrant many times and for the line to wrap.
    for (uint8_t rate : {1, 37, 254}) {
        for (uint8_t depth : {1, 30, 254}) {
            auto delay = testing::ticked_device<ModulatedDelay>({rate, depth, ModulatedDelay::COMBINE_ADD});
            PlainModulatedDelay plain;
            const double step = static_cast<float>(rate * 0.2463992156862745 * 2.2675736961451248e-05);
            for (int row = 0; row < 70; ++row) {
                const int frames = 2999 + row % 3;
                std::vector<float> input(2 * frames);
                for (int i = 0; i < 2 * frames; ++i) input[i] = static_cast<float>(std::sin(0.001 * (row * 6000 + i)));
                std::vector<float> expected = input;
                plain.render(expected.data(), frames, step, depth);
                delay->render(input.data(), frames, 1.0f);
                for (int i = 0; i < 2 * frames; ++i) {
                    ASSERT_EQ(testing::bits(input[i]), testing::bits(expected[i]))
                        << "rate " << int(rate) << " depth " << int(depth) << " row " << row << " sample " << i;
                }
            }
        }
    }
}

TEST(FastPaths, NoNoiseValueIsExactlyOneHalf) {
    // A blend section without sine share takes its mix as the noise value v
    // itself: 1 * v + 0 * s equals v only while v, (noise - 0.5) * 2, is
    // never 0.
    const NoiseTable& noise = shared_dsp_tables().noise;
    for (size_t i = 0; i < noise.entries.size(); ++i) ASSERT_NE(noise.entries[i], 0.5f) << i;
}

}  // namespace
}  // namespace zef
