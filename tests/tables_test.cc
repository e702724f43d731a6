// Figures of the oscillator, curve, noise and pitch tables and of
// the state-variable filter.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp/state_variable_filter.h"
#include "dsp/tables.h"
#include "testing/bits.h"

namespace zef {
namespace {

// The guard is about 1e-24, so adding it in double shows only where the sample is zero or tiny:
// 0.0 + GUARD is the guard itself, while -0.5 + GUARD rounds back to -0.5.
constexpr double GUARD = static_cast<double>(DENORMAL_GUARD);

using testing::bits;

// ---------------------------------------------------------------- random_source

TEST(RandomSource, ClassicSequenceFromStateOne) {
    // No srand call comes first: an unseeded source has to start in the same state as one seeded
    // with 1, which the next test checks by reseeding.
    RandomSource random;
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int value : expected) EXPECT_EQ(random.rand(), value);
}

TEST(RandomSource, SeedZeroAndReseed) {
    RandomSource random;
    // The first two values, 38 and 7719, are also the ones the noise table below begins with,
    // since that table is filled after seeding with 0.
    random.srand(0);
    const int expected[] = {38, 7719, 21238, 2437, 8855};
    for (int value : expected) EXPECT_EQ(random.rand(), value);
    // Seed 1 restarts the never-seeded sequence.
    random.srand(1);
    EXPECT_EQ(random.rand(), 41);
    EXPECT_EQ(random.rand(), 18467);
}

TEST(RandomSource, ResultsStayWithin15Bits) {
    RandomSource random;
    // A seed with its top bit set: a state treated as signed, or a result not masked to 15 bits,
    // would show up here as a negative or oversized value.
    random.srand(0xDEADBEEF);
    for (int i = 0; i < 100000; ++i) {
        const int r = random.rand();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
    }
}

// ---------------------------------------------------------------- wave tables

TEST(WaveTable, SineFigures) {
    const WaveTable& w = shared_dsp_tables().wave;
    EXPECT_EQ(w.entries[WAVE_SINE][0], 0.0f);
    EXPECT_EQ(w.entries[WAVE_SINE][512], 0.9999997019767761f);
    // Half a cycle is not quite zero because the full cycle is 6.28: entry 1024 is sin(3.14),
    // about 0.00159, and entry 2047 stops about 0.00625 short of closing the wave.
    EXPECT_EQ(w.entries[WAVE_SINE][1024], 0.0015925479819998145f);
    EXPECT_EQ(w.entries[WAVE_SINE][2047], -0.006251463200896978f);
    // 6.28 as a float, not 2 pi.
    for (int j = 0; j < WAVE_TABLE_LENGTH; j += 97) {
        // A stride of 97 checks 22 entries spread over the cycle. The sine is taken in double and
        // rounded to float once, so exact equality holds.
        EXPECT_EQ(w.entries[WAVE_SINE][j], static_cast<float>(std::sin(j / 2048.0 * 6.28000020980835))) << j;
    }
}

TEST(WaveTable, SquareSawTriangleSilence) {
    const WaveTable& w = shared_dsp_tables().wave;
    EXPECT_EQ(w.entries[WAVE_SQUARE][0], 1.0f);
    EXPECT_EQ(w.entries[WAVE_SQUARE][1023], 1.0f);
    EXPECT_EQ(w.entries[WAVE_SQUARE][1024], -1.0f);
    EXPECT_EQ(w.entries[WAVE_SQUARE][2047], -1.0f);
    // The saw is j / 2048 - 0.5, half the height of the square: entry 2047 is 0.49951171875, and
    // the jump back to -0.5 falls between the last entry and entry 0.
    EXPECT_EQ(w.entries[WAVE_SAW][0], -0.5f);
    EXPECT_EQ(w.entries[WAVE_SAW][1024], 0.0f);
    EXPECT_EQ(w.entries[WAVE_SAW][2047], 0.49951171875f);
    // The triangle moves 1/1024 per entry, up from -0.5 to 0.5 at entry 1024 and then down, so
    // entry 1025 is 0.5 - 1/1024 = 0.4990234375.
    EXPECT_EQ(w.entries[WAVE_TRIANGLE][0], -0.5f);
    EXPECT_EQ(w.entries[WAVE_TRIANGLE][512], 0.0f);
    EXPECT_EQ(w.entries[WAVE_TRIANGLE][1024], 0.5f);
    EXPECT_EQ(w.entries[WAVE_TRIANGLE][1025], 0.4990234375f);
    EXPECT_EQ(w.entries[WAVE_TRIANGLE][2047], -0.4990234375f);
    // Comparing bits demands positive zero; a plain == would also accept -0.0.
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) EXPECT_EQ(bits(w.entries[WAVE_SILENCE][j]), 0u);
}

