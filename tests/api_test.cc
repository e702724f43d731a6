// The public interface: frames on demand equal the row walk's output, seeks
// and swaps land in the state the song has there, and errors come back as
// messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "testing/module_generator.h"
#include "render/render_loop.h"
#include "render/wav_format.h"
#include "song/embedded_song.h"
#include "format/module_writer.h"
#include "report/module_report.h"
#include "instruments/poly_synth.h"
#include "song/song.h"
#include "tests/module_edit.h"
#include "zef/zef.h"

namespace zef {
namespace {

// The 16-bit samples of the whole song, as the standalone program writes
// them, with `muted` channels muted from row 0.
class Pcm16Rows : public RowSink {
public:
    bool row(int32_t, const float* mix, int32_t frames, uint8_t volume) override {
        const size_t at = samples.size();
        samples.resize(at + 2 * static_cast<size_t>(frames));
        convert_to_pcm16(mix, samples.data() + at, 2 * frames, volume);
        return true;
    }
    std::vector<int16_t> samples;
};

std::vector<int16_t> reference_s16(std::span<const uint8_t> image, const std::vector<int>& muted = {}) {
    LoadError error;
    std::unique_ptr<Song> song = Song::load(image, error);
    EXPECT_NE(song, nullptr) << error.message;
    if (!song) return {};
    for (int ch : muted) song->set_muted(ch, true);
    Pcm16Rows rows;
    render_rows(*song, rows, nullptr);
    return rows.samples;
}

// Renders everything from the session's position in pieces of varying size.
std::vector<int16_t> rest_of(Session& session, std::mt19937& rng) {
    std::vector<int16_t> out;
    std::vector<int16_t> piece;
    for (;;) {
        const size_t want = 1 + rng() % 7000;
        piece.resize(2 * want);
        const size_t got = session.render_s16(piece.data(), want);
        out.insert(out.end(), piece.begin(), piece.begin() + 2 * static_cast<std::ptrdiff_t>(got));
        if (got < want) return out;
    }
}

std::vector<int16_t> tail_from(const std::vector<int16_t>& all, uint64_t frame) {
    return std::vector<int16_t>(all.begin() + 2 * static_cast<std::ptrdiff_t>(frame), all.end());
}

std::vector<std::vector<uint8_t>> test_modules() {
    std::vector<std::vector<uint8_t>> modules;
    testing::ModuleRandom rng(77);
    testing::RandomModuleOptions options;
    options.max_rows = 120;
    for (int i = 0; i < 24; ++i) modules.push_back(write_module(testing::random_valid_module(rng, options)));
    return modules;
}

TEST(Session, FramesInAnyPiecesAreTheRowWalksSamples) {
    std::mt19937 rng(5);
    for (const std::vector<uint8_t>& image : test_modules()) {
        LoadError error;
        auto session = Session::open(image, error);
        ASSERT_NE(session, nullptr) << error.message;
        const std::vector<int16_t> expected = reference_s16(image);
        EXPECT_EQ(rest_of(*session, rng), expected);
        EXPECT_EQ(session->frame(), session->frames());
        EXPECT_EQ(2 * session->frames(), expected.size());
    }
}

TEST(Session, FloatFramesAreMixTimesVolume) {
    const std::vector<uint8_t> image = test_modules()[3];
    LoadError error;
    auto session = Session::open(image, error);
    ASSERT_NE(session, nullptr);
    std::vector<float> got(2 * session->frames());
    ASSERT_EQ(session->render_f32(got.data(), session->frames()), session->frames());

    auto song = Song::load(image, error);
    std::vector<float> mix(2 * static_cast<size_t>(song->longest_row()));
    size_t at = 0;
    for (int32_t r = 0; r < song->state().song_rows; ++r) {
        const int32_t frames = song->begin_row();
        song->mix_row(mix.data(), frames);
        for (int i = 0; i < 2 * frames; ++i, ++at) {
            const float expected = static_cast<float>(static_cast<double>(mix[i]) * song->state().master_volume / 254.0);
            ASSERT_EQ(std::memcmp(&got[at], &expected, sizeof(float)), 0) << "sample " << at;
        }
    }
}

// Seeks back and forth, with snapshots every 16 rows, on every thread count:
// each lands where the full render is at that row.
TEST(Session, SeeksLandInTheSongsStateAtTheRow) {
    std::mt19937 rng(11);
    for (const std::vector<uint8_t>& image : test_modules()) {
        LoadError error;
        auto session = Session::open(image, error);
        ASSERT_NE(session, nullptr);
        session->set_snapshot_budget(size_t{1} << 40);  // the least interval
        ASSERT_EQ(session->snapshot_interval(), 16);
        const std::vector<int16_t> all = reference_s16(image);
        const int32_t rows = session->rows();
        for (int threads : {1, 3}) {
            session->set_threads(threads);
            for (int step = 0; step < 4; ++step) {
                const int32_t row = rows == 0 ? 0 : static_cast<int32_t>(rng() % (rows + 1));
                ASSERT_TRUE(session->seek_row(row));
                EXPECT_EQ(session->row(), row);
                const uint64_t frame = frames_in_rows(session->layout(), 0, row);
                ASSERT_EQ(session->frame(), frame);
                // Half a row in, then a seek elsewhere: the rest of the song.
                std::vector<int16_t> some(2 * 100);
                session->render_s16(some.data(), 100);
                const int32_t again = rows == 0 ? 0 : static_cast<int32_t>(rng() % (rows + 1));
                ASSERT_TRUE(session->seek_row(again));
                ASSERT_EQ(rest_of(*session, rng), tail_from(all, frames_in_rows(session->layout(), 0, again)))
                    << "row " << again << " after " << row << ", " << threads << " threads";
            }
        }
        EXPECT_FALSE(session->seek_row(-1));
        EXPECT_FALSE(session->seek_row(rows + 1));
    }
}

TEST(Session, MutesAndSolosAreThoseOfTheRender) {
    const std::span<const uint8_t> song(EMBEDDED_SONG, EMBEDDED_SONG_SIZE);
    LoadError error;
    auto session = Session::open(song, error);
    ASSERT_NE(session, nullptr);
    const std::vector<uint8_t>& types = session->layout().types;
    // Solo the first two generators and mute the first effect: every other
    // generator is muted too.
    std::vector<int> soloed;
    int effect = -1;
    for (int ch = 1; ch < session->channels(); ++ch) {
        if (is_generator(types[ch]) && soloed.size() < 2) soloed.push_back(ch);
        if (!is_generator(types[ch]) && effect < 0) effect = ch;
    }
    ASSERT_EQ(soloed.size(), 2u);
    ASSERT_GT(effect, 0);
    for (int ch : soloed) ASSERT_TRUE(session->set_soloed(ch, true));
    ASSERT_TRUE(session->set_muted(effect, true));
    EXPECT_FALSE(session->set_soloed(effect, true));  // not a generator
    EXPECT_FALSE(session->set_muted(session->channels(), true));
    std::vector<int> muted = {effect};
    for (int ch = 0; ch < session->channels(); ++ch) {
        const bool solo = std::find(soloed.begin(), soloed.end(), ch) != soloed.end();
        if (is_generator(types[ch]) && !solo) muted.push_back(ch);
        EXPECT_EQ(session->heard_muted(ch), std::find(muted.begin(), muted.end(), ch) != muted.end()) << ch;
    }
    // Rows 1200 on: a seek with these mutes starts from a state rendered with them.
    session->set_threads(4);
    ASSERT_TRUE(session->seek_row(1200));
    std::mt19937 rng(3);
    const std::vector<int16_t> all = reference_s16(song, muted);
    EXPECT_EQ(rest_of(*session, rng), tail_from(all, frames_in_rows(session->layout(), 0, 1200)));
}

using testing::edited;

// Songs of 96 rows, edited at a random row and swapped at a random frame
// (a row's start or inside one), after playing and seeking so that
// snapshots exist on both sides of the edit.
TEST(Session, AReplacedSongGoesOnInTheNewSongsStateAtThatFrame) {
    std::mt19937 rng(19);
    const ModuleDescription module = testing::song_like_module(96);
    const std::vector<uint8_t> before = write_module(module);
    const std::vector<int16_t> old_all = reference_s16(before);
    int heard = 0;
    for (int i = 0; i < 8; ++i) {
        const int edit_row = static_cast<int>(rng() % 90);
        const std::vector<uint8_t> after = edited(module, edit_row, rng);
        LoadError error;
        auto session = Session::open(before, error);
        ASSERT_NE(session, nullptr);
        session->set_snapshot_budget(size_t{1} << 40);
        const std::vector<int16_t> new_all = reference_s16(after);
        // Every other swap after the edit's next snapshot row, where an old
        // snapshot would be wrong.
        const uint64_t after_snapshot = frames_in_rows(session->layout(), 0, (edit_row / 16 + 1) * 16);
        uint64_t frame = rng() % session->frames();
        if (i % 2 == 0 && after_snapshot < session->frames()) {
            frame = after_snapshot + rng() % (session->frames() - after_snapshot);
        }
        ASSERT_TRUE(session->seek_row(session->rows()));
        ASSERT_TRUE(session->seek_row(0));
        std::vector<int16_t> played(2 * frame);
        ASSERT_EQ(session->render_s16(played.data(), frame), frame);
        EXPECT_TRUE(std::equal(played.begin(), played.end(), old_all.begin()));
        session->set_threads(1 + i % 3);
        ASSERT_TRUE(session->replace(after, error)) << error.message;
        EXPECT_EQ(session->frame(), frame);
        ASSERT_EQ(rest_of(*session, rng), tail_from(new_all, frame)) << "edit at row " << edit_row << ", frame " << frame;
        // Count the swaps whose edit is heard after a snapshot row that the
        // swap could wrongly have started from.
        if (after_snapshot < frame && !std::equal(old_all.begin() + 2 * after_snapshot, old_all.end(),
                                                  new_all.begin() + 2 * after_snapshot)) {
            ++heard;
        }
    }
    EXPECT_GE(heard, 3);
    // A module that does not load leaves the song playing.
    LoadError error;
    auto session = Session::open(before, error);
    const uint8_t garbage[] = {9, 9};
    EXPECT_FALSE(session->replace(garbage, error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(rest_of(*session, rng), old_all);
}

// The two-step swap of a player: the successor seeks on another thread
// while the song plays on, then takes over at the start of a row.
TEST(CInterface, ASuccessorTakesOverAtARow) {
    std::mt19937 rng(23);
    const ModuleDescription module = testing::song_like_module(96);
    const std::vector<uint8_t> before = write_module(module);
    const std::vector<int16_t> old_all = reference_s16(before);
    for (const int edit_row : {10, 70}) {
        const std::vector<uint8_t> after = edited(module, edit_row, rng);
        const std::vector<int16_t> new_all = reference_s16(after);
        char error[256];
        zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
        ASSERT_NE(song, nullptr);
        std::vector<int16_t> out(2 * zef_song_row_frame(song, 40) + 2 * 77);
        ASSERT_EQ(zef_song_render_s16(song, out.data(), out.size() / 2), out.size() / 2);  // into row 40
        zef_song* next = zef_song_successor(song, after.data(), after.size(), error, sizeof error);
        ASSERT_NE(next, nullptr) << error;
        EXPECT_EQ(zef_song_first_changed_row(next), edit_row);
        const int takeover = 44;
        std::thread preroll([&] { EXPECT_EQ(zef_song_seek_row(next, takeover), 0); });
        std::vector<int16_t> more(2 * (zef_song_row_frame(song, takeover) - zef_song_frame(song)));
        ASSERT_EQ(zef_song_render_s16(song, more.data(), more.size() / 2), more.size() / 2);
        preroll.join();
        out.insert(out.end(), more.begin(), more.end());
        std::vector<int16_t> rest(new_all.size());
        rest.resize(2 * zef_song_render_s16(next, rest.data(), rest.size() / 2));
        std::vector<int16_t> expected(old_all.begin(), old_all.begin() + 2 * zef_song_row_frame(song, takeover));
        expected.insert(expected.end(), new_all.begin() + 2 * zef_song_row_frame(next, takeover), new_all.end());
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected) << "edit at row " << edit_row;
        zef_song_close(next);
        zef_song_close(song);
    }
    const uint8_t garbage[] = {0};
    char error[256];
    zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
    EXPECT_EQ(zef_song_successor(song, garbage, sizeof garbage, error, sizeof error), nullptr);
    zef_song_close(song);
}

// Few snapshots along the song: an edit just behind the play position
// starts from a recent snapshot (kept every 16 rows over the last rows
// played), one ahead of it from the live state. Either way the output is
// the new song's, through replace and through a successor, and the
// snapshots stay within the budget.
TEST(Session, SwapsNearThePlayPositionAreTheNewSongs) {
    std::mt19937 rng(23);
    const ModuleDescription module = testing::song_like_module(320);
    const std::vector<uint8_t> before = write_module(module);
    // Rows from the play position to the edit: behind it within and beyond
    // the recent snapshots, in the row being played, ahead of it.
    for (int delta : {-47, -20, -3, 0, 1, 17}) {
        LoadError error;
        auto session = Session::open(before, error);
        ASSERT_NE(session, nullptr);
        const size_t budget = 9 * session->snapshot_bytes();  // room for nine
        session->set_snapshot_budget(budget);
        ASSERT_EQ(session->recent_snapshot_slots(), 3u);  // and 2 at seeks, 4 along the song
        ASSERT_GT(session->snapshot_interval(), 3 * Session::RECENT_STEP);
        const int32_t play_row = 150 + static_cast<int32_t>(rng() % 100);
        const uint64_t frame = frames_in_rows(session->layout(), 0, play_row) + 1 + rng() % 2000;
        std::vector<int16_t> played(2 * frame);
        ASSERT_EQ(session->render_s16(played.data(), frame), frame);
        const int32_t edit_row = play_row + delta;
        const std::vector<uint8_t> after = edited(module, edit_row, rng);
        const std::vector<int16_t> new_all = reference_s16(after);
        session->set_threads(1 + (delta & 1));
        // Rows to render again: none for an edit after the row being played,
        // else from the recent snapshot at or before the edit (16-row steps).
        const int32_t cost = session->replace_cost(after, error);
        if (delta > 0) EXPECT_EQ(cost, 0);
        else if (delta >= -20) EXPECT_EQ(cost, play_row - edit_row / 16 * 16);
        else EXPECT_GE(cost, play_row - edit_row);
        // A loop that starts again where the last seek went: from there.
        {
            auto looping = Session::open(before, error);
            looping->set_snapshot_budget(budget);
            const int32_t loop_start = play_row - 37;  // on no snapshot row
            ASSERT_TRUE(looping->seek_row(loop_start));
            std::vector<int16_t> some(2 * 30000);
            looping->render_s16(some.data(), 30000);
            ASSERT_TRUE(looping->seek_row(loop_start));
            EXPECT_EQ(looping->replace_cost(edited(module, loop_start + 1, rng), error), 0);
            // A seek elsewhere between two passes keeps the loop's start.
            ASSERT_TRUE(looping->seek_row(loop_start / 2 + 3));
            ASSERT_TRUE(looping->seek_row(loop_start));
            looping->render_s16(some.data(), 30000);
            EXPECT_EQ(looping->replace_cost(edited(module, loop_start, rng), error),
                      looping->row() - loop_start);
            EXPECT_LE(looping->snapshot_bytes(), budget);
            ASSERT_TRUE(looping->seek_row(loop_start));
            EXPECT_EQ(rest_of(*looping, rng), tail_from(reference_s16(before), frames_in_rows(looping->layout(), 0, loop_start)));
        }
        {
            auto next = session->successor(after, error);
            ASSERT_NE(next, nullptr);
            ASSERT_TRUE(next->seek_row(play_row + 3));
            EXPECT_EQ(rest_of(*next, rng), tail_from(new_all, frames_in_rows(next->layout(), 0, play_row + 3)));
        }
        ASSERT_TRUE(session->replace(after, error)) << error.message;
        EXPECT_LE(session->snapshot_bytes(), budget);
        ASSERT_EQ(rest_of(*session, rng), tail_from(new_all, frame)) << "edit " << delta << " rows from row " << play_row;
        EXPECT_LE(session->snapshot_bytes(), budget);
    }
}

// The embedded song, edited in one cell far behind the play position.
struct CellEdit {
    const char* what;
    uint8_t type;        // in the first channel of this kind that has a cell
    int column;
    int from_row;        // that `pick` takes in these rows
    int to_row;
    bool (*pick)(const ModuleLayout&, const ChannelBlock&, int column, int row);
    bool meets;          // the new song's state meets the old one's again
};

// The image with the cell changed: a note to another of the column's notes,
// a parameter to another value. Fills `row` with the row changed.
std::vector<uint8_t> with_cell_edited(const CellEdit& edit, int& row) {
    std::vector<uint8_t> image(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE);
    ModuleLayout layout;
    LoadError error;
    EXPECT_TRUE(parse_module(image, layout, error));
    for (const ChannelBlock& block : layout.channels) {
        if (block.type != edit.type) continue;
        uint8_t* column = image.data() + (block.pattern - image.data()) + static_cast<size_t>(edit.column) * block.row_count;
        for (row = edit.from_row; row < std::min(block.row_count, edit.to_row); ++row) {
            if (!edit.pick(layout, block, edit.column, row)) continue;
            uint8_t other = column[row] == 255 ? 40 : static_cast<uint8_t>(column[row] / 2 + 1);
            if (is_note_column(block.type, edit.column)) {
                for (int k = 0; k < block.row_count; ++k) {
                    if (column[k] != 0 && column[k] != 255 && column[k] != column[row]) other = column[k];
                }
            }
            column[row] = other;
            return image;
        }
    }
    ADD_FAILURE() << edit.what << ": no cell to edit";
    return image;
}

bool is_note(const ModuleLayout&, const ChannelBlock& block, int column, int row) {
    const uint8_t b = block.pattern[static_cast<size_t>(column) * block.row_count + row];
    return b != 0 && b != 255;
}
// A cell that no later row of its column sets again.
bool last_set(const ModuleLayout&, const ChannelBlock& block, int column, int row) {
    const uint8_t* cells = block.pattern + static_cast<size_t>(column) * block.row_count;
    return std::all_of(cells + row, cells + block.row_count, [](uint8_t b) { return b == 255; });
}

// An edit far behind the play position whose effect dies away: the swap
// renders from the snapshot before it only until the new song's state is
// the old song's again, then goes on from the old song's states; one whose
// effect lasts renders on. Either way, from the swap on, the samples are
// the new module's as a full render writes them: through replace at a row's
// start (on from the old song's live state) and inside a row, and through a
// successor that seeks on another thread while the old song plays on. A
// second edit at the same row starts from the state at that row.
TEST(Session, FarSwapsMeetTheOldSongAgainWhereTheEditDiesAway) {
    const CellEdit edits[] = {
        {"a bass note", CHANNEL_MONO_SYNTH, 10, 120, 300, is_note, true},
        {"a filter cutoff that no later row sets", CHANNEL_POLY_SYNTH, PolySynth::CUTOFF, 0, 300, last_set, false},
    };
    const std::vector<uint8_t> before(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE);
    constexpr int32_t PLAY_ROW = 420;
    constexpr int32_t HEARD_ROWS = 40;  // compared after the swap
    auto reference = [](std::span<const uint8_t> image) {
        LoadError error;
        std::unique_ptr<Song> song = Song::load(image, error);
        Pcm16Rows rows;
        render_rows(*song, rows, nullptr, PLAY_ROW + 2 * HEARD_ROWS, 4);
        return rows.samples;
    };
    const std::vector<int16_t> old_expected = reference(before);
    for (const CellEdit& edit : edits) {
        int row = 0;
        const std::vector<uint8_t> after = with_cell_edited(edit, row);
        const std::vector<int16_t> expected = reference(after);
        for (const int threads : {1, 3}) {
            for (const uint64_t into_row : {uint64_t{0}, uint64_t{1234}}) {
                SCOPED_TRACE(std::string(edit.what) + ", threads " + std::to_string(threads) + ", " +
                             std::to_string(into_row) + " frames into the row");
                LoadError error;
                auto session = Session::open(before, error);
                session->set_threads(threads);
                ASSERT_TRUE(session->seek_row(PLAY_ROW));
                std::vector<int16_t> played(2 * into_row);
                ASSERT_EQ(session->render_s16(played.data(), into_row), into_row);
                const uint64_t frame = session->frame();
                ASSERT_TRUE(session->replace(after, error)) << error.message;
                EXPECT_EQ(session->first_changed(), row);
                if (edit.meets) {
                    EXPECT_GT(session->converged_row(), row);
                    EXPECT_LE(session->converged_row(), PLAY_ROW);
                } else {
                    EXPECT_EQ(session->converged_row(), -1);
                }
                std::vector<int16_t> heard(2 * (frames_in_rows(session->layout(), 0, PLAY_ROW + HEARD_ROWS) - frame));
                ASSERT_EQ(session->render_s16(heard.data(), heard.size() / 2), heard.size() / 2);
                EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(frame)));
                // Another edit at the same row (the old song back) starts
                // from the state pinned there on the way.
                EXPECT_EQ(session->replace_cost(before, error),
                          PLAY_ROW + HEARD_ROWS - row / Session::RECENT_STEP * Session::RECENT_STEP);
                const uint64_t back = session->frame();
                ASSERT_TRUE(session->replace(before, error));
                heard.resize(2 * (frames_in_rows(session->layout(), 0, PLAY_ROW + 2 * HEARD_ROWS) - back));
                ASSERT_EQ(session->render_s16(heard.data(), heard.size() / 2), heard.size() / 2);
                EXPECT_TRUE(std::equal(heard.begin(), heard.end(), old_expected.begin() + 2 * static_cast<std::ptrdiff_t>(back)));
            }
        }
        // The two steps of a player: on one thread, and on three with room
        // for only nine snapshots, so that a seek's walks end before their
        // target to keep within it.
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string(edit.what) + ", a successor on " + std::to_string(threads) + " threads");
            LoadError error;
            auto session = Session::open(before, error);
            const size_t budget = 9 * session->snapshot_bytes();  // one is kept at row 0
            if (threads > 1) {
                session->set_threads(threads);
                session->set_snapshot_budget(budget);
            }
            ASSERT_TRUE(session->seek_row(PLAY_ROW - 20));
            auto next = session->successor(after, error);
            ASSERT_NE(next, nullptr);
            std::thread preroll([&] { EXPECT_TRUE(next->seek_row(PLAY_ROW)); });
            std::vector<int16_t> played(2 * (frames_in_rows(session->layout(), 0, PLAY_ROW) - session->frame()));
            session->render_s16(played.data(), played.size() / 2);
            preroll.join();
            EXPECT_EQ(next->converged_row() >= 0, edit.meets);
            if (threads > 1) EXPECT_LE(next->snapshot_bytes(), budget);
            std::vector<int16_t> heard(2 * frames_in_rows(next->layout(), PLAY_ROW, PLAY_ROW + HEARD_ROWS));
            ASSERT_EQ(next->render_s16(heard.data(), heard.size() / 2), heard.size() / 2);
            const auto from = static_cast<std::ptrdiff_t>(frames_in_rows(next->layout(), 0, PLAY_ROW));
            EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin() + 2 * from));
        }
    }
}

