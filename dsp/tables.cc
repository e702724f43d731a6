// Table builders and lookups for the oscillators, decays and noise.
#include "dsp/tables.h"

#include <cmath>
#include <memory>

namespace zef {

namespace {

// Not 2 pi: the sine table stops slightly short of a full period.
constexpr float SINE_CYCLE = 6.28f;
constexpr float NOISE_WAVE_SCALE = static_cast<float>(2.0 / 32767.0);
constexpr float NOISE_TABLE_SCALE = static_cast<float>(1.0 / 32767.0);
constexpr double CURVE_SCALE = 1.5259021896696422e-05;  // 1 / 65535
constexpr double PITCH_BASE = 16.3516;                   // C0 in Hz
constexpr double SEMITONE_EXPONENT = 0.08333333333333333;  // 1 / 12

}  // namespace

void build_wave_tables(WaveTable& table, RandomSource& random) {
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double x = j / 2048.0;
        table.entries[WAVE_SINE][j] = static_cast<float>(std::sin(x * static_cast<double>(SINE_CYCLE)));
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        table.entries[WAVE_SQUARE][j] = j < 1024 ? 1.0f : -1.0f;
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        table.entries[WAVE_SAW][j] = static_cast<float>(j / 2048.0 - 0.5);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const int r = random.rand();
        table.entries[WAVE_NOISE][j] = static_cast<float>(r * static_cast<double>(NOISE_WAVE_SCALE) - 1.0);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double y = j / 1024.0;
        table.entries[WAVE_TRIANGLE][j] = static_cast<float>(j <= 1024 ? y - 0.5 : 1.5 - y);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        table.entries[WAVE_SILENCE][j] = 0.0f;
    }
}

void build_curve_tables(CurveTable& table) {
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double x = j / 2048.0;
        table.root_curve[j] = static_cast<uint16_t>((1.0 - std::sqrt(std::sqrt(x))) * 65535.0);
        table.cube_curve[j] = static_cast<uint16_t>((1.0 - x * x * x) * 65535.0);
    }
}

void noise_seed(NoiseTable& table, RandomSource& random, uint32_t seed) {
    table.entries.assign(NOISE_TABLE_LENGTH, 0.0f);
    random.srand(seed);
    for (int i = 0; i < NOISE_TABLE_LENGTH; ++i) {
        table.entries[i] = static_cast<float>(random.rand() * static_cast<double>(NOISE_TABLE_SCALE));
    }
}

const DspTables& shared_dsp_tables() {
    static const std::unique_ptr<const DspTables> tables = [] {
        auto built = std::make_unique<DspTables>();
        RandomSource random;
        build_wave_tables(built->wave, random);
        build_curve_tables(built->curve);
        noise_seed(built->noise, random, 0);
        return std::unique_ptr<const DspTables>(std::move(built));
    }();
    return *tables;
}

double wave_sample(const WaveTable& table, float phase, int waveform) {
    if (waveform == WAVE_SQUARE) {
        const double r = std::fmod(static_cast<double>(phase), 1.0);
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

double curve_sample(const CurveTable& table, float position, uint32_t shape) {
    if (!(position < 1.0f)) return 0.0;
    if (position < 0.0f) position = 0.0f;
    const int i = static_cast<int>(position * 2048.0f);
    const uint32_t s = shape & 0xFFFF;
    const uint32_t u = (static_cast<uint32_t>(table.cube_curve[i]) * (65535u - s)) >> 16;
    const uint32_t w = (static_cast<uint32_t>(table.root_curve[i]) * s) >> 16;
    return static_cast<double>(u + w) * CURVE_SCALE;
}

void build_pitch_table(PitchTable& table) {
    for (int n = 0; n < PITCH_TABLE_LENGTH; ++n) {
        const int k = (n & 15) + 12 * (n >> 4) - 1;
        table.frequency[n] = static_cast<float>(PITCH_BASE * std::pow(2.0, k * SEMITONE_EXPONENT));
    }
}

}  // namespace zef
