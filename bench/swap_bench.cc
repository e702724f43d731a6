// Save to hear in `zef watch`: the embedded song playing at its end (row
// 1750 of 1760), its source edited in one row near the start or near the
// end, then rebuilt (compile), swapped in with the state the new song has at the play position
// (zef_song_replace: the pre-roll from the nearest valid snapshot, up to
// where the new song's state meets the old one's again when it does, then
// on from the old song's state there) and its first block rendered. The
// audio queued to the device (at most 40 ms) comes on top. Each iteration
// swaps back and forth between the two versions from the same position,
// with the snapshots a long play would have kept: from the second swap on,
// the edit is one at a row edited before (a note tried again), which
// starts from the state pinned there. SaveToHearPrepared below times first
// edits.
//
// Three kinds of edit: a filter cutoff set in a row (no later row of that
// track sets it again, so its effect lasts to the end: everything from the
// edit renders again), a kick drum hit and a bass note (whose effect dies
// away, in the drums' and the effects' tails, some rows after the edit).
//
//   build/bench/zef_swap_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/session.h"
#include "zef/zef.h"

namespace {

constexpr int PLAY_ROW = 1750;  // of 1760: the song's end

enum EditKind { CUTOFF = 0, KICK = 1, BASS = 2 };

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path);
    return text.str();
}

// The song's source with one more row: a filter cutoff at `row`, in the
// lead near the start, in the pad (which plays to the end) near the end; or
// a kick hit (or its level where there is one); or a bass note (or another
// one in place of the note there). The first row at which the module changes is
// then `row` itself (the benchmark checks it).
std::string edited_source(const std::string& source, int row, int kind = CUTOFF) {
    std::string track = row < 1000 ? "track lead\n" : "track pad\n";
    std::string cells = "cutoff=40";
    if (kind == KICK) {
        track = "track kick\n";
        cells = "tone_trigger=120";
    } else if (kind == BASS) {
        track = "track bass\n";
        cells = "G-2";
    }
    // Last in the track, so that it takes the place of what its phrases
    // put in that row.
    const size_t at = source.find(track);
    const size_t end = at == std::string::npos ? at : source.find("\nend\n", at);
    if (end == std::string::npos) throw std::runtime_error("no " + track + " in the song");
    std::string edited = source;
    edited.insert(end + 1, "  " + std::to_string(row) + ": " + cells + "\n");
    return edited;
}

std::vector<uint8_t> compile(const std::string& source) {
    void* module = nullptr;
    size_t size = 0;
    char errors[2048];
    if (zef_compile(source.data(), source.size(), &module, &size, errors, sizeof errors) != 0) {
        throw std::runtime_error(errors);
    }
    std::vector<uint8_t> image(static_cast<uint8_t*>(module), static_cast<uint8_t*>(module) + size);
    zef_free(module);
    return image;
}

// The song of `module` on `threads` threads, played up to the position (so
// that it holds the snapshots a play through the song keeps); null with the
// benchmark failed when it does not load.
zef_song* playing_song(benchmark::State& state, const std::vector<uint8_t>& module, int threads,
                       int play_row = PLAY_ROW) {
    char error[512];
    zef_song* song = zef_song_open(module.data(), module.size(), error, sizeof error);
    if (song == nullptr) {
        state.SkipWithError(error);
        return nullptr;
    }
    zef_song_set_threads(song, threads);
    zef_song_seek_row(song, play_row);
    return song;
}

// False, with the benchmark failed, when the edit does not change the
// module at `row`.
bool changes_at(benchmark::State& state, zef_song* song, const std::vector<uint8_t>& edited, int row) {
    char error[512];
    zef_song* next = zef_song_successor(song, edited.data(), edited.size(), error, sizeof error);
    const int first = next != nullptr ? zef_song_first_changed_row(next) : -1;
    zef_song_close(next);
    if (first != row) state.SkipWithError("the edit does not change the module at its row");
    return first == row;
}

void SaveToHear(benchmark::State& state) {
    const int edit_row = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int kind = static_cast<int>(state.range(2));
    const int play_row = static_cast<int>(state.range(3));
    const std::string sources[2] = {read_text(ZEF_SONG_SOURCE),
                                    edited_source(read_text(ZEF_SONG_SOURCE), edit_row, kind)};
    zef_song* song = playing_song(state, compile(sources[0]), threads, play_row);
    if (song == nullptr) return;
    if (!changes_at(state, song, compile(sources[1]), edit_row)) {
        zef_song_close(song);
        return;
    }
    char error[512];
    std::vector<int16_t> block(2 * 441);
    int next = 1;
    for (auto _ : state) {
        const std::vector<uint8_t> module = compile(sources[next]);
        if (zef_song_replace(song, module.data(), module.size(), error, sizeof error) != 0) {
            state.SkipWithError(error);
            break;
        }
        zef_song_render_s16(song, block.data(), 441);
        state.PauseTiming();
        if (next == 1) state.counters["converged_row"] = zef_song_converged_row(song);
        next = 1 - next;
        zef_song_seek_row(song, play_row);
        state.ResumeTiming();
    }
    zef_song_close(song);
}