// The embedded song with the first note that `channel` plays at or after
// `from_row` changed to another note of its column; `row` is that note's row.
std::vector<uint8_t> with_note_changed(int channel, int from_row, int& row) {
    std::vector<uint8_t> image(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE);
    ModuleLayout layout;
    LoadError error;
    EXPECT_TRUE(parse_module(image, layout, error));
    const ChannelBlock& block = layout.channels[static_cast<size_t>(channel)];
    for (row = from_row; row < block.row_count; ++row) {
        for (int j = 0; j < block.row_width; ++j) {
            if (!is_note_column(block.type, j)) continue;
            uint8_t* column = image.data() + (block.pattern - image.data()) + static_cast<size_t>(j) * block.row_count;
            if (column[row] == 0 || column[row] == 255) continue;
            for (int k = 0; k < block.row_count; ++k) {
                if (column[k] != 0 && column[k] != 255 && column[k] != column[row]) {
                    column[row] = column[k];
                    return image;
                }
            }
        }
    }
    ADD_FAILURE() << "no note to change in channel " << channel;
    return image;
}

// A successor that met the old song under some mutes takes over only the
// old song's states rendered under those mutes: under others the two songs
// need not have met yet. The arp sounds on through the delays and the room
// after its own voice has died away, so an edit of one of its notes meets
// the old song again soon with the arp muted, and later with it heard. The
// old song here holds states of both: rows 0 to 320 and a seek back to row
// 200 heard in full, then rows 0 to 150 with the arp muted.
TEST(Session, ASuccessorTakesOverOnlyStatesOfTheMutesItMetUnder) {
    constexpr int ARP = 8;
    constexpr int32_t MUTED_TO = 150;  // the old song's rows with the arp muted
    constexpr int32_t HEARD_FROM = 200;
    constexpr int32_t HEARD_TO = 300;
    const std::vector<uint8_t> before(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE);
    int edit_row = 0;
    const std::vector<uint8_t> after = with_note_changed(ARP, 120, edit_row);
    ASSERT_LT(edit_row, MUTED_TO);
    auto reference = [&](const std::vector<int>& muted, int32_t rows) {
        LoadError error;
        std::unique_ptr<Song> song = Song::load(after, error);
        for (int ch : muted) song->set_muted(ch, true);
        Pcm16Rows out;
        render_rows(*song, out, nullptr, rows);
        return out.samples;
    };
    LoadError error;
    auto old_song = Session::open(before, error);
    ASSERT_TRUE(old_song->seek_row(320));
    {
        // With the arp heard, the edited song's state is not the old one's
        // again by row HEARD_FROM: the old song's states there do not hold.
        auto heard = old_song->successor(after, error);
        ASSERT_TRUE(heard->seek_row(HEARD_FROM));
        ASSERT_EQ(heard->converged_row(), -1);
    }
    ASSERT_TRUE(old_song->seek_row(HEARD_FROM));
    ASSERT_TRUE(old_song->set_muted(ARP, true));
    ASSERT_TRUE(old_song->seek_row(MUTED_TO));

    auto next = old_song->successor(after, error);
    ASSERT_NE(next, nullptr) << error.message;
    EXPECT_TRUE(next->muted(ARP));
    ASSERT_TRUE(next->seek_row(MUTED_TO));
    // Under the same mutes the two meet after the edit.
    EXPECT_GT(next->converged_row(), edit_row);
    EXPECT_LE(next->converged_row(), MUTED_TO);
    auto play = [&](int32_t row, const std::vector<int16_t>& expected) {
        ASSERT_TRUE(next->seek_row(row));
        const uint64_t from = frames_in_rows(next->layout(), 0, row);
        std::vector<int16_t> played(expected.size() - 2 * from);
        ASSERT_EQ(next->render_s16(played.data(), played.size() / 2), played.size() / 2);
        EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(from)))
            << "from row " << row;
    };
    // The arp heard again: from a seek on, the edited song's render with
    // nothing muted, although the old song kept states of no mutes at and
    // before that row (a snapshot, the pin of its seek). This comes first:
    // rendering on with the arp muted would keep the successor's own states
    // at those rows in their place.
    ASSERT_TRUE(next->set_muted(ARP, false));
    play(HEARD_FROM, reference({}, HEARD_TO));
    // And muted once more, the edited song's with the arp muted, on from
    // the states taken over.
    ASSERT_TRUE(next->set_muted(ARP, true));
    play(MUTED_TO, reference({ARP}, HEARD_FROM));
}

