// zef_song_row_facts: every row's first frame and rows per beat in one call,
// the same as asking zef_song_row_frame and zef_song_tempo row by row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "song/embedded_song.h"
#include "zef/zef.h"

namespace {

// Opens two songs through the C interface, the embedded one and one compiled here whose tempo
// changes along its master track, and compares the answer for all rows at once with the answers of
// the one-row calls. Opened closes its song when the scope ends, also when a fatal assertion
// leaves the test early.
struct Opened {
    zef_song* song = nullptr;
    ~Opened() { zef_song_close(song); }
};

void expect_facts_as_row_by_row(zef_song* song, const char* what) {
    const int rows = zef_song_rows(song);
    // One entry more than the song has rows: the last one holds the frame where the song ends.
    // Filling with -1 makes an entry that was left unwritten stand out.
    std::vector<double> frames(static_cast<size_t>(rows) + 1, -1);
    std::vector<unsigned char> rows_per_beat(static_cast<size_t>(rows), 0);
    ASSERT_EQ(zef_song_row_facts(song, frames.data(), rows_per_beat.data()), rows) << what;
    for (int r = 0; r <= rows; ++r) {
        ASSERT_EQ(frames[r], static_cast<double>(zef_song_row_frame(song, r))) << what << ", row " << r;
        // The end row has a frame but no entry in rows_per_beat, so the loop must leave here
        // before it reads past that vector.
        if (r == rows) break;
        int bpm = 0, per_beat = 0;
        ASSERT_EQ(zef_song_tempo(song, r, &bpm, &per_beat), 0);
        ASSERT_EQ(rows_per_beat[r], per_beat) << what << ", row " << r;
    }
    EXPECT_EQ(frames[rows], static_cast<double>(zef_song_frames(song))) << what;
    EXPECT_EQ(zef_song_row_facts(song, nullptr, nullptr), rows);
}

TEST(SongFacts, EveryRowInOneCallAsRowByRow) {
    Opened embedded;
    char error[256] = "";
    embedded.song = zef_song_open(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG_SIZE, error, sizeof error);
    ASSERT_NE(embedded.song, nullptr) << error;
    expect_facts_as_row_by_row(embedded.song, "the embedded song");

    // Tempo and rows per beat changing along the master track, and rows
    // past its end.
    const std::string source =
        "bpm 120\nrows_per_beat 4\nsong_rows 700\nchannel master master-track\nchannel f clipper\n"
        "route f -> master\ntrack master\n  ramp bpm=60..200 rows=0..299 every=7\n  40: rows_per_beat=3\n"
        "  130: rows_per_beat=8\n  250: rows_per_beat=1 bpm=31\nend\ntrack f\n  0: drive=0 clip_level=200\nend\n";
    void* module = nullptr;
    size_t size = 0;
    ASSERT_EQ(zef_compile(source.data(), source.size(), &module, &size, error, sizeof error), 0) << error;
    Opened tempo;
    tempo.song = zef_song_open(module, size, error, sizeof error);
    // The module is freed before the song is used, so the checks below also need the song to work
    // without the bytes it was opened from.
    zef_free(module);
    ASSERT_NE(tempo.song, nullptr) << error;
    expect_facts_as_row_by_row(tempo.song, "tempo changes");

    EXPECT_EQ(zef_song_row_facts(nullptr, nullptr, nullptr), -1);
}

}  // namespace
