// DrumSynth: triggers, the three sections, the sweep held over 8
// frames, and the fixed order of draws from the song's noise cursor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instruments/drum_synth.h"
#include "song/device_factory.h"
#include "format/module_format.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

using testing::bits;
using testing::Buffer;
using testing::Pattern;
using testing::SongContext;
using D = DrumSynth;

// Rebuilds the output of a DrumSynth frame by frame and compares it with what the device renders.
// A test fills pattern rows, ticks the drum to take in a row, then renders; the render acts on the
// triggers and advances the tone, blend and noise sections. The expected values come from the same
// shared curve, wave and noise tables, with float casts where a value must be rounded. The noise
// cursor belongs to the song context, so what one drum draws shifts what the next one gets. The
// constant turns a frequency in Hz into the phase step of one frame.
constexpr double HZ_TO_CYCLES = 1.1337868480725624e-05;  // 1 / 88200, double

// Gives the amount a sweep or decay position moves per frame for a time byte. Time 10 gives about
// 0.00058, so the position passes 1 after some 1723 frames. Time 0 would divide by zero and give
// infinity, which matches a section that ends after one frame.
float step_of(int time) { return static_cast<float>((256.0 / time) * (1.0 / 44100.0)); }

// Keeps the column-major cells next to the drum, since the drum is constructed from a raw pointer
// to them.
struct Drum {
    explicit Drum(const Pattern& pattern, SongContext& song)
        : data(pattern.column_major()), drum(pattern.row_count(), data.data(), song.context) {}
    // Must stay declared before drum: members are initialized in declaration order, and the drum's
    // constructor is given data.data().
    std::vector<uint8_t> data;
    DrumSynth drum;
};

// Ends the blend and noise sections (decay time 0: one frame each) so that a
// test can watch the tone section alone.
void end_blend_and_noise(Pattern& p, int row) {
    // The trigger value 1 is enough to start a section. Both sections end after one rendered
    // frame, so a caller has to render this row before it ticks the row that starts the tone.
    p.set(row, {{D::BLEND_DECAY_TIME, 0}, {D::NOISE_DECAY_TIME, 0}, {D::BLEND_TRIGGER, 1}, {D::NOISE_TRIGGER, 1}});
}

TEST(DrumSynth, FactoryBuildsItForType1) {
    SongContext song;
    Pattern p(1, 17, 255);
    auto data = p.column_major();
    auto device = create_device(CHANNEL_DRUM_SYNTH, 1, data.data(), 0, song.context);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<DrumSynth*>(device.get()), nullptr);
}

TEST(DrumSynth, ConstructionCopiesRowsAndZeroesEverything) {
    SongContext song;
    Pattern p(2, 17, 255);
    // Each column gets a different value, so a cell copied to the wrong column shows up.
    for (int j = 0; j < 17; ++j) p.set(0, j, static_cast<uint8_t>(j + 1));
    p.set(1, 3, 77);
    Drum d(p, song);
    // Construction applies no row; row 0 reaches the parameters at the first tick.
    for (int j = 0; j < 17; ++j) EXPECT_EQ(d.drum.params()[j], 0) << j;
    EXPECT_EQ(d.drum.tone().decay_step, 0.0f);
    EXPECT_EQ(d.drum.noise_section().decay_position, 0.0f);
    d.drum.tick();
    for (int j = 0; j < 17; ++j) EXPECT_EQ(d.drum.params()[j], j + 1) << j;
    d.drum.tick();  // only column 3 changes
    EXPECT_EQ(d.drum.params()[3], 77);
    EXPECT_EQ(d.drum.params()[2], 3);
    EXPECT_EQ(d.drum.row_cursor(), 2);
    d.drum.tick();  // past the last row: nothing
    EXPECT_EQ(d.drum.row_cursor(), 2);
    EXPECT_EQ(d.drum.params()[3], 77);
}