TEST(Session, FirstChangedRow) {
    ModuleDescription module;
    module.song_rows = 50;
    ModuleChannel master;
    master.type = 0;
    master.master_volume.assign(10, 255);
    master.master_rows_per_beat.assign(10, 255);
    master.master_bpm.assign(10, 255);
    ModuleChannel drum;
    drum.type = CHANNEL_DRUM_SYNTH;
    drum.row_count = 40;
    drum.rows.assign(40 * 17, 255);
    module.channels = {master, drum};
    module.order = {1, 0};
    module.routes = {{1, 0, 255}};
    auto layout_of = [](const ModuleDescription& m, std::vector<uint8_t>& image) {
        image = write_module(m);
        ModuleLayout layout;
        LoadError error;
        EXPECT_TRUE(parse_module(image, layout, error)) << error.message;
        return layout;
    };
    std::vector<uint8_t> a_image;
    const ModuleLayout a = layout_of(module, a_image);
    struct Case {
        const char* what;
        void (*edit)(ModuleDescription&);
        int32_t first;
    };
    const Case cases[] = {
        {"nothing", [](ModuleDescription&) {}, 50},
        {"a drum cell at row 17", [](ModuleDescription& m) { m.channels[1].rows[17 * 17 + 3] = 9; }, 17},
        {"a master volume at row 4", [](ModuleDescription& m) { m.channels[0].master_volume[4] = 100; }, 4},
        {"the drum's rows cut to 30", [](ModuleDescription& m) {
             m.channels[1].row_count = 30;
             m.channels[1].rows.resize(30 * 17);
         }, 30},
        {"the song made shorter", [](ModuleDescription& m) { m.song_rows = 20; }, 20},
        {"a route's amount", [](ModuleDescription& m) { m.routes[0].amount = 3; }, 0},
        {"the generator window", [](ModuleDescription& m) { m.channels[1].first_row = 2; }, 0},
    };
    for (const Case& c : cases) {
        ModuleDescription b_module = module;
        c.edit(b_module);
        std::vector<uint8_t> b_image;
        EXPECT_EQ(first_changed_row(a, layout_of(b_module, b_image)), c.first) << c.what;
    }
}

