// The poly synth's voices rendered side by side in vector lanes against the
// same voices rendered one at a time: every sample and every piece of voice
// state must be the same bits, through notes, releases that end inside a
// render, filter sweeps, high notes whose increments the lanes cannot take,
// and the split render that threads use.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "instruments/poly_synth.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

using testing::bits;
using testing::Pattern;
using testing::SongContext;
using P = PolySynth;

// Random rows: parameter changes now and then (short envelopes, so that
// releases run out inside renders), notes, releases and the odd very high
// note.
Pattern random_rows(std::mt19937& rng, int rows, int voices) {
    // Every cell starts at 255 and the note columns are then set to 0, so a parameter that is not
    // drawn keeps 255. Drawn parameters come from below(255), which ends at 254, and so can't be
    // mistaken for it.
    Pattern p(rows, P::PARAM_COUNT + voices, 255);
    // Gives 0 to n - 1 for a positive n and takes one number from the generator. The plain
    // remainder repeats the same rows for a seed with every standard library, which
    // std::uniform_int_distribution does not promise.
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int k = 0; k < rows; ++k) {
        for (int c = 0; c < voices; ++c) p.set(k, P::PARAM_COUNT + c, 0);
        // Row 0 sets every parameter, so both synths start from known values; later rows change
        // parameters one time in six, and then about a third of them.
        if (k == 0 || below(6) == 0) {
            for (int param = 0; param < P::PARAM_COUNT; ++param) {
                if (k > 0 && below(3) != 0) continue;
                int value = below(255);
                if (param == P::WAVE1 || param == P::WAVE2) value = below(8);
                if (param == P::FILTER_MODE) value = below(8);
                // The range test relies on the envelope parameters lying together in the enum from
                // ATTACK to RELEASE. SUSTAIN is left out and keeps its full range, while the
                // others get 0 to 5.
                if (param >= P::ATTACK && param <= P::RELEASE && param != P::SUSTAIN) value = below(6);
                if (param == P::SWEEP_TIME) value = below(4) == 0 ? 0 : below(40);
                p.set(k, param, static_cast<uint8_t>(value));
            }
        }
        for (int c = 0; c < voices; ++c) {
            const int roll = below(10);
            // Ordinary notes are 0x20 to 0x8F. The high ones below are 0xE0 to 0xFE, one short of
            // the 255 used for a release, and turn up in about one cell of 80.
            if (roll < 3) p.set(k, P::PARAM_COUNT + c, static_cast<uint8_t>(0x20 + below(0x70)));
            else if (roll == 3) p.set(k, P::PARAM_COUNT + c, 255);
            else if (roll == 4 && below(8) == 0) p.set(k, P::PARAM_COUNT + c, static_cast<uint8_t>(0xE0 + below(0x1F)));
        }
    }
    return p;
}

// Both synths must have the same number of note columns, since `a` alone sets the loop's end, at
// two voices a column. A failed ASSERT returns only from this function, so the caller has to look
// at HasFatalFailure itself.
void expect_same_voices(const PolySynth& a, const PolySynth& b, const char* where) {
    for (int i = 0; i < 2 * a.voices(); ++i) {
        const PolyVoice& x = a.voice(i);
        const PolyVoice& y = b.voice(i);
        SCOPED_TRACE(::testing::Message() << where << ", voice " << i);
        ASSERT_EQ(x.active(), y.active());
        // Comparing bits is stricter than comparing values: 0.0 and -0.0 differ here, and a NaN
        // equals a NaN with the same bits.
        ASSERT_EQ(bits(x.phase1()), bits(y.phase1()));
        ASSERT_EQ(bits(x.phase2()), bits(y.phase2()));
        ASSERT_EQ(bits(x.sweep_position()), bits(y.sweep_position()));
        ASSERT_EQ(bits(x.envelope()), bits(y.envelope()));
        ASSERT_EQ(x.attack_count(), y.attack_count());
        ASSERT_EQ(x.decay_count(), y.decay_count());
        ASSERT_EQ(x.hold_count(), y.hold_count());
        ASSERT_EQ(x.release_count(), y.release_count());
        const StateVariableFilter& f = x.filter();
        const StateVariableFilter& g = y.filter();
        ASSERT_EQ(bits(f.coefficient), bits(g.coefficient));
        ASSERT_EQ(bits(f.damping), bits(g.damping));
        ASSERT_EQ(bits(f.low), bits(g.low));
        ASSERT_EQ(bits(f.high), bits(g.high));
        ASSERT_EQ(bits(f.band), bits(g.band));
        ASSERT_EQ(bits(f.notch), bits(g.notch));
    }
}