TEST(DrumSynth, UntriggeredDrumIsSilentReportsOutputAndDrawsTwoValuesPerFrame) {
    SongContext song;
    // With no rows the tick changes nothing, and the sections keep the state they were constructed
    // with.
    Pattern p(0, 17, 255);
    Drum d(p, song);
    d.drum.tick();
    Buffer buf(100);
    // Decay positions start at 0, which counts as still running, so the render reports output
    // although the volumes are 0.
    EXPECT_NE(d.drum.render(buf.data(), 100, 1.0f), 0);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(buf.left(i), 0.0f) << i;
        EXPECT_EQ(buf.right(i), 0.0f) << i;
    }
    // Two draws per frame, one for the noise section and one for the blend: 100 frames move the
    // cursor to 200, and the 3 frames below add 6.
    EXPECT_EQ(song.noise.cursor(), 200u);
    EXPECT_EQ(d.drum.render(buf.data(), 3, 1.0f), 1);
    EXPECT_EQ(song.noise.cursor(), 206u);
}

TEST(DrumSynth, NoiseSectionDrawsFirstInEachFrame) {
    SongContext song;
    const NoiseTable& table = shared_dsp_tables().noise;
    const CurveTable& curve = shared_dsp_tables().curve;
    Pattern p(1, 17, 255);
    // The blend is left untriggered. It adds silence but still draws, which is why the noise
    // section gets every second entry.
    p.set(0, {{D::NOISE_DECAY_TIME, 254}, {D::NOISE_DECAY_SHAPE, 0}, {D::NOISE_TRIGGER, 254}});
    Drum d(p, song);
    d.drum.tick();
    Buffer buf(64);
    d.drum.render(buf.data(), 64, 1.0f);
    const float volume = static_cast<float>(254 * (1.0 / 255.0));
    const float step = step_of(254);
    float position = 0.0f;
    for (int i = 0; i < 64; ++i) {
        // The noise section takes entries 1, 3, 5, ...; the silent blend 2, 4, 6, ...
        const float n = static_cast<float>((table.entries[2 * i + 1] - 0.5) * 2);
        const float expected = static_cast<float>(curve_sample(curve, position, 0) * n * volume);
        EXPECT_EQ(buf.left(i), expected) << i;
        EXPECT_EQ(bits(buf.left(i)), bits(buf.right(i))) << i;
        // The position is summed in float as the device does it; i * step would round differently
        // and break the exact comparison.
        position += step;
    }
    EXPECT_EQ(d.drum.noise_section().decay_position, position);
    EXPECT_EQ(song.noise.cursor(), 128u);
}

TEST(DrumSynth, BlendSectionDrawsSecondAndMixesWithItsSine) {
    SongContext song;
    const NoiseTable& table = shared_dsp_tables().noise;
    const CurveTable& curve = shared_dsp_tables().curve;
    const WaveTable& wave = shared_dsp_tables().wave;
    Pattern p(1, 17, 255);
    p.set(0, {{D::BLEND_PITCH, 40},
              {D::BLEND_MIX, 96},
              {D::BLEND_SWEEP_TIME, 3},
              {D::BLEND_SWEEP_SHAPE, 200},
              {D::BLEND_DECAY_TIME, 20},
              {D::BLEND_DECAY_SHAPE, 17},
              {D::BLEND_TRIGGER, 180}});
    Drum d(p, song);
    d.drum.tick();
    const int frames = 300;
    Buffer buf(frames);
    d.drum.render(buf.data(), frames, 1.0f);

    const float volume = static_cast<float>(180 * (1.0 / 255.0));
    // The mix byte is divided by 256, unlike the volumes, which use 255. 96 gives 0.375, so the
    // blend is 0.625 noise and 0.375 sine.
    const float mix = static_cast<float>(96 * (1.0 / 256.0));
    const float sweep_step = step_of(3);
    const float decay_step = step_of(20);
    const float b = static_cast<float>(40 * 21.5);
    float sweep = 0, decay = 0, phase = 0, frequency = 0;
    for (int i = 0; i < frames; ++i) {
        // The blend has no second pitch to settle on: its frequency starts near 40 * 21.5 = 860 Hz
        // and falls with the curve towards 0.
        if (i % 8 == 0) frequency = static_cast<float>(curve_sample(curve, sweep, 200u << 8) * b);
        double out = 0.0;
        if (decay <= 1.0f) {
            // The noise section has already taken entry 2 * i + 1 in this frame, so the blend
            // reads the one after it.
            const float n = static_cast<float>((table.entries[2 * i + 2] - 0.5) * 2);
            const double s = wave_sample(wave, phase, WAVE_SINE);
            const float m = static_cast<float>((1 - static_cast<double>(mix)) * n + mix * s);
            out = curve_sample(curve, decay, 17u << 8) * m * volume;
        }
        EXPECT_EQ(buf.left(i), static_cast<float>(out)) << i;
        sweep += sweep_step;
        decay += decay_step;
        // The phase moves on after the sample is taken, so frame 0 reads the sine at phase 0.
        phase = static_cast<float>(phase + frequency * HZ_TO_CYCLES);
    }
    EXPECT_EQ(d.drum.blend().phase, phase);
}

