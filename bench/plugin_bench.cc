// The CLAP plugin's process call (the framework's and the song player's
// work for one block) with the embedded song, played from its start to its
// end at 64-, 256- and 1024-frame blocks, each block timed. A block must
// take less than its own duration (1.45, 5.80 and 23.2 ms): `worst_ms`
// against `budget_ms` says whether one did not, `late` how many, and
// `mean_ms` what a block costs on the whole. The audio thread's work only:
// the plugin's worker prepares on a thread of its own.
//
// Stopped/N: as a host plays a project it loaded a while before: the
// transport stopped for up to five seconds first, while the worker renders
// its spare copy of the song to the end (which holds every snapshot, so
// that playing takes none). AtOnce/N: the transport plays as soon as the
// state is restored, with the first copy, which takes a snapshot of the
// song's state every few rows on the audio thread.
//
//   build/bench/zef_plugin_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <zef/zef.h>

#include "tests/plugin/clap_host.h"

namespace {

std::string read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long song_frames(const std::string& module) {
    zef_song* song = zef_song_open(module.data(), module.size(), nullptr, 0);
    if (song == nullptr) return 0;
    const long long frames = zef_song_frames(song);
    zef_song_close(song);
    return frames;
}

void process_call(benchmark::State& state, bool stopped_first) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    const double budget = block / 44100.0;
    const std::string module = read_bytes(ZEF_SONG_MODULE);
    const long long frames = song_frames(module);
    double worst = 0.0, total = 0.0;
    long long blocks = 0, late = 0;
    for (auto _ : state) {
        zef_plugin_test::ClapHost host(ZEF_CLAP_PATH);
        if (frames == 0 || !host.ok() || !host.load_state(module) || !host.start(44100.0, block)) {
            state.SkipWithError("the plugin did not load the embedded song");
            return;
        }
        std::vector<float> out;
        out.reserve(2 * block);
        for (int k = 0; stopped_first && k < 1000; ++k) {
            out.clear();
            host.process(block, false, 0, out);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (long long position = 0; position < frames; position += block) {
            out.clear();
            const auto start = std::chrono::steady_clock::now();
            host.process(block, true, position, out);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            worst = std::max(worst, took);
            total += took;
            late += took > budget ? 1 : 0;
            ++blocks;
        }
        state.SetIterationTime(total);
    }
    state.counters["budget_ms"] = budget * 1e3;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["mean_ms"] = total / static_cast<double>(blocks) * 1e3;
    state.counters["late"] = static_cast<double>(late);
    state.counters["blocks"] = static_cast<double>(blocks);
}

void Stopped(benchmark::State& state) { process_call(state, true); }
void AtOnce(benchmark::State& state) { process_call(state, false); }

BENCHMARK(Stopped)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnce)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
