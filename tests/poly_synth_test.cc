// PolySynth and PolyVoice: note allocation over voice pairs,
// the playing flags, and the envelope state machine with its counters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "instruments/poly_synth.h"
#include "song/device_factory.h"
#include "format/module_format.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

using testing::bits;
using testing::Buffer;
using testing::Pattern;
using testing::SongContext;
using P = PolySynth;

// Checks how a PolySynth spreads notes over voices and how a PolyVoice moves through attack,
// decay, hold and release. Column c owns voices 2c and 2c + 1, called A and B in the comments.
// Tick applies a row's parameters and starts or releases voices at once; render advances the
// voices, counts their stages down and refreshes the playing flags. Many tests use filter mode 5,
// which makes each output frame equal to the envelope, so levels and stage lengths can be read
// straight from the buffer. The last test replays the complete signal path.
constexpr double C88200 = 1.1337868272676133e-05;
constexpr int SPARE = 5;  // filter_mode 5: the voice puts out its envelope alone

// Note columns follow the parameter columns, so a row is PARAM_COUNT plus the voice count wide.
int note_col(int c) { return P::PARAM_COUNT + c; }

Pattern poly_rows(int rows, int voices) {
    Pattern p(rows, P::PARAM_COUNT + voices, 255);
    for (int k = 0; k < rows; ++k) {
        // Clears the note columns to 0, since the fill value 255 would ask for a release there.
        for (int c = 0; c < voices; ++c) p.set(k, note_col(c), 0);
    }
    return p;
}

struct Poly {
    Poly(const Pattern& pattern, int voices, SongContext& song)
        : data(pattern.column_major()), synth(pattern.row_count(), data.data(), voices, song.context) {}
    int row(Buffer& buf, int frames) {
        synth.tick();
        return synth.render(buf.data(), frames, 1.0f);
    }
    // Has to stay above synth: the constructor of synth is handed a pointer into this vector,
    // which must exist by then.
    std::vector<uint8_t> data;
    PolySynth synth;
};

// Sets the envelope bytes of row 0 and the spare filter output.
void envelope(Pattern& p, int attack, int decay, int sustain, int hold, int release) {
    // Times count in steps: 441 frames for attack, decay and release, 4410 for hold; sustain is in
    // 1/256. Pitch 128 gives a factor of 1, where the constructed value 0 would shift the note
    // down by 12.8 semitones.
    p.set(0, {{P::ATTACK, static_cast<uint8_t>(attack)}, {P::DECAY, static_cast<uint8_t>(decay)},
              {P::SUSTAIN, static_cast<uint8_t>(sustain)}, {P::HOLD, static_cast<uint8_t>(hold)},
              {P::RELEASE, static_cast<uint8_t>(release)}, {P::FILTER_MODE, SPARE}, {P::PITCH, 128}});
}

TEST(PolySynth, FactoryBuildsItForType7) {
    SongContext song;
    Pattern p = poly_rows(1, 2);
    auto data = p.column_major();
    auto device = create_device(CHANNEL_POLY_SYNTH, 1, data.data(), 2, song.context);
    ASSERT_NE(device, nullptr);
    auto* synth = dynamic_cast<PolySynth*>(device.get());
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(synth->voices(), 2);
}

TEST(PolySynth, ConstructionValues) {
    SongContext song;
    Pattern p = poly_rows(1, 10);
    Poly s(p, 10, song);
    EXPECT_EQ(s.synth.voices(), 10);
    for (int j = 0; j < P::PARAM_COUNT; ++j) EXPECT_EQ(s.synth.params()[j], 0);
    for (int c = 0; c < 10; ++c) EXPECT_EQ(s.synth.note_column(c), 0);
    // Ten columns make twenty voices, two for each column.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(s.synth.playing(i));
        EXPECT_FALSE(s.synth.voice(i).active());
        // The voices here hold 1 where MonoSynth holds 0. Mode 5 therefore yields 1 times the
        // envelope, on which the envelope tests depend.
        EXPECT_EQ(s.synth.voice(i).filter().spare_output, 1.0f);
    }
    PitchTable pitch;
    build_pitch_table(pitch);
    EXPECT_EQ(std::memcmp(&pitch, &s.synth.pitch_table(), sizeof pitch), 0);
}

