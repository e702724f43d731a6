// Hard clipper: drive, then a symmetric clamp, sample by sample.
#include "effects/clipper.h"

#include <iterator>

#include "dsp/units.h"
#include "dsp/vector_clones.h"

namespace zef {

namespace {

// Scales each sample by the level, multiplies it by the drive gain, clamps it symmetrically and
// scales it back, with no memory between samples. tick() updates the two parameter bytes, and
// render() derives the gain and bound from them anew on each call.
constexpr ColumnName COLUMN_NAMES[] = {
    {Clipper::DRIVE, "drive"},
    {Clipper::CLIP_LEVEL, "clip_level"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == Clipper::COLUMNS);

}  // namespace

constinit const DeviceKind Clipper::KIND = {
    .type = 2,
    .name = "clipper",
    .class_name = "Clipper",
    .word = "clipper",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<Clipper>,
};

namespace {

// Each sample on its own: the loop runs on vectors.
ZEF_VECTOR_CLONES void clip(float* buffer, int count, double bound, double drive_gain, double full_scale) {
    for (int i = 0; i < count; ++i) {
        double v = (buffer[i] / full_scale) * drive_gain;
        if (v > bound) v = bound;
        if (v < -bound) v = -bound;
        buffer[i] = static_cast<float>(v * full_scale);
    }
}

}  // namespace

Clipper::Clipper(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {}

void Clipper::tick() {
    // Without a row, the last parameters stay in force.
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int Clipper::render(float* buffer, int frames, float level) {
    // Byte 0 gives a bound of 0, hence silence; the parameters start out that way.
    const double bound = static_cast<float>(clip_level() * units::BYTE_STEP_FLOAT);
    // Drive 0 gives a gain of 1, 255 gives 11; at 51 it is 3, so 0.25 of the level reaches the
    // clamp as 0.75.
    const double drive_gain = static_cast<float>(1.0 + drive() * 10.0 / 255.0);
    const double full_scale = level;
    clip(buffer, 2 * frames, bound, drive_gain, full_scale);
    return 1;
}

}  // namespace zef