// The parts of it that do not depend on the position: the rebuild alone,
// and the rebuild with the loading of the new song.
void Rebuild(benchmark::State& state) {
    const std::string source = edited_source(read_text(ZEF_SONG_SOURCE), 8);
    for (auto _ : state) benchmark::DoNotOptimize(compile(source));
}
BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void RebuildAndLoad(benchmark::State& state) {
    const std::string source = edited_source(read_text(ZEF_SONG_SOURCE), 8);
    char error[512];
    for (auto _ : state) {
        const std::vector<uint8_t> module = compile(source);
        zef_song_close(zef_song_open(module.data(), module.size(), error, sizeof error));
    }
}
BENCHMARK(RebuildAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Edited row, threads, kind of edit, play position.
BENCHMARK(SaveToHear)
    ->ArgNames({"edit_row", "threads", "kind", "play_row"})
    ->Args({8, 1, CUTOFF, PLAY_ROW})
    ->Args({8, 4, CUTOFF, PLAY_ROW})
    ->Args({8, 8, CUTOFF, PLAY_ROW})
    ->Args({8, 15, CUTOFF, PLAY_ROW})
    ->Args({100, 1, CUTOFF, PLAY_ROW})
    ->Args({880, 1, CUTOFF, PLAY_ROW})
    ->Args({1600, 1, CUTOFF, PLAY_ROW})
    ->Args({1712, 1, CUTOFF, PLAY_ROW})
    ->Args({1712, 8, CUTOFF, PLAY_ROW})
    ->Args({1744, 1, CUTOFF, PLAY_ROW})
    ->Args({1744, 8, CUTOFF, PLAY_ROW})
    ->Args({1756, 1, CUTOFF, PLAY_ROW})
    ->Args({8, 1, KICK, PLAY_ROW})
    ->Args({8, 4, KICK, PLAY_ROW})
    ->Args({100, 1, KICK, PLAY_ROW})
    ->Args({880, 1, KICK, PLAY_ROW})
    ->Args({880, 4, KICK, PLAY_ROW})
    ->Args({1100, 1, KICK, PLAY_ROW})
    ->Args({1600, 1, KICK, PLAY_ROW})
    ->Args({8, 1, BASS, PLAY_ROW})
    ->Args({8, 4, BASS, PLAY_ROW})
    ->Args({130, 1, BASS, PLAY_ROW})
    ->Args({880, 1, BASS, PLAY_ROW})
    ->Args({880, 4, BASS, PLAY_ROW})
    ->Args({1102, 1, BASS, PLAY_ROW})
    ->Args({1590, 1, BASS, PLAY_ROW})
    ->Args({8, 1, KICK, 900})
    ->Args({8, 1, BASS, 900})
    ->Args({8, 1, CUTOFF, 900})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

// What `zef watch` does when more than 8 rows render again: a successor
// of the playing song, seeked to the play position on another thread while
// the song plays on (its rendering ahead is not in this figure). The
// playing song stays the same, so every iteration is a first edit of its
// row.
void SaveToHearPrepared(benchmark::State& state) {
    const int edit_row = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const std::string source = read_text(ZEF_SONG_SOURCE);
    const int kind = static_cast<int>(state.range(2));
    const std::string edited = edited_source(source, edit_row, kind);
    zef_song* song = playing_song(state, compile(source), threads);
    if (song == nullptr) return;
    if (!changes_at(state, song, compile(edited), edit_row)) {
        zef_song_close(song);
        return;
    }
    char error[512];
    std::vector<int16_t> block(2 * 441);
    for (auto _ : state) {
        const std::vector<uint8_t> module = compile(edited);
        zef_song* next = zef_song_successor(song, module.data(), module.size(), error, sizeof error);
        if (next == nullptr) {
            state.SkipWithError(error);
            break;
        }
        zef_song_seek_row(next, PLAY_ROW);
        zef_song_render_s16(next, block.data(), 441);
        zef_song_close(next);
    }
    zef_song_close(song);
}
BENCHMARK(SaveToHearPrepared)
    ->ArgNames({"edit_row", "threads", "kind"})
    ->Args({8, 1, CUTOFF})
    ->Args({8, 4, CUTOFF})
    ->Args({1600, 1, CUTOFF})
    ->Args({1712, 1, CUTOFF})
    ->Args({8, 1, KICK})
    ->Args({100, 1, KICK})
    ->Args({880, 1, KICK})
    ->Args({880, 4, KICK})
    ->Args({1100, 1, KICK})
    ->Args({1600, 1, KICK})
    ->Args({8, 1, BASS})
    ->Args({130, 1, BASS})
    ->Args({880, 1, BASS})
    ->Args({880, 4, BASS})
    ->Args({1102, 1, BASS})
    ->Args({1590, 1, BASS})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

// What the state digests cost: the whole song played in blocks as a player
// does (every 16th row takes a digest), and a seek to its end on one and on
// eight threads, with and without them.
void PlayThrough(benchmark::State& state) {
    const std::vector<uint8_t> module = compile(read_text(ZEF_SONG_SOURCE));
    std::vector<int16_t> block(2 * 441);
    for (auto _ : state) {
        zef::LoadError error;
        auto session = zef::Session::open(module, error);
        session->set_state_marks(state.range(0) != 0);
        while (session->render_s16(block.data(), 441) == 441) {
        }
    }
}
BENCHMARK(PlayThrough)->ArgNames({"marks"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void SeekThrough(benchmark::State& state) {
    const std::vector<uint8_t> module = compile(read_text(ZEF_SONG_SOURCE));
    for (auto _ : state) {
        zef::LoadError error;
        auto session = zef::Session::open(module, error);
        session->set_state_marks(state.range(0) != 0);
        session->set_threads(static_cast<int>(state.range(1)));
        session->seek_row(session->rows());
    }
}
BENCHMARK(SeekThrough)
    ->ArgNames({"marks", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One digest of the song's state (mostly its delay lines).
void StateDigest(benchmark::State& state) {
    const std::vector<uint8_t> module = compile(read_text(ZEF_SONG_SOURCE));
    zef::LoadError error;
    std::unique_ptr<zef::Song> song = zef::Song::load(module, error);
    const std::vector<uint8_t> mutes(static_cast<size_t>(song->layout().channel_count), 0);
    zef::StateDigest digest;
    for (auto _ : state) {
        zef::digest_song_state(*song, mutes, digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(StateDigest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
