// zef diff's answer time: the embedded song against a copy with one note
// changed near its end, in the song and in the sound (the report of `zef
// diff`), on as many threads as the machine has.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "song/embedded_song.h"
#include "zef/zef.h"

namespace {

// The song with one note of its first poly synth (channel 7) set at `row`.
std::vector<uint8_t> edited_at(int row) {
    std::vector<uint8_t> module(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG + zef::EMBEDDED_SONG_SIZE);
    const int count = zef_module_parts(module.data(), module.size(), nullptr, 0, nullptr, 0);
    std::vector<zef_module_part> parts(static_cast<size_t>(count));
    zef_module_parts(module.data(), module.size(), parts.data(), count, nullptr, 0);
    for (const zef_module_part& part : parts) {
        if (part.channel != 7 || std::strcmp(part.name, "channel") != 0) continue;
        const size_t note_column = static_cast<size_t>(part.columns) - 3;  // the first of its three note columns
        module[static_cast<size_t>(part.offset) + 7 + note_column * part.rows + row] = 0x45;
    }
    return module;
}

void BM_DiffOneCell(benchmark::State& state) {
    const std::vector<uint8_t> a(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG + zef::EMBEDDED_SONG_SIZE);
    const std::vector<uint8_t> b = edited_at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int differs = 0;
        char* report = zef_diff(a.data(), a.size(), nullptr, b.data(), b.size(), nullptr, 0, &differs, nullptr, 0);
        benchmark::DoNotOptimize(report);
        zef_free(report);
        if (differs != 1) state.SkipWithError("the edit was not found");
    }
}
// Row 1750 of 1760: the case a musician meets after an edit near the end.
BENCHMARK(BM_DiffOneCell)->Arg(1750)->Arg(880)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