TEST(WaveTable, NoiseWaveformTakesFirst2048ValuesFromStateOne) {
    const WaveTable& w = shared_dsp_tables().wave;
    RandomSource random;
    // The scale is rounded to float before it is widened again. Multiplying by the double quotient
    // 2.0 / 32767.0 instead could change the last bit of some entries.
    const double scale = static_cast<float>(2.0 / 32767.0);
    EXPECT_EQ(scale, 6.103701889514923e-05);
    for (int j = 0; j < WAVE_TABLE_LENGTH; ++j) {
        const float expected = static_cast<float>(random.rand() * scale - 1.0);
        // Entries take the generator's values in index order, one draw each, so a single extra or
        // missing draw would shift all the entries after it.
        ASSERT_EQ(bits(w.entries[WAVE_NOISE][j]), bits(expected)) << j;
    }
    EXPECT_EQ(w.entries[WAVE_NOISE][0], -0.9974974989891052f);  // r = 41
    EXPECT_EQ(w.entries[WAVE_NOISE][1], 0.1271706223487854f);   // r = 18467
}

// ---------------------------------------------------------------- curve tables

TEST(CurveTable, Figures) {
    const CurveTable& c = shared_dsp_tables().curve;
    // With x = index / 2048, these figures fit 65535 * (1 - x^(1/4)) for the root curve and 65535
    // * (1 - x^3) for the cube curve, rounded down. At index 1024 that gives 10426 and 57343.
    const int root[] = {65535, 32767, 19194, 10426, 4547, 8};
    const int cube[] = {65535, 65519, 64511, 57343, 37887, 95};
    const int at[] = {0, 128, 512, 1024, 1536, 2047};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(c.root_curve[at[k]], root[k]) << at[k];
        EXPECT_EQ(c.cube_curve[at[k]], cube[k]) << at[k];
    }
}

// ---------------------------------------------------------------- noise table

TEST(NoiseTable, HoldsTheValuesAfterSeedZero) {
    const NoiseTable& n = shared_dsp_tables().noise;
    // The size is asserted before the loop, which would otherwise read past the end of a shorter
    // table.
    ASSERT_EQ(n.entries.size(), static_cast<size_t>(NOISE_TABLE_LENGTH));
    RandomSource random;
    random.srand(0);
    const double scale = static_cast<float>(1.0 / 32767.0);
    EXPECT_EQ(scale, 3.0518509447574615e-05);
    // Both start outside the range 0 to 1 on the far side, so the first entry replaces them
    // whatever its value.
    float lowest = 2.0f;
    float highest = -1.0f;
    for (int i = 0; i < NOISE_TABLE_LENGTH; ++i) {
        const float expected = static_cast<float>(random.rand() * scale);
        ASSERT_EQ(bits(n.entries[i]), bits(expected)) << i;
        lowest = std::min(lowest, n.entries[i]);
        highest = std::max(highest, n.entries[i]);
    }
    EXPECT_EQ(n.entries[0], 0.0011597033590078354f);  // r = 38
    EXPECT_EQ(n.entries[1], 0.23557236790657043f);    // r = 7719
    EXPECT_GE(lowest, 0.0f);
    EXPECT_LE(highest, 1.0f);
}

TEST(NoiseTable, ReseedingReplacesTheTable) {
    NoiseTable table;
    RandomSource random;
    // Filling with another seed first shows that the second call restarts the generator and
    // overwrites the whole table. Continuing the old sequence or appending to the entries would
    // break the comparison with the shared table.
    noise_seed(table, random, 5);
    noise_seed(table, random, 0);
    EXPECT_EQ(table.entries, shared_dsp_tables().noise.entries);
}

