// zef render's outputs: the 16-bit file equals the standalone program's, the
// float file and the stems hold the mix and the channel buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "render/wav_format.h"
#include "format/module_layout.h"
#include "tests/module_fixture.h"
#include "tests/test_files.h"

namespace zef {
namespace {

using test::TempDir;
using test::u32_at;

std::string tool() { return ZEF_TOOL_PATH; }

// Takes a whole file of at least the header's length and returns its samples still interleaved,
// left then right. They are copied out because nothing aligns them for floats behind the header.
std::vector<float> float_samples(const std::vector<uint8_t>& wav) {
    std::vector<float> samples((wav.size() - FLOAT_HEADER_SIZE) / 4);
    std::memcpy(samples.data(), wav.data() + FLOAT_HEADER_SIZE, samples.size() * 4);
    return samples;
}

// A drum and a poly synth through a reverb, with the master volume falling.
ModuleDescription sounding_module() {
    ModuleChannel drum = test::pattern_channel(CHANNEL_DRUM_SYNTH, 8);
    const uint8_t kick[] = {48, 3, 40, 128, 60, 64, 0, 0, 1, 0, 1, 0, 20, 200, 230, 0, 90};
    std::memcpy(drum.rows.data(), kick, sizeof kick);
    // Rows are 17 bytes wide here, so this is column 14 of row 4: it falls from the 230 set in row
    // 0 to 200 halfway through.
    drum.rows[4 * 17 + 14] = 200;
    ModuleChannel poly = test::pattern_channel(CHANNEL_POLY_SYNTH, 8, 1);
    const uint8_t pad[] = {128, 2, 1, 150, 90, 133, 3, 20, 140, 2, 30, 1, 70, 60, 100, 200, 60, 0x34};
    std::memcpy(poly.rows.data(), pad, sizeof pad);
    // Column 17, the last of 18, in row 6.
    poly.rows[6 * 18 + 17] = 255;
    ModuleChannel reverb = test::pattern_channel(CHANNEL_REVERB, 1);
    const uint8_t room[] = {110, 60, 150, 120, 0};
    std::memcpy(reverb.rows.data(), room, sizeof room);
    ModuleDescription module = test::simple_module({drum, poly, reverb}, 8, 120, 4);
    // Channels 1 and 2 feed the reverb, 3, which feeds the master, 0; the drum also reaches the
    // master directly.
    module.routes = {{1, 3, 200}, {2, 3, 255}, {3, 0, 255}, {1, 0, 100}};
    // A volume of 255 keeps the one in force, so the five entries play as 254, 254, 200, 200, 100,
    // and the rows after them stay at 100.
    module.channels[0] = test::master_track({255, 255, 200, 255, 100}, {}, {});
    // Both tempo columns are 255 in all five rows, so 120 bpm and 4 rows per beat hold throughout.
    // The fixed row length in the test below depends on that.
    module.channels[0].master_rows_per_beat.assign(5, 255);
    module.channels[0].master_bpm.assign(5, 255);
    return module;
}

TEST(RenderOutput, Pcm16MatchesTheStandaloneProgram) {
    TempDir dir;
    // The standalone program writes output.wav into its working directory, hence the cd.
    ASSERT_EQ(test::run("cd '" + dir.path().string() + "' && " + ZEF2WAV_PATH + " > /dev/null").status, 0);
    const std::string module = std::string(ZEF_BINARY_DIR) + "/song.zef";
    ASSERT_EQ(test::run(tool() + " render " + module + " -o " + dir.file("tool.wav") + " --quiet").status, 0);
    const auto standalone = test::read_bytes(dir.file("output.wav"));
    // More than the 44 header bytes, so that two files without samples cannot pass as equal.
    ASSERT_GT(standalone.size(), 44u);
    EXPECT_EQ(test::read_bytes(dir.file("tool.wav")), standalone);
}

TEST(RenderOutput, FloatAndStemsHoldTheMixAndTheChannels) {
    TempDir dir;
    const std::string module = dir.file("song.zef");
    test::write_bytes(module, write_module(sounding_module()));
    ASSERT_EQ(test::run(tool() + " render " + module + " --format f32 -o " + dir.file("f.wav") + " --stems " +
                        dir.file("stems") + " --quiet")
                  .status,
              0);
    ASSERT_EQ(test::run(tool() + " render " + module + " --quiet").status, 0);  // default name song.wav

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("stems"))) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. The comparison of the whole list then also catches
    // any extra file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00-master.wav", "01-drum-synth.wav", "02-poly-synth.wav",
                                               "03-reverb.wav"}));

    ModuleLayout layout;
    LoadError error;
    const auto image = test::read_bytes(module);
    ASSERT_TRUE(parse_module(image, layout, error));
    const auto f32 = test::read_bytes(dir.file("f.wav"));
    // Eight bytes per frame: two channels of four-byte floats. The header's own count at byte 46
    // is in frames, not samples.
    ASSERT_EQ(f32.size(), FLOAT_HEADER_SIZE + 8 * layout.total_frames);
    EXPECT_EQ(u32_at(f32, 46), layout.total_frames);
    // The master stem is the mix before the master volume; f.wav and song.wav are both checked
    // against it with the volume applied.
    const auto master = float_samples(test::read_bytes(dir.file("stems/00-master.wav")));
    const auto mixed = float_samples(f32);
    const auto pcm = test::read_bytes(dir.file("song.wav"));
    ASSERT_EQ(master.size(), mixed.size());
    ASSERT_EQ(pcm.size(), 44 + 2 * master.size());

    // Row by row with the volume in force: 254 for rows 0-1, 200, 200, then 100.
    const int frames_per_row = 2646000 / (120 * 4);
    const uint8_t volumes[] = {254, 254, 200, 200, 100, 100, 100, 100};
    bool any_sound = false;
    for (size_t i = 0; i < master.size(); ++i) {
        // i counts interleaved samples and a row is 2646000 / 480 = 5512 frames, so a row spans
        // 11024 samples and volume 200 starts at i = 22048.
        const uint8_t volume = volumes[i / (2 * frames_per_row)];
        // 254 is full volume and leaves a sample unchanged. The product is taken in double and
        // rounded to float once; exact equality depends on that.
        ASSERT_EQ(mixed[i], static_cast<float>(static_cast<double>(master[i]) * volume / 254.0)) << i;
        int16_t expected;
        // Converted from the unscaled master with the volume passed in, not from the float mix,
        // which has already been rounded once.
        convert_to_pcm16(&master[i], &expected, 1, volume);
        // 16-bit samples are little-endian: sample 0 is byte 44 plus byte 45 shifted up by 8.
        ASSERT_EQ(static_cast<int16_t>(pcm[44 + 2 * i] | (pcm[45 + 2 * i] << 8)), expected) << i;
        // Silence would satisfy every comparison above, so at least one sample must be nonzero.
        any_sound = any_sound || master[i] != 0.0f;
    }
    EXPECT_TRUE(any_sound);
}

