// Modulated delay: each frame reads the line at the swept offset before the
// frame's left sample is written, then combines.
#include "effects/modulated_delay.h"

#include <cmath>

namespace zef {

namespace {

// 62.8318 / 255 radians per second per rate step, over SAMPLE_RATE: about
// byte * 10/255 Hz. Kept as the two factors, multiplied in this order.
constexpr double RADIANS_PER_RATE_STEP = 0.2463992156862745;
constexpr double SECONDS_PER_FRAME = 2.2675736961451248e-05;

constexpr double LINE_LENGTH = DELAY_LINE_SAMPLES;

// Runs every frame of a render with one combine rule; `combine` gets the
// frame's sample and the guarded delayed sample.
template <typename Combine>
void run_frames(float* buffer, int frames, double step, double depth, float* line, int32_t& write_index,
                int64_t& lfo_counter, Combine combine) {
    const double guard = DENORMAL_GUARD;
    int32_t w = write_index;
    int64_t n = lfo_counter;
    for (int i = 0; i < frames; ++i) {
        const double offset = (std::sin(static_cast<double>(n) * step) + 1.0) * depth;
        const double d = line[modulated_read_index(w, offset)] + guard;
        const float left = buffer[2 * i];
        line[w] = left;
        w = w + 1 == DELAY_LINE_SAMPLES ? 0 : w + 1;
        buffer[2 * i] = combine(left, d);
        buffer[2 * i + 1] = combine(buffer[2 * i + 1], d);
        ++n;
    }
    write_index = w;
    lfo_counter = n;
}

}  // namespace

int modulated_read_index(int32_t w, double offset) {
    const double position = w - offset + LINE_LENGTH;
    // Truncation of anything outside int range (or not a number) would be
    // undefined; the line has no slot for it either.
    if (!(position >= 0.0 && position < 2147483648.0)) return w;
    return static_cast<int32_t>(position) % DELAY_LINE_SAMPLES;
}

ModulatedDelay::ModulatedDelay(int row_count, const uint8_t* pattern) : Device(row_count, COLUMNS, COLUMNS, pattern) {
    line_.clear();
}

void ModulatedDelay::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int ModulatedDelay::render(float* buffer, int frames, float level) {
    const double step = static_cast<float>(rate() * RADIANS_PER_RATE_STEP * SECONDS_PER_FRAME);
    const double depth = parameters_[DEPTH];
    const double full_scale = level;
    float* line = line_.data();
    switch (combine_mode()) {
        case COMBINE_REPLACE:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_,
                       [](float, double d) { return static_cast<float>(d); });
            break;
        case COMBINE_ADD:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_,
                       [](float x, double d) { return static_cast<float>(x + d); });
            break;
        case COMBINE_SUBTRACT:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_,
                       [](float x, double d) { return static_cast<float>(x - d); });
            break;
        case COMBINE_REVERSE_SUBTRACT:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_,
                       [](float x, double d) { return static_cast<float>(d - x); });
            break;
        case COMBINE_MULTIPLY:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_, [full_scale](float x, double d) {
                return static_cast<float>(((d / full_scale) * (x / full_scale)) * full_scale);
            });
            break;
        default:
            run_frames(buffer, frames, step, depth, line, write_index_, lfo_counter_, [](float x, double) { return x; });
            break;
    }
    return 1;
}

}  // namespace zef
