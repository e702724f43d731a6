// Reverb: per frame, each comb runs the left sample and then the right one;
// the comb outputs are summed per side and mixed with the dry input.
#include "effects/reverb.h"

namespace zef {

namespace {

// 1/255 as the double the gains are scaled by.
constexpr double GAIN_STEP = 0.00392156862745098;
// Feedback 0.73 (as a float, widened) plus 0.25/255 per step.
constexpr double FEEDBACK_BASE = 0.7300000190734863;
constexpr double FEEDBACK_STEP = 0.000980392156862745;

// One comb's line, cursor and length, hoisted for a render.
struct Comb {
    float* line;
    int32_t cursor;
    int32_t length;
};

// One sample through one comb: cross-fade of input and delayed sample out,
// input plus fed-back delayed sample in.
inline double comb_step(float x, Comb& comb, double feedback, double tail_mix) {
    const double guard = DENORMAL_GUARD;
    const double d = comb.line[comb.cursor];
    const double out = x * (1.0 - tail_mix) + d * tail_mix + guard;
    const float written = static_cast<float>(x + feedback * d);
    comb.line[comb.cursor] = static_cast<float>(written + guard);
    if (++comb.cursor == comb.length) comb.cursor = 0;
    return out;
}

}  // namespace

Reverb::Reverb(int row_count, const uint8_t* pattern) : Device(row_count, COLUMNS, COLUMNS, pattern) { clear_combs(); }

void Reverb::clear_combs() {
    for (DelayLine& line : lines_) line.clear();
}

void Reverb::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int Reverb::render(float* buffer, int frames, float /*level*/) {
    const double dry_gain = static_cast<float>(dry() * GAIN_STEP);
    const double wet_gain = static_cast<float>(wet() * GAIN_STEP);
    const double feedback_gain = static_cast<float>(FEEDBACK_BASE + feedback() * FEEDBACK_STEP);
    const double tail_gain = static_cast<float>(tail_mix() * GAIN_STEP);
    std::array<Comb, COMB_COUNT> combs;
    for (int j = 0; j < COMB_COUNT; ++j) combs[j] = {lines_[j].data(), cursors_[j], COMB_LENGTHS[j]};
    for (int i = 0; i < frames; ++i) {
        const float x_left = buffer[2 * i];
        const float x_right = buffer[2 * i + 1];
        float sum_left = 0.0f;
        float sum_right = 0.0f;
        for (Comb& comb : combs) {
            sum_left = static_cast<float>(sum_left + comb_step(x_left, comb, feedback_gain, tail_gain));
            sum_right = static_cast<float>(sum_right + comb_step(x_right, comb, feedback_gain, tail_gain));
        }
        buffer[2 * i] = static_cast<float>(sum_left * wet_gain + x_left * dry_gain);
        buffer[2 * i + 1] = static_cast<float>(sum_right * wet_gain + x_right * dry_gain);
    }
    for (int j = 0; j < COMB_COUNT; ++j) cursors_[j] = combs[j].cursor;
    return 1;
}

}  // namespace zef