TEST(DrumSynth, ToneFollowsItsSweepWithTheSignOfEMinusS) {
    SongContext song;
    const CurveTable& curve = shared_dsp_tables().curve;
    const WaveTable& wave = shared_dsp_tables().wave;
    Pattern p(2, 17, 255);
    end_blend_and_noise(p, 0);
    p.set(1, {{D::TONE_SWEEP_PITCH, 20},
              {D::TONE_PITCH, 30},
              {D::TONE_SWEEP_TIME, 2},
              {D::TONE_SWEEP_SHAPE, 100},
              {D::TONE_DECAY_TIME, 5},
              {D::TONE_DECAY_SHAPE, 250},
              {D::TONE_TRIGGER, 254}});
    Drum d(p, song);
    Buffer buf(3000);
    d.drum.tick();
    // One frame is enough to end the blend and noise sections started by row 0; from here on the
    // tone is heard alone.
    d.drum.render(buf.data(), 1, 1.0f);
    d.drum.tick();
    ASSERT_NE(d.drum.render(buf.data(), 3000, 1.0f), 0);

    const float e = static_cast<float>(30 * 21.5);
    const float span = static_cast<float>(e - 20 * 21.5);  // E - S = +215 Hz
    const float volume = static_cast<float>(254 * (1.0 / 255.0));
    float sweep = 0, decay = 0, phase = 0, frequency = 0;
    for (int i = 0; i < 3000; ++i) {
        if (i % 8 == 0) frequency = static_cast<float>(curve_sample(curve, sweep, 100u << 8) * span + e);
        float out = 0.0f;
        // Decay time 5 lasts about 861 frames, so most of the 3000 frames are past the end and
        // must be zero.
        if (decay <= 1.0f) {
            const float w = static_cast<float>(wave_sample(wave, phase, WAVE_SINE));
            out = static_cast<float>(curve_sample(curve, decay, 250u << 8) * w * volume);
        }
        // Adding 0.0f turns a negative zero into a positive one, the form in which silence is
        // expected in the buffer.
        ASSERT_EQ(bits(buf.left(i)), bits(out + 0.0f)) << i;
        sweep += step_of(2);
        decay += step_of(5);
        phase = static_cast<float>(phase + frequency * HZ_TO_CYCLES);
    }
    // It starts near (2 * 30 - 20) * 21.5 = 860 Hz and ends at 645 Hz.
    const float start = static_cast<float>(curve_sample(curve, 0.0f, 100u << 8) * span + e);
    EXPECT_NEAR(start, 860.0, 0.1);
    // The expected phase was advanced in all 3000 frames, so the device has to keep the phase
    // running after the decay has ended within a render.
    EXPECT_EQ(d.drum.tone().phase, phase);
}

