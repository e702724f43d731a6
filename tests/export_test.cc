// The export pieces on their own: WAV headers at any rate, rounding and
// dither of float samples, rate conversion, loudness and the gain rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "export/audio_encoder.h"
#include "export/loudness.h"
#include "export/resampler.h"
#include "render/wav_format.h"
#include "tests/test_files.h"

namespace zef {
namespace {

using test::TempDir;

// The file an encoder writes for `samples`, through an OutputFile.
std::vector<uint8_t> encode(const TempDir& dir, const EncoderSettings& settings, const std::vector<float>& samples) {
    // Calls in the same directory share this name, so the bytes are read back before returning,
    // ahead of the next call's output.
    const std::string path = dir.file("out");
    OutputFile out;
    AudioEncoder encoder;
    // Samples are interleaved stereo, so a frame is two floats.
    const size_t frames = samples.size() / 2;
    EXPECT_TRUE(out.open(path));
    EXPECT_TRUE(encoder.open(out, settings, frames)) << encoder.error();
    EXPECT_TRUE(encoder.write_float(samples.data(), frames)) << encoder.error();
    // The encoder writes through `out`, so it has to finish before the commit; only then is the
    // file read by its path.
    EXPECT_TRUE(encoder.finish()) << encoder.error();
    EXPECT_TRUE(out.commit());
    return test::read_bytes(path);
}

// `i` counts samples, not frames. The three little-endian bytes are moved up so that bit 23
// becomes the sign bit, and the shift back down copies it: FA FF FF gives 0x00FFFFFA, then
// 0xFFFFFA00, then -6.
int32_t s24_at(const std::vector<uint8_t>& bytes, size_t i) {
    const uint32_t v = bytes[3 * i] | bytes[3 * i + 1] << 8 | static_cast<uint32_t>(bytes[3 * i + 2]) << 16;
    return static_cast<int32_t>(v << 8) >> 8;
}

TEST(ExportEncoder, WavHeadersKeepThePlainLayoutsAtEveryRate) {
    TempDir dir;
    const std::vector<float> two_frames = {0.0f, 0.0f, 0.0f, 0.0f};
    // 8 is the data size of two stereo 16-bit frames, 2 * 2 * 2 bytes, while float_header is given
    // the 2 itself.
    const auto s16 = pcm16_header(8);
    const auto f32 = float_header(2);
    const auto plain = encode(dir, {Container::WAV, SampleEncoding::S16, 44100}, two_frames);
    const auto plain_float = encode(dir, {Container::WAV, SampleEncoding::F32, 44100}, two_frames);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + PCM16_HEADER_SIZE),
              std::vector<uint8_t>(s16.begin(), s16.end()));
    EXPECT_EQ(std::vector<uint8_t>(plain_float.begin(), plain_float.begin() + FLOAT_HEADER_SIZE),
              std::vector<uint8_t>(f32.begin(), f32.end()));

    // `header` is the offset at which the samples start: 44 for the integer encodings, 58 for
    // float.
    struct Case {
        SampleEncoding encoding;
        int rate;
        uint32_t header, frame_bytes, bits;
    };
    for (const Case c : {Case{SampleEncoding::S24, 48000, 44, 6, 24}, Case{SampleEncoding::S16, 96000, 44, 4, 16},
                         Case{SampleEncoding::F32, 88200, 58, 8, 32}}) {
        SCOPED_TRACE(encoding_name(c.encoding));
        const auto wav = encode(dir, {Container::WAV, c.encoding, c.rate}, two_frames);
        ASSERT_EQ(wav.size(), c.header + 2 * c.frame_bytes);
        // The RIFF size leaves out its own field and the tag before it. The 24-bit file is 44 + 2
        // * 6 = 56 bytes long, so it holds 48.
        EXPECT_EQ(test::u32_at(wav, 4), wav.size() - 8);
        EXPECT_EQ(test::u32_at(wav, 24), static_cast<uint32_t>(c.rate));
        // Bytes per second: 48000 * 6 = 288000 for the 24-bit case.
        EXPECT_EQ(test::u32_at(wav, 28), c.rate * c.frame_bytes);
        EXPECT_EQ(wav[32] | wav[33] << 8, static_cast<int>(c.frame_bytes));
        EXPECT_EQ(wav[34] | wav[35] << 8, static_cast<int>(c.bits));
        // The data length is the last field before the samples in both layouts, so it is found
        // from the header's end: offset 40 or 54.
        EXPECT_EQ(test::u32_at(wav, c.header - 4), 2 * c.frame_bytes);
    }
}

