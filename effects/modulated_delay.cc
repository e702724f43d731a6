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

// sin(x) within a unit or two in the last place (checked against the
// library's sine over millions of arguments), without a call: reduction by
// pi/2 in two parts and the classic kernel polynomials. False for |x| from
// 1e6 on (or not finite), where the reduction would lose precision.
inline bool approximate_sin(double x, double& out) {
    if (!(std::fabs(x) < 1.0e6)) return false;
    constexpr double TWO_OVER_PI = 6.36619772367581382433e-01;
    constexpr double PIO2_HIGH = 1.57079632673412561417e+00;  // 33 bits: k * PIO2_HIGH is exact
    constexpr double PIO2_LOW = 6.07710050650619224932e-11;   // pi/2 - PIO2_HIGH
    const double q = x * TWO_OVER_PI;
    const int k = static_cast<int>(q + (q >= 0.0 ? 0.5 : -0.5));
    const double r = (x - k * PIO2_HIGH) - k * PIO2_LOW;
    const double z = r * r;
    const double sine =
        r + r * z *
                (-1.66666666666666324348e-01 +
                 z * (8.33333333332248946124e-03 +
                      z * (-1.98412698298579493134e-04 +
                           z * (2.75573137070700676789e-06 +
                                z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))));
    const double cosine =
        1.0 - 0.5 * z +
        z * z *
            (4.16666666666666019037e-02 +
             z * (-1.38888888888741095749e-03 +
                  z * (2.48015872894767294178e-05 +
                       z * (-2.75573143513906633035e-07 +
                            z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    switch (k & 3) {
        case 0: out = sine; break;
        case 1: out = cosine; break;
        case 2: out = -sine; break;
        default: out = -cosine; break;
    }
    return true;
}

// The slot that the LFO at argument `x` reads: only the whole part of the
// read position matters, so a position computed from the approximate sine
// gives the slot unless it lies within 1e-7 of a whole number. That margin
// is far above what the approximation (a few 1e-16, times a depth of at most
// 254) and the different roundings can move it; nearer than that, or out of
// the approximation's range, the library's sine decides as before.
inline int read_index(int32_t w, double x, double depth) {
    double s;
    if (approximate_sin(x, s)) {
        const double position = w - (s + 1.0) * depth + LINE_LENGTH;
        if (position >= 1.0 && position < 2147483647.0) {
            const int32_t whole = static_cast<int32_t>(position);
            const double fraction = position - whole;
            if (fraction > 1e-7 && fraction < 1.0 - 1e-7) return whole % DELAY_LINE_SAMPLES;
        }
    }
    return modulated_read_index(w, (std::sin(x) + 1.0) * depth);
}

// Runs every frame of a render with one combine rule; `combine` gets the
// frame's sample and the guarded delayed sample.
template <typename Combine>
void run_frames(float* buffer, int frames, double step, double depth, float* line, int32_t& write_index,
                int64_t& lfo_counter, Combine combine) {
    const double guard = DENORMAL_GUARD;
    int32_t w = write_index;
    int64_t n = lfo_counter;
    for (int i = 0; i < frames; ++i) {
        const double d = line[read_index(w, static_cast<double>(n) * step, depth)] + guard;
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