TEST(DrumSynth, SweepFrequencyIsHeldForEightFramesFromEachRenderStart) {
    SongContext song;
    const CurveTable& curve = shared_dsp_tables().curve;
    Pattern p(1, 17, 255);
    // The sweep starts near 4300 Hz and falls to 2150 Hz within about 172 frames, fast enough for
    // the choice of update frames to change the phase.
    p.set(0, {{D::TONE_PITCH, 100}, {D::TONE_SWEEP_TIME, 1}, {D::TONE_DECAY_TIME, 254}, {D::TONE_TRIGGER, 254}});
    Drum whole(p, song);
    Drum pieces(p, song);
    whole.drum.tick();
    pieces.drum.tick();
    Buffer buf(20);
    whole.drum.render(buf.data(), 20, 1.0f);
    // 20 frames as renders of 5, 5 and 10: each render restarts the
    // every-8th-frame update at its own frame 0.
    pieces.drum.render(buf.data(), 5, 1.0f);
    pieces.drum.render(buf.data(), 5, 1.0f);
    pieces.drum.render(buf.data(), 10, 1.0f);

    const float e = static_cast<float>(100 * 21.5);
    const float span = e;  // sweep pitch 0
    // Sweep and phase carry over from one render to the next, while the frequency is taken anew at
    // each render's frame 0. One render of 20 updates at frames 0, 8 and 16; renders of 5, 5 and
    // 10 update at 0, 5, 10 and 18.
    auto expected_phase = [&](std::initializer_list<int> renders) {
        float sweep = 0, phase = 0;
        for (int frames : renders) {
            float frequency = 0;
            for (int i = 0; i < frames; ++i) {
                if (i % 8 == 0) frequency = static_cast<float>(curve_sample(curve, sweep, 0) * span + e);
                sweep += step_of(1);
                phase = static_cast<float>(phase + frequency * HZ_TO_CYCLES);
            }
        }
        return phase;
    };
    EXPECT_EQ(whole.drum.tone().phase, expected_phase({20}));
    EXPECT_EQ(pieces.drum.tone().phase, expected_phase({5, 5, 10}));
    // Makes sure that the two update patterns really lead to different phases; otherwise the
    // checks above would prove little.
    EXPECT_NE(whole.drum.tone().phase, pieces.drum.tone().phase);
}

TEST(DrumSynth, EqualSweepPitchAndPitchHoldsThePitch) {
    SongContext song;
    Pattern p(1, 17, 255);
    p.set(0, {{D::TONE_SWEEP_PITCH, 7}, {D::TONE_PITCH, 7}, {D::TONE_SWEEP_TIME, 1}, {D::TONE_SWEEP_SHAPE, 99},
              {D::TONE_DECAY_TIME, 254}, {D::TONE_TRIGGER, 100}});
    Drum d(p, song);
    d.drum.tick();
    Buffer buf(1000);
    d.drum.render(buf.data(), 1000, 1.0f);
    float phase = 0;
    // The distance between the two pitches is 0, so the curve is multiplied away and each frame
    // advances by 7 * 21.5 = 150.5 Hz.
    for (int i = 0; i < 1000; ++i) phase = static_cast<float>(phase + static_cast<float>(7 * 21.5) * HZ_TO_CYCLES);
    EXPECT_EQ(d.drum.tone().phase, phase);
}