TEST(ExportEncoder, FloatSamplesRoundToNearestAndSaturate) {
    TempDir dir;
    const float lsb24 = 1.0f / 8388608.0f;
    struct Case {
        float sample;
        int32_t s16, s24;
    };
    // The same float lands differently at each depth. 1.5 / 32768 is a tie at 16 bits and goes to
    // the even 2, but is exactly 1.5 * 256 = 384 at 24 bits; -0.49 / 32768 is -125.44 steps there
    // and gives -125. NaN becomes silence.
    const Case cases[] = {
        {0.5f, 16384, 4194304},
        {1.0f, 32767, 8388607},  // full scale saturates to the largest positive sample
        {-1.0f, -32768, -8388608},
        {-2.0f, -32768, -8388608},
        {1.5f * lsb24, 0, 2},  // ties go to even
        {2.5f * lsb24, 0, 2},
        {-5.5f * lsb24, 0, -6},
        {1.5f / 32768.0f, 2, 384},
        {-0.49f / 32768.0f, 0, -125},
        {std::nanf(""), 0, 0},
        {INFINITY, 32767, 8388607},
    };
    std::vector<float> samples;
    // Each case fills one frame, the value on the left and its negation on the right, so case `i`
    // starts at sample 2 * i.
    for (const Case& c : cases) samples.insert(samples.end(), {c.sample, -c.sample});
    const auto s16 = encode(dir, {Container::RAW, SampleEncoding::S16, 44100}, samples);
    const auto s24 = encode(dir, {Container::RAW, SampleEncoding::S24, 44100}, samples);
    ASSERT_EQ(s16.size(), 2 * samples.size());
    ASSERT_EQ(s24.size(), 3 * samples.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sample);
        // Four bytes make a 16-bit stereo frame. The cast restores the sign: 0x8000 reads as
        // -32768.
        EXPECT_EQ(static_cast<int16_t>(s16[4 * i] | s16[4 * i + 1] << 8), cases[i].s16);
        EXPECT_EQ(s24_at(s24, 2 * i), cases[i].s24);
        // The self-comparison is false for NaN. Full scale is left out because the integer range
        // isn't symmetric: -1.0 gives -8388608 but 1.0 gives 8388607.
        if (cases[i].sample == cases[i].sample && std::fabs(cases[i].sample) < 1.0f) {
            EXPECT_EQ(s24_at(s24, 2 * i + 1), -cases[i].s24);  // rounding is symmetric
        }
    }
}

TEST(ExportEncoder, DitherIsTriangularOverOneStepEachSide) {
    TempDir dir;
    // 0.3 of a 16-bit step: plain rounding gives 0 throughout; TPDF dither
    // gives -1, 0 and 1 with a mean of 0.3, and nothing further out.
    std::vector<float> samples(2 * 100000, 0.3f / 32768.0f);
    EncoderSettings settings{Container::RAW, SampleEncoding::S16, 44100};
    const auto plain = encode(dir, settings, samples);
    settings.dither = true;
    const auto dithered = encode(dir, settings, samples);
    ASSERT_EQ(dithered.size(), plain.size());
    double sum = 0.0;
    int counts[3] = {0, 0, 0};
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(plain[2 * i] | plain[2 * i + 1], 0);
        const int16_t v = static_cast<int16_t>(dithered[2 * i] | dithered[2 * i + 1] << 8);
        // Fatal rather than recorded, because `v` + 1 indexes the three counters on the lines
        // below and a wider value would write outside them.
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 1);
        ++counts[v + 1];
        sum += v;
    }
    // The shares of -1 and 1, 0.02 and 0.32, give a standard deviation of 0.5, so the mean of
    // 200000 independent samples strays by about 0.001. The tolerance is some nine times that.
    EXPECT_NEAR(sum / static_cast<double>(samples.size()), 0.3, 0.01);
    // 0.3 plus a triangle over (-1, 1) rounds to -1 below -0.5 (a share of
    // 0.2^2 / 2) and to 1 from 0.5 on (0.8^2 / 2).
    const double n = static_cast<double>(samples.size());
    EXPECT_NEAR(counts[0] / n, 0.02, 0.003);
    EXPECT_NEAR(counts[2] / n, 0.32, 0.01);
}

