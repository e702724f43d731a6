// Shared read-only DSP tables (waveforms, decay curves, noise, pitches) and
// their lookups.
#pragma once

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
// Waveforms above 5 read as silence.
double wave_sample(const WaveTable& table, float phase, int waveform);

// The blend of the cube and root curves at a position 0..1; 0 from 1 on.
double curve_sample(const CurveTable& table, float position, uint32_t shape);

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