TEST(PolySynth, RowsOfTenNoteColumnsAreRead) {
    SongContext song;
    Pattern p = poly_rows(1, 10);
    for (int c = 0; c < 10; ++c) p.set(0, note_col(c), static_cast<uint8_t>(0x30 + c));
    Poly s(p, 10, song);
    s.synth.tick();
    for (int c = 0; c < 10; ++c) {
        // On an idle pair the note goes to the first voice, and the second stays free for the next
        // note.
        EXPECT_TRUE(s.synth.playing(2 * c)) << c;
        EXPECT_FALSE(s.synth.playing(2 * c + 1)) << c;
        EXPECT_EQ(s.synth.voice(2 * c).increment1(),
                  static_cast<float>(s.synth.pitch_table().frequency[0x30 + c] * C88200));
        // The note is used up by the tick itself and not by a render, unlike the pending event of
        // MonoSynth.
        EXPECT_EQ(s.synth.note_column(c), 0);
    }
}

TEST(PolySynth, NoVoicesClearsTheBufferAndReportsNothing) {
    SongContext song;
    Pattern p = poly_rows(1, 0);
    p.set(0, P::VOLUME1, 99);
    Poly s(p, 0, song);
    Buffer buf(64);
    EXPECT_EQ(s.row(buf, 64), 0);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(bits(buf.left(k)), 0u);
    // The row's parameters are taken over even when there is no voice to use them.
    EXPECT_EQ(s.synth.params()[P::VOLUME1], 99);
}

TEST(PolyVoice, FullEnvelopeOfANoteLeftAlone) {
    SongContext song;
    Pattern p = poly_rows(2, 1);
    envelope(p, 1, 1, 128, 0, 1);
    p.set(0, note_col(0), 0x40);
    Poly s(p, 1, song);
    Buffer buf(1400);
    // Returns 1 because a voice was active when the render began, although it ends within these
    // frames.
    EXPECT_EQ(s.row(buf, 1400), 1);
    const double sustain = 0.5;
    int k = 0;
    // Attack starts at 0 and stops at 440/441; level 1 is first reached by the first decay frame.
    for (int j = 0; j < 441; ++j, ++k) ASSERT_EQ(buf.left(k), static_cast<float>(j / 441.0)) << k;
    for (int j = 0; j < 441; ++j, ++k)
        ASSERT_EQ(buf.left(k), static_cast<float>(sustain + (1.0 - j / 441.0) * (1.0 - sustain))) << k;
    EXPECT_EQ(buf.left(k++), 0.5f);  // the one hold frame (H = 0)
    EXPECT_EQ(buf.left(k++), 0.5f);  // the frame that arms the release
    // The first release frame is still at full sustain, 441/441, and the last audible one is at
    // 2/441 of it.
    for (int m = 0; m < 440; ++m, ++k) {
        ASSERT_EQ(buf.left(k), static_cast<float>((441 - m) / 441.0 * 0.5)) << k;
        ASSERT_EQ(buf.right(k), buf.left(k));
    }
    // 441 attack + 441 decay + 1 hold + 1 arming + 440 release frames = 1324.
    EXPECT_EQ(k, 1324);
    for (; k < 1400; ++k) ASSERT_EQ(bits(buf.left(k)), 0u) << k;  // the 441st release frame ends it
    EXPECT_FALSE(s.synth.voice(0).active());
    EXPECT_FALSE(s.synth.playing(0));
    EXPECT_EQ(s.synth.voice(0).release_count(), 0u);
    EXPECT_EQ(s.row(buf, 10), 0);
}