TEST(RenderOutput, OutputFailuresKeepTheEarlierFile) {
    TempDir dir;
    const std::string module = dir.file("song.zef");
    test::write_bytes(module, write_module(sounding_module()));
    test::write_bytes(dir.file("keep.wav"), {1, 2, 3});
    // A stems path that is a file fails before the main output is replaced.
    test::write_bytes(dir.file("stems"), {});
    const auto stems = test::run(tool() + " render " + module + " -o " + dir.file("keep.wav") + " --stems " +
                                 dir.file("stems") + " --quiet 2>&1");
    EXPECT_EQ(stems.status, 1);
    EXPECT_NE(stems.out.find("error:"), std::string::npos) << stems.out;
    EXPECT_EQ(test::read_bytes(dir.file("keep.wav")), (std::vector<uint8_t>{1, 2, 3}));

    // On Linux /dev/full opens normally and fails on writing with no space left, so this reaches
    // the write errors rather than the open errors.
    const auto full = test::run(tool() + " render " + module + " -o /dev/full --quiet 2>&1");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.out.find("/dev/full"), std::string::npos) << full.out;

    const auto missing = test::run(tool() + " render " + dir.file("none.zef") + " 2>&1");
    EXPECT_EQ(missing.status, 1);

    test::write_bytes(dir.file("bad.zef"), {'Z', 'E', 'B', 0, 0});
    const auto bad = test::run(tool() + " render " + dir.file("bad.zef") + " 2>&1");
    // Status 2 is for a file that was read but is not a valid module; the file failures above give
    // 1.
    EXPECT_EQ(bad.status, 2);
    // rfind from position 0 matches only at the start, so the message must begin with this prefix.
    EXPECT_EQ(bad.out.rfind("zef: " + dir.file("bad.zef") + ": error: ", 0), 0u) << bad.out;
    // Without -o the output would be named after the module, and a refused module must not leave
    // even an empty file there.
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.wav")));
}

}  // namespace
}  // namespace zef
