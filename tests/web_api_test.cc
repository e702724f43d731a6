// What the web page builds its files from: a 16-bit WAV made of the C
// interface's header and samples is the standalone program's file byte for
// byte.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "format/module_format.h"
#include "format/module_writer.h"
#include "host/audio_device.h"
#include "host/standalone.h"
#include "testing/module_generator.h"
#include "tests/test_files.h"
#include "zef/zef.h"

namespace zef {
namespace {

std::vector<uint8_t> standalone_wav(std::span<const uint8_t> image) {
    test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    AudioDevice audio;
    const int status = run_standalone(audio, image, "output.wav");
    std::filesystem::current_path(previous);
    EXPECT_EQ(status, 0);
    return test::read_bytes(dir.file("output.wav"));
}

std::vector<uint8_t> interface_wav(std::span<const uint8_t> image) {
    char error[256] = "";
    zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
    EXPECT_NE(song, nullptr) << error;
    if (song == nullptr) return {};
    const long long frames = zef_song_frames(song);
    std::vector<uint8_t> wav(44 + 4 * static_cast<size_t>(frames));
    EXPECT_EQ(zef_wav_header_s16(frames, wav.data(), 44), 44);
    std::vector<int16_t> pcm(2 * static_cast<size_t>(frames));
    EXPECT_EQ(zef_song_render_s16(song, pcm.data(), static_cast<size_t>(frames)), static_cast<size_t>(frames));
    zef_song_close(song);
    for (size_t i = 0; i < pcm.size(); ++i) {  // little-endian, as the file holds them
        wav[44 + 2 * i] = static_cast<uint8_t>(pcm[i]);
        wav[45 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
    }
    return wav;
}

TEST(WavFromInterface, IsTheStandaloneProgramsFile) {
    testing::ModuleRandom rng(1414);
    for (int i = 0; i < 6; ++i) {
        const std::vector<uint8_t> image = write_module(testing::random_valid_module(rng));
        const std::vector<uint8_t> expected = standalone_wav(image);
        ASSERT_GE(expected.size(), 44u);
        EXPECT_EQ(interface_wav(image), expected) << "module " << i;
    }
}

TEST(WavFromInterface, HeaderRefusesWhatAWavCannotHold) {
    uint8_t header[44];
    std::memset(header, 0xAA, sizeof header);
    EXPECT_EQ(zef_wav_header_s16(-1, header, sizeof header), -1);
    EXPECT_EQ(zef_wav_header_s16(1073741815, header, sizeof header), -1);  // 36 + 4n just past 2^32 - 1
    EXPECT_EQ(zef_wav_header_s16(0, header, 43), -1);
    EXPECT_EQ(header[0], 0xAA);
    EXPECT_EQ(zef_wav_header_s16(1073741814, header, sizeof header), 44);  // the largest: 36 + 4n = 2^32 - 4
    EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24, 0xFFFFFFFCu);
}

// Every generator's parameters changed at `row` (the note columns kept).
std::vector<uint8_t> edited_at(ModuleDescription module, int row) {
    for (ModuleChannel& ch : module.channels) {
        if (!is_generator(ch.type) || ch.row_count <= row) continue;
        const size_t width = ch.rows.size() / ch.row_count;
        for (size_t j = 0; j < width; ++j) {
            if (!is_note_column(ch.type, static_cast<int>(j))) ch.rows[static_cast<size_t>(row) * width + j] ^= 0x15;
        }
    }
    return write_module(module);
}

// The page's catching up: a successor seeked first to the multiple of the
// interval at or before its first changed row, then a few rows at a time up
// to a row ahead of the song, goes on from there as the edited song does.
TEST(SnapshotInterval, ASuccessorCaughtUpInSlicesFromAMultipleIsTheEditedSong) {
    const ModuleDescription module = testing::song_like_module(400);
    const std::vector<uint8_t> before = write_module(module);
    char error[256] = "";
    for (const int edit_row : {0, 150, 333}) {
        const std::vector<uint8_t> after = edited_at(module, edit_row);
        zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
        zef_song* fresh = zef_song_open(after.data(), after.size(), error, sizeof error);
        ASSERT_TRUE(song != nullptr && fresh != nullptr) << error;
        const int interval = zef_song_snapshot_interval(song);
        EXPECT_EQ(interval % 16, 0);
        EXPECT_GE(interval, 16);
        std::vector<int16_t> played(2 * static_cast<size_t>(zef_song_row_frame(song, 360)) + 2 * 99);
        ASSERT_EQ(zef_song_render_s16(song, played.data(), played.size() / 2), played.size() / 2);

        zef_song* next = zef_song_successor(song, after.data(), after.size(), error, sizeof error);
        ASSERT_NE(next, nullptr) << error;
        const int takeover = 362;
        int row = std::min(zef_song_first_changed_row(next), takeover) / interval * interval;
        EXPECT_LE(row, edit_row);
        for (; row < takeover; row = std::min(takeover, row + 32)) ASSERT_EQ(zef_song_seek_row(next, row), 0);
        ASSERT_EQ(zef_song_seek_row(next, takeover), 0);
        ASSERT_EQ(zef_song_seek_row(fresh, takeover), 0);
        std::vector<int16_t> expected(2 * 5000), got(2 * 5000);
        ASSERT_EQ(zef_song_render_s16(fresh, expected.data(), 5000), 5000u);
        ASSERT_EQ(zef_song_render_s16(next, got.data(), 5000), 5000u);
        EXPECT_EQ(got, expected) << "edit at row " << edit_row;
        zef_song_close(next);
        zef_song_close(fresh);
        zef_song_close(song);
    }
}

}  // namespace
}  // namespace zef
