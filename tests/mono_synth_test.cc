// MonoSynth: note events, the hand-over to the fading voice, the
// fades, the filter sweep and its cutoff limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "instruments/mono_synth.h"
#include "song/device_factory.h"
#include "format/module_format.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

using testing::bits;
using testing::Buffer;
using testing::Pattern;
using testing::SongContext;
using V = MonoVoice;

// Drives a MonoSynth with short patterns and compares its output with a replay written out in the
// test, often bit for bit. Tick applies the next row and leaves a note event pending; render
// consumes that event and fills the buffer. The synth works with two voices: a new note or a
// release copies the playing voice into the fading voice, which fades out while the playing voice
// restarts or falls silent. Rounding is part of the expectation, so the casts and the order of
// additions in the expected values must stay as they are.
constexpr int NOTE = MonoSynth::NOTE_COLUMN;
// Turns a frequency into a phase increment per frame. It is a double so that the product is
// rounded to float once, at the cast: 440 * C88200 gives about 0.0049887.
constexpr double C88200 = 1.1337868272676133e-05;

struct Mono {
    explicit Mono(const Pattern& pattern, SongContext& song)
        : data(pattern.column_major()), synth(pattern.row_count(), data.data(), song.context) {}
    // Ticks once and renders `frames` into `buf`.
    int row(Buffer& buf, int frames) {
        // The tick must come first: it puts the row's note into the pending event, which the
        // render below then acts on, so a note sounds in the same call that reads its row.
        synth.tick();
        return synth.render(buf.data(), frames, 1.0f);
    }
    // Declared before synth because members are constructed in declaration order and the synth's
    // constructor is given data.data().
    std::vector<uint8_t> data;
    MonoSynth synth;
};

// A row-major pattern of `rows` rows with every parameter unchanged and no note.
Pattern rows_of(int rows) {
    // 255 means no change in a parameter column but release in the note column, so the note column
    // has to be reset to 0 row by row.
    Pattern p(rows, 11, 255);
    for (int k = 0; k < rows; ++k) p.set(k, NOTE, 0);
    return p;
}

// The unfiltered oscillator mix of a voice at given phases and gains.
float mix(const MonoVoice& v, double phase1, double phase2, int wave1, int wave2) {
    // Phases arrive in double and are narrowed to float just for the table lookup, so a caller can
    // accumulate them in double as the voice does.
    const WaveTable& w = shared_dsp_tables().wave;
    const float o1 = static_cast<float>(wave_sample(w, static_cast<float>(phase1), wave1) * v.osc1_gain);
    // The first oscillator is already rounded to float while the second joins the sum in double;
    // swapping them can change the last bit. The factor 0.5 keeps two oscillators at gain g within
    // g.
    return static_cast<float>((wave_sample(w, static_cast<float>(phase2), wave2) * v.osc2_gain + o1) * 0.5 * 1.0);
}

TEST(MonoSynth, FactoryBuildsItForType3) {
    SongContext song;
    Pattern p = rows_of(1);
    auto data = p.column_major();
    auto device = create_device(CHANNEL_MONO_SYNTH, 1, data.data(), 0, song.context);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<MonoSynth*>(device.get()), nullptr);
}

TEST(MonoSynth, ConstructionValues) {
    SongContext song;
    Mono m(rows_of(1), song);
    const MonoVoice& v = m.synth.playing_voice();
    EXPECT_EQ(m.synth.pending_note(), 255);
    EXPECT_EQ(v.params[V::WAVE1], WAVE_SAW);
    for (int j = 1; j < V::PARAM_COUNT; ++j) EXPECT_EQ(v.params[j], 0) << j;
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(v.filter.spare_output, 0.0f);  // cleared in full, unlike a bare filter
    EXPECT_EQ(v.filter.coefficient, 0.0f);
    EXPECT_EQ(m.synth.fading_voice().filter.spare_output, 0.0f);
    EXPECT_EQ(m.synth.fading_voice().active, 0);
    PitchTable pitch;
    build_pitch_table(pitch);
    // Compares the whole table byte for byte, which works because both tables are filled by the
    // same deterministic build.
    EXPECT_EQ(std::memcmp(&pitch, &m.synth.pitch_table(), sizeof pitch), 0);
}