TEST(PolyVoice, HoldLastsHPlusOneFrames) {
    SongContext song;
    Pattern p = poly_rows(1, 1);
    // Hold 1 is 4410 frames, and the comparison with the limit is inclusive, which gives the extra
    // frame.
    envelope(p, 0, 0, 200, 1, 1);
    p.set(0, note_col(0), 0x40);
    Poly s(p, 1, song);
    Buffer buf(5000);
    s.row(buf, 5000);
    const float sustain = static_cast<float>(200 / 256.0);
    // 4411 hold frames and one arming frame at S, then the release.
    for (int k = 0; k < 4412; ++k) ASSERT_EQ(buf.left(k), sustain) << k;
    // The first release frame equals the sustain level too, so the level visibly drops only one
    // frame later.
    EXPECT_EQ(buf.left(4412), static_cast<float>(441 / 441.0 * sustain));
    EXPECT_EQ(buf.left(4413), static_cast<float>(440 / 441.0 * sustain));
    // The counter ends one past the limit of 4410, which is what lets the voice leave the hold
    // stage.
    EXPECT_EQ(s.synth.voice(0).hold_count(), 4411u);
}

TEST(PolyVoice, AttackAndDecayZeroStartAtSustain) {
    SongContext song;
    Pattern p = poly_rows(1, 1);
    envelope(p, 0, 0, 77, 3, 1);
    p.set(0, note_col(0), 0x40);
    Poly s(p, 1, song);
    Buffer buf(3);
    s.row(buf, 3);
    // Stages of length 0 take no frame at all: the very first frame is already at 77/256.
    EXPECT_EQ(buf.left(0), static_cast<float>(77 / 256.0));
    EXPECT_EQ(s.synth.voice(0).envelope(), static_cast<float>(77 / 256.0));
}

TEST(PolyVoice, ReleaseDuringTheAttackFadesFromTheFrozenLevel) {
    SongContext song;
    Pattern p = poly_rows(2, 1);
    // Sustain is 0 here, so a release that started from the sustain level instead of the current
    // one would be silent and fail.
    envelope(p, 2, 0, 0, 0, 1);
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 255);
    Poly s(p, 1, song);
    Buffer first(441);
    s.row(first, 441);  // half of the 882 attack frames
    // The 441 frames used attack counts 0 to 440, so the last level reached is 440/882, not one
    // half.
    const float frozen = static_cast<float>(440 / 882.0);
    EXPECT_EQ(s.synth.voice(0).envelope(), frozen);
    Buffer buf(500);
    EXPECT_EQ(s.row(buf, 500), 1);
    EXPECT_EQ(s.synth.note_column(0), 255);  // a release stays pending
    for (int m = 0; m < 440; ++m) ASSERT_EQ(buf.left(m), static_cast<float>((441 - m) / 441.0 * frozen)) << m;
    for (int m = 440; m < 500; ++m) ASSERT_EQ(bits(buf.left(m)), 0u) << m;
    // The voice keeps the level at which the release began; the falling gain is computed from it
    // and the countdown and is not stored back.
    EXPECT_EQ(s.synth.voice(0).envelope(), frozen);
    EXPECT_FALSE(s.synth.playing(0));
}

TEST(PolyVoice, ReleaseZeroIgnoresRequestsUntilReleaseIsSet) {
    SongContext song;
    Pattern p = poly_rows(4, 1);
    envelope(p, 0, 0, 64, 0, 0);
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 255);  // no effect with release 0; stays pending
    // Parameters must be applied before the note columns within a tick, or the repeated request
    // would still see release 0.
    p.set(3, P::RELEASE, 1);     // the pending 255 now releases at this tick
    Poly s(p, 1, song);
    Buffer buf(10);
    s.row(buf, 10);
    s.row(buf, 10);
    EXPECT_EQ(s.synth.voice(0).release_count(), 0u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(buf.left(k), 0.25f);
    s.row(buf, 10);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(buf.left(k), 0.25f);
    // Ticks without rendering so that the full count of 441 can be read before frames reduce it.
    s.synth.tick();
    EXPECT_EQ(s.synth.voice(0).release_count(), 441u);
    Buffer rel(450);
    s.synth.render(rel.data(), 450, 1.0f);
    for (int m = 0; m < 440; ++m) ASSERT_EQ(rel.left(m), static_cast<float>((441 - m) / 441.0 * 0.25)) << m;
    EXPECT_EQ(rel.left(440), 0.0f);
    EXPECT_FALSE(s.synth.playing(0));
}

