// The song source compiler: what a song compiles to, and what its mistakes say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "song/embedded_song.h"
#include "engine/device_kind.h"
#include "format/module_format.h"
#include "format/module_writer.h"
#include "language/song_columns.h"
#include "language/song_source.h"

namespace zef {
namespace {

// Compiles songs given as text and compares the image with a module built cell by cell, or the
// errors with an expected place and wording. Expected patterns start from pattern_channel, where
// no cell changes anything, and set then writes the cells that the song touches; write_module
// turns the description into bytes to compare. Other tests feed in runaway repeats, overlong words
// and random edits, and check the embedded song and the documented examples. errors_of joins a
// song's errors into one text, so that a failed assertion also says why the source was refused.
std::string errors_of(const CompiledSong& song) {
    std::string text;
    for (const SourceError& error : song.errors) text += format_source_error("song", error) + "\n";
    return text;
}

// Binary mode keeps CR LF line ends and every other byte as they are in the file. A file that
// cannot be opened gives an empty string, so callers must notice that for themselves.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Row-major cells of a channel of `type` with nothing changed.
std::vector<uint8_t> empty_rows(uint8_t type, int voices, int rows) {
    std::vector<uint8_t> cells;
    for (int k = 0; k < rows; ++k) {
        // The empty byte depends on the kind of column: 255 for a parameter, where it means no
        // change, and 0 for a note, where 255 would be a release.
        for (const ColumnInfo& column : channel_columns(type, voices)) cells.push_back(empty_cell(column.kind));
    }
    return cells;
}

// Fields not set here, such as first_row, keep their defaults, and a test that needs another value
// sets it afterwards. rows must fit in 16 bits, which allows at most 65535.
ModuleChannel pattern_channel(uint8_t type, int voices, int rows) {
    ModuleChannel channel;
    channel.type = type;
    channel.voices = static_cast<uint8_t>(voices);
    channel.row_count = static_cast<uint16_t>(rows);
    channel.rows = empty_rows(type, voices, rows);
    return channel;
}

// The row and column must lie inside the pattern, and type and voices must still be the ones the
// cells were made with, because the row width is worked out from them on each call.
void set(ModuleChannel& channel, int row, int column, uint8_t value) {
    channel.rows[static_cast<size_t>(row) * row_width(channel.type, channel.voices) + column] = value;
}

int column_of(uint8_t type, int voices, const std::string& name) {
    const std::vector<ColumnInfo> columns = channel_columns(type, voices);
    for (size_t j = 0; j < columns.size(); ++j) {
        if (columns[j].name == name) return static_cast<int>(j);
    }
    // Records a failure but lets the test go on with column 0. The test fails either way, and this
    // message names the column that is missing.
    ADD_FAILURE() << "no column " << name;
    return 0;
}

// A ramp's value in `row` as documented: the straight line rounded half away
// from zero (which std::round does; the halves are exact in a double).
uint8_t on_line(int from, int to, int first, int last, int row) {
    // The multiplication comes first and in double, so that only the division can be inexact. From
    // 200 to 0 over rows 4 to 10, row 7 gives 200 - 200 x 3 / 6 = 100. last must be greater than
    // first, or the division is by zero.
    return static_cast<uint8_t>(std::round(from + (to - from) * static_cast<double>(row - first) / (last - first)));
}

// One song that uses most of the language at once: phrases inside phrases, transposing, rests,
// layered rows, note columns and routes with and without an amount. The expected module is written
// by hand below, so a change in the meaning of any of these shows up as different bytes.
TEST(SongSource, SmallSongCompilesToTheExpectedModule) {
    const char* source = R"(# A tiny song
song "Tiny"
bpm 120
rows_per_beat 4

channel master master-track
channel kick   drum-synth
channel room   reverb
channel bass   mono-synth   first_row=2
channel pad    poly-synth   voices=2

route kick -> master 200
route bass -> room
route pad  -> room 128
route room -> master

phrase hit length=4
  0: tone_trigger=200
end

phrase riff length=4
  0: C-2
  2: off cutoff=90
end

phrase two length=8   # a phrase made of phrases
  play riff
  play riff transpose=7
end

track master
  0: volume=200
  8: bpm=140 rows_per_beat=8
end

track kick
  0: tone_pitch=3 tone_decay_time=60
  play hit x4
  1: noise_trigger=50
end

track bass
  play two
  rest 4
  play riff transpose=-12
end

track pad
  0: wave1=saw filter_mode=low-pass C-4 E-4
  6: . off
  7: note1=64
end

track room
  0: dry=100 wet=50 feedback=120 tail_mix=90
end
)";
    ModuleDescription expected;
    expected.bpm = 120;
    expected.rows_per_beat = 4;
    expected.song_rows = 16;  // the longest track: kick and bass, 16 rows

    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    // The last line of the master track is row 8, so each of its three columns has 9 cells, rows 0
    // to 8, even though most of them say no change.
    master.master_volume.assign(9, 255);
    master.master_rows_per_beat.assign(9, 255);
    master.master_bpm.assign(9, 255);
    master.master_volume[0] = 200;
    master.master_rows_per_beat[8] = 8;
    master.master_bpm[8] = 140;

    ModuleChannel kick = pattern_channel(CHANNEL_DRUM_SYNTH, 0, 16);
    set(kick, 0, 1, 3);
    set(kick, 0, 4, 60);
    // Four plays of a phrase of 4 rows start at rows 0, 4, 8 and 12. The row line for row 1,
    // written after the play, falls between them and adds its cell without disturbing them.
    for (int row : {0, 4, 8, 12}) set(kick, row, 14, 200);
    set(kick, 1, 16, 50);

