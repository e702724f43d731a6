// Module -> song source -> module gives the same bytes, for every valid module.
#include <gtest/gtest.h>

#include <string>

#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "language/song_decompiler.h"
#include "language/song_source.h"
#include "testing/module_generator.h"

namespace zef {
namespace {

using testing::every_value_module;
using testing::random_valid_module;
using testing::RandomModuleOptions;

// Decompiles `image` and builds the text again; returns why it failed, or
// empty when the bytes came back.
std::string round_trip_failure(const std::vector<uint8_t>& image) {
    ModuleLayout layout;
    LoadError load_error;
    if (!parse_module(image, layout, load_error)) return "not a valid module: " + describe(load_error);
    // The second argument becomes the title in the text's song line. It need not match anything in
    // the image, because the title does not reach the compiled bytes.
    const std::string text = decompile_module(describe_module(layout), "round trip");
    const CompiledSong song = compile_song(text);
    if (!song.ok()) {
        std::string failure = "the decompiled source does not compile:\n";
        for (const SourceError& error : song.errors) failure += format_source_error("decompiled", error) + "\n";
        // The whole text follows the errors, so that the line numbers in them can be looked up in
        // the failure message.
        return failure + text;
    }
    // Comparing the bytes covers everything the module stores, including values that make no
    // audible difference, such as a row that changes nothing.
    if (song.image != image) return "different bytes from:\n" + text;
    return {};
}

TEST(SongRoundTrip, RandomModules) {
    // Sparse and dense patterns, many and few channels.
    const RandomModuleOptions variants[] = {
        {},
        {.max_channels = 4, .max_rows = 8, .max_master_rows = 40, .max_routes = 4, .empty_percent = 0},
        {.max_channels = 30, .max_rows = 20, .max_master_rows = 4, .max_routes = 60, .empty_percent = 95},
        {.max_channels = 2, .max_rows = 3, .max_master_rows = 3, .max_routes = 2, .empty_percent = 50},
    };
    // The fixed seed gives the same modules on every run. All variants draw from this one
    // generator, so changing an early variant or its number of modules also changes the modules
    // that the later variants get.
    testing::ModuleRandom rng(20240611);
    int checked = 0;
    for (const RandomModuleOptions& options : variants) {
        for (int i = 0; i < 300; ++i) {
            const std::vector<uint8_t> image = write_module(random_valid_module(rng, options));
            const std::string failure = round_trip_failure(image);
            ASSERT_EQ(failure, "") << "variant " << (&options - variants) << ", module " << i;
            ++checked;
        }
    }
    // Four variants of 300 modules each; adding a variant or changing the inner loop's limit means
    // changing this number as well.
    EXPECT_EQ(checked, 1200);
}

TEST(SongRoundTrip, EveryValueInEveryColumnOfEveryDevice) {
    for (const DeviceKind* kind : device_kinds()) {
        const uint8_t type = kind->type;
        // Voices matter only to a device that reads them and has note columns. Such a kind is
        // tried with every count from 0 to its maximum, and the others get a single pass with 0
        // voices.
        const int max_voices = kind->reads_voices && kind->note_columns > 0 ? kind->max_voices : 0;
        for (int voices = 0; voices <= max_voices; ++voices) {
            EXPECT_EQ(round_trip_failure(write_module(every_value_module(type, voices))), "")
                << channel_type_name(type) << " voices " << voices;
        }
    }
    // Master track cells hold anything when the song applies none of its rows.
    ModuleDescription module = every_value_module(CHANNEL_REVERB, 0);
    // With no rows in the song, none of the tempo cells added below is ever applied, so even a bpm
    // or rows per beat of 0 leaves the module valid.
    module.song_rows = 0;
    for (int k = 0; k < 256; ++k) {
        module.channels[0].master_volume.push_back(static_cast<uint8_t>(k));
        module.channels[0].master_rows_per_beat.push_back(static_cast<uint8_t>(255 - k));
        // The cast keeps the low eight bits, so k = 86 gives 258 - 256 = 2. As 3 is odd, the 256
        // products still hit each byte value once, in another order than the two columns above.
        module.channels[0].master_bpm.push_back(static_cast<uint8_t>(k * 3));
    }
    EXPECT_EQ(round_trip_failure(write_module(module)), "");
}

// Values that no musician writes but valid modules hold.
TEST(SongRoundTrip, UnusualModules) {
    // The smallest module used here: a master track as channel 0 with no cells, processed alone.
    // Each call returns a new description that a case can change freely.
    const auto base = [] {
        ModuleDescription module;
        module.song_rows = 16;
        ModuleChannel master;
        master.type = CHANNEL_MASTER_TRACK;
        module.channels.push_back(master);
        module.order = {0};
        return module;
    };
    // The module comes in by value, so the caller's copy stays as it was. The order {1, 0} fits
    // only a module that had exactly one channel before, with the new channel processed ahead of
    // the master track.
    const auto with_channel = [](ModuleDescription module, ModuleChannel channel) {
        module.channels.push_back(channel);
        module.order = {1, 0};
        return module;
    };
    // Puts the same byte in every cell, note columns included. A fill of 255 therefore means no
    // change in a parameter but a release in a note column.
    const auto pattern = [](uint8_t type, int rows, int voices, uint8_t fill) {
        ModuleChannel channel;
        channel.type = type;
        channel.row_count = static_cast<uint16_t>(rows);
        channel.voices = static_cast<uint8_t>(voices);
        // The width of a row depends on type and voices, so the cells must be sized with the same
        // two values that the channel carries.
        channel.rows.assign(static_cast<size_t>(rows) * row_width(type, voices), fill);
        return channel;
    };
    struct Case {
        const char* what;
        ModuleDescription module;
    };
    std::vector<Case> cases;
    cases.push_back({"only a master channel, empty track", base()});
    {
        ModuleDescription m = base();
        m.song_rows = -7;
        // The case keeps its own copy of m, which is why m can be changed and added again below.
        cases.push_back({"negative song_rows", m});
        m.song_rows = INT32_MIN;
        cases.push_back({"INT32_MIN song_rows", m});
    }
    {
        ModuleDescription m = base();
        // With song_rows 2 only rows 0 and 1 apply. The zeros in row 2 would make an impossible
        // tempo if they were reached, yet they must come back unchanged, as must the cells that
        // say 255.
        m.channels[0].master_volume = {255, 10, 255, 255};
        m.channels[0].master_rows_per_beat = {255, 255, 0, 255};  // row 2 lies past the song
        m.channels[0].master_bpm = {255, 255, 0, 255};
        m.song_rows = 2;
        cases.push_back({"master track longer than the song", m});
    }
    // A pattern without rows has an empty cell vector, and the channel must still come back with
    // its type and its row count of 0.
    cases.push_back({"row_count 0", with_channel(base(), pattern(CHANNEL_DRUM_SYNTH, 0, 0, 255))});
    cases.push_back({"rows that change nothing", with_channel(base(), pattern(CHANNEL_EQUALIZER, 9, 0, 255))});
    cases.push_back({"all-zero parameters", with_channel(base(), pattern(CHANNEL_CLIPPER, 3, 0, 0))});
    cases.push_back({"voices on a compressor", with_channel(base(), pattern(CHANNEL_COMPRESSOR, 2, 200, 1))});
    cases.push_back({"voices on a drum", with_channel(base(), pattern(CHANNEL_DRUM_SYNTH, 2, 3, 255))});
    cases.push_back({"release in every poly note", with_channel(base(), pattern(CHANNEL_POLY_SYNTH, 4, 10, 255))});
    cases.push_back({"poly with no voices", with_channel(base(), pattern(CHANNEL_POLY_SYNTH, 4, 0, 7))});
    {
        ModuleChannel mono = pattern(CHANNEL_MONO_SYNTH, 3, 0, 255);
        mono.rows[10] = 0x40;  // a note byte without a name in the note column
        // The window starts at row 9 of a pattern that has 3 rows and ends at row 2, before its
        // own start. Both numbers have to survive as they are.
        mono.first_row = 9;
        mono.last_row = 2;
        cases.push_back({"odd window and nameless note", with_channel(base(), mono)});
    }
    {
        ModuleDescription m = with_channel(base(), pattern(CHANNEL_STEREO_DELAY, 2, 0, 255));
        m.channels[1].rows[6] = 17;  // the two columns that nothing reads
        m.channels[1].rows[17] = 0;
        cases.push_back({"stereo delay columns 6 and 7", m});
    }
    {
        ModuleDescription m = with_channel(base(), pattern(CHANNEL_DRUM_SYNTH, 1, 0, 1));
        // Channel 0 becomes a copy of the drum, so the module holds two drums. The order then
        // names channel 1 twice and channel 0 not at all.
        m.channels[0] = m.channels[1];  // no master-track channel at all
        m.order = {1, 1};
        // Each route is source, destination and amount: channel 0 feeds 1 and 1 feeds 0, which is
        // a loop, and channel 1 also feeds itself.
        m.routes = {{0, 1, 0}, {1, 1, 255}, {1, 0, 3}};
        cases.push_back({"drum at channel 0, repeated order, odd routes", m});
    }
    {
        ModuleDescription m = with_channel(base(), base().channels[0]);
        m.channels[1].master_bpm = {40};
        m.channels[1].master_rows_per_beat = {255};
        m.channels[1].master_volume = {0};
        // Replaces the {1, 0} that with_channel set, so that channel 0 comes first instead of
        // last.
        m.order = {0, 1};
        cases.push_back({"two master tracks, order not ending on 0", m});
    }
    // An empty string means that the bytes came back. The check is not fatal, so one failing case
    // does not hide the ones after it.
    for (const Case& c : cases) EXPECT_EQ(round_trip_failure(write_module(c.module)), "") << c.what;
}

// Songs written with ramps over whole channels, phrases repeated at several
// levels, and one wide phrase played thousands of times decompile to a
// source within a small factor of the one they came from (written out row
// by row, the first is 28 times the bytes of a build's largest source), and
// that source builds the same bytes.
TEST(SongRoundTrip, RepetitionComesBackAsRampsAndPhrases) {
    // Shared by all three sources. Each adds its own channels, phrases and tracks after these
    // lines.
    const std::string head = "bpm 125\nrows_per_beat 4\nchannel m master-track\n";
    const std::vector<std::string> drum = {"tone_sweep_pitch", "tone_pitch",        "tone_sweep_time",
                                           "tone_decay_time",  "tone_sweep_shape",  "tone_decay_shape",
                                           "blend_pitch",      "blend_mix",         "blend_sweep_time",
                                           "blend_decay_time", "blend_sweep_shape", "blend_decay_shape",
                                           "noise_decay_time", "noise_decay_shape", "tone_trigger",
                                           "blend_trigger",    "noise_trigger"};
    std::string ramps = head;
    for (int c = 1; c <= 16; ++c) ramps += "channel d" + std::to_string(c) + " drum-synth\n";
    for (int c = 1; c <= 16; ++c) {
        ramps += "track d" + std::to_string(c) + "\n";
        for (size_t j = 0; j < drum.size(); ++j) {
            // The remainder of 255 keeps both ends within 0 to 254, since 255 means no change and
            // is refused in a ramp. For c = 16 and j = 16, from is (592 + 176) % 255 = 3 and to is
            // (80 + 1136) % 255 = 196.
            const int from = static_cast<int>((c * 37 + j * 11) % 255), to = static_cast<int>((c * 5 + j * 71) % 255);
            // Column j starts at row j, so no two ramps of a channel begin together, and all of
            // them end at 65534, the last row a channel can have. Every third column also gets a
            // step: j = 3 writes every fifth row.
            ramps += "  ramp " + drum[j] + "=" + std::to_string(from) + ".." + std::to_string(to) + " rows=" +
                     std::to_string(j) + "..65534" + (j % 3 == 0 ? " every=" + std::to_string(j + 2) : "") + "\n";
        }
        ramps += "end\n";
    }

    // A beat of three bars and a fill, the whole played 100 times on 8
    // channels, with a sweep over all of it and a melody in phrases.
    std::string phrases = head + "channel b mono-synth\n";
    for (int c = 1; c <= 8; ++c) phrases += "channel k" + std::to_string(c) + " drum-synth\n";
    // The line phrase is three bars and a fill, 3 x 16 + 16 = 64 rows. The riff played 4,000 times
    // covers 4,000 x 16 = 64,000 rows, which is just the span of the cutoff ramp over it.
    phrases += "phrase bar length=16\n  0: tone_trigger=230\n  4: tone_trigger=200 noise_trigger=40\n"
               "  8: tone_trigger=230\n 12: tone_trigger=180 noise_trigger=60\nend\n"
               "phrase fill length=16\n  play bar\n 14: tone_trigger=160\n 15: tone_trigger=200\nend\n"
               "phrase line length=64\n  play bar x3\n  play fill\nend\n"
               "phrase riff length=16\n  0: A-1\n  3: off\n  4: A-2 cutoff=40\n  6: off\n  8: C-2\n 12: G-2\n"
               " 14: off\n  ramp resonance=10..200 rows=0..15\nend\n"
               "track b\n  play riff x4000\n  ramp cutoff=20..240 rows=0..63999 every=3\nend\n";
    for (int c = 1; c <= 8; ++c) {
        // Each channel starts the line on its own row, 1 to 8, so the repetition does not begin at
        // row 0. It runs for 900 x 64 = 57,600 rows, and the ramp to row 60000 goes on past its
        // end.
        phrases += "track k" + std::to_string(c) + "\n  0: tone_pitch=" + std::to_string(c * 10) + "\n  play line at=" +
                   std::to_string(c) + " x900\n  ramp tone_decay_time=0..254 rows=0..60000\nend\n";
    }

    // The shape of a song that once took minutes to build: a phrase of one
    // wide row played 10,000 times on many channels.
    std::string wide = head;
    // With 10 voices a poly-synth row has 17 parameters and 10 notes. 40 channels of 10,000 rows
    // thus hold 40 x 10,000 x 27 = 10,800,000 cells, all from one phrase row.
    for (int c = 1; c <= 40; ++c) wide += "channel p" + std::to_string(c) + " poly-synth voices=10\n";
    wide += "phrase p length=1\n  0:";
    const char* poly[] = {"pitch", "volume1", "volume2", "detune", "attack", "decay", "sustain", "hold", "release",
                          "cutoff", "resonance", "sweep_time", "sweep_shape", "sweep_depth"};
    // The largest value is 13 x 17 = 221, below the 255 that would mean no change.
    for (int i = 0; i < 14; ++i) wide += " " + std::string(poly[i]) + "=" + std::to_string(i * 17);
    wide += " A-4 C-5 E-5 G-5 B-5 D-6 F-6 A-6 C-7 E-7\nend\n";
    for (int c = 1; c <= 40; ++c) wide += "track p" + std::to_string(c) + "\n  play p x10000\nend\n";

    struct Case {
        const char* what;
        // A reference, so the large sources are not copied; the strings must outlive the loop over
        // the cases.
        const std::string& source;
    };
    for (const Case& c : {Case{"ramps", ramps}, Case{"phrases", phrases}, Case{"wide", wide}}) {
        const CompiledSong song = compile_song(c.source);
        // The message is put together only when the assertion fails, which is when there is an
        // error to read at index 0.
        ASSERT_TRUE(song.ok()) << c.what << ": " << song.errors[0].line << ": " << song.errors[0].message;
        // Makes sure that the song really is large once expanded. Otherwise the limit on the
        // text's size below could be met without finding any repetition.
        ASSERT_GT(song.image.size(), 1000000u) << c.what;
        ModuleLayout layout;
        LoadError error;
        ASSERT_TRUE(parse_module(song.image, layout, error)) << c.what;
        const std::string text = decompile_module(describe_module(layout), "round trip");
        // Twice the source allows for generated names and a different choice of phrases, and the
        // 2,048 bytes for lines that do not grow with the song. A failure shows only the first
        // 4,000 characters of the text.
        EXPECT_LE(text.size(), 2 * c.source.size() + 2048) << c.what << "\n" << text.substr(0, 4000);
        const CompiledSong rebuilt = compile_song(text);
        ASSERT_TRUE(rebuilt.ok()) << c.what << ": " << rebuilt.errors[0].line << ": " << rebuilt.errors[0].message;
        EXPECT_TRUE(rebuilt.image == song.image) << c.what;
    }
}

// A beat repeated comes back as a phrase played x16, a filter opening every
// four rows as a ramp.
TEST(SongRoundTrip, APhraseAndARampReadAsWritten) {
    const std::string source =
        "bpm 120\nrows_per_beat 4\nchannel master master-track\nchannel kick drum-synth\n"
        "channel pad poly-synth voices=2\nroute kick -> master\nroute pad -> master\n"
        "phrase beat length=4\n  0: tone_trigger=230\n  2: noise_trigger=80\nend\n"
        "track kick\n  play beat x16\nend\ntrack pad\n  0: C-4 E-4\n  ramp cutoff=10..200 rows=0..63 every=4\nend\n";
    const CompiledSong song = compile_song(source);
    ASSERT_TRUE(song.ok());
    // Uses the module description that the compiler returned, without going through bytes. The
    // last check of this test takes the path through the image.
    const std::string text = decompile_module(song.module, "beat");
    // Finds the first phrase block and compares everything from there on, so the settings,
    // channels and routes before it play no part here.
    const size_t tracks = text.find("\nphrase ");
    ASSERT_NE(tracks, std::string::npos) << text;
    // Names are not kept in a module: beat comes back as phrase1, and kick and pad as drum1 and
    // poly2, with the channel's index as the number. The master track has no cells and so gets no
    // track block. The ramp is written ahead of the row line although the source had them the
    // other way round; they touch different columns, so the bytes stay the same.
    EXPECT_EQ(text.substr(tracks),
              "\nphrase phrase1 length=4\n"
              "  0: tone_trigger=230\n"
              "  2: noise_trigger=80\n"
              "end\n"
              "\n"
              "track drum1\n"
              "  play phrase1 at=0 x16\n"
              "end\n"
              "\n"
              "track poly2\n"
              "  ramp cutoff=10..200 rows=0..63 every=4\n"
              "   0: C-4 E-4\n"
              "end\n");
    EXPECT_EQ(round_trip_failure(song.image), "");
}

// What the decompiler writes is meant to be read and edited.
TEST(SongRoundTrip, DecompiledSourceReadsLikeASong) {
    ModuleDescription module;
    module.bpm = 120;
    module.rows_per_beat = 4;
    module.song_rows = 8;
    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    ModuleChannel pad;
    pad.type = CHANNEL_POLY_SYNTH;
    pad.voices = 3;
    pad.row_count = 8;
    pad.first_row = 4;
    // Eight rows of 20 cells: 17 parameters, then one note column for each of the 3 voices.
    pad.rows.assign(8 * 20, 255);
    // In the note columns, 17 to 19, the byte for an empty cell is 0. Left at 255, every row would
    // hold three releases and be written out.
    for (int k = 0; k < 8; ++k) std::fill_n(pad.rows.begin() + k * 20 + 17, 3, 0);
    pad.rows[1] = 2;               // wave1 saw
    pad.rows[12] = 70;             // cutoff
    pad.rows[17] = 0x41;           // C-4
    pad.rows[19] = 0x45;           // E-4
    pad.rows[4 * 20 + 18] = 255;   // release in the second column
    module.channels = {master, pad};
    module.order = {1, 0};
    module.routes = {{1, 0, 200}};
    // A dot holds the place of an empty note column, so that the E-4 in row 0 and the release in
    // row 4 land in their own columns. The last row written is 4, so rows=8 is what preserves the
    // empty rows after it.
    EXPECT_EQ(decompile_module(module, "pad"),
              "# Song source written by zef decompile: one track per channel, rows that change nothing left out.\n"
              "song \"pad\"\n"
              "bpm 120\n"
              "rows_per_beat 4\n"
              "song_rows 8\n"
              "\n"
              "channel master master-track\n"
              "channel poly1  poly-synth   voices=3 first_row=4 rows=8\n"
              "\n"
              "order poly1 master\n"
              "\n"
              "route poly1 -> master 200\n"
              "\n"
              "track poly1\n"
              "  0: wave1=saw cutoff=70 C-4 . E-4\n"
              "  4: . off\n"
              "end\n");
}

}  // namespace
}  // namespace zef
