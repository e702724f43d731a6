// Reverb: per frame, each comb runs the left sample and then the right one;
// the comb outputs are summed per side and mixed with the dry input.
#include "effects/reverb.h"

#include <iterator>

#include <algorithm>

#include "dsp/units.h"
#include "dsp/vector_clones.h"

namespace zef {

namespace {

// Column 4 is stored by the device and read by nothing.
constexpr ColumnName COLUMN_NAMES[] = {
    {Reverb::DRY, "dry"},
    {Reverb::WET, "wet"},
    {Reverb::FEEDBACK, "feedback"},
    {Reverb::TAIL_MIX, "tail_mix"},
    {Reverb::SPARE, "spare"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == Reverb::COLUMNS);

}  // namespace

constinit const DeviceKind Reverb::KIND = {
    .type = 16,
    .name = "reverb",
    .class_name = "Reverb",
    .word = "reverb",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = true,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<Reverb>,
};

namespace {

// Feedback 0.73 (as a float, widened) plus 0.25/255 per step.
constexpr double FEEDBACK_BASE = 0.7300000190734863;
constexpr double FEEDBACK_STEP = 0.000980392156862745;

// Frames per block. A comb reads back what it wrote L steps earlier, and
// every comb is at least 1116 steps long, so within a block of 2 * BLOCK
// steps no read meets a write of the same block: each comb can run a whole
// block as one loop over its steps, and the loops run on vectors.
constexpr int BLOCK_FRAMES = 256;
static_assert(2 * BLOCK_FRAMES <= 1116);

// `count` steps of one comb from its cursor on, without wrapping: input x,
// the comb's slots, and the running sums of the comb outputs (one per step,
// left and right alternating as the buffer does).
ZEF_VECTOR_CLONES void comb_run(const float* __restrict x, float* __restrict line, float* __restrict sums, int count, double feedback,
              double tail_mix) {
    const double guard = DENORMAL_GUARD;
    const double input_share = 1.0 - tail_mix;
    for (int i = 0; i < count; ++i) {
        const double d = line[i];
        const double out = x[i] * input_share + d * tail_mix + guard;
        const float written = static_cast<float>(x[i] + feedback * d);
        line[i] = static_cast<float>(written + guard);
        sums[i] = static_cast<float>(sums[i] + out);
    }
}

}  // namespace

Reverb::Reverb(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) { clear_combs(); }

void Reverb::clear_combs() {
    for (DelayLine& line : lines_) line.clear();
}

void Reverb::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int Reverb::render(float* buffer, int frames, float /*level*/) {
    const double dry_gain = static_cast<float>(dry() * units::BYTE_STEP_EXACT);
    const double wet_gain = static_cast<float>(wet() * units::BYTE_STEP_EXACT);
    const double feedback_gain = static_cast<float>(FEEDBACK_BASE + feedback() * FEEDBACK_STEP);
    const double tail_gain = static_cast<float>(tail_mix() * units::BYTE_STEP_EXACT);
    // Per frame the combs run in order 0 to 7, each on the left sample and
    // then on the right one, and the sums add the comb outputs in that order.
    // Here each comb runs a block of steps at a time; the sums still add the
    // combs in order for every step.
    float sums[2 * BLOCK_FRAMES];
    for (int start = 0; start < frames; start += BLOCK_FRAMES) {
        const int steps = 2 * std::min(BLOCK_FRAMES, frames - start);
        float* x = buffer + 2 * static_cast<size_t>(start);
        std::fill_n(sums, steps, 0.0f);
        for (int j = 0; j < COMB_COUNT; ++j) {
            float* line = lines_[j].data();
            const int32_t length = COMB_LENGTHS[j];
            int32_t cursor = cursors_[j];
            for (int k = 0; k < steps;) {
                const int run = std::min(steps - k, length - cursor);
                comb_run(x + k, line + cursor, sums + k, run, feedback_gain, tail_gain);
                k += run;
                cursor += run;
                if (cursor == length) cursor = 0;
            }
            cursors_[j] = cursor;
        }
        for (int k = 0; k < steps; ++k) x[k] = static_cast<float>(sums[k] * wet_gain + x[k] * dry_gain);
    }
    return 1;
}

}  // namespace zef