TEST(VoiceLanes, GiveTheBitsOfVoicesRenderedOneAtATime) {
    if (!voice_lanes_supported()) GTEST_SKIP() << "no AVX2 here: only the one-voice loop runs";
    int checked_frames = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const int voices = 1 + static_cast<int>(rng() % 10);
        const int rows = 60;
        const std::vector<uint8_t> pattern = random_rows(rng, rows, voices).column_major();
        SongContext song;
        PolySynth lanes(rows, pattern.data(), voices, song.context);
        PolySynth alone(rows, pattern.data(), voices, song.context);
        alone.set_voice_lanes(false);
        // The second half of a split gets its own coefficient cache, kept from row to row, while
        // the first half uses the synth's.
        SweepCoefficients other_part;
        ASSERT_TRUE(lanes.voice_lanes());
        ASSERT_FALSE(alone.voice_lanes());
        for (int k = 0; k < rows; ++k) {
            // Zero frames checks a tick with an empty render; the long renders leave room for
            // short releases to end inside them.
            const int frames = std::array{0, 1, 7, 300, 1500, 5250}[rng() % 6];
            const float level = (rng() % 4 == 0) ? 0.5f : 1.0f;
            // Two extra samples hold 9.0 past the end. They are compared too, so a write beyond
            // `frames` by one synth alone shows up, and data() has storage even for zero frames.
            std::vector<float> a(2 * static_cast<size_t>(frames) + 2, 9.0f);
            std::vector<float> b(a.size(), 9.0f);
            lanes.tick();
            alone.tick();
            int got;
            // Every third row of `lanes` takes the split path while `alone` keeps to render(), so
            // state must also carry over correctly between the two paths.
            if (k % 3 == 2) {
                // The threads' split: each voice's values, then summed in order.
                int playing[2 * P::MAX_NOTE_COLUMNS];
                const int count = lanes.begin_split(a.data(), frames, playing);
                // With five voices playing, first is 2: voices 0 and 1 go straight into the
                // output, and 2 to 4 leave their doubles in `values`, 3 x frames of them. The
                // extra element keeps the vector from being empty when nothing plays.
                const int first = count / 2;
                std::vector<double> values(static_cast<size_t>(count - first) * static_cast<size_t>(frames) + 1);
                lanes.render_voices(playing, 0, first, a.data(), nullptr, frames, level, lanes.coefficient_cache());
                lanes.render_voices(playing, first, count, nullptr, values.data(), frames, level, other_part);
                got = lanes.end_split(a.data(), frames, count, first, values.data());
            } else {
                got = lanes.render(a.data(), frames, level);
            }
            ASSERT_EQ(got, alone.render(b.data(), frames, level)) << "seed " << seed << " row " << k;
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(bits(a[i]), bits(b[i])) << "seed " << seed << " row " << k << " sample " << i;
            }
            checked_frames += frames;
            expect_same_voices(lanes, alone, "after a row");
            if (HasFatalFailure()) return;
        }
    }
    // Guards against a pass that compared next to nothing: the sizes average about 1,176 frames,
    // so 2,400 rows give some 2.8 million.
    EXPECT_GT(checked_frames, 100000);
}

}  // namespace
}  // namespace zef