TEST(PolyVoice, HoldEndArmsTheReleaseOnceReleaseBecomesNonZero) {
    SongContext song;
    Pattern p = poly_rows(2, 1);
    envelope(p, 0, 0, 64, 0, 0);
    p.set(0, note_col(0), 0x40);
    p.set(1, P::RELEASE, 2);
    Poly s(p, 1, song);
    Buffer buf(100);
    s.row(buf, 100);
    // With release 0 the finished hold cannot arm anything, so the voice stays at its sustain
    // level of 64/256.
    EXPECT_TRUE(s.synth.voice(0).active());
    Buffer rel(900);
    s.row(rel, 900);
    EXPECT_EQ(rel.left(0), 0.25f);  // the arming frame
    // Release 2 is 882 frames; 881 of them sound and the last one ends the voice without output.
    for (int m = 0; m < 881; ++m) ASSERT_EQ(rel.left(1 + m), static_cast<float>((882 - m) / 882.0 * 0.25)) << m;
    EXPECT_EQ(rel.left(882), 0.0f);
    EXPECT_FALSE(s.synth.voice(0).active());
}

TEST(PolyVoice, ReleaseSetToZeroDuringAReleaseSilencesIt) {
    SongContext song;
    Pattern p = poly_rows(3, 1);
    envelope(p, 0, 0, 128, 0, 1);
    p.set(0, note_col(0), 0x40);
    p.set(1, P::RELEASE, 0);
    Poly s(p, 1, song);
    Buffer buf(102);  // hold frame, arming frame, 100 release frames
    s.row(buf, 102);
    // One hold frame and one arming frame leave 100 of the 102 frames for the release, and 441 -
    // 100 = 341.
    EXPECT_EQ(s.synth.voice(0).release_count(), 341u);
    Buffer rest(400);
    // Still returns 1, because the voice is active when the render begins even though it
    // contributes only zeros.
    EXPECT_EQ(s.row(rest, 400), 1);
    for (int k = 0; k < 400; ++k) ASSERT_EQ(bits(rest.left(k)), 0u) << k;
    // The countdown went on and ended the voice after its 341 frames.
    EXPECT_FALSE(s.synth.voice(0).active());
    EXPECT_FALSE(s.synth.playing(0));
}

// The rule under test: if A is idle, the note starts A and releases B; if A is playing or
// releasing, A is asked to release and B starts or restarts. The four rows walk through these
// cases in order.
TEST(PolySynth, NoteAllocationOverOneVoicePair) {
    SongContext song;
    Pattern p = poly_rows(4, 1);
    envelope(p, 0, 0, 128, 10, 2);  // release 882 frames
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 0x41);
    p.set(2, note_col(0), 0x42);
    p.set(3, note_col(0), 0x43);
    Poly s(p, 1, song);
    const PitchTable& pt = s.synth.pitch_table();
    Buffer buf(1000);

    s.row(buf, 100);  // both idle: A starts
    EXPECT_TRUE(s.synth.playing(0));
    EXPECT_FALSE(s.synth.playing(1));

    s.row(buf, 100);  // A playing: A released, B starts
    EXPECT_EQ(s.synth.voice(0).release_count(), 882u - 100u);
    EXPECT_TRUE(s.synth.playing(1));
    EXPECT_EQ(s.synth.voice(1).increment1(), static_cast<float>(pt.frequency[0x41] * C88200));

    s.synth.tick();  // A still releasing: B restarts with the new note, A keeps its countdown
    // A second release request must not reload a running countdown, which would stretch the
    // release at every new note.
    EXPECT_EQ(s.synth.voice(0).release_count(), 782u);
    EXPECT_EQ(s.synth.voice(1).increment1(), static_cast<float>(pt.frequency[0x42] * C88200));
    // A restart clears level, phase and counters, so nothing of note 0x41 carries over into 0x42.
    EXPECT_EQ(s.synth.voice(1).envelope(), 0.0f);
    EXPECT_EQ(s.synth.voice(1).phase1(), 0.0f);
    EXPECT_EQ(s.synth.voice(1).hold_count(), 0u);
    // 1000 frames outlast the 782 left on A, while B is held for 10 * 4410 frames and stays
    // active.
    s.synth.render(buf.data(), 1000, 1.0f);  // A's release runs out
    EXPECT_FALSE(s.synth.playing(0));
    EXPECT_TRUE(s.synth.playing(1));

    s.synth.tick();  // A idle, B playing: A starts, B released
    EXPECT_TRUE(s.synth.playing(0));
    EXPECT_EQ(s.synth.voice(0).increment1(), static_cast<float>(pt.frequency[0x43] * C88200));
    EXPECT_EQ(s.synth.voice(0).release_count(), 0u);
    EXPECT_EQ(s.synth.voice(1).release_count(), 882u);
}