    // The track has a line for row 0 only, so the pattern is one row long and not as long as the
    // song.
    ModuleChannel room = pattern_channel(CHANNEL_REVERB, 0, 1);
    set(room, 0, 0, 100);
    set(room, 0, 1, 50);
    set(room, 0, 2, 120);
    set(room, 0, 3, 90);

    // riff at 0, riff a fifth up at 4, four rows of rest, riff an octave down at 12.
    ModuleChannel bass = pattern_channel(CHANNEL_MONO_SYNTH, 0, 16);
    bass.first_row = 2;
    set(bass, 0, 10, 0x21);   // C-2: octave 2, semitone 1
    set(bass, 4, 10, 0x28);   // G-2: semitone 8
    set(bass, 12, 10, 0x11);  // C-1
    // Row 2 of each riff. Transposing moves the notes only: the release stays a release and the
    // cutoff stays 90 in all three places.
    for (int row : {2, 6, 14}) {
        set(bass, row, 10, 255);
        set(bass, row, 6, 90);
    }

    // The highest row written is 7, which gives 8 rows. In row 6 the dot skips the first note
    // column, and note1=64 in row 7 stores a raw byte that has no note name.
    ModuleChannel pad = pattern_channel(CHANNEL_POLY_SYNTH, 2, 8);
    set(pad, 0, 1, 2);      // saw
    set(pad, 0, 11, 1);     // low-pass
    set(pad, 0, 17, 0x41);  // C-4
    set(pad, 0, 18, 0x45);  // E-4
    set(pad, 6, 18, 255);
    set(pad, 7, 17, 64);

    expected.channels = {master, kick, room, bass, pad};
    // Sources before destinations, lowest index first: kick, bass, pad, room.
    expected.order = {1, 3, 4, 2, 0};
    // Channels are numbered in the order of their declarations, and the routes keep the order of
    // their lines. A route written without an amount gets 255, as bass -> room does.
    expected.routes = {{1, 0, 200}, {3, 2, 255}, {4, 2, 128}, {2, 0, 255}};