TEST(DrumSynth, SweepBelowZeroRunsThePhaseBackwards) {
    SongContext song;
    const CurveTable& curve = shared_dsp_tables().curve;
    const WaveTable& wave = shared_dsp_tables().wave;
    Pattern p(1, 17, 255);
    // The embedded song's tone drum: starts near -903 Hz, ends at 64.5 Hz.
    p.set(0, {{D::TONE_SWEEP_PITCH, 48}, {D::TONE_PITCH, 3}, {D::TONE_SWEEP_TIME, 30}, {D::TONE_DECAY_TIME, 60},
              {D::TONE_DECAY_SHAPE, 0}, {D::TONE_TRIGGER, 254}});
    Drum d(p, song);
    d.drum.tick();
    Buffer buf(16);
    d.drum.render(buf.data(), 16, 1.0f);
    const float e = static_cast<float>(3 * 21.5);
    // 64.5 - 1032 = -967.5. The curve starts at about 1, so the first frequency is -967.5 + 64.5 =
    // -903 Hz.
    const float span = static_cast<float>(e - 48 * 21.5);
    const float start = static_cast<float>(curve_sample(curve, 0.0f, 0) * span + e);
    EXPECT_NEAR(start, -903.0, 0.1);
    EXPECT_LT(d.drum.tone().phase, 0.0f);
    // Frame 1 reads the sine at a negative phase.
    const float phase1 = static_cast<float>(0.0f + start * HZ_TO_CYCLES);
    const float w = static_cast<float>(wave_sample(wave, phase1, WAVE_SINE));
    EXPECT_LT(w, 0.0f);
    const float volume = static_cast<float>(254 * (1.0 / 255.0));
    // Frame 1 lies one decay step into the curve, hence step_of(60) as the position.
    EXPECT_EQ(buf.left(1), static_cast<float>(curve_sample(curve, step_of(60), 0) * w * volume));
}

TEST(DrumSynth, SectionsThatHaveEndedReturnZeroAndStopDrawing) {
    SongContext song;
    Pattern p(3, 17, 255);
    // All times are 0 from construction: every section sounds for one frame.
    p.set(0, {{D::TONE_PITCH, 50}, {D::TONE_TRIGGER, 254}, {D::BLEND_TRIGGER, 254}, {D::NOISE_TRIGGER, 254}});
    Drum d(p, song);
    Buffer buf(16);
    d.drum.tick();
    EXPECT_NE(d.drum.render(buf.data(), 16, 1.0f), 0);
    EXPECT_NE(buf.left(0), 0.0f);
    // Comparing with 0u requires positive zero; a -0.0f would fail.
    for (int i = 1; i < 16; ++i) EXPECT_EQ(bits(buf.left(i)), 0u) << i;
    // Only frame 0 draws, once for the noise section and once for the blend.
    EXPECT_EQ(song.noise.cursor(), 2u);
    // A decay time of 0 makes the step infinite, so a single addition takes the position from 0
    // past the end for good.
    EXPECT_EQ(d.drum.tone().decay_position, std::numeric_limits<float>::infinity());
    d.drum.tick();
    Buffer again(16);
    // With all three sections ended the render returns 0, leaves zeros in the buffer and takes
    // nothing from the noise cursor.
    EXPECT_EQ(d.drum.render(again.data(), 16, 1.0f), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bits(again.left(i)), 0u);
        EXPECT_EQ(bits(again.right(i)), 0u);
    }
    EXPECT_EQ(song.noise.cursor(), 2u);
    EXPECT_EQ(d.drum.render(again.data(), 0, 1.0f), 0);
}

TEST(DrumSynth, ToneDecayTimeZeroSoundsExactlyOneFrame) {
    SongContext song;
    Pattern p(3, 17, 255);
    end_blend_and_noise(p, 0);
    p.set(1, {{D::TONE_PITCH, 50}, {D::TONE_DECAY_TIME, 0}, {D::TONE_TRIGGER, 254}});
    Drum d(p, song);
    Buffer buf(8);
    d.drum.tick();
    // Lets the blend and noise sections run out before row 1 starts the tone.
    d.drum.render(buf.data(), 8, 1.0f);
    d.drum.tick();
    EXPECT_NE(d.drum.render(buf.data(), 8, 1.0f), 0);
    // Frame 0 is the sine at phase 0: the guard alone, times the curve and volume.
    const float volume = static_cast<float>(254 * (1.0 / 255.0));
    const float w = static_cast<float>(wave_sample(shared_dsp_tables().wave, 0.0f, WAVE_SINE));
    EXPECT_EQ(buf.left(0), static_cast<float>(curve_sample(shared_dsp_tables().curve, 0.0f, 0) * w * volume));
    for (int i = 1; i < 8; ++i) EXPECT_EQ(buf.left(i), 0.0f);
    d.drum.tick();
    // Row 2 has no trigger, so nothing restarts the ended tone and the render reports no output.
    EXPECT_EQ(d.drum.render(buf.data(), 8, 1.0f), 0);
}

