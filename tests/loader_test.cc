// Validation of module images: every malformed image is refused with the
// offset of the fault, and valid ones are read field by field.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "song/embedded_song.h"
#include "format/module_layout.h"
#include "song/song.h"
#include "tests/module_fixture.h"

namespace zef {
namespace {

using test::master_track;
using test::pattern_channel;
using test::simple_module;

// master, drum (window 2..5), poly with 2 voices, reverb; 8 rows.
ModuleDescription base_module() {
    // The second argument is the number of pattern rows, the optional third the voice count. The
    // reverb below gets 7 voices on purpose, to show that they do not widen its rows.
    ModuleChannel drum = pattern_channel(CHANNEL_DRUM_SYNTH, 3);
    drum.first_row = 2;
    drum.last_row = 5;
    ModuleDescription module = simple_module(
        {drum, pattern_channel(CHANNEL_POLY_SYNTH, 2, 2), pattern_channel(CHANNEL_REVERB, 1, 7)}, 8);
    // In the second list (rows per beat) and the third (bpm), 255 keeps the current value. Row 0
    // therefore stays at 125 x 4, and row 1 sets 3 rows per beat at 100 bpm.
    module.channels[0] = master_track({200, 255}, {255, 3}, {255, 100});
    return module;
}

TEST(Loader, ReadsEveryFieldOfAValidModule) {
    const std::vector<uint8_t> image = write_module(base_module());
    ModuleLayout layout;
    LoadError error;
    ASSERT_TRUE(parse_module(image, layout, error)) << describe(error);
    EXPECT_EQ(layout.bpm, 125);
    EXPECT_EQ(layout.rows_per_beat, 4);
    EXPECT_EQ(layout.song_rows, 8);
    ASSERT_EQ(layout.channel_count, 4);
    EXPECT_EQ(layout.types, (std::vector<uint8_t>{0, 1, 7, 16}));
    // Channel 0, the master track, stands last in the order, after the channels that feed it.
    EXPECT_EQ(layout.order, (std::vector<uint8_t>{1, 2, 3, 0}));
    ASSERT_EQ(layout.routes.size(), 3u);
    EXPECT_EQ(layout.routes[2].source, 3);
    EXPECT_EQ(layout.channels[1].first_row, 2);
    EXPECT_EQ(layout.channels[1].last_row, 5);
    EXPECT_EQ(layout.channels[2].row_width, 19);  // 17 parameters + 2 voices
    EXPECT_EQ(layout.channels[3].row_width, 5);   // a reverb's voices byte adds nothing
    EXPECT_EQ(layout.master.length, 2);
    // Row 0 at 125 x 4: 5292 frames; row 1 switches to 100 x 3: 8820 frames,
    // which then holds for the six rows left.
    EXPECT_EQ(layout.total_frames, 5292u + 7 * 8820u);
}

TEST(Loader, EmbeddedSongIsValid) {
    ModuleLayout layout;
    LoadError error;
    EXPECT_TRUE(parse_module(std::span<const uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG_SIZE), layout, error))
        << describe(error);
}

// One way to spoil the base module. change_module edits the description before it is written,
// change_bytes edits the finished image, and a null function is skipped. The second kind is needed
// for truncation, stray bytes and values at a known position.
struct BadModule {
    const char* name;
    std::function<void(ModuleDescription&)> change_module;
    std::function<void(std::vector<uint8_t>&)> change_bytes;
    // Where the fault must be reported. For a truncated part this is the start of that part, not
    // the end of the image: with the last byte gone, the reverb pattern is reported at 140 + 7 =
    // 147. Extra bytes are reported at the first one, 152.
    size_t offset;
    const char* message_part;
};

// Offsets in the base module: header 0..10, types 11..14, order 15..18,
// route count 19, routes 20..28, master block 29 (length 2, 6 bytes),
// drum block 37 (7 + 3 * 17), poly block 95 (7 + 2 * 19), reverb 140 (7 + 5).
const BadModule BAD_MODULES[] = {
    {"empty", nullptr, [](auto& b) { b.clear(); }, 0, "module header truncated"},
    {"short header", nullptr, [](auto& b) { b.resize(10); }, 0, "module header truncated"},
    {"bad magic", nullptr, [](auto& b) { b[3] = 'X'; }, 0, "ZEB"},
    {"bpm 0", [](auto& m) { m.bpm = 0; }, nullptr, 4, "bpm is 0"},
    {"rows per beat 0", [](auto& m) { m.rows_per_beat = 0; }, nullptr, 5, "rows per beat is 0"},
    {"tempo below 30 rows a minute", [](auto& m) { m.bpm = 29; m.rows_per_beat = 1; }, nullptr, 4, "below"},
    {"no channels", nullptr, [](auto& b) { b[10] = 0; }, 10, "no channels"},
    {"channel table truncated", nullptr, [](auto& b) { b.resize(14); }, 11, "channel table truncated"},
    {"type without layout", nullptr, [](auto& b) { b[13] = 12; }, 13, "type 12"},
    {"type above 16", nullptr, [](auto& b) { b[14] = 17; }, 14, "type 17"},
    {"order names a missing channel", nullptr, [](auto& b) { b[16] = 4; }, 16, "names channel 4"},
    {"route table truncated", nullptr, [](auto& b) { b.resize(25); }, 20, "route table truncated"},
    {"route source missing", nullptr, [](auto& b) { b[23] = 9; }, 23, "route 1 names channel 9"},
    {"route destination missing", nullptr, [](auto& b) { b[27] = 200; }, 27, "route 2 names channel 200"},
    {"master track truncated", nullptr, [](auto& b) { b.resize(33); }, 31, "master track of channel 0"},
    {"block header truncated", nullptr, [](auto& b) { b.resize(40); }, 37, "block header of channel 1"},
    {"pattern truncated", nullptr, [](auto& b) { b.resize(94); }, 44, "pattern of channel 1 truncated"},
    {"last block short by one", nullptr, [](auto& b) { b.pop_back(); }, 147, "pattern of channel 3"},
    {"trailing bytes", nullptr, [](auto& b) { b.push_back(0); }, 152, "1 bytes follow"},
    {"too many voices", [](auto& m) { m.channels[2] = pattern_channel(CHANNEL_POLY_SYNTH, 1, 11); }, nullptr, 101,
     "11 voices"},
    {"master track tempo too slow", [](auto& m) { m.channels[0].master_bpm[1] = 9; }, nullptr, 29 + 2 + 4 + 1,
     "master track row 1"},
    {"master track rows per beat too low", [](auto& m) { m.channels[0].master_rows_per_beat[0] = 0; }, nullptr,
     29 + 2 + 2, "master track row 0"},
    {"longer than a WAV can hold", [](auto& m) { m.song_rows = 0x7FFFFFFF; }, nullptr, 6, "do not fit a WAV"},
};

TEST(Loader, RefusesMalformedImagesAtTheFaultyByte) {
    for (const BadModule& bad : BAD_MODULES) {
        // Built anew for each case, so one case's damage cannot carry over into the next.
        ModuleDescription module = base_module();
        if (bad.change_module) bad.change_module(module);
        std::vector<uint8_t> image = write_module(module);
        if (bad.change_bytes) bad.change_bytes(image);
        ModuleLayout layout;
        LoadError error;
        EXPECT_FALSE(parse_module(image, layout, error)) << bad.name;
        EXPECT_EQ(error.offset, bad.offset) << bad.name << ": " << describe(error);
        // Only a part of the message is compared, so its wording may change around that part.
        EXPECT_NE(error.message.find(bad.message_part), std::string::npos) << bad.name << ": " << error.message;
        // Song::load has to refuse the same image. It is handed the same error object, so the
        // checks on what parse_module reported come first.
        EXPECT_EQ(Song::load(image, error), nullptr) << bad.name;
    }
}

TEST(Loader, AcceptsTheLimitsOfTheFormat) {
    // 30 rows a minute is the slowest tempo: a row of 88,200 frames.
    ModuleDescription slow = simple_module({}, 2, 30, 1);
    ModuleLayout layout;
    LoadError error;
    // The image is a temporary that is gone after this statement, while the layout points into it.
    // Only plain numbers such as total_frames may be read from the layout afterwards.
    ASSERT_TRUE(parse_module(write_module(slow), layout, error)) << describe(error);
    EXPECT_EQ(layout.total_frames, 2u * 88200u);

    // No rows, negative rows, empty blocks, ten voices, a master track longer
    // than the song whose unplayed rows would be too slow.
    ModuleDescription edge = simple_module(
        {pattern_channel(CHANNEL_POLY_SYNTH, 0, 10), pattern_channel(CHANNEL_POLY_SYNTH, 3, 0)}, -5);
    // Row 0 keeps the module's tempo. Row 1 sets 1 bpm at the unchanged 4 rows per beat, which is
    // 4 rows a minute and far below the limit of 30.
    edge.channels[0] = master_track({1, 2}, {255, 255}, {255, 1});
    ASSERT_TRUE(parse_module(write_module(edge), layout, error)) << describe(error);
    // A song of -5 rows is accepted and counts as empty.
    EXPECT_EQ(layout.total_frames, 0u);
    // One row plays only row 0 of the master track, so the slow row 1 is not held against the
    // module. With two rows it is played, and the same track is refused.
    edge.song_rows = 1;
    ASSERT_TRUE(parse_module(write_module(edge), layout, error)) << describe(error);
    edge.song_rows = 2;
    EXPECT_FALSE(parse_module(write_module(edge), layout, error));
}

TEST(Loader, FramesInRowsFollowsTheMasterTrack) {
    ModuleDescription module = simple_module({}, 5, 100, 3);  // 8820 frames a row
    // Only rows per beat changes, from 3 to 6, which halves the row: 2646000 / 600 = 4410 frames.
    module.channels[0] = master_track({255, 255}, {255, 6}, {255, 255});  // row 1 on: 4410
    ModuleLayout layout;
    LoadError error;
    const std::vector<uint8_t> image = write_module(module);  // the layout points into it
    ASSERT_TRUE(parse_module(image, layout, error));
    EXPECT_EQ(frames_in_rows(layout, 0, 5), 8820u + 4 * 4410u);
    // The end row is exclusive: 1 to 3 covers rows 1 and 2.
    EXPECT_EQ(frames_in_rows(layout, 1, 3), 2 * 4410u);
    EXPECT_EQ(frames_in_rows(layout, 0, 1), 8820u);
    // An end past the song is cut to its 5 rows, which leaves row 4 alone.
    EXPECT_EQ(frames_in_rows(layout, 4, 99), 4410u);
    EXPECT_EQ(frames_in_rows(layout, 3, 3), 0u);
}

}  // namespace
}  // namespace zef
