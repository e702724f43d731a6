// Modulated delay: each frame reads the line at the swept offset before the
// frame's left sample is written, then combines.
#include "effects/modulated_delay.h"

#include <iterator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zef {

namespace {

constexpr ValueName COMBINE_MODE_NAMES[] = {
    {"replace", ModulatedDelay::COMBINE_REPLACE},
    {"add", ModulatedDelay::COMBINE_ADD},
    {"subtract", ModulatedDelay::COMBINE_SUBTRACT},
    {"reverse-subtract", ModulatedDelay::COMBINE_REVERSE_SUBTRACT},
    {"multiply", ModulatedDelay::COMBINE_MULTIPLY},
};

constexpr ColumnName COLUMN_NAMES[] = {
    {ModulatedDelay::RATE, "rate"},
    {ModulatedDelay::DEPTH, "depth"},
    {ModulatedDelay::COMBINE_MODE, "combine_mode", COMBINE_MODE_NAMES},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == ModulatedDelay::COLUMNS);

}  // namespace

constinit const DeviceKind ModulatedDelay::KIND = {
    .type = 8,
    .name = "modulated-delay",
    .class_name = "ModulatedDelay",
    .word = "moddelay",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<ModulatedDelay>,
};

namespace {

// 62.8318 / 255 radians per second per rate step, over SAMPLE_RATE: about
// byte * 10/255 Hz. Kept as the two factors, multiplied in this order.
constexpr double RADIANS_PER_RATE_STEP = 0.2463992156862745;
constexpr double SECONDS_PER_FRAME = 2.2675736961451248e-05;

constexpr double LINE_LENGTH = DELAY_LINE_SAMPLES;

// The LFO's read slots are worked out a block of frames ahead, from an
// approximate sine: only the whole part of the read position matters, so
// the approximation gives the slot whenever the position is not within 1e-7
// of a whole number. That margin is far above what the approximation and
// the different roundings can move the position (a depth of at most 255
// times the sine's error):
//  - while the block's arguments stay below 1e4, four rotations side by
//    side, each frame's sine and cosine turned by the angle of four frames,
//    from the library's sine and cosine of the first four: at most 64 turns
//    of a few roundings each (below 5e-14), plus the argument's own rounding
//    (below 1.2e-12) that the library sees and the rotation does not;
//  - otherwise, on vectors, the argument reduced by multiples of pi to
//    |r| <= pi/2 (as exactly as the library reduces it) and the sine's
//    series up to r^15, within (pi/2)^17 / 17! < 6.1e-12 of the sine.
// Both stay below 1.6e-9 in the position. Nearer than 1e-7 to a whole
// number, or for |x| from 1e6 on where the reduction would lose precision,
// the library's sine decides as before.
constexpr int BLOCK_FRAMES = 256;
constexpr int ROTATIONS = 4;
constexpr double ROTATION_LIMIT = 1.0e4;

// The sines of the block's frames into `sines` (count rounded up to whole
// rotations; not a number where the library must decide).
void block_sines(int64_t n, double step, int count, double* sines) {
    const double first = static_cast<double>(n);
    if (std::fabs((first + (count - 1)) * step) < ROTATION_LIMIT && std::fabs(first * step) < ROTATION_LIMIT) {
        double sine[ROTATIONS];
        double cosine[ROTATIONS];
        for (int c = 0; c < ROTATIONS; ++c) {
            const double x = (first + c) * step;
            sine[c] = std::sin(x);
            cosine[c] = std::cos(x);
        }
        const double turn_cosine = std::cos(ROTATIONS * step);
        const double turn_sine = std::sin(ROTATIONS * step);
        for (int i = 0; i < count; i += ROTATIONS) {
            for (int c = 0; c < ROTATIONS; ++c) {
                sines[i + c] = sine[c];
                const double next_sine = sine[c] * turn_cosine + cosine[c] * turn_sine;
                const double next_cosine = cosine[c] * turn_cosine - sine[c] * turn_sine;
                sine[c] = next_sine;
                cosine[c] = next_cosine;
            }
        }
        return;
    }
    constexpr double ONE_OVER_PI = 3.18309886183790671538e-01;
    constexpr double PI_HIGH = 2.0 * 1.57079632673412561417e+00;  // 33 bits: k * PI_HIGH is exact
    constexpr double PI_LOW = 2.0 * 6.07710050650619224932e-11;   // pi - PI_HIGH
    // n + i as (double) n + i: both are whole numbers far below 2^53, so the
    // sum is exact and equals the frame's counter.
    for (int i = 0; i < count; ++i) {
        const double x = (first + i) * step;
        const bool reducible = std::fabs(x) < 1.0e6;
        const double q = reducible ? x * ONE_OVER_PI : 0.0;
        const int32_t k = static_cast<int32_t>(q + (q >= 0.0 ? 0.5 : -0.5));
        const double r = reducible ? (x - k * PI_HIGH) - k * PI_LOW : 0.0;
        const double z = r * r;
        const double series =
            r + r * z *
                    (-1.0 / 6.0 +
                     z * (1.0 / 120.0 +
                          z * (-1.0 / 5040.0 +
                               z * (1.0 / 362880.0 +
                                    z * (-1.0 / 39916800.0 +
                                         z * (1.0 / 6227020800.0 + z * (-1.0 / 1307674368000.0)))))));
        const double s = (k & 1) != 0 ? -series : series;
        sines[i] = reducible ? s : std::numeric_limits<double>::quiet_NaN();
    }
}

void read_slots(int32_t w, int64_t n, double step, double depth, int count, int32_t* slots) {
    double sines[BLOCK_FRAMES + ROTATIONS];
    block_sines(n, step, count, sines);
    for (int i = 0; i < count; ++i) {
        const int32_t wi = w + i >= DELAY_LINE_SAMPLES ? w + i - DELAY_LINE_SAMPLES : w + i;
        // Not a number where the library decides: then in_line is false.
        const double position = wi - (sines[i] + 1.0) * depth + LINE_LENGTH;
        const bool in_line = position >= 1.0 && position < 2.0 * LINE_LENGTH;
        const int32_t whole = static_cast<int32_t>(in_line ? position : 1.0);
        const double fraction = position - whole;
        const bool clear = in_line && fraction > 1e-7 && fraction < 1.0 - 1e-7;
        const int32_t slot = whole >= DELAY_LINE_SAMPLES ? whole - DELAY_LINE_SAMPLES : whole;
        slots[i] = clear ? slot : -1;
    }
    for (int i = 0; i < count; ++i) {
        if (slots[i] >= 0) continue;
        const int32_t wi = w + i >= DELAY_LINE_SAMPLES ? w + i - DELAY_LINE_SAMPLES : w + i;
        const double x = static_cast<double>(n + i) * step;
        slots[i] = modulated_read_index(wi, (std::sin(x) + 1.0) * depth);
    }
}

// Runs every frame of a render with one combine rule; `combine` gets the
// frame's sample and the guarded delayed sample.
template <typename Combine>
void run_frames(float* buffer, int frames, double step, double depth, float* line, int32_t& write_index,
                int64_t& lfo_counter, Combine combine) {
    const double guard = DENORMAL_GUARD;
    int32_t w = write_index;
    int64_t n = lfo_counter;
    int32_t slots[BLOCK_FRAMES];
    for (int start = 0; start < frames; start += BLOCK_FRAMES) {
        const int count = std::min(BLOCK_FRAMES, frames - start);
        read_slots(w, n, step, depth, count, slots);
        float* frame = buffer + 2 * static_cast<size_t>(start);
        for (int i = 0; i < count; ++i, frame += 2) {
            const double d = line[slots[i]] + guard;
            const float left = frame[0];
            line[w] = left;
            w = w + 1 == DELAY_LINE_SAMPLES ? 0 : w + 1;
            frame[0] = combine(left, d);
            frame[1] = combine(frame[1], d);
            ++n;
        }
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

ModulatedDelay::ModulatedDelay(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {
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
