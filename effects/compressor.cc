// Static compressor curve: magnitudes above the threshold are divided by the
// ratio, then every sample is scaled by the gain. No detector, no memory.
#include "effects/compressor.h"

#include <iterator>

#include <cmath>

#include "dsp/units.h"
#include "dsp/vector_clones.h"

namespace zef {

namespace {

constexpr ColumnName COLUMN_NAMES[] = {
    {Compressor::THRESHOLD, "threshold"},
    {Compressor::RATIO, "ratio"},
    {Compressor::GAIN, "gain"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == Compressor::COLUMNS);

}  // namespace

constinit const DeviceKind Compressor::KIND = {
    .type = 6,
    .name = "compressor",
    .class_name = "Compressor",
    .word = "compressor",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = true,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<Compressor>,
};

Compressor::Compressor(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {}

void Compressor::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

namespace {

// The curve over `count` samples. With UNIT_LEVEL the level is 1, and the
// division by it and the product with it leave every value as it is (NaNs
// included), so they are left out.
template <bool UNIT_LEVEL>
ZEF_VECTOR_CLONES void compress(float* buffer, int count, double t, double g, double divisor, double full_scale) {
    // Branch-free, so that the loop runs on vectors: both sides of each
    // choice are computed and one is kept.
    for (int i = 0; i < count; ++i) {
        const float x = buffer[i];
        const double e = UNIT_LEVEL ? x : x / full_scale;
        const double m = std::fabs(e);
        const double above = t + (m - t) / divisor;
        const double y = m <= t ? m : above;
        const double s = e / m;
        const float out = static_cast<float>((UNIT_LEVEL ? s : full_scale * s) * (y * g));
        // Zero has no sign to restore (e / m is 0 / 0); it stays as it is.
        buffer[i] = m == 0.0 ? x : out;
    }
}

}  // namespace

int Compressor::render(float* buffer, int frames, float level) {
    const double t = static_cast<float>(threshold() * units::BYTE_STEP_EXACT);
    const double g = static_cast<float>(gain() * 20.0 / 255.0);
    // A ratio of 0 would divide by zero; it keeps the curve straight like 1.
    const double divisor = ratio() == 0 ? 1.0 : ratio();
    const double full_scale = level;
    if (full_scale == 1.0) {
        compress<true>(buffer, 2 * frames, t, g, divisor, full_scale);
    } else {
        compress<false>(buffer, 2 * frames, t, g, divisor, full_scale);
    }
    return 1;
}

}  // namespace zef