TEST(DrumSynth, DecayOfTimeByteNLastsAboutNTimes172Frames) {
    SongContext song;
    Pattern p(2, 17, 255);
    end_blend_and_noise(p, 0);
    p.set(1, {{D::TONE_PITCH, 20}, {D::TONE_DECAY_TIME, 10}, {D::TONE_TRIGGER, 254}});
    Drum d(p, song);
    Buffer buf(4000);
    d.drum.tick();
    d.drum.render(buf.data(), 1, 1.0f);
    d.drum.tick();
    d.drum.render(buf.data(), 4000, 1.0f);
    float position = 0;
    int sounding = 0;
    // Counts frames as the drum does: a frame sounds while its position, before the step is added,
    // is at most 1. The frame at position 0 is included.
    while (position <= 1.0f) {
        ++sounding;
        position += step_of(10);
    }
    // 10 * 44100 / 256 is about 1722.7. The margin of 2 covers the starting frame and the rounding
    // of the summed position.
    EXPECT_NEAR(sounding, 10 * 44100 / 256.0, 2);
    for (int i = sounding; i < 4000; ++i) ASSERT_EQ(buf.left(i), 0.0f) << i;
    EXPECT_NE(buf.left(sounding - 1), 0.0f);
}

TEST(DrumSynth, TriggerWaitsForTheNextRenderUnlessOverwritten) {
    SongContext song;
    Pattern p(4, 17, 255);
    p.set(0, D::TONE_TRIGGER, 200);
    p.set(2, D::TONE_TRIGGER, 200);
    p.set(3, D::TONE_TRIGGER, 100);
    Drum d(p, song);
    Buffer buf(4);
    d.drum.tick();  // not rendered: the trigger stays set
    EXPECT_EQ(d.drum.params()[D::TONE_TRIGGER], 200);
    // Row 1 holds no trigger cell, so the 200 from row 0 is still pending when the first render
    // comes.
    d.drum.tick();
    d.drum.render(buf.data(), 4, 1.0f);
    EXPECT_EQ(d.drum.tone().volume, static_cast<float>(200 * (1.0 / 255.0)));
    // The render uses up the trigger by setting it to 0; otherwise each later render would start
    // the section again.
    EXPECT_EQ(d.drum.params()[D::TONE_TRIGGER], 0);
    d.drum.tick();
    d.drum.tick();  // a later cell overwrote it before any render
    d.drum.render(buf.data(), 4, 1.0f);
    EXPECT_EQ(d.drum.tone().volume, static_cast<float>(100 * (1.0 / 255.0)));
}

TEST(DrumSynth, TriggerCellsOf0And255StartNothing) {
    SongContext song;
    Pattern p(2, 17, 255);
    // A 0 cell writes the value that means no trigger, and a 255 cell leaves the byte at the 0 it
    // had from construction.
    p.set(0, {{D::TONE_TRIGGER, 0}, {D::BLEND_TRIGGER, 255}, {D::NOISE_TRIGGER, 0}});
    Drum d(p, song);
    Buffer buf(4);
    for (int r = 0; r < 2; ++r) {
        d.drum.tick();
        d.drum.render(buf.data(), 4, 1.0f);
    }
    EXPECT_EQ(d.drum.tone().volume, 0.0f);
    EXPECT_EQ(d.drum.blend().volume, 0.0f);
    EXPECT_EQ(d.drum.noise_section().volume, 0.0f);
}

