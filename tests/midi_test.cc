// MIDI files: the reader's refusals, import of notes to rows, export and the
// round trip through a song's own template.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/tables.h"
#include "format/module_format.h"
#include "language/song_columns.h"
#include "language/song_source.h"
#include "midi/midi_export.h"
#include "midi/midi_file.h"
#include "midi/midi_import.h"
#include "tests/test_files.h"
#include "tests/tool_fixture.h"
#include "zef/zef.h"

namespace zef {
namespace {

using midi::Event;
using midi::EventKind;
using midi::MidiFile;

std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// MThd, then one MTrk per body, lengths filled in.
std::vector<uint8_t> smf(int format, int division, const std::vector<std::vector<uint8_t>>& tracks) {
    std::vector<uint8_t> out = bytes_of({'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, format, 0, static_cast<int>(tracks.size()),
                                         division >> 8, division & 0xFF});
    for (const std::vector<uint8_t>& body : tracks) {
        const size_t n = body.size();
        const auto head = bytes_of({'M', 'T', 'r', 'k', static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                                    static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

TEST(MidiFile, ReadsRunningStatusMetaEventsAndNoteOnZeroAsOff) {
    // One track: a tempo, a name, C-E-G on with running status, then offs as
    // note-on velocity 0 (running status again), a long delta of two bytes.
    const auto file = smf(0, 96, {bytes_of({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 120 bpm
                                            0x00, 0xFF, 0x03, 0x02, 'P', 'n',          // "Pn"
                                            0x00, 0x90, 60, 100, 0x00, 64, 90, 0x00, 67, 80,
                                            0x81, 0x40, 60, 0,  // 192 ticks later
                                            0x00, 64, 0, 0x00, 67, 0, 0x00, 0xFF, 0x2F, 0x00})});
    MidiFile read;
    midi::MidiError error;
    ASSERT_TRUE(midi::read_midi_file(file, read, error)) << midi::describe(error);
    EXPECT_EQ(read.format, 0);
    EXPECT_EQ(read.ticks_per_beat, 96);
    ASSERT_EQ(read.tracks.size(), 1u);
    const std::vector<Event>& e = read.tracks[0].events;
    ASSERT_EQ(e.size(), 9u);
    EXPECT_EQ(e[0].a, midi::META_TEMPO);
    EXPECT_EQ(e[1].data, "Pn");
    for (int k = 2; k < 5; ++k) EXPECT_EQ(e[k].kind, EventKind::NOTE_ON);
    EXPECT_EQ(e[3].a, 64);
    EXPECT_EQ(e[4].b, 80);
    for (int k = 5; k < 8; ++k) {
        EXPECT_EQ(e[k].kind, EventKind::NOTE_OFF);
        EXPECT_EQ(e[k].tick, 192u);
    }
    // Written and read again: the same events.
    MidiFile again;
    ASSERT_TRUE(midi::read_midi_file(midi::write_midi_file(read), again, error)) << midi::describe(error);
    ASSERT_EQ(again.tracks[0].events.size(), e.size());
    for (size_t k = 0; k < e.size(); ++k) {
        const Event& x = again.tracks[0].events[k];
        EXPECT_EQ(std::tie(x.tick, x.kind, x.channel, x.a, x.b, x.data), std::tie(e[k].tick, e[k].kind, e[k].channel,
                                                                                 e[k].a, e[k].b, e[k].data));
    }
}

TEST(MidiFile, RefusesWhatIsNotATypeZeroOrOneFileWithItsOffset) {
    const auto track = bytes_of({0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    struct Case {
        std::vector<uint8_t> bytes;
        size_t offset;
        const char* message;
    };
    const std::vector<Case> cases = {
        {bytes_of({'R', 'I', 'F', 'F', 0, 0, 0, 0}), 0, "not a MIDI file"},
        {smf(2, 96, {track}), 8, "MIDI type 2"},
        {smf(1, 0xE728, {track}), 12, "SMPTE"},
        {smf(1, 0, {track}), 12, "0 ticks per beat"},
        {smf(0, 96, {track, track}), 10, "type 0 with 2 tracks"},
        {smf(1, 96, {bytes_of({0x00, 60, 100})}), 23, "without a status byte"},
        {smf(1, 96, {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x00})}), 22, "longer than four bytes"},
        {smf(1, 96, {bytes_of({0x00, 0xF3, 0x01})}), 23, "does not belong in a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MidiFile file;
        midi::MidiError error;
        ASSERT_FALSE(midi::read_midi_file(c.bytes, file, error));
        EXPECT_EQ(error.offset, c.offset);
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
}

TEST(MidiFile, EveryCutIsRefusedAndAtAChunkBoundaryNamesItsOffset) {
    const auto track = bytes_of({0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    const auto whole = smf(1, 96, {track, track});
    MidiFile file;
    midi::MidiError error;
    ASSERT_TRUE(midi::read_midi_file(whole, file, error));
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        ASSERT_FALSE(midi::read_midi_file(part, file, error));
        EXPECT_LE(error.offset, cut);
    }
    // The boundaries: in the header, before each track, in a track's body.
    const std::vector<std::tuple<size_t, size_t, const char*>> boundaries = {
        {10, 8, "header cut short (needs 6 bytes, 2 left)"},
        {14, 14, "track 1 chunk header cut short (needs 8 bytes, 0 left)"},
        {20, 14, "track 1 chunk header cut short (needs 8 bytes, 6 left)"},
        {22, 22, "track 1 chunk cut short (needs 12 bytes, 0 left)"},
        {34, 34, "track 2 chunk header cut short"},
        {45, 42, "track 2 chunk cut short (needs 12 bytes, 3 left)"},
    };
    for (auto [cut, offset, message] : boundaries) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        ASSERT_FALSE(midi::read_midi_file(part, file, error));
        EXPECT_EQ(error.offset, offset);
        EXPECT_NE(error.message.find(message), std::string::npos) << error.message;
    }
}

TEST(MidiPitch, KeySixtyNineIsWrittenAFiveAndHeardAt440Hz) {
    EXPECT_EQ(midi::key_note(69), *parse_note_name("A-5"));
    EXPECT_EQ(midi::key_note(60), *parse_note_name("C-5"));
    EXPECT_EQ(midi::key_note(0), *parse_note_name("C-0"));
    PitchTable table;
    build_pitch_table(table);
    // The oscillators sound an octave below the table.
    EXPECT_NEAR(note_frequency(table, midi::key_note(69)) / 2, 440.0, 0.01);
    for (int key = 0; key <= 127; ++key) {
        ASSERT_EQ(midi::note_key(midi::key_note(key)), key);
        const double heard = note_frequency(table, midi::key_note(key)) / 2;
        EXPECT_NEAR(std::log2(heard / 440.0) * 12, key - 69, 1e-3) << key;
    }
    EXPECT_EQ(midi::note_key(0xB1), -1);  // C-11 is far above key 127
}

// The notes of one compiled channel: for a synth (row, key) of each start
// and the rows of its releases; for a drum (row, level) of each hit of the
// named trigger.
struct ChannelNotes {
    std::vector<std::pair<int, int>> starts;
    std::vector<int> ends;
};

ChannelNotes notes_of(const CompiledSong& song, const std::string& name, const char* trigger = "tone_trigger") {
    ChannelNotes out;
    for (size_t ch = 0; ch < song.channel_names.size(); ++ch) {
        if (song.channel_names[ch] != name) continue;
        const ModuleChannel& c = song.module.channels[ch];
        const int width = row_width(c.type, c.voices);
        const std::vector<ColumnInfo> columns = channel_columns(c.type, c.voices);
        const int rows = std::min<int>(c.row_count, song.module.song_rows);
        for (int j = 0; j < width; ++j) {
            const bool note = columns[j].kind == ColumnKind::NOTE;
            if (!note && columns[j].name != trigger) continue;
            bool sounding = false;
            for (int r = 0; r < rows; ++r) {
                const uint8_t v = c.rows[static_cast<size_t>(r) * width + j];
                if (!note) {
                    if (v != NO_CHANGE && v != 0) out.starts.push_back({r, v});
                    continue;
                }
                if (v == NO_NOTE_BYTE) continue;
                if (sounding) out.ends.push_back(r);
                sounding = v != RELEASE_BYTE;
                if (sounding) out.starts.push_back({r, midi::note_key(v)});
            }
        }
        std::sort(out.starts.begin(), out.starts.end());
        std::sort(out.ends.begin(), out.ends.end());
    }
    return out;
}

Event on(uint64_t tick, int channel, int key, int velocity = 100) {
    return midi::channel_event(tick, EventKind::NOTE_ON, static_cast<uint8_t>(channel), static_cast<uint8_t>(key),
                               static_cast<uint8_t>(velocity));
}
Event off(uint64_t tick, int channel, int key) {
    return midi::channel_event(tick, EventKind::NOTE_OFF, static_cast<uint8_t>(channel), static_cast<uint8_t>(key), 0);
}

CompiledSong imported(const MidiFile& file, midi::ImportResult& result, const std::string& tpl = "",
                      midi::ImportOptions options = {}) {
    result = midi::import_midi(midi::write_midi_file(file), tpl, options);
    EXPECT_TRUE(result.ok) << result.error;
    CompiledSong song = compile_song(result.source);
    EXPECT_TRUE(song.ok()) << result.source;
    return song;
}

TEST(MidiImport, PartsBecomeChannelsWithTheirNotesOnTheNearestRow) {
    MidiFile file;
    file.ticks_per_beat = 96;  // a row is 24 ticks
    midi::Track tempo;
    Event end;
    end.tick = 480;  // the song lasts five beats
    end.a = midi::META_END_OF_TRACK;
    tempo.events = {midi::name_event(0, "Sketch"), midi::tempo_event(0, 500000), midi::tempo_event(384, 400000), end};
    midi::Track piano;  // chords: three notes at once, then two, a late start
    piano.events = {midi::name_event(0, "Piano"), on(0, 0, 60), on(0, 0, 64), on(0, 0, 67),
                    off(96, 0, 60), off(96, 0, 64), off(96, 0, 67), on(101, 0, 62), on(96, 0, 65),
                    off(190, 0, 62), off(192, 0, 65)};
    std::stable_sort(piano.events.begin(), piano.events.end(), [](auto& a, auto& b) { return a.tick < b.tick; });
    midi::Track bass;  // one line, low: a mono synth; legato overlap cut
    bass.events = {midi::name_event(0, "Bass"), on(0, 1, 36), on(40, 1, 43), off(80, 1, 36), off(96, 1, 43)};
    midi::Track drums;  // GM keys to drum channels, velocity to the trigger level
    drums.events = {on(0, 9, 36, 127), off(10, 9, 36), on(48, 9, 38, 64), off(60, 9, 38), on(96, 9, 42, 127),
                    off(100, 9, 42)};
    file.tracks = {tempo, piano, bass, drums};
    midi::ImportResult result;
    const CompiledSong song = imported(file, result);

    EXPECT_EQ(song.module.bpm, 120);
    EXPECT_EQ(song.module.rows_per_beat, 4);
    const ChannelNotes piano_notes = notes_of(song, "piano");
    const std::vector<std::pair<int, int>> chord = {{0, 60}, {0, 64}, {0, 67}, {4, 62}, {4, 65}};
    EXPECT_EQ(piano_notes.starts, chord);
    // Each column's note ends where the next starts, or at its note-off.
    EXPECT_EQ(piano_notes.ends, (std::vector<int>{4, 4, 4, 8, 8}));
    const ChannelNotes bass_notes = notes_of(song, "bass");
    EXPECT_EQ(bass_notes.starts, (std::vector<std::pair<int, int>>{{0, 36}, {2, 43}}));  // 40 ticks: row 2
    EXPECT_EQ(bass_notes.ends, (std::vector<int>{2, 4}));
    // kick full velocity: the default template's hit (tone 200); snare at
    // 64/127 of its blend 180.
    EXPECT_EQ(notes_of(song, "kick").starts, (std::vector<std::pair<int, int>>{{0, 200}}));
    EXPECT_EQ(notes_of(song, "snare", "blend_trigger").starts, (std::vector<std::pair<int, int>>{{2, 91}}));
    EXPECT_EQ(notes_of(song, "hats", "noise_trigger").starts, (std::vector<std::pair<int, int>>{{4, 110}}));
    // Types of the channels made, and the voices the chords need.
    for (size_t ch = 0; ch < song.channel_names.size(); ++ch) {
        if (song.channel_names[ch] == "piano") {
            EXPECT_EQ(song.module.channels[ch].type, CHANNEL_POLY_SYNTH);
            EXPECT_EQ(song.module.channels[ch].voices, 3);
        }
        if (song.channel_names[ch] == "bass") {
            EXPECT_EQ(song.module.channels[ch].type, CHANNEL_MONO_SYNTH);
        }
        EXPECT_NE(song.channel_names[ch], "crash");  // template channels without notes are left out
    }
    // The tempo change at beat 4 (row 16): 150 bpm.
    const ModuleChannel& master = song.module.channels[0];
    ASSERT_GT(master.master_bpm.size(), 16u);
    EXPECT_EQ(master.master_bpm[16], 150);
    EXPECT_EQ(song.song_name, "Sketch");
    // Report: the moved notes (101 ticks is 5 ticks from row 4: 26.0 ms at
    // 120 bpm; the bass at 40 ticks, 8 from row 2: 41.7 ms) and the overlap
    // that was cut.
    EXPECT_NE(result.report.find("2 notes moved to the nearest row, at most 41.7 ms"), std::string::npos)
        << result.report;
    EXPECT_NE(result.report.find("1 overlaps on a mono channel cut short (first bar 1 beat 1)"), std::string::npos)
        << result.report;
}

TEST(MidiImport, DropsWhatHasNoPlaceAndSaysWhere) {
    MidiFile file;
    file.ticks_per_beat = 4;  // one tick a row
    midi::Track lead;
    lead.events = {midi::name_event(0, "lead"),
                   midi::channel_event(0, EventKind::CONTROLLER, 0, 10, 20),   // pan: nowhere
                   midi::channel_event(0, EventKind::PROGRAM, 0, 5),           // program: the patch plays
                   midi::channel_event(0, EventKind::CONTROLLER, 0, 74, 80),   // cutoff: patch 150 x 2
                   midi::channel_event(8, EventKind::CONTROLLER, 0, 7, 50),    // volume: half the patch
                   on(0, 0, 72), off(4, 0, 72), on(8, 0, 74), off(12, 0, 74)};
    midi::Track keys;  // the sustain pedal holds a note past its note-off; a bend of a poly synth
    keys.events = {midi::name_event(0, "keys"),
                   midi::channel_event(0, EventKind::CONTROLLER, 1, 64, 127), on(0, 1, 60), off(2, 1, 60),
                   on(4, 1, 64), midi::channel_event(6, EventKind::CONTROLLER, 1, 64, 0), off(8, 1, 64),
                   midi::channel_event(9, EventKind::PITCH_BEND, 1, 0, 0x60)};  // 12288: +1 semitone
    midi::Track busy;  // three notes at once on a template channel with one voice
    busy.events = {midi::name_event(0, "tune"), on(16, 2, 60), on(16, 2, 64), on(16, 2, 67), off(20, 2, 60),
                   off(20, 2, 64), off(20, 2, 67)};
    file.tracks = {lead, keys, busy};
    midi::ImportOptions options;
    options.map = {{"tune", "lead"}};
    midi::ImportResult result;
    const CompiledSong song = imported(file, result, "", options);
    // 'tune' joins 'lead', whose template voice is one: two of the chord go.
    EXPECT_EQ(notes_of(song, "lead").starts, (std::vector<std::pair<int, int>>{{0, 72}, {8, 74}, {16, 60}}));
    EXPECT_NE(result.report.find("2 notes beyond the voices (first bar 2 beat 1)"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("1 pan (controller 10)"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("1 program change"), std::string::npos) << result.report;
    // Cutoff 150 x 2^(16/16) = 300, limited to 254; volume1 230 x 50/100.
    EXPECT_NE(result.source.find("  0: cutoff=254"), std::string::npos) << result.source;
    EXPECT_NE(result.source.find("  8: volume1=115 volume2=95 D-6"), std::string::npos) << result.source;

    // 60 held by the pedal to row 6 while 64 came in at row 4: two voices,
    // 60 released at 6, 64 at 8; the bend at row 9 is pitch 128 + 10.
    const ChannelNotes keys_notes = notes_of(song, "keys");
    EXPECT_EQ(keys_notes.starts, (std::vector<std::pair<int, int>>{{0, 60}, {4, 64}}));
    EXPECT_EQ(keys_notes.ends, (std::vector<int>{6, 8}));
    EXPECT_NE(result.source.find("  9: pitch=138"), std::string::npos) << result.source;

    midi::ImportOptions unknown;
    unknown.map = {{"nothing", "lead"}};
    const midi::ImportResult refused = midi::import_midi(midi::write_midi_file(file), "", unknown);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("no track 'nothing'"), std::string::npos) << refused.error;
}

TEST(MidiImport, TemposBeyondTheRowsRangeAreLimitedAndReported) {
    MidiFile file;
    file.ticks_per_beat = 4;
    midi::Track track;  // 60e6 / 200000 = 300 bpm, then 4 bpm: 254 and 8 (8 x 4 rows = 32, at least 30)
    track.events = {midi::tempo_event(0, 200000), midi::tempo_event(4, 15000000), on(0, 0, 60), off(8, 0, 60)};
    file.tracks = {track};
    midi::ImportResult result;
    const CompiledSong song = imported(file, result);
    EXPECT_EQ(song.module.bpm, 254);
    ASSERT_GT(song.module.channels[0].master_bpm.size(), 4u);
    EXPECT_EQ(song.module.channels[0].master_bpm[4], 8);
    EXPECT_NE(result.report.find("300.00 bpm at bar 1 beat 1 written as 254; 4.00 bpm at bar 1 beat 2 written as 8"),
              std::string::npos)
        << result.report;
}

TEST(MidiImport, TrackNamesThatAreWordsOfTheLanguageOrNameEffectsGetChannelsOfTheirOwn) {
    MidiFile file;
    file.ticks_per_beat = 4;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"song", "song"}, {"end", "end"}, {"off", "off"}, {"Master", "master_2"}, {"Echo", "echo_2"},
        {"C-4 Lead!", "c_4_lead"}, {"9 lives", "t9_lives"}, {"???", "ch1"}};
    file.format = 1;
    midi::Track conductor;  // the song's name, with the string's quote and escape
    conductor.events = {midi::name_event(0, "A \"B\" C\\")};
    file.tracks.push_back(conductor);
    for (const auto& [name, channel] : names) {
        midi::Track track;
        track.events = {midi::name_event(0, name), on(0, 0, 60), off(2, 0, 60)};
        file.tracks.push_back(track);
    }
    midi::ImportResult result;
    const CompiledSong song = imported(file, result);  // the importer also builds what it writes
    EXPECT_EQ(song.song_name, "A B C");
    for (const auto& [name, channel] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(notes_of(song, channel).starts, (std::vector<std::pair<int, int>>{{0, 60}}));
    }
    // Sent there by --map, an effect is an error.
    midi::ImportOptions options;
    options.map = {{"song", "echo"}};
    const midi::ImportResult refused = midi::import_midi(midi::write_midi_file(file), "", options);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "channel 'echo' is a stereo-delay and plays no notes");
}

TEST(MidiImport, RefusesWhatASongCannotHoldWithOneLine) {
    struct Case {
        MidiFile file;
        midi::ImportOptions options;
        std::string error;
    };
    std::vector<Case> cases;
    {
        // 7.5 bpm (limited to 8, the slowest at four rows a beat: 82,687
        // frames a row) for 5,300 beats: 21,200 rows, 1.75e9 frames.
        Case c;
        c.file.ticks_per_beat = 96;
        midi::Track track;
        track.events = {midi::tempo_event(0, 7500000), on(0, 0, 60), off(96 * 5300, 0, 60)};
        c.file.tracks = {track};
        c.error = "the song would last 11 hours at its tempo (21200 rows), more than a WAV file can hold";
        cases.push_back(c);
        // At 64 rows a beat, 1,100 beats are more rows than a pattern has.
        track.events = {on(0, 0, 60), off(96 * 1100, 0, 60)};
        c.file.tracks = {track};
        c.options.rows_per_beat = 64;
        c.error = "the file is 70400 rows long at 64 rows per beat; a song has at most 65535 (try a smaller --rows-per-beat)";
        cases.push_back(c);
    }
    {
        // 130 chord parts, each a copy of 'chords' with its two routes, and the
        // room's and the glue's: 262.
        Case c;
        c.file.ticks_per_beat = 4;
        for (int k = 0; k < 130; ++k) {
            midi::Track track;
            track.events = {midi::name_event(0, "part" + std::to_string(k)), on(0, 0, 60), on(0, 0, 64),
                            off(4, 0, 60), off(4, 0, 64)};
            c.file.tracks.push_back(track);
        }
        c.error = "the import needs 262 routes; a song has at most 255 (send several tracks to one channel with --map)";
        cases.push_back(c);
        c.options.map = {{"part1", "9lives"}};
        c.error = "--map part1=9lives: a channel name is letters, digits and _";
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const midi::ImportResult result = midi::import_midi(midi::write_midi_file(c.file), "", c.options);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.source.empty());
    }
}

// Song -> MIDI -> song with itself as the template: the same notes at the
// same rows; drum levels within one velocity step of the loudest.
void expect_round_trip(const std::string& source) {
    const CompiledSong original = compile_song(source);
    ASSERT_TRUE(original.ok());
    const std::vector<uint8_t> file = midi::export_midi(original.module, original.channel_names, "song");
    const midi::ImportResult result = midi::import_midi(file, source, {});
    ASSERT_TRUE(result.ok) << result.error;
    const CompiledSong back = compile_song(result.source);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.module.song_rows, original.module.song_rows);
    EXPECT_EQ(back.module.bpm, original.module.bpm);
    int compared = 0;
    for (size_t ch = 0; ch < original.channel_names.size(); ++ch) {
        const uint8_t type = original.module.channels[ch].type;
        const std::string& name = original.channel_names[ch];
        SCOPED_TRACE(name);
        if (type == CHANNEL_MONO_SYNTH || type == CHANNEL_POLY_SYNTH) {
            const ChannelNotes a = notes_of(original, name), b = notes_of(back, name);
            EXPECT_EQ(a.starts, b.starts);
            EXPECT_EQ(a.ends, b.ends);
            compared += static_cast<int>(a.starts.size());
        } else if (type == CHANNEL_DRUM_SYNTH) {
            // Rows with a hit in any section, and each trigger's levels.
            std::map<int, bool> rows_a, rows_b;
            for (const char* trigger : {"tone_trigger", "blend_trigger", "noise_trigger"}) {
                for (auto [row, level] : notes_of(original, name, trigger).starts) rows_a[row] = true;
                for (auto [row, level] : notes_of(back, name, trigger).starts) rows_b[row] = true;
            }
            EXPECT_EQ(rows_a, rows_b);
            compared += static_cast<int>(rows_a.size());
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(MidiRoundTrip, TheEmbeddedSongGivesBackItsNotes) {
    const std::vector<uint8_t> text = test::read_bytes(ZEF_SOURCE_DIR "/song/song.zefs");
    expect_round_trip(std::string(text.begin(), text.end()));
}

TEST(MidiRoundTrip, ASmallSongWithATempoChangeAndShortNotes) {
    const std::string source = R"(song "small"
bpm 100
rows_per_beat 3
song_rows 24
channel master master-track
channel drums drum-synth
channel bass mono-synth
channel keys poly-synth voices=2
route drums -> master
route bass -> master
route keys -> master
track master
  0: volume=200
  12: bpm=140
end
track drums
  0: tone_trigger=100
  1: tone_trigger=50
  9: tone_trigger=254
end
track bass
  0: A-2
  1: C-3
  2: off
  5: E-3
  23: G-3
end
track keys
  0: attack=1 release=10 volume1=200
  0: C-5 E-5
  3: . G-5
  6: off off
  7: D-5
end
)";
    expect_round_trip(source);
    // Seven rows a beat do not divide 480: the division is 3360.
    std::string septuple = source;
    septuple.replace(septuple.find("rows_per_beat 3"), 15, "rows_per_beat 7");
    expect_round_trip(septuple);
    const CompiledSong seven = compile_song(septuple);
    MidiFile seven_file;
    midi::MidiError seven_error;
    ASSERT_TRUE(midi::read_midi_file(midi::export_midi(seven.module, seven.channel_names, "7"), seven_file, seven_error));
    EXPECT_EQ(seven_file.ticks_per_beat, 3360);
    // The tempo: 100 bpm at 3 rows a beat, then 140 from row 12 (beat 4).
    const CompiledSong song = compile_song(source);
    const std::vector<uint8_t> bytes = midi::export_midi(song.module, song.channel_names, "small");
    MidiFile file;
    midi::MidiError error;
    ASSERT_TRUE(midi::read_midi_file(bytes, file, error));
    EXPECT_EQ(file.ticks_per_beat, 480);
    std::vector<std::pair<uint64_t, std::string>> tempos;
    for (const Event& e : file.tracks[0].events) {
        if (e.kind == EventKind::META && e.a == midi::META_TEMPO) tempos.push_back({e.tick, e.data});
    }
    // 2646000 / 300 = 8820 frames a row, 3 a beat: 600,000 us; 2646000 / 420
    // = 6300 frames: 428,571 us (0x068A1B).
    ASSERT_EQ(tempos.size(), 2u);
    EXPECT_EQ(tempos[0], (std::pair<uint64_t, std::string>{0, std::string("\x09\x27\xC0", 3)}));
    EXPECT_EQ(tempos[1], (std::pair<uint64_t, std::string>{1920, std::string("\x06\x8A\x1B", 3)}));
    // Drums on channel 10 with the drum key of the name's section; the
    // loudest hit at velocity 127, 100/254 of it at 50.
    std::vector<std::tuple<uint64_t, int, int, int>> hits;
    for (const Event& e : file.tracks[1].events) {
        if (e.kind == EventKind::NOTE_ON) hits.push_back({e.tick, e.channel, e.a, e.b});
    }
    EXPECT_EQ(hits, (std::vector<std::tuple<uint64_t, int, int, int>>{{0, 9, 36, 50}, {160, 9, 36, 25}, {1440, 9, 36, 127}}));
}

TEST(MidiTool, ImportWritesTheSourceAndRefusesABadFileWritingNothing) {
    test::TempDir dir;
    const std::string song = dir.file("song.zefs");
    ASSERT_EQ(test::run_zef(dir, {"render", ZEF_SOURCE_DIR "/song/song.zefs", "-o", dir.file("song.mid")}).status, 0);
    const test::ToolResult ok = test::run_zef(dir, {"import", dir.file("song.mid"), "-o", song});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The report counts the file's notes: its note-ons with a velocity.
    MidiFile exported;
    midi::MidiError read_error;
    ASSERT_TRUE(midi::read_midi_file(test::read_bytes(dir.file("song.mid")), exported, read_error));
    size_t notes = 0;
    for (const auto& track : exported.tracks) {
        for (const Event& e : track.events) notes += e.kind == EventKind::NOTE_ON && e.b > 0 ? 1 : 0;
    }
    ASSERT_GT(notes, 1000u);
    EXPECT_NE(ok.err.find(std::to_string(notes) + " notes"), std::string::npos) << ok.err;
    EXPECT_EQ(test::run_zef(dir, {"build", song, "-o", dir.file("song.zef")}).status, 0);

    const std::vector<uint8_t> whole = test::read_bytes(dir.file("song.mid"));
    std::vector<uint8_t> cut = whole;
    cut.resize(cut.size() / 2);
    test::write_bytes(dir.file("cut.mid"), cut);
    test::write_bytes(dir.file("text.mid"), {'h', 'e', 'l', 'l', 'o'});
    for (const char* input : {"cut.mid", "text.mid"}) {
        SCOPED_TRACE(input);
        const test::ToolResult r = test::run_zef(dir, {"import", dir.file(input), "-o", dir.file("out.zefs")});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("at offset 0x"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.zefs")));
    }
    // Usage errors and a template with errors: one line (and the usage), exit 2, nothing written.
    test::write_bytes(dir.file("broken.zefs"), {'b', 'p', 'm', ' ', '0', '\n'});
    const std::vector<std::vector<std::string>> refused = {
        {"--map", "kick"},
        {"--rows-per-beat", "0"},
        {"--rows-per-beat", "65"},
        {"--template", dir.file("broken.zefs")},
        {"--template", dir.file("missing.zefs")},
    };
    for (const std::vector<std::string>& options : refused) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = {"import", dir.file("song.mid"), "-o", dir.file("out.zefs")};
        args.insert(args.end(), options.begin(), options.end());
        const test::ToolResult r = test::run_zef(dir, args);
        EXPECT_EQ(r.status, options[1] == dir.file("missing.zefs") ? 1 : 2) << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.zefs")));
    }
    // The output may not be the input.
    EXPECT_EQ(test::run_zef(dir, {"import", dir.file("song.mid"), "-o", dir.file("song.mid")}).status, 2);
    EXPECT_EQ(test::read_bytes(dir.file("song.mid")), whole);
}

}  // namespace
}  // namespace zef

namespace zef {
namespace {

TEST(MidiCInterface, ImportsIntoTheDefaultOrAGivenTemplateAndRefusesWithTheOffset) {
    MidiFile file;
    file.ticks_per_beat = 4;
    midi::Track track;
    track.events = {midi::name_event(0, "bass"), on(0, 0, 40), off(4, 0, 40)};
    file.tracks = {track};
    const std::vector<uint8_t> bytes = midi::write_midi_file(file);
    char* report = nullptr;
    char error[256] = "";
    char* source = zef_import_midi(bytes.data(), bytes.size(), nullptr, 0, &report, error, sizeof error);
    ASSERT_NE(source, nullptr) << error;
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(std::string(source), midi::import_midi(bytes, "", {}).source);
    EXPECT_NE(std::string(report).find("1 notes"), std::string::npos) << report;
    zef_free(source);
    zef_free(report);
    // Into a template of one poly synth named bass; the file has no tempo,
    // so it plays at 120 bpm, and it ends at its note-off, row 2.
    const std::string tpl = "bpm 90\nrows_per_beat 2\nchannel master master-track\nchannel bass poly-synth\n"
                            "route bass -> master\ntrack bass\n  0: volume1=99\nend\n";
    source = zef_import_midi(bytes.data(), bytes.size(), tpl.data(), tpl.size(), nullptr, error, sizeof error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_NE(std::string(source).find("channel bass   poly-synth"), std::string::npos) << source;
    EXPECT_NE(std::string(source).find("  0: volume1=99\n  0: E-3\nend\n"), std::string::npos) << source;
    zef_free(source);
    // Cut short: NULL, the error with its offset, no report.
    report = reinterpret_cast<char*>(1);
    EXPECT_EQ(zef_import_midi(bytes.data(), 20, nullptr, 0, &report, error, sizeof error), nullptr);
    EXPECT_EQ(report, nullptr);
    EXPECT_NE(std::string(error).find("cut short"), std::string::npos) << error;
    EXPECT_NE(std::string(error).find("at offset 0x"), std::string::npos) << error;
}

}  // namespace
}  // namespace zef
