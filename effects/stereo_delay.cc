// Stereo feedback echo: read the slot, write input plus feedback back into
// it, mix dry and wet, step the cursor within the current period.
#include "effects/stereo_delay.h"

#include <algorithm>
#include <iterator>

#include "dsp/vector_clones.h"

namespace zef {

namespace {

// Columns 6 and 7 are stored by the device and read by nothing.
constexpr ColumnName COLUMN_NAMES[] = {
    {StereoDelay::DRY_LEFT, "dry_left"},
    {StereoDelay::DRY_RIGHT, "dry_right"},
    {StereoDelay::WET_LEFT, "wet_left"},
    {StereoDelay::WET_RIGHT, "wet_right"},
    {StereoDelay::LENGTH_LEFT, "length_left"},
    {StereoDelay::LENGTH_RIGHT, "length_right"},
    {6, "spare6"},
    {7, "spare7"},
    {StereoDelay::FEEDBACK_LEFT, "feedback_left"},
    {StereoDelay::FEEDBACK_RIGHT, "feedback_right"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == StereoDelay::COLUMNS);

}  // namespace

constinit const DeviceKind StereoDelay::KIND = {
    .type = 5,
    .name = "stereo-delay",
    .class_name = "StereoDelay",
    .word = "delay",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::ALWAYS,
    .create = create_effect<StereoDelay>,
};

namespace {

// One side's shares and period for one render.
struct SideSettings {
    double dry;
    double wet;
    double feedback;
    int period;
};

SideSettings side_settings(uint8_t dry, uint8_t wet, uint8_t feedback, uint8_t length) {
    // A length of 0 has no period; a period of one sample keeps the cursor at
    // 0, so the side hears back what it wrote one frame earlier.
    const int period = length == 0 ? 1 : length * DELAY_STEP;
    return {dry / 255.0, wet / 255.0, feedback / 255.0, period};
}

// One sample through one side; returns the output sample.
inline float delay_step(float x, float* line, int32_t& cursor, const SideSettings& side) {
    const double guard = DENORMAL_GUARD;
    const double d = line[cursor];
    const float written = static_cast<float>(x + d * side.feedback);
    line[cursor] = static_cast<float>(written + guard);
    // The period may just have shrunk below the cursor: the modulo brings it
    // back inside at this step.
    ++cursor;
    if (cursor >= side.period) cursor %= side.period;
    return static_cast<float>(x * side.dry + d * side.wet + guard);
}

// `count` steps of one side from a cursor that stays inside the period
// throughout: each step reads and writes a slot of its own, so the steps are
// independent and the loop vectorises. `samples` holds the side's samples,
// every other float.
ZEF_VECTOR_CLONES void straight_steps(float* __restrict samples, float* __restrict slots, int count, double dry,
                                      double wet, double feedback) {
    const double guard = DENORMAL_GUARD;
    for (int j = 0; j < count; ++j) {
        const float x = samples[2 * j];
        const double d = slots[j];
        const float written = static_cast<float>(x + d * feedback);
        slots[j] = static_cast<float>(written + guard);
        samples[2 * j] = static_cast<float>(x * dry + d * wet + guard);
    }
}

// The frames of one side: straight runs up to the end of the period, and a
// step of its own wherever the cursor stands outside it.
void run_side(float* samples, int frames, float* line, int32_t& cursor, const SideSettings& side) {
    int i = 0;
    while (i < frames) {
        if (cursor >= side.period) {
            samples[2 * i] = delay_step(samples[2 * i], line, cursor, side);
            ++i;
            continue;
        }
        const int count = std::min(frames - i, side.period - cursor);
        straight_steps(samples + 2 * i, line + cursor, count, side.dry, side.wet, side.feedback);
        i += count;
        cursor += count;
        if (cursor >= side.period) cursor %= side.period;
    }
}

}  // namespace

StereoDelay::StereoDelay(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {
    clear_lines();
}

void StereoDelay::clear_lines() {
    left_line_.clear();
    right_line_.clear();
}

void StereoDelay::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int StereoDelay::render(float* buffer, int frames, float /*level*/) {
    const SideSettings left = side_settings(parameters_[DRY_LEFT], parameters_[WET_LEFT], parameters_[FEEDBACK_LEFT],
                                            parameters_[LENGTH_LEFT]);
    const SideSettings right = side_settings(parameters_[DRY_RIGHT], parameters_[WET_RIGHT],
                                             parameters_[FEEDBACK_RIGHT], parameters_[LENGTH_RIGHT]);
    float* left_line = left_line_.data();
    float* right_line = right_line_.data();
    int32_t left_cursor = left_cursor_;
    int32_t right_cursor = right_cursor_;
    // The sides share nothing: one after the other.
    run_side(buffer, frames, left_line, left_cursor, left);
    run_side(buffer + 1, frames, right_line, right_cursor, right);
    left_cursor_ = left_cursor;
    right_cursor_ = right_cursor;
    return 1;
}

}  // namespace zef