TEST(DrumSynth, TimesVolumeAndMixAreTakenAtTheTriggerPitchAtEveryRender) {
    SongContext song;
    Pattern p(2, 17, 255);
    p.set(0, {{D::TONE_PITCH, 10}, {D::TONE_SWEEP_PITCH, 10}, {D::TONE_DECAY_TIME, 200}, {D::TONE_TRIGGER, 50},
              {D::BLEND_MIX, 64}, {D::BLEND_DECAY_TIME, 100}, {D::BLEND_TRIGGER, 60}});
    // Row 1 has no trigger, so its decay time and mix change the parameter bytes but not the
    // running sections. Its pitch takes effect at the next render.
    p.set(1, {{D::TONE_PITCH, 20}, {D::TONE_SWEEP_PITCH, 20}, {D::TONE_DECAY_TIME, 3}, {D::BLEND_MIX, 200}});
    Drum d(p, song);
    Buffer buf(100);
    d.drum.tick();
    d.drum.render(buf.data(), 100, 1.0f);
    const float phase_after_first = d.drum.tone().phase;
    d.drum.tick();
    d.drum.render(buf.data(), 100, 1.0f);
    EXPECT_EQ(d.drum.tone().decay_step, step_of(200));
    EXPECT_EQ(d.drum.blend().mix, static_cast<float>(64 / 256.0));
    EXPECT_EQ(d.drum.tone().volume, static_cast<float>(50 * (1.0 / 255.0)));
    float phase = phase_after_first;  // bent to 430 Hz from row 1 on
    for (int i = 0; i < 100; ++i) phase = static_cast<float>(phase + static_cast<float>(20 * 21.5) * HZ_TO_CYCLES);
    EXPECT_EQ(d.drum.tone().phase, phase);
}

TEST(DrumSynth, RetriggerRestartsFromPhaseZero) {
    SongContext song;
    Pattern p(2, 17, 255);
    p.set(0, {{D::TONE_PITCH, 60}, {D::TONE_DECAY_TIME, 254}, {D::TONE_TRIGGER, 254}});
    p.set(1, D::TONE_TRIGGER, 254);
    Drum d(p, song);
    // The fresh drum uses the same pattern and plays row 0. Row 1 only repeats the trigger over
    // the same pitch and time, so both drums should start alike.
    Drum fresh(p, song);
    Buffer a(50), b(50);
    d.drum.tick();
    d.drum.render(a.data(), 50, 1.0f);
    d.drum.tick();
    d.drum.render(a.data(), 50, 1.0f);
    fresh.drum.tick();
    // The first 50 frames of d drew two values each, which put the cursor at 100 when its second
    // render began.
    song.noise.set_cursor(100);  // the same noise cursor as d's second render
    fresh.drum.render(b.data(), 50, 1.0f);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(bits(a.left(i)), bits(b.left(i))) << i;
}

TEST(DrumSynth, TwoDrumsInterleaveTheirNoiseDraws) {
    Pattern p(1, 17, 255);
    p.set(0, {{D::NOISE_DECAY_TIME, 100}, {D::NOISE_TRIGGER, 200}, {D::BLEND_DECAY_TIME, 100},
              {D::BLEND_TRIGGER, 150}, {D::BLEND_MIX, 30}});
    SongContext shared;
    Drum first(p, shared);
    Drum second(p, shared);
    Buffer a(10), b(10);
    first.drum.tick();
    second.drum.tick();
    first.drum.render(a.data(), 10, 1.0f);
    second.drum.render(b.data(), 10, 1.0f);
    // Two drums of 10 frames with two draws per frame. The first drum finishes its whole render
    // before the second one draws.
    EXPECT_EQ(shared.noise.cursor(), 40u);

    SongContext alone;
    Drum lone(p, alone);
    lone.drum.tick();
    // A single drum started at cursor 20 has to reproduce the second drum exactly, so the cursor
    // is the one thing the drums share in this output.
    alone.noise.set_cursor(20);  // what the first drum drew before
    Buffer c(10);
    lone.drum.render(c.data(), 10, 1.0f);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bits(b.left(i)), bits(c.left(i))) << i;
    bool differs = false;
    // The same pattern must sound different when it starts from other noise entries.
    for (int i = 0; i < 10; ++i) differs |= bits(a.left(i)) != bits(b.left(i));
    EXPECT_TRUE(differs);
}

