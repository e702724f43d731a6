// The live swap as a player does it, across threads: a successor seeks on
// one thread, its seek a threaded walk, while the old song plays on
// another; then the successor takes over, and later swaps again in place.
// The ThreadSanitizer build runs it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "format/module_writer.h"
#include "testing/module_generator.h"
#include "tests/module_edit.h"
#include "zef/zef.h"

namespace zef {
namespace {

using testing::edited;

// `frames` frames of `song` in blocks of up to 1000, reading the meters
// between them as a player does.
std::vector<int16_t> play(zef_song* song, long long frames) {
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    std::vector<float> peaks(static_cast<size_t>(zef_song_channels(song)));
    for (long long at = 0; at < frames;) {
        const size_t block = static_cast<size_t>(std::min(1000LL, frames - at));
        const size_t got = zef_song_render_s16(song, out.data() + 2 * at, block);
        zef_song_levels(song, peaks.data(), static_cast<int>(peaks.size()));
        at += static_cast<long long>(got);
        if (got < block) {
            out.resize(2 * static_cast<size_t>(at));
            break;
        }
    }
    return out;
}

std::vector<int16_t> whole(const std::vector<uint8_t>& image) {
    char error[256];
    zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
    EXPECT_NE(song, nullptr) << error;
    if (song == nullptr) return {};
    std::vector<int16_t> out = play(song, zef_song_frames(song));
    zef_song_close(song);
    return out;
}

void append(std::vector<int16_t>& to, const std::vector<int16_t>& from, long long first, long long end) {
    to.insert(to.end(), from.begin() + 2 * first, from.begin() + 2 * end);
}

// Edits behind the play position (the successor starts from a snapshot)
// and ahead of it (from the live state); the takeover far enough ahead that
// the successor's seek is a threaded walk.
TEST(LiveSwap, ASuccessorSeekingOnAnotherThreadTakesOverFromTheSongPlayingOn) {
    std::mt19937 rng(41);
    constexpr int ROWS = 160;
    constexpr int PLAYED = 50;
    constexpr int TAKEOVER = 125;
    constexpr int SECOND_SWAP = 135;
    const ModuleDescription module = testing::song_like_module(ROWS);
    const std::vector<uint8_t> before = write_module(module);
    const std::vector<int16_t> old_all = whole(before);
    for (int edit_row : {20, 90}) {
        SCOPED_TRACE("edit at row " + std::to_string(edit_row));
        const std::vector<uint8_t> after = edited(module, edit_row, rng);
        const std::vector<uint8_t> again = edited(module, 150, rng);
        const std::vector<int16_t> new_all = whole(after);
        const std::vector<int16_t> again_all = whole(again);
        char error[256];
        zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
        ASSERT_NE(song, nullptr) << error;
        ASSERT_EQ(zef_song_set_threads(song, 3), 0);
        std::vector<int16_t> out = play(song, zef_song_row_frame(song, PLAYED));

        zef_song* next = zef_song_successor(song, after.data(), after.size(), error, sizeof error);
        ASSERT_NE(next, nullptr) << error;
        int seek = -1;
        std::thread preroll([&] { seek = zef_song_seek_row(next, TAKEOVER); });
        const long long takeover = zef_song_row_frame(song, TAKEOVER);
        const std::vector<int16_t> more = play(song, takeover - zef_song_frame(song));
        preroll.join();
        ASSERT_EQ(seek, 0);
        out.insert(out.end(), more.begin(), more.end());
        zef_song_close(song);

        // The successor plays on, then swaps in place to a third version.
        const long long second = zef_song_row_frame(next, SECOND_SWAP) + 321;
        const std::vector<int16_t> then = play(next, second - takeover);
        out.insert(out.end(), then.begin(), then.end());
        ASSERT_EQ(zef_song_replace(next, again.data(), again.size(), error, sizeof error), 0) << error;
        const std::vector<int16_t> rest = play(next, zef_song_frames(next));
        out.insert(out.end(), rest.begin(), rest.end());
        zef_song_close(next);

        std::vector<int16_t> expected;
        append(expected, old_all, 0, takeover);
        append(expected, new_all, takeover, second);
        append(expected, again_all, second, static_cast<long long>(again_all.size() / 2));
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
    }
}

}  // namespace
}  // namespace zef