TEST(ExportEncoder, FramesAtRate) {
    struct Case {
        uint64_t frames;
        int from, to;
        uint64_t expected;
    };
    // 5250 * 48000 / 44100 is 5714.29 and gives 5714. The case of 2^40 frames needs 64-bit
    // arithmetic: its product with 384000 is about 4.2e17, more than a double holds exactly, and
    // the result doesn't fit in 32 bits.
    for (const Case c : {Case{44100, 44100, 48000, 48000}, Case{1, 44100, 48000, 1}, Case{0, 44100, 96000, 0},
                         Case{5250, 44100, 48000, 5714}, Case{9240000, 44100, 8000, 1676190},
                         Case{uint64_t{1} << 40, 44100, 384000, 9573978799682}}) {
        EXPECT_EQ(frames_at_rate(c.frames, c.from, c.to), c.expected) << c.frames << " " << c.to;
    }
}

// Collects what a resampler gives.
struct Collect : FrameSink {
    std::vector<float> samples;
    // `count` is in frames, hence 2 * `count` floats. They are appended, so the output of
    // successive calls joins into one signal.
    bool take(const float* s, size_t count) override {
        samples.insert(samples.end(), s, s + 2 * count);
        return true;
    }
};

TEST(ExportResampler, ASineKeepsItsPhaseAndTheLengthIsExact) {
    if (!resampler_available()) GTEST_SKIP() << "built without libsoxr";
    // 1 kHz at half scale, fed in blocks of odd sizes; the output must be
    // the same sine at the new rate, not delayed, with exactly the rounded
    // length.
    const uint64_t frames = 44100 + 17;
    std::vector<float> in(2 * frames);
    for (uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        in[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
        // The right channel is the left negated, so swapped or mixed channels would show.
        in[2 * i + 1] = -in[2 * i];
    }
    for (const int rate : {48000, 96000, 22050}) {
        SCOPED_TRACE(rate);
        Resampler resampler;
        Collect out;
        ASSERT_TRUE(resampler.open(44100, rate, frames, 5000)) << resampler.error();
        // No block is larger than the 5000 frames given to open. The sizes repeat in turn, and the
        // last block is cut to what remains.
        const size_t blocks[] = {1, 4999, 37, 5000, 1234};
        size_t at = 0;
        for (size_t k = 0; at < frames; ++k) {
            const size_t count = std::min<size_t>(blocks[k % std::size(blocks)], frames - at);
            ASSERT_TRUE(resampler.process(in.data() + 2 * at, count, out));
            at += count;
        }
        // Gives out the frames still held back for the filter; the length check below counts them
        // too.
        ASSERT_TRUE(resampler.finish(out));
        // 44117 frames come to 48018.503 at 48000 Hz, not a whole number, so the length rests on
        // the rounding in frames_at_rate.
        const uint64_t expected = frames_at_rate(frames, 44100, rate);
        ASSERT_EQ(out.samples.size(), 2 * expected);
        double worst = 0.0;
        // Leaves out 2000 frames at each end, where the sine starts and stops abruptly. Adding to
        // `i` instead of subtracting from `expected` keeps the unsigned arithmetic from wrapping.
        for (uint64_t i = 2000; i + 2000 < expected; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t);
            worst = std::max(worst, std::fabs(out.samples[2 * i] - want));
            worst = std::max(worst, std::fabs(out.samples[2 * i + 1] + want));
        }
        // A delay of a single frame at 48000 Hz would show as an error of up to 0.5 * 2 * pi *
        // 1000 / 48000 = 0.065, far above this limit.
        EXPECT_LT(worst, 1e-5);
    }
}

// Faded in and out over 20 ms: a sine switched on or off at once
// overshoots its amplitude between samples, as any band-limited step does.
LoudnessFigures measure_sine(int rate, double frequency, double amplitude, double phase, double seconds) {
    LoudnessMeter meter;
    EXPECT_TRUE(meter.open(rate, 4096)) << meter.error();
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> block(2 * 4096);
    for (size_t start = 0; start < frames; start += 4096) {
        const size_t count = std::min<size_t>(4096, frames - start);
        for (size_t i = 0; i < count; ++i) {
            // Time is counted from the start of the tone, not of the block, so phase and fade run
            // on across block edges.
            const double t = static_cast<double>(start + i) / rate;
            // `edge` is the distance to the nearer end as a share of 20 ms, at most 1. The raised
            // cosine below turns it into a gain: 10 ms in, `edge` is 0.5 and so is the fade; from
            // 20 ms on both are 1.
            const double edge = std::min({t, seconds - t, 0.02}) / 0.02;
            const double fade = 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
            block[2 * i] = block[2 * i + 1] =
                static_cast<float>(fade * amplitude * std::sin(2 * std::numbers::pi * frequency * t + phase));
        }
        EXPECT_TRUE(meter.add(block.data(), count));
    }
    EXPECT_TRUE(meter.finish());
    return meter.figures();
}

