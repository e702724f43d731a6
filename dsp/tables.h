// Shared read-only DSP tables (waveforms, decay curves, noise, pitches) and
// their lookups.
#pragma once

#include <cmath>
#include <limits>
#include <cstdint>
#include <vector>

namespace zef {

inline constexpr int SAMPLE_RATE = 44100;

// Added inside recursive and interpolating paths so that values never decay
// into denormal numbers. The float nearest 1e-24.
inline constexpr float DENORMAL_GUARD = 1e-24f;

inline constexpr int WAVE_TABLE_LENGTH = 2048;
inline constexpr int WAVEFORM_COUNT = 6;
inline constexpr int NOISE_TABLE_LENGTH = 1 << 20;
inline constexpr uint32_t NOISE_CURSOR_MASK = NOISE_TABLE_LENGTH - 1;
inline constexpr int PITCH_TABLE_LENGTH = 255;

enum Waveform : int {
    WAVE_SINE = 0,
    WAVE_SQUARE = 1,
    WAVE_SAW = 2,
    WAVE_NOISE = 3,
    WAVE_TRIANGLE = 4,
    WAVE_SILENCE = 5,
};

// The classic linear congruential generator: 15-bit results, state 1 until
// the first seeding.
class RandomSource {
public:
    void srand(uint32_t seed) { state_ = seed; }
    int rand() {
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFF);
    }

private:
    uint32_t state_ = 1;
};

struct WaveTable {
    float entries[WAVEFORM_COUNT][WAVE_TABLE_LENGTH];
    // The same entries as doubles, with the first two repeated at the end:
    // entry i and i + 1 of a phase in [0, 1] without wrapping the index.
    double widened[WAVEFORM_COUNT][WAVE_TABLE_LENGTH + 2];
};

struct CurveTable {
    uint16_t root_curve[WAVE_TABLE_LENGTH];  // (1 - x^(1/4)) * 65535
    uint16_t cube_curve[WAVE_TABLE_LENGTH];  // (1 - x^3) * 65535
};

struct NoiseTable {
    std::vector<float> entries;  // NOISE_TABLE_LENGTH values 0 .. 1
};

struct DspTables {
    WaveTable wave;
    CurveTable curve;
    NoiseTable noise;
};

// Builders, in the order the loader runs them. The noise waveform draws from
// `random` before noise_seed restarts it, so the order changes the values.
void build_wave_tables(WaveTable& table, RandomSource& random);
void build_curve_tables(CurveTable& table);
void noise_seed(NoiseTable& table, RandomSource& random, uint32_t seed);

// The tables built once per process, in load order; never changed after.
const DspTables& shared_dsp_tables();

// One sample of a waveform at a phase in cycles, plus DENORMAL_GUARD.
// Waveforms above 5 read as silence. Inline: the instruments call it for
// every frame of every oscillator.
inline double wave_sample(const WaveTable& table, float phase, int waveform) {
    if (waveform == WAVE_SQUARE) {
        // fmod(phase, 1.0) without the call: for a float phase the fraction
        // is exact either way (beyond 2^53, or not finite, it is 0 or not a
        // number, which gives +1 like fmod's 0 or not a number; a negative
        // fraction gives +1 too).
        const double p = static_cast<double>(phase);
        if (!(std::fabs(p) < 4.0e18)) return 1.0;
        const double r = p - static_cast<double>(static_cast<int64_t>(p));
        return r >= 0.5 ? -1.0 : 1.0;
    }
    if (waveform < 0 || waveform > WAVE_SILENCE) waveform = WAVE_SILENCE;
    const float* entries = table.entries[waveform];
    const double p = static_cast<double>(phase) * 2048.0;
    // 64 bits: a long note at a high pitch outgrows 32. Beyond 2^63 a float
    // phase times 2048 is a multiple of 2048, so the exact result is entry 0
    // with weight 0; a phase that is not finite (never reached by the
    // instruments) reads the same rather than converting to an integer.
    if (!(std::fabs(p) < 9.0e18)) return static_cast<double>(entries[0]) + static_cast<double>(DENORMAL_GUARD);
    const int64_t i = static_cast<int64_t>(p);
    const double a = entries[i & (WAVE_TABLE_LENGTH - 1)];
    const double b = entries[(i + 1) & (WAVE_TABLE_LENGTH - 1)];
    const float v = static_cast<float>(a + (b - a) * (p - static_cast<double>(i)));
    return static_cast<double>(v) + static_cast<double>(DENORMAL_GUARD);
}

inline constexpr double CURVE_SCALE = 1.5259021896696422e-05;  // 1 / 65535

// The blend of the cube and root curves at a position 0..1; 0 from 1 on.
inline double curve_sample(const CurveTable& table, float position, uint32_t shape) {
    if (!(position < 1.0f)) return 0.0;
    if (position < 0.0f) position = 0.0f;
    const int i = static_cast<int>(position * 2048.0f);
    const uint32_t s = shape & 0xFFFF;
    const uint32_t u = (static_cast<uint32_t>(table.cube_curve[i]) * (65535u - s)) >> 16;
    const uint32_t w = (static_cast<uint32_t>(table.root_curve[i]) * s) >> 16;
    return static_cast<double>(u + w) * CURVE_SCALE;
}

// The entry curve_sample reads at a position below 1.
inline int curve_step(float position) {
    return static_cast<int>((position < 0.0f ? 0.0f : position) * 2048.0f);
}

// Where curve_sample of a growing position next takes another entry: the
// start of the position's next step of the curve (positions times 2048 are
// exact), or never (not a number) from 1 on, where it stays 0.
inline float next_curve_step(float position) {
    if (!(position < 1.0f)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(curve_step(position) + 1) * (1.0f / 2048.0f);
}

// The song's one read cursor into the noise table. Every draw of every drum
// advances it, so the order in which channels render is part of the sound.
class NoiseSource {
public:
    explicit NoiseSource(const NoiseTable& table) : entries_(table.entries.data()) {}

    float noise_sample() {
        cursor_ = (cursor_ + 1) & NOISE_CURSOR_MASK;
        return entries_[cursor_];
    }
    uint32_t cursor() const { return cursor_; }
    void set_cursor(uint32_t cursor) { cursor_ = cursor & NOISE_CURSOR_MASK; }

private:
    const float* entries_;
    uint32_t cursor_ = 0;
};

// Note byte to frequency in Hz; sixteen codes per octave, twelve used.
struct PitchTable {
    float frequency[PITCH_TABLE_LENGTH];
};

void build_pitch_table(PitchTable& table);

inline float note_frequency(const PitchTable& table, int note) { return table.frequency[note]; }

}  // namespace zef