// A new synth starts with 255 pending, and the 0 in row 0 leaves it there. The first render
// therefore carries out a release although no note has sounded, and reports non-zero for a silent
// buffer.
TEST(MonoSynth, FirstRenderRunsTheReleaseOnTheSilentVoice) {
    SongContext song;
    Mono m(rows_of(1), song);
    Buffer buf(50);
    EXPECT_NE(m.row(buf, 50), 0);
    // Comparing bits with 0 demands positive zero; a negative zero would pass an ordinary float
    // comparison.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(bits(buf.left(i)), 0u);
    EXPECT_EQ(m.synth.pending_note(), 0);
    EXPECT_EQ(m.synth.fading_voice().fade_out_count, 600u);  // set, but the copy is not active
    EXPECT_EQ(m.synth.fading_voice().active, 0);
}

// The four ticks run with no render in between, since a render would consume the event and set
// pending_note to 0.
TEST(MonoSynth, NoteColumnTreatsZeroAsNoChangeAnd255AsRelease) {
    SongContext song;
    Pattern p = rows_of(4);
    p.set(0, NOTE, 0x40);
    p.set(1, NOTE, 0);
    p.set(2, NOTE, 255);
    p.set(3, {{NOTE, 0}, {V::VOLUME1, 255}});
    Mono m(p, song);
    m.synth.tick();
    EXPECT_EQ(m.synth.pending_note(), 0x40);
    m.synth.tick();
    EXPECT_EQ(m.synth.pending_note(), 0x40);  // unrendered: the event still waits
    m.synth.tick();
    EXPECT_EQ(m.synth.pending_note(), 255);   // a later byte replaces it
    m.synth.tick();
    EXPECT_EQ(m.synth.pending_note(), 255);
    EXPECT_EQ(m.synth.playing_voice().params[V::VOLUME1], 0);  // 255 leaves a parameter as it was
}

TEST(MonoSynth, NoteStartSetsIncrementsAndFadesIn) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::VOLUME2, 100}, {V::WAVE2, WAVE_TRIANGLE}, {V::DETUNE, 200}, {NOTE, 0x4A}});
    Mono m(p, song);
    Buffer buf(100);
    m.row(buf, 100);
    const MonoVoice& v = m.synth.playing_voice();
    // Written as a literal rather than read from the pitch table, so this test also pins the table
    // entry for note 0x4A.
    const float f = 440.00006103515625f;
    EXPECT_EQ(v.increment1, static_cast<float>(f * C88200));
    // Detune counts in 1/128 semitone around 128: 200 gives 72/128 = 0.5625 semitone, a factor of
    // about 1.033.
    const double r = std::pow(1.0594630943592953, (200 - 128) * 0.0078125);
    // The detuned frequency is rounded to float before it is scaled, and the result is rounded
    // again. Folding both into one double product could miss the exact match.
    EXPECT_EQ(v.increment2, static_cast<float>(static_cast<float>(f * r) * C88200));
    // 254 is the loudest volume a pattern can set, because 255 means no change; it gives a gain of
    // about 0.996.
    EXPECT_EQ(v.osc1_gain, static_cast<float>(254 * 0.003921568859368563));
    EXPECT_EQ(v.osc2_gain, static_cast<float>(100 * 0.003921568859368563));
    // The count stops at the fade length of 60 although 100 frames were rendered.
    EXPECT_EQ(v.fade_in_count, 60u);
    EXPECT_EQ(v.active, 1);
    // Frame k of the first 60 is faded in by k/60: the first frame is silent.
    double phase1 = 0, phase2 = 0;
    for (int k = 0; k < 100; ++k) {
        float x = mix(v, phase1, phase2, WAVE_SAW, WAVE_TRIANGLE);
        if (k < 60) x = static_cast<float>(k * 0.01666666753590107 * x);
        // Adding to 0.0f mirrors mixing into an empty buffer and matters for the bits: a faded
        // sample of negative zero becomes positive zero.
        EXPECT_EQ(bits(buf.left(k)), bits(0.0f + x)) << k;
        EXPECT_EQ(bits(buf.right(k)), bits(0.0f + x)) << k;
        phase1 += v.increment1;
        phase2 += v.increment2;
    }
    EXPECT_EQ(buf.left(0), 0.0f);
    // The replay adds increments without wrapping, so the voice's phase must be the plain running
    // sum.
    EXPECT_EQ(v.phase1, phase1);  // phases in double precision
    EXPECT_EQ(v.phase2, phase2);
}

