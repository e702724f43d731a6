// The CLAP plugin in a host of the test's own: its state is a song file's
// bytes, and along the transport it plays the tool's float render exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/plugin/clap_host.h"
#include "tests/plugin/plugin_test_support.h"

namespace zef_plugin_test {
namespace {

// Plays `frames` frames from `position` in blocks of `block`.
void play(ClapHost& host, uint32_t block, long long position, long long frames, std::vector<float>& out) {
    for (long long done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<long long>(block, frames - done));
        ASSERT_NE(host.process(n, true, position + done, out), CLAP_PROCESS_ERROR);
        done += n;
    }
}

// The transport stopped at `position` for a while (half a second, ample for
// a seek in the slowest build), as between a host's loading a project and
// its playing it.
void idle(ClapHost& host, long long position) {
    for (int k = 0; k < 100; ++k) {
        std::vector<float> out;
        host.process(256, false, position, out);
        EXPECT_EQ(first_difference(out, std::vector<float>(512, 0.0f)), -1) << "sound while stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<ClapHost> started_host(const std::string& state) {
    auto host = std::make_unique<ClapHost>(ZEF_CLAP_PATH);
    EXPECT_TRUE(host->ok()) << host->error();
    if (!host->ok()) return nullptr;
    if (!state.empty()) {
        EXPECT_TRUE(host->load_state(state));
    }
    EXPECT_TRUE(host->start(44100.0, 4096));
    return host;
}

std::vector<float> slice(const std::vector<float>& samples, long long from_frame, long long frames) {
    return std::vector<float>(samples.begin() + 2 * from_frame, samples.begin() + 2 * (from_frame + frames));
}

TEST(ClapPlugin, FactoryCreatesThePluginNamedZef) {
    ClapHost host(ZEF_CLAP_PATH);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_STREQ(host.descriptor()->id, "org.example.zef");
    EXPECT_STREQ(host.descriptor()->name, "zef");
}

// Channels of tests/playback/small.zefs: 1 kick, 2 hats, 3 bass, 4 chords,
// 5 echo, 6 room; parameter 0 is the volume, then each slot's mute and solo.
TEST(ClapPlugin, ChannelParametersAreNamedAfterTheSongsChannels) {
    ClapHost host(ZEF_CLAP_PATH);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(host.parameter_name(0), "Volume");
    EXPECT_EQ(host.parameter_name(1), "Channel 1 mute");
    ASSERT_TRUE(host.load_state(read_bytes(small_song_path())));
    EXPECT_EQ(host.rescans(), 1);
    EXPECT_EQ(host.parameter_name(0), "Volume");
    EXPECT_EQ(host.parameter_name(1), "kick mute");
    EXPECT_EQ(host.parameter_name(2), "kick solo");
    EXPECT_EQ(host.parameter_name(11), "room mute");
    EXPECT_EQ(host.parameter_name(13), "Channel 7 mute");  // no seventh channel
    EXPECT_EQ(host.parameter_name(64), "Channel 32 solo");
    EXPECT_EQ(host.parameter_name(65), "");
}

// Block sizes of one frame, a power of two, one that shares no factor with
// the rows (4725 frames here), and a large one.
TEST(ClapPlugin, PlaysTheFloatRenderFromZeroAtEveryBlockSize) {
    const std::vector<float> reference = tool_render(small_song_path());
    const long long frames = static_cast<long long>(reference.size() / 2);
    ASSERT_GT(frames, 44100);
    for (const uint32_t block : {1u, 64u, 333u, 1024u}) {
        SCOPED_TRACE("block of " + std::to_string(block));
        auto host = started_host(read_bytes(small_song_path()));
        ASSERT_TRUE(host);
        std::vector<float> out;
        play(*host, block, 0, frames + 1000, out);
        EXPECT_EQ(first_difference(slice(out, 0, frames), reference), -1);
        // After the song's end, silence.
        EXPECT_EQ(first_difference(slice(out, frames, 1000), std::vector<float>(2000, 0.0f)), -1);
    }
}

// Stopped a while after the state is restored, the plugin plays the spare
// copy of the song that its worker rendered to the end meanwhile: the same
// samples.
TEST(ClapPlugin, PlaysTheFloatRenderAfterAStopToo) {
    const std::vector<float> reference = tool_render(small_song_path());
    const long long frames = static_cast<long long>(reference.size() / 2);
    auto host = started_host(read_bytes(small_song_path()));
    ASSERT_TRUE(host);
    idle(*host, 0);
    std::vector<float> out;
    play(*host, 256, 0, frames, out);
    EXPECT_EQ(first_difference(out, reference), -1);
}

TEST(ClapPlugin, StateIsExactlyTheSongFilesBytes) {
    const std::string source = read_bytes(small_song_path());
    {
        auto host = started_host(source);
        ASSERT_TRUE(host);
        std::string saved;
        ASSERT_TRUE(host->save_state(saved));
        EXPECT_EQ(saved, source);
    }
    // A module is kept as its decompiled source, which builds the same bytes.
    const std::string dir = ::testing::TempDir();
    run_tool("build '" + small_song_path() + "' -o '" + dir + "/small.zef'");
    const std::string module = read_bytes(dir + "/small.zef");
    ASSERT_EQ(module.compare(0, 4, std::string("ZEB\0", 4)), 0);
    auto host = started_host(module);
    ASSERT_TRUE(host);
    std::string saved;
    ASSERT_TRUE(host->save_state(saved));
    EXPECT_NE(saved, module);
    std::ofstream(dir + "/saved.zefs", std::ios::binary) << saved;
    run_tool("build '" + dir + "/saved.zefs' -o '" + dir + "/saved.zef'");
    EXPECT_EQ(read_bytes(dir + "/saved.zef"), module);
    // And plays the same.
    const std::vector<float> reference = tool_render(small_song_path());
    std::vector<float> out;
    play(*host, 512, 0, 44100, out);
    EXPECT_EQ(first_difference(out, slice(reference, 0, 44100)), -1);
}

TEST(ClapPlugin, InvalidStateIsRefusedWithAnErrorAndTheSongBeforePlaysOn) {
    const std::string source = read_bytes(small_song_path());
    const std::string broken_source = source.substr(0, source.find("track kick")) + "track nowhere\nend\n";
    const std::vector<std::string> bad = {
        std::string(),                           // nothing
        "song \"x\"\nbpm fast\n",                // source with errors
        broken_source,                           // a track of no channel
        std::string("ZEB\0\x01\x02", 6),         // a module cut short
        "song \"x\"\n# \xff\xfe not text\n",     // not UTF-8
    };
    const std::vector<float> reference = tool_render(small_song_path());
    for (size_t k = 0; k < bad.size(); ++k) {
        SCOPED_TRACE("bad state " + std::to_string(k));
        // Without a song before: silent, and alive.
        auto host = started_host("");
        ASSERT_TRUE(host);
        EXPECT_FALSE(host->load_state(bad[k]));
        ASSERT_EQ(host->log().size(), 1u);
        EXPECT_NE(host->log()[0].find("zef: the state is not a song"), std::string::npos) << host->log()[0];
        std::vector<float> out;
        play(*host, 256, 0, 4096, out);
        EXPECT_EQ(first_difference(out, std::vector<float>(2 * 4096, 0.0f)), -1);
        // With one: it plays on and is what a save gives.
        ASSERT_TRUE(host->load_state(source));
        EXPECT_FALSE(host->load_state(bad[k]));
        std::string saved;
        ASSERT_TRUE(host->save_state(saved));
        EXPECT_EQ(saved, source);
        idle(*host, 0);
        out.clear();
        play(*host, 256, 0, 8192, out);
        EXPECT_EQ(first_difference(out, slice(reference, 0, 8192)), -1);
    }
}

TEST(ClapPlugin, AJumpOfTheTransportSeeksToItsFrame) {
    const std::vector<float> reference = tool_render(small_song_path());
    auto host = started_host(read_bytes(small_song_path()));
    ASSERT_TRUE(host);
    std::vector<float> out;
    play(*host, 256, 0, 10000, out);
    // Playing, to a frame inside a row: silent until the seek is ready,
    // then the song from the transport's position on. The blocks come in
    // real time, as from an audio device, so that a slow build (under a
    // sanitizer) catches up too; at most ten seconds of transport.
    const long long jump = 123457;
    const uint32_t block = 256;
    const auto block_time = std::chrono::microseconds(1000000LL * block / 44100);
    out.clear();
    long long played = 0, first = -1;
    while (played < 10 * 44100 && (first < 0 || played - first < 20000)) {
        std::vector<float> samples;
        host->process(block, true, jump + played, samples);
        for (size_t i = 0; first < 0 && i < samples.size(); ++i) {
            if (samples[i] != 0.0f) first = played + static_cast<long long>(i / 2);
        }
        out.insert(out.end(), samples.begin(), samples.end());
        played += block;
        std::this_thread::sleep_for(block_time);
    }
    ASSERT_GE(first, 0) << "the song never came back after the jump";
    EXPECT_EQ(first_difference(std::vector<float>(out.begin() + 2 * first, out.end()),
                               slice(reference, jump + first, played - first)),
              -1);
    // Stopped at another frame, the seek is done before the transport
    // starts: the song plays from its first block there.
    const long long stop = 45001;
    idle(*host, stop);
    out.clear();
    play(*host, 256, stop, 20000, out);
    EXPECT_EQ(first_difference(out, slice(reference, stop, 20000)), -1);
}

// At 48 kHz the render is resampled: host frame p plays song time
// p x 44100 / 48000, interpolated linearly between the song's frames. The
// same at any block size; reported as not exact.
TEST(ClapPlugin, AnotherSampleRateResamplesTheRenderLinearly) {
    const std::vector<float> reference = tool_render(small_song_path());
    const double rate = 48000.0, step = 44100.0 / rate;
    const long long frames = 30000;
    auto expected_from = [&](long long from, long long count) {
        std::vector<float> expected;
        for (long long p = from; p < from + count; ++p) {
            const double t = static_cast<double>(p) * step;
            const long long i = static_cast<long long>(std::floor(t));
            const double fraction = t - static_cast<double>(i);
            for (int c = 0; c < 2; ++c) {
                const double a = reference[2 * i + c], b = reference[2 * (i + 1) + c];
                expected.push_back(static_cast<float>((a + (b - a) * fraction) * 1.0));
            }
        }
        return expected;
    };
    const std::vector<float> expected = expected_from(0, frames);
    for (const uint32_t block : {64u, 333u}) {
        SCOPED_TRACE("block of " + std::to_string(block));
        ClapHost host(ZEF_CLAP_PATH);
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.load_state(read_bytes(small_song_path())));
        ASSERT_TRUE(host.start(rate, 4096));
        ASSERT_FALSE(host.log().empty());
        EXPECT_NE(host.log().back().find("resampled by linear interpolation and is not exactly the render"),
                  std::string::npos)
            << host.log().back();
        std::vector<float> out;
        play(host, block, 0, frames, out);
        EXPECT_EQ(first_difference(out, expected), -1);
        // A seek while stopped lands on the host's frame too.
        idle(host, 100001);
        out.clear();
        play(host, block, 100001, 10000, out);
        EXPECT_EQ(first_difference(out, expected_from(100001, 10000)), -1);
    }
}

TEST(ClapPlugin, ARateTooLowIsReportedAndSilent) {
    ClapHost host(ZEF_CLAP_PATH);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.load_state(read_bytes(small_song_path())));
    ASSERT_TRUE(host.start(8000.0, 1024));
    ASSERT_FALSE(host.log().empty());
    EXPECT_NE(host.log().back().find("stays silent"), std::string::npos) << host.log().back();
    std::vector<float> out;
    play(host, 1024, 0, 8192, out);
    EXPECT_EQ(first_difference(out, std::vector<float>(2 * 8192, 0.0f)), -1);
}

}  // namespace
}  // namespace zef_plugin_test