TEST(PolySynth, BothPlayingReleasesAAndRestartsB) {
    SongContext song;
    Pattern p = poly_rows(3, 1);
    // Attack 5 lasts 2205 frames, so all 150 rendered frames fall inside it and attack_count
    // equals the frames since the voice started.
    envelope(p, 5, 0, 128, 10, 0);  // release 0: nothing ever stops
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 0x41);
    p.set(2, note_col(0), 0x42);
    Poly s(p, 1, song);
    Buffer buf(50);
    s.row(buf, 50);
    s.row(buf, 50);
    EXPECT_TRUE(s.synth.playing(0));
    EXPECT_TRUE(s.synth.playing(1));
    EXPECT_EQ(s.synth.voice(1).attack_count(), 50u);
    s.row(buf, 50);
    EXPECT_EQ(s.synth.voice(1).attack_count(), 50u);  // restarted, then 50 frames
    EXPECT_EQ(s.synth.voice(0).attack_count(), 150u);  // the release request did nothing
    EXPECT_EQ(s.synth.voice(1).increment1(), static_cast<float>(s.synth.pitch_table().frequency[0x42] * C88200));
}

// A release is kept in the note column even when there was nothing to release, and is applied
// again at later rows until a note replaces it.
TEST(PolySynth, ReleaseOnAnIdlePairStaysPending) {
    SongContext song;
    Pattern p = poly_rows(4, 1);
    envelope(p, 0, 0, 128, 0, 1);
    p.set(0, note_col(0), 255);
    p.set(2, note_col(0), 0x40);
    Poly s(p, 1, song);
    Buffer buf(10);
    EXPECT_EQ(s.row(buf, 10), 0);
    EXPECT_EQ(s.synth.note_column(0), 255);
    EXPECT_EQ(s.row(buf, 10), 0);  // a 0 row repeats the empty release
    EXPECT_EQ(s.synth.note_column(0), 255);
    s.synth.tick();  // the note replaces it and starts normally
    EXPECT_EQ(s.synth.note_column(0), 0);
    EXPECT_TRUE(s.synth.playing(0));
    EXPECT_FALSE(s.synth.playing(1));
    // The release that was waiting must not carry over to the new note.
    EXPECT_EQ(s.synth.voice(0).release_count(), 0u);
    EXPECT_EQ(s.synth.render(buf.data(), 10, 1.0f), 1);
}

TEST(PolySynth, PendingReleaseRepeatsAtEveryAppliedRow) {
    SongContext song;
    Pattern p = poly_rows(3, 1);
    envelope(p, 0, 0, 128, 0, 0);
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 255);
    p.set(2, P::RELEASE, 3);
    Poly s(p, 1, song);
    Buffer buf(10);
    s.row(buf, 10);
    s.row(buf, 10);
    EXPECT_EQ(s.synth.voice(0).release_count(), 0u);
    s.synth.tick();
    // The row itself has 0 in the note column; the stored 255 is what triggers the release once
    // its length is 3 * 441 = 1323.
    EXPECT_EQ(s.synth.voice(0).release_count(), 3u * 441u);
}