TEST(MonoSynth, DetuneCentreGivesEqualIncrements) {
    SongContext song;
    Pattern p = rows_of(2);
    // 128 makes the detune exponent 0 and the factor 1. The 0 in the next row gives (0 - 128) /
    // 128 = -1, a full semitone down.
    p.set(0, {{V::DETUNE, 128}, {NOTE, 0x33}});
    p.set(1, {{V::DETUNE, 0}, {NOTE, 0x33}});
    Mono m(p, song);
    Buffer buf(4);
    m.row(buf, 4);
    EXPECT_EQ(m.synth.playing_voice().increment1, m.synth.playing_voice().increment2);
    m.row(buf, 4);
    const float f = m.synth.pitch_table().frequency[0x33];
    EXPECT_EQ(m.synth.playing_voice().increment2,
              static_cast<float>(static_cast<float>(f * std::pow(1.0594630943592953, -1.0)) * C88200));
}

TEST(MonoSynth, NoteStartHandsTheSoundingVoiceToTheFadingVoice) {
    SongContext song;
    Pattern p = rows_of(3);
    p.set(0, {{V::VOLUME1, 200}, {NOTE, 0x40}});
    p.set(1, {{V::VOLUME1, 50}, {V::WAVE1, WAVE_SQUARE}, {NOTE, 0x45}});
    Mono m(p, song);
    Buffer first(1000);
    m.row(first, 1000);
    // A copy, not a reference: the next render restarts the playing voice, and the replay needs
    // the phases, gains and increments from before that.
    const MonoVoice before = m.synth.playing_voice();
    Buffer buf(1000);
    m.row(buf, 1000);
    const MonoVoice& fading = m.synth.fading_voice();
    const MonoVoice& playing = m.synth.playing_voice();
    // The copy keeps the derived values of the previous render and the bytes of this row.
    EXPECT_EQ(fading.osc1_gain, before.osc1_gain);
    EXPECT_EQ(fading.params[V::VOLUME1], 50);
    EXPECT_EQ(fading.params[V::WAVE1], WAVE_SQUARE);
    EXPECT_EQ(fading.fade_out_count, 0u);
    EXPECT_EQ(playing.osc1_gain, static_cast<float>(50 * 0.003921568859368563));
    EXPECT_EQ(playing.fade_out_count, 0u);

    // Replay: fading voice for 600 frames from its copied state, the new note fading in.
    double f1 = before.phase1, f2 = before.phase2, p1 = 0, p2 = 0;
    for (int k = 0; k < 1000; ++k) {
        float out = 0.0f;
        if (k < 600) {
            // Mixes old gains and increments with the new square waveform. The row's bytes reach
            // the voice at the tick, before the copy is made, while gains are derived later for
            // the new note.
            float x = mix(before, f1, f2, WAVE_SQUARE, 0);
            // Runs from 600/600 at frame 0 through one half at frame 300 to 1/600 at frame 599.
            x = static_cast<float>((600 - k) * 0.0016666667070239782 * x);
            // The fading voice is added before the playing one; float addition depends on order,
            // so the replay has to follow it.
            out = static_cast<float>(out + static_cast<double>(x));
            f1 += before.increment1;
            f2 += before.increment2;
        }
        float y = mix(playing, p1, p2, WAVE_SQUARE, 0);
        if (k < 60) y = static_cast<float>(k * 0.01666666753590107 * y);
        out = out + y;
        ASSERT_EQ(bits(buf.left(k)), bits(out)) << k;
        p1 += playing.increment1;
        p2 += playing.increment2;
    }
    EXPECT_EQ(fading.phase1, f1);  // stopped once its count reached 0
}

TEST(MonoSynth, ReleaseFadesOutOver600FramesThenSilence) {
    SongContext song;
    Pattern p = rows_of(3);
    p.set(0, {{V::VOLUME1, 254}, {NOTE, 0x50}});
    p.set(1, NOTE, 255);
    Mono m(p, song);
    Buffer buf(700);
    m.row(buf, 700);
    const MonoVoice before = m.synth.playing_voice();
    EXPECT_NE(m.row(buf, 700), 0);
    // The playing voice goes inactive at once; the 600 frames of fade are produced by the copy in
    // the fading voice.
    EXPECT_EQ(m.synth.playing_voice().active, 0);
    double f1 = before.phase1, f2 = before.phase2;
    for (int k = 0; k < 700; ++k) {
        float expected = 0.0f;
        if (k < 600) {
            const float x = mix(before, f1, f2, WAVE_SAW, 0);
            expected = 0.0f + static_cast<float>((600 - k) * 0.0016666667070239782 * x);
            f1 += before.increment1;
            f2 += before.increment2;
        }
        ASSERT_EQ(bits(buf.left(k)), bits(expected)) << k;
    }
    Buffer after(100);
    // The return value stays non-zero even after the fade has ended and the buffer holds nothing
    // but zeros.
    EXPECT_NE(m.row(after, 100), 0);
    for (int k = 0; k < 100; ++k) EXPECT_EQ(bits(after.left(k)), 0u);
}