TEST(ExportLoudness, SinesReadAsTheStandardSays) {
    if (!loudness_available()) GTEST_SKIP() << "built without libebur128";
    // A 1 kHz sine at -20 dBFS in both channels is -20 LUFS, with no
    // range; its peaks fall on samples.
    const LoudnessFigures tone = measure_sine(48000, 1000.0, 0.1, 0.0, 5.0);
    EXPECT_NEAR(tone.integrated, -20.0, 0.05);
    EXPECT_NEAR(tone.range, 0.0, 0.05);
    // At 48000 Hz a 1 kHz period is 48 samples, and the twelfth after its start falls exactly on
    // the peak.
    EXPECT_NEAR(decibels(tone.sample_peak), -20.0, 0.01);
    // Silence has no loudness.
    EXPECT_FALSE(std::isfinite(measure_sine(44100, 1000.0, 0.0, 0.0, 1.0).integrated));
    // Without true peak support the figure has to be NaN rather than a number that could be taken
    // for a measurement, and the checks that need it are left out.
    if (!true_peak_available()) {
        EXPECT_TRUE(std::isnan(tone.true_peak));
        return;
    }
    EXPECT_NEAR(decibels(tone.true_peak), -20.0, 0.05);
    // A quarter of the rate, 45 degrees off the samples: they read 3 dB
    // under the waveform's peak, which the true peak finds.
    const LoudnessFigures bright = measure_sine(44100, 11025.0, 0.5, std::numbers::pi / 4, 2.0);
    // Four samples per period, starting at 45 degrees, all have the size 0.5 * 0.7071 = 0.354, and
    // 20 * log10(0.7071) is -3.01 dB.
    EXPECT_NEAR(decibels(bright.sample_peak), decibels(0.5) - 3.01, 0.05);
    EXPECT_NEAR(decibels(bright.true_peak), decibels(0.5), 0.05);
}

TEST(ExportGain, NormalizeAndPeakRules) {
    // The third figure, 0.5, is the true peak and the fourth the lower sample peak, so a gain
    // worked out from the wrong one would miss its expected value.
    const LoudnessFigures song{-20.0, 6.0, 0.5, 0.45};  // true peak -6.02 dBTP
    const LoudnessFigures silence{-INFINITY, 0.0, 0.0, 0.0};
    struct Case {
        const char* name;
        LoudnessFigures measured;
        GainRequest request;
        double gain_db;     // NAN: an error
        bool note;
    };
    // A request holds a loudness target and a peak limit, and {} leaves one out. From -20 to -14
    // is +6 dB, which takes the peak to -0.02, still under full scale. +10 dB takes it to 3.98, so
    // a note is due though the gain stays. With a limit of -1 the gain may be at most -1 + 6.02 =
    // 5.02 dB: the 4 dB for -16 fits, the 10 dB for -10 is cut to 5.02.
    const Case cases[] = {
        {"louder to the target", song, {-14.0, {}}, 6.0, false},
        {"quieter to the target", song, {-26.0, {}}, -6.0, false},
        {"a target that clips says so", song, {-10.0, {}}, 10.0, true},
        {"peak alone, up or down", song, {{}, -1.0}, decibels(0.5) * -1.0 - 1.0, false},
        {"both: the loudness wins when lower", song, {-16.0, -1.0}, 4.0, false},
        {"both: the peak limits, with a note", song, {-10.0, -1.0}, -1.0 - decibels(0.5), true},
        {"normalising silence", silence, {-14.0, {}}, NAN, false},
        {"peak of silence", silence, {{}, -1.0}, NAN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GainChoice choice = choose_gain(c.measured, c.request);
        // NaN equals nothing, itself included, so the mark for an expected error needs isnan. The
        // gain of a refused request isn't looked at.
        if (std::isnan(c.gain_db)) {
            EXPECT_FALSE(choice.error.empty());
            continue;
        }
        EXPECT_TRUE(choice.error.empty()) << choice.error;
        // The chosen gain is a linear factor and is turned into decibels to compare: 6 dB is a
        // factor of about 1.995.
        EXPECT_NEAR(decibels(choice.gain), c.gain_db, 1e-9);
        EXPECT_EQ(!choice.note.empty(), c.note) << choice.note;
    }
}

}  // namespace
}  // namespace zef
