// Wave folder: a sawtooth-to-triangle fold above the threshold, mirrored
// below minus the threshold.
#include "effects/wave_folder.h"

#include <iterator>

#include <cmath>

#include "dsp/units.h"

namespace zef {

namespace {

constexpr ColumnName COLUMN_NAMES[] = {
    {WaveFolder::DRIVE, "drive"},
    {WaveFolder::THRESHOLD, "threshold"},
    {WaveFolder::FOLD, "fold"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == WaveFolder::COLUMNS);

}  // namespace

constinit const DeviceKind WaveFolder::KIND = {
    .type = 15,
    .name = "wave-folder",
    .class_name = "WaveFolder",
    .word = "folder",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = true,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<WaveFolder>,
};

namespace {
constexpr float HUNDRED_OVER_255 = 100.0f / 255.0f;
}  // namespace

float fold_sample(float v, float t, float a) {
    const double threshold = t;
    const double amount = a;
    if (v > t) {
        // With no threshold there is no fold period (2T would be a remainder
        // by zero): everything above collapses onto zero.
        if (t == 0.0f) return 0.0f;
        const double w = amount * std::fmod(amount * (v - threshold), 2.0 * threshold);
        v = static_cast<float>(w >= threshold ? w - threshold : threshold - w);
    }
    if (v < -t) {
        if (t == 0.0f) return -0.0f;
        const double w = amount * std::fmod(amount * (-static_cast<double>(v) - threshold), 2.0 * threshold);
        v = static_cast<float>(w >= threshold ? -(w - threshold) : -(threshold - w));
    }
    return v;
}

WaveFolder::WaveFolder(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {}

void WaveFolder::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int WaveFolder::render(float* buffer, int frames, float level) {
    // Each product is exact in double, so one rounding to float each.
    const float t = static_cast<float>(static_cast<double>(threshold()) * units::BYTE_STEP_F32);
    const float d = static_cast<float>(1.0 + static_cast<double>(drive()) * HUNDRED_OVER_255);
    const float a = static_cast<float>(static_cast<double>(fold()) * units::BYTE_STEP_F32);
    const double full_scale = level;
    const int count = 2 * frames;
    for (int i = 0; i < count; ++i) {
        const float v = static_cast<float>((buffer[i] / full_scale) * d);
        buffer[i] = static_cast<float>(fold_sample(v, t, a) * full_scale);
    }
    return 1;
}

}  // namespace zef