TEST(PolySynth, NoteStartedOutsideRenderedRowsWaitsAtZero) {
    SongContext song;
    Pattern p = poly_rows(3, 1);
    envelope(p, 1, 0, 128, 0, 1);
    p.set(0, note_col(0), 0x40);
    p.set(1, note_col(0), 255);
    Poly s(p, 1, song);
    // The tick alone marks the voice as playing, but phase and envelope move with rendered frames,
    // so they wait at 0.
    s.synth.tick();  // not rendered
    EXPECT_TRUE(s.synth.playing(0));
    EXPECT_EQ(s.synth.voice(0).phase1(), 0.0f);
    EXPECT_EQ(s.synth.voice(0).envelope(), 0.0f);
    s.synth.tick();  // released before it ever rendered: from level 0
    Buffer buf(500);
    s.synth.tick();
    // 500 frames cover the 441 of the release. It fades from level 0, so it is inaudible, yet it
    // still reports 1 and ends the voice.
    EXPECT_EQ(s.synth.render(buf.data(), 500, 1.0f), 1);
    for (int k = 0; k < 500; ++k) ASSERT_EQ(bits(buf.left(k)), 0u) << k;
    EXPECT_FALSE(s.synth.playing(0));
}

TEST(PolySynth, RenderOfNoFramesRefreshesPlayingFlags) {
    SongContext song;
    Pattern p = poly_rows(1, 2);
    envelope(p, 0, 0, 128, 0, 1);
    p.set(0, note_col(1), 0x40);
    Poly s(p, 2, song);
    Buffer buf(1);
    // With no frames the stages do not move, but the return value and the flags must still reflect
    // the active voice.
    EXPECT_EQ(s.row(buf, 0), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.synth.playing(i), s.synth.voice(i).active()) << i;
    EXPECT_TRUE(s.synth.playing(2));  // column 1 uses voices 2 and 3 only
    EXPECT_FALSE(s.synth.playing(0));
}

TEST(PolySynth, ExhaustedRowsStopAllocation) {
    SongContext song;
    Pattern p = poly_rows(1, 1);
    envelope(p, 0, 0, 128, 0, 1);
    p.set(0, note_col(0), 255);
    Poly s(p, 1, song);
    Buffer buf(10);
    s.row(buf, 10);
    // The cursor equals the row count once the single row is read and must stay there on further
    // ticks.
    EXPECT_EQ(s.synth.row_cursor(), 1);
    EXPECT_EQ(s.synth.note_column(0), 255);
    s.synth.tick();
    s.synth.tick();
    EXPECT_EQ(s.synth.row_cursor(), 1);
}

TEST(PolySynth, ParameterBytesChangeOnlyWhereTheRowSetsThem) {
    SongContext song;
    Pattern p = poly_rows(2, 1);
    for (int j = 0; j < P::PARAM_COUNT; ++j) p.set(0, j, static_cast<uint8_t>(10 + j));
    p.set(1, P::CUTOFF, 0);
    Poly s(p, 1, song);
    s.synth.tick();
    s.synth.tick();
    // The cutoff must become 0: in a parameter column 0 is a real value and just 255 means no
    // change.
    for (int j = 0; j < P::PARAM_COUNT; ++j) EXPECT_EQ(s.synth.params()[j], j == P::CUTOFF ? 0 : 10 + j) << j;
}

TEST(PolyVoice, PhasesAdvanceByIncrementTimesPitchFactorAndWrap) {
    SongContext song;
    Pattern p = poly_rows(2, 1);
    // Hold 100 lasts 441000 frames, so the voice is still sounding when its phases are compared.
    envelope(p, 0, 0, 128, 100, 1);
    p.set(0, {{note_col(0), 0x9A}, {P::DETUNE, 40}});
    p.set(1, P::PITCH, 248);
    Poly s(p, 1, song);
    Buffer buf(3000);
    s.row(buf, 3000);
    const PolyVoice& v = s.synth.voice(0);
    float phase1 = 0, phase2 = 0;
    for (int k = 0; k < 3000; ++k) {
        // Phases are floats here and rounded at every frame, unlike the double phases of
        // MonoSynth. The product with the pitch factor is taken in double first.
        phase1 = static_cast<float>(phase1 + static_cast<double>(v.increment1()) * 1.0f);
        // The comparison is strict, so a phase of exactly 1.0 is left as it is; that is why the
        // bound below is less-or-equal.
        if (phase1 > 1.0f) phase1 = static_cast<float>(phase1 - 1.0);
        phase2 = static_cast<float>(phase2 + static_cast<double>(v.increment2()) * 1.0f);
        if (phase2 > 1.0f) phase2 = static_cast<float>(phase2 - 1.0);
    }
    EXPECT_EQ(v.phase1(), phase1);
    EXPECT_EQ(v.phase2(), phase2);
    EXPECT_LE(v.phase1(), 1.0f);
    // Pitch 248: twelve semitones up (0.1 as a float).
    const float factor = static_cast<float>(std::pow(1.0594630943592953, 120 * 0.10000000149011612));
    EXPECT_NEAR(factor, 2.0, 1e-5);
    s.row(buf, 1);
    // The pitch factor changes for a note already sounding, from the first frame after the tick.
    phase1 = static_cast<float>(phase1 + static_cast<double>(v.increment1()) * factor);
    if (phase1 > 1.0f) phase1 = static_cast<float>(phase1 - 1.0);
    EXPECT_EQ(v.phase1(), phase1);
    // Detune is taken at note start only.
    const float f = s.synth.pitch_table().frequency[0x9A];
    // Detune 40 gives (40 - 128) / 128 = -0.6875 semitone.
    EXPECT_EQ(v.increment2(), static_cast<float>(
                                  static_cast<float>(f * std::pow(1.0594630943592953, (40 - 128) * 0.0078125)) * C88200));
}

