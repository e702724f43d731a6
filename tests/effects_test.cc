// What every effect shares: its factory type, the render result, start
// values, and hostile samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/device_kind.h"
#include "song/device_factory.h"
#include "format/module_format.h"
#include "tests/effect_fixture.h"

namespace zef {
namespace {

using testing::bits;
using testing::column_major;
using testing::Rows;

// Every device kind that is not a generator.
std::vector<const DeviceKind*> effect_kinds() {
    std::vector<const DeviceKind*> kinds;
    for (const DeviceKind* kind : device_kinds()) {
        if (!kind->is_generator()) kinds.push_back(kind);
    }
    return kinds;
}

// One row of the table that drives the tests. columns serves both as the number of bytes in a row
// handed to build() and as the width the finished device must report.
struct EffectType {
    uint8_t type;
    int columns;
};

// Filled during static initialization, before any test body runs, so device_kinds() has to be
// usable by then. Tests loop over this table, so a new kind that is not a generator joins them
// with no edit here.
const std::vector<EffectType> EFFECT_TYPES = [] {
    std::vector<EffectType> effects;
    for (const DeviceKind* kind : effect_kinds()) effects.push_back({kind->type, kind->param_count()});
    return effects;
}();

// The pattern vector is destroyed on return, so create_device() must take what it needs from the
// bytes while it runs. Empty rows give a row count of 0 and an empty pattern.
std::unique_ptr<Device> build(const EffectType& effect, const Rows& rows) {
    const std::vector<uint8_t> pattern = column_major(rows, effect.columns);
    return create_device(effect.type, static_cast<int>(rows.size()), pattern.data(), 0, DeviceContext{});
}

Rows uniform_rows(const EffectType& effect, std::initializer_list<uint8_t> values) {
    Rows rows;
    // The int and uint8_t arguments select vector's count-and-value constructor. With 3 columns,
    // the values {1, 2} become the rows {1, 1, 1} and {2, 2, 2}.
    for (uint8_t v : values) rows.emplace_back(effect.columns, v);
    return rows;
}

TEST(Effects, FactoryBuildsTheClassOfEachTypeWithItsRowWidth) {
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(EFFECT_TYPES.empty());
    for (const EffectType& effect : EFFECT_TYPES) {
        EXPECT_EQ(effect.columns, row_width(effect.type, 3)) << int(effect.type);
        auto device = build(effect, uniform_rows(effect, {1, 2}));
        ASSERT_NE(device, nullptr) << int(effect.type);
        // The text of type_info::name() is up to the implementation and often decorated, so the
        // class name is searched for inside it. The null check above has to stop the test first,
        // since typeid of a dereferenced null pointer throws.
        EXPECT_NE(std::string(typeid(*device).name()).find(device_class_name(effect.type)), std::string::npos)
            << int(effect.type) << " " << typeid(*device).name();
        EXPECT_EQ(device->row_count(), 2);
        EXPECT_EQ(device->rows().row_width(), effect.columns);
    }
    for (uint8_t type : {0, 10, 11, 12, 13, 14, 17, 200}) {
        const uint8_t pattern[16] = {};
        EXPECT_EQ(create_device(type, 1, pattern, 0, DeviceContext{}), nullptr) << int(type);
    }
}

TEST(Effects, EmptyRendersReportOutputAndTouchNothing) {
    for (const EffectType& effect : EFFECT_TYPES) {
        auto device = build(effect, uniform_rows(effect, {100}));
        device->tick();
        float buffer[4] = {0.5f, -0.5f, 0.25f, 7.0f};
        // Zero and negative frame counts must both still return 1, even though no sample is
        // processed.
        EXPECT_EQ(device->render(buffer, 0, 1.0f), 1) << int(effect.type);
        EXPECT_EQ(device->render(buffer, -3, 1.0f), 1) << int(effect.type);
        EXPECT_EQ(buffer[0], 0.5f);
        EXPECT_EQ(buffer[3], 7.0f);
    }
}

// Every parameter byte starts at 0: a device that no row has set renders like
// one whose first row sets every column to 0. (The two filter devices are
// left out: a row of zeros retunes their filters, which start untuned.)
TEST(Effects, ParametersStartAtZero) {
    for (const EffectType& effect : EFFECT_TYPES) {
        if (effect.type == CHANNEL_RESONANT_FILTER || effect.type == CHANNEL_EQUALIZER) continue;
        // With no rows there is nothing for tick() to apply, so this device keeps the parameters
        // it was constructed with.
        auto unset = build(effect, {});
        auto zeros = build(effect, uniform_rows(effect, {0}));
        unset->tick();
        zeros->tick();
        std::vector<float> a(2 * 1500);
        for (size_t i = 0; i < a.size(); ++i) a[i] = std::sin(i * 0.01f) * 0.8f;
        // render() works in place, so the input is copied before either device runs.
        std::vector<float> b = a;
        unset->render(a.data(), 1500, 1.0f);
        zeros->render(b.data(), 1500, 1.0f);
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << int(effect.type) << " " << i;
    }
}

// Whatever a previous device produced, infinities and NaNs included, no
// effect crashes or converts a non-finite value to an integer; memoryless
// effects are back to normal on the next sample.
TEST(Effects, NonFiniteSamplesAreCarriedWithoutHarm) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    const float hostile[] = {INF, -INF, NaN, -NaN, 3e38f, -3e38f, 1e-45f, -0.0f};
    for (const EffectType& effect : EFFECT_TYPES) {
        // The rows cover both ends and the middle of the byte range. The top is 254 because 255
        // can mean "keep the old value", as the equalizer's retune test shows.
        for (const Rows& rows : {uniform_rows(effect, {0}), uniform_rows(effect, {254}), uniform_rows(effect, {1}),
                                 uniform_rows(effect, {128})}) {
            auto device = build(effect, rows);
            auto fresh = build(effect, rows);
            device->tick();
            fresh->tick();
            std::vector<float> buffer(2 * 4000);
            // The eight values repeat over interleaved samples, so left gets INF, NaN, 3e38 and
            // 1e-45 while right gets -INF, -NaN, -3e38 and -0.
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = hostile[i % std::size(hostile)];
            EXPECT_EQ(device->render(buffer.data(), 4000, 1.0f), 1);
            float after[2] = {0.3f, -0.6f};
            float reference[2] = {0.3f, -0.6f};
            device->render(after, 1, 1.0f);
            fresh->render(reference, 1, 1.0f);
            // Only these three are held to the bits of the fresh device, which never saw the
            // hostile buffer. For the other effects the test requires just that both renders
            // complete.
            const bool memoryless = effect.type == CHANNEL_CLIPPER || effect.type == CHANNEL_COMPRESSOR ||
                                    effect.type == CHANNEL_WAVE_FOLDER;
            if (memoryless) {
                EXPECT_EQ(bits(after[0]), bits(reference[0])) << int(effect.type);
                EXPECT_EQ(bits(after[1]), bits(reference[1])) << int(effect.type);
            }
        }
    }
}

}  // namespace
}  // namespace zef