// There is one fading voice, so each new event overwrites it. The release made the playing voice
// inactive, and copying that over the fade drops the 300 frames still to come.
TEST(MonoSynth, NoteShortlyAfterAReleaseCutsTheReleasedFade) {
    SongContext song;
    Pattern p = rows_of(3);
    p.set(0, {{V::VOLUME1, 254}, {NOTE, 0x50}});
    p.set(1, NOTE, 255);
    p.set(2, NOTE, 0x52);
    Mono m(p, song);
    Buffer buf(300);
    m.row(buf, 300);
    m.row(buf, 300);  // 300 of the 600 fade frames
    EXPECT_EQ(m.synth.fading_voice().fade_out_count, 300u);
    m.row(buf, 300);
    // The copy taken is the silent playing voice: no fade is rendered.
    EXPECT_EQ(m.synth.fading_voice().active, 0);
    const MonoVoice& v = m.synth.playing_voice();
    double p1 = 0, p2 = 0;
    for (int k = 0; k < 300; ++k) {
        float y = mix(v, p1, p2, WAVE_SAW, 0);
        if (k < 60) y = static_cast<float>(k * 0.01666666753590107 * y);
        ASSERT_EQ(bits(buf.left(k)), bits(0.0f + y)) << k;
        p1 += v.increment1;
        p2 += v.increment2;
    }
}

TEST(MonoSynth, SameNoteRestartsFromPhaseZero) {
    SongContext song;
    Pattern p = rows_of(2);
    p.set(0, {{V::VOLUME1, 254}, {NOTE, 0x50}});
    p.set(1, NOTE, 0x50);
    Mono m(p, song);
    Buffer buf(100);
    m.row(buf, 100);
    m.row(buf, 10);
    // Ten additions of a float in double lose no bits, so the product equals the accumulated phase
    // exactly.
    EXPECT_EQ(m.synth.playing_voice().phase1, 10 * static_cast<double>(m.synth.playing_voice().increment1));
    EXPECT_EQ(m.synth.playing_voice().fade_in_count, 10u);
    // Repeating a note is a full hand-over: the old voice has used 10 of its 600 fade frames.
    EXPECT_EQ(m.synth.fading_voice().fade_out_count, 590u);
}

TEST(MonoSynth, EventWaitsInUnrenderedRows) {
    SongContext song;
    Pattern p = rows_of(3);
    p.set(0, {{V::VOLUME1, 254}, {NOTE, 0x40}});
    p.set(1, NOTE, 0x44);
    Mono m(p, song);
    m.synth.tick();
    // One event is held, not a queue, so the latest note wins and 0x40 is not heard. The third
    // tick reads a 0 and leaves 0x44 waiting.
    m.synth.tick();  // replaces the pending 0x40 before any render
    Buffer buf(10);
    m.synth.tick();
    m.synth.render(buf.data(), 10, 1.0f);
    EXPECT_EQ(m.synth.playing_voice().increment1,
              static_cast<float>(m.synth.pitch_table().frequency[0x44] * C88200));
}

TEST(MonoSynth, FilterModeZeroNeverTunes) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::CUTOFF, 100}, {V::SWEEP_DEPTH, 50}, {NOTE, 0x40}});
    Mono m(p, song);
    Buffer buf(200);
    m.row(buf, 200);
    // With cutoff and sweep depth set, a tuned filter would have moved away from the 0 it was
    // constructed with.
    EXPECT_EQ(m.synth.playing_voice().filter.coefficient, 0.0f);
    EXPECT_EQ(m.synth.playing_voice().filter.low, 0.0f);
}

TEST(MonoSynth, CutoffAbove22050IsLimited) {
    SongContext song;
    Pattern p = rows_of(1);
    // The cutoff byte alone gives 254 * 86.47, about 21963.5, which is under the limit. The sweep,
    // with a range of 100 * 100 = 10000, has to lift it past 22050.
    p.set(0, {{V::VOLUME1, 254}, {V::FILTER_MODE, 1}, {V::CUTOFF, 254}, {V::SWEEP_DEPTH, 100}, {V::SWEEP_TIME, 254},
              {V::RESONANCE, 64}, {NOTE, 0x40}});
    Mono m(p, song);
    // One frame is enough, as the sweep is at its start there and the filter still holds that
    // frame's tuning.
    Buffer buf(1);
    m.row(buf, 1);
    StateVariableFilter expected;
    expected.tune(22050.0f, static_cast<float>(64 * 0.00390625));
    EXPECT_EQ(m.synth.playing_voice().filter.coefficient, expected.coefficient);
    EXPECT_EQ(m.synth.playing_voice().filter.coefficient, 0.70710683f);
    EXPECT_EQ(m.synth.playing_voice().filter.damping, 0.75f);
}