    const CompiledSong song = compile_song(source);
    ASSERT_TRUE(song.ok()) << errors_of(song);
    // Comparing the written bytes covers the whole module, including settings that this test never
    // mentions and that must therefore have their defaults.
    EXPECT_EQ(song.image, write_module(expected));
}

// Repeats closer than the phrase length overlap, and a later cell wins.
TEST(SongSource, OverlappingRepeatsTakeTheLaterCell) {
    // The plays start at rows 0, 2 and 4, each 2 rows after the one before although the phrase has
    // 4 rows, so their second halves run into the next play.
    const CompiledSong song = compile_song(
        "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel f resonant-filter\n"
        "phrase sweep length=4\n  0: cutoff=1\n  2: cutoff=2 mode=notch\nend\n"
        "track f\n  play sweep x3 every=2\n  3: resonance=9\nend\n");
    ASSERT_TRUE(song.ok()) << errors_of(song);
    ModuleChannel filter = pattern_channel(CHANNEL_RESONANT_FILTER, 0, 8);  // 2 x 2 + 4 rows
    // The cutoff=2 of one play falls in the row where the next play writes cutoff=1, and the later
    // play wins in rows 2 and 4. Only the last play keeps its 2, in row 6.
    for (int row : {0, 2, 4}) set(filter, row, 1, 1);
    set(filter, 6, 1, 2);
    // The first row of the phrase leaves mode alone, so a later play does not remove the notch
    // that an earlier one set. It stays in all three rows.
    for (int row : {2, 4, 6}) set(filter, row, 0, 4);
    set(filter, 3, 2, 9);
    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    // bpm and rows_per_beat are not set here, so the 125 and 4 in the source have to equal the
    // defaults of ModuleDescription. The same goes for the other expected modules that leave them
    // out.
    ModuleDescription expected;
    expected.song_rows = 8;
    expected.channels = {master, filter};
    expected.order = {1, 0};
    EXPECT_EQ(song.image, write_module(expected));
}

// Ramps write their first and last rows and every N rows between; the cells
// they write are layered like rows: whatever comes later wins.
TEST(SongSource, RampsWriteTheRoundedLine) {
    // Covers ramps in a phrase, in the master track and in a channel's track, with a step that
    // meets the last row and with steps that do not.
    const CompiledSong song = compile_song(
        "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel f resonant-filter\n"
        "phrase dip length=6\n"
        "  ramp resonance=10..3 rows=1..5\n"
        "end\n"
        "track master\n"
        "  ramp volume=0..3 rows=0..2\n"
        "  ramp volume=200..0 rows=4..10 every=3\n"
        "end\n"
        "track f\n"
        "  0: cutoff=50 mode=notch\n"
        "  ramp cutoff=14..130 rows=0..9 every=2\n"
        "  4: cutoff=1\n"
        "  play dip at=10 x2 transpose=5\n"  // parameters do not transpose
        "  ramp resonance=100..101 rows=13..18 every=5\n"
        "end\n");
    ASSERT_TRUE(song.ok()) << errors_of(song);

    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    // The second volume ramp ends at row 10, so the track has 11 rows. Rows 3, 5, 6, 8 and 9 are
    // never written and keep 255.
    master.master_volume.assign(11, 255);
    master.master_rows_per_beat.assign(11, 255);
    master.master_bpm.assign(11, 255);
    for (int row : {0, 1, 2}) master.master_volume[row] = on_line(0, 3, 0, 2, row);
    for (int row : {4, 7, 10}) master.master_volume[row] = on_line(200, 0, 4, 10, row);

    // Looking the columns up by name keeps the expectations below readable and independent of the
    // order of the columns.
    const int mode = column_of(CHANNEL_RESONANT_FILTER, 0, "mode");
    const int cutoff = column_of(CHANNEL_RESONANT_FILTER, 0, "cutoff");
    const int resonance = column_of(CHANNEL_RESONANT_FILTER, 0, "resonance");
    ModuleChannel filter = pattern_channel(CHANNEL_RESONANT_FILTER, 0, 22);  // the second dip ends at row 21
    set(filter, 0, mode, 4);
    // Steps of 2 from row 0 reach row 8, and the last row, 9, is written as well although it is
    // off the step. The ramp comes after the line for row 0, so its 14 replaces cutoff=50 there,
    // while the mode from that line remains.
    for (int row : {0, 2, 4, 6, 8, 9}) set(filter, row, cutoff, on_line(14, 130, 0, 9, row));
    set(filter, 4, cutoff, 1);
    // Two plays of a 6-row phrase placed at row 10 start at rows 10 and 16. The ramp inside counts
    // its rows from the start of the phrase, so it writes rows 11 to 15 and 17 to 21.
    for (int start : {10, 16}) {
        for (int row = 1; row <= 5; ++row) set(filter, start + row, resonance, on_line(10, 3, 1, 5, row));
    }
    set(filter, 13, resonance, 100);
    set(filter, 18, resonance, 101);

    ModuleDescription expected;
    expected.song_rows = 22;
    expected.channels = {master, filter};
    expected.order = {1, 0};
    EXPECT_EQ(song.image, write_module(expected));

    // The rule at work: 14 + 116 x 2 / 9 = 39.8 gives 40, 0 + 3 x 1 / 2 = 1.5
    // gives 2, and 10 - 7 x 2 / 4 = 6.5 gives 7: the value is rounded, not
    // the step (10 + round(-3.5) would be 6).
    EXPECT_EQ(song.module.channels[1].rows[2 * 3 + cutoff], 40);
    EXPECT_EQ(song.module.channels[0].master_volume[1], 2);
    // Row 13 is the same row of the phrase as row 19, checked next, but the ramp written after the
    // play put 100 over the 7.
    EXPECT_EQ(song.module.channels[1].rows[(10 + 3) * 3 + resonance], 100);
    EXPECT_EQ(song.module.channels[1].rows[(16 + 3) * 3 + resonance], 7);
}

// play column=N moves the notes of a phrase, and of the phrases it plays, to
// note column N on; its parameters stay where they are.
TEST(SongSource, PlayColumnMovesNotes) {
    // hit_moved shifts the notes of hit by one column and is itself played with a shift, which
    // shows that shifts add up through nested phrases.
    const CompiledSong song = compile_song(
        "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel pad poly-synth voices=3\n"
        "phrase line length=4\n"
        "  0: cutoff=9 C-4\n"
        "  1: note1=off\n"
        "  2: . E-4\n"
        "end\n"
        "phrase hit length=2\n"
        "  0: C-4\n"
        "  1: off\n"
        "end\n"
        "phrase hit_moved length=2\n"
        "  play hit column=2\n"
        "end\n"
        "track pad\n"
        "  play line\n"
        "  play line column=2 transpose=12\n"
        "  play hit_moved column=2\n"
        "end\n");
    ASSERT_TRUE(song.ok()) << errors_of(song);
    const int cutoff = column_of(CHANNEL_POLY_SYNTH, 3, "cutoff");
    // The note columns lie side by side, so note1 + 1 is the second and note1 + 2 the third.
    // column=N moves a note N - 1 columns on.
    const int note1 = column_of(CHANNEL_POLY_SYNTH, 3, "note1");
    // Three plays follow one another, 4 + 4 + 2 = 10 rows. The second also transposes by 12
    // semitones, one octave, which changes its notes but not its release or its cutoff.
    ModuleChannel pad = pattern_channel(CHANNEL_POLY_SYNTH, 3, 10);
    set(pad, 0, cutoff, 9);
    set(pad, 0, note1, 0x41);      // C-4
    set(pad, 1, note1, 255);
    set(pad, 2, note1 + 1, 0x45);  // E-4
    set(pad, 4, cutoff, 9);
    set(pad, 4, note1 + 1, 0x51);  // C-5, one column on
    set(pad, 5, note1 + 1, 255);
    set(pad, 6, note1 + 2, 0x55);  // E-5
    set(pad, 8, note1 + 2, 0x41);  // moved twice: 1 + 1 columns on
    set(pad, 9, note1 + 2, 255);
    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    ModuleDescription expected;
    expected.song_rows = 10;
    expected.channels = {master, pad};
    expected.order = {1, 0};
    EXPECT_EQ(song.image, write_module(expected));
}

TEST(SongSource, NoteNames) {
    struct Case {
        const char* text;
        int byte;  // -1: not a note
    };
    // The high four bits hold the octave and the low four the semitone, counted from 1: F# is the
    // seventh, so F#3 is 3 x 16 + 7 = 0x37. Cb4 crosses into the octave below and becomes 0x3C,
    // the same as B-3. Cb0 and B#15 would fall off either end and are not notes.
    const Case cases[] = {
        {"C-0", 0x01}, {"C-4", 0x41}, {"F#3", 0x37}, {"A-4", 0x4A}, {"a-4", 0x4A}, {"B-15", 0xFC},
        {"Db4", 0x42}, {"C4", 0x41},  {"Cb4", 0x3C}, {"B#3", 0x41}, {"E#2", 0x26}, {"Cb0", -1},
        {"B#15", -1},  {"C-16", -1},  {"H-4", -1},   {"C-", -1},    {"C--4", -1},  {"C-4x", -1},
    };
    for (const Case& c : cases) {
        const std::optional<uint8_t> note = parse_note_name(c.text);
        // Spelling the missing value as -1 keeps it apart from every byte, so one comparison
        // covers both kinds of case.
        EXPECT_EQ(note ? *note : -1, c.byte) << c.text;
        if (note) {
            // The byte has to come back, not the spelling: C4 and C-4 share a byte and therefore a
            // name.
            EXPECT_EQ(parse_note_name(note_name(*note)), note) << c.text;
        }
    }
    EXPECT_EQ(note_name(0x37), "F#3");
    // These have 0 or 13 to 15 in the low four bits, where no semitone lies. 0xFF is the release.
    for (int nameless : {0x00, 0x40, 0x4D, 0x4E, 0x4F, 0xFF}) EXPECT_EQ(note_name(static_cast<uint8_t>(nameless)), "");
}

// Every kind of mistake, with where it is reported. Cases with `header`
// follow these 9 lines, and their line numbers count from the first line
// after them.
constexpr const char* HEADER =
    "bpm 120\n"
    "rows_per_beat 4\n"
    "channel master master-track\n"
    "channel kick drum-synth\n"
    "channel pad poly-synth voices=2\n"
    "channel room reverb\n"
    "route kick -> room\n"
    "route pad -> room\n"
    "route room -> master\n";
// Must equal the number of line ends in HEADER. If they differ, every expected line of a case with
// the header is off.
constexpr int HEADER_LINES = 9;

TEST(SongSource, ErrorsNameTheirPlace) {
    struct Case {
        bool header;
        const char* body;
        // Lines and columns both count from 1, and the line is that of the body alone.
        int line;
        int column;
        const char* message;  // a part of it
    };
    // Columns point at the offending word or value: in "  0: cutoff=300" the name starts at column
    // 6 and the refused value at column 13. A mistake that appears only when a phrase is placed is
    // reported inside the phrase when a note or row there is at fault, as with the transposed
    // B-15, and at the play line when the placement runs too far.
    const Case cases[] = {
        // Parameters and values.
        {true, "track kick\n  0: cutoff=3\nend", 2, 6, "channel 'kick' has no parameter 'cutoff'"},
        {true, "track pad\n  0: cutof=3\nend", 2, 6, "(did you mean 'cutoff'?)"},
        {true, "track pad\n  0: cutoff=300\nend", 2, 13, "cutoff takes 0 to 254"},
        {true, "track pad\n  0: cutoff=255\nend", 2, 13, "255 is 'no change'"},
        {true, "track pad\n  0: wave1=sawtooth\nend", 2, 12, "wave1 takes 0 to 254 or one of sine, square, saw"},
        {true, "track pad\n  0: note1=0\nend", 2, 12, "0 is 'no note'"},
        {true, "track room\n  0: dry=\nend", 2, 10, "expected a value after 'dry='"},
        {true, "track room\n  0: 5\nend", 2, 6, "a bare number"},
        // Notes.
        {true, "track pad\n  0: H-4\nend", 2, 6, "'H-4' is not a note"},
        {true, "track pad\n  0: C-4 E-4 G-4\nend", 2, 14, "has 2 note columns"},
        {true, "track pad\n  0: note3=C-4\nend", 2, 6, "has 2 note columns"},
        {true, "track kick\n  0: C-4\nend", 2, 6, "has no note column"},
        {true, "phrase p length=1\n  0: B-15\nend\ntrack pad\n  play p transpose=1\nend", 2, 6,
         "leaves the notes C-0 to B-15"},
        {true, "phrase p length=1\n  0: note1=64\nend\ntrack pad\n  play p transpose=1\nend", 2, 12,
         "cannot be transposed"},
        // Channels.
        {true, "channel x drum-synt", 1, 11, "unknown device type 'drum-synt' (did you mean 'drum-synth'?)"},
        {true, "channel kick clipper", 1, 9, "channel 'kick' is declared twice"},
        {true, "channel big poly-synth voices=11", 1, 31, "voices must be 0 to 10"},
        {true, "channel m2 master-track voices=1", 1, 25, "a master-track channel has no 'voices'"},
        {true, "channel f clipper size=2", 1, 19, "unknown channel setting 'size'"},
        {true, "track kik\nend", 1, 7, "no channel named 'kik' (did you mean 'kick'?)"},
        {true, "channel short clipper rows=2\ntrack short\n  2: drive=1\nend", 3, 3, "past the 2 rows of channel 'short'"},
        // Routes and the processing order.
        {true, "route pad -> rom 10", 1, 14, "no channel named 'rom' (did you mean 'room'?)"},
        {true, "route pad room", 1, 7, "expected a route written 'route SOURCE -> DESTINATION AMOUNT'"},
        {true, "route pad -> room 256", 1, 19, "the route's amount must be 0 to 255"},
        {true, "order kick pad rooom master", 1, 16, "no channel named 'rooom'"},
        {true, "order kick kick room master", 1, 12, "channel 'kick' is named twice"},
        {true, "order master kick pad room", 1, 23, "the order must end with channel 0, 'master'"},
        {true, "order kick room master", 1, 1, "the order names 3 channels, but the song has 4 (missing: pad)"},
        {true, "route room -> pad", 1, 7, "the routes pad -> room -> pad form a loop"},
        {true, "route master -> room", 1, 7, "would never be heard"},
        // Phrases and placements.
        {true, "song_rows 8\nphrase p length=4\n  0: tone_trigger=9\nend\ntrack kick\n  play p at=6\nend", 6, 8,
         "phrase 'p' placed at row 6 runs to row 9, past the end of the song (song_rows 8)"},
        {true, "song_rows 8\nphrase p length=4\nend\ntrack kick\n  play p x3\nend", 5, 8,
         "placed at row 0 x3 runs to row 11, past the end of the song"},
        {true, "phrase p length=4\nend\nphrase q length=6\n  play p at=3\nend\ntrack kick\n  play q\nend", 4, 8,
         "past the end of phrase 'q' (length 6)"},
        {true, "track kick\n  play nope\nend", 2, 8, "no phrase named 'nope'"},
        {true, "phrase p length=4\n  4: tone_trigger=1\nend\ntrack kick\n  play p\nend", 2, 3,
         "row 4 is past the end of phrase 'p'"},
        {true, "phrase p length=4\n  play q\nend\nphrase q length=4\n  play p\nend\ntrack kick\n  play p\nend", 5, 8,
         "phrase 'p' plays itself"},
        {true, "phrase p\nend", 1, 9, "needs its length in rows"},
        {true, "phrase p 16\nend", 1, 10, "write the phrase's length as length=16"},
        {true, "track kick\n  play p at 16\nend", 2, 10, "write at=16"},
        {true, "track kick\n  0: bpm=140\nend", 2, 6, "tempo and volume changes go in the track of the master-track"},
        {true, "phrase p length=4\nend\nphrase p length=2\nend", 3, 8, "phrase 'p' is defined twice"},
        {true, "track kick\n  play p every=0\nend", 2, 16, "every must be 1 to 65535"},
        {true, "track kick\n  play p x0\nend", 2, 10, "a repeat count is written x1 to x65535"},
        {true, "track kick\n  play p speed=2\nend", 2, 10, "unknown play setting 'speed'"},
        {true, "track pad\n  play p column=11\nend", 2, 17, "column must be 1 to 10"},
        {true, "phrase p length=1\n  0: C-4 E-4\nend\ntrack pad\n  play p column=2\nend", 2, 10,
         "moves this note from note column 2 to 3, but poly-synth channel 'pad' has 2 note columns"},
        {true, "phrase p length=1\n  0: note2=C-4\nend\nphrase q length=1\n  play p column=2\nend\n"
               "track pad\n  play q column=3\nend", 2, 12, "moves this note from note column 2 to 5"},
        // Ramps.
        {true, "ramp cutoff=1..2 rows=0..3", 1, 1, "'ramp' belongs inside a phrase or a track"},
        {true, "track pad\n  ramp cutoff=14..300 rows=0..3\nend", 2, 19, "a ramp's values must be 0 to 254"},
        {true, "track pad\n  ramp cutoff=255..3 rows=0..3\nend", 2, 15, "(255 is 'no change')"},
        {true, "track pad\n  ramp cutoff=14-130 rows=0..3\nend", 2, 15, "a ramp's values are written FROM..TO"},
        {true, "track pad\n  ramp cutof=1..2 rows=0..3\nend", 2, 8, "no parameter 'cutof' (did you mean 'cutoff'?)"},
        {true, "track kick\n  ramp cutoff=1..2 rows=0..3\nend", 2, 8, "channel 'kick' has no parameter 'cutoff'"},
        {true, "track pad\n  ramp note1=1..20 rows=0..3\nend", 2, 8, "note1 is a note column"},
        {true, "track pad\n  ramp cutoff=1..2 rows=8..4\nend", 2, 25, "to a later last row, not 8..4"},
        {true, "track pad\n  ramp cutoff=1..2 rows=4..4\nend", 2, 25, "(one row is a row line)"},
        {true, "track pad\n  ramp cutoff=1..2 rows=4\nend", 2, 25, "a ramp's rows are written FROM..TO"},
        {true, "track pad\n  ramp cutoff=1..2 rows=0..65535\nend", 2, 28, "a ramp's rows must be 0 to 65534"},
        {true, "track pad\n  ramp cutoff=1..2 rows=0..8 every=0\nend", 2, 36, "every must be 1 to 65535"},
        {true, "track pad\n  ramp cutoff=1..2\nend", 2, 19, "a ramp needs its rows"},
        {true, "track pad\n  ramp rows=0..4\nend", 2, 17, "a ramp needs a parameter and its values"},
        {true, "track pad\n  ramp cutoff 1..2 rows 0..4\nend", 2, 8, "write cutoff=1..2"},
        {true, "track pad\n  ramp cutoff=1..2 resonance=3..4 rows=0..4\nend", 2, 20,
         "write another ramp line for 'resonance'"},
        {true, "track pad\n  ramp cutoff=1..2 row=0..4\nend", 2, 20, "setting 'row' (did you mean 'rows'?)"},
        {true, "track pad\n  ramp cutoff=1..2 rows=0..4 rows=1..5\nend", 2, 30, "'rows' is given twice"},
        {true, "phrase p length=4\n  ramp cutoff=1..2 rows=0..4\nend\ntrack pad\n  play p\nend", 2, 25,
         "the ramp's last row 4 is past the end of phrase 'p' (length 4"},
        {true, "channel short clipper rows=2\ntrack short\n  ramp drive=1..2 rows=0..2\nend", 3, 24,
         "the ramp's last row 2 is past the 2 rows of channel 'short'"},
        {true, "track master\n  ramp bpm=30..2 rows=0..4\nend", 2, 8, "row 4 sets bpm 2 x rows_per_beat 4"},
        // Structure.
        {true, "tempo 120", 1, 1, "unknown statement 'tempo'"},
        {true, "track kick\n  0: tone_trigger=1", 1, 7, "track 'kick' has no 'end'"},
        {true, "track kick\nroute kick -> room\nend", 2, 1, "is an 'end' missing?"},
        {true, "end", 1, 1, "'end' without a phrase or track"},
        {true, "track kick\n  0 tone_trigger=1\nend", 2, 5, "expected ':' after the row number"},
        {true, "track kick\n  70000: tone_trigger=1\nend", 2, 3, "past the last row a channel can have"},
        {true, "song \"abc", 1, 6, "the string has no closing"},
        {true, "bpm 130", 1, 1, "'bpm' is given twice"},
        // Tempo and length.
        {false, "bpm 5\nrows_per_beat 5\nchannel master master-track", 1, 5, "below 30 rows a minute"},
        {false, "rows_per_beat 4\nchannel master master-track", 1, 1, "the song has no 'bpm' line"},
        {false, "bpm 0\nrows_per_beat 4\nchannel master master-track", 1, 5, "bpm must be 1 to 255"},
        {false, "bpm 120\nrows_per_beat 4", 1, 1, "the song declares no channel"},
        {true, "track master\n  4: bpm=2 rows_per_beat=3\nend", 2, 6, "row 4 sets bpm 2 x rows_per_beat 3"},
        {true, "track master\n  1: rows_per_beat=1 volume=3\n  2: bpm=29\nend", 3, 6, "row 2 sets bpm 29 x rows_per_beat 1"},
        {true, "song_rows 2000000", 1, 11, "more than a WAV file can hold"},
    };
    for (const Case& c : cases) {
        const std::string source = (c.header ? std::string(HEADER) : std::string()) + c.body + "\n";
        const CompiledSong song = compile_song(source);
        const std::string label = std::string("source:\n") + c.body;
        // Fatal, because the checks below read the first error and there is none when the song
        // compiled.
        ASSERT_FALSE(song.ok()) << label;
        EXPECT_TRUE(song.image.empty()) << label;
        // Only the first error is compared; a case may lead to further ones, and the failure
        // message prints them all.
        const SourceError& error = song.errors[0];
        EXPECT_EQ(error.line, c.line + (c.header ? HEADER_LINES : 0)) << label << "\n" << errors_of(song);
        EXPECT_EQ(error.column, c.column) << label << "\n" << errors_of(song);
        EXPECT_NE(error.message.find(c.message), std::string::npos) << label << "\n" << errors_of(song);
    }
}

// A mistake does not stop the compiler: a bad value in one track and bad cells in the next are all
// found in one run, in the order of their lines.
TEST(SongSource, ReportsSeveralErrorsInSourceOrderUpToALimit) {
    const CompiledSong few = compile_song(std::string(HEADER) +
                                          "track pad\n  0: cutoff=999\nend\ntrack kick\n  0: tone_pich=1\n"
                                          "  1: tone_pitch=1 blend_mix=-1\nend\n");
    ASSERT_EQ(few.errors.size(), 3u) << errors_of(few);
    EXPECT_EQ(few.errors[0].line, HEADER_LINES + 2);
    EXPECT_EQ(few.errors[1].line, HEADER_LINES + 5);
    // In this line the first cell is right and the second wrong, so a line is read on past a good
    // cell.
    EXPECT_EQ(few.errors[2].line, HEADER_LINES + 6);

    std::string many = HEADER;
    // There have to be at least as many bad statements as MAX_SOURCE_ERRORS, or the count would
    // show the number of statements and not the limit.
    for (int i = 0; i < 30; ++i) many += "nonsense\n";
    EXPECT_EQ(compile_song(many).errors.size(), MAX_SOURCE_ERRORS);
}

// Phrases that would expand without end stop with an error, quickly and
// without exhausting the stack.
TEST(SongSource, RunawayPhrasesStopWithAnError) {
    const std::string head = "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel f clipper\n";
    // 100 phrases, each playing the next.
    std::string deep = head;
    for (int i = 0; i < 100; ++i) {
        deep += "phrase p" + std::to_string(i) + " length=4\n";
        // Each phrase plays one that is defined further down, so a play has to find phrases that
        // come later in the text. Only the last phrase writes a cell.
        deep += i < 99 ? "  play p" + std::to_string(i + 1) + "\n" : std::string("  0: drive=1\n");
        deep += "end\n";
    }
    deep += "track f\n  play p0\nend\n";
    const CompiledSong nested = compile_song(deep);
    // Exactly one error: the phrases above the limit must not each add a message of their own.
    ASSERT_EQ(nested.errors.size(), 1u) << errors_of(nested);
    EXPECT_NE(nested.errors[0].message.find("nest more than 64"), std::string::npos);

    // 12 levels of 8 plays each: 8^11 placements of the last phrase.
    std::string wide = head;
    for (int level = 0; level < 12; ++level) {
        wide += "phrase w" + std::to_string(level) + " length=4\n";
        // The last level plays nothing and writes one cell instead. With only 12 levels the limit
        // on nesting is not reached, so the bound on repeated cells has to stop this song.
        for (int k = 0; k < 8 && level < 11; ++k) wide += "  play w" + std::to_string(level + 1) + " at=0\n";
        wide += level == 11 ? "  0: drive=1\n" : "";
        wide += "end\n";
    }
    wide += "track f\n  play w0\nend\n";
    const CompiledSong expanded = compile_song(wide);
    ASSERT_EQ(expanded.errors.size(), 1u) << errors_of(expanded);
    EXPECT_NE(expanded.errors[0].message.find("write the same cells over and over"), std::string::npos);
}

// The compiler writes at most CELL_WORK_ALLOWANCE cells more than the module's
// patterns hold, however the repeats are nested: each of these would write
// billions of cells over the same few (the first in minutes, before the
// bound), and each stops with one error.
TEST(SongSource, RepeatsThatWriteTheSameCellsOverAndOverStop) {
    const std::string head = "bpm 125\nrows_per_beat 4\nchannel master master-track\n";
    std::string channels;
    for (int c = 1; c <= 32; ++c) channels += "channel p" + std::to_string(c) + " poly-synth voices=10\n";
    std::string wide_row = "0:";
    // One row line that sets the same cell 9,000 times. Played 10,000 times on 32 channels, it
    // would write 32 x 10,000 x 9,000 = 2,880,000,000 cells. The remainder of 200 keeps every
    // value in range.
    for (int i = 0; i < 9000; ++i) wide_row += " cutoff=" + std::to_string(i % 200);
    std::string wide = head + channels + "phrase p length=1\n" + wide_row + "\nend\n";
    // p is 2 rows long and is played 10,000 times one row apart, so q needs 10,000 + 1 rows. r
    // plays q 1,000 times in the same place, and six plays of r take 60,006 rows, which still fit
    // in a channel.
    std::string nested = head + channels + "phrase p length=2\n0: cutoff=1 resonance=2\nend\n" +
                         "phrase q length=10001\nplay p x10000 every=1\nend\nphrase r length=10001\n";
    for (int i = 0; i < 1000; ++i) nested += "play q at=0\n";
    nested += "end\n";
    std::string ramps = head + "channel f clipper\ntrack f\n";
    // Each ramp covers all 65,535 rows a channel can have, so 300 of them write 19,660,500 cells
    // to a single column.
    for (int i = 0; i < 300; ++i) ramps += "ramp drive=0..254 rows=0..65534\n";
    ramps += "end\n";
    for (int c = 1; c <= 32; ++c) {
        wide += "track p" + std::to_string(c) + "\nplay p x10000\nend\n";
        nested += "track p" + std::to_string(c) + "\nplay r x6\nend\n";
    }
    for (const std::string& source : {wide, nested, ramps}) {
        const CompiledSong song = compile_song(source);
        // One error, although 32 tracks may each go over the bound: compiling stops at the first.
        // The cut at 2,000 characters keeps a failure readable.
        ASSERT_EQ(song.errors.size(), 1u) << errors_of(song).substr(0, 2000);
        EXPECT_NE(song.errors[0].message.find("write the same cells over and over"), std::string::npos)
            << song.errors[0].message;
    }

    // The bound exactly: a clipper's 65,535 rows of 2 cells hold 131,070
    // cells, a ramp over them writes 65,535, and laying the track counts one.
    // 1 + 258 x 65,535 = 16,908,031 is within 131,070 + 2^24 = 16,908,286;
    // a 259th ramp is not.
    const auto ramped = [&](int count) {
        std::string text = head + "channel f clipper\ntrack f\n";
        for (int i = 0; i < count; ++i) text += "ramp drive=0..254 rows=0..65534\n";
        return compile_song(text + "end\n");
    };
    EXPECT_TRUE(ramped(258).ok()) << errors_of(ramped(258));
    // 1 + 259 x 65,535 = 16,973,566, which is above 16,908,286.
    EXPECT_FALSE(ramped(259).ok());
}

// A message that quotes a word of 10 MB is a line of a few hundred bytes,
// with the word's start and end; a name or value of more than 255 bytes in a
// row is refused where it stands.
TEST(SongSource, AnErrorQuotingALongWordKeepsItsStartAndEnd) {
    // 10 << 20 is 10,485,760, so the word is that many letters with a marked start and end that
    // the message can be searched for.
    const std::string word = "start" + std::string(10 << 20, 'w') + "end";
    const CompiledSong statement = compile_song(word + "\n");
    ASSERT_EQ(statement.errors.size(), 1u);
    const std::string& message = statement.errors[0].message;
    EXPECT_LE(message.size(), 400u);
    // rfind from position 0 can match only at the very start, so this asks whether the message
    // begins with the text.
    EXPECT_EQ(message.rfind("unknown statement 'startww", 0), 0u) << message.substr(0, 100);
    EXPECT_NE(message.find("wwend'"), std::string::npos);

    const std::string head = "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel p poly-synth\ntrack p\n";
    // 256 letters is one more than a name may have. The row number and the first cell with the
    // spaces after them take 12 characters, which puts the long name at column 13.
    const CompiledSong cell = compile_song(head + "0: cutoff=1 " + std::string(256, 'n') + "=1\nend\n");
    ASSERT_EQ(cell.errors.size(), 1u) << errors_of(cell);
    EXPECT_EQ(cell.errors[0].column, 13);
    EXPECT_NE(cell.errors[0].message.find("more than 255 bytes"), std::string::npos);
}

// Broken variants of a real song compile or report errors that point into
// the text; none crashes (the sanitizer build makes this strict).
TEST(SongSource, MutatedSongsFailCleanly) {
    const std::string original = read_text(std::string(ZEF_SOURCE_DIR) + "/song/song.zefs");
    // read_text returns an empty string for a file it cannot open, and without this check the loop
    // would go on to test 400 empty songs.
    ASSERT_FALSE(original.empty());
    // Mostly characters that mean something in a song source, so that an inserted one often lands
    // as broken syntax and not as a slightly different name.
    const std::string alphabet = " \t\n\r#=:->.\"\\0123456789xoffC-#b_azZ";
    // With a fixed seed a failing round comes back when the same build runs again.
    std::mt19937 rng(99);
    int failed = 0;
    for (int i = 0; i < 400; ++i) {
        std::string text = original;
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Earlier edits may have removed everything, and the remainder by the text's size below
        // would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.erase(at, 1 + rng() % 8); break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                // Any byte at all, so zero bytes and bytes outside ASCII reach the compiler too.
                case 2: text[at] = static_cast<char>(rng() % 256); break;
                // Copies up to 39 characters from elsewhere in the song, which gives repeated or
                // misplaced pieces of valid source that single characters would seldom produce.
                default: text.insert(at, text.substr(rng() % text.size(), rng() % 40)); break;
            }
        }
        const CompiledSong song = compile_song(text);
        // Text after the last line end counts as a line, even when it is empty, so an error
        // reported at the very end of the text is still within range.
        const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        // An image is there exactly when the song compiled; a refused song must not leave part of
        // one behind.
        EXPECT_EQ(song.ok(), !song.image.empty());
        for (const SourceError& error : song.errors) {
            EXPECT_GE(error.line, 1);
            EXPECT_LE(error.line, lines);
            EXPECT_GE(error.column, 1);
            EXPECT_FALSE(error.message.empty());
        }
        failed += song.ok() ? 0 : 1;
    }
    EXPECT_GT(failed, 200);  // the mutations do break most songs
}