// --- Players -----------------------------------------------------------------

std::string small_source() {
    std::FILE* file = std::fopen((std::string(ZEF_SOURCE_DIR) + "/tests/playback/small.zefs").c_str(), "rb");
    EXPECT_NE(file, nullptr);
    std::string text;
    if (file == nullptr) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return text;
}

std::string with(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::vector<uint8_t> compiled(const std::string& source) {
    void* module = nullptr;
    size_t size = 0;
    char errors[2048];
    EXPECT_EQ(zef_compile(source.data(), source.size(), &module, &size, errors, sizeof errors), 0) << errors;
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(module), static_cast<uint8_t*>(module) + size);
    zef_free(module);
    return bytes;
}

// `frames` 16-bit frames of a module from a row and frames into it.
std::vector<int16_t> frames_from(const std::vector<uint8_t>& module, int row, long long offset, size_t frames) {
    char error[256];
    zef_song* song = zef_song_open(module.data(), module.size(), error, sizeof error);
    EXPECT_NE(song, nullptr) << error;
    std::vector<int16_t> out(2 * (static_cast<size_t>(offset) + frames));
    zef_song_seek_row(song, row);
    out.resize(2 * zef_song_render_s16(song, out.data(), out.size() / 2));
    zef_song_close(song);
    out.erase(out.begin(), out.begin() + std::min<std::ptrdiff_t>(2 * offset, static_cast<std::ptrdiff_t>(out.size())));
    return out;
}

// What a player wrote, by the song that wrote it.
struct Played {
    std::vector<int16_t> before;  // the first song's, from row 0
    std::vector<int16_t> after;   // the edit's, from where it took over
};

