// Figures of the oscillator, curve, noise and pitch tables.
#include <gtest/gtest.h>

#include "dsp/state_variable_filter.h"
#include "dsp/tables.h"

namespace zef {
namespace {

TEST(Tables, SineAndCurveFigures) {
    const DspTables& t = shared_dsp_tables();
    EXPECT_FLOAT_EQ(t.wave.entries[WAVE_SINE][512], 0.9999997f);
    EXPECT_NEAR(t.wave.entries[WAVE_SINE][1024], 0.0015925f, 1e-7);
    const int root[] = {65535, 32767, 19194, 10426, 4547, 8};
    const int cube[] = {65535, 65519, 64511, 57343, 37887, 95};
    const int at[] = {0, 128, 512, 1024, 1536, 2047};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(t.curve.root_curve[at[k]], root[k]) << at[k];
        EXPECT_EQ(t.curve.cube_curve[at[k]], cube[k]) << at[k];
    }
}

}  // namespace
}  // namespace zef