TEST(NoiseSource, FirstSampleIsEntryOneAndTheCursorWraps) {
    const NoiseTable& n = shared_dsp_tables().noise;
    NoiseSource noise(n);
    EXPECT_EQ(noise.cursor(), 0u);
    // The cursor moves before the read, so a new source at cursor 0 gives entry 1 first and
    // reaches entry 0 only after a full lap.
    EXPECT_EQ(noise.noise_sample(), n.entries[1]);
    EXPECT_EQ(noise.noise_sample(), n.entries[2]);
    EXPECT_EQ(noise.cursor(), 2u);
    // Two reads have been made, so the loop starts at 2 and leaves the cursor on the last entry;
    // the next read is the one that wraps.
    for (int i = 2; i < NOISE_TABLE_LENGTH - 1; ++i) noise.noise_sample();
    EXPECT_EQ(noise.cursor(), static_cast<uint32_t>(NOISE_TABLE_LENGTH - 1));
    EXPECT_EQ(noise.noise_sample(), n.entries[0]);  // after 1,048,575 further reads
    EXPECT_EQ(noise.cursor(), 0u);
    EXPECT_EQ(noise.noise_sample(), n.entries[1]);
}

TEST(NoiseSource, TwoSourcesAreIndependent) {
    const NoiseTable& n = shared_dsp_tables().noise;
    NoiseSource a(n);
    NoiseSource b(n);
    a.noise_sample();
    a.noise_sample();
    // The sources share one table but each keeps its own cursor: a has used entries 1 and 2, yet b
    // still starts at entry 1 and a goes on to entry 3.
    EXPECT_EQ(b.noise_sample(), n.entries[1]);
    EXPECT_EQ(a.noise_sample(), n.entries[3]);
}

// ---------------------------------------------------------------- wave_sample

TEST(WaveSample, PhaseOneReadsLikePhaseZero) {
    const WaveTable& w = shared_dsp_tables().wave;
    for (int form = 0; form <= 5; ++form) {
        // Whole cycles drop out for each waveform, the noise included, so a phase that has just
        // reached 1.0 needs no wrapping by the caller before it is sampled.
        EXPECT_EQ(bits(wave_sample(w, 1.0f, form)), bits(wave_sample(w, 0.0f, form))) << form;
        EXPECT_EQ(bits(wave_sample(w, 7.0f, form)), bits(wave_sample(w, 0.0f, form))) << form;
    }
    EXPECT_EQ(wave_sample(w, 0.0f, WAVE_SINE), GUARD);
    EXPECT_EQ(wave_sample(w, 0.0f, WAVE_SAW), -0.5 + GUARD);
}

TEST(WaveSample, SineAtAQuarterIsEntry512PlusGuard) {
    const WaveTable& w = shared_dsp_tables().wave;
    EXPECT_EQ(bits(wave_sample(w, 0.25f, WAVE_SINE)),
              bits(static_cast<double>(w.entries[WAVE_SINE][512]) + GUARD));
}

TEST(WaveSample, SquareIsComputedFromThePhase) {
    const WaveTable& w = shared_dsp_tables().wave;
    EXPECT_EQ(wave_sample(w, 0.5f, WAVE_SQUARE), -1.0);
    // This tells a computed square from a table read: 0.4999 * 2048 is about 1023.8, and
    // interpolating between entries 1023 (1) and 1024 (-1) would give about -0.59 instead of 1.
    EXPECT_EQ(wave_sample(w, 0.4999f, WAVE_SQUARE), 1.0);
    EXPECT_EQ(wave_sample(w, 1.5f, WAVE_SQUARE), -1.0);
    EXPECT_EQ(wave_sample(w, 0.0f, WAVE_SQUARE), 1.0);  // nothing added
    EXPECT_EQ(wave_sample(w, 0.99f, WAVE_SQUARE), -1.0);
    // fmod keeps the sign of a negative phase: the remainder is below 0.5.
    EXPECT_EQ(wave_sample(w, -0.75f, WAVE_SQUARE), 1.0);
}