TEST(PolyVoice, SweepTimeZeroFiltersOnlyTheFirstFrameWithTheSweep) {
    SongContext song;
    Pattern p = poly_rows(1, 1);
    envelope(p, 0, 0, 128, 10, 1);
    p.set(0, {{note_col(0), 0x40}, {P::FILTER_MODE, 1}, {P::CUTOFF, 30}, {P::RESONANCE, 100},
              {P::SWEEP_TIME, 0}, {P::SWEEP_DEPTH, 40}, {P::SWEEP_SHAPE, 128}});
    Poly s(p, 1, song);
    Buffer buf(2);
    // One tick and two renders, so both frames belong to the same row and the sweep is not
    // restarted between them.
    s.synth.tick();
    s.synth.render(buf.data(), 1, 1.0f);
    const float base = static_cast<float>(30 * 86.47058868408203);
    const float resonance = static_cast<float>(100 * 0.00390625);
    StateVariableFilter expected;
    // Position 0 of the curve still counts, with a range of 40 * 100 = 4000 over a base of about
    // 2594.
    expected.tune(static_cast<float>(base + curve_sample(shared_dsp_tables().curve, 0.0f, 128 * 255) * 4000.0f),
                  resonance);
    EXPECT_EQ(s.synth.voice(0).filter().coefficient, expected.coefficient);
    s.synth.render(buf.data(), 1, 1.0f);
    // From the second frame on the sweep adds nothing, and the filter is tuned to the base cutoff
    // alone.
    expected.tune(base, resonance);
    EXPECT_EQ(s.synth.voice(0).filter().coefficient, expected.coefficient);
}