TEST(MonoSynth, SweepFollowsTheRootCurveAndEnds) {
    SongContext song;
    Pattern p = rows_of(2);
    p.set(0, {{V::VOLUME1, 254}, {V::FILTER_MODE, 2}, {V::CUTOFF, 20}, {V::SWEEP_DEPTH, 30}, {V::SWEEP_TIME, 1},
              {NOTE, 0x40}});
    Mono m(p, song);
    const CurveTable& curve = shared_dsp_tables().curve;
    const float base = static_cast<float>(20 * 86.47058868408203);
    const float range = static_cast<float>(30 * 100.0);
    // Sweep time 1 gives a step of about 0.0058, so the position passes 1 at frame 173 and the
    // loop sees both the curve and the plain base cutoff.
    const float step = static_cast<float>((256.0 / 1) * 2.2675736545352265e-05);
    Buffer buf(1);
    float position = 0;
    for (int k = 0; k < 200; ++k) {
        // Rendering one frame per call makes the coefficient of each frame visible. The pattern
        // has two rows, so the later ticks must leave the parameters and the note alone.
        m.row(buf, 1);
        const double s = position <= 1.0f ? curve_sample(curve, position, 65535) * range : 0.0;
        StateVariableFilter expected;
        expected.tune(static_cast<float>(base + s), 0.0f);
        ASSERT_EQ(m.synth.playing_voice().filter.coefficient, expected.coefficient) << k;
        position += step;
    }
    // Guards the test itself: without passing 1, the loop would not have checked the end of the
    // sweep.
    EXPECT_GT(position, 1.0f);
}

// Mode 5 puts out the filter's spare output, which this device holds at 0, so even a sounding note
// is silent.
TEST(MonoSynth, SpareOutputIsZeroInThisDevice) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::FILTER_MODE, 5}, {NOTE, 0x40}});
    Mono m(p, song);
    Buffer buf(200);
    m.row(buf, 200);
    for (int k = 0; k < 200; ++k) EXPECT_EQ(buf.left(k), 0.0f);
}

TEST(MonoSynth, FilterModesAboveFiveTuneButPassThrough) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::FILTER_MODE, 9}, {V::CUTOFF, 40}, {NOTE, 0x40}});
    Pattern q = rows_of(1);
    q.set(0, {{V::VOLUME1, 254}, {V::FILTER_MODE, 0}, {V::CUTOFF, 40}, {NOTE, 0x40}});
    Mono m(p, song);
    Mono plain(q, song);
    Buffer a(300), b(300);
    m.row(a, 300);
    plain.row(b, 300);
    for (int k = 0; k < 300; ++k) EXPECT_EQ(bits(a.left(k)), bits(b.left(k))) << k;
    EXPECT_NE(m.synth.playing_voice().filter.coefficient, 0.0f);
    // The low state still at 0 shows that the filter was tuned but did not process the samples.
    EXPECT_EQ(m.synth.playing_voice().filter.low, 0.0f);
}

TEST(MonoSynth, WaveformsAboveFiveAreSilent) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::VOLUME2, 254}, {V::WAVE1, 6}, {V::WAVE2, 200}, {NOTE, 0x40}});
    Mono m(p, song);
    Buffer buf(100);
    m.row(buf, 100);
    // A tiny bound instead of exact zero, so the test does not demand a sample of precisely 0.
    for (int k = 0; k < 100; ++k) EXPECT_LT(std::fabs(buf.left(k)), 1e-20f);
}

TEST(MonoSynth, TwoFullScaleOscillatorsStayWithinLevel) {
    SongContext song;
    Pattern p = rows_of(1);
    p.set(0, {{V::VOLUME1, 254}, {V::VOLUME2, 254}, {V::WAVE1, WAVE_SQUARE}, {V::WAVE2, WAVE_SQUARE}, {NOTE, 0x40}});
    Mono m(p, song);
    Buffer buf(2000);
    m.row(buf, 2000);
    float peak = 0;
    for (int k = 0; k < 2000; ++k) peak = std::max(peak, std::fabs(buf.left(k)));
    // Both squares at gain 254/255 average to that same gain when their signs agree, so the peak
    // must reach about 0.996 and go no higher.
    EXPECT_EQ(peak, static_cast<float>(static_cast<float>(254 * 0.003921568859368563)));
}

}  // namespace
}  // namespace zef