TEST(WaveSample, SawFiguresAndInterpolation) {
    const WaveTable& w = shared_dsp_tables().wave;
    EXPECT_EQ(wave_sample(w, 0.75f, WAVE_SAW), 0.25 + GUARD);
    // Halfway between entries 10 and 11: their mean.
    const float halfway = 10.5f / 2048.0f;
    // The mean is formed in double and narrowed to float before the guard is added in double; the
    // expected values below follow the same order.
    const double mean = static_cast<float>((static_cast<double>(w.entries[WAVE_SAW][10]) + w.entries[WAVE_SAW][11]) / 2);
    EXPECT_EQ(wave_sample(w, halfway, WAVE_SAW), mean + GUARD);
    // Between the last entry and entry 0 the value wraps through AND 2047.
    const float last = 2047.5f / 2048.0f;
    // Here the value falls from 0.49951171875 toward -0.5 within one table step, and halfway it is
    // -0.000244140625. Without the wrap the second entry would be read past the waveform's end.
    const double wrap = static_cast<float>(w.entries[WAVE_SAW][2047] +
                                           (w.entries[WAVE_SAW][0] - static_cast<double>(w.entries[WAVE_SAW][2047])) * 0.5);
    EXPECT_EQ(wave_sample(w, last, WAVE_SAW), wrap + GUARD);
}

TEST(WaveSample, InterpolatesInDoubleAndRoundsOnce) {
    const WaveTable& w = shared_dsp_tables().wave;
    const float phase = 0.3141f;
    const double p = static_cast<double>(phase) * 2048.0;
    const int i = static_cast<int>(p);
    const double a = w.entries[WAVE_SINE][i];
    const double b = w.entries[WAVE_SINE][i + 1];
    // The phase lands at about 643.28, between entries 643 and 644. Rounding the difference or the
    // product to float on the way could change the last bit, which the bit comparison would catch.
    const float v = static_cast<float>(a + (b - a) * (p - i));
    EXPECT_EQ(bits(wave_sample(w, phase, WAVE_SINE)), bits(static_cast<double>(v) + GUARD));
}

TEST(WaveSample, SilenceAndWaveformsAboveFiveGiveTheGuard) {
    const WaveTable& w = shared_dsp_tables().wave;
    for (int form : {5, 6, 7, 100, 254}) {
        EXPECT_EQ(bits(wave_sample(w, 0.37f, form)), bits(GUARD)) << form;
        EXPECT_EQ(bits(wave_sample(w, 123456.5f, form)), bits(GUARD)) << form;
    }
}

TEST(WaveSample, NegativePhaseExtrapolatesFromTheTruncatedPair) {
    const WaveTable& w = shared_dsp_tables().wave;
    const float phase = -0.3f;
    const double p = static_cast<double>(phase) * 2048.0;  // -614.4...
    const int64_t i = static_cast<int64_t>(p);              // -614, toward zero
    // Truncation toward zero matters: rounding down would give -615 and a positive weight, and so
    // a different pair of entries.
    ASSERT_EQ(i, -614);
    const double a = w.entries[WAVE_SINE][i & 2047];        // entry 1434
    const double b = w.entries[WAVE_SINE][(i + 1) & 2047];  // entry 1435
    const double weight = p - static_cast<double>(i);       // in (-1, 0]
    ASSERT_LT(weight, 0.0);
    ASSERT_GT(weight, -1.0);
    // Position -614.4 wraps to 1433.6, but the pair used is 1434 and 1435 with weight -0.4. The
    // result is a - 0.4 * (b - a), a line extended backward from entry 1434, not a mix of 1433 and
    // 1434.
    const float v = static_cast<float>(a + (b - a) * weight);
    EXPECT_EQ(bits(wave_sample(w, phase, WAVE_SINE)), bits(static_cast<double>(v) + GUARD));
}

TEST(WaveSample, PhasesBeyond32BitIndicesStillWrap) {
    const WaveTable& w = shared_dsp_tables().wave;
    // 3,000,000.25 cycles: p = 6,144,000,512, beyond a 32-bit index; entry 512.
    EXPECT_EQ(bits(wave_sample(w, 3000000.25f, WAVE_SINE)), bits(wave_sample(w, 0.25f, WAVE_SINE)));
    // Floats near 3,000,000 are 0.25 apart, so the quarter phases here are exact and the bits can
    // be compared with those of the small phase.
    EXPECT_EQ(bits(wave_sample(w, 3000000.75f, WAVE_SAW)), bits(wave_sample(w, 0.75f, WAVE_SAW)));
    EXPECT_EQ(bits(wave_sample(w, 1.0e12f, WAVE_TRIANGLE)), bits(wave_sample(w, 0.0f, WAVE_TRIANGLE)));
    // Beyond 64-bit indices: a multiple of 2048, entry 0 with weight 0.
    EXPECT_EQ(bits(wave_sample(w, 1.0e30f, WAVE_SAW)), bits(wave_sample(w, 0.0f, WAVE_SAW)));
    EXPECT_EQ(bits(wave_sample(w, -1.0e30f, WAVE_TRIANGLE)), bits(wave_sample(w, 0.0f, WAVE_TRIANGLE)));
    // The largest float is a whole number of cycles, so the sine reads entry 0, which is zero, and
    // leaves just the guard.
    EXPECT_EQ(bits(wave_sample(w, std::numeric_limits<float>::max(), WAVE_SINE)), bits(GUARD));
}