// The lexer's corners: comments, '#' inside notes, CR LF line ends, spaces
// around '=', arrows without spaces, hexadecimal values.
TEST(SongSource, WrittenFormsThatMeanTheSame) {
    const CompiledSong plain = compile_song(
        "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel lead mono-synth\n"
        "route lead -> master 255\ntrack lead\n  0: cutoff=16 F#3\nend\n");
    // The route leaves out its amount, which stands for 255, Gb3 is the same byte as F#3, and 0x10
    // is 16. The text also ends without a line end after the last end.
    const CompiledSong varied = compile_song(
        "# comment\r\nbpm 125 # tempo\r\nrows_per_beat 4\r\nchannel master master-track\r\n"
        "channel lead mono-synth\r\nroute lead->master\r\ntrack lead\r\n0 : cutoff = 0x10   Gb3 # the line\r\nend");
    ASSERT_TRUE(plain.ok()) << errors_of(plain);
    ASSERT_TRUE(varied.ok()) << errors_of(varied);
    EXPECT_EQ(plain.image, varied.image);
}

TEST(SongSource, EmbeddedSongIsTheCompiledSongSource) {
    // Fails when song.zefs or the compiler's output changes and the embedded bytes are not made
    // anew from it.
    const CompiledSong song = compile_song(read_text(std::string(ZEF_SOURCE_DIR) + "/song/song.zefs"));
    ASSERT_TRUE(song.ok()) << errors_of(song);
    const std::vector<uint8_t> embedded(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE);
    EXPECT_EQ(song.image, embedded);
}

