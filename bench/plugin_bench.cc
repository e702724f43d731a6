// The CLAP plugin's process call (the framework's and the song player's
// work for one block) with the embedded song, played from its start to its
// end at 64-, 256- and 1024-frame blocks, each block timed. A block must
// take less than its own duration (1.45, 5.80 and 23.2 ms): `worst_ms`
// against `budget_ms` says whether one did not, `late` how many, and
// `mean_ms` what a block costs on the whole. One thread, the plugin's
// worker aside (it only positions songs, which this does not ask for).
//
//   build/bench/zef_plugin_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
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

void ProcessCall(benchmark::State& state) {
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

BENCHMARK(ProcessCall)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
