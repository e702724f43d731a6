// Clipper: drive, symmetric clamp, the rounding of both per-render values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effects/clipper.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::make_device;
using testing::ticked_device;

// Checks that a Clipper multiplies samples by a gain taken from its drive byte, then limits them
// to plus or minus clip level / 255. The render tests set the two row bytes, render a small stereo
// buffer in place and compare it with values worked out here. Most comparisons go through bits(),
// so a result that is one rounding step off fails. The last test renders nothing and follows the
// two bytes from row to row.
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(Clipper, WithoutDrivePassesInsideTheBoundAndClampsOutside) {
    auto clipper = ticked_device<Clipper>({0, 200});
    const float bound = 200 * (1.0f / 255.0f);
    struct Case {
        float in;
        float out;
    };
    // nextafter gives the smallest float above the bound (200 / 255, about 0.784), so the clamp is
    // tested at its very edge.
    const Case cases[] = {
        {0.5f, 0.5f},   {-0.5f, -0.5f},  {bound, bound}, {-bound, -bound}, {std::nextafter(bound, 1.0f), bound},
        {0.9f, bound}, {-0.9f, -bound}, {INF, bound},   {-INF, -bound},   {0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // The right sample is the negated left one, so the 0.0f case also checks that -0.0f keeps
        // its sign.
        float frame[2] = {c.in, -c.in};
        EXPECT_EQ(clipper->render(frame, 1, 1.0f), 1);
        EXPECT_EQ(bits(frame[0]), bits(c.out)) << c.in;
        EXPECT_EQ(bits(frame[1]), bits(-c.out)) << c.in;
    }
}

// k = 1 + drive * 10/255 is rounded to a float once per render, so a driven
// sample is x times that float, not times the exact double.
TEST(Clipper, DriveGainIsRoundedToFloat) {
    // The bound is 254 / 255, about 0.996. The largest input, 200 * 0.0037 = 0.74, becomes about
    // 0.77 after the gain, so no sample reaches the clamp.
    auto clipper = ticked_device<Clipper>({1, 254});
    const double k_float = static_cast<float>(1.0 + 10.0 / 255.0);
    const double k_double = 1.0 + 10.0 / 255.0;
    int told_apart = 0;
    for (int n = 1; n <= 200; ++n) {
        const float x = n * 0.0037f;
        float frame[2] = {x, -x};
        clipper->render(frame, 1, 1.0f);
        const float expected = static_cast<float>(x * k_float);
        EXPECT_EQ(bits(frame[0]), bits(expected)) << x;
        EXPECT_EQ(bits(frame[1]), bits(-expected)) << x;
        told_apart += expected != static_cast<float>(x * k_double);
    }
    EXPECT_GT(told_apart, 0) << "no input separates the two roundings";
}

TEST(Clipper, FullDriveClampsSmallSamples) {
    auto clipper = ticked_device<Clipper>({254, 100});
    const double k = static_cast<float>(1.0 + 2540.0 / 255.0);  // about 10.96
    // With a bound of 100 / 255, about 0.39, 0.01 grows to 0.11 and passes, while 0.2 grows to
    // 2.19 and is clamped.
    float buffer[4] = {0.01f, -0.01f, 0.2f, -0.2f};
    clipper->render(buffer, 2, 1.0f);
    EXPECT_EQ(bits(buffer[0]), bits(static_cast<float>(0.01f * k)));
    EXPECT_EQ(bits(buffer[1]), bits(static_cast<float>(-0.01f * k)));
    EXPECT_EQ(bits(buffer[2]), bits(100 * (1.0f / 255.0f)));
    EXPECT_EQ(bits(buffer[3]), bits(-100 * (1.0f / 255.0f)));
}

TEST(Clipper, ClipLevelZeroSilencesEverything) {
    auto clipper = ticked_device<Clipper>({30, 0});
    float buffer[6] = {1.0f, -1.0f, 1e-30f, -1e-30f, INF, 0.25f};
    clipper->render(buffer, 3, 1.0f);
    // A float comparison treats -0.0f as equal to 0.0f, so either zero is accepted.
    for (float v : buffer) EXPECT_EQ(v, 0.0f);
}

TEST(Clipper, RowsChangeOnlyTheColumnsTheySet) {
    auto clipper = make_device<Clipper>({{10, 200}, {255, 255}, {255, 100}, {7, 255}});
    // Before any row both bytes are 0: every sample clamps to zero.
    EXPECT_EQ(clipper->drive(), 0);
    EXPECT_EQ(clipper->clip_level(), 0);
    // A 255 cell leaves its byte alone: row 1 changes nothing, row 2 sets the clip level, row 3
    // the drive. The last two ticks come after the final row.
    const int expected[][2] = {{10, 200}, {10, 200}, {10, 100}, {7, 100}, {7, 100}, {7, 100}};
    for (const auto& e : expected) {
        clipper->tick();
        EXPECT_EQ(clipper->drive(), e[0]);
        EXPECT_EQ(clipper->clip_level(), e[1]);
    }
    EXPECT_EQ(clipper->row_cursor(), 4);
}

}  // namespace
}  // namespace zef