// Every complete song in the format's documentation compiles.
TEST(SongSource, DocumentedExamplesCompile) {
    const std::string doc = read_text(std::string(ZEF_SOURCE_DIR) + "/docs/song-format.md");
    int examples = 0;
    // Starts looking again from the position that the body leaves in start, so each round finds
    // the next example.
    for (size_t start = doc.find("```zefs\n"); start != std::string::npos; start = doc.find("```zefs\n", start)) {
        // The opening mark with its line end is 8 characters long; the song begins right after it.
        start += 8;
        const size_t end = doc.find("```", start);
        // Without a closing mark the rest of the document would be taken as one song.
        ASSERT_NE(end, std::string::npos);
        const CompiledSong song = compile_song(doc.substr(start, end - start));
        EXPECT_TRUE(song.ok()) << "example " << examples << ":\n" << errors_of(song);
        ++examples;
        // Skips the closing mark, so that the next search cannot take it for part of an opening
        // one.
        start = end + 3;
    }
    // Also catches a document that could not be read, or examples marked in another way, since the
    // loop would then find nothing and pass.
    EXPECT_GE(examples, 1);
}

}  // namespace
}  // namespace zef

namespace zef {
namespace {

// A type name that is none of the kinds' gets the list of all of them.
TEST(SongSource, AnUnknownDeviceTypeListsEveryKind) {
    const CompiledSong song = compile_song("bpm 125\nrows_per_beat 4\nchannel m master-track\nchannel x drum-synt\n");
    ASSERT_EQ(song.errors.size(), 1u);
    const std::string& message = song.errors[0].message;
    EXPECT_NE(message.find("; the types are master-track, "), std::string::npos) << message;
    for (const DeviceKind* kind : device_kinds()) {
        // The space before the name ties the match to the list. In a suggestion such as
        // 'drum-synth' the name follows a quote, so it cannot stand in for a missing entry.
        EXPECT_NE(message.find(std::string(" ") + kind->name), std::string::npos) << kind->name << ": " << message;
    }
}

}  // namespace
}  // namespace zef