// ---------------------------------------------------------------- curve_sample

TEST(CurveSample, EndOfTheDecayIsZero) {
    const CurveTable& c = shared_dsp_tables().curve;
    for (uint32_t shape : {0u, 1u, 32768u, 65535u, 65024u, 64770u}) {
        EXPECT_EQ(curve_sample(c, 1.0f, shape), 0.0) << shape;
        EXPECT_EQ(curve_sample(c, 1.5f, shape), 0.0) << shape;
        EXPECT_EQ(curve_sample(c, std::numeric_limits<float>::infinity(), shape), 0.0) << shape;
        // NaN fails every ordered comparison, so a check of position >= 1 alone would let it
        // through to the table index; it has to count as the end of the decay.
        EXPECT_EQ(curve_sample(c, std::numeric_limits<float>::quiet_NaN(), shape), 0.0) << shape;
    }
}

TEST(CurveSample, Figures) {
    const CurveTable& c = shared_dsp_tables().curve;
    constexpr double scale = 1.5259021896696422e-05;
    EXPECT_EQ(scale, 1.0 / 65535.0);
    // Shape 0 is purely the cube curve and 65535 purely the root curve. The 16-bit product is
    // shifted down, 65535 * 65535 >> 16 = 65534, so even the start of the decay lies just below 1.
    EXPECT_EQ(curve_sample(c, 0.0f, 0), 65534 * scale);
    EXPECT_EQ(curve_sample(c, 0.0f, 65535), 65534 * scale);
    // In the middle the two curves are weighted 32767 and 32768 and each product is cut
    // separately: 32766 + 32767 = 65533, one less than at either extreme. Adding before the shift
    // would give 65534.
    EXPECT_EQ(curve_sample(c, 0.0f, 32768), ((65535u * 32767u >> 16) + (65535u * 32768u >> 16)) * scale);
    EXPECT_EQ(curve_sample(c, 0.0625f, 65535), 32766 * scale);
    // Position 0.5 is index 1024, where the cube curve holds 57343; the shift takes it to 57342.
    EXPECT_EQ(curve_sample(c, 0.5f, 0), ((57343u * 65535u) >> 16) * scale);
    // Just below the end: index 2047.
    EXPECT_EQ(curve_sample(c, 0.99999994f, 0), ((95u * 65535u) >> 16) * scale);
    EXPECT_EQ(curve_sample(c, 0.99999994f, 65535), ((8u * 65535u) >> 16) * scale);
}

TEST(CurveSample, OnlyTheLow16BitsOfTheShapeCount) {
    const CurveTable& c = shared_dsp_tables().curve;
    // A shape that has run past 16 bits wraps around: 0x10000 reads as 0 and 0x1FFFF as 0xFFFF.
    EXPECT_EQ(curve_sample(c, 0.3f, 0x10000u), curve_sample(c, 0.3f, 0));
    EXPECT_EQ(curve_sample(c, 0.3f, 0x1FFFFu), curve_sample(c, 0.3f, 0xFFFFu));
}

TEST(CurveSample, NegativePositionReadsAsZero) {
    const CurveTable& c = shared_dsp_tables().curve;
    EXPECT_EQ(curve_sample(c, -0.25f, 1234), curve_sample(c, 0.0f, 1234));
    // Minus infinity has no integer value, so the position must be held at zero before it is
    // converted to an index.
    EXPECT_EQ(curve_sample(c, -std::numeric_limits<float>::infinity(), 0), curve_sample(c, 0.0f, 0));
}

