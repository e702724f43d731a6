// Stereo resonant filter: both sides through their own filter state, in
// frame order.
#include "effects/resonant_filter.h"

namespace zef {

ResonantFilter::ResonantFilter(int row_count, const uint8_t* pattern)
    : Device(row_count, COLUMNS, COLUMNS, pattern) {}

void ResonantFilter::tick() {
    const uint8_t* row = next_row();
    if (!row) return;
    apply_row(parameters_.data(), row, COLUMNS);
    if (row[CUTOFF] != NO_CHANGE || row[RESONANCE] != NO_CHANGE) retune();
}

void ResonantFilter::retune() {
    const float cutoff_hz = static_cast<float>(cutoff() * 44100.0 / 255.0);
    const float resonance_share = static_cast<float>(resonance() / 255.0);
    left_filter_.tune(cutoff_hz, resonance_share);
    right_filter_.coefficient = left_filter_.coefficient;
    right_filter_.damping = left_filter_.damping;
}

int ResonantFilter::render(float* buffer, int frames, float /*level*/) {
    const int output = mode();
    // Outputs 0 and 6 and above leave the samples and both filters as they are.
    if (output == FILTER_BYPASS || output > FILTER_SPARE) return 1;
    StateVariableFilter left = left_filter_;
    StateVariableFilter right = right_filter_;
    for (int i = 0; i < frames; ++i) {
        buffer[2 * i] = left.process(buffer[2 * i], output);
        buffer[2 * i + 1] = right.process(buffer[2 * i + 1], output);
    }
    left_filter_ = left;
    right_filter_ = right;
    return 1;
}

}  // namespace zef