// Renders blocks of 441 frames until the edit has taken over and `more`
// frames have come after it; prepares between blocks, or lets `preparer`
// do it on another thread.
Played play_across(zef_player* player, size_t more, bool threaded) {
    Played played;
    std::atomic<bool> done{false};
    std::thread preparer;
    if (threaded) {
        preparer = std::thread([&] {
            while (!done) {
                if (zef_player_prepare(player, 64) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<int16_t> block(2 * 441);
    const int swaps = zef_player_swaps(player);
    for (int k = 0; k < 100000 && played.after.size() < 2 * more; ++k) {
        // On another thread, at ten times the speed of playing.
        if (threaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!threaded) zef_player_prepare(player, 32);
        const size_t got = zef_player_render_s16(player, block.data(), 441);
        if (got == 0) break;
        std::vector<int16_t>& into = zef_player_swaps(player) == swaps ? played.before : played.after;
        into.insert(into.end(), block.begin(), block.begin() + 2 * static_cast<std::ptrdiff_t>(got));
    }
    done = true;
    if (preparer.joinable()) preparer.join();
    return played;
}

// Every frame is one song's: the old song's up to the row at which the
// edit takes over, the edit's from there, whether the edit is made ready at
// once (few rows again), in slices between blocks, or on another thread.
TEST(Player, AnEditTakesOverAtARowStartAndEveryFrameIsOneSongs) {
    const std::string source = small_source();
    const std::vector<uint8_t> before = compiled(source);
    struct Case {
        const char* what;
        std::string edited;
        int status;  // of zef_player_replace
    };
    const Case cases[] = {
        {"a note ahead of the position", with(source, "  46: off\n", "  46: D-2\n"), 0},
        {"a note behind it", with(source, "   0: A-1\n", "   0: C-2\n"), 1},
        {"the tempo", with(source, "bpm 140", "bpm 150"), 1},
        {"a longer song", with(source, "song_rows 48", "song_rows 64"), 0},
    };
    for (const Case& c : cases) {
        for (const bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (threaded ? ", prepared on another thread" : ", in slices"));
            const std::vector<uint8_t> after = compiled(c.edited);
            char error[256];
            zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
            ASSERT_NE(song, nullptr);
            zef_song_set_threads(song, threaded ? 3 : 1);
            zef_player* player = zef_player_open(song);
            std::vector<int16_t> start(2 * 100000);  // into row 21 (4725 frames a row)
            ASSERT_EQ(zef_player_render_s16(player, start.data(), 100000), 100000u);
            ASSERT_EQ(zef_player_replace(player, after.data(), after.size(), error, sizeof error), c.status) << error;
            Played played = play_across(player, 20000, threaded);
            played.before.insert(played.before.begin(), start.begin(), start.end());
            ASSERT_EQ(zef_player_swaps(player), 1);
            const int row = zef_player_swap_row(player);
            zef_song* old_song = zef_song_open(before.data(), before.size(), error, sizeof error);
            EXPECT_EQ(static_cast<long long>(played.before.size()) / 2, zef_song_row_frame(old_song, row));
            zef_song_close(old_song);
            EXPECT_GE(row, 21);
            EXPECT_EQ(played.before, frames_from(before, 0, 0, played.before.size() / 2));
            EXPECT_EQ(played.after, frames_from(after, row, 0, played.after.size() / 2));
            zef_player_close(player);
        }
    }
}

// A loop asked up to the song's end follows the song's length through
// edits; an edit and its undo leave the player as a fresh start would; a
// song without rows is refused and the old one plays on.
TEST(Player, ALoopFollowsTheSongsLengthAndASongWithoutRowsIsRefused) {
    // Notes in the first 16 rows only, so that it builds at any length.
    const std::string source =
        "song \"Rows\"\nbpm 140\nrows_per_beat 4\nsong_rows 48\n"
        "channel master master-track\nchannel kick drum-synth\nchannel bass mono-synth\n"
        "route kick -> master\nroute bass -> master 200\n"
        "track kick\n  0: tone_trigger=230\n  8: tone_trigger=230\nend\n"
        "track bass\n  0: wave1=saw volume1=200\n  0: A-1\n  6: off\nend\n";
    const std::vector<uint8_t> full = compiled(source);
    const std::vector<uint8_t> short_song = compiled(with(source, "song_rows 48", "song_rows 16"));
    const std::vector<uint8_t> no_rows = compiled(with(source, "song_rows 48", "song_rows 0"));
    char error[256];
    zef_song* song = zef_song_open(full.data(), full.size(), error, sizeof error);
    zef_player* player = zef_player_open(song);
    ASSERT_EQ(zef_player_set_loop(player, 1, 0, -1, 0), 0);
    auto loop_rows = [&] {
        int first = -1;
        int end = -1;
        EXPECT_EQ(zef_player_loop(player, &first, &end), 1);
        return std::pair{first, end};
    };
    EXPECT_EQ(loop_rows(), std::pair(0, 48));
    std::vector<int16_t> block(2 * 441);
    for (int k = 0; k < 100; ++k) zef_player_render_s16(player, block.data(), 441);

    EXPECT_EQ(zef_player_replace(player, no_rows.data(), no_rows.size(), error, sizeof error), -1);
    EXPECT_STREQ(error, "the song has no rows");
    EXPECT_EQ(zef_player_render_s16(player, block.data(), 441), 441u);

    for (const std::vector<uint8_t>* next : {&short_song, &full}) {
        ASSERT_GE(zef_player_replace(player, next->data(), next->size(), error, sizeof error), 0) << error;
        const int swaps = zef_player_swaps(player);
        for (int k = 0; k < 20000 && zef_player_swaps(player) == swaps; ++k) {
            zef_player_prepare(player, 32);
            ASSERT_GT(zef_player_render_s16(player, block.data(), 441), 0u);
        }
        ASSERT_EQ(zef_player_swaps(player), swaps + 1);
        EXPECT_EQ(loop_rows(), std::pair(0, next == &full ? 48 : 16));
    }
    // Round the loop to its start: from there, the whole song as rendered.
    const long long passes = zef_player_passes(player);
    size_t got = 0;
    for (int k = 0; k < 20000 && zef_player_passes(player) == passes; ++k) {
        got = zef_player_render_s16(player, block.data(), 441);
        ASSERT_GT(got, 0u);
    }
    std::vector<int16_t> pass(block.begin(), block.begin() + 2 * static_cast<std::ptrdiff_t>(got));
    for (;;) {
        got = zef_player_render_s16(player, block.data(), 441);
        if (zef_player_passes(player) != passes + 1) break;  // this block began the next pass
        pass.insert(pass.end(), block.begin(), block.begin() + 2 * static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(pass, reference_s16(full));
    zef_player_close(player);
}

// Paused, an edit is made ready at the paused frame itself and takes over
// there: on resume the new song is heard from that frame.
TEST(Player, PausedAnEditTakesOverAtThePausedFrame) {
    const std::string source = small_source();
    const std::vector<uint8_t> before = compiled(source);
    const std::vector<uint8_t> after = compiled(with(source, "   0: A-1\n", "   0: C-2\n"));
    char error[256];
    zef_song* song = zef_song_open(before.data(), before.size(), error, sizeof error);
    zef_player* player = zef_player_open(song);
    std::vector<int16_t> block(2 * 441);
    for (int k = 0; k < 151; ++k) zef_player_render_s16(player, block.data(), 441);
    const long long paused_at = zef_song_frame(zef_player_song(player));
    const int row = zef_song_row(zef_player_song(player));
    const long long offset = paused_at - zef_song_row_frame(zef_player_song(player), row);
    ASSERT_GT(offset, 0);  // inside a row
    zef_player_set_paused(player, 1);
    ASSERT_EQ(zef_player_replace(player, after.data(), after.size(), error, sizeof error), 1);
    EXPECT_EQ(zef_player_take_over(player), 0);
    int steps = 0;
    while (zef_player_prepare(player, 32) == 1) ASSERT_LT(++steps, 1000);
    EXPECT_EQ(zef_player_preparing(player), 1);
    EXPECT_EQ(zef_player_take_over(player), 1);
    EXPECT_EQ(zef_player_preparing(player), 0);
    zef_player_set_paused(player, 0);
    std::vector<int16_t> heard(2 * 4410);
    ASSERT_EQ(zef_player_render_s16(player, heard.data(), 4410), 4410u);
    EXPECT_EQ(heard, frames_from(after, row, offset, 4410));
    zef_player_close(player);
}

// Bars of four beats at the rows per beat of their first row.
TEST(Player, BarsAreFourBeats) {
    const std::string source = small_source();
    struct Case {
        std::string source;
        std::vector<int> bars;
    };
    const Case cases[] = {
        {source, {0, 16, 32}},
        {with(source, "song_rows 48", "song_rows 50"), {0, 16, 32, 48}},
        {with(source, "rows_per_beat 4", "rows_per_beat 3"), {0, 12, 24, 36}},
        {with(source, "channel master  master-track\n", "channel master  master-track\ntrack master\n  20: rows_per_beat=2\nend\n"),
         {0, 16, 32, 40}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> module = compiled(c.source);
        char error[256];
        zef_song* song = zef_song_open(module.data(), module.size(), error, sizeof error);
        ASSERT_NE(song, nullptr) << error;
        std::vector<int> bars(8, -1);
        bars.resize(static_cast<size_t>(zef_song_bars(song, bars.data(), 8)));
        EXPECT_EQ(bars, c.bars);
        zef_song_close(song);
    }
}

TEST(CInterface, OpensRendersAndReportsErrors) {
    char error[256] = "unchanged";
    const uint8_t garbage[] = {1, 2, 3};
    EXPECT_EQ(zef_song_open(garbage, sizeof garbage, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("offset"), std::string::npos) << error;
    char tiny[8];
    EXPECT_EQ(zef_song_open(garbage, sizeof garbage, tiny, sizeof tiny), nullptr);
    EXPECT_EQ(std::strlen(tiny), 7u);

    zef_song* song = zef_song_open(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error);
    ASSERT_NE(song, nullptr);
    ModuleLayout layout;
    LoadError load_error;
    ASSERT_TRUE(parse_module(std::span(EMBEDDED_SONG, EMBEDDED_SONG_SIZE), layout, load_error));
    const int channels = layout.channel_count;
    EXPECT_EQ(zef_song_channels(song), channels);
    EXPECT_EQ(zef_song_rows(song), layout.song_rows);
    EXPECT_EQ(zef_song_frames(song), static_cast<long long>(layout.total_frames));
    for (int ch = 0; ch < channels; ++ch) {
        EXPECT_STREQ(zef_song_channel_kind(song, ch), channel_type_name(layout.types[ch]));
        EXPECT_EQ(zef_song_channel_is_generator(song, ch), is_generator(layout.types[ch]) ? 1 : 0);
    }
    EXPECT_EQ(zef_song_channel_kind(song, channels), nullptr);
    EXPECT_EQ(zef_song_channel_is_generator(song, -1), -1);
    // The song keeps the header's tempo: 126 bpm, 4 rows per beat, 5250
    // frames (2,646,000 / 504) per row.
    int bpm = 0, rows_per_beat = 0;
    EXPECT_EQ(zef_song_tempo(song, 100, &bpm, &rows_per_beat), 0);
    EXPECT_EQ(bpm, layout.bpm);
    EXPECT_EQ(rows_per_beat, layout.rows_per_beat);
    EXPECT_EQ(zef_song_row_frame(song, 10), 10LL * (2646000 / (bpm * rows_per_beat)));
    EXPECT_EQ(zef_song_seek_row(song, layout.song_rows + 1), -1);
    EXPECT_EQ(zef_song_set_muted(song, -1, 1), -1);
    EXPECT_EQ(zef_song_set_threads(song, 0), -1);

    const int last = layout.song_rows - 1;
    ASSERT_EQ(zef_song_set_threads(song, 4), 0);
    ASSERT_EQ(zef_song_seek_row(song, last), 0);
    EXPECT_EQ(zef_song_row(song), last);
    const long long last_frames = zef_song_frames(song) - zef_song_row_frame(song, last);
    std::vector<int16_t> pcm(2 * (last_frames + 100));
    EXPECT_EQ(zef_song_render_s16(song, pcm.data(), last_frames + 100), static_cast<size_t>(last_frames));
    EXPECT_EQ(zef_song_frame(song), zef_song_frames(song));
    std::vector<float> peaks(channels + 5, -1.0f);
    EXPECT_EQ(zef_song_levels(song, peaks.data(), channels + 5), channels);
    // At the end, the same module again changes nothing: nothing to render.
    EXPECT_EQ(zef_song_replace_rows(song, EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error), 0);
    EXPECT_EQ(zef_song_replace_rows(song, garbage, sizeof garbage, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("offset"), std::string::npos) << error;
    zef_song_close(song);
}

TEST(CInterface, CompilesDecompilesAndNamesChannels) {
    const std::string source =
        "song \"Tiny\"\nbpm 120\nrows_per_beat 4\n"
        "channel master master-track\nchannel kick drum-synth\nroute kick -> master\n"
        "track kick\n0: tone_trigger=200\nend\n";
    void* module = nullptr;
    size_t size = 0;
    char errors[512];
    ASSERT_EQ(zef_compile(source.data(), source.size(), &module, &size, errors, sizeof errors), 0) << errors;
    ASSERT_NE(module, nullptr);
    char* names = zef_source_names(source.data(), source.size());
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "master\nkick\nTiny\n");
    zef_free(names);

    char* text = zef_decompile(module, size, "Tiny", errors, sizeof errors);
    ASSERT_NE(text, nullptr);
    void* again = nullptr;
    size_t again_size = 0;
    ASSERT_EQ(zef_compile(text, std::strlen(text), &again, &again_size, errors, sizeof errors), 0) << errors;
    ASSERT_EQ(again_size, size);
    EXPECT_EQ(std::memcmp(again, module, size), 0);
    zef_free(text);
    zef_free(again);

    char* dot = zef_graph_dot(module, size, "tiny.zef", errors, sizeof errors);
    ASSERT_NE(dot, nullptr);
    ModuleLayout layout;
    LoadError load_error;
    ASSERT_TRUE(parse_module(std::span(static_cast<const uint8_t*>(module), size), layout, load_error));
    EXPECT_EQ(std::string(dot), graph_dot(layout, "tiny.zef"));
    zef_free(dot);
    char* json = zef_info_json(module, size, "tiny.zef", errors, sizeof errors);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(std::string(json), info_json(layout, "tiny.zef"));
    zef_free(json);
    EXPECT_EQ(zef_graph_dot("x", 1, "x", errors, sizeof errors), nullptr);
    EXPECT_NE(std::string(errors).find("offset"), std::string::npos);

    zef_free(module);
    const std::string broken = "song \"x\"\nbpm 120\nchannel master master-track\nchannel a bogus-synth\n";
    EXPECT_GT(zef_compile(broken.data(), broken.size(), &module, &size, errors, sizeof errors), 0);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(std::string(errors).rfind("4:", 0), 0u) << errors;
    EXPECT_NE(std::string(errors).find("error: unknown device type 'bogus-synth'"), std::string::npos) << errors;
    EXPECT_EQ(zef_source_names(broken.data(), broken.size()), nullptr);
}

}  // namespace
}  // namespace zef

namespace zef {
namespace {

// What zef_render_rows hands on: the rows as the row loop gives them, and
// each channel's buffer after its device rendered.
struct Collected {
    std::vector<int16_t> samples;
    std::vector<int> rows;
    std::vector<int> channels_seen;
    int stop_after = -1;
};

int collect_row(void* user, int row, const float* mix, int frames, int master_volume) {
    Collected& c = *static_cast<Collected*>(user);
    const size_t at = c.samples.size();
    c.samples.resize(at + 2 * static_cast<size_t>(frames));
    convert_to_pcm16(mix, c.samples.data() + at, 2 * frames, static_cast<uint8_t>(master_volume));
    c.rows.push_back(row);
    return c.stop_after >= 0 && row >= c.stop_after ? 1 : 0;
}

void collect_channel(void* user, int channel, const float*, int) {
    static_cast<Collected*>(user)->channels_seen.push_back(channel);
}

TEST(CInterface, RendersRowsWithMutesThroughCallbacks) {
    const std::vector<std::vector<uint8_t>> modules = test_modules();
    char error[256];
    for (size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        const std::vector<uint8_t>& image = modules[m];
        ModuleLayout layout;
        LoadError load_error;
        ASSERT_TRUE(parse_module(image, layout, load_error));
        // Every generator muted but the first: as the row loop of the song.
        std::vector<unsigned char> muted(static_cast<size_t>(layout.channel_count), 0);
        std::vector<int> muted_list;
        bool first = true;
        for (int ch = 0; ch < layout.channel_count; ++ch) {
            if (!is_generator(layout.types[ch])) continue;
            if (!first) muted[static_cast<size_t>(ch)] = 1, muted_list.push_back(ch);
            first = false;
        }
        for (const int threads : {1, 3}) {
            Collected c;
            ASSERT_EQ(zef_render_rows(image.data(), image.size(), muted.data(), muted.size(), -1, threads, collect_row,
                                      nullptr, &c, error, sizeof error),
                      0)
                << error;
            EXPECT_EQ(c.samples, reference_s16(image, muted_list));
            EXPECT_EQ(c.rows.size(), static_cast<size_t>(std::max(layout.song_rows, 0)));
        }
        // The rows up to an end row, and a stop from the row function.
        if (layout.song_rows >= 4) {
            Collected part;
            EXPECT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 0, 3, 1, collect_row, nullptr, &part,
                                      error, sizeof error),
                      0);
            EXPECT_EQ(part.rows, (std::vector<int>{0, 1, 2}));
            Collected stopped;
            stopped.stop_after = 1;
            EXPECT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 0, -1, 2, collect_row, nullptr, &stopped,
                                      error, sizeof error),
                      1);
            EXPECT_EQ(stopped.rows, (std::vector<int>{0, 1}));
        }
        // The channel function sees only channels with a device.
        Collected tapped;
        ASSERT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 0, -1, 4, collect_row, collect_channel, &tapped,
                                  error, sizeof error),
                  0);
        EXPECT_EQ(tapped.samples, reference_s16(image));
        for (int ch : tapped.channels_seen) EXPECT_TRUE(has_device(layout.types[ch])) << ch;
    }
    // Refusals, each with its message and no call of the row function.
    Collected none;
    const uint8_t garbage[] = {1, 2, 3};
    EXPECT_EQ(zef_render_rows(garbage, sizeof garbage, nullptr, 0, -1, 1, collect_row, nullptr, &none, error,
                              sizeof error),
              -1);
    EXPECT_NE(std::string(error).find("offset"), std::string::npos) << error;
    EXPECT_EQ(zef_render_rows(nullptr, 40, nullptr, 0, -1, 1, collect_row, nullptr, &none, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("NULL"), std::string::npos) << error;
    const std::vector<uint8_t>& image = modules[0];
    EXPECT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 3, -1, 1, collect_row, nullptr, &none, error,
                              sizeof error),
              -1);
    EXPECT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 0, -1, 1, nullptr, nullptr, &none, error,
                              sizeof error),
              -1);
    EXPECT_EQ(zef_render_rows(image.data(), image.size(), nullptr, 0, -2, 1, collect_row, nullptr, &none, error,
                              sizeof error),
              -1);
    EXPECT_TRUE(none.rows.empty());
}