TEST(NextCurveStep, IsWhereTheCurveNextTakesAnotherEntry) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float position;
        float next;  // NaN: never
    };
    // The step is (index + 1) / 2048: both 0.5 and 1024.5 / 2048 lie in entry 1024 and give 1025 /
    // 2048, and the last float below 1 gives 1. From 1 on the curve stays at zero, so there is no
    // next step.
    const Case cases[] = {
        {0.0f, 1.0f / 2048}, {-0.5f, 1.0f / 2048}, {0.5f, 1025.0f / 2048}, {1024.5f / 2048, 1025.0f / 2048},
        {std::nextafter(1.0f, 0.0f), 1.0f}, {1.0f, nan}, {3.0f, nan}, {std::numeric_limits<float>::infinity(), nan},
    };
    for (const Case& c : cases) {
        const float next = next_curve_step(c.position);
        if (std::isnan(c.next)) EXPECT_TRUE(std::isnan(next)) << c.position;
        else EXPECT_EQ(next, c.next) << c.position;
    }
    // Below the step every position reads the entry of the start, and the
    // step itself reads the next one, for every shape.
    const CurveTable& curve = shared_dsp_tables().curve;
    uint32_t lcg = 7;
    for (int k = 0; k < 20000; ++k) {
        lcg = lcg * 1664525u + 1013904223u;
        // The upper 24 bits become a position in [0, 1), exact because a float holds 24
        // significant bits. The low byte, unused here, supplies the shape.
        const float p = static_cast<float>(lcg >> 8) * 0x1p-24f;
        const float next = next_curve_step(p);
        const uint32_t shape = (lcg & 0xFF) << 8;
        // The largest float below the step: if the step were even slightly late, this position
        // would already read the next entry.
        const float before = std::nextafter(next, 0.0f);
        ASSERT_EQ(curve_sample(curve, before, shape), curve_sample(curve, p, shape)) << p;
        ASSERT_EQ(static_cast<int>(next * 2048.0f), static_cast<int>(p * 2048.0f) + 1) << p;
    }
}

// ---------------------------------------------------------------- pitch table

TEST(PitchTable, Figures) {
    PitchTable pitch;
    build_pitch_table(pitch);
    // The high digit is the octave and the low digit the semitone, with 1 for C: 0x4A is k = 10 +
    // 48 - 1 = 57 semitones above 16.3516 Hz, which gives 440.
    EXPECT_EQ(note_frequency(pitch, 0x01), 16.351600646972656f);
    EXPECT_EQ(note_frequency(pitch, 0x11), 32.70320129394531f);
    EXPECT_EQ(note_frequency(pitch, 0x4A), 440.00006103515625f);
    EXPECT_EQ(note_frequency(pitch, 0x00), 15.433855056762695f);
    EXPECT_EQ(note_frequency(pitch, 0xFE), 1135340.25f);
    // Low nibble 0 is the B below; 13 to 15 run into the next octave.
    EXPECT_EQ(note_frequency(pitch, 0x10), note_frequency(pitch, 0x0C));
    // Both sides come to k = 12: 13 + 0 - 1 and 1 + 12 - 1.
    EXPECT_EQ(note_frequency(pitch, 0x0D), note_frequency(pitch, 0x11));
    EXPECT_EQ(note_frequency(pitch, 0x2F), note_frequency(pitch, 0x33));
    for (int n = 0; n < PITCH_TABLE_LENGTH; ++n) {
        const int k = (n & 15) + 12 * (n >> 4) - 1;
        EXPECT_EQ(note_frequency(pitch, n), static_cast<float>(16.3516 * std::pow(2.0, k * 0.08333333333333333))) << n;
    }
}

// ---------------------------------------------------------------- state-variable filter

TEST(StateVariableFilter, FrequencyScaleIsTheFloatAbovePiOver88200) {
    const float nearest = static_cast<float>(3.14159265358979323846 / 88200.0);
    // The constant is one float above the correctly rounded quotient. Recomputing it from pi would
    // change its last bit and with it the filter's coefficients.
    EXPECT_EQ(bits(SVF_FREQUENCY_SCALE), bits(std::nextafter(nearest, 1.0f)));
    EXPECT_EQ(SVF_FREQUENCY_SCALE, 3.5618967e-05f);
}

