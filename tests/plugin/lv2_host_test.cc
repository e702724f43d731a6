// The LV2 plugin in a host on lilv: its state is the song (urn:zef:song, an
// atom:String), its file parameter loads one, and along the transport it
// plays the tool's float render exactly, with the mutes and solos the tool
// renders with.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/plugin/lv2_host.h"
#include "tests/plugin/plugin_test_support.h"

namespace zef_plugin_test {
namespace {

constexpr char SONG_KEY[] = "urn:zef:song";
constexpr char FILE_KEY[] = "urn:zef:plugin#file";

std::unique_ptr<Lv2Host> new_host() {
    auto host = std::make_unique<Lv2Host>(ZEF_LV2_BUNDLE, "urn:zef:plugin");
    EXPECT_TRUE(host->ok()) << "lilv did not instantiate the plugin of " << ZEF_LV2_BUNDLE;
    return host->ok() ? std::move(host) : nullptr;
}

// Plays from `position` in blocks of `block`: one time:Position at the
// start, and the plugin counts on from there, as hosts have it.
std::vector<float> play(Lv2Host& host, uint32_t block, long long position, long long frames) {
    std::vector<float> out;
    for (long long done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<long long>(block, frames - done));
        host.run(n, done == 0 ? position : -1, true, out);
        done += n;
    }
    return out;
}

// The transport stopped at `position` for a while (half a second, ample for
// a seek in the slowest build), as between a host's loading a song and its
// playing it.
void idle(Lv2Host& host, long long position, const std::string& file = "") {
    std::vector<float> out;
    host.run(64, position, false, out, file);
    for (int k = 0; k < 100; ++k) {
        host.run(64, -1, false, out);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(first_difference(out, std::vector<float>(out.size(), 0.0f)), -1) << "sound while stopped";
}

std::vector<float> head(const std::vector<float>& samples, long long frames) {
    return std::vector<float>(samples.begin(), samples.begin() + 2 * frames);
}

TEST(Lv2Plugin, PlaysTheFloatRenderFromZeroAtEveryBlockSize) {
    const std::vector<float> reference = tool_render(small_song_path());
    const long long frames = static_cast<long long>(reference.size() / 2);
    for (const uint32_t block : {1u, 64u, 333u, 1024u}) {
        SCOPED_TRACE("block of " + std::to_string(block));
        auto host = new_host();
        ASSERT_TRUE(host);
        ASSERT_EQ(host->restore(SONG_KEY, read_bytes(small_song_path())), LV2_STATE_SUCCESS);
        EXPECT_EQ(first_difference(play(*host, block, 0, frames), reference), -1);
    }
}

TEST(Lv2Plugin, TheSongIsSavedAsItsSourceUnderUrnZefSong) {
    const std::string source = read_bytes(small_song_path());
    auto host = new_host();
    ASSERT_TRUE(host);
    host->restore(SONG_KEY, source);
    const std::map<std::string, std::string> saved = host->save();
    ASSERT_TRUE(saved.count(SONG_KEY));
    EXPECT_EQ(saved.at(SONG_KEY), source);
}

TEST(Lv2Plugin, AnInvalidSongIsSilentWithoutOneAndKeepsTheOneBefore) {
    const std::string source = read_bytes(small_song_path());
    const std::vector<float> reference = tool_render(small_song_path());
    auto host = new_host();
    ASSERT_TRUE(host);
    host->restore(SONG_KEY, "song \"x\"\nbpm fast\n");
    EXPECT_EQ(first_difference(play(*host, 512, 0, 8192), std::vector<float>(2 * 8192, 0.0f)), -1);
    host->restore(SONG_KEY, source);
    host->restore(SONG_KEY, "channel nothing here\n");
    // And a file that is not there.
    idle(*host, 0, ::testing::TempDir() + "/no such song.zefs");
    EXPECT_EQ(host->save().at(SONG_KEY), source);
    EXPECT_EQ(first_difference(play(*host, 512, 0, 8192), head(reference, 8192)), -1);
}

TEST(Lv2Plugin, TheFileParameterLoadsASongFromDisk) {
    const std::vector<float> reference = tool_render(small_song_path());
    const std::string dir = ::testing::TempDir();
    run_tool("build '" + small_song_path() + "' -o '" + dir + "/small loop.zef'");
    auto host = new_host();
    ASSERT_TRUE(host);
    // patch:Set, which the plugin's worker loads; stopped, then played.
    idle(*host, 0, dir + "/small loop.zef");
    EXPECT_EQ(first_difference(play(*host, 256, 0, 44100), head(reference, 44100)), -1);
    const std::map<std::string, std::string> saved = host->save();
    EXPECT_EQ(saved.at(FILE_KEY), dir + "/small loop.zef");
    // The module is kept as its source, named after the file.
    EXPECT_NE(saved.at(SONG_KEY).find("song \"small loop\""), std::string::npos) << saved.at(SONG_KEY);
}

// Channels of tests/playback/small.zefs: 1 kick, 2 hats, 3 bass, 4 chords,
// 5 echo, 6 room.
TEST(Lv2Plugin, MuteSoloAndVolumeAreTheToolsRender) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        const char* controls;  // symbol=value,...
        const char* tool_options;
        float scale;           // of the tool's render
    };
    const Case cases[] = {
        {"mute_1=1", "--mute 1", 1.0f},
        {"mute_1=1,mute_5=1", "--mute 1,5", 1.0f},
        {"solo_3=1", "--solo 3", 1.0f},
        {"solo_2=1,solo_4=1,mute_6=1", "--solo 2,4 --mute 6", 1.0f},
        {"volume=0.5", "", 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controls);
        run_tool("render '" + small_song_path() + "' -o '" + dir + "/options.raw' --format f32 " + c.tool_options +
                 " 2>/dev/null");
        const std::string bytes = read_bytes(dir + "/options.raw");
        std::vector<float> reference(bytes.size() / sizeof(float));
        std::memcpy(reference.data(), bytes.data(), bytes.size());
        for (float& sample : reference) sample *= c.scale;  // a power of two: exact
        auto host = new_host();
        ASSERT_TRUE(host);
        host->restore(SONG_KEY, read_bytes(small_song_path()));
        std::string controls = c.controls;
        for (size_t at = 0; at < controls.size();) {
            const size_t comma = std::min(controls.find(',', at), controls.size());
            const std::string item = controls.substr(at, comma - at);
            const size_t equals = item.find('=');
            host->set_control(item.substr(0, equals), std::stof(item.substr(equals + 1)));
            at = comma + 1;
        }
        EXPECT_EQ(first_difference(play(*host, 500, 0, 100000), head(reference, 100000)), -1);
    }
}

}  // namespace
}  // namespace zef_plugin_test