TEST(CInterface, ChecksReportsAndNamedGraphs) {
    char error[256] = "";
    EXPECT_EQ(zef_check(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error), 0);
    const uint8_t garbage[] = {'Z', 'E', 'B', 0, 125};
    EXPECT_EQ(zef_check(garbage, sizeof garbage, error, sizeof error), -1);
    EXPECT_STREQ(error, "module header truncated (need 11 bytes, 5 left) (offset 0)");
    EXPECT_EQ(zef_check(nullptr, 5, error, sizeof error), -1);
    EXPECT_EQ(zef_info_text(nullptr, 5, "x", error, sizeof error), nullptr);
    EXPECT_EQ(zef_graph_dot_named(nullptr, 5, "x", nullptr, error, sizeof error), nullptr);
    EXPECT_EQ(std::memcmp(EMBEDDED_SONG, ZEF_MODULE_MAGIC, 4), 0);

    ModuleLayout layout;
    LoadError load_error;
    ASSERT_TRUE(parse_module(std::span(EMBEDDED_SONG, EMBEDDED_SONG_SIZE), layout, load_error));
    char* text = zef_info_text(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, "song.zef", error, sizeof error);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), info_text(layout, "song.zef"));
    zef_free(text);
    // Names for the first two channels; the rest keep their device types,
    // and without names the graph is zef_graph_dot's.
    char* named = zef_graph_dot_named(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, "song.zef", "out\nkick\n", error, sizeof error);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::string(named), graph_dot(layout, "song.zef", {"out", "kick"}));
    EXPECT_NE(std::string(named).find("label=\"1: kick ("), std::string::npos);
    zef_free(named);
    char* plain = zef_graph_dot_named(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, "song.zef", nullptr, error, sizeof error);
    char* dot = zef_graph_dot(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, "song.zef", error, sizeof error);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(dot, nullptr);
    EXPECT_STREQ(plain, dot);
    zef_free(plain);
    zef_free(dot);

    zef_song* song = zef_song_open(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error);
    ASSERT_NE(song, nullptr);
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        EXPECT_EQ(zef_song_channel_has_device(song, ch), has_device(layout.types[ch]) ? 1 : 0);
    }
    EXPECT_EQ(zef_song_channel_has_device(song, layout.channel_count), -1);
    EXPECT_EQ(zef_song_channel_has_device(song, -1), -1);
    zef_song_close(song);
}