TEST(SweepCoefficients, GiveTheTunesCoefficientWhateverTheStepHeld) {
    // A step that held another cutoff (other sweep settings, or a cutoff
    // stored under another step) must not answer for this one.
    SweepCoefficients cache;
    uint32_t lcg = 11;
    for (int k = 0; k < 50000; ++k) {
        lcg = lcg * 1664525u + 1013904223u;
        const int step = static_cast<int>(lcg >> 28);  // a few steps, so they are met again and again
        // Sixteen steps meet 64 cutoffs from 0 to 44131.5, so a step is often asked for a cutoff
        // other than the one it last held and must then work the coefficient out afresh.
        const float cutoff = static_cast<float>((lcg >> 8) & 0x3F) * 700.5f;
        ASSERT_EQ(bits(cache.coefficient(step, cutoff)), bits(StateVariableFilter::coefficient_for(cutoff)))
            << step << " " << cutoff;
    }
    // A NaN with a chosen bit pattern, asked of the last step: the answer must be NaN, as the sine
    // of a NaN is, and not a number taken from the slot.
    const float empty = std::bit_cast<float>(0x7FC00001u);
    EXPECT_TRUE(std::isnan(cache.coefficient(SweepCoefficients::STEPS - 1, empty)));
}

TEST(StateVariableFilter, ConstructionValues) {
    const StateVariableFilter f;
    EXPECT_EQ(bits(f.coefficient), 0u);
    EXPECT_EQ(bits(f.damping), 0u);
    EXPECT_EQ(bits(f.low), 0u);
    EXPECT_EQ(bits(f.high), 0u);
    EXPECT_EQ(bits(f.band), 0u);
    EXPECT_EQ(bits(f.notch), 0u);
    EXPECT_EQ(f.spare_output, 1.0f);
}

TEST(StateVariableFilter, TuneFigures) {
    StateVariableFilter f;
    f.tune(0.0f, 0.0f);
    EXPECT_EQ(f.coefficient, DENORMAL_GUARD);
    EXPECT_EQ(f.damping, 1.0f);
    // Damping is 1 - resonance plus the guard, so full resonance leaves the guard instead of zero,
    // just as a cutoff of 0 does for the coefficient above.
    f.tune(1000.0f, 1.0f);
    EXPECT_EQ(f.coefficient, 0x1.23ba98p-5f);  // about 0.0356
    EXPECT_EQ(f.damping, DENORMAL_GUARD);
    f.tune(11025.0f, 0.5f);
    EXPECT_EQ(f.coefficient, 0x1.87de2cp-2f);  // about 0.3827
    EXPECT_EQ(f.damping, 0.5f);
    f.tune(22050.0f, 0.0f);
    EXPECT_EQ(f.coefficient, 0.70710683f);
    f.tune(44100.0f, 0.0f);
    EXPECT_EQ(f.coefficient, 1.0f);
    f.tune(47550.0f, 0.0f);
    EXPECT_LT(f.coefficient, 1.0f);  // falling again above 44,100 Hz
    EXPECT_EQ(f.coefficient,
              static_cast<float>(std::sin(static_cast<double>(SVF_FREQUENCY_SCALE) * 47550.0) + GUARD));
}

