// Table builders and lookups for the oscillators, decays and noise.
#include "dsp/tables.h"

#include <cmath>
#include <memory>

namespace zef {

namespace {

// Not 2 pi: the sine table stops slightly short of a full period.
constexpr float SINE_CYCLE = 6.28f;
// A draw of 0..32767 times this spans 0..2, and subtracting 1 centres the noise waveform on zero.
constexpr float NOISE_WAVE_SCALE = static_cast<float>(2.0 / 32767.0);
constexpr float NOISE_TABLE_SCALE = static_cast<float>(1.0 / 32767.0);
constexpr double PITCH_BASE = 16.3516;                   // C0 in Hz
constexpr double SEMITONE_EXPONENT = 0.08333333333333333;  // 1 / 12

}  // namespace

// Only the noise loop draws from `random`, exactly 2048 times, so the generator's state on return
// depends on that count.
void build_wave_tables(WaveTable& table, RandomSource& random) {
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double x = j / 2048.0;
        table.entries[WAVE_SINE][j] = static_cast<float>(std::sin(x * static_cast<double>(SINE_CYCLE)));
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        table.entries[WAVE_SQUARE][j] = j < 1024 ? 1.0f : -1.0f;
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        // Rises from -0.5 to just under 0.5, half the swing of the square.
        table.entries[WAVE_SAW][j] = static_cast<float>(j / 2048.0 - 0.5);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const int r = random.rand();
        table.entries[WAVE_NOISE][j] = static_cast<float>(r * static_cast<double>(NOISE_WAVE_SCALE) - 1.0);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double y = j / 1024.0;
        // Starts at -0.5, peaks at 0.5 for j = 1024 and falls again; both formulas agree at the
        // peak.
        table.entries[WAVE_TRIANGLE][j] = static_cast<float>(j <= 1024 ? y - 0.5 : 1.5 - y);
    }
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        table.entries[WAVE_SILENCE][j] = 0.0f;
    }
    for (int w = 0; w < WAVEFORM_COUNT; ++w) {
        for (int j = 0; j < WAVE_TABLE_LENGTH + 2; ++j) {
            // The mask turns j = 2048 and 2049 into 0 and 1. This copy has to come after all six
            // waveforms are filled.
            table.widened[w][j] = table.entries[w][j & (WAVE_TABLE_LENGTH - 1)];
        }
    }
}

void build_curve_tables(CurveTable& table) {
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const double x = j / 2048.0;
        // The cast truncates: at j = 1024 the cube curve is 0.875 * 65535 = 57343.125, stored as
        // 57343.
        table.root_curve[j] = static_cast<uint16_t>((1.0 - std::sqrt(std::sqrt(x))) * 65535.0);
        table.cube_curve[j] = static_cast<uint16_t>((1.0 - x * x * x) * 65535.0);
    }
}

void noise_seed(NoiseTable& table, RandomSource& random, uint32_t seed) {
    // NoiseSource keeps a raw pointer to these entries, so the table needs its full size before a
    // source is built on it.
    table.entries.assign(NOISE_TABLE_LENGTH, 0.0f);
    random.srand(seed);
    for (int i = 0; i < NOISE_TABLE_LENGTH; ++i) {
        table.entries[i] = static_cast<float>(random.rand() * static_cast<double>(NOISE_TABLE_SCALE));
    }
}

const DspTables& shared_dsp_tables() {
    // A function-local static is initialised once even when several threads arrive together; later
    // calls only return the reference.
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

void build_pitch_table(PitchTable& table) {
    for (int n = 0; n < PITCH_TABLE_LENGTH; ++n) {
        // The low four bits count semitones from 1, the high four octaves: 0x01 gives k = 0
        // (16.3516 Hz), 0x11 gives k = 12, twice that.
        const int k = (n & 15) + 12 * (n >> 4) - 1;
        table.frequency[n] = static_cast<float>(PITCH_BASE * std::pow(2.0, k * SEMITONE_EXPONENT));
    }
}

}  // namespace zef