// Frame by frame in the Part's order: oscillators, tune, process, envelope,
// output, advance.
TEST(PolyVoice, FramesFollowThePartsOrder) {
    SongContext song;
    Pattern p = poly_rows(1, 1);
    p.set(0, {{P::PITCH, 140}, {P::WAVE1, WAVE_SAW}, {P::WAVE2, WAVE_SINE}, {P::VOLUME1, 200}, {P::VOLUME2, 120},
              {P::DETUNE, 150}, {P::ATTACK, 1}, {P::DECAY, 2}, {P::SUSTAIN, 100}, {P::HOLD, 0}, {P::RELEASE, 1},
              {P::FILTER_MODE, 3}, {P::CUTOFF, 60}, {P::RESONANCE, 200}, {P::SWEEP_TIME, 3}, {P::SWEEP_SHAPE, 77},
              {P::SWEEP_DEPTH, 90}, {note_col(0), 0x52}});
    Poly s(p, 1, song);
    const int frames = 3000;
    Buffer buf(frames);
    s.row(buf, frames);

    const WaveTable& wave = shared_dsp_tables().wave;
    const CurveTable& curve = shared_dsp_tables().curve;
    const float f = s.synth.pitch_table().frequency[0x52];
    const float inc1 = static_cast<float>(f * C88200);
    const float inc2 = static_cast<float>(static_cast<float>(f * std::pow(1.0594630943592953, 22 * 0.0078125)) * C88200);
    // Pitch 140 is 12 steps of 0.1, or 1.2 semitones up. It scales the phase advance and leaves
    // the stored increments untouched.
    const float factor = static_cast<float>(std::pow(1.0594630943592953, 12 * 0.10000000149011612));
    const float g1 = static_cast<float>(200 * 0.003921568859368563);
    const float g2 = static_cast<float>(120 * 0.003921568859368563);
    // About 0.00193 per frame, so the sweep runs out at frame 517, during the decay.
    const float sweep_step = static_cast<float>((256.0 / 3) * 2.2675736545352265e-05);
    const float base = static_cast<float>(60 * 86.47058868408203);
    const float resonance = static_cast<float>(200 * 0.00390625);
    const float range = 9000.0f;
    // Stage lengths in frames for attack 1, decay 2, hold 0 and release 1.
    const uint32_t a = 441, d = 882, h = 0, r = 441;
    const double sus = 100 / 256.0;
    StateVariableFilter filter;
    float ph1 = 0, ph2 = 0, sweep = 0, env = 0;
    uint32_t ac = 0, dc = 0, hc = 0, rc = 0;
    int ended_at = -1;
    for (int k = 0; k < frames; ++k) {
        const double o1 = wave_sample(wave, ph1, WAVE_SAW) * g1;
        const double o2 = wave_sample(wave, ph2, WAVE_SINE) * g2;
        // The oscillators are summed in double and rounded to float once, whereas the MonoSynth
        // mix rounds the first one beforehand.
        const float x = static_cast<float>((o1 + o2) * 0.5 * 1.0);
        const double sw = sweep > 1.0f ? 0.0 : curve_sample(curve, sweep, 77 * 255) * range;
        // Tuned anew at each frame, before the sample is processed, so the sweep acts on the
        // current sample.
        filter.tune(static_cast<float>(base + sw), resonance);
        const float y = filter.process(x, 3);
        double g;
        // Checked before the other stages because a running release overrides an unfinished
        // attack, decay or hold.
        if (rc > 0) {
            g = static_cast<double>(rc) / r * env;
            if (--rc == 0) {
                ended_at = k;
                // Leaves before output and phase advance, but after the filter has processed the
                // sample. The final checks on phase1 and band rest on this order.
                break;
            }
        } else if (ac < a) {
            env = static_cast<float>(static_cast<double>(ac++) / a);
            g = env;
        } else if (dc < d) {
            env = static_cast<float>(sus + (1.0 - static_cast<double>(dc++) / d) * (1.0 - sus));
            g = env;
        } else if (hc <= h) {
            env = static_cast<float>(sus);
            ++hc;
            g = env;
        } else {
            env = static_cast<float>(sus);
            // Arms the release but still puts out the sustain level; the countdown begins with the
            // next frame.
            rc = r;
            g = env;
        }
        const float out = static_cast<float>(0.0f + y * g);
        ASSERT_EQ(bits(buf.left(k)), bits(out)) << k;
        ASSERT_EQ(bits(buf.right(k)), bits(out)) << k;
        sweep += sweep_step;
        ph1 = static_cast<float>(ph1 + static_cast<double>(inc1) * factor);
        if (ph1 > 1.0f) ph1 = ph1 - 1.0f;
        ph2 = static_cast<float>(ph2 + static_cast<double>(inc2) * factor);
        if (ph2 > 1.0f) ph2 = ph2 - 1.0f;
    }
    // Frame 1765 is the ending one: 1323 frames of attack and decay, one hold, one arming and 440
    // audible release frames.
    ASSERT_EQ(ended_at, 441 + 882 + 1 + 1 + 440);
    for (int k = ended_at; k < frames; ++k) ASSERT_EQ(bits(buf.left(k)), 0u);
    EXPECT_EQ(s.synth.voice(0).phase1(), ph1);  // unchanged at the ending frame
    // Matches only if the voice also ran its filter on the ending frame, which produced no output.
    EXPECT_EQ(bits(s.synth.voice(0).filter().band), bits(filter.band));
}

}  // namespace
}  // namespace zef