TEST(StateVariableFilter, BypassAndOutputsAboveFiveChangeNothing) {
    StateVariableFilter f;
    f.tune(3000.0f, 0.25f);
    // One real step first puts non-zero values in the state, so that a bypass which cleared or
    // advanced it would be noticed.
    f.process(0.75f, FILTER_LOW_PASS);
    const StateVariableFilter before = f;
    for (int output : {0, 6, 7, 100, 254}) {
        // The inputs 1e-30 and -0.0 would come back altered if the guard were added on the bypass
        // path, and comparing bits also keeps the sign of zero.
        for (float x : {0.3f, -1.5f, 1e-30f, -0.0f}) {
            EXPECT_EQ(bits(f.process(x, output)), bits(x)) << output;
        }
    }
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(StateVariableFilter, ResetFilterGivesTheGuardForSilence) {
    StateVariableFilter f;
    f.tune(1000.0f, 0.0f);
    EXPECT_EQ(f.process(0.0f, FILTER_LOW_PASS), DENORMAL_GUARD);
}

TEST(StateVariableFilter, SpareOutputIsConstant) {
    StateVariableFilter f;
    f.tune(1000.0f, 0.5f);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(f.process(0.9f, FILTER_SPARE), 1.0f);
    EXPECT_EQ(f.spare_output, 1.0f);
    EXPECT_NE(f.low, 0.0f);  // the state still runs
}

TEST(StateVariableFilter, ResetKeepsTuningAndNotch) {
    StateVariableFilter f;
    f.tune(1000.0f, 0.5f);
    f.process(0.5f, FILTER_NOTCH);
    const float coefficient = f.coefficient;
    const float damping = f.damping;
    const float notch = f.notch;
    // Without a non-zero notch, the check that reset leaves it alone would prove nothing. Notch is
    // recomputed from low and high at each step and never fed back, so an old value cannot affect
    // later output.
    ASSERT_NE(notch, 0.0f);
    f.reset();
    EXPECT_EQ(f.low, 0.0f);
    EXPECT_EQ(f.high, 0.0f);
    EXPECT_EQ(f.band, 0.0f);
    EXPECT_EQ(f.notch, notch);
    EXPECT_EQ(f.coefficient, coefficient);
    EXPECT_EQ(f.damping, damping);
}

// Three steps from a reset filter at 1,000 Hz, resonance 100/256; the figures
// come from an independent model of the filter.
TEST(StateVariableFilter, StepFigures) {
    StateVariableFilter f;
    f.tune(1000.0f, static_cast<float>(100 * 0.00390625));
    struct Step {
        float x, low, high, band, notch;
    };
    // Resonance 100/256 gives damping 0.609375. In the first step low is just the guard, high is
    // 1.0 * 0.609375, and band is high times the coefficient 0.0356, about 0.0217; low first picks
    // that band up in the second step.
    const Step steps[] = {
        {1.0f, 1.0000000195414814e-24f, 0.609375f, 0.021700719371438026f, 0.609375f},
        {0.5f, 0.0007727937772870064f, 0.2906908392906189f, 0.03205263614654541f, 0.2914636433124542f},
        {-0.25f, 0.0019142341334372759f, -0.17379005253314972f, 0.02586372196674347f, -0.17187581956386566f},
    };
    for (const Step& s : steps) {
        const float y = f.process(s.x, FILTER_LOW_PASS);
        EXPECT_EQ(bits(y), bits(s.low));
        EXPECT_EQ(bits(f.low), bits(s.low));
        EXPECT_EQ(bits(f.high), bits(s.high));
        EXPECT_EQ(bits(f.band), bits(s.band));
        EXPECT_EQ(bits(f.notch), bits(s.notch));
    }
}

TEST(StateVariableFilter, OutputNumbersSelectTheFields) {
    for (int output = 1; output <= 4; ++output) {
        StateVariableFilter f;
        StateVariableFilter g;
        f.tune(5000.0f, 0.3f);
        g.tune(5000.0f, 0.3f);
        for (float x : {0.2f, -0.7f, 0.9f}) {
            const float y = f.process(x, output);
            // The second filter always runs as low-pass, so agreement also shows that the chosen
            // output does not influence the state. The leading 0.0 in the array lets the output
            // number serve as the index.
            g.process(x, FILTER_LOW_PASS);
            const float field[] = {0.0f, g.low, g.high, g.band, g.notch};
            EXPECT_EQ(bits(y), bits(field[output])) << output;
        }
    }
}

// The recursion in the Part's order, double precision, with the unrounded new
// low and high entering the next steps.
TEST(StateVariableFilter, RecursionUsesUnroundedIntermediates) {
    StateVariableFilter f;
    f.tune(7777.0f, 0.8f);
    double low = 0, band = 0;
    for (int k = 0; k < 200; ++k) {
        const float x = static_cast<float>(std::sin(k * 0.37) * 0.8);
        const double fc = f.coefficient, q = f.damping;
        const double new_low = band * fc + low + GUARD;
        // The new high uses the new low but still the old band, which is updated last; another
        // order would give a different filter.
        const double new_high = (x + GUARD) * q - new_low - q * band + GUARD;
        const float low_f = static_cast<float>(new_low);
        const float high_f = static_cast<float>(new_high);
        const float band_f = static_cast<float>(new_high * fc + band + GUARD);
        // Unlike the band, the notch is summed from the low and high already rounded to float.
        const float notch_f = static_cast<float>(static_cast<double>(low_f) + high_f + GUARD);
        const float y = f.process(x, FILTER_HIGH_PASS);
        ASSERT_EQ(bits(y), bits(high_f)) << k;
        ASSERT_EQ(bits(f.low), bits(low_f)) << k;
        ASSERT_EQ(bits(f.band), bits(band_f)) << k;
        ASSERT_EQ(bits(f.notch), bits(notch_f)) << k;
        // Rounding happens between samples: the next step starts from the stored float values, so
        // carrying the doubles over would drift away from the filter's bits.
        low = low_f;
        band = band_f;
    }
}

}  // namespace
}  // namespace zef