// A null pointer with a size is refused by every entry point that takes
// bytes, with a message where it has room for one.
TEST(CInterface, ANullPointerWithASizeIsRefused) {
    char error[256];
    EXPECT_EQ(zef_song_open(nullptr, 4096, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("null pointer"), std::string::npos) << error;
    void* module = reinterpret_cast<void*>(1);
    size_t module_size = 1;
    EXPECT_EQ(zef_compile(nullptr, 4096, &module, &module_size, error, sizeof error), 1);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(module_size, 0u);
    EXPECT_EQ(std::string(error).rfind("1:1: error: ", 0), 0u) << error;
    EXPECT_NE(std::string(error).find("null pointer"), std::string::npos) << error;
    EXPECT_EQ(zef_source_names(nullptr, 4096), nullptr);
    for (auto text : {zef_decompile, zef_graph_dot, zef_info_json}) {
        std::strcpy(error, "unchanged");
        EXPECT_EQ(text(nullptr, 10, "x", error, sizeof error), nullptr);
        EXPECT_NE(std::string(error).find("null pointer"), std::string::npos) << error;
    }

    zef_song* song = zef_song_open(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(zef_song_render_f32(song, nullptr, 10), 0u);
    EXPECT_EQ(zef_song_render_s16(song, nullptr, 10), 0u);
    EXPECT_EQ(zef_song_frame(song), 0);  // nothing rendered
    EXPECT_EQ(zef_song_levels(song, nullptr, 4), -1);
    EXPECT_EQ(zef_song_replace(song, nullptr, 5, error, sizeof error), -1);
    EXPECT_EQ(zef_song_successor(song, nullptr, 5, error, sizeof error), nullptr);
    EXPECT_EQ(zef_song_replace_rows(song, nullptr, 5, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("null pointer"), std::string::npos) << error;
    // The song plays on as it was.
    zef_song_close(song);
}

// Thread counts past the limit are taken as the limit; the output is that
// of one thread.
TEST(CInterface, ThreadCountsPastTheLimitAreTakenAsTheLimit) {
    const std::vector<uint8_t> image = write_module(testing::song_like_module(160));
    char error[256];
    std::vector<std::vector<int16_t>> outputs;
    for (int threads : {1, 100000, std::numeric_limits<int>::max()}) {
        zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
        ASSERT_NE(song, nullptr) << error;
        ASSERT_EQ(zef_song_set_threads(song, threads), 0) << threads;
        ASSERT_EQ(zef_song_seek_row(song, 150), 0) << threads;
        std::vector<int16_t> rest(2 * (zef_song_frames(song) - zef_song_frame(song)));
        EXPECT_EQ(zef_song_render_s16(song, rest.data(), rest.size() / 2), rest.size() / 2);
        outputs.push_back(std::move(rest));
        zef_song_close(song);
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

// Nothing thrown inside crosses the C interface: out of address space (a
// child process with little room), the entry points that allocate fail
// with "out of memory" and the values they give for a failure.
TEST(CInterface, NothingThrownCrossesTheInterface) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#else
    const std::vector<uint8_t> source_bytes = [] {
        std::ifstream in(std::string(ZEF_SOURCE_DIR) + "/song/song.zefs", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_FALSE(source_bytes.empty());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No room beyond what is mapped now, and the free memory in it
        // taken, down to small pieces.
        std::vector<void*> taken;
        taken.reserve(1 << 20);
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{bytes, bytes};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        for (size_t piece : {size_t{1} << 16, size_t{4096}, size_t{256}}) {
            while (taken.size() < taken.capacity()) {
                void* p = std::malloc(piece);
                if (p == nullptr) break;
                taken.push_back(p);
            }
        }
        int out_of_memory = 0;
        char error[256] = "";
        auto said = [&] { return std::strstr(error, "out of memory") != nullptr; };
        void* module = nullptr;
        size_t size = 0;
        const char* source = reinterpret_cast<const char*>(source_bytes.data());
        const int errors = zef_compile(source, source_bytes.size(), &module, &size, error, sizeof error);
        if (errors != 0) {
            if (errors != 1 || std::strcmp(error, "1:1: error: out of memory\n") != 0) ::_exit(3);
            ++out_of_memory;
        }
        zef_free(module);
        std::strcpy(error, "");
        char* text = zef_decompile(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, "song", error, sizeof error);
        if (text == nullptr) {
            if (!said()) ::_exit(4);
            ++out_of_memory;
        }
        zef_free(text);
        std::strcpy(error, "");
        zef_song* song = zef_song_open(EMBEDDED_SONG, EMBEDDED_SONG_SIZE, error, sizeof error);
        if (song == nullptr) {
            if (!said()) ::_exit(5);
            ++out_of_memory;
        }
        zef_song_close(song);
        ::_exit(out_of_memory > 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}


// --- Notes played live ----------------------------------------------------

// A sine bass and a kick, each silent in the song after row 0's settings.
const char* const LIVE_SOURCE =
    "song \"Live\"\nbpm 120\nrows_per_beat 4\nsong_rows 32\n"
    "channel master master-track\nchannel kick drum-synth\nchannel bass mono-synth\nchannel room reverb\n"
    "route kick -> master\nroute bass -> master\nroute bass -> room 40\nroute room -> master\n"
    "track kick\n  0: tone_sweep_pitch=48 tone_pitch=3 tone_sweep_time=40 tone_decay_time=70\n"
    "  16: tone_trigger=230\nend\n"
    "track bass\n  0: wave1=sine volume1=200 volume2=0\n  8: A-2\n  12: off\nend\n"
    "track room\n  0: dry=0 wet=120 feedback=120 tail_mix=140\nend\n";

// The pitch of a stretch of the left channel from its rising zero crossings.
double pitch_of(const std::vector<int16_t>& frames) {
    int first = -1;
    int last = -1;
    int crossings = 0;
    for (size_t i = 1; 2 * i < frames.size(); ++i) {
        if (frames[2 * (i - 1)] < 0 && frames[2 * i] >= 0) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : ZEF_SAMPLE_RATE * (crossings - 1.0) / (last - first);
}

int peak_of(const std::vector<int16_t>& frames, size_t from = 0, size_t to = SIZE_MAX) {
    int peak = 0;
    for (size_t i = from; i < std::min(to, frames.size()); ++i) peak = std::max(peak, std::abs(int{frames[i]}));
    return peak;
}

// With live on and no note played, rows mixed a block at a time give the
// samples of whole rows, in any pieces.
TEST(Live, RowsMixedInBlocksAreTheRowWalksSamples) {
    std::mt19937 rng(9);
    std::vector<std::vector<uint8_t>> modules = test_modules();
    modules.push_back(compiled(small_source()));
    for (const std::vector<uint8_t>& image : modules) {
        LoadError error;
        auto session = Session::open(image, error);
        ASSERT_NE(session, nullptr) << error.message;
        session->set_live(true);
        EXPECT_EQ(rest_of(*session, rng), reference_s16(image));
    }
}

// A note on the held song sounds at its pitch (MIDI 48 at 130.8 Hz, 69 at
// 440 Hz) without moving the position, its release ends it, and once the
// hold is let go the song goes on exactly as if nothing had been played:
// inside a row, and before the first (the channel's row 0 settings apply).
TEST(Live, HeldNotesSoundAtTheirPitchAndLeaveTheSongAsItWas) {
    const std::vector<uint8_t> image = compiled(LIVE_SOURCE);
    const std::vector<int16_t> whole = reference_s16(image);
    for (const auto& [key, start] : {std::pair{48, 30000u}, std::pair{69, 0u}}) {
        char error[256];
        zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
        ASSERT_NE(song, nullptr);
        std::vector<int16_t> out(2 * 30000);
        ASSERT_EQ(zef_song_render_s16(song, out.data(), start), start);  // 30000: into row 5
        ASSERT_EQ(zef_song_set_held(song, 1), 0);
        std::vector<int16_t> held(2 * 44100);
        zef_song_render_s16(song, held.data(), 4410);
        EXPECT_EQ(peak_of(held, 0, 2 * 4410), 0) << "silent until a note";
        ASSERT_EQ(zef_song_note(song, 2, key, 100, 1), 0);
        ASSERT_EQ(zef_song_render_s16(song, held.data(), 44100), 44100u);
        EXPECT_EQ(zef_song_frame(song), start);
        const double expected = key == 48 ? 130.81 : 440.0;
        EXPECT_NEAR(pitch_of(held), expected, 0.5) << "key " << key;
        EXPECT_GT(peak_of(held), 3000);
        ASSERT_EQ(zef_song_note(song, 2, key, 0, 0), 0);
        zef_song_render_s16(song, held.data(), 44100);  // the fade and the room's tail
        EXPECT_LT(peak_of(held, 2 * 40000), peak_of(held, 0, 2 * 1000) / 10 + 1) << "released";
        ASSERT_EQ(zef_song_set_held(song, 0), 0);
        std::vector<int16_t> rest(whole.size());
        rest.resize(2 * zef_song_render_s16(song, rest.data(), rest.size() / 2));
        EXPECT_EQ(rest, tail_from(whole, start));
        zef_song_close(song);
    }
}

// A drum key plays the channel's hit (its tone, as the song triggers it),
// louder with the velocity; while the song plays, a note is heard from the
// very next frame and stays in the state until a seek.
TEST(Live, ADrumHitsAtItsVelocityAndANoteWhilePlayingIsHeardAtOnce) {
    const std::vector<uint8_t> image = compiled(LIVE_SOURCE);
    const std::vector<int16_t> whole = reference_s16(image);
    int peaks[2] = {};
    for (const int velocity : {40, 127}) {
        char error[256];
        zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
        std::vector<int16_t> hit(2 * 8000);
        zef_song_render_s16(song, hit.data(), 100);  // row 0's settings
        zef_song_set_held(song, 1);
        ASSERT_EQ(zef_song_note(song, 1, 36, velocity, 1), 0);
        zef_song_render_s16(song, hit.data(), 8000);
        peaks[velocity == 127] = peak_of(hit);
        zef_song_close(song);
    }
    EXPECT_GT(peaks[0], 500);
    EXPECT_GT(peaks[1], peaks[0] * 2);

    char error[256];
    zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
    ASSERT_EQ(zef_song_set_live(song, 1), 0);
    std::vector<int16_t> out(2 * 20000);
    zef_song_render_s16(song, out.data(), 12345);
    ASSERT_EQ(zef_song_note(song, 2, 57, 100, 1), 0);
    zef_song_render_s16(song, out.data(), 20000);
    const std::vector<int16_t> song_there(whole.begin() + 2 * 12345, whole.begin() + 2 * (12345 + 20000));
    size_t first_different = 0;
    while (first_different < out.size() && out[first_different] == song_there[first_different]) ++first_different;
    // The sine fades in over 60 frames from 0: the first frames round to
    // the song's samples.
    EXPECT_LT(first_different / 2, 128u) << "heard within the first block";
    ASSERT_EQ(zef_song_seek_row(song, 2), 0);
    std::vector<int16_t> rest(whole.size());
    rest.resize(2 * zef_song_render_s16(song, rest.data(), rest.size() / 2));
    EXPECT_EQ(rest, tail_from(whole, static_cast<uint64_t>(zef_song_row_frame(song, 2))));
    zef_song_close(song);
}

TEST(Live, NotesOutsideTheirRangesOrOnChannelsWithoutNotesAreRefused) {
    const std::vector<uint8_t> image = compiled(LIVE_SOURCE);
    char error[256];
    zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
    EXPECT_EQ(zef_song_note(song, 0, 60, 100, 1), -1) << "the master track";
    EXPECT_EQ(zef_song_note(song, 3, 60, 100, 1), -1) << "an effect";
    EXPECT_EQ(zef_song_note(song, 4, 60, 100, 1), -1) << "no such channel";
    EXPECT_EQ(zef_song_note(song, 2, 128, 100, 1), -1);
    EXPECT_EQ(zef_song_note(song, 2, 60, 128, 1), -1);
    EXPECT_EQ(zef_song_note(nullptr, 2, 60, 100, 1), -1);
    zef_player* player = zef_player_open(song);
    int queued = 0;
    while (zef_player_note(player, 2, 60, 100, queued % 2) == 0) ++queued;
    EXPECT_EQ(queued, ZEF_PLAYER_NOTE_QUEUE) << "a full queue refuses more";
    EXPECT_EQ(zef_player_note(player, 2, -1, 100, 1), -1);
    zef_player_close(player);
}

// A flood of notes from two threads at once (1,000 a second of audio, on and
// off, on a synth and a drum) is played in full: every block comes whole and
// every note that found room in the queue is applied.
TEST(Player, AFloodOfNotesFromTwoThreadsIsPlayedInFull) {
    const std::vector<uint8_t> image = compiled(LIVE_SOURCE);
    char error[256];
    zef_player* player = zef_player_open(zef_song_open(image.data(), image.size(), error, sizeof error));
    zef_player_set_live(player, 1);
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    auto writer = [&](int channel) {
        for (int n = 0; n < 1000 && !done; ++n) {
            if (zef_player_note(player, channel, 36 + n % 48, 1 + n % 127, n % 2 == 0) == 0) ++accepted;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::thread bass(writer, 2);
    std::thread kick(writer, 1);
    std::vector<int16_t> block(2 * 441);
    long long frames = 0;
    for (int b = 0; b < 100; ++b) frames += static_cast<long long>(zef_player_render_s16(player, block.data(), 441));
    bass.join();
    kick.join();
    done = true;
    zef_player_render_s16(player, block.data(), 441);  // what is left in the queue
    EXPECT_EQ(frames, 100 * 441);
    EXPECT_GT(accepted.load(), 1000);
    EXPECT_EQ(zef_player_notes_played(player, nullptr), accepted.load());
    zef_player_close(player);
}

// A paused player with live notes on renders the notes at the paused frame,
// from another thread's queue; on resume it plays on as the song has it.
TEST(Player, LiveNotesWhilePausedAreHeardAndTheSongResumesAsWritten) {
    const std::vector<uint8_t> image = compiled(LIVE_SOURCE);
    const std::vector<int16_t> whole = reference_s16(image);
    char error[256];
    zef_song* song = zef_song_open(image.data(), image.size(), error, sizeof error);
    zef_player* player = zef_player_open(song);
    ASSERT_EQ(zef_player_set_live(player, 1), 0);
    std::vector<int16_t> out(2 * 10000);
    std::vector<int16_t> played;
    auto play = [&](size_t frames) {
        const size_t got = zef_player_render_s16(player, out.data(), frames);
        played.insert(played.end(), out.begin(), out.begin() + 2 * static_cast<std::ptrdiff_t>(got));
        return got;
    };
    while (played.size() / 2 < 25000) play(441);
    const size_t paused_at = played.size() / 2;
    zef_player_set_paused(player, 1);
    std::thread keys([&] { EXPECT_EQ(zef_player_note(player, 2, 48, 100, 1), 0); });
    keys.join();
    std::vector<int16_t> held(2 * 22050);
    ASSERT_EQ(zef_player_render_s16(player, held.data(), 22050), 22050u);
    EXPECT_NEAR(pitch_of(held), 130.81, 0.5);
    long long frame = 0;
    EXPECT_EQ(zef_player_notes_played(player, &frame), 1);
    EXPECT_EQ(frame, static_cast<long long>(paused_at));
    zef_player_set_paused(player, 0);
    while (play(441) > 0) {
    }
    EXPECT_EQ(played, whole);
    zef_player_close(player);
}


}  // namespace
}  // namespace zef