TEST(DrumSynth, SweepTimeZeroEndsTheSweepAfterOneFrame) {
    SongContext song;
    Pattern p(1, 17, 255);
    p.set(0, {{D::TONE_PITCH, 10}, {D::TONE_SWEEP_TIME, 0}, {D::TONE_DECAY_TIME, 254}, {D::TONE_TRIGGER, 254}});
    Drum d(p, song);
    d.drum.tick();
    Buffer buf(16);
    d.drum.render(buf.data(), 16, 1.0f);
    const float e = static_cast<float>(10 * 21.5);
    // The sweep pitch is 0, so span and end pitch are both 215 Hz and the first frequency is about
    // 430 Hz.
    const float f0 = static_cast<float>(curve_sample(shared_dsp_tables().curve, 0.0f, 0) * e + e);
    float phase = 0;
    // The sweep is over after frame 0, but the frequency is next read at frame 8, so the starting
    // value holds for eight frames.
    for (int i = 0; i < 8; ++i) phase = static_cast<float>(phase + f0 * HZ_TO_CYCLES);
    for (int i = 8; i < 16; ++i) phase = static_cast<float>(phase + e * HZ_TO_CYCLES);
    EXPECT_EQ(d.drum.tone().phase, phase);
    EXPECT_EQ(d.drum.tone().sweep_position, std::numeric_limits<float>::infinity());
}

TEST(DrumSynth, LeftEqualsRightAndLevelScales) {
    SongContext song;
    Pattern p(1, 17, 255);
    p.set(0, {{D::TONE_PITCH, 60}, {D::TONE_SWEEP_PITCH, 90}, {D::TONE_SWEEP_TIME, 40}, {D::TONE_DECAY_TIME, 80},
              {D::TONE_TRIGGER, 254}, {D::BLEND_PITCH, 30}, {D::BLEND_MIX, 128}, {D::BLEND_SWEEP_TIME, 20},
              {D::BLEND_DECAY_TIME, 70}, {D::BLEND_TRIGGER, 200}, {D::NOISE_DECAY_TIME, 50}, {D::NOISE_TRIGGER, 100}});
    // A context of its own gives the second drum the same noise values; with a shared one it would
    // draw later entries and could not match.
    SongContext other;
    Drum d(p, song);
    Drum half(p, other);
    d.drum.tick();
    half.drum.tick();
    Buffer a(2000), b(2000);
    d.drum.render(a.data(), 2000, 1.0f);
    half.drum.render(b.data(), 2000, 0.5f);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(bits(a.left(i)), bits(a.right(i))) << i;
        // Multiplying by 0.5 just lowers the exponent of a normal float, so the scaled samples can
        // be compared exactly.
        ASSERT_EQ(a.left(i) * 0.5f, b.left(i)) << i;
    }
}

TEST(DrumSynth, NoRowsKeepsConstructionValues) {
    SongContext song;
    Pattern p(0, 17, 255);
    Drum d(p, song);
    for (int r = 0; r < 5; ++r) d.drum.tick();
    // With no rows to read the cursor stays at 0, however often the drum is ticked.
    EXPECT_EQ(d.drum.row_cursor(), 0);
    for (int j = 0; j < 17; ++j) EXPECT_EQ(d.drum.params()[j], 0);
}

}  // namespace
}  // namespace zef
